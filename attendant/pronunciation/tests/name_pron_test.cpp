// Contact-name pronunciation over the real libraries and data of the build's
// run/ folder, with small bank files made by each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diaglog/diaglog.h"
#include "pronunciation/name_libs.h"
#include "pronunciation/name_pron.h"

namespace fs = std::filesystem;

namespace {

// Big5 bytes of the characters the cases use.
const std::string kWang = "\xA4\xFD";  // 王
const std::string kYi = "\xA4\x40";    // 一

class NamePronTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_NE(InitNameLibs(), 0) << "run from the build's run/"; }
    static void TearDownTestSuite() { ReleaseNameLibs(); }
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("namepron-" +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        FreeLexBanks();
        fs::remove_all(dir_);
    }
    int Bank(const std::string& text) {
        const std::string path = (dir_ / ("bank" + std::to_string(n_++))).string();
        std::ofstream(path, std::ios::binary) << text;
        return LoadLexBank(path.c_str());
    }
    static std::string Seg(const std::string& s, int mode) {
        return SegmentPron(s.c_str(), mode) + "_";
    }
    fs::path dir_;
    int n_ = 0;
};

TEST_F(NamePronTest, ABankKeyInAnyCaseWinsAlone) {
    ASSERT_EQ(Bank("zed\tZ IY\r\nredapple\tR EH D  AE_P\n"), 0);
    EXPECT_EQ(BuildNamePron("REDAPPLE"), "R_EH_D__AE_P_");
    EXPECT_EQ(BuildNamePron("RedApple"), "R_EH_D__AE_P_");
    // A key must be followed by its tab: "red" is not "redapple".
    EXPECT_NE(BuildNamePron("Red"), "R_EH_D__AE_P_");
}

TEST_F(NamePronTest, NamesSplitIntoSegments) {
    ASSERT_EQ(Bank(""), 0);  // an empty bank 0: every word goes to the dictionary or libphonify
    const std::string red_apple = Seg("red", 2) + Seg("apple", 2);
    const std::pair<std::string, std::string> cases[] = {
        {"RedApple", red_apple},
        {"Red Apple", red_apple},
        {"red apple", red_apple},
        {"ab", Seg("ab", 2)},
        {"AB", Seg("a", 2) + Seg("b", 2)},
        {"ABC", Seg("a", 2) + Seg("b", 2) + Seg("c", 2)},
        {"IBMoffice", Seg("i", 2) + Seg("b", 2) + Seg("moffice", 2)},
        {"Room OneZeroOne", Seg("room", 2) + Seg("one", 2) + Seg("zero", 2) + Seg("one", 2)},
        {"!?., -", ""},
        {kWang + "David", Seg(kWang, 1) + Seg("david", 2)},
        {"A1", Seg("a", 2) + Seg(kYi, 1)},
        {"\xA1\x40" + kWang, Seg(kWang, 1)},  // a Big5 symbol is skipped whole
        {"x\xA1", Seg("x", 2)},               // a lone lead byte at the end
    };
    for (const auto& [name, pron] : cases) EXPECT_EQ(BuildNamePron(name.c_str()), pron) << name;
    EXPECT_NE(BuildNamePron("ab"), BuildNamePron("AB"));
}

TEST_F(NamePronTest, ChineseAndDigitsReadInMandarin) {
    ASSERT_EQ(Bank(""), 0);
    EXPECT_EQ(SegmentPron(kWang.c_str(), 1), "wang2");
    EXPECT_EQ(SegmentPron(kYi.c_str(), 1), "yi1");
    EXPECT_EQ(BuildNamePron((kWang + "1").c_str()), "wang2_yi1_");
    EXPECT_EQ(SegmentPron("abc", 3), "");
}

TEST_F(NamePronTest, EnglishWordsComeFromTheDictionaryThenLibphonify) {
    ASSERT_EQ(Bank(""), 0);
    EXPECT_EQ(SegmentPron("  Cat\t", 2), "/k/_/ae/_/t/");        // dictionary
    std::string phones = NameLibs::PhonifyWord("zorblax", 256);  // libphonify
    ASSERT_FALSE(phones.empty());
    EXPECT_EQ(phones.front(), '/');  // the recogniser's phone names
    for (char& c : phones)
        if (c == ' ') c = '_';
    EXPECT_EQ(SegmentPron("zorblax", 2), phones);
}

TEST_F(NamePronTest, BankValuesAreNormalised) {
    ASSERT_EQ(Bank("k1\ta_b  c\nk2\ta   b\nk3\t  x  \ncat\tk a t\n"), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"k1", "a_b_c"},
        {"k2", "a__b"},  // one pass: three blanks leave two
        {"k3", "x"},
        {"Cat", "k_a_t"},  // the bank before the dictionary
    };
    for (auto [key, pron] : cases) EXPECT_EQ(SegmentPron(key, 2), pron) << key;
}

TEST_F(NamePronTest, BankFilesAndLookups) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadLexBank((dir_ / "none.txt").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open " + (dir_ / "none.txt").string() + " error\n");

    // A line over 127 bytes is read as two entries; only the first can match.
    const std::string value(150, 'v');
    ResetDiagLog();
    ASSERT_EQ(Bank("long\t" + value + "\n"), 0);
    EXPECT_EQ(std::string(g_szPendingLog),
              "Bank = 0 -> " + (dir_ / "bank0").string() + ": total 2 words\n");
    char out[256];
    LexLookup(0, "LONG", out, sizeof out);
    EXPECT_EQ(std::string(out), value.substr(0, 127 - 5));

    testing::internal::CaptureStdout();
    LexLookup(0, "short", out, sizeof out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n<short not found!>\n");
    EXPECT_STREQ(out, "");
    LexLookup(7, "long", out, sizeof out);  // no such bank
    EXPECT_STREQ(out, "");
    LexLookup(0, "long", out, 4);  // the output is cut to its size
    EXPECT_STREQ(out, "vvv");

    // Big5 characters whose trail bytes differ only as letter cases are different keys.
    ASSERT_EQ(Bank("\xA4\x41\tone\n\xA4\x61\ttwo\n"), 1);
    LexLookup(1, "\xA4\x61", out, sizeof out);
    EXPECT_STREQ(out, "two");

    // Keys in every letter case are found among each other: the bank is sorted
    // as it is searched, without regard to case.
    ASSERT_EQ(Bank("Zed\t1\napple\t2\nMango\t3\nkiwi\t4\nBanana\t5\n"), 2);
    for (const auto& [key, want] :
         {std::pair{"zed", "1"}, std::pair{"APPLE", "2"}, std::pair{"mango", "3"},
          std::pair{"Kiwi", "4"}, std::pair{"banana", "5"}}) {
        LexLookup(2, key, out, sizeof out);
        EXPECT_STREQ(out, want) << key;
    }
}

TEST_F(NamePronTest, VocabularyEntryCombinesTheVariants) {
    ASSERT_EQ(Bank(""), 0);
    EXPECT_EQ(SpellOut("bob"), "B.O.B.");
    EXPECT_EQ(SpellOut((kWang + "a 1").c_str()), kWang + "A. .1.");
    auto pron = [](const std::string& s) {
        std::string p = BuildNamePron(s.c_str());
        if (!p.empty()) p.pop_back();
        return p;
    };
    // Without digits the name and its spelling give at most two alternatives.
    EXPECT_EQ(ContactPronEntry("bob"), "(" + pron("bob") + " " + pron("B.O.B.") + ")");
    // With digits the English and the Mandarin readings both appear.
    const std::string room = ContactPronEntry("Room 101");
    EXPECT_NE(room.find(pron("Room OneZeroOne")), std::string::npos) << room;
    EXPECT_NE(room.find(pron("Room 101")), std::string::npos) << room;
    EXPECT_EQ(ContactPronEntry(""), "()");
    // A long name keeps to the fixed capacity: alternatives are left out
    // whole, and only a first one longer than the room is cut after a unit.
    auto alternatives = [](const std::string& entry) {
        std::vector<std::string> out;
        std::string body = entry.substr(1, entry.size() - 2), word;
        for (std::istringstream in(body); in >> word;) out.push_back(word);
        return out;
    };
    const char* longName = "Maximilian Alexander Bartholomew";
    const auto all = alternatives(ContactPronEntry(longName, 100000));
    ASSERT_GE(all.size(), 2u);
    for (size_t cap : {size_t(1024), all[0].size() + 3, size_t(40)}) {
        const std::string cut = ContactPronEntry(longName, cap);
        ASSERT_GE(cut.size(), 2u);
        EXPECT_LT(cut.size(), cap) << cap;
        EXPECT_EQ(cut.front(), '(');
        EXPECT_EQ(cut.back(), ')');
        const auto kept = alternatives(cut);
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i == 0 && kept[0] != all[0]) {
                EXPECT_EQ(all[0].compare(0, kept[0].size() + 1, kept[0] + "_"), 0) << cut;
            } else {
                EXPECT_NE(std::find(all.begin(), all.end(), kept[i]), all.end()) << cut;
            }
        }
    }
    EXPECT_EQ(alternatives(ContactPronEntry(longName, all[0].size() + 3)),
              std::vector<std::string>{all[0]});
    // Every capacity: the entry and its terminator fit, and a second alternative that
    // fits exactly is kept.
    const size_t two = 2 + all[0].size() + 1 + all[1].size() + 1;  // "(a b)" and NUL
    for (size_t cap = 3; cap < two + 4; ++cap) {
        const std::string e = ContactPronEntry(longName, cap);
        EXPECT_LT(e.size(), cap) << cap;
        EXPECT_EQ(alternatives(e).size() >= 2, cap >= two) << cap << ": " << e;
    }
    EXPECT_EQ(pron(SpellOut(longName)), NamePron(SpellOut(longName).c_str()));
}

TEST_F(NamePronTest, TheRecognisersEntryMarksWhereTwoEnglishWordsMeet) {
    ASSERT_EQ(Bank(""), 0);
    auto unmark = [](std::string e) {
        for (size_t at; (at = e.find("__")) != std::string::npos;) e.erase(at, 1);
        return e;
    };
    auto alternatives = [](const std::string& entry) {
        std::vector<std::string> out;
        std::string word;
        for (std::istringstream in(entry.substr(1, entry.size() - 2)); in >> word;)
            out.push_back(word);
        return out;
    };
    auto seg = [](const std::string& s, int mode) { return SegmentPron(s.c_str(), mode); };
    const std::string red_apple = seg("red", 2) + "__" + seg("apple", 2);
    const struct {
        std::string name, alternative;  // one alternative the entry must hold
    } cases[] = {
        {"Red Apple", red_apple},
        {"RedApple", red_apple},
        {"red", seg("red", 2)},                                    // no gap inside a word
        {kWang + kYi, seg(kWang + kYi, 1)},                        // nor between Mandarin syllables
        {kWang + "David", seg(kWang, 1) + "_" + seg("david", 2)},  // nor at Mandarin and English
        {"A1", seg("a", 2) + "_" + seg(kYi, 1)},                   // a digit read in Mandarin
        {"A1", seg("a", 2) + "__" + seg("one", 2)},                // and as an English word
        {"ab", seg("a", 2) + "__" + seg("b", 2)},                  // spelled: one word per letter
    };
    for (const auto& c : cases) {
        const std::string entry = ContactRecogEntry(c.name.c_str());
        EXPECT_EQ(unmark(entry), ContactPronEntry(c.name.c_str())) << c.name;
        const auto alts = alternatives(entry);
        EXPECT_NE(std::find(alts.begin(), alts.end(), c.alternative), alts.end())
            << c.name << ": " << entry;
    }

    // Marks never cost an alternative: where they would not fit, the stored entry.
    const char* longName = "Maximilian Alexander Bartholomew";
    const std::string whole = ContactPronEntry(longName, 100000);
    ASSERT_NE(ContactRecogEntry(longName, 100000), whole);
    EXPECT_EQ(ContactRecogEntry(longName, whole.size() + 1), whole);
    EXPECT_EQ(ContactRecogEntry(longName, 40), ContactPronEntry(longName, 40));
    // A bank's pronunciation that holds "__" itself is left as it is.
    FreeLexBanks();
    ASSERT_EQ(Bank("redapple\tR EH D  AE_P\n"), 0);
    EXPECT_EQ(ContactRecogEntry("RedApple"), ContactPronEntry("RedApple"));
}

}  // namespace
