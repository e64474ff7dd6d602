// The segpin tool as a user runs it: encodings, options and errors, over the built data.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;

struct Result {
    int status;
    std::string out, err;
};

class SegpinCli : public ::testing::Test {
  protected:
    // Runs segpin with the arguments (split at spaces) and `input` on standard input.
    Result Run(const std::string& args, const std::string& input) {
        std::vector<std::string> argv = {SEGPIN_BIN};
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        auto r =
            testsupport::RunProgram(std::move(argv), {.input = input, .separate_errors = true});
        return {r.status, r.output, r.errors};
    }
    static bool HaveData() { return fs::exists("lex/lexicon.bin"); }
};

TEST_F(SegpinCli, ReadsUtf8AndBig5) {
    if (!HaveData()) GTEST_SKIP() << "no built data in lex/";
    Result r = Run("", "中文\n\xA4\xA4\xA4\xE5\r\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "中文\tzhong1 wen2\n中文\tzhong1 wen2\n");
    r = Run("-p -s /", "我們去銀行\n");
    EXPECT_EQ(r.out, "wo3 men5 / qu4 / yin2 hang2\n");
    r = Run("-p -n", "2:00 PM\n");
    EXPECT_EQ(r.out, "xia4 wu2 liang2 dian2 zheng3\n");
}

TEST_F(SegpinCli, ReportsBadInputAndKeepsGoing) {
    if (!HaveData()) GTEST_SKIP() << "no built data in lex/";
    Result r = Run("-e utf8 -p", "\xA4\xA4\n中文\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-:1: not valid UTF-8 text"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "zhong1 wen2\n");
}

TEST_F(SegpinCli, RefusesBadOptionsAndMissingData) {
    struct Case {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"--bogus", 2, "unknown option --bogus"},
        {"-e latin1", 2, "unknown encoding \"latin1\""},
        {"-s", 2, "-s needs a value"},
        {"-d /nonexistent/lex", 1, "cannot load the lexicon and model from"},
        {"-p /nonexistent/file.txt", 1, "cannot open /nonexistent/file.txt"},
    };
    for (const Case& c : cases) {
        Result r = Run(c.args, "");
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

}  // namespace
