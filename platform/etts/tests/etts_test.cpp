// The speech engine over espeak-ng: voices, voice changes, 16 kHz synthesis.
#include "etts/etts.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
    return out;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Etts, OffersTheDefaultVoice) {
    ETTS_HANDLE h = ETTS_Init();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ETTS_Init(), h);
    char16_t** voices = nullptr;
    int n = ETTS_GetVoices(h, &voices);
    ASSERT_GT(n, 10);
    bool found = false;
    for (int i = 0; i < n; ++i) {
        found = found || Narrow(voices[i]) == TELLBOX_TTS_DEFAULT_VOICE;
        EXPECT_EQ(Narrow(voices[i]).find("mbrola"), std::string::npos);
        free(voices[i]);
    }
    free(voices);
    EXPECT_TRUE(found) << TELLBOX_TTS_DEFAULT_VOICE;
    EXPECT_EQ(ETTS_GetVoices(0, &voices), 0);
}

TEST(Etts, StartingTheEngineKeepsTheCallersLocale) {
    // The attendant runs in Big5; its names are converted after the engine started.
    if (!std::setlocale(LC_ALL, "zh_TW.BIG5")) GTEST_SKIP() << "zh_TW.BIG5 is not generated";
    ASSERT_NE(ETTS_Init(), 0u);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "zh_TW.BIG5");
    std::setlocale(LC_ALL, "C");
}

TEST(Etts, SynthesisesAt16kHz) {
    ETTS_HANDLE h = ETTS_Init();
    ASSERT_EQ(ETTS_SetVoice(h, Wide(TELLBOX_TTS_DEFAULT_VOICE).c_str()), 1);
    EXPECT_EQ(ETTS_SetVoice(h, u"No such voice"), 0);
    int16_t* samples = nullptr;
    int count = 0;
    ASSERT_EQ(ETTS_Synthesis(h, u"Please enter your PIN.", &samples, &count), 1);
    ASSERT_NE(samples, nullptr);
    // About a second of speech, and not silence.
    EXPECT_GT(count, 8000);
    EXPECT_LT(count, 64000);
    double energy = 0;
    for (int i = 0; i < count; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    EXPECT_GT(std::sqrt(energy / count), 300.0);
    free(samples);
    ASSERT_EQ(ETTS_Synthesis(h, u"", &samples, &count), 1);
    EXPECT_LT(count, 1600);  // at most a short pause
    free(samples);
    EXPECT_EQ(ETTS_Synthesis(0, u"x", &samples, &count), 0);
}

}  // namespace
