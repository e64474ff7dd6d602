// The command-line tools, end to end: compile a static domain from text
// sources, decode a feature file with it, and refuse bad input.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "fixture.h"

using namespace fixture;

namespace {

struct ShResult {
    int status;
    std::string out;
};

ShResult Sh(const std::string& cmd) {
    ShResult r{-1, ""};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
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
    std::string cmds[] = {
        Bin("amwrite") + " " + P("am.txt") + " " + P("am.hcmb"),
        Bin("dictbuild") + " --no-cmudict --no-mandarin --phones " + P("phones.txt") +
            " --english " + P("words.dict") + " -o " + P("dict.bin"),
        Bin("fsncomp") + " " + P("menu.grammar") + " " + r.dir.string(),
        Bin("lexcomp") + " --dict " + P("dict.bin") + " --words " + P("words.txt") + " --fsn " +
            P("fsn.bin") + " --voc2class " + P("voc2class.bin") + " -o " + P("lexicon.bin") +
            " -l " + P("lkah.bin"),
        Bin("cmwrite") + " " + P("words.txt") + " " + P("thr.txt") + " " + P("t.cm"),
        Bin("semcomp") + " " + P("sem.txt") + " " + P("sem.bin"),
    };
    for (auto& c : cmds) {
        ShResult res = Sh(c);
        ASSERT_EQ(res.status, 0) << c << "\n" << res.out;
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
    ShResult res = Sh("cd " + r.dir.string() + " && " + Bin("decode") + " --no-tone --master " +
                      P("Master.cfg") + " --nbest 3 " + P("utt.txt"));
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_NE(res.out.find(": " + std::to_string(frames.size()) + " frames"), std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("1* score="), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("<#>[# "), std::string::npos) << res.out;
    EXPECT_NE(res.out.find(" ab[NAME "), std::string::npos) << res.out;
    EXPECT_NE(res.out.find(" dc[CMD "), std::string::npos) << res.out;
}

TEST(Tools, BadInputIsReportedWithANonZeroExit) {
    Recognizer r;
    Write(r.dir / "bad.grammar", "class A x\nnode n A\narc START nowhere\n");
    Write(r.dir / "bad.am", "dim 36\ngroup 1 1\nmodel x\nstate 1\n");
    struct Case {
        std::string cmd;
        int status;
        const char* message;
    } cases[] = {
        {Bin("fsncomp") + " " + r.P("bad.grammar") + " " + r.dir.string(), 1,
         "line 3: unknown node nowhere"},
        {Bin("amwrite") + " " + r.P("bad.am") + " " + r.P("x.hcmb"), 1,
         "line 4: 'state' takes 2 values"},
        {Bin("amwrite") + " /nonexistent " + r.P("x.hcmb"), 1, "cannot read /nonexistent"},
        {Bin("lexcomp") + " --dict", 2, "usage: lexcomp"},
        {Bin("decode") + " --no-tone --master /nonexistent.cfg " + r.P("bad.am"), 1,
         "line 1: no code"},
        // A folder and an endless device end with a message, not an endless read.
        {Bin("decode") + " --no-tone " + r.dir.string(), 1, "is a directory"},
        {Bin("decode") + " --no-tone /dev/zero", 1, "/dev/zero: larger than the 256 MiB"},
        // A RIFF file is read as audio whatever its name, by the shared WAV reader.
        {Bin("decode") + " --no-tone " + r.P("bad.am") + ".riff", 1, "not a RIFF/WAVE file"},
    };
    Write(r.dir / "bad.am.riff", "RIFF\x04");
    for (auto& c : cases) {
        ShResult res = Sh(c.cmd);
        EXPECT_EQ(res.status, c.status) << c.cmd << "\n" << res.out;
        EXPECT_NE(res.out.find(c.message), std::string::npos) << c.cmd << "\n" << res.out;
    }
}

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
    std::string inputs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string wav = r.P(("u" + std::to_string(i) + ".wav").c_str());
        ShResult s =
            Sh(std::string("espeak-ng -v ") + cases[i].voice + " -w " + r.P("raw.wav") + " '" +
               cases[i].text + "' && sox " + r.P("raw.wav") + " -r 8000 -c 1 -b 16 " + wav);
        ASSERT_EQ(s.status, 0) << s.out;
        inputs += " " + wav;
    }
    ShResult res =
        Sh(Bin("decode") + " --jit NameJit --voc " + r.P("voc.txt") + " --nbest 1" + inputs);
    ASSERT_EQ(res.status, 0) << res.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        size_t at = res.out.find("u" + std::to_string(i) + ".wav:");
        ASSERT_NE(at, std::string::npos) << res.out;
        size_t line = res.out.find("\n  1", at);
        size_t end = res.out.find('\n', line + 1);
        std::string best = res.out.substr(line, end - line);
        EXPECT_NE(best.find(std::string("[") + cases[i].meaning + " "), std::string::npos)
            << cases[i].text << ": " << best;
    }
}
