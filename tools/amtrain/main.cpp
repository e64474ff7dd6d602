// amtrain: trains the acoustic model over the shared phone set from speech
// synthesised by espeak-ng (English words of the CMU dictionary, Mandarin
// syllables read as pinyin), with the attendant's own front-end, by
// Viterbi training from a flat start and mixture splitting.
#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "parm_interface.h"
#include "writers.h"

namespace {

constexpr int kDim = 36;
// Several speakers of each language, so that the model is not one voice's.
const char* const kEnglishVoices[] = {"en-us",    "en-us+f2", "en-us+f3",
                                      "en-us+m2", "en-us+m3", "en-us+m5"};
const char* const kMandarinVoices[] = {"cmn-latn-pinyin", "cmn-latn-pinyin+f2",
                                       "cmn-latn-pinyin+f3", "cmn-latn-pinyin+m3"};
constexpr float kLogZero = -1.0e30f;

struct Utt {
    std::vector<std::vector<float>> x;  // frames
    std::vector<int> states;            // state sequence (model * 3 + s)
};

struct Mix {
    float prior = 1;
    std::vector<float> mean, var;
};
struct State {
    std::vector<Mix> mix;
    float stay = -0.3f, leave = -1.4f;
};

std::vector<short> g_raw;
int g_synthRate = 22050;
int Collect(short* wav, int n, espeak_EVENT*) {
    if (wav) g_raw.insert(g_raw.end(), wav, wav + n);
    return 0;
}

// Synthesises text with a voice at 8 kHz; empty on failure.
std::vector<int16_t> Speak(const std::string& text, const char* voice, int rate, int pitch) {
    g_raw.clear();
    if (espeak_SetVoiceByName(voice) != EE_OK) return {};
    espeak_SetParameter(espeakRATE, rate, 0);
    espeak_SetParameter(espeakPITCH, pitch, 0);
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                 nullptr);
    const int inRate = g_synthRate;
    std::vector<int16_t> out(g_raw.size() * 8000 / inRate + 16);
    size_t done = 0;
    // No dither: soxr seeds it from the clock, and the model must come out
    // the same on every build.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    soxr_oneshot(inRate, 8000, 1, g_raw.data(), g_raw.size(), nullptr, out.data(), out.size(),
                 &done, &io, nullptr, nullptr);
    out.resize(done);
    return out;
}

// Front-end frames of an utterance with a quiet lead-in and tail.
std::vector<std::vector<float>> Features(std::vector<int16_t> pcm, std::mt19937& rng) {
    std::uniform_int_distribution<int> dither(-2, 2);
    std::vector<int16_t> s;
    for (int i = 0; i < 1600; ++i) s.push_back(int16_t(dither(rng)));
    for (int16_t v : pcm) s.push_back(int16_t(std::clamp(v + dither(rng), -32768, 32767)));
    for (int i = 0; i < 2400; ++i) s.push_back(int16_t(dither(rng)));
    ResetParmInterface();
    std::vector<std::vector<float>> frames;
    float f[40];
    int16_t block[80];
    for (size_t i = 0; i + 80 <= s.size(); i += 80) {
        std::memcpy(block, &s[i], sizeof block);
        int code = ParmProcessBlock(block, f);
        if (code != 0 && code != 128) frames.emplace_back(f, f + kDim);
    }
    while (ParmFlushFrame(f)) frames.emplace_back(f, f + kDim);
    return frames;
}

float LogGauss(const Mix& m, const float* x) {
    float acc = 0, c = 0;
    for (int d = 0; d < kDim; ++d) {
        float t = x[d] - m.mean[d];
        acc += t * t / m.var[d];
        c += std::log(6.2831853f * m.var[d]);
    }
    return std::log(m.prior) - 0.5f * (c + acc);
}

float StateLL(const State& s, const float* x, int* best) {
    float b = kLogZero;
    for (size_t k = 0; k < s.mix.size(); ++k) {
        float v = LogGauss(s.mix[k], x);
        if (v > b) {
            b = v;
            if (best) *best = int(k);
        }
    }
    return b;
}

// Forced alignment: the state index (into u.states) of every frame.
bool Align(const Utt& u, const std::vector<State>& st, std::vector<int>* path) {
    int T = int(u.x.size()), N = int(u.states.size());
    if (T < N) return false;
    std::vector<float> prev(N, kLogZero), cur(N);
    std::vector<uint8_t> back(size_t(T) * N, 0);
    prev[0] = StateLL(st[u.states[0]], u.x[0].data(), nullptr);
    for (int t = 1; t < T; ++t) {
        for (int j = 0; j < N; ++j) {
            const State& s = st[u.states[j]];
            float a = prev[j] + s.stay;
            float b = j > 0 ? prev[j - 1] + st[u.states[j - 1]].leave : kLogZero;
            back[size_t(t) * N + j] = b > a;
            float m = std::max(a, b);
            cur[j] = m <= kLogZero / 2 ? kLogZero : m + StateLL(s, u.x[t].data(), nullptr);
        }
        std::swap(prev, cur);
    }
    if (prev[N - 1] <= kLogZero / 2) return false;
    path->assign(T, 0);
    int j = N - 1;
    for (int t = T - 1; t >= 0; --t) {
        (*path)[t] = j;
        if (t > 0 && back[size_t(t) * N + j]) --j;
    }
    return j == 0;
}

void Reestimate(const std::vector<Utt>& utts, std::vector<State>* st,
                const std::vector<float>& gvar, bool uniform) {
    size_t S = st->size();
    struct Acc {
        double n = 0;
        std::vector<double> sum, sq;
    };
    std::vector<std::vector<Acc>> acc(S);
    std::vector<double> occ(S, 0), exits(S, 0);
    for (size_t s = 0; s < S; ++s) {
        acc[s].resize((*st)[s].mix.size());
        for (auto& a : acc[s]) a.sum.assign(kDim, 0), a.sq.assign(kDim, 0);
    }
    for (auto& u : utts) {
        std::vector<int> path;
        int T = int(u.x.size()), N = int(u.states.size());
        if (uniform) {
            if (T < N) continue;
            path.resize(T);
            for (int t = 0; t < T; ++t) path[t] = int(int64_t(t) * N / T);
        } else if (!Align(u, *st, &path)) {
            continue;
        }
        for (int t = 0; t < T; ++t) {
            int sid = u.states[path[t]];
            int k = 0;
            StateLL((*st)[sid], u.x[t].data(), &k);
            Acc& a = acc[sid][k];
            a.n += 1;
            for (int d = 0; d < kDim; ++d) {
                a.sum[d] += u.x[t][d];
                a.sq[d] += double(u.x[t][d]) * u.x[t][d];
            }
            occ[sid] += 1;
            if (t + 1 == T || path[t + 1] != path[t]) exits[sid] += 1;
        }
    }
    for (size_t s = 0; s < S; ++s) {
        State& state = (*st)[s];
        double total = 0;
        for (auto& a : acc[s]) total += a.n;
        for (size_t k = 0; k < state.mix.size(); ++k) {
            Acc& a = acc[s][k];
            if (a.n < 3) continue;  // too little data: keep the old values
            Mix& m = state.mix[k];
            m.prior = float(a.n / total);
            for (int d = 0; d < kDim; ++d) {
                double mu = a.sum[d] / a.n;
                m.mean[d] = float(mu);
                m.var[d] = float(std::max(a.sq[d] / a.n - mu * mu, 0.05 * gvar[d]));
            }
        }
        if (occ[s] > 0 && exits[s] > 0) {
            double p = std::clamp(exits[s] / occ[s], 0.05, 0.95);
            state.leave = float(std::log(p));
            state.stay = float(std::log(1 - p));
        }
    }
}

void Split(std::vector<State>* st) {
    for (auto& s : *st) {
        std::vector<Mix> out;
        for (auto& m : s.mix) {
            Mix a = m, b = m;
            for (int d = 0; d < kDim; ++d) {
                float dev = 0.2f * std::sqrt(m.var[d]);
                a.mean[d] += dev;
                b.mean[d] -= dev;
            }
            a.prior = b.prior = m.prior / 2;
            out.push_back(a);
            out.push_back(b);
        }
        s.mix = out;
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: amtrain [--cmudict FILE] [--english N] [--mandarin N] [--mix 1|2|4|8]\n"
                 "               [--iter N] -o OUT.hcmb\n"
                 "Trains the acoustic model of the shared phone set on espeak-ng speech.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, cmudict = recogwrite::kDebianCmuDict;
    int nEnglish = 900, nMandarin = 500, nMix = 4, nIter = 4;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto num = [&](int* v) {
            if (i + 1 >= argc) return false;
            *v = std::atoi(argv[++i]);
            return *v >= 0;
        };
        bool ok = a == "-o"           ? (i + 1 < argc && (out = argv[++i], true))
                  : a == "--cmudict"  ? (i + 1 < argc && (cmudict = argv[++i], true))
                  : a == "--english"  ? num(&nEnglish)
                  : a == "--mandarin" ? num(&nMandarin)
                  : a == "--mix"      ? num(&nMix) && nMix >= 1 && nMix <= 8
                  : a == "--iter"     ? num(&nIter)
                                      : false;
        if (!ok) return Usage();
    }
    if (out.empty()) return Usage();
    auto phones = recogwrite::DefaultPhoneSet();
    int sil = int(phones.size()) - 1;
    std::mt19937 rng(2026);
    // English words: letters, then an even spread over the dictionary.
    std::string text;
    if (!recogwrite::ReadFileText(cmudict, &text)) {
        std::fprintf(stderr, "amtrain: cannot read %s\n", cmudict.c_str());
        return 1;
    }
    struct Item {
        std::string text;
        const char* voice;
        std::vector<int> models;
    };
    std::vector<Item> items;
    std::vector<std::pair<std::string, std::vector<int>>> words;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string w, ph;
        ls >> w;
        if (w.empty() || w.find('(') != std::string::npos) continue;
        bool alpha = w.size() <= 10;
        for (char c : w) alpha &= std::isalpha(uint8_t(c)) != 0;
        if (!alpha) continue;
        std::vector<int> m;
        while (ls >> ph) {
            while (!ph.empty() && std::isdigit(uint8_t(ph.back()))) ph.pop_back();
            int k = recogwrite::PhoneIndex(phones, ph);
            if (k < 0) break;
            m.push_back(k);
        }
        if (!m.empty()) words.emplace_back(w, m);
    }
    for (auto& [w, m] : words)
        if (w.size() == 1) items.push_back({w, kEnglishVoices[items.size() % 6], m});
    size_t stride = std::max<size_t>(1, words.size() / std::max(nEnglish, 1));
    for (size_t i = stride / 2; i < words.size() && int(items.size()) < nEnglish + 26; i += stride)
        if (words[i].first.size() > 1)
            items.push_back({words[i].first, kEnglishVoices[items.size() % 6], words[i].second});
    // Mandarin: two or three random syllables with random tones.
    std::vector<std::string> syll;
    {
        recogwrite::DictSpec::Dict d;
        std::string err;
        recogwrite::AddMandarinSyllables(phones, &d, &err);
        for (size_t i = 0; i < d.words.size(); i += 5) {
            std::string s(d.words[i].word.begin(), d.words[i].word.end());
            syll.push_back(s.substr(0, s.size() - 1));
        }
    }
    std::uniform_int_distribution<size_t> pick(0, syll.size() - 1);
    std::uniform_int_distribution<int> tone(1, 4), len(2, 3);
    for (int i = 0; i < nMandarin; ++i) {
        Item it{"", kMandarinVoices[i % 4], {}};
        for (int k = len(rng); k > 0; --k) {
            std::string s = syll[pick(rng)];
            std::vector<std::string> names;
            recogwrite::PinyinToPhones(s, &names);
            for (auto& n : names) it.models.push_back(recogwrite::PhoneIndex(phones, n));
            it.text += (it.text.empty() ? "" : " ") + s + std::to_string(tone(rng));
        }
        items.push_back(it);
    }
    g_synthRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (g_synthRate <= 0) {
        std::fprintf(stderr, "amtrain: espeak-ng cannot start (is espeak-ng-data installed?)\n");
        return 1;
    }
    espeak_SetSynthCallback(Collect);
    if (!InitParmInterface()) {
        std::fprintf(stderr, "amtrain: the front-end cannot start\n");
        return 1;
    }
    std::vector<Utt> utts;
    std::uniform_int_distribution<int> rate(150, 200), pitch(30, 70);
    for (size_t i = 0; i < items.size(); ++i) {
        auto pcm = Speak(items[i].text, items[i].voice, rate(rng), pitch(rng));
        if (pcm.empty()) continue;
        Utt u;
        u.x = Features(pcm, rng);
        u.states = {sil * 3, sil * 3 + 1, sil * 3 + 2};
        for (int m : items[i].models)
            for (int s = 0; s < 3; ++s) u.states.push_back(m * 3 + s);
        for (int s = 0; s < 3; ++s) u.states.push_back(sil * 3 + s);
        if (u.x.size() >= u.states.size()) utts.push_back(std::move(u));
        if ((i + 1) % 200 == 0 || i + 1 == items.size())
            std::printf("amtrain: synthesised %zu of %zu utterances\n", i + 1, items.size());
        std::fflush(stdout);
    }
    ReleaseParmInterface();
    espeak_Terminate();
    if (utts.empty()) {
        std::fprintf(stderr, "amtrain: no training speech\n");
        return 1;
    }
    // Flat start: every state the global mean and variance.
    std::vector<double> gs(kDim, 0), gq(kDim, 0);
    double gn = 0;
    for (auto& u : utts)
        for (auto& f : u.x) {
            for (int d = 0; d < kDim; ++d) gs[d] += f[d], gq[d] += double(f[d]) * f[d];
            gn += 1;
        }
    std::vector<float> gmean(kDim), gvar(kDim);
    for (int d = 0; d < kDim; ++d) {
        gmean[d] = float(gs[d] / gn);
        gvar[d] = float(std::max(gq[d] / gn - double(gmean[d]) * gmean[d], 1e-4));
    }
    std::vector<State> st(phones.size() * 3);
    for (auto& s : st) s.mix = {Mix{1.0f, gmean, gvar}};
    Reestimate(utts, &st, gvar, true);
    for (int mix = 1;; mix *= 2) {
        for (int it = 0; it < nIter; ++it) {
            Reestimate(utts, &st, gvar, false);
            std::printf("amtrain: %d mixture(s), pass %d of %d\n", mix, it + 1, nIter);
            std::fflush(stdout);
        }
        if (mix * 2 > nMix) break;
        Split(&st);
    }
    // Write the model as text and compile it.
    std::string model = "dim 36\ngroup 1.0 1\n";
    char buf[64];
    for (size_t p = 0; p < phones.size(); ++p) {
        model += "model " + phones[p] + "\n";
        for (int s = 0; s < 3; ++s) {
            const State& state = st[p * 3 + s];
            std::snprintf(buf, sizeof buf, "state %.5f %.5f\n", state.stay, state.leave);
            model += buf;
            for (auto& m : state.mix) {
                std::snprintf(buf, sizeof buf, "gauss %.6g 0", std::max(m.prior, 1e-6f));
                model += buf;
                for (float v : m.mean) std::snprintf(buf, sizeof buf, " %.6g", v), model += buf;
                for (float v : m.var) std::snprintf(buf, sizeof buf, " %.6g", v), model += buf;
                model += "\n";
            }
        }
    }
    recogwrite::Bytes bytes;
    recogwrite::AmInfo info;
    std::string err;
    if (!recogwrite::CompileAcousticModel(model, &bytes, &info, &err) ||
        !recogwrite::WriteFileBytes(out, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "amtrain: cannot write %s %s\n", out.c_str(), err.c_str());
        return 1;
    }
    std::printf("amtrain: %zu utterances, %zu models -> %s\n", utts.size(), phones.size(),
                out.c_str());
    return 0;
}
