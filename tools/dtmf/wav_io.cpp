// PCM WAV files: RIFF chunks, "fmt " and "data"; anything else is skipped.
#include "wav_io.h"

#include <soxr.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "wavfile/wavfile.h"

namespace dtmftool {
namespace {

void Put32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) *s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string* s, uint16_t v) {
    *s += static_cast<char>(v & 0xFF);
    *s += static_cast<char>(v >> 8);
}

}  // namespace

common::Result<Audio> ReadWav(const std::string& path) {
    auto read = wavfile::Read(path);
    if (!read) return read.error();
    const wavfile::Wav& wav = *read;
    if (auto pcm = wavfile::RequirePcm8or16(wav, path); !pcm) return pcm.error();
    Audio audio;
    audio.rate = wav.format.rate;
    audio.samples = wavfile::MonoInt16(wav);
    return audio;
}

common::Status WriteWav(const std::string& path, const Audio& audio) {
    const uint32_t data = static_cast<uint32_t>(audio.samples.size() * 2);
    std::string h = "RIFF";
    Put32(&h, data + 36);
    h += "WAVEfmt ";
    Put32(&h, 16);
    Put16(&h, 1);
    Put16(&h, 1);
    Put32(&h, audio.rate);
    Put32(&h, audio.rate * 2);
    Put16(&h, 2);
    Put16(&h, 16);
    h += "data";
    Put32(&h, data);
    for (int16_t s : audio.samples) Put16(&h, static_cast<uint16_t>(s));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A full disk may show only when the buffer is flushed at the close.
    if (out) out.write(h.data(), static_cast<std::streamsize>(h.size()));
    if (out.is_open()) out.close();
    if (!out) return common::Error{path + ": cannot write: " + std::strerror(errno)};
    return common::Ok{};
}

common::Result<Audio> Resample(const Audio& in, uint32_t rate) {
    Audio out;
    out.rate = rate;
    if (in.rate == rate) {
        out.samples = in.samples;
        return out;
    }
    out.samples.resize(
        static_cast<size_t>(static_cast<double>(in.samples.size()) * rate / in.rate) + 16);
    size_t done = 0;
    // No dither: soxr seeds it from the clock, and its noise in quiet passages
    // could make a key appear in one run and not in the next.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (const char* e =
            soxr_oneshot(in.rate, rate, 1, in.samples.data(), in.samples.size(), nullptr,
                         out.samples.data(), out.samples.size(), &done, &io, &quality, nullptr))
        return common::Error{std::string("resampling failed: ") + e};
    out.samples.resize(done);
    return out;
}

}  // namespace dtmftool
