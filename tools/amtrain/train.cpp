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

// A mixture's terms that do not depend on the frame.
struct GaussConst {
    float log_prior = 0, log_det = 0;  // log det of 2 pi times the variance
};

// The states of one pass, with each mixture's constant terms worked out once.
struct Model {
    explicit Model(const std::vector<State>& states) : st(states), consts(states.size()) {
        for (size_t s = 0; s < st.size(); ++s)
            for (const Mix& m : st[s].mix) {
                GaussConst g;
                for (int d = 0; d < kDim; ++d) g.log_det += std::log(6.2831853f * m.var[d]);
                g.log_prior = std::log(m.prior);
                consts[s].push_back(g);
            }
    }
    const std::vector<State>& st;
    std::vector<std::vector<GaussConst>> consts;  // per state, per mixture
};

float LogGauss(const Mix& m, const GaussConst& g, const float* x) {
    float acc = 0;
    for (int d = 0; d < kDim; ++d) {
        float t = x[d] - m.mean[d];
        acc += t * t / m.var[d];
    }
    return g.log_prior - 0.5f * (g.log_det + acc);
}

float StateLL(const Model& m, int sid, const float* x, int* best) {
    const State& s = m.st[size_t(sid)];
    float b = kLogZero;
    for (size_t k = 0; k < s.mix.size(); ++k) {
        float v = LogGauss(s.mix[k], m.consts[size_t(sid)][k], x);
        if (v > b) {
            b = v;
            if (best) *best = int(k);
        }
    }
    return b;
}

// Per state of an utterance's chain: may it be entered from four states
// back, over a filler stretch that is skipped?
std::vector<uint8_t> SkipTargets(const Utt& u) {
    std::vector<uint8_t> skip(u.states.size(), 0);
    for (int o : u.optional)
        if (o >= 1 && o + 3 < int(u.states.size())) skip[size_t(o) + 3] = 1;
    return skip;
}

// The fewest frames a path through a chain with these skip targets needs.
int MinFrames(const std::vector<uint8_t>& skip) {
    int n = int(skip.size());
    for (uint8_t k : skip) n -= 3 * k;
    return n;
}

// Forced alignment: the index into u.states of every frame, and the path's score.
bool Align(const Utt& u, const Model& m, std::vector<int>* path, double* score) {
    const std::vector<State>& st = m.st;
    int T = u.Frames(), N = int(u.states.size());
    const auto skip = SkipTargets(u);
    if (T < MinFrames(skip)) return false;
    std::vector<float> prev(N, kLogZero), cur(N);
    std::vector<uint8_t> back(size_t(T) * N, 0);
    prev[0] = StateLL(m, u.states[0], u.Frame(0), nullptr);
    for (int t = 1; t < T; ++t) {
        for (int j = 0; j < N; ++j) {
            const State& s = st[u.states[j]];
            float a = prev[j] + s.stay;
            float b = j > 0 ? prev[j - 1] + st[u.states[j - 1]].leave : kLogZero;
            float c = skip[j] ? prev[j - 4] + st[u.states[j - 4]].leave : kLogZero;
            uint8_t from = b > a;
            float best = std::max(a, b);
            if (c > best) from = 2, best = c;
            back[size_t(t) * N + j] = from;
            cur[j] = best <= kLogZero / 2 ? kLogZero
                                          : best + StateLL(m, u.states[j], u.Frame(t), nullptr);
        }
        std::swap(prev, cur);
    }
    if (prev[N - 1] <= kLogZero / 2) return false;
    *score = prev[N - 1];
    path->assign(T, 0);
    int j = N - 1;
    for (int t = T - 1; t >= 0; --t) {
        (*path)[t] = j;
        if (t > 0) j -= back[size_t(t) * N + j] == 2 ? 4 : back[size_t(t) * N + j];
    }
    return j == 0;
}

double LogAdd(double a, double b) {
    if (a < b) std::swap(a, b);
    if (b <= kLogZero / 2) return a;
    return a + std::log1p(std::exp(b - a));
}

// Count, sum and sum of squares are enough to get mean and variance without a second look at the
// frames.
struct MixAcc {
    double n = 0;
    std::vector<double> sum, sq;
};

void AddMix(MixAcc* a, const MixAcc& b) {
    a->n += b.n;
    for (int d = 0; d < kDim; ++d) a->sum[d] += b.sum[d], a->sq[d] += b.sq[d];
}

// Sufficient statistics of one slice of the utterances.
struct Acc {
    std::vector<std::vector<MixAcc>> mix;  // per state, per mixture
    std::vector<double> occ, exits;        // per state: frames, departures
    PassStats stats;

    explicit Acc(const std::vector<State>& st) : mix(st.size()), occ(st.size()), exits(st.size()) {
        for (size_t s = 0; s < st.size(); ++s) {
            mix[s].resize(st[s].mix.size());
            for (auto& a : mix[s]) a.sum.assign(kDim, 0), a.sq.assign(kDim, 0);
        }
    }
    void Add(const Acc& o) {
        for (size_t s = 0; s < mix.size(); ++s) {
            for (size_t k = 0; k < mix[s].size(); ++k) {
                AddMix(&mix[s][k], o.mix[s][k]);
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

void AddFrame(MixAcc* a, const float* x, double w) {
    a->n += w;
    for (int d = 0; d < kDim; ++d) {
        a->sum[d] += w * x[d];
        a->sq[d] += w * double(x[d]) * x[d];
    }
}

// Log likelihood of each mixture of a state into ll, and their log sum.
double MixLL(const Model& m, int sid, const float* x, float* ll) {
    const State& s = m.st[size_t(sid)];
    double total = kLogZero;
    for (size_t k = 0; k < s.mix.size(); ++k)
        total = LogAdd(total, ll[k] = LogGauss(s.mix[k], m.consts[size_t(sid)][k], x));
    return total;
}

// Counts a frame of weight w for each mixture by its posterior, from the
// mixtures' log likelihoods and their log sum.
void AddMixPosteriors(const float* ll, double total, const float* x, double w,
                      std::vector<MixAcc>* accs) {
    for (size_t k = 0; k < accs->size(); ++k) {
        double p = w * std::exp(ll[k] - total);
        if (p > 1e-6) AddFrame(&(*accs)[k], x, p);
    }
}

// Counts a frame for its state's mixtures: all by posterior, or the best one.
void AddStateFrame(const Model& m, int sid, const float* x, double w, bool soft,
                   std::vector<MixAcc>* accs) {
    if (!soft) {
        int k = 0;
        StateLL(m, sid, x, &k);
        AddFrame(&(*accs)[size_t(k)], x, w);
        return;
    }
    thread_local std::vector<float> ll;
    ll.resize(accs->size());
    AddMixPosteriors(ll.data(), MixLL(m, sid, x, ll.data()), x, w, accs);
}

// Forward-backward over an utterance's chain. A state that recurs in the
// chain (the filler) is scored once a frame: first[j] is the chain position
// that holds its scores, and the mixture likelihoods are kept for the counts.
struct Lattice {
    int T = 0, N = 0;
    size_t row = 0;  // mixture likelihoods per frame
    std::vector<uint8_t> skip;
    std::vector<size_t> at_mix;
    std::vector<float> ll;
    std::vector<double> b, alpha, beta;
    double total = kLogZero;
    double& At(std::vector<double>& v, int t, int j) { return v[size_t(t) * N + j]; }
    // The posterior of chain position j at frame t.
    double Gamma(int t, int j) { return std::exp(At(alpha, t, j) + At(beta, t, j) - total); }
};

// False when no path fits.
bool ForwardBackward(const Utt& u, const Model& m, Lattice* l) {
    const std::vector<State>& st = m.st;
    const int T = l->T = u.Frames(), N = l->N = int(u.states.size());
    l->skip = SkipTargets(u);
    const auto& skip = l->skip;
    if (T < MinFrames(skip)) return false;
    std::vector<int> first(N), seen(st.size(), -1);
    l->at_mix.assign(N, 0);
    size_t row = 0;
    for (int j = 0; j < N; ++j) {
        int& f = seen[size_t(u.states[j])];
        if (f < 0) {
            f = j;
            l->at_mix[j] = row;
            row += st[u.states[j]].mix.size();
        }
        first[j] = f;
        l->at_mix[j] = l->at_mix[f];
    }
    l->row = row;
    l->ll.assign(size_t(T) * row, 0);
    l->b.assign(size_t(T) * N, 0);
    l->alpha.assign(size_t(T) * N, kLogZero);
    l->beta.assign(size_t(T) * N, kLogZero);
    auto& b = l->b;
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < N; ++j)
            b[size_t(t) * N + j] = first[j] < j ? b[size_t(t) * N + first[j]]
                                                : MixLL(m, u.states[j], u.Frame(t),
                                                        &l->ll[size_t(t) * row + l->at_mix[j]]);
    auto& alpha = l->alpha;
    auto& beta = l->beta;
    l->At(alpha, 0, 0) = b[0];
    for (int t = 1; t < T; ++t)
        for (int j = 0; j < N; ++j) {
            double a = l->At(alpha, t - 1, j) + st[u.states[j]].stay;
            if (j > 0) a = LogAdd(a, l->At(alpha, t - 1, j - 1) + st[u.states[j - 1]].leave);
            if (skip[j]) a = LogAdd(a, l->At(alpha, t - 1, j - 4) + st[u.states[j - 4]].leave);
            l->At(alpha, t, j) = a <= kLogZero / 2 ? kLogZero : a + b[size_t(t) * N + j];
        }
    l->total = l->At(alpha, T - 1, N - 1);
    if (l->total <= kLogZero / 2) return false;
    l->At(beta, T - 1, N - 1) = 0;
    for (int t = T - 2; t >= 0; --t)
        for (int j = 0; j < N; ++j) {
            const State& s = st[u.states[j]];
            double v = s.stay + b[size_t(t + 1) * N + j] + l->At(beta, t + 1, j);
            if (j + 1 < N)
                v = LogAdd(v, s.leave + b[size_t(t + 1) * N + j + 1] + l->At(beta, t + 1, j + 1));
            if (j + 4 < N && skip[size_t(j) + 4])
                v = LogAdd(v, s.leave + b[size_t(t + 1) * N + j + 4] + l->At(beta, t + 1, j + 4));
            l->At(beta, t, j) = v;
        }
    return true;
}

// Baum-Welch counts: every frame counts for each state by its posterior.
bool AccumulateForwardBackward(const Utt& u, const Model& m, Acc* acc, double* score) {
    const double w = u.weight;
    const std::vector<State>& st = m.st;
    thread_local Lattice l;
    if (!ForwardBackward(u, m, &l)) return false;
    const int T = l.T, N = l.N;
    const auto& b = l.b;
    for (int t = 0; t < T; ++t) {
        const float* x = u.Frame(t);
        for (int j = 0; j < N; ++j) {
            const double g = l.Gamma(t, j);
            if (g < 1e-5) continue;
            const int sid = u.states[j];
            AddMixPosteriors(&l.ll[size_t(t) * l.row + l.at_mix[j]], b[size_t(t) * N + j], x, w * g,
                             &acc->mix[sid]);
            acc->occ[sid] += w * g;
            // Departures: to the next state, over a skipped filler, or the end.
            double out = 0;
            if (t + 1 == T) {
                out = j == N - 1 ? g : 0;
            } else {
                const double base = l.At(l.alpha, t, j) + st[sid].leave - l.total;
                if (j + 1 < N)
                    out +=
                        std::exp(base + b[size_t(t + 1) * N + j + 1] + l.At(l.beta, t + 1, j + 1));
                if (j + 4 < N && l.skip[size_t(j) + 4])
                    out +=
                        std::exp(base + b[size_t(t + 1) * N + j + 4] + l.At(l.beta, t + 1, j + 4));
            }
            acc->exits[sid] += w * out;
        }
    }
    *score = l.total;
    return true;
}

void AccumulateSlice(const std::vector<Utt>& utts, size_t begin, size_t end, const Model& m,
                     const PassOptions& o, Acc* acc) {
    std::vector<int> path;
    for (size_t i = begin; i < end; ++i) {
        const Utt& u = utts[i];
        int T = u.Frames(), N = int(u.states.size());
        double score = 0;
        if (o.forward_backward && !o.uniform) {
            if (!AccumulateForwardBackward(u, m, acc, &score)) {
                ++acc->stats.skipped;
                continue;
            }
            ++acc->stats.aligned;
            acc->stats.frames += T;
            acc->stats.log_like += score;
            continue;
        }
        if (o.uniform) {
            if (T < N) {
                ++acc->stats.skipped;
                continue;
            }
            path.resize(T);
            for (int t = 0; t < T; ++t) path[t] = int(int64_t(t) * N / T);
        } else if (!Align(u, m, &path, &score)) {
            ++acc->stats.skipped;
            continue;
        }
        ++acc->stats.aligned;
        acc->stats.frames += T;
        acc->stats.log_like += score;
        for (int t = 0; t < T; ++t) {
            int sid = u.states[path[t]];
            AddStateFrame(m, sid, u.Frame(t), u.weight, o.soft_mixtures, &acc->mix[sid]);
            acc->occ[sid] += u.weight;
            if (t + 1 == T || path[t + 1] != path[t]) acc->exits[sid] += u.weight;
        }
    }
}

// Accumulates the utterances 0..n in the fixed slices, on up to `threads`
// threads, and sums the slices in slice order into the first: the same bytes
// for any number of threads.
template <class A, class F>
A& SumInSlices(size_t n, std::vector<A>* slices, int threads, F accumulate) {
    std::atomic<int> next{0};
    auto work = [&] {
        for (int s; (s = next.fetch_add(1)) < kSlices;)
            accumulate(n * size_t(s) / kSlices, n * size_t(s + 1) / kSlices, &(*slices)[s]);
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < std::max(threads, 1); ++i) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (int s = 1; s < kSlices; ++s) (*slices)[0].Add((*slices)[s]);
    return (*slices)[0];
}

}  // namespace

void GlobalStats(const std::vector<Utt>& utts, std::vector<float>* mean, std::vector<float>* var) {
    std::vector<double> gs(kDim, 0), gq(kDim, 0);
    double gn = 0;
    for (auto& u : utts)
        for (int t = 0; t < u.Frames(); ++t) {
            const float* f = u.Frame(t);
            for (int d = 0; d < kDim; ++d)
                gs[d] += u.weight * f[d], gq[d] += u.weight * double(f[d]) * f[d];
            gn += u.weight;
        }
    mean->assign(kDim, 0);
    var->assign(kDim, 1);
    if (gn == 0) return;
    for (int d = 0; d < kDim; ++d) {
        (*mean)[d] = float(gs[d] / gn);
        (*var)[d] = float(std::max(gq[d] / gn - double((*mean)[d]) * (*mean)[d], 1e-4));
    }
}

PassStats Reestimate(const std::vector<Utt>& utts, std::vector<State>* st,
                     const std::vector<float>& gvar, const PassOptions& options, int threads) {
    const Model model(*st);
    std::vector<Acc> slices(kSlices, Acc(*st));
    Acc& acc = SumInSlices(utts.size(), &slices, threads, [&](size_t b, size_t e, Acc* a) {
        AccumulateSlice(utts, b, e, model, options, a);
    });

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
                m.var[d] = float(std::max(a.sq[d] / a.n - mu * mu, options.var_floor * gvar[d]));
            }
        }
        state.frames = acc.occ[s];
        if (acc.occ[s] > 0 && acc.exits[s] > 0) {
            double p = std::clamp(acc.exits[s] / acc.occ[s], 0.05, 0.95);
            state.leave = float(std::log(p));
            state.stay = float(std::log(1 - p));
        }
    }
    return acc.stats;
}

namespace {

// One slice's statistics of a discriminative pass: the transcript's side
// (numerator) and the competing side of every state (denominator), each per
// state and mixture, counted for the mixture that scores the frame as the
// recogniser does, the best one.
struct MmiAcc {
    std::vector<std::vector<MixAcc>> num, den;
    MmiStats stats;
    explicit MmiAcc(const std::vector<State>& st) : num(Acc(st).mix), den(num) {}
    void Add(const MmiAcc& o) {
        for (auto [mine, theirs] : {std::pair{&num, &o.num}, std::pair{&den, &o.den}})
            for (size_t s = 0; s < mine->size(); ++s)
                for (size_t k = 0; k < (*mine)[s].size(); ++k)
                    AddMix(&(*mine)[s][k], (*theirs)[s][k]);
        stats.aligned += o.stats.aligned;
        stats.skipped += o.stats.skipped;
        stats.frames += o.stats.frames;
        stats.objective += o.stats.objective;
        stats.own_best += o.stats.own_best;
    }
};

void AccumulateMmiSlice(const std::vector<Utt>& utts, size_t begin, size_t end, const Model& m,
                        const MmiOptions& o, MmiAcc* acc) {
    const size_t S = m.st.size();
    std::vector<float> ll(S);
    std::vector<int> best(S);
    std::vector<double> own(S);
    Lattice l;
    for (size_t i = begin; i < end; ++i) {
        const Utt& u = utts[i];
        if (!ForwardBackward(u, m, &l)) {
            ++acc->stats.skipped;
            continue;
        }
        ++acc->stats.aligned;
        const double w = u.weight;
        for (int t = int(i % size_t(o.stride)); t < l.T; t += o.stride) {
            const float* x = u.Frame(t);
            float top = kLogZero;
            for (size_t s = 0; s < S; ++s) {
                ll[s] = StateLL(m, int(s), x, &best[s]);
                top = std::max(top, ll[s]);
            }
            // Every state competes for the frame, by its scaled score.
            double z = 0;
            for (size_t s = 0; s < S; ++s) z += std::exp(o.kappa * double(ll[s] - top));
            const double log_z = o.kappa * top + std::log(z);
            std::fill(own.begin(), own.end(), 0);
            for (int j = 0; j < l.N; ++j) own[size_t(u.states[j])] += l.Gamma(t, j);
            double right = 0, own_top = 0;
            for (size_t s = 0; s < S; ++s) {
                if (own[s] > 1e-5) {
                    AddFrame(&acc->num[s][size_t(best[s])], x, w * own[s]);
                    right += own[s] * o.kappa * ll[s];
                    if (ll[s] == top) own_top += own[s];
                }
                const double p = std::exp(o.kappa * double(ll[s]) - log_z);
                if (p > 1e-5) AddFrame(&acc->den[s][size_t(best[s])], x, w * p);
            }
            acc->stats.objective += w * (right - log_z);
            acc->stats.own_best += w * own_top;
            acc->stats.frames += w;
        }
    }
}

// The least D that keeps every dimension's variance positive in the update
// (the larger root of a quadratic in D), or 0.
double LeastSmoothing(const MixAcc& n, const MixAcc& d, const Mix& m) {
    const double g = n.n - d.n;
    double least = std::max(0.0, -g);
    for (int k = 0; k < kDim; ++k) {
        const double x = n.sum[k] - d.sum[k], q = n.sq[k] - d.sq[k];
        const double mu = m.mean[k], var = m.var[k];
        // var' (g + D)^2 = D^2 var + D (q + g (var + mu^2) - 2 x mu) + (q g - x^2)
        const double a = var, b = q + g * (var + mu * mu) - 2 * x * mu, c = q * g - x * x;
        const double disc = b * b - 4 * a * c;
        if (disc < 0) continue;
        least = std::max(least, (-b + std::sqrt(disc)) / (2 * a));
    }
    return least;
}

// Mixture weights that raise the discriminative objective: a few rounds of
// the weights' fixed-point update, each raising an auxiliary function whose
// competing term is linearised around the current weights.
void UpdateWeights(const std::vector<MixAcc>& num, const std::vector<MixAcc>& den, State* state) {
    const size_t K = state->mix.size();
    if (K < 2) return;
    double total = 0;
    for (size_t k = 0; k < K; ++k) total += num[k].n + den[k].n;
    if (total < 3) return;
    std::vector<double> w(K), old(K);
    for (size_t k = 0; k < K; ++k) old[k] = w[k] = std::max(double(state->mix[k].prior), 1e-6);
    double most = 0;  // the largest competing count per unit of weight
    for (size_t k = 0; k < K; ++k) most = std::max(most, den[k].n / old[k]);
    for (int round = 0; round < 50; ++round) {
        double sum = 0;
        std::vector<double> next(K);
        for (size_t k = 0; k < K; ++k) {
            // The competing side, linear in w around the old weights, plus a
            // constant that keeps every share positive.
            const double c = most - den[k].n / old[k];
            sum += next[k] = num[k].n + c * w[k];
        }
        if (!(sum > 0)) return;
        for (size_t k = 0; k < K; ++k) w[k] = std::max(next[k] / sum, 1e-5);
    }
    double sum = 0;
    for (double v : w) sum += v;
    for (size_t k = 0; k < K; ++k) state->mix[k].prior = float(w[k] / sum);
}

}  // namespace

MmiStats MmiPass(const std::vector<Utt>& utts, std::vector<State>* st,
                 const std::vector<float>& gvar, const MmiOptions& options, int threads) {
    MmiOptions o = options;
    o.stride = std::max(o.stride, 1);
    const Model model(*st);
    std::vector<MmiAcc> slices(kSlices, MmiAcc(*st));
    MmiAcc& acc = SumInSlices(utts.size(), &slices, threads, [&](size_t b, size_t e, MmiAcc* a) {
        AccumulateMmiSlice(utts, b, e, model, o, a);
    });

    // Extended Baum-Welch: each mixture moves by the difference of its two
    // sides, held back by D times its current values.
    for (size_t s = 0; s < st->size(); ++s)
        for (size_t k = 0; k < (*st)[s].mix.size(); ++k) {
            MixAcc n = acc.num[s][k];
            const MixAcc& d = acc.den[s][k];
            if (n.n + d.n < 3) continue;  // too little data: keep the old values
            // I-smoothing: tau more frames like the transcript's own.
            if (o.tau > 0 && n.n > 0) {
                const double f = 1 + o.tau / n.n;
                n.n += o.tau;
                for (int i = 0; i < kDim; ++i) n.sum[i] *= f, n.sq[i] *= f;
            }
            Mix& m = (*st)[s].mix[k];
            const double D = std::max(2 * LeastSmoothing(n, d, m), o.e * d.n);
            const double g = n.n - d.n + D;
            if (!(g > 0)) continue;
            for (int i = 0; i < kDim; ++i) {
                const double mu = m.mean[i], var = m.var[i];
                const double nmu = (n.sum[i] - d.sum[i] + D * mu) / g;
                const double nvar = (n.sq[i] - d.sq[i] + D * (var + mu * mu)) / g - nmu * nmu;
                m.mean[i] = float(nmu);
                m.var[i] = float(std::max(nvar, o.var_floor * gvar[i]));
            }
        }
    if (o.weights)
        for (size_t s = 0; s < st->size(); ++s) UpdateWeights(acc.num[s], acc.den[s], &(*st)[s]);
    return acc.stats;
}

void Split(std::vector<State>* st, double min_frames) {
    for (auto& s : *st) {
        if (min_frames > 0 && s.frames < min_frames * 2 * double(s.mix.size())) continue;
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

void TrainMixtures(const std::vector<Utt>& utts, std::vector<State>* st,
                   const std::vector<float>& gvar, const PassOptions& options, const Schedule& sc,
                   int threads, PassReport report) {
    const auto filler = st->begin() + std::ptrdiff_t(std::min(sc.filler, st->size()));
    const int passes = sc.iter + sc.baum_welch;
    for (int mix = 1;; mix *= 2) {
        // Past its count a side is held as it was; the other side still moves.
        const bool hold_phones = mix > sc.mix, hold_filler = mix > sc.filler_mix;
        for (int it = 0; it < passes; ++it) {
            PassOptions o = options;
            o.forward_backward = it >= sc.iter;
            std::vector<State> held;
            if (hold_phones) held.assign(st->begin(), filler);
            if (hold_filler) held.assign(filler, st->end());
            auto ps = Reestimate(utts, st, gvar, o, threads);
            std::copy(held.begin(), held.end(), hold_phones ? st->begin() : filler);
            if (report) report(mix, o, it, passes, ps);
        }
        const bool phones = mix * 2 <= sc.mix, fillers = mix * 2 <= sc.filler_mix;
        if (!phones && !fillers) break;
        std::vector<State> part(phones ? st->begin() : filler, fillers ? st->end() : filler);
        Split(&part, sc.split_frames);
        std::copy(part.begin(), part.end(), phones ? st->begin() : filler);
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
