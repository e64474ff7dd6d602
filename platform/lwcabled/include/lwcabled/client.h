// Client library of the loop-back cable host `lwcabled`: list the cables, open a
// capture or render pin instance of a cable, move audio through it, send control requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace lwcabled {

// An error of the host, the driver or the transport. `status` is the driver's kernel status
// (e.g. 0xC000000D, invalid parameter) when the driver refused the request, else 0; `sys_errno`
// is the errno of a failed system call, else 0.
struct Error {
    uint32_t status = 0;
    int sys_errno = 0;
    std::string message;
};

// A value or an error; no exceptions cross the library boundary.
template <class T>
using Result = common::Result<T, Error>;
using common::Ok;
using Status = Result<Ok>;

// Integer PCM, little-endian. The cables accept what their configured range allows (by
// default 22050..48000 Hz, 8..16 bits, 1..2 channels; 8000 Hz needs a wider range, see
// docs/cables.md); the attendant's formats are 8000..48000 Hz, 16-bit, mono or stereo.
struct PcmFormat {
    uint32_t rate = 16000;  // frames per second
    uint16_t bits = 16;     // valid bits per sample; the container is whole bytes
    uint16_t channels = 1;  // 1..8
    uint32_t BlockAlign() const { return channels * ((bits + 7u) / 8u); }
    uint32_t BytesPerSecond() const { return rate * BlockAlign(); }
    bool operator==(const PcmFormat&) const = default;
};

// The two streaming pins of a cable's wave filter, by pin id.
enum class Pin : uint32_t { kCapture = 0, kRender = 2 };

// Stream states of a pin instance (KSSTATE).
enum class StreamState : uint32_t { kStop = 0, kAcquire = 1, kPause = 2, kRun = 3 };

// One cable as the host lists it.
struct CableState {
    uint32_t index = 0;          // 0-based
    std::string name;            // product name of both its devices, "Sorvinta Virtual Cable 1"
    uint32_t max_instances = 0;  // per streaming pin, as built
    uint32_t ms_per_int = 0;     // clock tick period
    uint32_t min_rate = 0, max_rate = 0, min_bits = 0, max_bits = 0;
    uint32_t min_channels = 0, max_channels = 0;
    uint32_t format_limiting = 0;  // 0 none, 1 cable range, 2 cable format
    bool volume_control = false;
    std::optional<PcmFormat> cable_format;  // set while any stream holds resources
    uint32_t capture_streams = 0, render_streams = 0;
};

struct StreamOptions {
    // Size of the shared ring between the client and the host, in milliseconds of the stream
    // format (10..2000). Render: how far ahead the client may write. Capture: how much
    // recorded audio waits for the client before the host drops new audio.
    uint32_t buffer_ms = 200;
    // Go to RUN at once (otherwise the stream stays in ACQUIRE until SetState).
    bool start = true;
};

namespace detail {
class Channel;
struct StreamShared;
}  // namespace detail

// An open pin instance. Movable, not copyable; closing (or destruction) releases it in the host.
// Write/Read never talk to the socket: audio moves through shared memory, and the host wakes
// blocked callers once per clock tick. One thread may write (or read) while another calls
// Position or Available.
class Stream {
  public:
    Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // False once closed, by this client or the host, or once a call found the host gone.
    // No system call: cheap enough for every transfer.
    bool is_open() const;
    // False once the host closed the stream or went away (its socket hung up, as when it
    // was killed). Asks the socket (one poll()); Read, Write and Drain ask it themselves
    // when the ring stops moving, so a transfer loop does not need to.
    bool HostAlive() const;
    Pin pin() const;
    uint32_t cable() const;
    const PcmFormat& format() const;
    uint32_t buffer_bytes() const;  // ring size, whole frames

    // Render pin: copies whole frames into the ring. Non-blocking: as many as fit now (maybe 0).
    // Blocking: waits until all are written (or the stream is closed or the host goes away).
    // Returns the bytes accepted; EPIPE once the host closed the stream or is gone.
    Result<size_t> Write(std::span<const std::byte> data, bool block = true);
    Result<size_t> Write(std::span<const int16_t> samples, bool block = true);  // 16-bit formats
    // Capture pin: copies whole frames of recorded audio out of the ring. Non-blocking: what is
    // there now. Blocking: waits until `data` is full. Returns the bytes read.
    Result<size_t> Read(std::span<std::byte> data, bool block = true);
    Result<size_t> Read(std::span<int16_t> samples, bool block = true);
    // Capture pin: drops the recorded audio waiting in the ring, without copying it.
    // Returns the bytes dropped (counted as transferred).
    Result<size_t> Discard();

    // Bytes that can be written now (render) or read now (capture).
    size_t Available() const;
    // Render: wait until every written byte has been taken by the cable (0 = no time-out).
    Status Drain(uint32_t timeout_ms = 0);
    // Waits up to timeout_ms for the host's next wake-up (a clock tick that moved this stream).
    // For callers with their own loop; returns false on time-out.
    bool WaitTick(uint32_t timeout_ms);
    // A file descriptor that becomes readable after every clock tick that moved this stream;
    // for poll()/epoll. Read it (8 bytes) or call WaitTick(0) to re-arm. (Until a client
    // asks for it, the host signals only callers blocked in this library, when what they
    // wait for is there.)
    int wake_fd() const;
    // The connection's socket: poll() reports POLLHUP on it once the host has gone away.
    int host_fd() const;

    // The driver's stream position in bytes of the stream format, as of the last tick. It
    // follows the cable clock: it advances in RUN whether or not audio was there.
    uint64_t Position() const;
    // Bytes the client has written (render) or read (capture) since opening.
    uint64_t Transferred() const;

    Status SetState(StreamState state);
    Status Start() { return SetState(StreamState::kRun); }
    Status Pause() { return SetState(StreamState::kPause); }
    // Changes the format; allowed in STOP, ACQUIRE and PAUSE. Unconsumed ring data is dropped.
    Status SetFormat(const PcmFormat& format);
    // Per-channel stream volume in 1/65536 dB (channel -1 = all); acts when the cable's
    // volume control is on.
    Status SetVolume(int32_t channel, int32_t level);
    Result<int32_t> GetVolume(int32_t channel);
    void Close();

  private:
    friend class Connection;
    std::shared_ptr<detail::StreamShared> s_;
};

// Generic property request on a cable's filter, node or one's own pin instance.
struct PropertyRequest {
    enum class Filter : uint32_t { kTopology = 0, kWave = 1 };
    enum class Set : uint32_t { kAudio = 0, kPin = 1 };  // KSPROPSETID_Audio, KSPROPSETID_Pin
    uint32_t cable = 0;
    Filter filter = Filter::kTopology;
    Set set = Set::kAudio;
    uint32_t id = 0;                  // property id within the set (e.g. 4 volume level, 13 mute)
    uint32_t verb = 1;                // 1 get, 2 set, 0x200 basic support
    int32_t node = -1;                // node id, -1 for a filter or pin property
    std::vector<std::byte> instance;  // e.g. the 32-bit channel for node properties
    std::vector<std::byte> value;     // set: the value; get: its size gives the buffer size
};

struct PropertyReply {
    uint32_t status = 0;  // kernel status of the handler
    uint32_t size = 0;    // bytes returned or required
    std::vector<std::byte> value;
};

// One connection to the host. Thread-safe: requests are serialised.
class Connection {
  public:
    // Connects to `socket_path`, or by default to $LWCABLE_SOCKET, else
    // $XDG_RUNTIME_DIR/lwcable/socket, else /run/lwcable/socket.
    static Result<Connection> Connect(std::string_view socket_path = {});
    static std::string DefaultSocketPath();

    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    Result<std::vector<CableState>> ListCables();
    // Opens a pin instance of the cable whose product name is `product_name`.
    Result<Stream> Open(std::string_view product_name, Pin pin, const PcmFormat& format,
                        const StreamOptions& options = {});
    Result<Stream> Open(uint32_t cable_index, Pin pin, const PcmFormat& format,
                        const StreamOptions& options = {});

    // The format the driver proposes for a pin of the cable, given the client's maximum rate,
    // bits and channels (the pin's data-range intersection): within what the cable accepts now.
    Result<PcmFormat> ProposeFormat(uint32_t cable_index, Pin pin, const PcmFormat& maximum);

    // Topology master volume (1/65536 dB) and mute of a cable, channel -1 = all.
    Status SetMasterVolume(uint32_t cable, int32_t channel, int32_t level);
    Result<int32_t> GetMasterVolume(uint32_t cable, int32_t channel);
    Status SetMasterMute(uint32_t cable, int32_t channel, bool mute);
    Result<bool> GetMasterMute(uint32_t cable, int32_t channel);
    Result<PropertyReply> Property(const PropertyRequest& request);

    // A control request of the driver's control interface (LPW_IOCTL_*, records in
    // driver/lwcable_control.h). The reply holds the driver's status and output bytes;
    // Error only for transport failures.
    struct ControlReply {
        uint32_t status = 0;
        std::vector<std::byte> output;
    };
    Result<ControlReply> DeviceControl(uint32_t code, std::span<const std::byte> input,
                                       uint32_t output_size);
    // Stops, unloads and reloads the driver. Refused (STATUS_DEVICE_BUSY) while streams are
    // open unless `force`, which closes every open stream first.
    Status Restart(bool force = false);

  private:
    std::shared_ptr<detail::Channel> ch_;
};

// Text of a kernel status, e.g. "STATUS_INVALID_PARAMETER".
std::string StatusName(uint32_t status);

}  // namespace lwcabled
