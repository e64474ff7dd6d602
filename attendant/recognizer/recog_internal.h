// Private records of the recogniser: configuration, domains, resources and
// the shared search memory. Only the recogniser's own files include this.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recognizer/recognizer.h"

constexpr float kLogZero = -1.0e36f;
constexpr int kPathMax = 260;
constexpr int kClassNone = 0, kClassStart = 1, kClassEnd = 2, kClassFiller = 3, kClassFirstUser = 4;
constexpr int kMaxModel = 512;
constexpr int kMaxDicts = 8;
constexpr uint16_t kNone16 = 65535;

// --- configuration ------------------------------------------------------------
struct MasterConfig {
    int nMaxDomain = 0;         // -MaxSpareDmoain (last value)
    int nArraySize = 0;         // first -MaxSpareDmoain value: sizes the domain arrays
    int nStatic = 0;            // number of -StaticDomain lines
    int nJit = 0;               // number of -JitDomain lines
    std::string cfgGlobal;      // -CfgGlobal
    std::string defaultDomain;  // -DefaultDomain
    std::vector<std::string> staticCfg, staticName;  // in file order
    std::vector<std::string> jitCfg, jitName;        // in file order
    std::string dynCompileCmd;                       // stored, unused
};

struct RecogConfig {
    std::string lexicon, modelAc, ngramLm, wLookahead, voc2Class, classFile, toneModel;
    std::string workingDir, fastLikeModel, dict, modelList, cm, grammar;
    int acBeamWidth = 0, acSeedNumber = 0;
    int16_t acTopSeed = 0, lmBeamWidth = 0, lmBeamFloor = 0;
    float lmBeamThreshold = 0;
    int useDefaultFiller = 0;
    float minFillerScore = 0, maxFillerScore = 0;
    int enableXPrune = 0, toneRescoreNbest = 0;
    float toneRescoreWeight = 0;
    int maxFrame = 0, maxPrSize = 0, minWordDur = 0;
    float acceptRaw = 0, acceptNorm = 0, rejectRaw = 0, rejectNorm = 0;
    float acBeamThreshold = 0;
    int acSeedDnStep = 0, acSeedFloor = 0, lmBeamDnMask = 0, lmBeamDnStep = 0;
    std::u16string confPattern;
    float confScale = 0, mBias = 0;
    int acLatency = 0, sdsRate = 0;
    float cmwDev2Mk = 0, mkCmTuner = 0;
    int maxChartSt = 0, maxChartBk = 0;
    float lmWeight = 0;
    int cmPolicyByWord = 0;  // 1 ByWord, 0 BySentence
    float cmMargin = 0;
    int jitExclusiveFilter = 0;
};

int ParseConfigFsnRecognizer(const char* path, RecogConfig* cfg);
int ParseMasterConfig(const char* path, MasterConfig* m);
int WriteAsrErrLog(const char* path, const char* id, const char* info);
// Logs one message (printf-style) to the recogniser's error log.
void AsrErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void BuildAsrErrLogPath();

// --- lexicon (tree) ------------------------------------------------------------
struct TreeNode {
    uint32_t w;          // bits 24-31 children, 16-23 model, 0-15 token index
    uint16_t group;      // word-list position of the homophone group, 65535 none
    uint16_t childDist;  // distance to the first child
};
static_assert(sizeof(TreeNode) == 8);
inline int NodeChildren(const TreeNode& n) { return int(n.w >> 24); }
inline int NodeModel(const TreeNode& n) { return int((n.w >> 16) & 0xff); }
inline int NodeToken(const TreeNode& n) { return int(n.w & 0xffff); }
inline void SetNodeToken(TreeNode& n, int tok) { n.w = (n.w & 0xffff0000u) | uint32_t(tok); }

struct Lexicon {
    int V = 0, RootN = 0, TreeNdN = 0;
    // Per word: {n, ceil(n/2) tone bytes, zero-terminated text}; empty = no record.
    std::vector<std::vector<uint8_t>> words;
    std::vector<TreeNode> tree;
    std::vector<uint16_t> wordList;
    std::vector<uint8_t> groupMarks;
    std::vector<int16_t> firstModel;  // per word, built lexicons only (-1 none)
};

struct LookAhead {
    bool loaded = false;
    uint8_t fillerClass = 0;
    std::vector<uint32_t> nodeOffset;  // nNodes + 1 offsets into nodeClasses
    std::vector<uint8_t> nodeClasses;
    std::vector<uint8_t> groupClass;  // V
};

// --- grammar network --------------------------------------------------------------
struct Fsn {
    bool loaded = false;
    int arcWidth = 0, classBits = 0, expArc = 0, nNodes = 0, nClasses = 0, nArcs = 0;
    float step = 0, offset = 0;  // already multiplied by (1 + <LmWeight>)
    uint32_t arcMask = 0;
    bool separateClass = false;
    std::vector<uint32_t> nodeWord;   // nNodes + 1
    std::vector<int8_t> shCnt;        // nArcs + 1
    std::vector<uint8_t> prob;        // nArcs + 1
    std::vector<uint32_t> arcOut;     // nArcs + 1 (stored widened)
    std::vector<uint16_t> nodeClass;  // nNodes + 1 when separateClass
    // Accessor variants, chosen once per domain.
    int (*labelOf)(const Fsn&, int node) = nullptr;
    int (*firstArc)(const Fsn&, int node) = nullptr;
    int (*targetOf)(const Fsn&, int arc) = nullptr;
};

struct Voc2Class {
    bool loaded = false;
    std::vector<uint16_t> direct;     // 2 per word: first, second class (0 = none)
    std::vector<uint8_t> nCls;        // classes per word
    std::vector<uint32_t> multiIdx;   // per word with 3+ classes: pool position (nMulti + 1)
    std::vector<uint32_t> wordMulti;  // per word: index into multiIdx, or UINT32_MAX
    std::vector<uint16_t> pool;
    int nMulti = 0;
};

// --- semantic grammar -------------------------------------------------------------
struct SemGrammar {
    bool loaded = false;
    int nTerm = 0, nNonTerm = 0, nNameUnits = 0, nRules = 0, nBodyUnits = 0, reserved = 0;
    std::vector<char16_t> namePool;
    struct Sym {
        int32_t nameOff;
        int32_t value;
    };
    std::vector<Sym> symbols;
    struct Rule {
        uint32_t nTag;
        int32_t bodyOff;
    };
    std::vector<Rule> rules;
    std::vector<int32_t> firstRule;
    std::vector<uint16_t> ruleCount;
    std::vector<uint32_t> bodyPool;
    std::vector<uint32_t> termTable;
    // Chart reservation.
    std::vector<uint32_t> stack;  // 2 words per entry
    std::vector<uint16_t> marks;
    std::vector<uint32_t> blocks;
    std::vector<uint8_t> work1, work2;
    int depth = 0, nextBlock = 1, maxSt = 0, maxBk = 0;
    uint16_t counter = 1;
};

// --- domain ----------------------------------------------------------------------
struct SearchSettings {
    int acBeamWidth = 0, acSeedNumber = 0, acTopSeed = 0, acSeedDnStep = 0, acSeedFloor = 0;
    int lmBeamWidth = 0, lmBeamDnMask = 0, lmBeamDnStep = 0, lmBeamFloor = 0;
    float lmBeamThreshold = 0, acBeamThreshold = 0;
    int acLatency = 0, sdsRate = 1, minWordDur = 0, maxFrame = 0, maxPrSize = 0;
    int enableXPrune = 0, useDefaultFiller = 0;
    float minFillerScore = 0, maxFillerScore = 0;
    int lmBmBitN = 1;
    uint32_t lmBmMask = 1;
};

struct Domain {
    std::string name;
    bool jit = false;
    Lexicon lex;
    Fsn fsn;
    Voc2Class v2c;
    std::vector<std::string> classNames;  // nClasses + 4 when loaded, else empty
    LookAhead lkah;
    SearchSettings ss;
    std::u16string confPattern;
    float rejectRaw = 0, rejectNorm = 0, rejectNorm2 = 0, confScale = 1;
    int cmPolicyByWord = 0;
    float cmMargin = 0;
    std::vector<float> cmThresh;  // per word, empty without "-CM"
    int toneRescoreNbest = 0;
    float toneRescoreWeight = 0;
    std::vector<std::unique_ptr<NBestEntry>> toneScratch;
    SemGrammar sem;
    // JIT vocabulary.
    std::vector<std::string> semantics;  // one per expanded word
    int nSource = 0;
    int jitExclusiveFilter = 0;
    std::vector<uint16_t> jitMap;  // expanded word -> source entry
    std::vector<uint8_t> jitUsed;  // per source entry
    Domain* next = nullptr;
};

// --- acoustic model and dictionary -----------------------------------------------
struct AcModel {
    int nModels = 0, nDim = 0, nGroups = 0;
    int fillerModel = -1;  // model index of the filler (silence) model
    struct Group {
        int first, n, nStates, nDim, filler;
        float scale;
    };
    std::vector<Group> groups;
    // Per (model, state): offset into mixture storage and count.
    std::vector<int32_t> mixOff, nMix;
    std::vector<float> mixC;                // per mixture
    std::vector<float> mixMean, mixWeight;  // per mixture, nDim each
    std::vector<float> mixBias;             // per mixture
    std::vector<float> trans;               // (nModels + 1) x 3 x {stay, leave}
    std::vector<uint16_t> bestMix;          // per (model, state)
    std::vector<float> stateScore;          // (nModels + 1) x 3
    std::vector<uint8_t> active;            // nModels + 1
    std::vector<uint8_t> computed;          // scratch: computed this frame
    float mBias = 0;
};

extern AcModel g_AcModel;
int LoadAcousticModelC(const RecogConfig* global);
int LoadAcousticModelMem(const uint8_t* data, size_t size, const char* name, int nFeatureDimN);
void ReleaseAcousticModel();
// Computes state scores; bAll: every model (else the active ones).
void CalcStateScores(const float* feature, int bAll);

int LoadDictBinMem(const uint8_t* data, size_t size, int requiredCaseFlag);

// --- loaders of domain resources ---------------------------------------------------
int LoadLexicon(const char* path, Domain* d);
int LoadLexiconMem(const uint8_t* data, size_t size, Domain* d);
int LoadLkAh(const char* path, Domain* d);
int LoadLkAhMem(const uint8_t* data, size_t size, Domain* d);
int JitBuildLex(int n, const char** words, Domain* d, int cmFlag);
int JitCreateLkAh(Domain* d);
int InitJitVars();
void ReleaseJitVars();

int InitFsn(const char* path, float lmWeight, Domain* d);
int InitFsnMem(const uint8_t* data, size_t size, float lmWeight, Domain* d);
int InitVoc2Class(const char* path, Domain* d);
int InitVoc2ClassMem(const uint8_t* data, size_t size, const char* name, Domain* d);
int LoadClass(const char* path, Domain* d);
int LoadClassMem(const char* text, size_t size, const char* name, Domain* d);
int LoadFSN(const RecogConfig* cfg, Domain* d);
int JitCreateVoc2Class(Domain* d);
void ReleaseFsn(Domain* d);
// Lookups (state = run-head arc index).
float FsnFindArc(const Domain* d, uint32_t state, int classId, uint32_t* nextState);
float FsnArcInRange(const Domain* d, uint32_t state, uint32_t arc);
const uint16_t* GetWordClasses(const Domain* d, int word, int* nMinus1);

int LoadMultiCM(const char* path, float rejectRaw, float cmwDev2Mk, float mkCmTuner, Domain* d);
int LoadMultiCMMem(const uint8_t* data, size_t size, float cmwDev2Mk, float mkCmTuner, Domain* d);

int InitParser(const char* path, int maxSt, int maxBk, Domain* d);
int LoadBinaryGrammarMem(const uint8_t* data, size_t size, Domain* d);
void ReleaseParser(Domain* d);

// --- search ---------------------------------------------------------------------------
int InitViteFsn(const RecogConfig* cfg, Domain* d);
int InitDmDepSharedMax(const RecogConfig* global);
int CkeckSharedMax(const Domain* d);
int ChkExtDmDepShared();
int ChkExtBkTraceX(const Domain* d);
void ResetSearch();
void ReleaseSearchShared();
void SelectBest(const float* keys, uint16_t* index, int lo, int hi, int k);

// --- domains ----------------------------------------------------------------------------
extern Domain* g_pCurDomain;
// The current domain's accept/reject policy over n traced hypotheses with their
// confidences; sets c and nc (and may shorten semIdx); returns how many are accepted.
int ApplyCmPolicy(NBestEntry** nb, int n);
int DoLoadAndRegStaticDomain(const char* cfgPath, const char* name);
int DoLoadAndRegJitDomain(const char* cfgPath, const char* name);
int SetJitVoc(int n, const char** prons, const char** semantics, float rejectRaw, Domain* d);
int ExpandJitVoc(const char** prons, const char** semantics, int n,
                 std::vector<std::string>* expanded, std::vector<std::string>* expandedSem,
                 Domain* d);
// The tokens of one pronunciation variant, separated by blanks or underscores;
// `marked`, when given, tells for each token whether "__" follows it.
std::vector<std::string> SplitPronTokens(std::string_view text,
                                         std::vector<bool>* marked = nullptr);
// Extract into a vector (the core of Extract).
int ExtractVariants(const char* text, std::vector<std::string>* out);
void SetDomainCapacity(int n);
void ReleaseDomains();
void FreeDomain(Domain* d);

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const char* path, std::vector<uint8_t>* out);

// Bounds-checked little-endian reader over a memory image.
class ByteReader {
  public:
    ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool Read(void* dst, size_t k) {
        if (k > n_ - pos_) return false;
        if (k) std::memcpy(dst, p_ + pos_, k);
        pos_ += k;
        return true;
    }
    template <typename T>
    bool Get(T* v) {
        return Read(v, sizeof(T));
    }
    size_t Left() const { return n_ - pos_; }
    size_t Pos() const { return pos_; }
    bool AtEnd() const { return pos_ == n_; }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};
