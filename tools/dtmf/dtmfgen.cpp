// dtmfgen: writes keypad keys or plain tones to a 16-bit mono WAV file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wav_io.h"

namespace {

void Usage(FILE* out) {
    fprintf(out,
            "usage: dtmfgen [options] OUT.wav [ITEM...]\n"
            "Each ITEM is a keypad key (0-9 * # A-D) played for -l ms followed by -g ms of\n"
            "silence, \"HZ:MS\" or \"HZ+HZ:MS\" for tones, or \"-:MS\" for silence.\n"
            "  -r RATE   sample rate (default 11025)\n"
            "  -l MS     key length (default 100)\n"
            "  -g MS     gap after a key (default 100)\n"
            "  -a DBFS   level of each tone, dB below full scale (default -10)\n"
            "  -f MS     fade in and out of each tone (default 0)\n");
}

bool Number(const char* s, double* v) {
    char* end = nullptr;
    *v = strtod(s, &end);
    return end != s && *end == '\0' && std::isfinite(*v);
}

const char* kKeys = "123A456B789C*0#D";
const double kLow[4] = {697, 770, 852, 941};
const double kHigh[4] = {1209, 1336, 1477, 1633};

}  // namespace

int main(int argc, char** argv) {
    double rate = 11025, length = 100, gap = 100, level = -10, fade = 0;
    int i = 1;
    for (;
         i < argc && argv[i][0] == '-' && argv[i][1] && strchr("rlgaf", argv[i][1]) && !argv[i][2];
         i += 2) {
        double* target = argv[i][1] == 'r'   ? &rate
                         : argv[i][1] == 'l' ? &length
                         : argv[i][1] == 'g' ? &gap
                         : argv[i][1] == 'a' ? &level
                                             : &fade;
        if (i + 1 >= argc || !Number(argv[i + 1], target)) {
            fprintf(stderr, "dtmfgen: option %s needs a number\n", argv[i]);
            return 1;
        }
    }
    if (i < argc && (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help"))) {
        Usage(stdout);
        return 0;
    }
    if (i >= argc) {
        Usage(stderr);
        return 1;
    }
    if (rate < 4000 || rate > 192000 || length < 0 || gap < 0 || fade < 0 || level > 0) {
        fprintf(stderr, "dtmfgen: rate 4000..192000, lengths >= 0, level <= 0 dBFS\n");
        return 1;
    }
    const std::string out_path = argv[i++];
    dtmftool::Audio audio;
    audio.rate = static_cast<uint32_t>(rate);
    const double amplitude = 32767 * std::pow(10, level / 20);
    auto tones = [&](double f1, double f2, double ms) {
        const size_t n = static_cast<size_t>(ms * rate / 1000 + 0.5);
        const size_t ramp = static_cast<size_t>(fade * rate / 1000);
        for (size_t k = 0; k < n; ++k) {
            double t = static_cast<double>(k) / rate;
            double v = 0;
            if (f1 > 0) v += std::sin(2 * M_PI * f1 * t);
            if (f2 > 0) v += std::sin(2 * M_PI * f2 * t);
            double gain = 1;
            if (ramp && k < ramp) gain = static_cast<double>(k) / ramp;
            if (ramp && n - k <= ramp) gain = std::min(gain, static_cast<double>(n - k - 1) / ramp);
            v *= amplitude * gain;
            audio.samples.push_back(
                static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
        }
    };
    for (; i < argc; ++i) {
        const std::string item = argv[i];
        const char* key = item.size() == 1 ? strchr(kKeys, toupper(item[0])) : nullptr;
        if (key && *key) {
            const int index = static_cast<int>(key - kKeys);
            tones(kLow[index / 4], kHigh[index % 4], length);
            tones(0, 0, gap);
            continue;
        }
        const size_t colon = item.find(':');
        double ms = 0, f1 = 0, f2 = 0;
        bool ok = colon != std::string::npos && Number(item.c_str() + colon + 1, &ms) && ms >= 0;
        std::string freq = item.substr(0, colon == std::string::npos ? 0 : colon);
        if (ok && freq != "-") {
            const size_t plus = freq.find('+');
            ok = Number(freq.substr(0, plus).c_str(), &f1) && f1 > 0 && f1 < rate / 2 &&
                 (plus == std::string::npos ||
                  (Number(freq.substr(plus + 1).c_str(), &f2) && f2 > 0 && f2 < rate / 2));
        }
        if (!ok) {
            fprintf(stderr, "dtmfgen: bad item '%s' (a key, HZ:MS, HZ+HZ:MS or -:MS)\n",
                    item.c_str());
            return 1;
        }
        tones(f1, f2, ms);
    }
    if (common::Status written = dtmftool::WriteWav(out_path, audio); !written) {
        fprintf(stderr, "dtmfgen: %s\n", written.error().message.c_str());
        return 2;
    }
    return 0;
}
