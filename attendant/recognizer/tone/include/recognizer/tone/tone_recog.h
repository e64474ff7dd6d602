// Mandarin tone re-ranking of N-best hypotheses: a pitch and energy track of
// the utterance aligned with context-dependent tone HMMs.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr int TONE_MODEL_N = 31;       // models at most (30 tone contexts + silence)
constexpr int TONE_MODEL_STATE = 7;    // states per model
constexpr int MAX_MIX_TONE = 16;       // mixtures per state
constexpr int TONE_DIMENSION = 6;      // features per frame
constexpr int kToneSeqMaxLabels = 64;  // labels of one sequence (66 models per chain)
constexpr int kToneSeqMax = 1024;      // distinct sequences scored
constexpr float kToneNoScore = -1.0e36f;

// One distinct tone sequence of the N-best list.
struct ToneSeq {
    int n;                              // number of labels
    uint8_t labels[kToneSeqMaxLabels];  // tones 1..5
    float score;                        // tone score, kToneNoScore until scored
    int rank;                           // place in the tone ranking, -1 when unranked
};

// Loads the tone model and prepares the pitch tracker for utterances of up
// to maxFrame frames: 1 ok, 0 failure (messages on standard error).
int InitToneRecog(const char* path, int maxFrame);
// Frees everything InitToneRecog made.
void ReleaseToneRecog();
// 1 while a tone model is loaded.
int ToneRecogReady();

// Index of the first sequence with these labels, or -1.
int FindToneSeq(const ToneSeq* seqs, int nSeqs, const uint8_t* labels, int n);

// Scores every sequence against the utterance: returns the index of the best
// sequence, or -1 (messages on standard error). Sequences that cannot be
// scored keep kToneNoScore and rank -1.
int ToneRescore(const int16_t* pcm, int nSamples, ToneSeq* seqs, int nSeqs, int nHyps);

// Model of tone t (1..5) followed by r (0 for silence or the end, else 1..5).
inline int ToneModelIndex(int t, int r) { return 6 * (t - 1) + r; }

// Re-orders hyps (entries with a float `score`) by weight x tone score +
// (1 - weight) x search score, among the hypotheses that have a scored
// sequence (hypToSeq[i] >= 0); the others keep their places. hypToSeq moves
// with its hypotheses. Scores stored in the entries are not changed.
template <class Entry>
void ReorderByTone(Entry** hyps, int nHyps, const ToneSeq* seqs, int nSeqs, int* hypToSeq,
                   float weight) {
    struct Item {
        Entry* hyp;
        int seq;
        float combined;
    };
    Item items[kToneSeqMax];
    int slots[kToneSeqMax];
    int n = 0;
    for (int i = 0; i < nHyps && n < kToneSeqMax; ++i) {
        const int s = hypToSeq[i];
        if (s < 0 || s >= nSeqs || seqs[s].score <= kToneNoScore) continue;
        items[n] = {hyps[i], s, weight * seqs[s].score + (1 - weight) * hyps[i]->score};
        slots[n++] = i;
    }
    if (n < 2) return;
    std::stable_sort(items, items + n,
                     [](const Item& a, const Item& b) { return a.combined > b.combined; });
    for (int k = 0; k < n; ++k) {
        hyps[slots[k]] = items[k].hyp;
        hypToSeq[slots[k]] = items[k].seq;
    }
}

// Internals exposed for the tools and tests.
// Tone features of the utterance: frames of TONE_DIMENSION floats; returns
// the frame count, or 0 on failure.
int GetUttCof(const int16_t* pcm, int nSamples);
const float* GetUttCofFrame(int t);
// Chain of models that scores a sequence: writes n + 2 model indexes.
int BuildToneChain(const ToneSeq& seq, int* models);
