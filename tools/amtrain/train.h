// Viterbi training of three-state Gaussian-mixture phone models: forced
// alignment, re-estimation over a fixed split of the utterances (so the sums,
// and the model, do not depend on the number of threads) and mixture splitting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amtrain {

constexpr int kDim = 36;

struct Utt {
    std::vector<float> x;     // frames, kDim floats each
    std::vector<int> states;  // state sequence (model * 3 + s)
    // Indexes into states of three-state filler stretches (between words)
    // that an alignment may skip.
    std::vector<int> optional;
    // How many times its frames count in every pass (its occupancies, sums
    // and departures): a scarce kind of speech can be given more say.
    double weight = 1;
    int Frames() const { return int(x.size() / kDim); }
    const float* Frame(int t) const { return x.data() + size_t(t) * kDim; }
};

struct Mix {
    float prior = 1;
    std::vector<float> mean, var;  // kDim each
};

struct State {
    std::vector<Mix> mix;
    float stay = -0.3f, leave = -1.4f;  // log transition probabilities
    double frames = 0;                  // its occupancy in the last pass
};

struct PassStats {
    int aligned = 0;      // utterances that could be aligned
    int skipped = 0;      // too short or no path
    double frames = 0;    // frames of the aligned utterances
    double log_like = 0;  // sum of their best-path log likelihoods
};

// Global mean and variance of all frames, by the utterances' weights (the
// flat start and the variance floor).
void GlobalStats(const std::vector<Utt>& utts, std::vector<float>* mean, std::vector<float>* var);

struct PassOptions {
    // States take equal shares of each utterance (the flat start) instead
    // of a forced alignment.
    bool uniform = false;
    // Baum-Welch: every frame counts for each state and mixture by its
    // posterior (forward-backward) instead of the best path's best mixture.
    bool forward_backward = false;
    // On the best path, a frame counts for each mixture of its state by the
    // mixture's posterior instead of for the best one only.
    bool soft_mixtures = false;
    double var_floor = 0.05;  // least variance, as a share of the global one
};

// One re-estimation pass.
PassStats Reestimate(const std::vector<Utt>& utts, std::vector<State>* states,
                     const std::vector<float>& gvar, const PassOptions& options, int threads);

// Frame-level maximum mutual information: each frame's own states (the
// transcript's, by forward-backward) against every state of every model,
// each scored by its best mixture as the recogniser scores it.
struct MmiOptions {
    double kappa = 1;         // acoustic scale of the competing states' posteriors
    double e = 2;             // D is at least e times a mixture's competing frames
    double tau = 0;           // I-smoothing: frames of the transcript's statistics added
    int stride = 1;           // every stride-th frame of an utterance counts
    bool weights = false;     // the mixture weights move too
    double var_floor = 0.05;  // least variance, as a share of the global one
};

struct MmiStats {
    int aligned = 0, skipped = 0;
    double frames = 0;     // frames counted, by their utterances' weights
    double objective = 0;  // sum of log posteriors of the frames' own states, at the model before
    double own_best = 0;   // frames whose own state scored best (by posterior)
};

// One pass of extended Baum-Welch updates of the means and variances.
MmiStats MmiPass(const std::vector<Utt>& utts, std::vector<State>* states,
                 const std::vector<float>& gvar, const MmiOptions& options, int threads);

// Doubles every state's mixtures by moving each copy 0.2 deviations apart;
// with min_frames, only states with at least that many frames of the last
// pass for each new mixture.
void Split(std::vector<State>* states, double min_frames = 0);

// How the mixtures grow: passes at each count, doubling between counts up
// to the larger of the phones' and the filler's; past one side's count only
// the other side's states split and change.
struct Schedule {
    int mix = 4;              // the phones' mixtures per state
    int filler_mix = 4;       // the filler's
    int iter = 4;             // Viterbi passes at each count
    int baum_welch = 0;       // forward-backward passes after them
    double split_frames = 0;  // Split's min_frames
    size_t filler = 0;        // the filler's first state: those before it are the phones'
};

// Called after every pass with the mixture count, the pass (from 0) and its stats.
using PassReport = void (*)(int mix, const PassOptions& options, int pass, int passes,
                            const PassStats& stats);

// Trains from one mixture per state (after the flat start) to the schedule's counts.
void TrainMixtures(const std::vector<Utt>& utts, std::vector<State>* states,
                   const std::vector<float>& gvar, const PassOptions& options,
                   const Schedule& schedule, int threads, PassReport report = nullptr);

// The model as amwrite's text form, phones in model order.
std::string ModelText(const std::vector<std::string>& phones, const std::vector<State>& states,
                      float scale);

}  // namespace amtrain
