// Reading and writing the PCM WAV files of the keypad-tone tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace dtmftool {

struct Audio {
    uint32_t rate = 0;
    std::vector<int16_t> samples;  // mono
};

// Reads a PCM WAV file (8 or 16 bits, any number of channels, mixed to mono).
common::Result<Audio> ReadWav(const std::string& path);
// Writes 16-bit mono PCM with the standard 44-byte header.
common::Status WriteWav(const std::string& path, const Audio& audio);
// Converts to another rate with soxr.
common::Result<Audio> Resample(const Audio& in, uint32_t rate);

}  // namespace dtmftool
