// Frame-synchronous Viterbi beam search over the lexicon tree, attached to
// the grammar network through per-frame LM beams.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "recog_internal.h"
#include "search_internal.h"

SearchShared g_Search;

namespace {

int BitLength(int v) {
    int n = 0;
    while (v > 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Shared maxima over the global file and every domain.
int g_nMaxW = 0, g_nMaxFrame = 0, g_nMaxLmBeam = 0, g_nMaxPr = 0, g_nMaxRootN = 0;

int TakeToken() {
    SearchShared& s = g_Search;
    int k = s.freeHead;
    if (k == 0) return 0;
    s.freeHead = s.tokens[k].next == kNone16 ? 0 : s.tokens[k].next;
    Token& t = s.tokens[k];
    t.score[0] = t.score[1] = t.score[2] = kLogZero;
    t.entry = kLogZero;
    t.dur[0] = t.dur[1] = t.dur[2] = 0;
    t.entryDur = 0;
    t.stamp = kNone16;
    return k;
}

void GiveToken(int k) {
    SearchShared& s = g_Search;
    s.tokens[k].next = s.freeHead ? uint16_t(s.freeHead) : kNone16;
    s.freeHead = k;
}

inline float Leave(int m, int st) { return g_AcModel.trans[size_t(m) * 6 + st * 2 + 1]; }
inline float Stay(int m, int st) { return g_AcModel.trans[size_t(m) * 6 + st * 2]; }
inline float StateScore(int m, int st) { return g_AcModel.stateScore[size_t(m) * 3 + st]; }

inline void MarkModel(int m) {
    AcModel& am = g_AcModel;
    if (m < am.nModels)
        am.active[m] = 1;
    else if (am.fillerModel >= 0)
        am.active[am.fillerModel] = 1;
}

}  // namespace

void SelectBest(const float* keys, uint16_t* index, int lo, int hi, int k) {
    // Quickselect (descending) with median-of-three pivots.
    while (hi > lo) {
        int mid = lo + (hi - lo) / 2;
        auto K = [&](int i) { return keys[index[i]]; };
        if (K(mid) > K(lo)) std::swap(index[mid], index[lo]);
        if (K(hi) > K(lo)) std::swap(index[hi], index[lo]);
        if (K(hi) > K(mid)) std::swap(index[hi], index[mid]);
        // Now K(lo) >= K(mid) >= K(hi): the median sits at mid.
        float pivot = K(mid);
        int i = lo, j = hi;
        while (i <= j) {
            while (K(i) > pivot) ++i;
            while (K(j) < pivot) --j;
            if (i <= j) {
                std::swap(index[i], index[j]);
                ++i;
                --j;
            }
        }
        if (k <= j)
            hi = j;
        else if (k >= i)
            lo = i;
        else
            return;
    }
}

int InitViteFsn(const RecogConfig* cfg, Domain* d) {
    const RecogConfig& g = GlobalConfig();
    SearchSettings ss;
    auto pick = [](int own, int global) { return own > 0 ? own : global; };
    ss.acBeamWidth = pick(cfg->acBeamWidth, g.acBeamWidth);
    ss.lmBeamWidth = pick(cfg->lmBeamWidth, g.lmBeamWidth);
    ss.maxFrame = pick(cfg->maxFrame, g.maxFrame);
    ss.maxPrSize = pick(cfg->maxPrSize, g.maxPrSize);
    ss.acSeedNumber = cfg->acSeedNumber;
    ss.acTopSeed = cfg->acTopSeed;
    ss.acSeedDnStep = cfg->acSeedDnStep;
    ss.acSeedFloor = cfg->acSeedFloor;
    ss.lmBeamDnMask = cfg->lmBeamDnMask;
    ss.lmBeamDnStep = cfg->lmBeamDnStep;
    ss.lmBeamFloor = cfg->lmBeamFloor;
    ss.lmBeamThreshold = cfg->lmBeamThreshold;
    ss.acBeamThreshold = cfg->acBeamThreshold;
    ss.acLatency = cfg->acLatency;
    ss.sdsRate = cfg->sdsRate < 2 ? 1 : cfg->sdsRate;
    ss.minWordDur = cfg->minWordDur;
    ss.enableXPrune = cfg->enableXPrune;
    ss.useDefaultFiller = cfg->useDefaultFiller;
    ss.minFillerScore = cfg->useDefaultFiller == 0 ? -128.0f : cfg->minFillerScore;
    ss.maxFillerScore = cfg->useDefaultFiller == 0 ? -128.0f : cfg->maxFillerScore;
    // The 16-bit token, list and beam indexes bound these.
    if (ss.acBeamWidth < 1 || ss.acBeamWidth > 32767) {
        AsrErr("<AcBeamWidth> must be 1 to 32767 (is %d)", ss.acBeamWidth);
        return 0;
    }
    if (ss.lmBeamWidth < 1 || ss.lmBeamWidth > 32767) {
        AsrErr("<LmBeamWidth> must be 1 to 32767 (is %d)", ss.lmBeamWidth);
        return 0;
    }
    if (ss.maxFrame < 1 || ss.maxFrame > 65534) {
        AsrErr("<MaxFrame> must be 1 to 65534 (is %d)", ss.maxFrame);
        return 0;
    }
    if (ss.maxPrSize < 1 || ss.maxPrSize > 65535) {
        AsrErr("<MaxPrSize> must be 1 to 65535 (is %d)", ss.maxPrSize);
        return 0;
    }
    ss.lmBmBitN = std::max(BitLength(ss.lmBeamWidth - 1), 1);
    ss.lmBmMask = (1u << ss.lmBmBitN) - 1;
    if (d->fsn.expArc + ss.lmBmBitN > 32) {
        std::printf("Insufficient bit memory for Lm-Beam: s32EXP_ARC = %d, s32LmBmBitN = %d\n",
                    d->fsn.expArc, ss.lmBmBitN);
        return 0;
    }
    d->ss = ss;
    d->toneScratch.clear();
    if (cfg->toneRescoreNbest >= 2)
        for (int i = 0; i < cfg->toneRescoreNbest; ++i)
            d->toneScratch.push_back(std::make_unique<NBestEntry>());
    return 1;
}

int InitDmDepSharedMax(const RecogConfig* global) {
    g_nMaxW = std::max(global->acBeamWidth, 0);
    g_nMaxFrame = std::max(global->maxFrame, 0);
    g_nMaxLmBeam = std::max<int>(global->lmBeamWidth, 0);
    g_nMaxPr = std::max(global->maxPrSize, 0);
    g_nMaxRootN = 0;
    return 1;
}

int CkeckSharedMax(const Domain* d) {
    g_nMaxW = std::max(g_nMaxW, d->ss.acBeamWidth);
    g_nMaxFrame = std::max(g_nMaxFrame, d->ss.maxFrame);
    g_nMaxLmBeam = std::max(g_nMaxLmBeam, d->ss.lmBeamWidth);
    g_nMaxPr = std::max(g_nMaxPr, d->ss.maxPrSize);
    g_nMaxRootN = std::max(g_nMaxRootN, d->lex.RootN);
    return 1;
}

int ChkExtDmDepShared() {
    SearchShared& s = g_Search;
    s = SearchShared();
    int W = std::max(g_nMaxW, 1);
    s.nTokens = std::min(2 * W, 65535);
    s.tokens.assign(s.nTokens, Token{});
    s.list[0].assign(2 * W, 0);
    s.list[1].assign(2 * W, 0);
    s.keys.assign(2 * W, 0);
    s.index.assign(2 * W, 0);
    s.maxFrame = std::max(g_nMaxFrame, 1);
    s.beamCap = std::max(g_nMaxLmBeam, 1);
    s.prCap = std::max(g_nMaxPr, 1);
    for (auto& b : s.pr) b.assign(s.prCap, PathRecord{});
    s.prKeys.assign(s.prCap, 0);
    s.prIndex.assign(s.prCap, 0);
    s.beamCount.assign(s.maxFrame, 0);
    s.beam.assign(size_t(s.maxFrame) * s.beamCap, BeamEntry{});
    s.merged.reserve(s.beamCap);
    s.scratchClasses.reserve(256);
    s.rootCap = 0;
    if (!ChkExtBkTraceX(nullptr)) return 0;
    size_t bytes = s.tokens.size() * sizeof(Token) + 4 * W * sizeof(uint32_t) +
                   2 * W * (sizeof(float) + sizeof(uint16_t)) + 2 * s.prCap * sizeof(PathRecord) +
                   s.prCap * 6 + s.maxFrame * 2 + s.beam.size() * sizeof(BeamEntry) +
                   s.bestEntry.size() * 2;
    // Not a debug leftover: one of the start-up lines docs/recognizer.md lists; the console
    // shows by it what the fixed-size search reserved, which a changed configuration moves.
    std::printf("Memory allocated by recognizer is %.2fKB\n", bytes / 1024.0);
    s.ready = true;
    ResetSearch();
    return 1;
}

size_t SearchSharedBytes() {
    const SearchShared& s = g_Search;
    return s.tokens.size() * sizeof(Token) + (s.list[0].size() + s.list[1].size()) * 4 +
           s.keys.size() * 4 + s.index.size() * 2 + 2 * s.prCap * sizeof(PathRecord) + s.prCap * 6 +
           s.beamCount.size() * 2 + s.beam.size() * sizeof(BeamEntry) + s.bestEntry.size() * 2;
}

int ChkExtBkTraceX(const Domain* d) {
    SearchShared& s = g_Search;
    int need = std::max(g_nMaxRootN, d ? d->lex.RootN : 0);
    g_nMaxRootN = need;
    if (s.maxFrame == 0) return 1;  // not allocated yet: sized at start
    if (need + 1 <= s.rootCap && !s.bestEntry.empty()) return 1;
    s.rootCap = need + 1;
    s.bestEntry.assign(size_t(s.maxFrame) * s.rootCap, kNone16);
    return 1;
}

void ReleaseSearchShared() {
    g_Search = SearchShared();
    g_nMaxW = g_nMaxFrame = g_nMaxLmBeam = g_nMaxPr = g_nMaxRootN = 0;
}

void ResetSearch() {
    SearchShared& s = g_Search;
    s.uttValid = false;
    if (!s.ready) return;
    if (g_pCurDomain) {
        auto& tree = g_pCurDomain->lex.tree;
        auto& l = s.list[s.cur];
        for (int i = 0; i < s.nActive; ++i)
            if (l[i] < tree.size()) SetNodeToken(tree[l[i]], 0);
    }
    s.nActive = 0;
    s.cur = 0;
    s.freeHead = s.nTokens > 1 ? 1 : 0;
    for (int k = 1; k < s.nTokens; ++k) {
        s.tokens[k].next = k + 1 < s.nTokens ? uint16_t(k + 1) : kNone16;
        s.tokens[k].prev = k > 1 ? uint16_t(k - 1) : kNone16;
    }
}

namespace {

// Adds node to the new list with a token; 0 when the pool is exhausted.
bool Activate(Domain* d, uint32_t node, int t, int* newCount, uint32_t* newList) {
    TreeNode& nd = d->lex.tree[node];
    int k = NodeToken(nd);
    if (k == 0) {
        k = TakeToken();
        if (k == 0) return false;
        SetNodeToken(nd, k);
    }
    Token& tk = g_Search.tokens[k];
    if (tk.stamp != uint16_t(t)) {
        tk.stamp = uint16_t(t);
        newList[(*newCount)++] = node;
        MarkModel(NodeModel(nd));
    }
    return true;
}

int FirstFrame(const float* x) {
    SearchShared& s = g_Search;
    Domain* d = g_pCurDomain;
    ResetSearch();
    s.frame = 1;
    s.cur = 0;
    s.nActive = 0;
    AcModel& am = g_AcModel;
    const LookAhead& la = d->lkah;
    const Lexicon& lex = d->lex;
    auto node0 = [&](std::vector<int>* cls) {
        if (la.nodeOffset.size() < 2) return;
        for (uint32_t i = la.nodeOffset[0]; i < la.nodeOffset[1]; ++i)
            cls->push_back(la.nodeClasses[i]);
    };
    std::vector<int>& startCls = s.scratchClasses;
    startCls.clear();
    node0(&startCls);
    if (d->ss.sdsRate == 1) {
        std::fill(am.active.begin(), am.active.end(), 0);
        if (am.fillerModel >= 0) am.active[am.fillerModel] = 1;
        for (int c : startCls)
            if (c >= 1 && c <= lex.RootN) MarkModel(NodeModel(lex.tree[c]));
    }
    CalcStateScores(x, d->ss.sdsRate != 1);
    auto start = [&](int c) {
        if (c < 1 || c > lex.RootN) return;
        TreeNode& nd = d->lex.tree[c];
        if (NodeToken(nd)) return;
        int k = TakeToken();
        if (!k) return;
        SetNodeToken(nd, k);
        Token& tk = s.tokens[k];
        tk.score[0] = StateScore(NodeModel(nd), 0);
        tk.dur[0] = 1;
        tk.stamp = 0;
        s.list[0][s.nActive++] = uint32_t(c);
    };
    start(la.fillerClass);
    for (int i = int(startCls.size()) - 1; i >= 0; --i) start(startCls[i]);
    s.beamCount[0] = 0;
    std::fill_n(&s.bestEntry[0], s.rootCap, kNone16);
    s.prBuf = 0;
    s.prCount[0] = s.prCount[1] = 0;
    s.B = d->ss.lmBeamWidth;
    s.S = d->ss.acSeedNumber;
    s.latency = 1;
    s.latencyCount = 0;
    s.sdsCount = 0;
    s.uttValid = true;
    return 0;
}

// The steps of one frame t, in the order StepFrame runs them. Each works on g_Search and
// the current domain; none allocates (real-time: once per 10 ms frame).

// Beam schedule: while the first words are still being found the beams stay wide; after
// that the acoustic seed count and the LM beam narrow step by step towards their floors.
void NarrowBeams(const SearchSettings& ss, int t) {
    SearchShared& s = g_Search;
    if (s.latency == 1) {
        if (s.prCount[s.prBuf] > ss.lmBeamWidth) s.latency = 0;
    } else if (++s.latencyCount > ss.acLatency) {
        s.S = std::max(s.S - ss.acSeedDnStep, ss.acSeedFloor);
        if ((t & ss.lmBeamDnMask) == ss.lmBeamDnMask)
            s.B = std::max(int(int16_t(s.B - ss.lmBeamDnStep)), ss.lmBeamFloor);
    }
}

// State scores of the frame's features, every frame or once per scoring period.
void ScoreStates(const SearchSettings& ss, const float* x) {
    SearchShared& s = g_Search;
    if (ss.sdsRate <= 1 || ++s.sdsCount >= ss.sdsRate) {
        s.sdsCount = 0;
        CalcStateScores(x, ss.sdsRate > 1);
    }
}

// Viterbi update inside each active node's three states, the entry offered to state 0
// included; each node's pruning key goes to s.keys (state 1 in the first step, else 2).
void UpdateNodes(const Lexicon& lex, int t, const uint32_t* act, int nAct) {
    SearchShared& s = g_Search;
    for (int i = 0; i < nAct; ++i) {
        const TreeNode& nd = lex.tree[act[i]];
        Token& tk = s.tokens[NodeToken(nd)];
        int m = NodeModel(nd);
        for (int st = 2; st >= 1; --st) {
            float from = tk.score[st - 1] + Leave(m, st - 1), own = tk.score[st] + Stay(m, st);
            if (own <= from) {
                tk.score[st] = from + StateScore(m, st);
                tk.dur[st] = uint16_t(tk.dur[st - 1] + 1);
            } else {
                tk.score[st] = own + StateScore(m, st);
                tk.dur[st] = uint16_t(tk.dur[st] + 1);
            }
        }
        float own = tk.score[0] + Stay(m, 0);
        if (tk.entry <= own) {
            tk.score[0] = own + StateScore(m, 0);
            tk.dur[0] = uint16_t(tk.dur[0] + 1);
        } else {
            tk.score[0] = tk.entry + StateScore(m, 0);
            tk.dur[0] = uint16_t(tk.entryDur + 1);
        }
        tk.entry = kLogZero;
        s.keys[i] = t == 1 ? tk.score[1] : tk.score[2];
        s.index[i] = uint16_t(i);
    }
}

// Acoustic pruning: the best s.S nodes (and among them the best acTopSeed) move to the front
// of s.index. Returns how many are kept.
int PruneNodes(const SearchSettings& ss, int nAct) {
    SearchShared& s = g_Search;
    int n = nAct;
    if (n > s.S) {
        SelectBest(s.keys.data(), s.index.data(), 0, n - 1, s.S - 1);
        n = std::max(s.S, 0);
    }
    if (ss.acTopSeed > 0 && ss.acTopSeed < n)
        SelectBest(s.keys.data(), s.index.data(), 0, n - 1, ss.acTopSeed - 1);
    return n;
}

// This frame's path records, written into the buffer the previous frame did not use.
struct WordEndRecords {
    PathRecord* records;
    int count;
    int cap;         // the domain's <MaxPrSize>, bounded by the shared buffer
    uint16_t token;  // token of the word-end node being recorded
    uint16_t dur;    // its word duration in frames

    // False when the buffer is full.
    bool Add(float score, int w, uint32_t packed) {
        if (count >= cap) return false;
        PathRecord& r = records[count];
        r.score = score;
        r.own = uint16_t(count);
        r.word = uint16_t(w);
        r.packed = packed;
        r.token = token;
        r.dur = dur;
        ++count;
        return true;
    }
};

// A word that started in the first frame enters the grammar from its start state.
bool RecordFirstWord(Domain* d, int w, int c, float exit, WordEndRecords* rec) {
    const uint32_t bits = d->ss.lmBmBitN;
    const uint32_t startState = uint32_t(d->fsn.nArcs);
    uint32_t x2 = 0;
    if (c == kClassFiller) return rec->Add(exit, w, startState << bits);
    if (FsnFindArc(d, startState, c, &x2) == 0.0f) return rec->Add(exit, w, x2 << bits);
    return true;
}

// A word of class c continues each LM-beam entry of its start frame along the grammar arcs
// that accept the class (a filler stays in the entry's state).
bool RecordFollowingWord(Domain* d, int w, int c, float base, const BeamEntry* prev, int nE,
                         WordEndRecords* rec) {
    const SearchSettings& ss = d->ss;
    const Fsn& f = d->fsn;
    const uint32_t bits = ss.lmBmBitN;
    for (int e = nE - 1; e >= 0; --e) {
        uint32_t se = prev[e].packed >> bits;
        if (c == kClassFiller) {
            if (ss.useDefaultFiller == 2) {
                uint32_t dummy;
                if (f.targetOf && f.nArcs > 0 && f.targetOf(f, int(se)) != 0 &&
                    FsnFindArc(d, se, kClassEnd, &dummy) != 0.0f)
                    continue;
            }
            if (!rec->Add(base + prev[e].score, w, se << bits | uint32_t(e))) return false;
            continue;
        }
        int len = f.shCnt.empty() ? 1 : std::max<int>(f.shCnt[se], 1);
        for (int a = int(se) + len - 1; a >= int(se); --a) {
            uint32_t x2;
            if (FsnFindArc(d, uint32_t(a), c, &x2) != 0.0f) continue;
            float arc = f.nArcs > 0 ? f.step * f.prob[a] + f.offset : 0.0f;
            if (!rec->Add(base + prev[e].score + arc, w, x2 << bits | uint32_t(e))) return false;
        }
    }
    return true;
}

// Path records of every word (and every class of the word) that ends in one word-end node.
bool RecordWordEnds(Domain* d, int t, uint32_t node, WordEndRecords* rec) {
    SearchShared& s = g_Search;
    const SearchSettings& ss = d->ss;
    const Lexicon& lex = d->lex;
    const TreeNode& nd = lex.tree[node];
    if (nd.group == kNone16) return true;
    int k = NodeToken(nd);
    const Token& tk = s.tokens[k];
    int p = nd.group;
    bool fillerGroup = lex.wordList[p] == lex.V - 1;
    const float thr = ss.lmBeamThreshold * float(t + 1);
    if (!(tk.score[2] > thr) || !(tk.score[2] > kLogZero) ||
        !(fillerGroup || tk.dur[2] >= ss.minWordDur))
        return true;
    int ws = t - tk.dur[2];
    float exit = tk.score[2] + Leave(NodeModel(nd), 2);
    float base = 0;
    int nE = 0;
    const BeamEntry* prev = nullptr;
    if (ws >= 0) {
        int g = d->lkah.groupClass[p];
        uint16_t best = s.bestEntry[size_t(ws) * s.rootCap + g];
        if (best == kNone16) return true;
        prev = &s.beam[size_t(ws) * s.beamCap];
        base = exit - prev[best].score;
        nE = s.beamCount[ws];
    }
    rec->token = uint16_t(k);
    rec->dur = tk.dur[2];
    for (int wi = lex.groupMarks[p] - 1; wi >= 0; --wi) {
        int w = lex.wordList[p + wi];
        int nm1 = 0;
        const uint16_t* cls = GetWordClasses(d, w, &nm1);
        for (int ci = nm1; ci >= 0; --ci) {
            bool room = ws < 0 ? RecordFirstWord(d, w, cls[ci], exit, rec)
                               : RecordFollowingWord(d, w, cls[ci], base, prev, nE, rec);
            if (!room) return false;
        }
    }
    return true;
}

// Word ends of the kept nodes into path records; false when the records overflow.
bool RecordAllWordEnds(Domain* d, int t, const uint32_t* act, int n, WordEndRecords* rec) {
    const uint16_t* index = g_Search.index.data();
    for (int j = 0; j < n; ++j)
        if (!RecordWordEnds(d, t, act[index[j]], rec)) return false;
    return true;
}

// LM beam: the best s.B path records (one per word and grammar state with cross-word pruning)
// become frame t's beam entries. Returns the entry count; *best is the best entry, -1 if none.
int KeepLmBeam(const SearchSettings& ss, int t, int nb, int nPr, int* best) {
    SearchShared& s = g_Search;
    const PathRecord* pr = s.pr[nb].data();
    const uint32_t bits = ss.lmBmBitN;
    s.prCount[nb] = nPr;
    int kept = nPr;
    for (int i = 0; i < nPr; ++i) {
        s.prKeys[i] = pr[i].score;
        s.prIndex[i] = uint16_t(i);
    }
    if (nPr > s.B) {
        SelectBest(s.prKeys.data(), s.prIndex.data(), 0, nPr - 1, s.B - 1);
        kept = s.B;
    }
    auto& out = s.merged;  // reserved for the widest beam: no allocation here
    out.clear();
    if (ss.enableXPrune) {
        for (int i = kept - 1; i >= 0; --i) {
            const PathRecord& r = pr[s.prIndex[i]];
            uint32_t st = r.packed >> bits;
            bool found = false;
            for (auto& o : out) {
                const PathRecord& q = pr[o];
                if (q.word == r.word && (q.packed >> bits) == st) {
                    if (r.score > q.score) o = s.prIndex[i];
                    found = true;
                    break;
                }
            }
            if (!found) out.push_back(s.prIndex[i]);
        }
    } else {
        for (int i = 0; i < kept; ++i) out.push_back(s.prIndex[i]);
    }
    BeamEntry* be = &s.beam[size_t(t) * s.beamCap];
    int nBeam = std::min<int>(int(out.size()), s.beamCap);
    *best = -1;
    for (int i = 0; i < nBeam; ++i) {
        const PathRecord& r = pr[out[i]];
        be[i] = BeamEntry{r.score, r.word, r.dur, r.packed};
        if (*best < 0 || r.score > be[*best].score) *best = i;
    }
    s.beamCount[t] = uint16_t(nBeam);
    s.prBuf = nb;
    return nBeam;
}

// Best-entry table of frame t: for each first phone of a word, the beam entry a word
// starting after this frame continues (the best one whose grammar state allows it).
void FillBestEntries(const Domain* d, int t, int nBeam, int best) {
    SearchShared& s = g_Search;
    const Fsn& f = d->fsn;
    const LookAhead& la = d->lkah;
    const uint32_t bits = d->ss.lmBmBitN;
    const BeamEntry* be = &s.beam[size_t(t) * s.beamCap];
    uint16_t* tab = &s.bestEntry[size_t(t) * s.rootCap];
    std::fill_n(tab, s.rootCap, kNone16);
    if (best >= 0 && la.fillerClass > 0 && la.fillerClass < s.rootCap)
        tab[la.fillerClass] = uint16_t(best);
    for (int i = nBeam - 1; i >= 0; --i) {
        uint32_t st = be[i].packed >> bits;
        int len = f.shCnt.empty() ? 1 : std::max<int>(f.shCnt[st], 1);
        for (int a = int(st) + len - 1; a >= int(st); --a) {
            int tn = f.nArcs > 0 ? f.targetOf(f, a) : 0;
            if (tn + 1 >= int(la.nodeOffset.size())) continue;
            for (uint32_t q = la.nodeOffset[tn]; q < la.nodeOffset[tn + 1]; ++q) {
                int g = la.nodeClasses[q];
                if (tab[g] == kNone16 || be[tab[g]].score < be[i].score) tab[g] = uint16_t(i);
            }
        }
    }
}

// Word starts (roots offered their best entry) and propagation of the kept nodes into
// their children, all into the other active list, at most <AcBeamWidth> nodes. Returns the
// new list's length; s.cur then names the new list.
int PropagateTokens(Domain* d, int t, const uint32_t* act, int n) {
    SearchShared& s = g_Search;
    const Lexicon& lex = d->lex;
    const BeamEntry* be = &s.beam[size_t(t) * s.beamCap];
    const uint16_t* tab = &s.bestEntry[size_t(t) * s.rootCap];
    s.cur ^= 1;
    uint32_t* nl = s.list[s.cur].data();
    int newCount = 0;
    const int W = d->ss.acBeamWidth;
    for (int r = lex.RootN; r >= 1; --r) {
        uint16_t e = r < s.rootCap ? tab[r] : kNone16;
        if (e == kNone16 || newCount >= int(s.list[s.cur].size())) continue;
        if (!Activate(d, uint32_t(r), t, &newCount, nl)) continue;
        Token& tk = s.tokens[NodeToken(lex.tree[r])];
        tk.entry = be[e].score;
        tk.entryDur = 0;
    }
    for (int j = 0; j < n && newCount < W; ++j) {
        uint32_t node = act[s.index[j]];
        if (!Activate(d, node, t, &newCount, nl)) continue;
        const TreeNode& nd = lex.tree[node];
        const Token& ptk = s.tokens[NodeToken(nd)];
        if (!(ptk.score[2] > kLogZero)) continue;
        float out2 = ptk.score[2] + Leave(NodeModel(nd), 2);
        int nc = NodeChildren(nd);
        uint32_t c0 = node + nd.childDist;
        for (int c = nc - 1; c >= 0 && newCount < W; --c) {
            if (!Activate(d, c0 + c, t, &newCount, nl)) break;
            Token& ct = s.tokens[NodeToken(lex.tree[c0 + c])];
            ct.entry = out2;
            ct.entryDur = ptk.dur[2];
        }
    }
    return newCount;
}

// Nodes of the old list that were not kept give their tokens back.
void ReleaseTokens(Lexicon& lex, int t, const uint32_t* old, int nOld) {
    SearchShared& s = g_Search;
    for (int i = 0; i < nOld; ++i) {
        TreeNode& nd = lex.tree[old[i]];
        int k = NodeToken(nd);
        if (k && s.tokens[k].stamp != uint16_t(t)) {
            GiveToken(k);
            SetNodeToken(nd, 0);
        }
    }
}

// One frame t = s.frame. Returns 1 to stop.
int StepFrame(const float* x) {
    SearchShared& s = g_Search;
    Domain* d = g_pCurDomain;
    const SearchSettings& ss = d->ss;
    const int t = s.frame;
    if (t >= ss.maxFrame || t >= s.maxFrame) return 1;
    NarrowBeams(ss, t);
    ScoreStates(ss, x);
    const uint32_t* act = s.list[s.cur].data();
    const int nAct = s.nActive;
    UpdateNodes(d->lex, t, act, nAct);
    const int n = PruneNodes(ss, nAct);
    const int nb = s.prBuf ^ 1;  // this frame's record buffer
    WordEndRecords rec{s.pr[nb].data(), 0, std::min(ss.maxPrSize, s.prCap), 0, 0};
    if (!RecordAllWordEnds(d, t, act, n, &rec)) {
        AsrErr("PR size overflow, LM-beam is too wide");
        return 1;
    }
    int best = -1;
    const int nBeam = KeepLmBeam(ss, t, nb, rec.count, &best);
    FillBestEntries(d, t, nBeam, best);
    const int newCount = PropagateTokens(d, t, act, n);
    ReleaseTokens(d->lex, t, act, nAct);
    s.nActive = newCount;
    s.frame = t + 1;
    return 0;
}

}  // namespace

int ViteFsnTxCnBmA(const float* const* frames, int nFrames, int bFirstFrame) {
    if (!g_pCurDomain || !g_Search.ready) {
        AsrErr("ViteFsnTxCnBmA(): current domain is null");
        return 1;
    }
    int i = 0;
    if (bFirstFrame && nFrames > 0) {
        FirstFrame(frames[0]);
        g_Search.stopped = false;
        i = 1;
    } else if (!g_Search.uttValid || g_Search.stopped) {
        // No utterance on this domain, or it has ended: later frames (such as
        // the front-end's flushed ones) must not touch its results.
        return 1;
    }
    for (; i < nFrames; ++i)
        if (StepFrame(frames[i])) {
            g_Search.stopped = true;
            return 1;
        }
    return 0;
}
