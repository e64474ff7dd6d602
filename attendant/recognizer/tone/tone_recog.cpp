// Tone recognition: model loading, utterance tone features (pitch by RAPT,
// energy), Viterbi alignment of every distinct tone sequence and the ranking.
#include "recognizer/tone/tone_recog.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "recognizer/tone/get_f0.h"

namespace {

// Scores tone sequences against an utterance. InitToneRecog sizes the buffers and loads the model
// into g_pTone, which the other entry points need. ToneRescore then turns each sequence into a
// chain of models, computes six features per frame from energy and pitch, runs one left-to-right
// Viterbi pass over the chains together, and ranks them by the score of their last state. The
// stages hand data on through the buffers of ToneRecog, so features and scores of one utterance
// last only until the next.
constexpr int kSampleRate = 8000;
constexpr int kErgFrame = 200;                                            // energy window, samples
constexpr int kErgShift = 80;                                             // energy frame shift
constexpr int kChainStates = TONE_MODEL_STATE * (kToneSeqMaxLabels + 2);  // 462
constexpr int kNoiseTable = 512;
constexpr float kNoMean = 120.0f;  // F0 mean used when nothing is voiced, Hz

struct ToneState {
    float stay, leave;                           // log transition scores
    int nMix;                                    // mixtures in use
    float C[MAX_MIX_TONE];                       // mixture constants
    float mean[MAX_MIX_TONE][TONE_DIMENSION];    // means
    float weight[MAX_MIX_TONE][TONE_DIMENSION];  // inverse variances
};

struct ToneModel {
    int nModels;  // last one is silence
    ToneState states[TONE_MODEL_N][TONE_MODEL_STATE];
};

// The vectors get their size from the frame limit at initialisation and are reused for every
// utterance; nFrames tells how much of cof is filled.
struct ToneRecog {
    ToneModel model;
    int nMaxFrame;               // g_nMAX_TONE_FRAME_N
    int nBufSamples;             // sample buffer length
    std::vector<float> samples;  // utterance as floats
    std::vector<float> energy;   // per-frame energy
    std::vector<float> f0;       // per-frame F0 in time order
    std::vector<char> voiced;    // per-frame voicing of f0
    std::vector<F0Frame> track;  // tracker output, newest first
    F0Tracker tracker;
    std::vector<float> cof;                            // g_ppfToneCof: nMaxFrame x 6
    std::vector<float> chainScores;                    // kToneSeqMax x kChainStates
    std::vector<int> chains;                           // kToneSeqMax x (labels + 2) models
    std::vector<int> chainLen;                         // models per chain, 0 when left out
    float stateScore[TONE_MODEL_N][TONE_MODEL_STATE];  // this frame's state scores
    float noise[kNoiseTable];                          // fixed standard normal values
    int nFrames;                                       // frames of the last features
};

std::unique_ptr<ToneRecog> g_pTone;  // loaded tone recogniser

void Say(const char* text) { std::fputs(text, stderr); }

// A fixed table of standard normal values (Box-Muller over a fixed LCG).
void FillNoise(float* table) {
    uint32_t s = 20061u;
    auto uniform = [&s]() {
        s = s * 1664525u + 1013904223u;
        // The half step keeps the value strictly between 0 and 1, so the logarithm in the
        // Box-Muller formula never sees 0.
        return (static_cast<double>(s >> 8) + 0.5) / 16777216.0;
    };
    for (int i = 0; i < kNoiseTable; i += 2) {
        const double r = std::sqrt(-2.0 * std::log(uniform())), a = 2 * M_PI * uniform();
        table[i] = static_cast<float>(r * std::cos(a));
        table[i + 1] = static_cast<float>(r * std::sin(a));
    }
}

// Reads the little-endian tone model into model; false with a reason printed.
bool LoadToneModel(const char* path, int nDim, ToneModel* model) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "Cannot open the tone model %s\n", path);
        return false;
    }
    // Closes the file as well as printing, so every rejection after the open has to go through it.
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "Tone model %s: %s\n", path, why);
        std::fclose(f);
        return false;
    };
    auto read = [&](void* p, size_t bytes) { return std::fread(p, 1, bytes, f) == bytes; };
    int32_t head[3];
    if (!read(head, sizeof head)) return fail("truncated header");
    // The counts are checked before anything is stored, because they bound the writes into the
    // fixed arrays of ToneModel.
    if (head[0] < 1 || head[0] > TONE_MODEL_N) return fail("model count must be 1 to 31");
    if (head[1] != TONE_MODEL_STATE) return fail("state count must be 7");
    if (head[2] != nDim) return fail("dimension must be 6");
    model->nModels = head[0];
    for (int m = 0; m < model->nModels; ++m) {
        for (int s = 0; s < TONE_MODEL_STATE; ++s) {
            ToneState& st = model->states[m][s];
            float tr[2];
            int32_t nmix;
            if (!read(tr, sizeof tr) || !read(&nmix, sizeof nmix)) return fail("truncated state");
            if (nmix < 1 || nmix > MAX_MIX_TONE) return fail("mixture count must be 1 to 16");
            if (!std::isfinite(tr[0]) || !std::isfinite(tr[1]))
                return fail("transition score is not finite");
            st.stay = tr[0];
            st.leave = tr[1];
            st.nMix = nmix;
            for (int k = 0; k < nmix; ++k) {
                float rec[1 + 2 * TONE_DIMENSION];
                if (!read(rec, sizeof rec)) return fail("truncated mixture");
                for (float v : rec)
                    if (!std::isfinite(v)) return fail("mixture value is not finite");
                st.C[k] = rec[0];
                std::memcpy(st.mean[k], rec + 1, sizeof(float) * TONE_DIMENSION);
                std::memcpy(st.weight[k], rec + 1 + TONE_DIMENSION, sizeof(float) * TONE_DIMENSION);
            }
        }
    }
    // The file must end exactly here; a leftover byte means that its counts and its contents
    // disagree.
    if (std::fgetc(f) != EOF) return fail("data after the last model");
    std::fclose(f);
    return true;
}

bool InitGetUttCof(ToneRecog* t, int maxFrame) {
    t->nMaxFrame = maxFrame;
    // The cast drops part seconds before the multiplication: 250 frames give 2 s or 16000 samples,
    // and fewer than 100 frames give 0, which is refused.
    t->nBufSamples = static_cast<int>(maxFrame * 0.01) * kSampleRate;
    if (t->nBufSamples <= 0) return false;
    t->samples.assign(t->nBufSamples, 0);
    t->energy.assign(maxFrame + 1, 0);
    t->f0.assign(maxFrame + 1, 0);
    t->voiced.assign(maxFrame + 1, 0);
    F0Params par = ToneF0Params();
    if (CheckF0Params(&par, kSampleRate)) {
        Say("check_f0_params() fails!\n");
        Say("InitGetF0() fails!\n");
        return false;
    }
    if (!t->tracker.Init(par, kSampleRate, t->nBufSamples)) {
        Say("init_dp_f0() fails!\n");
        Say("InitGetF0() fails!\n");
        return false;
    }
    t->track.reserve(t->tracker.FrameCount(t->nBufSamples) + 1);
    FillNoise(t->noise);
    return true;
}

// Energy of 25 ms frames every 10 ms; 0 frames on failure.
int GetErg(ToneRecog* t, int n) {
    // Counts only windows that fit in full: 200 samples give 1 frame, 280 give 2, and 8000 give
    // 97.5 + 1, cut to 98. Below 200 samples the result is 0 or negative.
    const int frames = std::min(static_cast<int>((n - kErgFrame) * 0.0125 + 1), t->nMaxFrame);
    if (frames <= 0) return 0;
    for (int i = 0; i < frames; ++i) {
        double e = 0;
        for (int k = 0; k < kErgFrame; ++k) {
            const int j = kErgShift * i + k;
            const double v = j < n ? t->samples[j] : 0.0;
            e += v * v;
        }
        // Divides by the 200 samples of the window, which makes this the mean square.
        e *= 0.005;
        // A window of pure zeros rejects the whole utterance, since Features takes the logarithm
        // of this value.
        if (e <= 0) {
            Say("FrmErg <= 0!\n");
            return 0;
        }
        t->energy[i] = static_cast<float>(e);
    }
    return frames;
}

// Pitch in time order with unvoiced stretches filled; 0 frames on failure.
int GetF0(ToneRecog* t, int n) {
    const F0Params par = ToneF0Params();
    if (n < (2 * par.frame_step + par.wind_dur) * kSampleRate) {
        Say("GetF0():Input range too small for analysis!.\n");
        return 0;
    }
    if (!t->tracker.Track(t->samples.data(), n, t->track) || t->track.empty()) {
        Say("dp_f0() fails!\n");
        return 0;
    }
    // When the tracker gives more frames than the buffers hold, the latest ones are dropped, as
    // the copy starts from the oldest.
    const int frames = std::min(static_cast<int>(t->track.size()), t->nMaxFrame);
    char* voiced = t->voiced.data();
    double sum = 0;
    int nv = 0;
    for (int i = 0; i < frames; ++i) {
        const F0Frame& fr = t->track[t->track.size() - 1 - i];  // reverse into time order
        // A frame counts as voiced only with a positive pitch, so a zero F0 is replaced by the
        // filling below and does not reach the logarithm.
        voiced[i] = fr.voiced > 0 && fr.f0 > 0;
        t->f0[i] = fr.f0;
        if (voiced[i]) {
            sum += fr.f0;
            ++nv;
        }
    }
    const float mean = nv ? static_cast<float>(sum / nv) : kNoMean;
    for (int i = 0; i < frames;) {
        if (voiced[i]) {
            ++i;
            continue;
        }
        // A gap starts from the voiced frame before it, or from the mean when the utterance opens
        // unvoiced. Each step keeps 80% of the distance to the mean: with a mean of 120 and a last
        // pitch of 150, v runs 144, 139.2 and so on.
        float v = i > 0 ? t->f0[i - 1] : mean;
        for (int k = 0; i < frames && !voiced[i]; ++i, ++k) {
            v = (v - mean) * 0.8f + mean;
            // The noise goes into the stored pitch but not into v, so it does not build up along
            // the gap. The floor of 1 Hz keeps the later logarithm finite.
            t->f0[i] = std::max(1.0f, v + t->noise[k % kNoiseTable]);
        }
    }
    return frames;
}

// Derivatives over t-3..t+3 with the 7-point weights; outside frames skipped.
void Derive(const float* x, int stride, int n, float* out) {
    // Skipped neighbours are not made up for in the weights, so the first and last three frames
    // use a shorter sum. Elsewhere a steady rise of 0.01 per frame gives about 0.01 * 28 / 3 =
    // 0.093.
    static const float w[7] = {-1.0f, -0.6667f, -0.3333f, 0.0f, 0.3333f, 0.6667f, 1.0f};
    for (int t = 0; t < n; ++t) {
        float acc = 0;
        for (int k = -3; k <= 3; ++k)
            if (t + k >= 0 && t + k < n) acc += w[k + 3] * x[(t + k) * stride];
        out[t * stride] = acc;
    }
}

// Fills cof with log F0 in column 0 and log energy in column 3, each followed by its first and
// second derivative. Input beyond the sample buffer is ignored. A failure returns before cof or
// nFrames change.
int Features(ToneRecog* t, const int16_t* pcm, int nSamples) {
    const int n = std::min(std::max(nSamples, 0), t->nBufSamples);
    for (int i = 0; i < n; ++i) t->samples[i] = pcm[i];
    const int ne = GetErg(t, n);
    if (!ne) {
        Say("GetErg() fails!\n");
        return 0;
    }
    const int nf = GetF0(t, n);
    if (!nf) {
        Say("GetF0() fails!\n");
        return 0;
    }
    // Pitch may have more frames than energy, and the pitch count decides. Missing energies repeat
    // the previous value at frame 1 and average the two before from frame 2 on; ne is at least 1,
    // so i - 1 is valid.
    for (int i = ne; i < nf; ++i)
        t->energy[i] = i < 2 ? t->energy[i - 1] : 0.5f * (t->energy[i - 1] + t->energy[i - 2]);
    float* c = t->cof.data();
    double mf = 0, me = 0;
    for (int i = 0; i < nf; ++i) {
        c[i * TONE_DIMENSION + 0] = std::log(t->f0[i]);
        c[i * TONE_DIMENSION + 3] = std::log(t->energy[i]);
        mf += c[i * TONE_DIMENSION + 0];
        me += c[i * TONE_DIMENSION + 3];
    }
    mf /= nf;
    me /= nf;
    // Removing the utterance means takes out the speaker's pitch level and the loudness. It has to
    // come before Derive, whose shortened sums at the edges would otherwise pick up the mean.
    for (int i = 0; i < nf; ++i) {
        c[i * TONE_DIMENSION + 0] -= static_cast<float>(mf);
        c[i * TONE_DIMENSION + 3] -= static_cast<float>(me);
    }
    // The second derivative is taken from the first, so the order of the two calls matters. Input
    // and output are different columns of the same rows and do not disturb each other.
    for (int base : {0, 3}) {
        Derive(c + base, TONE_DIMENSION, nf, c + base + 1);
        Derive(c + base + 1, TONE_DIMENSION, nf, c + base + 2);
    }
    t->nFrames = nf;
    return nf;
}

int BuildSrhList(ToneRecog* t, ToneSeq* seqs, int nSeqs) {
    int built = 0;
    for (int s = 0; s < nSeqs; ++s) {
        t->chainLen[s] = 0;
        if (s >= kToneSeqMax) continue;
        int* models = &t->chains[s * (kToneSeqMaxLabels + 2)];
        const int len = BuildToneChain(seqs[s], models);
        bool ok = len > 0;
        // A model file may hold fewer models than the tones can address, so each index is checked
        // before the search uses it. A chain that fails keeps length 0, which the search and the
        // ranking skip.
        for (int m = 0; ok && m < len; ++m) ok = models[m] >= 0 && models[m] < t->model.nModels;
        if (!ok) continue;
        t->chainLen[s] = len;
        ++built;
    }
    return built;
}

// Scores every state for one frame: the best single mixture counts, not the sum. With C = 0,
// weight 100 and a difference of 0.1 in one feature, v is -1 and the state score -0.5.
void StateScores(ToneRecog* t, const float* x) {
    float best = kToneNoScore;
    for (int m = 0; m < t->model.nModels; ++m)
        for (int s = 0; s < TONE_MODEL_STATE; ++s) {
            const ToneState& st = t->model.states[m][s];
            float top = kToneNoScore;
            for (int k = 0; k < st.nMix; ++k) {
                float v = -st.C[k];
                for (int d = 0; d < TONE_DIMENSION; ++d) {
                    const float diff = x[d] - st.mean[k][d];
                    v -= diff * diff * st.weight[k][d];
                }
                top = std::max(top, v);
            }
            t->stateScore[m][s] = top * 0.5f;
            best = std::max(best, t->stateScore[m][s]);
        }
    // Shifts the scores so that the best state of the frame gets 0. Every chain loses the same
    // amount per frame, so the ranking is unchanged while the totals stay smaller.
    for (int m = 0; m < t->model.nModels; ++m)
        for (int s = 0; s < TONE_MODEL_STATE; ++s) t->stateScore[m][s] -= best;
}

// Frame-synchronous Viterbi over every chain; scores live in chainScores.
bool ViteTone(ToneRecog* t, int nSeqs) {
    if (t->nFrames < 1) return false;
    for (int f = 0; f < t->nFrames; ++f) {
        StateScores(t, &t->cof[f * TONE_DIMENSION]);
        for (int s = 0; s < nSeqs && s < kToneSeqMax; ++s) {
            const int len = t->chainLen[s];
            if (!len) continue;
            float* v = &t->chainScores[s * kChainStates];
            const int* models = &t->chains[s * (kToneSeqMaxLabels + 2)];
            const int states = len * TONE_MODEL_STATE;
            if (f == 0) {
                // A path may only begin in the first state of the leading silence; the others stay
                // unreachable until a move gets to them.
                for (int j = 0; j < states; ++j) v[j] = kToneNoScore;
                v[0] = t->stateScore[models[0]][0];
                continue;
            }
            // Going from the last state down lets v be updated in place: v[j - 1] still holds the
            // previous frame's score when state j reads it.
            for (int j = states - 1; j >= 0; --j) {
                const ToneState& own =
                    t->model.states[models[j / TONE_MODEL_STATE]][j % TONE_MODEL_STATE];
                float best = v[j] <= kToneNoScore ? kToneNoScore : v[j] + own.stay;
                // A state is entered only from the one before it, at most one step per frame. A
                // one-label chain has 3 * 7 = 21 states, so it needs at least 21 frames to reach
                // its end.
                if (j > 0 && v[j - 1] > kToneNoScore) {
                    const ToneState& prev =
                        t->model
                            .states[models[(j - 1) / TONE_MODEL_STATE]][(j - 1) % TONE_MODEL_STATE];
                    best =
                        std::max(v[j - 1] + prev.leave, best);  // ties: the move wins, same value
                }
                v[j] =
                    best <= kToneNoScore
                        ? kToneNoScore
                        : best + t->stateScore[models[j / TONE_MODEL_STATE]][j % TONE_MODEL_STATE];
            }
        }
    }
    return true;
}

// Picks the best unranked sequence in each round, and relies on the ranks having been set to -1
// beforehand. Returns the index of the winner, or -1 when no chain was completed.
int GetToneNBest(ToneRecog* t, ToneSeq* seqs, int nSeqs) {
    int best = -1, rank = 0;
    for (int round = 0; round < nSeqs; ++round) {
        int pick = -1;
        float top = kToneNoScore;
        for (int s = 0; s < nSeqs && s < kToneSeqMax; ++s) {
            if (!t->chainLen[s] || seqs[s].rank >= 0) continue;
            const float last =
                t->chainScores[s * kChainStates + t->chainLen[s] * TONE_MODEL_STATE - 1];
            // The strict comparison gives a tie to the lower index and passes over a chain whose
            // last state was never reached, which keeps rank -1.
            if (last > top) {
                top = last;
                pick = s;
            }
        }
        if (pick < 0) break;
        // Dividing by the frame count turns the total into a score per frame, so its size does not
        // grow with the length of the utterance.
        seqs[pick].score = top / t->nFrames;
        seqs[pick].rank = rank++;
        if (best < 0) best = pick;
    }
    if (best < 0) Say("GetToneNBest() returns 0 nbest!\n");
    return best;
}

}  // namespace

int InitToneRecog(const char* path, int maxFrame) {
    // The old recogniser goes first, so a failed call leaves none loaded. The new one is published
    // only when complete.
    ReleaseToneRecog();
    // make_unique zeroes the plain members, so nFrames is 0 and GetUttCofFrame returns null until
    // features have been computed.
    auto t = std::make_unique<ToneRecog>();
    if (maxFrame <= 0 || !InitGetUttCof(t.get(), maxFrame)) {
        Say("InitGetUttCof() fails!\n");
        return 0;
    }
    if (!path || !LoadToneModel(path, TONE_DIMENSION, &t->model)) {
        std::fprintf(stderr, "InitToneSearch(%s, %d, %d) failed!\n", path ? path : "(null)",
                     TONE_DIMENSION, maxFrame);
        return 0;
    }
    t->chainScores.assign(static_cast<size_t>(kToneSeqMax) * kChainStates, kToneNoScore);
    t->chains.assign(static_cast<size_t>(kToneSeqMax) * (kToneSeqMaxLabels + 2), 0);
    t->chainLen.assign(kToneSeqMax, 0);
    t->cof.assign(static_cast<size_t>(maxFrame) * TONE_DIMENSION, 0);
    g_pTone = std::move(t);
    return 1;
}

void ReleaseToneRecog() { g_pTone.reset(); }

int ToneRecogReady() { return g_pTone != nullptr; }

int FindToneSeq(const ToneSeq* seqs, int nSeqs, const uint8_t* labels, int n) {
    for (int s = 0; s < nSeqs; ++s)
        if (seqs[s].n == n && std::memcmp(seqs[s].labels, labels, n) == 0) return s;
    return -1;
}

// Frames the labels with the silence model, the last one in the file, and returns the number of
// models or 0 when the sequence cannot be used. Labels 4 and 1 give silence, 4 before 1, 1 before
// nothing, silence: 4 models. The models array needs room for seq.n + 2 entries.
int BuildToneChain(const ToneSeq& seq, int* models) {
    if (!g_pTone || seq.n < 1 || seq.n > kToneSeqMaxLabels) return 0;
    const int silence = g_pTone->model.nModels - 1;
    models[0] = silence;
    for (int i = 0; i < seq.n; ++i) {
        // A tone model depends on the following tone too; 0 stands for no following tone and is
        // not accepted as a label itself.
        const int tone = seq.labels[i], next = i + 1 < seq.n ? seq.labels[i + 1] : 0;
        if (tone < 1 || tone > 5 || next > 5) return 0;
        models[i + 1] = ToneModelIndex(tone, next);
    }
    models[seq.n + 1] = silence;
    return seq.n + 2;
}

int GetUttCof(const int16_t* pcm, int nSamples) {
    if (!g_pTone || !pcm) return 0;
    return Features(g_pTone.get(), pcm, nSamples);
}

// The pointer leads into cof: the next utterance overwrites the values, and releasing the
// recogniser ends its life.
const float* GetUttCofFrame(int t) {
    if (!g_pTone || t < 0 || t >= g_pTone->nFrames) return nullptr;
    return &g_pTone->cof[t * TONE_DIMENSION];
}

int ToneRescore(const int16_t* pcm, int nSamples, ToneSeq* seqs, int nSeqs, int nHyps) {
    (void)nHyps;
    // Clearing the results before the first return means that after a failure every sequence reads
    // as unranked instead of keeping old values.
    for (int s = 0; s < nSeqs; ++s) {
        seqs[s].score = kToneNoScore;
        seqs[s].rank = -1;
    }
    ToneRecog* t = g_pTone.get();
    if (!t || !pcm || nSeqs < 1) return -1;
    // The chains come before the features, so no pitch tracking is done when no sequence can be
    // scored.
    if (!BuildSrhList(t, seqs, nSeqs)) {
        Say("BuildSrhList() fails!\n");
        return -1;
    }
    if (!Features(t, pcm, nSamples)) {
        Say("GetUttCof() fails!\n");
        return -1;
    }
    if (!ViteTone(t, nSeqs)) {
        Say("ViteTone() failed!!\n");
        return -1;
    }
    return GetToneNBest(t, seqs, nSeqs);
}
