// The shared-memory ring of one pin instance, between the host (which hands pieces of it
// to the driver as mappings) and the client process. Positions are byte counts since the
// stream opened and only grow; offset = position % size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

struct PinRing;

namespace portcls {

constexpr uint32_t kRingMagic = 0x4C57524E;  // "LWRN"
constexpr uint32_t kRingVersion = 1;
constexpr size_t kRingDataOffset = 256;
constexpr uint32_t kMaxMappingBytes = 4096;

// Layout at the start of the shared memory; the data follows at kRingDataOffset.
struct RingHeader {
    uint32_t magic;        // kRingMagic
    uint32_t version;      // kRingVersion
    uint32_t size;         // data bytes, a whole number of frames
    uint32_t block_align;  // bytes per frame of the stream format
    uint32_t capture;      // 1: the host writes, the client reads
    uint32_t reserved[11];
    alignas(64) std::atomic<uint64_t> write_pos;  // producer's position
    alignas(64) std::atomic<uint64_t> read_pos;   // consumer's position
    alignas(64) std::atomic<uint64_t> position;   // the driver's stream position, bytes
    std::atomic<uint64_t> ticks;                  // services of this stream by the clock
    std::atomic<uint32_t> state;                  // KSSTATE as last set
    std::atomic<uint32_t> closed;                 // 1 once the host closed the instance
    // The client sets `waiting` before it sleeps on the eventfd; the host signals only then,
    // once the host's own position (render: read_pos, capture: write_pos) reaches wake_at.
    std::atomic<uint32_t> waiting;
    std::atomic<uint64_t> wake_at;
    // Set by a client that polls the eventfd itself: signal every tick that moves the stream.
    std::atomic<uint32_t> always_wake;
};
static_assert(sizeof(RingHeader) <= kRingDataOffset);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// One mapping of a ring: memfd, mapping, and the wake-up eventfd.
class SharedRing {
  public:
    // Host side: a new ring of `size` bytes (made a whole number of `block_align` frames).
    static common::Result<std::unique_ptr<SharedRing>> Create(uint32_t size, uint32_t block_align,
                                                              bool capture);
    // Client side: maps a ring received from the host and checks its header. Takes the
    // descriptors over, also on failure.
    static common::Result<std::unique_ptr<SharedRing>> Attach(int memfd, int eventfd);
    ~SharedRing();
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;

    RingHeader* header() const { return header_; }
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    int memfd() const { return memfd_; }
    int eventfd() const { return eventfd_; }
    void Wake() const;  // makes eventfd readable

  private:
    SharedRing() = default;
    RingHeader* header_ = nullptr;
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    size_t map_bytes_ = 0;
    int memfd_ = -1;
    int eventfd_ = -1;
};

}  // namespace portcls

// What a pin open hands to the port: the ring, as the host created it, and the size of the
// mappings cut from it.
struct PinRing {
    portcls::SharedRing* ring = nullptr;
    uint32_t mapping_bytes = 0;  // 0: kMaxMappingBytes
};

namespace portcls {
// Mappings small enough that a capture stream's audio reaches the client within a tick
// (5 ms of audio) and that a render ring always holds several of them.
inline uint32_t MappingBytesFor(bool capture, uint32_t ring_size, uint32_t block_align,
                                uint32_t bytes_per_second) {
    uint64_t n = ring_size / 4;
    if (capture) {
        uint64_t five_ms = (static_cast<uint64_t>(bytes_per_second) / 200 + block_align - 1) /
                           block_align * block_align;
        if (five_ms < n) n = five_ms;
    }
    if (n > kMaxMappingBytes) n = kMaxMappingBytes;
    if (n < block_align) n = block_align;
    return static_cast<uint32_t>(n);
}
}  // namespace portcls
