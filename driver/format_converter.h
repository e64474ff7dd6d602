// Converts a continuous PCM signal between two formats: rate (linear interpolation), sample
// width, channel count and, for playback streams, a per-channel gain. Keeps its state between
// calls, so successive calls see one uninterrupted signal.
#pragma once

#include <cstdint>

#include "portcls/ks.h"

namespace lwcable {

// A gain as a fraction, applied as sample * Numerator / Denominator (64-bit, truncating).
struct GainRatio {
    LONG Numerator;
    LONG Denominator;
};

// A left-justified 32-bit sample times a gain, saturated at the sample range: levels above
// 0 dB are accepted, and a loud signal must clip rather than wrap around into noise.
inline LONG ApplyGain(LONG sample, GainRatio g) {
    const LONGLONG v = static_cast<LONGLONG>(sample) * g.Numerator / g.Denominator;
    if (v > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (v < -0x80000000LL) return static_cast<LONG>(0x80000000u);
    return static_cast<LONG>(v);
}

struct ConvertResult {
    ULONG Consumed;  // input bytes
    ULONG Produced;  // output bytes
};

class FormatConverter {
  public:
    FormatConverter() { Clear(); }

    // Both formats extensible PCM, 200..1000000 Hz, 8..32 bits, 1..8 channels; else false and
    // nothing changes.
    bool Setup(const WAVEFORMATEXTENSIBLE& source, const WAVEFORMATEXTENSIBLE& destination);
    void Clear();
    bool Initialised() const { return initialised_; }

    // Real-time: no allocation, no locks. `gains` (indexed by source channel) may be null.
    ConvertResult Convert(const uint8_t* input, ULONG input_bytes, const GainRatio* gains,
                          uint8_t* output, ULONG output_capacity);

    // Bytes needed to hold one cable buffer of `cable_bytes` converted to `stream`.
    static ULONG CaptureBufferSize(const WAVEFORMATEXTENSIBLE& cable, ULONG cable_bytes,
                                   const WAVEFORMATEXTENSIBLE& stream);

    const WAVEFORMATEXTENSIBLE& Source() const { return source_; }
    const WAVEFORMATEXTENSIBLE& Destination() const { return destination_; }
    const WAVEFORMATEXTENSIBLE& Intermediate() const { return intermediate_; }
    // For tests: whether frame B has ever been decoded since Setup.
    bool UsedFrameB() const { return used_b_; }

  private:
    void Decode(const uint8_t* p, LONG* frame) const;
    void Encode(const LONG* frame, uint8_t* p) const;

    WAVEFORMATEXTENSIBLE source_;        // copy of the source format
    WAVEFORMATEXTENSIBLE destination_;   // copy of the destination format
    WAVEFORMATEXTENSIBLE intermediate_;  // source rate and channels, 32-bit samples
    LONG frame_a_[8];                    // current source frame, left-justified
    LONG frame_b_[8];                    // next source frame
    ULONG bytes_a_;                      // bytes per source sample
    ULONG bytes_b_;
    bool initialised_;
    ULONG phase_;         // between A and B, in 1/destination rate
    bool integer_ratio_;  // source rate a multiple of destination rate
    bool same_format_;    // rate, container and channels equal
    bool loaded_a_;
    bool loaded_b_;
    LONGLONG skip_;  // source bytes to skip (>0) or read ahead (<0)
    bool used_b_;
};

// Decodes one sample of `bytes` bytes into a left-justified 32-bit value, and back.
LONG DecodeSample(const uint8_t* p, ULONG bytes);
void EncodeSample(LONG v, uint8_t* p, ULONG bytes);

}  // namespace lwcable
