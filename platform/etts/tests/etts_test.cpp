// The speech engine over espeak-ng: voices, voice changes, 16 kHz synthesis.
#include "etts/etts.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "text_utf.h"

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

namespace {

TEST(EttsText, Utf16AndUtf8AtEveryLengthBoundary) {
    const struct {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"A\u007f", "A\x7f"},                  // one byte up to U+007F
        {u"\u0080\u07ff", "\xc2\x80\xdf\xbf"},  // two bytes from U+0080 to U+07FF
        {u"\u0800\u738b\uffff",
         "\xe0\xa0\x80\xe7\x8e\x8b\xef\xbf\xbf"},                       // three (王 in the middle)
        {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},  // four: surrogate pairs
    };
    for (const auto& c : cases) {
        EXPECT_EQ(etts_text::ToUtf8(c.wide.c_str()), c.utf8);
        char16_t* back = etts_text::ToUtf16(c.utf8);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::u16string(back), c.wide);
        std::free(back);
    }
    // Unpaired surrogates, leading or trailing, are replaced, not passed on.
    const char16_t lone[] = {0xDFFF, u'a', 0xD800, 0};
    EXPECT_EQ(etts_text::ToUtf8(lone),
              "\xef\xbf\xbd"
              "a"
              "\xef\xbf\xbd");
}

}  // namespace
