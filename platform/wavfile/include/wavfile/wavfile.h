// The one WAV reader of the tools: RIFF/WAVE files of integer PCM or IEEE
// float, checked the same way everywhere (header first, reads bounded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace wavfile {

enum class Encoding { kPcm, kFloat };

struct Format {
    Encoding encoding = Encoding::kPcm;
    uint16_t channels = 0;     // 1..kMaxChannels
    uint32_t rate = 0;         // frames per second, kMinRate..kMaxRate
    uint16_t bits = 0;         // per sample: PCM 8/16/24/32, float 32/64
    uint16_t block_align = 0;  // bytes per frame, channels * bits / 8
};

inline constexpr uint16_t kMaxChannels = 64;
inline constexpr uint32_t kMinRate = 1000;
inline constexpr uint32_t kMaxRate = 768000;
// Largest data chunk read (and largest amount read from a pipe or device).
inline constexpr uint64_t kMaxDataBytes = uint64_t{1} << 30;

struct Wav {
    Format format;
    std::vector<uint8_t> data;  // interleaved frames, whole frames only

    size_t frames() const { return format.block_align ? data.size() / format.block_align : 0; }
    // One sample scaled to -1..1 (8-bit PCM is unsigned, the rest signed;
    // a float that is not finite reads as 0).
    double Sample(size_t frame, unsigned channel) const;
};

// Reads `path`: the RIFF header and the chunk headers are checked before any
// sample is read, and nothing past the data chunk is read. Fails with
// "<path>: <reason>" for a file that cannot be opened, a
// directory, anything that is not RIFF/WAVE, a format other than PCM or float,
// absurd channels, rates or block alignment, a chunk running past the end of
// the file, or a data chunk larger than kMaxDataBytes.
common::Result<Wav> Read(const std::string& path);

// For readers that take 8- and 16-bit integer PCM only: fails with
// "<path>: only 8- or 16-bit integer PCM is supported (...)" otherwise.
common::Status RequirePcm8or16(const Wav& wav, const std::string& path);

// Mono 16-bit by averaging the channels: 8- and 16-bit PCM exactly in integers
// (8-bit scaled by 256), other formats rounded and clipped.
std::vector<int16_t> MonoInt16(const Wav& wav);
// Mono by averaging the channels, -1..1.
std::vector<float> MonoFloat(const Wav& wav);

}  // namespace wavfile
