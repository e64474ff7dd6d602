// Decoding speed and shared search memory for run-time vocabularies of 10,
// 100 and 1000 names of four pronunciation alternatives each, with the
// default beams of the shipped name-dialling domain.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recog_internal.h"
#include "recognizer/recognizer.h"
#include "recognizer/writers.h"
#include "search_internal.h"

namespace {

namespace fs = std::filesystem;
using recogwrite::Bytes;

// The beams of config/recog/namejit.cfg.
constexpr const char* kDefaultBeams =
    "<AcBeamWidth> 6000\n<AcSeedNumber> 3000\n<AcSeedDnStep> 20\n<AcSeedFloor> 640\n"
    "<LmBeamWidth> 100\n<LmBeamDnMask> 3\n<LmBeamDnStep> 2\n<LmBeamFloor> 20\n"
    "<LmBeamThreshold> -100\n<AcLatency> 20\n<MaxFrame> 1000\n<MaxPrSize> 40000\n"
    "<MinWordDur> 10\n<EnableXPrune> 1\n<UseDefaultFiller> 1\n<MinFillerScore> -20\n"
    "<MaxFillerScore> -3\n<ConfPattern> NAMES\n";

constexpr int kMix = 8, kDim = 36, kFrames = 300;

struct Setup {
    fs::path dir;
    std::vector<std::vector<float>> means;  // per model state: 36 floats
    std::vector<std::vector<float>> frames;
    std::vector<std::string> prons, sems;
};

// The benchmark's own inputs must build; figures of a broken set-up would mislead.
void Must(const common::Status& status) {
    if (status) return;
    std::fprintf(stderr, "recognizer_bench: %s\n", status.error().message.c_str());
    std::exit(1);
}

void WriteFile(const fs::path& p, const std::string& s) {
    recogwrite::WriteFileBytes(p.string(), s.data(), s.size());
}

// A model over the shared phone set with kMix mixtures per state.
std::string ModelText(const std::vector<std::string>& phones, std::mt19937& rng, Setup* s) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::string t = "dim 36\ngroup 1.0 1\n";
    for (auto& p : phones) {
        t += "model " + p + "\n";
        for (int st = 0; st < 3; ++st) {
            t += "state -0.3 -1.4\n";
            std::vector<float> mean(kDim);
            for (auto& v : mean) v = p == "/sil/" ? 0.0f : 2.0f * n(rng);
            s->means.push_back(mean);
            for (int k = 0; k < kMix; ++k) {
                t += "gauss " + std::to_string(1.0 / kMix) + " 0";
                for (int d = 0; d < kDim; ++d) t += " " + std::to_string(mean[d] + 0.3f * n(rng));
                for (int d = 0; d < kDim; ++d) t += " 1";
                t += "\n";
            }
        }
    }
    return t;
}

Setup* Build(int names) {
    auto* s = new Setup;
    char tmpl[] = "/tmp/recogbench.XXXXXX";
    s->dir = mkdtemp(tmpl);
    std::mt19937 rng(7);
    auto phones = recogwrite::DefaultPhoneSet();
    Bytes am;
    recogwrite::AmInfo info;
    Must(recogwrite::CompileAcousticModel(ModelText(phones, rng, s), &am, &info));
    recogwrite::WriteFileBytes((s->dir / "am.hcmb").string(), am.data(), am.size());
    recogwrite::DictSpec spec;
    spec.phones = phones;
    spec.dicts.resize(2);
    spec.englishIdx = 0;
    spec.chineseIdx = 1;
    recogwrite::AddPhoneEntries(phones, &spec.dicts[0]);
    Must(recogwrite::AddMandarinSyllables(phones, &spec.dicts[1]));
    Bytes dict = recogwrite::WriteDict(spec);
    recogwrite::WriteFileBytes((s->dir / "dict.bin").string(), dict.data(), dict.size());
    recogwrite::GrammarOut g;
    Must(recogwrite::CompileGrammar("class NAMES\nnode n NAMES\narc START n\narc n END\n", {}, &g));
    recogwrite::WriteFileBytes((s->dir / "fsn.bin").string(), g.fsn.data(), g.fsn.size());
    WriteFile(s->dir / "class.txt", g.classText);
    auto P = [&](const char* n) { return (s->dir / n).string(); };
    WriteFile(s->dir / "global.cfg",
              "-ModelAc " + P("am.hcmb") + "\n-Dict " + P("dict.bin") +
                  "\n<MaxFrame> 1000\n<AcSeedFloor> 640\n<LmBeamFloor> 20\n");
    WriteFile(s->dir / "jit.cfg", std::string(kDefaultBeams) + "-NGramLM " + P("fsn.bin") +
                                      "\n-Class " + P("class.txt") + "\n");
    WriteFile(s->dir / "Master.cfg", "-MaxSpareDmoain 1\n-CfgGlobal " + P("global.cfg") +
                                         "\n-JitDomain NameJit " + P("jit.cfg") +
                                         "\n-DefaultDomain NameJit\n");
    // Names: two or three phone-level "syllables", four alternatives each.
    std::uniform_int_distribution<int> ph(0, int(phones.size()) - 2);
    std::uniform_int_distribution<int> len(5, 9);
    std::vector<std::vector<int>> firstAlt;
    for (int i = 0; i < names; ++i) {
        std::string alts;
        for (int a = 0; a < 4; ++a) {
            std::string v;
            std::vector<int> seq;
            for (int k = len(rng); k > 0; --k) {
                int p = ph(rng);
                seq.push_back(p);
                v += (v.empty() ? "" : "_") + phones[p];
            }
            if (a == 0) firstAlt.push_back(seq);
            alts += (alts.empty() ? "" : " ") + v;
        }
        s->prons.push_back("(" + alts + ")");
        s->sems.push_back("name" + std::to_string(i));
    }
    std::string prev = fs::current_path().string();
    fs::current_path(s->dir);
    fs::create_directories(s->dir / "log");
    // The loaders talk on stdout; keep the benchmark's table readable.
    std::fflush(stdout);
    int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    InitFsnRecognizer(P("Master.cfg").c_str(), kRecogFeatureDim);
    std::vector<const char*> pp, sp;
    for (auto& x : s->prons) pp.push_back(x.c_str());
    for (auto& x : s->sems) sp.push_back(x.c_str());
    SetJitDomain(names, pp.data(), sp.data(), -5.0f, "NameJit");
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
    fs::current_path(prev);
    // Three seconds: silence, one name (frames near its state means), silence.
    std::normal_distribution<float> noise(0.0f, 0.5f);
    auto emit = [&](int model, int count) {
        for (int st = 0; st < 3; ++st)
            for (int r = 0; r < count; ++r) {
                std::vector<float> f(kFeatureFrameSize, 0.0f);
                for (int d = 0; d < kDim; ++d) f[d] = s->means[model * 3 + st][d] + noise(rng);
                s->frames.push_back(f);
            }
    };
    int sil = int(phones.size()) - 1;
    emit(sil, 10);
    for (int p : firstAlt[names / 2]) emit(p, 4);
    while (s->frames.size() < size_t(kFrames)) emit(sil, 1);
    s->frames.resize(kFrames);
    return s;
}

void BM_DecodeNames(benchmark::State& state) {
    int names = int(state.range(0));
    static Setup* current = nullptr;
    static int currentNames = -1;
    if (currentNames != names) {
        ReleaseFsnRecognizer();
        if (current) fs::remove_all(current->dir);
        delete current;
        current = Build(names);
        currentNames = names;
    }
    std::vector<std::unique_ptr<NBestEntry>> store;
    std::vector<NBestEntry*> nb;
    for (int i = 0; i < 5; ++i) {
        store.push_back(std::make_unique<NBestEntry>());
        nb.push_back(store.back().get());
    }
    int correct = 0, runs = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            const float* p = current->frames[i].data();
            if (ViteFsnTxCnBmA(&p, 1, i == 0)) break;
        }
        GetRecogNBest(nb.data(), 5, nullptr, 0);
        int n = GetNBestNum();
        if (n > 0 && AssignJitSmtic(nb.data(), n)) {
            const NBestEntry* h = nb[0];
            for (int k = 0; k < h->nW; ++k)
                correct += std::string(h->label[k]) == "name" + std::to_string(names / 2);
        }
        ++runs;
    }
    double perUtt = state.iterations() ? 1.0 : 0.0;
    (void)perUtt;
    state.counters["rtf"] =
        benchmark::Counter(double(state.iterations()) * kFrames * 0.01,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["shared_kB"] = double(SearchSharedBytes()) / 1024.0;
    state.counters["tree_nodes"] = double(g_pCurDomain ? g_pCurDomain->lex.TreeNdN : 0);
    state.counters["words"] = GetVocSize();
    state.counters["correct"] = runs ? double(correct > 0) : 0;
}

// Installing the vocabulary (expansion, tree, look-ahead), as the attendant
// does when name dialling starts.
void BM_InstallVocabulary(benchmark::State& state) {
    int names = int(state.range(0));
    static Setup* s = nullptr;
    if (!s) s = Build(1000);
    std::vector<const char*> pp, sp;
    for (int i = 0; i < names; ++i) {
        pp.push_back(s->prons[i].c_str());
        sp.push_back(s->sems[i].c_str());
    }
    std::string prev = fs::current_path().string();
    fs::current_path(s->dir);
    for (auto _ : state) SetJitDomain(names, pp.data(), sp.data(), -5.0f, "NameJit");
    fs::current_path(prev);
    state.counters["tree_nodes"] = double(g_pCurDomain ? g_pCurDomain->lex.TreeNdN : 0);
}

}  // namespace

BENCHMARK(BM_InstallVocabulary)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNames)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
