// Public interface of the speech recogniser: configuration, domains, the
// per-frame search, N-best results and the hook through which tone
// re-ranking plugs in. Everything runs on the engine thread.
#pragma once

#include <cstddef>
#include <cstdint>

// One 10 ms frame from the front-end: 40 floats, the search reads the first
// `kRecogFeatureDim`.
constexpr int kFeatureFrameSize = 40;
constexpr int kRecogFeatureDim = 36;
struct FeatureFrame {
    float v[kFeatureFrameSize];  // c1..c12, E, D1, D2 (see the front-end docs)
};

constexpr int kNBestMaxWords = 256;
constexpr int kNBestPoolSize = 1024;

// One recognition hypothesis, allocated by the caller. Words are stored
// last-spoken first: index 0 is the last word, nW - 1 the first.
struct NBestEntry {
    float score;                         // total path score, including the move into END
    float cm;                            // working: -300.0 after the backtrace, then c
    float ncm;                           // working: normalised confidence
    uint32_t state;                      // working: grammar state of the word being traced
    uint16_t frame;                      // working: frame of the word being traced
    uint16_t entryIdx;                   // working: LM-beam entry of the word being traced
    uint16_t nW;                         // number of words
    uint16_t word[kNBestMaxWords];       // word ids
    uint16_t endFrame[kNBestMaxWords];   // frame after each word's last frame
    uint32_t wordState[kNBestMaxWords];  // grammar arc under which the word was attached
    float wordScore[kNBestMaxWords];     // the word's own score per frame
    char* text[kNBestMaxWords];          // display texts (into textPool)
    char textPool[kNBestPoolSize];       //
    uint16_t classId[kNBestMaxWords];    // class of each word (3 for the filler)
    char* label[kNBestMaxWords];         // class names or semantic strings (into labelPool)
    char labelPool[kNBestPoolSize];      //
    uint16_t nSem;                       // number of words that count for the confidence
    uint16_t semIdx[kNBestMaxWords];     // their word indexes, in spoken order
    float c;                             // final confidence
    float nc;                            // final normalised confidence
};

// One recognition task; its layout is private to the recogniser.
struct Domain;

// --- configuration and start-up -------------------------------------------
int InitFsnRecognizer(const char* masterPath, int nFeatureDimN);
int ReleaseFsnRecognizer();

// --- domains ----------------------------------------------------------------
int SetCurDomain(const char* name);
int SetJitDomain(int nWords, const char** prons, const char** semantics, float rejectRaw,
                 const char* name);
int SetDefaultDomain(const char* name);
// *iter = -1 starts; nameOut holds at least 260 bytes.
int GetNextDomain(int* iter, char* nameOut);
// Expands one pronunciation text ("(a b) [c] d") into its variants; returns
// the number of variants (0 on a syntax error). Each variant's tokens are
// joined with single blanks.
int Extract(const char* text, char*** variants);
void FreeExtract(char** variants, int n);

// --- search -----------------------------------------------------------------
// One call per frame; returns 0 to continue, 1 to stop. Real-time: allocates
// nothing.
int ViteFsnTxCnBmA(const float* const* frames, int nFrames, int bFirstFrame);

// --- results ----------------------------------------------------------------
int GetRecogNBest(NBestEntry** nbest, int maxN, const short* pcm, int pcmBytes);
int GetNBestNum();
int CopyNBest(NBestEntry** dst, NBestEntry** src, int n);
int AssignJitSmtic(NBestEntry** nbest, int n);
int ApplyExclusiveFilter(NBestEntry** nbest, int n);
// 1 when the current domain has class names (labels are meaningful).
int HasClassInfo();
// Frames of the last searched utterance.
int GetUttFrameNum();

// --- words of the current domain (for tone re-ranking and tools) ------------
int GetVocSize();
// Number of tone labels of a word (0 = no tone information); writes up to
// cap labels 1..5 into tones.
int GetWordTones(int word, uint8_t* tones, int cap);
// Display text of a word, or "" for a word without a record.
const char* GetWordText(int word);
// 1 for the filler word (the last word of the vocabulary).
int IsFillerWord(int word);

// --- tone re-ranking hook -----------------------------------------------
// The tone module fills this once (RegisterToneHooks) before
// InitFsnRecognizer. The recogniser calls init when the global configuration
// names "-ToneModel", rerank from GetRecogNBest when the current domain sets
// <ToneRescoreNbest> of 2 or more, and release from ReleaseFsnRecognizer.
struct RecogToneHooks {
    int version;  // kRecogToneHooksVersion
    // InitToneRecog(path, maxFrame) -> 1/0.
    int (*init)(const char* toneModelPath, int maxFrame);
    // Re-ranks hyps[0..n) in place (pointer order) by tone; pcm is the
    // utterance's 8 kHz audio. Returns 1 when it re-ranked, 0 when it left
    // the order alone, -1 on a failure that must empty the result.
    int (*rerank)(NBestEntry** hyps, int n, const short* pcm, int pcmBytes, float weight);
    void (*release)();
};
constexpr int kRecogToneHooksVersion = 1;
// Installs (or with nullptr removes) the hooks; the struct must outlive use.
void RegisterToneHooks(const RecogToneHooks* hooks);

// --- dictionary (shared with contact-name pronunciation) --------------------
// Entry of a binary dictionary: pronunciation offset, word offset, length.
struct DictEntry {
    int32_t pronOffset;  // units into the pronunciation pool
    int32_t wordOffset;  // wchars into the word-text pool
    int16_t pronLen;     // number of models
};
int LoadDictBin(const char* path, int requiredCaseFlag);
void ReleaseDictBin();
const DictEntry* LookupDictWord(int dict, const char16_t* word);
const DictEntry* FindWordPron(const char16_t* word, uint8_t* toneOut);
// Model index of unit k of an entry's pronunciation.
int DictPronModel(const DictEntry* e, int k);
// Zero-terminated UTF-16 name of a model (phone), or nullptr.
const char16_t* DictPhoneName(int model);
int DictModelCount();
