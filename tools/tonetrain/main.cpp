// tonetrain: trains the recogniser's tone model from recordings with known
// tones. Lists are "wav<TAB>toned pinyin<TAB>source" lines (make-tone-corpus
// writes them); the same lists and options give the same file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tone_train.h"
#include "wav_input.h"

namespace {

int Usage() {
    std::fputs(
        "usage: tonetrain --train LIST [--train LIST...] -o tone.bin [options]\n"
        "  --test LIST       held-out lists: tone sequence accuracy per source\n"
        "  --iter N          Viterbi passes (default 6)\n"
        "  --mix N           Gaussians per state at most (default 2)\n"
        "  --min-frames N    frames a context state needs (default 60)\n"
        "  --var-floor PCT   variance floor, per cent of the global variance (default 5)\n"
        "  --model FILE      only test this model (no training)\n"
        "LIST lines: wav<TAB>toned pinyin (\"wang2 xiao3\")<TAB>source\n",
        stderr);
    return 2;
}

struct Item {
    tonetrain::Utterance utt;
    std::string source;
};

// Reads a list and the features of its recordings; false with a message.
bool Load(const std::string& list, std::vector<Item>* out) {
    std::ifstream in(list);
    if (!in) {
        std::fprintf(stderr, "tonetrain: cannot open %s\n", list.c_str());
        return false;
    }
    std::vector<std::vector<std::string>> rows;
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        ++no;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string col; std::getline(ls, col, '\t');) f.push_back(col);
        if (f.size() < 2) {
            std::fprintf(stderr, "tonetrain: %s:%d: want wav<TAB>transcript[<TAB>source]\n",
                         list.c_str(), no);
            return false;
        }
        f.resize(3);
        rows.push_back(std::move(f));
    }
    size_t skipped = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto tones = tonetrain::TonesOf(rows[i][1]);
        if (!tones) {
            std::fprintf(stderr, "tonetrain: %s: %s\n", rows[i][0].c_str(),
                         tones.error().message.c_str());
            return false;
        }
        WavInput wav;
        if (const std::string e = ReadWav8k(rows[i][0], &wav); !e.empty()) {
            std::fprintf(stderr, "tonetrain: %s\n", e.c_str());
            return false;
        }
        auto frames = tonetrain::Features(wav.samples);
        if (!frames) {
            ++skipped;
        } else {
            out->push_back({{std::move(*frames), std::move(*tones)}, rows[i][2]});
        }
        if ((i + 1) % 1000 == 0 || i + 1 == rows.size())
            std::fprintf(stderr, "tonetrain: %s: features of %zu of %zu recordings\n", list.c_str(),
                         i + 1, rows.size());
    }
    if (skipped)
        std::fprintf(stderr, "tonetrain: %s: %zu recordings without pitch frames skipped\n",
                     list.c_str(), skipped);
    return true;
}

// All tone sequences of length n.
std::vector<std::vector<int>> AllSequences(size_t n) {
    std::vector<std::vector<int>> seqs{{}};
    for (size_t k = 0; k < n; ++k) {
        std::vector<std::vector<int>> next;
        for (const auto& s : seqs)
            for (int t = 1; t <= 5; ++t) {
                next.push_back(s);
                next.back().push_back(t);
            }
        seqs.swap(next);
    }
    return seqs;
}

// Tone sequence accuracy: the best of every sequence of the same length (up
// to four syllables), and among full tones only (1-4, names rarely carry the
// neutral tone) for utterances without a neutral tone.
void Test(const tonetrain::Model& m, const std::vector<Item>& items) {
    struct Tally {
        int right = 0, total = 0, right4 = 0, total4 = 0;
    };
    std::map<std::string, Tally> by_source;
    int confusion[6][6] = {};  // single syllables: said, heard
    std::map<size_t, std::vector<std::vector<int>>> cands;
    for (const Item& it : items) {
        const size_t n = it.utt.tones.size();
        if (n > 4) continue;
        auto& all = cands[n];
        if (all.empty()) all = AllSequences(n);
        const bool full =
            std::find(it.utt.tones.begin(), it.utt.tones.end(), 5) == it.utt.tones.end();
        double best = -1e300, best4 = -1e300;
        const std::vector<int>*pick = nullptr, *pick4 = nullptr;
        for (const auto& s : all) {
            const double v = tonetrain::ChainScore(m, it.utt.frames, s);
            if (v > best) {
                best = v;
                pick = &s;
            }
            if (std::find(s.begin(), s.end(), 5) == s.end() && v > best4) {
                best4 = v;
                pick4 = &s;
            }
        }
        if (pick && n == 1) ++confusion[it.utt.tones[0]][(*pick)[0]];
        Tally& f = by_source[it.source];
        f.right += pick && *pick == it.utt.tones;
        ++f.total;
        if (full) {
            f.right4 += pick4 && *pick4 == it.utt.tones;
            ++f.total4;
        }
    }
    for (const auto& [src, f] : by_source)
        std::printf(
            "tonetrain: test %s: %d of %d tone sequences right (%.1f %%); full tones only: "
            "%d of %d (%.1f %%)\n",
            src.c_str(), f.right, f.total, 100.0 * f.right / std::max(1, f.total), f.right4,
            f.total4, 100.0 * f.right4 / std::max(1, f.total4));
    std::printf("tonetrain: single syllables, tone said (rows) and heard (columns):\n");
    for (int t = 1; t <= 5; ++t)
        std::printf("tonetrain:   %d: %5d %5d %5d %5d %5d\n", t, confusion[t][1], confusion[t][2],
                    confusion[t][3], confusion[t][4], confusion[t][5]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> train, test;
    std::string out, model_in;
    tonetrain::Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        auto num = [&](int* v, int lo, int hi) {
            std::string s;
            if (!val(&s)) return false;
            char* end = nullptr;
            const long n = std::strtol(s.c_str(), &end, 10);
            if (end == s.c_str() || *end || n < lo || n > hi) return false;
            *v = static_cast<int>(n);
            return true;
        };
        std::string s;
        bool ok = true;
        if (a == "--train") {
            ok = val(&s);
            train.push_back(s);
        } else if (a == "--test") {
            ok = val(&s);
            test.push_back(s);
        } else if (a == "-o") {
            ok = val(&out);
        } else if (a == "--model") {
            ok = val(&model_in);
        } else if (a == "--iter") {
            ok = num(&opt.iterations, 1, 50);
        } else if (a == "--mix") {
            ok = num(&opt.mixtures, 1, MAX_MIX_TONE);
        } else if (a == "--var-floor") {
            int pct = 0;
            ok = num(&pct, 1, 100);
            opt.var_floor = pct / 100.0f;
        } else if (a == "--min-frames") {
            ok = num(&opt.min_frames, 1, 1000000);
        } else {
            ok = false;
        }
        if (!ok) return Usage();
    }
    if (model_in.empty() == (train.empty() || out.empty())) return Usage();
    char scratch[] = "/tmp/tonetrain.XXXXXX";
    if (!mkdtemp(scratch)) {
        std::fputs("tonetrain: cannot make a scratch folder\n", stderr);
        return 1;
    }
    auto session = tonetrain::FeatureSession::Open(scratch, 1000);
    rmdir(scratch);
    if (!session) {
        std::fprintf(stderr, "tonetrain: %s\n", session.error().message.c_str());
        return 1;
    }
    tonetrain::Model model;
    if (!model_in.empty()) {
        auto m = tonetrain::ReadModel(model_in);
        if (!m) {
            std::fprintf(stderr, "tonetrain: %s\n", m.error().message.c_str());
            return 1;
        }
        model = std::move(*m);
    } else {
        std::vector<Item> items;
        for (const auto& l : train)
            if (!Load(l, &items)) return 1;
        std::vector<tonetrain::Utterance> data;
        for (auto& it : items) data.push_back(std::move(it.utt));
        std::fprintf(stderr, "tonetrain: training on %zu utterances\n", data.size());
        auto m = tonetrain::Train(data, opt, [](const std::string& line) {
            std::fprintf(stderr, "tonetrain: %s\n", line.c_str());
        });
        if (!m) {
            std::fprintf(stderr, "tonetrain: %s\n", m.error().message.c_str());
            return 1;
        }
        model = std::move(*m);
        if (auto w = tonetrain::WriteModel(model, out); !w) {
            std::fprintf(stderr, "tonetrain: %s\n", w.error().message.c_str());
            return 1;
        }
        std::fprintf(stderr, "tonetrain: wrote %s\n", out.c_str());
    }
    for (const auto& l : test) {
        std::vector<Item> items;
        if (!Load(l, &items)) return 1;
        Test(model, items);
    }
    return 0;
}
