// Reading and writing 8/16/24/32-bit integer PCM WAV files for the cable tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/result.h"

namespace lwcable_tools {

struct WavInfo {
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint16_t channels = 0;
    uint64_t data_bytes = 0;  // whole frames
};

struct WavData {
    WavInfo info;
    std::vector<uint8_t> data;
};

// Reads the file with the shared WAV reader; fails ("x.wav: not a RIFF/WAVE file")
// when it is not integer PCM or is truncated or inconsistent.
common::Result<WavData> ReadWav(const std::string& path);

// Streams a WAV file out; the header's sizes are fixed on Close.
class WavWriter {
  public:
    ~WavWriter();
    common::Status Open(const std::string& path, const WavInfo& format);
    common::Status Write(const void* data, size_t bytes);
    common::Status Close();

  private:
    FILE* f_ = nullptr;
    std::string path_;
    uint64_t bytes_ = 0;
};

}  // namespace lwcable_tools
