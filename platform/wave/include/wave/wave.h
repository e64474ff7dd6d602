// The wave service: audio devices with product names, opened with a PCM format,
// fed or filled through prepared headers that come back with a completion
// callback, plus the mixers that belong to them. Back-ends: the loop-back cables
// of lwcabled, ALSA sound cards and the system default device, a null device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace wave {

enum class Direction { kIn, kOut };

// Device id of the system default device (the wave mapper).
inline constexpr int kMapper = -1;

enum class Error {
    kOk = 0,
    kBadDeviceId,    // no device with that id
    kBadFormat,      // the device refuses the format
    kNoDriver,       // the back-end failed (host gone, device vanished)
    kUnprepared,     // header not prepared
    kStillPlaying,   // header still queued, or buffers queued at close
    kInvalidParam,   // bad argument
    kNotSupported,   // operation not offered by this direction or control
    kInvalidHandle,  // device already closed
};
const char* ErrorText(Error error);

// Linear PCM, signed 16 bits (or unsigned 8 bits), little-endian, interleaved.
struct PcmFormat {
    uint32_t rate = 16000;  // frames per second
    uint16_t channels = 1;
    uint16_t bits = 16;
    uint32_t BlockAlign() const { return channels * (bits / 8u); }
    uint32_t BytesPerSecond() const { return rate * BlockAlign(); }
};

struct DeviceCaps {
    char szPname[32];   // product name, zero-terminated, at most 31 characters
    uint16_t channels;  // most channels offered
};

// Header flags as the service maintains them.
inline constexpr uint32_t kHeaderDone = 0x01;      // back from the device
inline constexpr uint32_t kHeaderPrepared = 0x02;  // Prepare succeeded
inline constexpr uint32_t kHeaderInQueue = 0x10;   // with the device

// One buffer handed to a device. The caller owns header and data; both must stay
// valid from AddBuffer until the header is back (kHeaderDone).
struct Header {
    char* data = nullptr;            // caller's samples
    uint32_t buffer_length = 0;      // bytes in data
    uint32_t bytes_recorded = 0;     // capture: bytes filled
    uintptr_t user = 0;              // caller's word, untouched by the service
    std::atomic<uint32_t> flags{0};  // kHeader* bits
    uint32_t loops = 0;              // always 0 here
};

enum class Message {
    kOpen,   // device opened
    kClose,  // device closed
    kDone,   // playback header done
    kData,   // capture header filled (or returned by Stop/Reset)
};

// Completion callback, called on the service's thread (or inside Reset/Stop/Close).
// It must return quickly and must not call the device. kHeaderDone is set after
// the callback returns, so a thread polling it may release the header at once.
using Callback = void (*)(Message message, Header* header, void* context);

// One open device. Destroying it resets and closes it.
class Device {
  public:
    virtual ~Device() = default;
    virtual Direction direction() const = 0;
    virtual int id() const = 0;
    virtual const PcmFormat& format() const = 0;

    Error Prepare(Header& header);
    Error Unprepare(Header& header);
    // Playback: queue for playing (starts at once). Capture: queue for filling.
    virtual Error AddBuffer(Header& header) = 0;
    // Capture only: start or stop filling; Stop returns a partly filled buffer.
    virtual Error Start() = 0;
    virtual Error Stop() = 0;
    // Stops and returns every queued header, each marked done.
    virtual Error Reset() = 0;
    // Fails with kStillPlaying while headers are queued; the destructor does not.
    virtual Error Close() = 0;
    // True once the back-end failed (the cable host gone, the card unplugged):
    // every queued header has come back and nothing more moves; reopen.
    virtual bool failed() const = 0;
};

int GetDeviceCount(Direction direction);
Error GetDeviceCaps(Direction direction, int id, DeviceCaps* caps);
// id is 0..count-1 or kMapper.
Error Open(Direction direction, int id, const PcmFormat& format, Callback callback, void* context,
           std::unique_ptr<Device>* device);

// ---------------------------------------------------------------------------
// Mixers: destinations (speakers, wave-in) with their source lines, and
// controls on lines (volume, mute, selection lists).

enum class LineType : uint32_t {
    kDstSpeakers,
    kDstWaveIn,
    kSrcWaveOut,
    kSrcMicrophone,
    kSrcLine,
    kSrcAnalog,
    kSrcUndefined,
};

enum class ControlType : uint32_t {
    kVolume,  // unsigned level, minimum..maximum
    kMute,    // boolean
    kMixer,   // multiple-select list of source lines
    kMux,     // single-select list of source lines
};

inline constexpr uint32_t kControlUniform = 0x1;   // one value for all channels
inline constexpr uint32_t kControlMultiple = 0x2;  // a list with items

struct MixerCaps {
    char szPname[32];
    uint32_t destinations;
};

struct MixerLine {
    uint32_t line_id;
    uint32_t destination;  // index of its destination
    uint32_t source;       // index among the destination's sources (destinations: 0)
    LineType type;
    char szShortName[16];
    char szName[64];
    uint32_t channels;
    uint32_t connections;  // destinations: number of sources
    uint32_t controls;
};

struct MixerControl {
    uint32_t control_id;
    ControlType type;
    uint32_t flags;           // kControl*
    uint32_t multiple_items;  // list items (lists only)
    int32_t minimum;
    int32_t maximum;
    uint32_t steps;
    char szShortName[16];
    char szName[64];
};

struct MixerListText {
    uint32_t param1;  // line id of the item's source
    uint32_t param2;
    char szName[64];
};

class Mixer {
  public:
    virtual ~Mixer() = default;
    virtual MixerCaps Caps() const = 0;
    virtual Error GetDestination(uint32_t index, MixerLine* line) = 0;
    virtual Error GetSource(uint32_t destination, uint32_t index, MixerLine* line) = 0;
    virtual Error GetLineControls(uint32_t line_id, std::vector<MixerControl>* controls) = 0;
    virtual Error GetListTexts(uint32_t control_id, std::vector<MixerListText>* items) = 0;
    // values holds channels x items entries (items = 1 for non-lists).
    virtual Error GetDetails(uint32_t control_id, uint32_t channels, std::span<int32_t> values) = 0;
    virtual Error SetDetails(uint32_t control_id, uint32_t channels,
                             std::span<const int32_t> values) = 0;
};

int GetMixerCount();
// The mixer of a device id (kMapper: the default device's), or kBadDeviceId
// when the device has none.
Error GetMixerId(Direction direction, int device_id, uint32_t* mixer_id);
Error GetMixerIdOf(const Device& device, uint32_t* mixer_id);
Error OpenMixer(uint32_t mixer_id, std::unique_ptr<Mixer>* mixer);

}  // namespace wave
