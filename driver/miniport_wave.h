// The per-cable engine (a WavePci miniport) and the streams opened on it: the cable's
// format, mix buffer and clock, mixing every playing stream and copying to every recorder.
#pragma once

#include <atomic>

#include "format_converter.h"
#include "lwcable_common.h"
#include "portcls/portcls.h"

namespace lwcable {

struct Cable;
class MiniportWave;

// One client buffer piece obtained from the port.
struct MappingRecord : ListEntry, PoolObject {
    IPortWavePciStream* port_stream;  // referenced while the record exists
    ULONGLONG tag;
    uint8_t* address;
    ULONG bytes;  // size of the mapping
    ULONG used;   // bytes consumed (render) or filled (capture)
};

class MiniportWaveStream : public IMiniportWavePciStream, public ListEntry, public PoolObject {
  public:
    MiniportWaveStream(MiniportWave* miniport, IPortWavePciStream* port_stream, ULONG pin,
                       bool capture);
    virtual ~MiniportWaveStream();

    NTSTATUS QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return ref_.Add(); }
    ULONG Release() override;

    NTSTATUS SetFormat(const KSDATAFORMAT* format) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(ULONGLONG* position) override;
    NTSTATUS NormalizePhysicalPosition(LONGLONG* position) override;
    NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) override;
    NTSTATUS RevokeMappings(ULONGLONG first_tag, ULONGLONG last_tag, ULONG* revoked) override;
    void MappingAvailable() override;
    void Service() override;

    // Moves one chunk of cable audio (cable lock held). Real-time: no allocation.
    void Step(uint8_t* chunk, ULONG bytes);

    // Volume of the stream, 1/65536 dB per channel (stream lock inside).
    LONG Level(ULONG channel);
    void SetLevel(ULONG channel, LONG level);

    // Accepts or refuses a parsed format against the cable's current limits (cable mutex).
    NTSTATUS AcceptFormat(const WAVEFORMATEXTENSIBLE& format);
    NTSTATUS AcquireResources();  // cable lock held
    void ReleaseResources();      // cable lock held
    bool capture() const { return capture_; }
    ULONG pin() const { return pin_; }
    KSSTATE state() const { return state_; }
    const WAVEFORMATEXTENSIBLE& format() const { return format_; }
    ULONG mapped() const { return mapped_; }
    ULONG mapping_count() { return mappings_.Count(); }

  private:
    void FetchMappings();
    MappingRecord* FirstMapping() { return static_cast<MappingRecord*>(mappings_.First()); }
    void RetireMapping(MappingRecord* m);  // used up: to the cable's done list
    ULONG CopyFromMappings(uint8_t* dst, ULONG bytes);
    ULONG CopyToMappings(const uint8_t* src, ULONG bytes);
    void RenderStep(uint8_t* chunk, ULONG bytes);
    void CaptureStep(uint8_t* chunk, ULONG bytes);
    void SetMarks();
    void ClearFormat();

    RefCount ref_;
    ULONG pin_;                        // pin id given to NewStream
    bool capture_;                     // a recording stream
    MiniportWave* miniport_;           // referenced
    IPortWavePciStream* port_stream_;  // referenced
    LONG levels_[8];                   // 1/65536 dB
    GainRatio gains_[8];               // from levels
    WAVEFORMATEXTENSIBLE format_;      // accepted format; tag 0 = none
    KSSTATE state_ = KSSTATE_STOP;
    ULONGLONG position_remainder_ = 0;  // fraction of the position computation
    ULONGLONG position_ = 0;            // bytes of the stream format
    NestedSpinLock lock_;               // the stream lock
    NamedList mappings_;                // "MwsMaps"
    ULONGLONG next_tag_ = 0;
    ULONG low_mark_ = 4096;  // mapped-bytes targets
    ULONG high_mark_ = 32768;
    ULONG mapped_ = 0;  // bytes held in mappings_
    std::atomic<LONG> fetch_guard_{0};
    uint8_t frame_[32];  // one frame straddling two mappings
    ULONG frame_size_ = 0;
    ULONG frame_filled_ = 0;
    uint8_t* conv_buf_ = nullptr;  // converted audio waiting
    ULONG conv_capacity_ = 0;
    ULONG conv_count_ = 0;
    ULONG conv_offset_ = 0;
    FormatConverter converter_;
    bool counted_ = false;  // in the adapter's open-stream counter

    friend class MiniportWave;
};

class MiniportWave : public IMiniportWavePci, public IPowerNotify, public PoolObject {
  public:
    explicit MiniportWave(Cable* cable);
    virtual ~MiniportWave();

    NTSTATUS QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return ref_.Add(); }
    ULONG Release() override;

    NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override;
    NTSTATUS DataRangeIntersection(ULONG pin_id, const KSDATARANGE* client_range,
                                   const KSDATARANGE* my_range, ULONG output_length,
                                   void* resultant_format, ULONG* result_length) override;
    NTSTATUS Init(IUnknown* adapter, IResourceList* resources, IPortWavePci* port,
                  IServiceGroup** service_group) override;
    NTSTATUS NewStream(IMiniportWavePciStream** stream, IUnknown* outer, POOL_TYPE pool,
                       IPortWavePciStream* port_stream, ULONG pin, BOOLEAN capture,
                       const KSDATAFORMAT* format, IDmaChannel** dma_channel,
                       IServiceGroup** service_group) override;
    void Service() override {}
    void PowerChangeNotify(POWER_STATE) override {}

    // The six limits in force for new stream formats (cable mutex held):
    // min rate, max rate, min bits, max bits, min channels, max channels.
    void FormatLimits(ULONG limits[6]) const;
    // Detaches from the cable before release (the cable is being destroyed).
    void ClearCable() { cable_ = nullptr; }

    // Configuration (cable mutex held; the range as a whole).
    ULONG index_;
    char name_[20];  // "Wave1"
    ULONG min_rate_ = 200, max_rate_ = 1000000;
    ULONG min_bits_ = 8, max_bits_ = 32;
    ULONG min_channels_ = 1, max_channels_ = 8;
    ULONG format_limiting_ = 1;  // 0 none, 1 cable range, 2 cable format
    std::atomic<bool> volume_control_{false};
    ULONG ms_per_int_ = 10;  // 1..20

    // State (cable lock).
    WAVEFORMATEXTENSIBLE cable_format_{};  // tag 0 = none
    ULONG bytes_per_sample_ = 0;
    ULONG format_users_ = 0;
    ULONG clock_users_ = 0;
    NamedList capture_streams_;  // "MwInStreams"
    NamedList render_streams_;   // "MwOutStreams"
    Cable* cable_;

    // Timer statistics, for benchmarks.
    const KTIMER& timer() const { return timer_; }

  private:
    friend class MiniportWaveStream;
    static void ClockDpc(KDPC* dpc, void* context, void* arg1, void* arg2);
    void OnClock();
    void Tick(ULONG bytes);  // cable lock held; real-time
    void MixInto(uint8_t* dst, const uint8_t* src, ULONG bytes) const;
    void ApplyMasterGains(uint8_t* chunk, ULONG bytes);
    void StartClock();
    void StopClock();
    NTSTATUS TakeCableFormat(const WAVEFORMATEXTENSIBLE& stream_format);
    void ReleaseCableFormat();

    RefCount ref_;
    IPortWavePci* port_ = nullptr;            // referenced
    IServiceGroup* service_group_ = nullptr;  // referenced
    IDmaChannel* dma_channel_ = nullptr;      // referenced
    uint8_t* mix_buffer_ = nullptr;
    ULONG mix_size_ = 0;
    ULONGLONG start_time_ = 0;  // interrupt time when the clock started
    ULONGLONG processed_ = 0;   // cable bytes moved since then
    KDPC dpc_;
    KTIMER timer_;
    std::atomic<LONG> dpc_entries_{0};
    NamedList done_mappings_;  // "DoneMaps"
};

// Parses a data format into an extensible wave format (invalid parameter when it cannot).
NTSTATUS ParseDataFormat(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* out);
// Bytes of `ms` milliseconds of `format`.
ULONG BytesForMs(const WAVEFORMATEXTENSIBLE& format, ULONG ms);
// Frames of `rate` due after `elapsed` 100 ns units, rounded to the nearest frame.
ULONGLONG FramesDue(ULONGLONG elapsed, ULONG rate);

}  // namespace lwcable
