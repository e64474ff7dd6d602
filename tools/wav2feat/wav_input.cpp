// 8 kHz mono input of the front-end tools: any file the shared WAV reader
// takes, mixed down and resampled.
#include "wav_input.h"

#include <soxr.h>

#include <cmath>
#include <cstdio>

#include "wavfile/wavfile.h"

std::string ReadWav8k(const std::string& path, WavInput* out) {
    auto read = wavfile::Read(path);
    if (!read) return read.error().message;
    wavfile::Wav wav = std::move(read.value());
    const int rate = static_cast<int>(wav.format.rate);
    const int channels = wav.format.channels;
    const bool native = wav.format.encoding == wavfile::Encoding::kPcm && wav.format.bits == 16;
    std::vector<float> mono = wavfile::MonoFloat(wav);
    const size_t frames = mono.size();
    wav = {};
    out->source_rate = rate;
    out->source_channels = channels;
    out->converted = rate != 8000 || channels != 1 || !native;
    std::vector<float> resampled;
    if (rate != 8000) {
        resampled.resize(static_cast<size_t>(std::ceil(frames * 8000.0 / rate)) + 16);
        size_t done = 0;
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_error_t err =
            soxr_oneshot(rate, 8000, 1, mono.data(), frames, nullptr, resampled.data(),
                         resampled.size(), &done, nullptr, &q, nullptr);
        if (err) return path + ": resampling failed: " + err;
        resampled.resize(done);
    } else {
        resampled.swap(mono);
    }
    out->samples.resize(resampled.size());
    for (size_t i = 0; i < resampled.size(); ++i) {
        const double v = std::round(resampled[i] * 32768.0);
        out->samples[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return "";
}

bool LoadWavForTool(const char* tool, const std::string& path, WavInput* out) {
    const std::string err = ReadWav8k(path, out);
    if (!err.empty()) {
        std::fprintf(stderr, "%s: %s\n", tool, err.c_str());
        return false;
    }
    if (out->converted)
        std::fprintf(stderr, "%s: converted %s from %d Hz, %d channel(s) to 8000 Hz mono 16-bit\n",
                     tool, path.c_str(), out->source_rate, out->source_channels);
    return true;
}
