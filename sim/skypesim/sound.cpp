// Keypad tones, WAV input and output, espeak-ng speech, resampling.
#include "sound.h"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "wavfile/wavfile.h"

namespace skypesim {

namespace {

constexpr double kPi = 3.14159265358979323846;

void PutLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

Samples Silence(int ms) { return Samples(static_cast<std::size_t>(kRate) * ms / 1000, 0); }

Samples KeypadTone(char key, int tone_ms, int gap_ms) {
    static const char* const kRows[] = {"123A", "456B", "789C", "*0#D"};
    static const double kLow[] = {697, 770, 852, 941}, kHigh[] = {1209, 1336, 1477, 1633};
    int row = -1, col = -1;
    for (int r = 0; r < 4; ++r) {
        const char* at = std::strchr(kRows[r], key);
        if (key != '\0' && at != nullptr) {
            row = r;
            col = static_cast<int>(at - kRows[r]);
        }
    }
    if (row < 0) return {};
    Samples out(static_cast<std::size_t>(kRate) * tone_ms / 1000);
    // Each tone at about -9 dBFS, so the pair stays clear of clipping.
    const double amp = 0.35 * 32767;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / kRate;
        double v = amp * (std::sin(2 * kPi * kLow[row] * t) + std::sin(2 * kPi * kHigh[col] * t));
        out[i] = static_cast<std::int16_t>(std::lround(v));
    }
    Samples gap = Silence(gap_ms);
    out.insert(out.end(), gap.begin(), gap.end());
    return out;
}

Samples Resample(const Samples& in, int from_rate, int to_rate) {
    if (from_rate == to_rate || in.empty()) return in;
    Samples out(
        static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * to_rate / from_rate)) +
        16);
    std::size_t done = 0;
    // No dither: soxr seeds it from the clock, which would make the caller's
    // audio differ from run to run.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    soxr_error_t err = soxr_oneshot(from_rate, to_rate, 1, in.data(), in.size(), nullptr,
                                    out.data(), out.size(), &done, &io, nullptr, nullptr);
    if (err != nullptr) return {};
    out.resize(done);
    return out;
}

common::Result<Samples> ReadWav(const std::string& path) {
    auto read = wavfile::Read(path);
    if (!read) return read.error();
    const wavfile::Wav& wav = *read;
    if (auto pcm = wavfile::RequirePcm8or16(wav, path); !pcm) return pcm.error();
    return Resample(wavfile::MonoInt16(wav), static_cast<int>(wav.format.rate), kRate);
}

bool WriteWav(const std::string& path, const Samples& samples, int rate) {
    std::string out = "RIFF";
    std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    PutLe(out, bytes + 36, 4);
    out += "WAVEfmt ";
    PutLe(out, 16, 4);
    PutLe(out, 1, 2);
    PutLe(out, 1, 2);
    PutLe(out, rate, 4);
    PutLe(out, rate * 2, 4);
    PutLe(out, 2, 2);
    PutLe(out, 16, 2);
    out += "data";
    PutLe(out, bytes, 4);
    for (std::int16_t s : samples) PutLe(out, static_cast<std::uint16_t>(s), 2);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();  // a full disk may show only here, when the buffer is flushed
    return static_cast<bool>(f);
}

double Rms(const std::int16_t* samples, std::size_t count) {
    if (count == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / count);
}

namespace {

std::mutex g_espeak_mutex;  // the engine is not reentrant
int g_espeak_rate = 0;
Samples* g_espeak_sink = nullptr;

int Collect(short* wav, int count, espeak_EVENT*) {
    if (wav != nullptr && g_espeak_sink != nullptr)
        g_espeak_sink->insert(g_espeak_sink->end(), wav, wav + count);
    return 0;
}

}  // namespace

common::Result<Samples> Speak(std::string_view text, std::string_view voice) {
    std::lock_guard lock(g_espeak_mutex);
    if (g_espeak_rate <= 0) {
        g_espeak_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (g_espeak_rate <= 0)
            return common::Error{"espeak-ng cannot start (is espeak-ng-data installed?)"};
        espeak_SetSynthCallback(Collect);
    }
    std::string name(voice);
    if (espeak_SetVoiceByName(name.c_str()) != EE_OK)
        return common::Error{"espeak-ng has no voice \"" + name + "\""};
    Samples raw;
    g_espeak_sink = &raw;
    std::string utf8(text);
    espeak_ERROR r = espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, nullptr);
    g_espeak_sink = nullptr;
    if (r != EE_OK) return common::Error{"espeak-ng failed to speak"};
    return Resample(raw, g_espeak_rate, kRate);
}

}  // namespace skypesim

namespace skypesim {

namespace {

// Second-order section (RBJ cookbook) for the telephone band edges.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double Step(double x) {
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

Biquad Pass(double rate, double hz, bool high) {
    const double w = 2 * kPi * hz / rate, q = 0.7071;
    const double alpha = std::sin(w) / (2 * q), c = std::cos(w);
    const double a0 = 1 + alpha;
    Biquad f{};
    if (high) {
        f.b0 = (1 + c) / 2 / a0;
        f.b1 = -(1 + c) / a0;
    } else {
        f.b0 = (1 - c) / 2 / a0;
        f.b1 = (1 - c) / a0;
    }
    f.b2 = f.b0;
    f.a1 = -2 * c / a0;
    f.a2 = (1 - alpha) / a0;
    return f;
}

std::int16_t Clip(double v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

std::uint8_t MuLawEncode(std::int16_t sample) {
    constexpr int kBias = 0x84, kClip = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    if (s > kClip) s = kClip;
    s += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | exponent << 4 | mantissa));
}

std::int16_t MuLawDecode(std::uint8_t code) {
    code = static_cast<std::uint8_t>(~code);
    const int exponent = (code >> 4) & 0x07, mantissa = code & 0x0F;
    const int magnitude = ((mantissa << 3) + 0x84) << exponent;
    return static_cast<std::int16_t>((code & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

std::uint8_t ALawEncode(std::int16_t sample) {
    int s = sample >> 3;  // 13-bit range
    int sign = 0x80;
    if (s < 0) {
        sign = 0;
        s = -s - 1;
    }
    int segment = 0;
    while (segment < 8 && s > (0x20 << segment) - 1) ++segment;
    if (segment >= 8) return static_cast<std::uint8_t>((sign | 0x7F) ^ 0x55);
    const int mantissa = (segment < 2 ? s >> 1 : s >> segment) & 0x0F;
    return static_cast<std::uint8_t>((sign | segment << 4 | mantissa) ^ 0x55);
}

std::int16_t ALawDecode(std::uint8_t code) {
    code ^= 0x55;
    const int exponent = (code >> 4) & 0x07, mantissa = code & 0x0F;
    int magnitude =
        exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return static_cast<std::int16_t>((code & 0x80) ? magnitude : -magnitude);
}

}  // namespace

std::int16_t G711RoundTrip(std::int16_t sample, bool alaw) {
    return alaw ? ALawDecode(ALawEncode(sample)) : MuLawDecode(MuLawEncode(sample));
}

Samples ApplyChannel(const Samples& in, const Channel& channel) {
    std::vector<double> x(in.begin(), in.end());
    if (channel.level_db && !x.empty()) {
        double rms = Rms(in.data(), in.size());
        if (rms > 0) {
            const double gain = 32768.0 * std::pow(10.0, *channel.level_db / 20) / rms;
            for (double& v : x) v *= gain;
        }
    }
    if (channel.noise_db) {
        std::mt19937 rng(channel.seed);
        std::normal_distribution<double> noise(0.0,
                                               32768.0 * std::pow(10.0, *channel.noise_db / 20));
        for (double& v : x) v += noise(rng);
    }
    Samples out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = Clip(x[i]);
    if (!channel.phone) return out;
    constexpr int kPhoneRate = 8000;
    Samples narrow = Resample(out, kRate, kPhoneRate);
    Biquad high = Pass(kPhoneRate, 300, true), low = Pass(kPhoneRate, 3400, false);
    for (std::int16_t& v : narrow) v = G711RoundTrip(Clip(low.Step(high.Step(v))), channel.alaw);
    return Resample(narrow, kPhoneRate, kRate);
}

}  // namespace skypesim
