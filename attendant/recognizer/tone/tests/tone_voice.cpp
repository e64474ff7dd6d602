// Generated voices and a slope-only tone model shared by the tone tests.
#include "tone_voice.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "recognizer/tone/tone_model_text.h"

// A voice: pulse train through two resonances with F0 moving linearly from f_start to f_end.
std::vector<int16_t> Voice(double seconds, double f_start, double f_end, double lead_s) {
    const int lead = static_cast<int>(lead_s * 8000), n = static_cast<int>(seconds * 8000);
    std::vector<int16_t> pcm(lead + n + lead);
    unsigned seed = 5;
    double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        double v = static_cast<int>((seed >> 16) % 21) - 10;  // low noise everywhere
        const int k = static_cast<int>(i) - lead;
        double pulse = 0;
        if (k >= 0 && k < n) {
            const double f = f_start + (f_end - f_start) * k / n;
            phase += f / 8000;
            if (phase >= 1) {
                phase -= 1;
                pulse = 4000;
            }
        }
        const double y = pulse + 1.3 * y1 - 0.8 * y2;  // ~ 600 Hz
        y2 = y1;
        y1 = y;
        const double z = y + 0.2 * z1 - 0.7 * z2;  // ~ 1700 Hz
        z2 = z1;
        z1 = z;
        v += 0.4 * z;
        pcm[i] = static_cast<int16_t>(std::fmax(-32768, std::fmin(32767, v)));
    }
    return pcm;
}

// A model whose states score only the F0 slope (feature 1): tone 4 models
// expect a fall, every other model a level pitch.
std::string WriteModel(const std::string& dir, double fall_slope) {
    const std::string text = dir + "/tone.txt", bin = dir + "/tone.bin";
    std::ofstream t(text);
    t << "tonemodel 31 7 6\n";
    for (int m = 0; m < 31; ++m)
        for (int s = 0; s < 7; ++s) {
            const bool fall = m >= 18 && m < 24;
            t << "-0.2 -1.6 1\n0  0 " << (fall ? fall_slope : 0.0) << " 0 0 0 0   0 100 0 0 0 0\n";
        }
    t.close();
    const std::string err = CompileToneModel(text, bin);
    EXPECT_EQ(err, "");
    return bin;
}
