// The command-line tools, end to end: compile a static domain from text
// sources, decode a feature file with it, and refuse bad input.
#include <array>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "testsupport/process.h"

using namespace fixture;

namespace {

// Runs a program (no shell); status and output together.
testsupport::RunResult RunTool(std::vector<std::string> argv, testsupport::ProcessOptions o = {}) {
    return testsupport::RunProgram(std::move(argv), std::move(o));
}

std::string Bin(const char* tool) { return std::string(TOOLS_DIR) + "/" + tool; }

}  // namespace

TEST(Tools, CompileAndDecodeAStaticDomain) {
    Recognizer r;  // only for its folder
    auto P = [&](const char* n) { return r.P(n); };
    Write(r.dir / "am.txt", AmText());
    Write(r.dir / "words.dict", "AB A B\nBA B A\nCD C D\nDC D C\n");
    Write(r.dir / "phones.txt", "/a/\n/b/\n/c/\n/d/\n/sil/\n");
    Write(r.dir / "menu.grammar", kGrammar);
    Write(r.dir / "thr.txt", "ab -50\ndc -50\n<#> -50\n");
    Write(r.dir / "sem.txt", "<s> = <n> | <n> dc\n<n> = ab | ba | cd\n");
    const std::vector<std::string> cmds[] = {
        {Bin("amwrite"), P("am.txt"), P("am.hcmb")},
        {Bin("dictbuild"), "--no-cmudict", "--no-mandarin", "--phones", P("phones.txt"),
         "--english", P("words.dict"), "-o", P("dict.bin")},
        {Bin("fsncomp"), P("menu.grammar"), r.dir.string()},
        {Bin("lexcomp"), "--dict", P("dict.bin"), "--words", P("words.txt"), "--fsn", P("fsn.bin"),
         "--voc2class", P("voc2class.bin"), "-o", P("lexicon.bin"), "-l", P("lkah.bin")},
        {Bin("cmwrite"), P("words.txt"), P("thr.txt"), P("t.cm")},
        {Bin("semcomp"), P("sem.txt"), P("sem.bin")},
    };
    for (auto& c : cmds) {
        auto res = RunTool(c);
        ASSERT_EQ(res.status, 0) << c[0] << "\n" << res.output;
    }
    Write(r.dir / "global.cfg", "-ModelAc " + P("am.hcmb") + "\n-Dict " + P("dict.bin") + "\n");
    Write(r.dir / "menu.cfg",
          std::string(kSearchCfg) + "-Lexicon " + P("lexicon.bin") + "\n-NGramLM " + P("fsn.bin") +
              "\n-Voc2Class " + P("voc2class.bin") + "\n-Class " + P("class.txt") +
              "\n-WLookahead " + P("lkah.bin") + "\n-CM " + P("t.cm") + "\n-Grammar " +
              P("sem.bin") + "\n<MaxChartSt> 100\n<MaxChartBk> 100\n");
    Write(r.dir / "Master.cfg", "-MaxSpareDmoain 1\n-CfgGlobal " + P("global.cfg") +
                                    "\n-StaticDomain Menu " + P("menu.cfg") +
                                    "\n-DefaultDomain Menu\n");
    // "ab dc" as a text feature file: code, then 40 values per line.
    std::vector<std::vector<float>> frames;
    AddPhones(&frames, {kSil, kSil}, 1);
    AddPhones(&frames, {0, 1});
    AddPhones(&frames, {3, 2});
    AddPhones(&frames, {kSil, kSil}, 1);
    std::string text;
    for (auto& f : frames) {
        text += "16";
        for (float v : f) text += " " + std::to_string(v);
        text += "\n";
    }
    Write(r.dir / "utt.txt", text);
    auto res = RunTool(
        {Bin("decode"), "--no-tone", "--master", P("Master.cfg"), "--nbest", "3", P("utt.txt")},
        {.cwd = r.dir});
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find(": " + std::to_string(frames.size()) + " frames"), std::string::npos)
        << res.output;
    EXPECT_NE(res.output.find("1* score="), std::string::npos) << res.output;
    EXPECT_NE(res.output.find("<#>[# "), std::string::npos) << res.output;
    EXPECT_NE(res.output.find(" ab[NAME "), std::string::npos) << res.output;
    EXPECT_NE(res.output.find(" dc[CMD "), std::string::npos) << res.output;
}

TEST(Tools, BadInputIsReportedWithANonZeroExit) {
    Recognizer r;
    Write(r.dir / "bad.grammar", "class A x\nnode n A\narc START nowhere\n");
    Write(r.dir / "good.grammar", "class A x\nnode n A\narc START n\narc n END\n");
    Write(r.dir / "bad.am", "dim 36\ngroup 1 1\nmodel x\nstate 1\n");
    struct Case {
        std::vector<std::string> argv;
        int status;
        const char* message;
    } cases[] = {
        {{Bin("fsncomp"), r.P("bad.grammar"), r.dir.string()}, 1, "line 3: unknown node nowhere"},
        // Layouts the loader refuses are not written.
        {{Bin("fsncomp"), "--arc-bits", "33", r.P("good.grammar"), r.dir.string()},
         1,
         "arc bits must be 1..32, not 33"},
        {{Bin("fsncomp"), "--arc-width", "17", r.P("good.grammar"), r.dir.string()},
         1,
         "arc width must be 16 or 32, not 17"},
        {{Bin("fsncomp"), "--arc-bits", "x", r.P("good.grammar"), r.dir.string()},
         2,
         "--arc-bits takes a number, not 'x'"},
        {{Bin("amwrite"), r.P("bad.am"), r.P("x.hcmb")}, 1, "line 4: 'state' takes 2 values"},
        {{Bin("amwrite"), "/nonexistent", r.P("x.hcmb")}, 1, "cannot read /nonexistent"},
        {{Bin("lexcomp"), "--dict"}, 2, "usage: lexcomp"},
        {{Bin("decode"), "--jit", "NameJit", "--voc", "v.txt", "--reject", "-4x", "u.wav"},
         2,
         "usage: decode"},
        // One stray argument is a wrong command line, not a request for help.
        {{Bin("amwrite"), "--bogus"}, 2, "usage: amwrite"},
        {{Bin("cmwrite"), r.P("words.txt")}, 2, "usage: cmwrite"},
        {{Bin("semcomp"), "--bogus"}, 2, "usage: semcomp"},
        {{Bin("semcomp"), "--help"}, 0, "usage: semcomp"},
        {{Bin("decode"), "--no-tone", "--master", "/nonexistent.cfg", r.P("bad.am")},
         1,
         "line 1: no code"},
        // A folder and an endless device end with a message, not an endless read.
        {{Bin("decode"), "--no-tone", r.dir.string()}, 1, "is a directory"},
        {{Bin("decode"), "--no-tone", "/dev/zero"}, 1, "/dev/zero: larger than the 256 MiB"},
        // A RIFF file is read as audio whatever its name, by the shared WAV reader.
        {{Bin("decode"), "--no-tone", r.P("bad.am") + ".riff"}, 1, "not a RIFF/WAVE file"},
    };
    Write(r.dir / "bad.am.riff", "RIFF\x04");
    for (auto& c : cases) {
        auto res = RunTool(c.argv);
        EXPECT_EQ(res.status, c.status) << c.argv[0] << " " << c.argv[1] << "\n" << res.output;
        EXPECT_NE(res.output.find(c.message), std::string::npos)
            << c.argv[0] << " " << c.argv[1] << "\n"
            << res.output;
    }
}

namespace {

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Tools, ShippedConfigurationRecognisesSpokenNames) {
    // The working set the build lays out: Master.cfg, the trained model, the dictionary.
    if (!std::filesystem::exists("config/Master.cfg") ||
        !std::filesystem::exists("config/recog/am.hcmb"))
        GTEST_SKIP() << "recogniser data not built (TELLBOX_BUILD_DATA is off)";
    Recognizer r;  // a scratch folder
    Write(r.dir / "voc.txt",
          "(michael)\tMichael\n(jennifer)\tJennifer\n(bob b_o_b)\tBob\n"
          "(zhang1_san1)\tZhang San\n(li3_xiao3_long2)\tLi Xiaolong\n"
          // Homophones but for their tones: only the tone model tells them apart.
          "(wang2_xiao3_ming2)\tWang Xiaoming\n(wang1_xiao1_ming2)\tWang Xiaoming1\n");
    struct Case {
        const char* voice;
        const char* text;
        const char* meaning;
    } cases[] = {
        {"en-us+m7", "Jennifer", "Jennifer"},
        {"en-us+f4", "Michael", "Michael"},
        {"cmn-latn-pinyin", "li3 xiao3 long2", "Li Xiaolong"},
        {"cmn-latn-pinyin+m2", "wang2 xiao3 ming2", "Wang Xiaoming"},
        {"cmn-latn-pinyin+f4", "wang1 xiao1 ming2", "Wang Xiaoming1"},
    };
    std::vector<std::string> inputs = {Bin("decode"),  "--jit",   "NameJit", "--voc",
                                       r.P("voc.txt"), "--nbest", "1"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string wav = r.P(("u" + std::to_string(i) + ".wav").c_str());
        auto s = RunTool({"espeak-ng", "-v", cases[i].voice, "-w", r.P("raw.wav"), cases[i].text});
        ASSERT_EQ(s.status, 0) << s.output;
        s = RunTool({"sox", r.P("raw.wav"), "-r", "8000", "-c", "1", "-b", "16", wav});
        ASSERT_EQ(s.status, 0) << s.output;
        inputs.push_back(wav);
    }
    auto res = RunTool(inputs);
    ASSERT_EQ(res.status, 0) << res.output;
    for (size_t i = 0; i < std::size(cases); ++i) {
        size_t at = res.output.find("u" + std::to_string(i) + ".wav:");
        ASSERT_NE(at, std::string::npos) << res.output;
        size_t line = res.output.find("\n  1", at);
        size_t end = res.output.find('\n', line + 1);
        std::string best = res.output.substr(line, end - line);
        EXPECT_NE(best.find(std::string("[") + cases[i].meaning + " "), std::string::npos)
            << cases[i].text << ": " << best;
    }
    // The reject score the vocabulary is installed with decides what is accepted.
    std::vector<std::string> strict_argv = inputs;
    strict_argv.insert(strict_argv.begin() + 7, {"--reject", "100"});
    auto strict = RunTool(strict_argv);
    ASSERT_EQ(strict.status, 0) << strict.output;
    EXPECT_EQ(Count(strict.output, " 0 accepted\n"), static_cast<int>(std::size(cases)))
        << strict.output;
    EXPECT_GT(Count(res.output, " 1 accepted\n"), 0) << res.output;
}
