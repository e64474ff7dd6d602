// Tone re-ranking hook of GetRecogNBest.
#include "recognizer/tone/tone_rerank.h"

#include <cstring>

namespace {

// Re-ranks an N-best list by tone through hooks registered with the recogniser. Each hypothesis
// becomes a sequence of tone labels, equal sequences are merged, ToneRescore scores the distinct
// ones, and ReorderByTone applies the result through the hypothesis-to-sequence map. Sequences and
// map sit in file-level arrays, so only one call may run at a time.
const ToneWordSource kDomainWords = {GetWordTones, GetWordText, IsFillerWord};

ToneSeq g_aToneSeqs[kToneSeqMax];  // sequences of the current N-best list
int g_anHypToSeq[kToneSeqMax];     // sequence of each hypothesis, -1 without

const RecogToneHooks kHooks = {kRecogToneHooksVersion, InitToneRecog, ToneRerankNBest,
                               ReleaseToneRecog};

}  // namespace

void InstallToneRescoring() { RegisterToneHooks(&kHooks); }

int BuildToneSeqs(NBestEntry* const* hyps, int n, const ToneWordSource& words, ToneSeq* seqs,
                  int* hypToSeq) {
    int nSeqs = 0;
    for (int h = 0; h < n; ++h) {
        hypToSeq[h] = -1;
        ToneSeq seq{};
        bool ok = true;
        for (int k = hyps[h]->nW - 1; k >= 0 && ok; --k) {
            const int w = hyps[h]->word[k];
            // The extra slot leaves room for a count above the limit, which the length test below
            // then catches.
            uint8_t tones[kToneSeqMaxLabels + 1];
            const int nt = words.tones(w, tones, kToneSeqMaxLabels + 1);
            if (nt > 0) {
                // Longer than a chain can hold: left out of the rescoring.
                if (seq.n + nt > kToneSeqMaxLabels) ok = false;
                for (int i = 0; ok && i < nt; ++i) seq.labels[seq.n++] = tones[i];
            } else if (!words.filler(w)) {
                const char* text = words.text(w);
                if (!text || std::strcmp(text, "~") != 0) ok = false;
            }
        }
        if (!ok || seq.n == 0) continue;
        // Hypotheses with equal tones share one entry: tones 4 1, 4 1 and 3 1 give the map 0, 0, 1
        // and two sequences.
        int s = FindToneSeq(seqs, nSeqs, seq.labels, seq.n);
        if (s < 0) {
            if (nSeqs == kToneSeqMax) continue;  // beyond the score arrays: left out
            seq.score = kToneNoScore;
            seq.rank = -1;
            seqs[nSeqs] = seq;
            s = nSeqs++;
        }
        hypToSeq[h] = s;
    }
    return nSeqs;
}

int ToneRerankNBest(NBestEntry** hyps, int n, const short* pcm, int pcmBytes, float weight) {
    return ToneRerankWith(hyps, n, pcm, pcmBytes, weight, kDomainWords);
}

int ToneRerankWith(NBestEntry** hyps, int n, const short* pcm, int pcmBytes, float weight,
                   const ToneWordSource& words) {
    if (!hyps || n < 2 || !pcm || pcmBytes < 2 || !ToneRecogReady()) return 0;
    if (n > kToneSeqMax) n = kToneSeqMax;
    const int nSeqs = BuildToneSeqs(hyps, n, words, g_aToneSeqs, g_anHypToSeq);
    // With fewer than two distinct sequences the tones cannot tell the hypotheses apart. This
    // return and the next leave the list in its order.
    if (nSeqs < 2) return 0;
    if (ToneRescore(reinterpret_cast<const int16_t*>(pcm), pcmBytes / 2, g_aToneSeqs, nSeqs, n) < 0)
        return 0;
    ReorderByTone(hyps, n, g_aToneSeqs, nSeqs, g_anHypToSeq, weight);
    return 1;
}
