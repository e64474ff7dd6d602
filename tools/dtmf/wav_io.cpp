// PCM WAV files: RIFF chunks, "fmt " and "data"; anything else is skipped.
#include "wav_io.h"

#include <soxr.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace dtmftool {
namespace {

uint32_t U32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) *s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string* s, uint16_t v) {
    *s += static_cast<char>(v & 0xFF);
    *s += static_cast<char>(v >> 8);
}

}  // namespace

bool ReadWav(const std::string& path, Audio* audio, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) ||
        memcmp(bytes.data() + 8, "WAVE", 4)) {
        *error = path + ": not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t data_len = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t len = U32(&bytes[at + 4]);
        const size_t body = at + 8;
        if (len > bytes.size() - body) {
            *error = path + ": chunk '" + std::string(reinterpret_cast<char*>(&bytes[at]), 4) +
                     "' runs past the end of the file (truncated?)";
            return false;
        }
        if (!memcmp(&bytes[at], "fmt ", 4)) {
            if (len < 16) {
                *error = path + ": format chunk too short";
                return false;
            }
            format = U16(&bytes[body]);
            channels = U16(&bytes[body + 2]);
            rate = U32(&bytes[body + 4]);
            bits = U16(&bytes[body + 14]);
            if (format == 0xFFFE && len >= 26) format = U16(&bytes[body + 24]);  // extensible
        } else if (!memcmp(&bytes[at], "data", 4)) {
            data = &bytes[body];
            data_len = len;
        }
        at = body + len + (len & 1);
    }
    if (!rate || !channels) {
        *error = path + ": no format chunk";
        return false;
    }
    if (format != 1 || (bits != 8 && bits != 16)) {
        *error = path + ": only 8- or 16-bit integer PCM is supported (format " +
                 std::to_string(format) + ", " + std::to_string(bits) + " bits)";
        return false;
    }
    if (!data) {
        *error = path + ": no data chunk";
        return false;
    }
    const size_t frame = channels * (bits / 8u);
    audio->rate = rate;
    audio->samples.clear();
    audio->samples.reserve(data_len / frame);
    for (size_t f = 0; f + frame <= data_len; f += frame) {
        int32_t sum = 0;
        for (uint16_t c = 0; c < channels; ++c) {
            const unsigned char* p = data + f + c * (bits / 8u);
            sum +=
                bits == 8 ? (static_cast<int32_t>(p[0]) - 128) * 256 : static_cast<int16_t>(U16(p));
        }
        audio->samples.push_back(static_cast<int16_t>(sum / channels));
    }
    return true;
}

bool WriteWav(const std::string& path, const Audio& audio, std::string* error) {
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
    if (!out || !out.write(h.data(), static_cast<std::streamsize>(h.size()))) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Resample(const Audio& in, uint32_t rate, Audio* out, std::string* error) {
    out->rate = rate;
    if (in.rate == rate) {
        out->samples = in.samples;
        return true;
    }
    out->samples.resize(
        static_cast<size_t>(static_cast<double>(in.samples.size()) * rate / in.rate) + 16);
    size_t done = 0;
    // No dither: soxr seeds it from the clock, and its noise in quiet passages
    // could make a key appear in one run and not in the next.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (const char* e =
            soxr_oneshot(in.rate, rate, 1, in.samples.data(), in.samples.size(), nullptr,
                         out->samples.data(), out->samples.size(), &done, &io, &quality, nullptr)) {
        *error = std::string("resampling failed: ") + e;
        return false;
    }
    out->samples.resize(done);
    return true;
}

}  // namespace dtmftool
