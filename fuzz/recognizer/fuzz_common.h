// Shared set-up of the recogniser's loader fuzz targets: a small acoustic
// model, dictionary, network and lexicon, so that each loader sees the
// resources it is checked against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recog_internal.h"
#include "recognizer/lexwrite.h"
#include "recognizer/writers.h"

namespace fuzzrecog {

// The fixed set-up must build; a fuzz run on a broken one would find nothing.
inline void Must(const common::Status& status) {
    if (status) return;
    std::fprintf(stderr, "fuzz set-up: %s\n", status.error().message.c_str());
    std::abort();
}

inline const std::vector<std::string>& Phones() {
    static const std::vector<std::string> p = {"/a/", "/b/", "/c/", "/sil/"};
    return p;
}

struct World {
    recogwrite::Bytes am, dict, fsn, v2c, lex, la;
    Domain d;  // lexicon and network loaded
};

inline World& Get() {
    static World* w = [] {
        auto* w = new World;
        std::string t = "dim 36\ngroup 1 1\n";
        for (auto& p : Phones()) {
            t += "model " + p + "\n";
            for (int s = 0; s < 3; ++s) {
                t += "state -1 -1\ngauss 1 0";
                for (int k = 0; k < 72; ++k) t += " 1";
                t += "\n";
            }
        }
        recogwrite::AmInfo info;
        Must(recogwrite::CompileAcousticModel(t, &w->am, &info));
        LoadAcousticModelMem(w->am.data(), w->am.size(), "am", 36);
        recogwrite::DictSpec spec;
        spec.phones = Phones();
        spec.dicts.resize(2);
        spec.englishIdx = 0;
        spec.chineseIdx = 1;
        Must(recogwrite::AddPronLines("ab a b\nba b a\ncab c a b\n", spec.phones, &spec.dicts[0],
                                      nullptr));
        Must(recogwrite::AddPronLines("ka1 c a\n", spec.phones, &spec.dicts[1], nullptr));
        recogwrite::AddPhoneEntries(spec.phones, &spec.dicts[0]);
        w->dict = recogwrite::WriteDict(spec);
        LoadDictBinMem(w->dict.data(), w->dict.size(), 0);
        recogwrite::GrammarOut g;
        Must(recogwrite::CompileGrammar(
            "class N ab ba\nclass M cab ab\nnode n N\nnode m M\narc START n\narc n m\narc m END\n"
            "arc n END\n",
            {}, &g));
        w->fsn = g.fsn;
        w->v2c = g.voc2class;
        Must(recogwrite::CompileLexicon(g.words, g.fsn, g.voc2class, &w->lex, &w->la, nullptr));
        LoadLexiconMem(w->lex.data(), w->lex.size(), &w->d);
        InitFsnMem(w->fsn.data(), w->fsn.size(), 0, &w->d);
        InitVoc2ClassMem(w->v2c.data(), w->v2c.size(), "v", &w->d);
        return w;
    }();
    return *w;
}

// Mutates a valid file by the fuzz input, so that the loader's later checks
// are reached: bytes 0-3 give the length to keep (modulo the file's size + 1),
// then each 3 bytes are an offset (16 bits) and a value to XOR in.
inline recogwrite::Bytes Mutated(const recogwrite::Bytes& valid, const uint8_t* data, size_t size) {
    recogwrite::Bytes b = valid;
    if (size < 4 || b.empty()) return b;
    uint32_t keep;
    std::memcpy(&keep, data, 4);
    for (size_t i = 4; i + 3 <= size; i += 3) {
        size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8) % b.size();
        b[at] ^= data[i + 2];
    }
    b.resize(keep % (b.size() + 1));
    return b;
}

// Runs a loader with its console messages silenced.
template <typename F>
int Quiet(F f) {
    std::fflush(stdout);
    std::FILE* saved = stdout;
    std::FILE* null = std::fopen("/dev/null", "w");
    stdout = null;
    int r = f();
    std::fflush(stdout);
    stdout = saved;
    std::fclose(null);
    return r;
}

}  // namespace fuzzrecog
