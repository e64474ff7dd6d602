// Small synthetic recognisers for the tests: five phones whose states each
// light one feature dimension, a dictionary, a grammar and the configuration
// files, all written by the recogniser's own writers into a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recog_internal.h"
#include "recognizer/lexwrite.h"
#include "recognizer/recognizer.h"
#include "recognizer/writers.h"
#include "search_internal.h"
#include "testsupport/temp_dir.h"

namespace fixture {

namespace fs = std::filesystem;
using recogwrite::Bytes;

// Passes when a writer succeeded; fails with its message otherwise.
inline ::testing::AssertionResult Ok(const common::Status& status) {
    if (status) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.error().message;
}

inline const std::vector<std::string>& Phones() {
    static const std::vector<std::string> p = {"/a/", "/b/", "/c/", "/d/", "/sil/"};
    return p;
}
constexpr int kSil = 4;

// Feature value of dimension d in state s of phone k: one lit dimension.
inline int LitDim(int k, int s) { return k * 6 + s * 2; }

inline std::string AmText(int nPhones = 5, int dim = 36) {
    std::string t = "dim " + std::to_string(dim) + "\n";
    t += "group 1.0 1\n";  // one group: the silence model (last) is the filler
    auto model = [&](int k, const std::string& name) {
        t += "model " + name + "\n";
        for (int s = 0; s < 3; ++s) {
            t += "state -0.69 -0.69\n";
            t += "gauss 1.0 0";
            for (int d = 0; d < dim; ++d) t += (k >= 0 && d == LitDim(k, s)) ? " 4" : " 0";
            for (int d = 0; d < dim; ++d) t += " 1";
            t += "\n";
        }
    };
    for (int k = 0; k < nPhones - 1; ++k) model(k, Phones()[k]);
    model(-1, "/sil/");
    return t;
}

// The sequence of feature frames of a phone string (three frames per state).
inline void AddPhones(std::vector<std::vector<float>>* frames, const std::vector<int>& phones,
                      int perState = 3) {
    for (int k : phones)
        for (int s = 0; s < 3; ++s)
            for (int r = 0; r < perState; ++r) {
                std::vector<float> f(kFeatureFrameSize, 0.0f);
                if (k != kSil) f[LitDim(k, s)] = 4.0f;
                frames->push_back(f);
            }
}

inline void Write(const fs::path& p, const std::string& s) {
    ASSERT_TRUE(recogwrite::WriteFileBytes(p.string(), s.data(), s.size())) << p;
}
inline void Write(const fs::path& p, const Bytes& b) {
    ASSERT_TRUE(recogwrite::WriteFileBytes(p.string(), b.data(), b.size())) << p;
}

inline Bytes DictBytes() {
    recogwrite::DictSpec spec;
    spec.phones = Phones();
    spec.dicts.resize(2);
    spec.dicts[0].name = "english";
    spec.dicts[1].name = "mandarin";
    spec.englishIdx = 0;
    spec.chineseIdx = 1;
    EXPECT_TRUE(
        Ok(recogwrite::AddPronLines("ab a b\nba b a\ncd c d\ndc d c\nabcd a b c d\n"
                                    "bad b a d\ncab c a b\n",
                                    spec.phones, &spec.dicts[0], nullptr)));
    EXPECT_TRUE(Ok(recogwrite::AddPronLines("ka1 c a\nda3 d a\nba2 b a\n", spec.phones,
                                            &spec.dicts[1], nullptr)));
    recogwrite::AddPhoneEntries(spec.phones, &spec.dicts[0]);
    return recogwrite::WriteDict(spec);
}

// Default grammar: a NAME, optionally followed by a CMD.
constexpr const char* kGrammar =
    "class NAME ab ba cd\n"
    "class CMD dc\n"
    "node n NAME\n"
    "node m CMD\n"
    "arc START n\n"
    "arc n m 0.5\n"
    "arc n END 0.5\n"
    "arc m END\n";

constexpr const char* kJitGrammar =
    "class NAMES\n"
    "node n NAMES\n"
    "arc START n\n"
    "arc n END\n";

constexpr const char* kSearchCfg =
    "<AcBeamWidth> 2000\n<AcSeedNumber> 1000\n<AcSeedFloor> 500\n<LmBeamWidth> 64\n"
    "<LmBeamFloor> 20\n<LmBeamThreshold> -1000\n<MaxFrame> 600\n<MaxPrSize> 20000\n"
    "<UseDefaultFiller> 1\n<MinFillerScore> -40\n<MaxFillerScore> -2\n<MinWordDur> 3\n"
    "<EnableXPrune> 1\n<AcLatency> 5\n";

// A recogniser in its own folder: call Build() after adjusting the texts.
struct Recognizer {
    testsupport::TempDir tmp{"recogtest"};
    fs::path dir = tmp.path();
    std::string grammar = kGrammar;
    std::string jitGrammar = kJitGrammar;
    std::string domainExtra;  // more lines for the static domain file
    std::string jitExtra;     // more lines for the JIT domain file
    std::string globalExtra;
    std::string defaultDomain = "Menu";
    bool withJit = true;
    std::vector<std::string> words;  // vocabulary of the static domain

    ~Recognizer() { ReleaseFsnRecognizer(); }
    std::string P(const char* name) const { return (dir / name).string(); }

    // Writes every file; returns the master path.
    std::string Write() {
        Bytes am;
        recogwrite::AmInfo info;
        EXPECT_TRUE(Ok(recogwrite::CompileAcousticModel(AmText(), &am, &info)));
        fixture::Write(dir / "am.hcmb", am);
        fixture::Write(dir / "dict.bin", DictBytes());
        recogwrite::GrammarOut g;
        EXPECT_TRUE(Ok(recogwrite::CompileGrammar(grammar, {}, &g)));
        words = g.words;
        fixture::Write(dir / "fsn.bin", g.fsn);
        fixture::Write(dir / "voc2class.bin", g.voc2class);
        fixture::Write(dir / "class.txt", g.classText);
        // The lexicon writer needs the dictionary loaded.
        LoadDictBin(P("dict.bin").c_str(), 0);
        Bytes lex, la;
        int dropped = 0;
        EXPECT_TRUE(
            Ok(recogwrite::CompileLexicon(g.words, g.fsn, g.voc2class, &lex, &la, &dropped)));
        ReleaseDictBin();
        g_AcModel = AcModel();
        fixture::Write(dir / "lexicon.bin", lex);
        fixture::Write(dir / "lkah.bin", la);
        recogwrite::GrammarOut j;
        EXPECT_TRUE(Ok(recogwrite::CompileGrammar(jitGrammar, {}, &j)));
        fixture::Write(dir / "jitfsn.bin", j.fsn);
        fixture::Write(dir / "jitclass.txt", j.classText);
        fixture::Write(dir / "global.cfg", "-ModelAc " + P("am.hcmb") + "\n-Dict " + P("dict.bin") +
                                               "\n<MaxFrame> 600\n" + globalExtra);
        fixture::Write(dir / "menu.cfg", std::string(kSearchCfg) + "-Lexicon " + P("lexicon.bin") +
                                             "\n-NGramLM " + P("fsn.bin") + "\n-Voc2Class " +
                                             P("voc2class.bin") + "\n-Class " + P("class.txt") +
                                             "\n-WLookahead " + P("lkah.bin") + "\n" + domainExtra);
        fixture::Write(dir / "jit.cfg", std::string(kSearchCfg) + "-NGramLM " + P("jitfsn.bin") +
                                            "\n-Class " + P("jitclass.txt") +
                                            "\n<ConfPattern> NAMES\n" + jitExtra);
        std::string master = "-MaxSpareDmoain 4\n-CfgGlobal " + P("global.cfg") +
                             "\n-StaticDomain Menu " + P("menu.cfg") + "\n";
        if (withJit) master += "-JitDomain NameJit " + P("jit.cfg") + "\n";
        master += "-DefaultDomain " + defaultDomain + "\n";
        fixture::Write(dir / "Master.cfg", master);
        return P("Master.cfg");
    }
    bool Build() { return InitFsnRecognizer(Write().c_str(), kRecogFeatureDim) == 1; }
};

// Runs the search over frames; returns the number of frames consumed before a stop.
inline int Search(const std::vector<std::vector<float>>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const float* p = frames[i].data();
        if (ViteFsnTxCnBmA(&p, 1, i == 0)) return int(i);
    }
    return int(frames.size());
}

struct NBest {
    std::vector<std::unique_ptr<NBestEntry>> store;
    std::vector<NBestEntry*> ptr;
    explicit NBest(int n) {
        for (int i = 0; i < n; ++i) {
            store.push_back(std::make_unique<NBestEntry>());
            ptr.push_back(store.back().get());
        }
    }
    // Words of hypothesis i in spoken order, joined with blanks.
    std::string Words(int i) const {
        std::string s;
        for (int k = ptr[i]->nW - 1; k >= 0; --k)
            s += std::string(s.empty() ? "" : " ") + ptr[i]->text[k];
        return s;
    }
};

}  // namespace fixture
