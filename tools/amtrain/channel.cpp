// Telephone line simulation for training speech (see channel.h).
#include "channel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace amtrain {
namespace {

// Passes 8 kHz speech through a simulated phone line and makes stretches of sound without speech.
// DrawLine picks random settings, and ApplyLine carries them out in a fixed order: level, added
// noise, a quiet floor, band filter, then codec. NoiseOnly mixes coloured noise with an optional
// sound from LineSound. The stages work on doubles at 16-bit scale and return to int16_t through
// Clip at the end. Random values come from the caller's generator, so the number and order of
// draws decide what later calls produce.
constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 8000;

// Second-order Butterworth section (RBJ cookbook form).
struct Biquad {
    // z1 and z2 carry the filter's memory from sample to sample, so each signal needs its own
    // Biquad, fed in order.
    double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
    static Biquad Make(double f, bool high) {
        double w = 2 * kPi * f / kRate, c = std::cos(w), a = std::sin(w) / std::sqrt(2.0);
        double n = high ? (1 + c) / 2 : (1 - c) / 2, a0 = 1 + a;
        // Dividing by a0 here spares Run that division; z1 and z2 are left out and start at 0.
        return {n / a0, (high ? -2 * n : 2 * n) / a0, n / a0, -2 * c / a0, (1 - a) / a0};
    }
    double Run(double x) {
        double y = b0 * x + z1;
        // z1 must be updated first, because it needs the z2 of the previous sample.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// G.711 round trip: the value a sample comes back as after encoding.
double MuLaw(double x) {
    double m = std::min(std::fabs(x) / 32768.0, 1.0);
    // Compresses, rounds to 127 steps and expands again. For m = 0.01, y is about 0.2285, which
    // rounds to step 29 and comes back as about 0.00999.
    double y = std::log1p(255 * m) / std::log1p(255.0);
    y = std::round(y * 127) / 127;  // 8-bit code: sign and 7 bits
    return std::copysign(std::expm1(y * std::log1p(255.0)) / 255 * 32768.0, x);
}
double ALaw(double x) {
    const double A = 87.6;
    double m = std::min(std::fabs(x) / 32768.0, 1.0);
    // Linear below 1/A (a sample of about 374), logarithmic above. The two pieces meet at 1 / (1 +
    // ln A), about 0.183, where the inverse below switches too.
    double y = m < 1 / A ? A * m / (1 + std::log(A)) : (1 + std::log(A * m)) / (1 + std::log(A));
    y = std::round(y * 127) / 127;
    double r = y < 1 / (1 + std::log(A)) ? y * (1 + std::log(A)) / A
                                         : std::exp(y * (1 + std::log(A)) - 1) / A;
    return std::copysign(r * 32768.0, x);
}

// Covers the half-open range [b, e) and gives 0 for an empty one.
double Rms(const std::vector<double>& v, size_t b, size_t e) {
    double s = 0;
    for (size_t i = b; i < e; ++i) s += v[i] * v[i];
    return e > b ? std::sqrt(s / double(e - b)) : 0;
}

// Any kind other than 1 or 2 stays white. The kinds differ in loudness, so callers measure the
// result with Rms and scale it.
std::vector<double> Noise(size_t n, int kind, std::mt19937& rng) {
    std::normal_distribution<double> g(0, 1);
    std::vector<double> out(n);
    double b0 = 0, b1 = 0, b2 = 0, br = 0;
    for (size_t i = 0; i < n; ++i) {
        double w = g(rng);
        if (kind == 1) {  // pink: three poles spread over the band
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            w = b0 + b1 + b2 + w * 0.1848;
        } else if (kind == 2) {  // brown: leaky integral
            // The factor 0.98 lets old input fade; a plain sum would drift without bound.
            br = 0.98 * br + w * 0.2;
            w = br;
        }
        out[i] = w;
    }
    return out;
}

int16_t Clip(double v) { return int16_t(std::clamp(std::lround(v), -32768L, 32767L)); }

// One sound of a line that is no speech, n samples at any level (the caller scales it).
std::vector<double> LineSound(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> s(n, 0);
    auto sec = [](size_t i) { return double(i) / kRate; };
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0: {  // call progress: dial, ringing, busy, congestion, a single-tone ring
            struct Cadence {
                double f1, f2, on, off;  // Hz; seconds, off 0 for a steady tone
            };
            static const Cadence kTones[] = {{350, 440, 1, 0},     {440, 480, 1, 2},
                                             {480, 620, 0.5, 0.5}, {480, 620, 0.25, 0.25},
                                             {425, 0, 1, 4},       {400, 450, 0.4, 0.2}};
            const Cadence& c = kTones[std::uniform_int_distribution<int>(0, 5)(rng)];
            // Starts at a random point of the cadence. With 1 s on, 2 s off and start 2.5, the
            // first half second is silent and then the tone sounds for 1 s.
            double start = u(rng) * (c.on + c.off);
            for (size_t i = 0; i < n; ++i) {
                double t = sec(i);
                if (c.off > 0 && std::fmod(t + start, c.on + c.off) >= c.on) continue;
                s[i] = std::sin(2 * kPi * c.f1 * t) + (c.f2 > 0 ? std::sin(2 * kPi * c.f2 * t) : 0);
            }
            break;
        }
        case 1: {  // a single tone or a beep
            // A length of 1e9 seconds means the tone fills the buffer; otherwise it is a beep of
            // 0.1 to 0.5 s at the start.
            double f = 300 + 3000 * u(rng), len = u(rng) < 0.5 ? 1e9 : 0.1 + 0.4 * u(rng);
            for (size_t i = 0; i < n && sec(i) < len; ++i) s[i] = std::sin(2 * kPi * f * sec(i));
            break;
        }
        case 2: {  // a sweep between two frequencies of the band
            double f0 = 300 + 3000 * u(rng), f1 = 300 + 3000 * u(rng), len = sec(n), ph = 0;
            for (size_t i = 0; i < n; ++i) {
                // The phase is summed step by step because sin(2 * pi * f(t) * t) with a changing
                // f would sweep twice as far.
                ph += 2 * kPi * (f0 + (f1 - f0) * sec(i) / len) / kRate;
                s[i] = std::sin(ph);
            }
            break;
        }
        case 3: {  // mains hum with its harmonics
            double f = u(rng) < 0.5 ? 50 : 60;
            for (size_t i = 0; i < n; ++i)
                for (int h = 1; h <= 7; ++h) s[i] += std::sin(2 * kPi * f * h * sec(i)) / h;
            break;
        }
        default: {  // a cough: one or two band-passed bursts of noise
            std::normal_distribution<double> g(0, 1);
            Biquad hp = Biquad::Make(200 + 400 * u(rng), true),
                   lp = Biquad::Make(1500 + 1500 * u(rng), false);
            int bursts = u(rng) < 0.5 ? 1 : 2;
            for (int b = 0; b < bursts; ++b) {
                // Bursts start in the first 60% of the buffer and are cut at its end; two may
                // overlap, hence the += below.
                size_t at = size_t(u(rng) * double(n) * 0.6),
                       len = size_t(kRate * (0.15 + 0.25 * u(rng)));
                for (size_t i = at; i < std::min(n, at + len); ++i) {
                    double t = double(i - at) / double(len);  // sharp attack, slow decay
                    s[i] += g(rng) * std::min(1.0, t * 20) * std::exp(-4 * t);
                }
            }
            for (double& v : s) v = lp.Run(hp.Run(v));
            break;
        }
    }
    return s;
}

}  // namespace

LineSettings DrawLine(std::mt19937& rng, const LineShares& shares) {
    std::uniform_real_distribution<double> u(0, 1);
    LineSettings l;
    if (u(rng) < shares.clean) return l;
    l.level_db = -14 + 20 * u(rng);
    l.band = u(rng) < shares.band;
    double c = u(rng);
    // One draw split into ranges: with shares 0.4 and 0.3, c = 0.2 gives mu-law, 0.5 A-law and 0.8
    // no codec.
    l.codec = c < shares.mu_law ? 1 : c < shares.mu_law + shares.a_law ? 2 : 0;
    // 99 stands for no added noise, since ApplyLine adds it only below 90.
    static const double kSnr[] = {99, 30, 20, 15, 10};
    l.snr_db = kSnr[std::uniform_int_distribution<int>(0, 4)(rng)];
    l.noise_kind = std::uniform_int_distribution<int>(0, 2)(rng);
    return l;
}

// The result is longer than the input: 0.2 s go before it and 0.3 s after, so input sample i ends
// up at 1600 + i.
std::vector<int16_t> ApplyLine(const std::vector<int16_t>& speech, const LineSettings& line,
                               std::mt19937& rng) {
    const size_t lead = 1600, tail = 2400;
    std::vector<double> x(lead + speech.size() + tail, 0);
    for (size_t i = 0; i < speech.size(); ++i) x[lead + i] = speech[i];
    // Measured over the speech alone, as the silent padding would lower the value.
    double rms = Rms(x, lead, lead + speech.size());
    double gain = 1;
    // The level is relative to -26 dB of full scale: +6 aims at -20 dB, an RMS of about 3277.
    // Exactly 0 keeps the original level, and near-silent input is not amplified.
    if (line.level_db != 0 && rms > 1)
        gain = 32768 * std::pow(10, (-26 + line.level_db) / 20) / rms;
    for (double& v : x) v *= gain;
    if (line.snr_db < 90) {
        auto n = Noise(x.size(), line.noise_kind, rng);
        double nr = Rms(n, 0, n.size()), sr = rms * gain;
        // Scales the noise against the speech after its gain: at 20 dB, its RMS is a tenth of the
        // speech's.
        double k = nr > 0 ? sr / nr * std::pow(10, -line.snr_db / 20) : 0;
        for (size_t i = 0; i < x.size(); ++i) x[i] += k * n[i];
    }
    // A quiet floor so that the lead-in is never digital silence.
    std::uniform_int_distribution<int> dither(-2, 2);
    for (double& v : x) v += dither(rng);
    if (line.band) {
        // Two sections per edge make the slopes steeper. Each is a separate copy, taken before any
        // sample has run, because the state must not be shared.
        Biquad hp1 = Biquad::Make(300, true), hp2 = hp1, lp1 = Biquad::Make(3400, false), lp2 = lp1;
        for (double& v : x) v = lp2.Run(lp1.Run(hp2.Run(hp1.Run(v))));
    }
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double v = std::clamp(x[i], -32768.0, 32767.0);
        if (line.codec == 1) v = MuLaw(v);
        if (line.codec == 2) v = ALaw(v);
        // A codec can return 32768 for a full-scale sample, one more than int16_t holds, so the
        // value is clipped again.
        out[i] = Clip(v);
    }
    return out;
}

std::vector<int16_t> NoiseOnly(std::mt19937& rng, bool line_sounds) {
    std::uniform_real_distribution<double> u(0, 1);
    size_t n = size_t(4000 + 12000 * u(rng));
    int kind = std::uniform_int_distribution<int>(0, 2)(rng);
    auto v = Noise(n, kind, rng);
    double nr = Rms(v, 0, n);
    double level = 32768 * std::pow(10, (-50 + 40 * u(rng)) / 20);
    // Some of it comes in bursts, like a cough or a knock on the handset.
    bool bursts = u(rng) < 0.4;
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
        double env = 1;
        // Out of every 3000 samples, 900 are three times as loud and the rest a tenth.
        if (bursts) env = std::fmod(double(i), 3000.0) < 900 ? 3.0 : 0.1;
        x[i] = v[i] / (nr > 0 ? nr : 1) * level * env;
    }
    // Drawn after the noise, so that the noise is the same either way.
    if (line_sounds && u(rng) < 0.5) {
        auto s = LineSound(n, rng);
        double sr = Rms(s, 0, n);
        // A ringing cadence can leave the whole buffer in its pause; the RMS is then 0 and so is
        // the gain.
        double gain = sr > 0 ? 32768 * std::pow(10, (-40 + 30 * u(rng)) / 20) / sr : 0;
        for (size_t i = 0; i < n; ++i) x[i] += gain * s[i];
    }
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = Clip(x[i]);
    return out;
}

// Gives, for example, "level +6 dB band mu-law snr 20".
std::string Describe(const LineSettings& l) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "level %+.0f dB%s%s snr %.0f", l.level_db, l.band ? " band" : "",
                  l.codec == 1   ? " mu-law"
                  : l.codec == 2 ? " A-law"
                                 : "",
                  l.snr_db);
    return buf;
}

}  // namespace amtrain
