// The loaders: bad, short and inconsistent files are refused with their messages.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "lexicon.h"
#include "ngram_model.h"
#include "segpin/segpin.h"

namespace segpin_test {
namespace {

const std::vector<Word> kWords = {
    {"中", "zhong1", 1}, {"文", "wen2", 2}, {"中文", "zhong1 wen2", 3}};
const std::vector<Unigram> kUnigrams = {{1, -100}, {2, -100}, {3, -110}};

struct Outcome {
    int result;
    std::string out, err;
};

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!UseBig5Locale()) GTEST_SKIP() << "zh_TW.BIG5 locale not installed";
        lexicon_ = dir_.Write("lexicon.bin", LexiconBytes(kWords));
        unigrams_ = dir_.Write("ngram1fix.bin", UnigramBytes(kUnigrams));
    }
    void TearDown() override { NimraLMRelease(); }

    static Outcome Init(const std::u16string& lex, const std::u16string& uni,
                        const std::u16string& bi, const std::u16string& force = u"") {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = NimraLMInit(lex.c_str(), uni.c_str(), bi.empty() ? nullptr : bi.c_str(),
                            force.empty() ? nullptr : force.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        return {r, out, testing::internal::GetCapturedStderr()};
    }
    static std::string Pinyin(const char16_t* text) {
        std::u16string out;
        Translate(text, out, nullptr, 0);
        return Utf8(out);
    }

    TempDir dir_;
    std::u16string lexicon_, unigrams_;
};

TEST_F(LoaderTest, LexiconFilesThatCannotLoad) {
    std::string good = LexiconBytes(kWords);
    std::string bad_count = good;
    bad_count[3] = 5;
    std::string five_chars = good;  // a five-character word: longer than any lexicon word
    std::memcpy(five_chars.data() + 12, "abcde\0", 6);
    std::string unterminated = good;
    for (int i = 12; i < 21; ++i) unterminated[static_cast<std::size_t>(i)] = '\xA4';
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"short.bin", good.substr(0, good.size() - 1), "failed!"},
        {"empty.bin", "", "failed!"},
        {"count.bin", bad_count, "failed!"},
        {"word.bin", unterminated, "failed!"},
        {"long.bin", five_chars, "failed!"},
    };
    for (const Case& c : cases) {
        std::u16string path = dir_.Write(c.name, c.bytes);
        Outcome o = Init(path, unigrams_, u"");
        EXPECT_EQ(o.result, 0) << c.name;
        EXPECT_EQ(o.out, "CLexicon::load_binary: " + Utf8(path) + " " + c.message + "\n") << c.name;
        EXPECT_EQ(o.err, "Initialize LM lexicon fail\n") << c.name;
    }
    Outcome missing = Init(dir_.Path("none.bin"), unigrams_, u"");
    EXPECT_EQ(missing.result, 0);
    EXPECT_EQ(missing.out,
              "CLexicon::load_binary: " + Utf8(dir_.Path("none.bin")) + " can not open!\n");
}

TEST_F(LoaderTest, HomographsAreSortedAndNumberedAtLoad) {
    // Stored homograph numbers are ignored; same word: fewer syllables first, then higher codes.
    std::string bytes = LexiconBytes({{"行", "hang2", 7}, {"行", "xing2", 8}, {"中", "zhong1", 1}});
    bytes[2] = 9;
    segpin::CLexicon lex;
    ASSERT_TRUE(lex.load_bytes(bytes, u"test"));
    auto xing = lex.lookup(u"行");
    ASSERT_EQ(xing.size(), 2u);
    EXPECT_EQ(xing[0].unit_id, 8);  // xing sorts after hang in the table, so its code is higher
    EXPECT_EQ(xing[0].homograph, 1);
    EXPECT_EQ(xing[1].homograph, 2);
    auto zhong = lex.lookup(u"中");
    ASSERT_EQ(zhong.size(), 1u);
    EXPECT_EQ(zhong[0].homograph, 0);
    EXPECT_TRUE(lex.lookup(u"文").empty());
}

TEST_F(LoaderTest, ModelFilesThatCannotLoad) {
    std::string bad_h0 = UnigramBytes(kUnigrams);
    bad_h0[10] = 9;  // the unigram block's h0 after the base block
    std::string unsorted = UnigramBytes({{2, -100}, {1, -100}, {3, -110}});
    struct Case {
        const char* name;
        std::string unigrams, bigrams;
        std::string message;
    } cases[] = {
        {"h0", bad_h0, "", "model corrupted [@]\n"},
        {"unsorted", unsorted, "", "model corrupted [@]\n"},
        {"short unigrams", UnigramBytes(kUnigrams).substr(0, 20), "", "model truncated [@]\n"},
        {"no unigram block", UnigramBytes({}).substr(0, 10), "", "model corrupted [@]\n"},
        {"blocks out of order", "", BigramBytes({{3, {{1, -50}}}, {1, {{2, -50}}}}),
         "unigram node 1 not found to add ngram(2)\n"},
        {"repeated context", "", BigramBytes({{1, {{2, -50}}}, {1, {{3, -50}}}}),
         "unigram node 1 not found to add ngram(2)\n"},
        {"context not a unigram", "", BigramBytes({{9, {{2, -50}}}}),
         "unigram node 9 not found to add ngram(2)\n"},
        {"short bigrams", "", BigramBytes({{1, {{2, -50}, {3, -60}}}}).substr(0, 14),
         "model truncated [@]\n"},
    };
    for (const Case& c : cases) {
        std::u16string uni = c.unigrams.empty() ? unigrams_ : dir_.Write("u.bin", c.unigrams);
        std::u16string bi = c.bigrams.empty() ? u"" : dir_.Write("b.bin", c.bigrams);
        Outcome o = Init(lexicon_, uni, bi);
        std::string expected = c.message;
        if (auto at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, Utf8(c.unigrams.empty() ? bi : uni));
        }
        EXPECT_EQ(o.result, 0) << c.name;
        EXPECT_EQ(o.out, expected) << c.name;
        EXPECT_EQ(o.err, "Initialize LM NGram fail\n") << c.name;
        EXPECT_EQ(Pinyin(u"中文"), "") << c.name;  // nothing half-loaded stays usable
    }
    // A bigram file after a unigram file that failed: its first context is no unigram.
    std::u16string bi = dir_.Write("b.bin", BigramBytes({{1, {{2, -50}}}}));
    Outcome o = Init(lexicon_, dir_.Path("none.bin"), bi);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "model can not open [" + Utf8(dir_.Path("none.bin")) +
                         "]\nunigram node 1 not found to add ngram(2)\n");
    EXPECT_EQ(o.err, "Initialize LM NGram fail\n");
}

TEST_F(LoaderTest, OptionalPartsMayBeMissing) {
    segpin::CNgramModel model;
    ASSERT_TRUE(model.load_bytes(UnigramBytes(kUnigrams, false), 1, u"test"));
    EXPECT_EQ(model.base_score(), -10);
    EXPECT_EQ(model.order(), 1);

    // No bigram file, and a force list that is not there: still ready.
    Outcome o = Init(lexicon_, unigrams_, u"", dir_.Path("absent.cfg"));
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(Pinyin(u"中文"), "zhong1 wen2");

    // A failed init after a good one leaves nothing loaded.
    Outcome bad = Init(dir_.Path("none.bin"), unigrams_, u"");
    EXPECT_EQ(bad.result, 0);
    EXPECT_EQ(Pinyin(u"中文"), "");
}

}  // namespace
}  // namespace segpin_test
