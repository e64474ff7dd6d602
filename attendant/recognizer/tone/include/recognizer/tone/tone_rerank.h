// Tone re-ranking as the recogniser's N-best hook: tone sequences of the
// hypotheses, rescoring against the utterance and re-ordering.
#pragma once

#include <cstdint>

#include "recognizer/recognizer.h"
#include "recognizer/tone/tone_recog.h"

// Installs the tone hooks in the recogniser; call before InitFsnRecognizer.
void InstallToneRescoring();

// Word information the sequence builder reads (the current domain's by default).
struct ToneWordSource {
    int (*tones)(int word, uint8_t* tones, int cap);  // labels of a word
    const char* (*text)(int word);                    // display text
    int (*filler)(int word);                          // 1 for the filler
};

// Builds the distinct tone sequences of hyps (words in spoken order): writes
// hypToSeq (-1 for a hypothesis without a sequence) and returns the number of
// sequences in seqs (at most kToneSeqMax).
int BuildToneSeqs(NBestEntry* const* hyps, int n, const ToneWordSource& words, ToneSeq* seqs,
                  int* hypToSeq);

// The hook: 1 re-ranked, 0 order left alone (fewer than 2 distinct
// sequences, no model, or a rescoring failure).
int ToneRerankNBest(NBestEntry** hyps, int n, const short* pcm, int pcmBytes, float weight);
// The same over another word source.
int ToneRerankWith(NBestEntry** hyps, int n, const short* pcm, int pcmBytes, float weight,
                   const ToneWordSource& words);
