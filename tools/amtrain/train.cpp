// Viterbi training of the phone models (see train.h).
#include "train.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace amtrain {
namespace {

// Fits Gaussian-mixture states to utterances whose state order is known, and prints the result as
// text. Reestimate shares fixed slices of the utterances among threads. In each slice,
// AccumulateSlice gives every frame a state, by equal shares or through Align, and a mixture
// through StateLL, then adds the frame to that slice's sums. Only the merged sums change the
// model, so a pass aligns against the result of the pass before it. Split runs between passes to
// give the next one more mixtures to fit.
constexpr float kLogZero = -1.0e30f;
// Utterances are summed in this many fixed slices, whatever the thread count.
constexpr int kSlices = 48;

// Log of the prior times a Gaussian with one variance per dimension; 6.2831853 is 2 pi. Variances
// must be above zero. With unit variances, prior 1 and x on the mean, each of the 36 dimensions
// costs about 0.919, so the result is about -33.1.
float LogGauss(const Mix& m, const float* x) {
    float acc = 0, c = 0;
    for (int d = 0; d < kDim; ++d) {
        float t = x[d] - m.mean[d];
        acc += t * t / m.var[d];
        c += std::log(6.2831853f * m.var[d]);
    }
    return std::log(m.prior) - 0.5f * (c + acc);
}

// Takes the best mixture instead of summing them all. best is written only when a mixture beats
// kLogZero, so callers that pass it must set a starting value.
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

// Forced alignment: the index into u.states of every frame, and the path's score.
bool Align(const Utt& u, const std::vector<State>& st, std::vector<int>* path, double* score) {
    int T = u.Frames(), N = int(u.states.size());
    // A path starts in the first state, ends in the last and moves at most one state per frame, so
    // it needs at least N frames.
    if (T < N) return false;
    std::vector<float> prev(N, kLogZero), cur(N);
    std::vector<uint8_t> back(size_t(T) * N, 0);
    // Only the first state is open at frame 0; the others stay at kLogZero.
    prev[0] = StateLL(st[u.states[0]], u.Frame(0), nullptr);
    for (int t = 1; t < T; ++t) {
        for (int j = 0; j < N; ++j) {
            const State& s = st[u.states[j]];
            float a = prev[j] + s.stay;
            // The cost of moving on belongs to the state being left, so it comes from state j - 1.
            // On a tie the path stays.
            float b = j > 0 ? prev[j - 1] + st[u.states[j - 1]].leave : kLogZero;
            back[size_t(t) * N + j] = b > a;
            float m = std::max(a, b);
            // Anything under half of kLogZero counts as unreachable and is reset, so added scores
            // can't make a closed state look open.
            cur[j] = m <= kLogZero / 2 ? kLogZero : m + StateLL(s, u.Frame(t), nullptr);
        }
        std::swap(prev, cur);
    }
    if (prev[N - 1] <= kLogZero / 2) return false;
    *score = prev[N - 1];
    path->assign(T, 0);
    int j = N - 1;
    for (int t = T - 1; t >= 0; --t) {
        (*path)[t] = j;
        // The mark at frame t tells how its state was entered, so the step back applies to frame t
        // - 1. With 3 frames, 2 states and a mark only at frame 1, the path reads 0, 1, 1.
        if (t > 0 && back[size_t(t) * N + j]) --j;
    }
    return j == 0;
}

// Count, sum and sum of squares are enough to get mean and variance without a second look at the
// frames.
struct MixAcc {
    double n = 0;
    std::vector<double> sum, sq;
};

// Sufficient statistics of one slice of the utterances.
struct Acc {
    std::vector<std::vector<MixAcc>> mix;  // per state, per mixture
    std::vector<double> occ, exits;        // per state: frames, departures
    PassStats stats;

    // The sums take their shape from the model, which lets Add walk two of them index by index.
    explicit Acc(const std::vector<State>& st) : mix(st.size()), occ(st.size()), exits(st.size()) {
        for (size_t s = 0; s < st.size(); ++s) {
            mix[s].resize(st[s].mix.size());
            for (auto& a : mix[s]) a.sum.assign(kDim, 0), a.sq.assign(kDim, 0);
        }
    }
    void Add(const Acc& o) {
        for (size_t s = 0; s < mix.size(); ++s) {
            for (size_t k = 0; k < mix[s].size(); ++k) {
                MixAcc& a = mix[s][k];
                const MixAcc& b = o.mix[s][k];
                a.n += b.n;
                for (int d = 0; d < kDim; ++d) a.sum[d] += b.sum[d], a.sq[d] += b.sq[d];
            }
            occ[s] += o.occ[s];
            exits[s] += o.exits[s];
        }
        stats.aligned += o.stats.aligned;
        stats.skipped += o.stats.skipped;
        stats.frames += o.stats.frames;
        stats.log_like += o.stats.log_like;
    }
};

// Covers utterances begin up to but not including end. It writes only to acc, which must have been
// built from the same st.
void AccumulateSlice(const std::vector<Utt>& utts, size_t begin, size_t end,
                     const std::vector<State>& st, bool uniform, Acc* acc) {
    std::vector<int> path;
    for (size_t i = begin; i < end; ++i) {
        const Utt& u = utts[i];
        int T = u.Frames(), N = int(u.states.size());
        double score = 0;
        if (uniform) {
            if (T < N) {
                ++acc->stats.skipped;
                continue;
            }
            path.resize(T);
            // Seven frames over three states give 0, 0, 0, 1, 1, 2, 2. The product is taken in 64
            // bits so that long utterances can't overflow it.
            for (int t = 0; t < T; ++t) path[t] = int(int64_t(t) * N / T);
        } else if (!Align(u, st, &path, &score)) {
            ++acc->stats.skipped;
            continue;
        }
        ++acc->stats.aligned;
        acc->stats.frames += T;
        // A uniform pass has no path score and adds 0 here.
        acc->stats.log_like += score;
        for (int t = 0; t < T; ++t) {
            int sid = u.states[path[t]];
            int k = 0;
            StateLL(st[sid], u.Frame(t), &k);
            MixAcc& a = acc->mix[sid][k];
            a.n += 1;
            const float* x = u.Frame(t);
            for (int d = 0; d < kDim; ++d) {
                a.sum[d] += x[d];
                a.sq[d] += double(x[d]) * x[d];
            }
            acc->occ[sid] += 1;
            // Positions in the sequence are compared, not state numbers, so a state listed twice
            // in a row still counts as left in between. The last frame is a departure too.
            if (t + 1 == T || path[t + 1] != path[t]) acc->exits[sid] += 1;
        }
    }
}

}  // namespace

// Without frames the result is mean 0 and variance 1. Variances are kept at 1e-4 or more, so a
// constant feature can't lead to a division by zero.
void GlobalStats(const std::vector<Utt>& utts, std::vector<float>* mean, std::vector<float>* var) {
    std::vector<double> gs(kDim, 0), gq(kDim, 0);
    double gn = 0;
    for (auto& u : utts)
        for (int t = 0; t < u.Frames(); ++t) {
            const float* f = u.Frame(t);
            for (int d = 0; d < kDim; ++d) gs[d] += f[d], gq[d] += double(f[d]) * f[d];
            gn += 1;
        }
    mean->assign(kDim, 0);
    var->assign(kDim, 1);
    if (gn == 0) return;
    for (int d = 0; d < kDim; ++d) {
        (*mean)[d] = float(gs[d] / gn);
        (*var)[d] = float(std::max(gq[d] / gn - double((*mean)[d]) * (*mean)[d], 1e-4));
    }
}

// Threads only read the model while they gather sums; it is changed after all of them have joined.
PassStats Reestimate(const std::vector<Utt>& utts, std::vector<State>* st,
                     const std::vector<float>& gvar, bool uniform, int threads) {
    std::vector<Acc> slices(kSlices, Acc(*st));
    std::atomic<int> next{0};
    auto work = [&] {
        // Each fetch_add hands out a different slice, so no two threads write to the same sums and
        // no lock is needed.
        for (int s; (s = next.fetch_add(1)) < kSlices;) {
            // With 120 utterances slice 0 gets 0 and 1, slice 1 gets 2 to 4. With fewer than 48,
            // some slices are empty.
            size_t b = utts.size() * size_t(s) / kSlices, e = utts.size() * size_t(s + 1) / kSlices;
            AccumulateSlice(utts, b, e, *st, uniform, &slices[s]);
        }
    };
    std::vector<std::thread> pool;
    // The calling thread works as well, so one fewer is started; a count of zero or less acts as
    // one.
    for (int i = 1; i < std::max(threads, 1); ++i) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    // Summed in slice order: the same bytes for any number of threads.
    Acc& acc = slices[0];
    for (int s = 1; s < kSlices; ++s) acc.Add(slices[s]);

    for (size_t s = 0; s < st->size(); ++s) {
        State& state = (*st)[s];
        double total = 0;
        for (auto& a : acc.mix[s]) total += a.n;
        for (size_t k = 0; k < state.mix.size(); ++k) {
            MixAcc& a = acc.mix[s][k];
            if (a.n < 3) continue;  // too little data: keep the old values
            Mix& m = state.mix[k];
            m.prior = float(a.n / total);
            for (int d = 0; d < kDim; ++d) {
                double mu = a.sum[d] / a.n;
                m.mean[d] = float(mu);
                // The floor of 5% of the global variance stops a mixture with nearly equal frames
                // from shrinking to a spike.
                m.var[d] = float(std::max(a.sq[d] / a.n - mu * mu, 0.05 * gvar[d]));
            }
        }
        if (acc.occ[s] > 0 && acc.exits[s] > 0) {
            // One departure in 10 frames gives p = 0.1, so leave is about -2.30 and stay about
            // -0.105. The clamp keeps both logs finite, even when every visit lasts a single
            // frame.
            double p = std::clamp(acc.exits[s] / acc.occ[s], 0.05, 0.95);
            state.leave = float(std::log(p));
            state.stay = float(std::log(1 - p));
        }
    }
    return acc.stats;
}

void Split(std::vector<State>* st) {
    for (auto& s : *st) {
        std::vector<Mix> out;
        for (auto& m : s.mix) {
            Mix a = m, b = m;
            for (int d = 0; d < kDim; ++d) {
                // Equal copies would score the same and StateLL would keep choosing the first, so
                // they have to be moved apart. A mean of 1 with variance 4 becomes 1.4 and 0.6.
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

// st must hold three states for each phone, in the order of phones. The 36 in the header is
// written out and has to follow kDim.
std::string ModelText(const std::vector<std::string>& phones, const std::vector<State>& st,
                      float scale) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "dim 36\ngroup %.4f 1\n", scale);
    std::string model = buf;
    for (size_t p = 0; p < phones.size(); ++p) {
        model += "model " + phones[p] + "\n";
        for (int s = 0; s < 3; ++s) {
            const State& state = st[p * 3 + s];
            std::snprintf(buf, sizeof buf, "state %.5f %.5f\n", state.stay, state.leave);
            model += buf;
            for (auto& m : state.mix) {
                // The floor keeps a tiny prior from being printed as zero, which has no finite
                // log.
                std::snprintf(buf, sizeof buf, "gauss %.6g 0", std::max(m.prior, 1e-6f));
                model += buf;
                for (float v : m.mean) std::snprintf(buf, sizeof buf, " %.6g", v), model += buf;
                for (float v : m.var) std::snprintf(buf, sizeof buf, " %.6g", v), model += buf;
                model += "\n";
            }
        }
    }
    return model;
}

}  // namespace amtrain
