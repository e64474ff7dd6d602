// Conversion through the exported entry points over a small hand-made lexicon and model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fixture.h"
#include "number_reader.h"
#include "segpin/segpin.h"

namespace segpin_test {
namespace {

const std::vector<Word> kWords = {
    {"中", "zhong1", 1},
    {"文", "wen2", 2},
    {"中文", "zhong1 wen2", 3},
    {"字", "zi4", 4},
    {"展", "zhan3", 5},
    {"覽", "lan3", 6},
    {"館", "guan3", 7},
    {"展覽館", "zhan3 lan3 guan3", 8},
    {"你", "ni3", 9},
    {"好", "hao3", 10},
    {"不", "bu4", 11},
    {"要", "yao4", 12},
    {"是", "shi4", 13},
    {"不要", "bu4 yao4", 14},
    {"一", "yi1", 15},
    {"月", "yue4", 16},
    {"個", "ge4", 17},
    {"天", "tian1", 18},
    {"定", "ding4", 19},
    {"一定", "yi1 ding4", 20},
    {"研", "yan2", 21},
    {"究", "jiu1", 22},
    {"生", "sheng1", 23},
    {"命", "ming4", 24},
    {"研究", "yan2 jiu1", 25},
    {"研究生", "yan2 jiu1 sheng1", 26},
    {"生命", "sheng1 ming4", 27},
    {"行", "xing2", 28},
    {"行", "hang2", 29},
    {"銀", "yin2", 30},
    {"了", "le5", 31},
    {"長", "chang2", 32},  // two readings of equal score; chang sorts first (higher code)
    {"長", "zhang3", 33},
};

std::vector<Unigram> Unigrams() {
    std::vector<Unigram> u;
    for (const Word& w : kWords) {
        std::size_t chars = Utf16(w.text).size();
        std::int16_t score =
            static_cast<std::int16_t>(chars == 1 ? -100 : -100 - 10 * static_cast<int>(chars));
        if (w.unit == 29) score = -105;  // 行 is xing2 unless the context says otherwise
        u.push_back({w.unit, score, 0});
    }
    return u;
}

class TranslateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!UseBig5Locale()) GTEST_SKIP() << "zh_TW.BIG5 locale not installed";
        lexicon_ = dir_.Write("lexicon.bin", LexiconBytes(kWords));
        unigrams_ = dir_.Write("ngram1fix.bin", UnigramBytes(Unigrams()));
        bigrams_ = dir_.Write("ngram2fix.bin", BigramBytes({{25, {{27, -50}}}, {30, {{29, -20}}}}));
        ASSERT_EQ(NimraLMInit(lexicon_.c_str(), unigrams_.c_str(), bigrams_.c_str(), nullptr), 1);
    }
    void TearDown() override { NimraLMRelease(); }

    static std::string Run(std::string_view text, const char16_t* separator = nullptr,
                           int numbers = 0) {
        std::u16string out;
        std::u16string in = Utf16(text);
        int n = Translate(in.c_str(), out, separator, numbers);
        EXPECT_EQ(n, static_cast<int>(out.size()));
        return Utf8(out);
    }

    TempDir dir_;
    std::u16string lexicon_, unigrams_, bigrams_;
};

TEST_F(TranslateTest, ToneChangesInsideAndBetweenWords) {
    struct Case {
        const char* text;
        const char* pinyin;
    } cases[] = {
        {"中文", "zhong1 wen2"},
        {"展覽館", "zhan3 lan2 guan3"},  // the word pass runs from the end: 3 3 3 -> 3 2 3
        {"你好", "ni2 hao3"},            // two words: the last syllable of the first changes
        {"不要", "bu2 yao4"},            // 不 before a fourth tone inside a word
        {"不是", "bu2 shi4"},            // and in the next word
        {"不好", "bu4 hao3"},
        {"一月", "yi1 yue4"},  // 一 before a month or numeral keeps tone 1
        {"一個", "yi2 ge4"},   // before a fourth tone in another word
        {"一了", "yi2 le5"},   // and before a neutral tone
        {"一天", "yi1 tian1"},
        {"一定", "yi2 ding4"},  // inside a word, tone 1 before a fourth tone
        {"行", "xing2"},
        {"銀行", "yin2 hang2"},  // the bigram picks the homograph
        // Equal scores: the first record examined (higher syllable code first) wins.
        {"長", "chang2"},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.pinyin) << c.text;
}

TEST_F(TranslateTest, BigramDecidesTheSegmentation) {
    EXPECT_EQ(Run("研究生命", u"/"), "yan2 jiu1 / sheng1 ming4");
    NimraLMRelease();
    // Unigrams alone prefer the longer first word.
    ASSERT_EQ(NimraLMInit(lexicon_.c_str(), unigrams_.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(Run("研究生命", u"/"), "yan2 jiu1 sheng1 / ming4");
}

TEST_F(TranslateTest, SeparatorsAndTextAroundRuns) {
    struct Case {
        const char* text;
        const char16_t* separator;
        const char* pinyin;
    } cases[] = {
        {"ABC 中文", nullptr, "ABC zhong1 wen2"},
        {"ABC 中文", u"/", "ABC / zhong1 wen2"},
        {"中文字", u"/", "zhong1 wen2 / zi4"},
        {"中文字", nullptr, "zhong1 wen2 zi4"},
        {"中文 ABC", nullptr, "zhong1 wen2 ABC"},
        {"中文 ABC", u"/", "zhong1 wen2 / ABC"},
        {"中文，中文", nullptr, "zhong1 wen2 ， zhong1 wen2"},
        {"中文\n\u3000ABC\u3000 \tDEF\u3000中文", nullptr, "zhong1 wen2 ABC DEF zhong1 wen2"},
        {"  just text  ", nullptr, "just text"},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.text, c.separator), c.pinyin) << c.text;
}

TEST_F(TranslateTest, UnknownCharactersGiveNoPinyin) {
    EXPECT_EQ(Run("貓貓"), "");
    EXPECT_EQ(Run("ABC 貓"), "ABC");
    EXPECT_EQ(Run("中貓文"), "zhong1 wen2");  // the unknown character leaves the lattice
    EXPECT_EQ(Run("中文 😀"), "zhong1 wen2 😀");
}

TEST_F(TranslateTest, LongRunIsReadWhole) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "中文";  // longer than one search piece
    std::string pinyin = Run(text);
    std::size_t syllables = 0;
    for (std::size_t at = 0; (at = pinyin.find("zhong1 wen2", at)) != std::string::npos; at += 11)
        ++syllables;
    EXPECT_EQ(syllables, 3000u);
    EXPECT_EQ(pinyin.size(), 3000u * 12 - 1);
}

TEST_F(TranslateTest, NumberReadingOnlyWithTheFlag) {
    EXPECT_EQ(Run("中文 1"), "zhong1 wen2 1");
    EXPECT_EQ(Run("中文 1", nullptr, 1), "zhong1 wen2 yi1");
}

TEST_F(TranslateTest, ForceListRules) {
    std::u16string force =
        dir_.Write("forcelex.cfg", "\xEF\xBB\xBFqa:X\nqab\nqa:W\n  \nqab : Y\r\nqb:Z\n:E\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(NimraLMInit(lexicon_.c_str(), unigrams_.c_str(), bigrams_.c_str(), force.c_str()), 1);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Invalid force list format at line 2\n"), std::string::npos) << report;
    // The duplicate's report has no line end of its own: the next report follows it.
    EXPECT_NE(report.find("Duplicate entry found at line 3.  Pick first entry.Rule: qab => Y\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Invalid force list format at line 7\n"), std::string::npos);  // no key
    EXPECT_EQ(Run("qa"), "X");       // the first rule for a key stays
    EXPECT_EQ(Run("qab"), "Y");      // of overlapping keys the longer wins
    EXPECT_EQ(Run("qb qb"), "Z Z");  // every occurrence is replaced
    EXPECT_EQ(Run("qa qab"), "X Y");
}

TEST_F(TranslateTest, WrappersAllocateAndBound) {
    char16_t* ex = TranslateEx(u"中文", nullptr, 0);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(Utf8(ex), "zhong1 wen2");
    for (int i = 11; i < 21; ++i) EXPECT_EQ(ex[i], 0);  // length + 10 zeroed units
    std::free(ex);

    ::setenv("LC_ALL", "zh_TW.BIG5", 1);
    std::string paths[3];
    for (int i = 0; i < 3; ++i)
        paths[i] = Utf8((i == 0 ? lexicon_ : i == 1 ? unigrams_ : bigrams_));
    ASSERT_EQ(NimraLMInitVb(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), nullptr), 1);
    char big5[] = "\xA4\xA4\xA4\xE5";  // 中文
    char out[32];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(TranslateVb(out, sizeof out, big5, "/", 0), out);
    EXPECT_STREQ(out, "zhong1 wen2");
    EXPECT_EQ(out[sizeof out - 1], 0);  // zero-padded
    char small[8];
    EXPECT_EQ(TranslateVb(small, sizeof small, big5, nullptr, 0), nullptr);
}

TEST(NumberReader, ReadsNumbersTimesAndDates) {
    struct Case {
        const char16_t* text;
        const char16_t* read;  // null: nothing rewritten
    } cases[] = {
        {u"0", u"零"},
        {u"10", u"十"},
        {u"15", u"十五"},
        {u"115", u"一百一十五"},
        {u"205", u"兩百零五"},
        {u"250", u"兩百五十"},
        {u"2024", u"二零二四"},  // long digit strings digit by digit
        {u"1,234", u"一千兩百三十四"},
        {u"10,012", u"一萬零一十二"},
        {u"10,500", u"一萬零五百"},  // zeros before a three-digit section keep their 零
        {u"2,000,300", u"兩百萬零三百"},
        {u"1,000,001", u"一百萬零一"},
        {u"12,000,000", u"一千兩百萬"},
        {u"20,000", u"兩萬"},
        {u"3.14", u"三點一四"},
        {u"50%", u"百分之五十"},
        {u"10:30", u"十點三十分"},
        {u"9:05:07", u"九點零五分七秒"},
        {u"2:00 PM", u"下午兩點整"},
        {u"11:15am", u"上午十一點十五分"},
        {u"25/12/2024", u"二零二四年十二月二十五日"},
        {u"1-Jan-2025", u"二零二五年一月一日"},
        {u"December 25th", u"十二月二十五日"},
        {u"room 7 now", u"room 七 now"},
        {u"at 2:30 PM， 5.", u"at 下午兩點三十分， 五."},
        {u"hello world", nullptr},
        {u"1,23", nullptr},
        {u"25:00", nullptr},
        {u"32/1/2020", nullptr},
    };
    for (const Case& c : cases) {
        auto read = segpin::ReadNumbers(c.text);
        if (c.read == nullptr) {
            EXPECT_FALSE(read.has_value()) << Utf8(c.text);
        } else {
            ASSERT_TRUE(read.has_value()) << Utf8(c.text);
            EXPECT_EQ(Utf8(*read), Utf8(c.read)) << Utf8(c.text);
        }
    }
}

TEST(TranslateBeforeInit, GivesEmptyResults) {
    NimraLMRelease();
    std::u16string out = u"stale";
    EXPECT_EQ(Translate(u"中文", out, nullptr, 0), 0);
    EXPECT_TRUE(out.empty());
    char16_t* ex = TranslateEx(u"中文", nullptr, 0);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex[0], 0);
    std::free(ex);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(TranslateVb(buf, sizeof buf, "abc", nullptr, 0), buf);
    EXPECT_EQ(buf[0], 0);
}

// The data the build makes, on words whose reading depends on the word.
TEST(BuiltData, ReadsCommonWords) {
    if (!UseBig5Locale()) GTEST_SKIP() << "zh_TW.BIG5 locale not installed";
    if (!std::ifstream("lex/lexicon.bin")) GTEST_SKIP() << "no built data in lex/";
    ASSERT_EQ(NimraLMInit(u"lex/lexicon.bin", u"lex/ngram1fix.bin", u"lex/ngram2fix.bin", nullptr),
              1);
    struct Case {
        const char* text;
        const char* pinyin;
    } cases[] = {
        {"銀行", "yin2 hang2"},  {"行人", "xing2 ren2"},    {"重要", "zhong4 yao4"},
        {"重新", "chong2 xin1"}, {"音樂", "yin1 yue4"},     {"快樂", "kuai4 le4"},
        {"長大", "zhang3 da4"},  {"長城", "chang2 cheng2"}, {"中文", "zhong1 wen2"},
    };
    for (const Case& c : cases) {
        std::u16string out;
        Translate(Utf16(c.text).c_str(), out, nullptr, 0);
        EXPECT_EQ(Utf8(out), c.pinyin) << c.text;
    }
    NimraLMRelease();
}

}  // namespace
}  // namespace segpin_test
