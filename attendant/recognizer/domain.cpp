// Start-up, the domain registry, the current-domain switch and the run-time
// (JIT) vocabulary with its pronunciation expansion.
#include <strings.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recog_internal.h"

Domain* g_pCurDomain = nullptr;

namespace {

RecogConfig g_GlobalCfg;
int g_nFeatureDimN = 0;
bool g_bToneModel = false;
const RecogToneHooks* g_pToneHooks = nullptr;
int g_nDomainCapacity = 0;
int g_nDomains = 0;
std::vector<Domain*> g_StaticList;  // head first
std::vector<Domain*> g_JitList;     // head first

Domain* FindIn(const std::vector<Domain*>& list, const char* name) {
    for (Domain* d : list)
        if (d->name == name) return d;
    return nullptr;
}

const char* CurName() { return g_pCurDomain ? g_pCurDomain->name.c_str() : ""; }

// Makes d current; the old domain's active nodes give back their tokens.
void SwapInDomain(Domain* d) {
    if (g_pCurDomain) ResetSearch();
    g_pCurDomain = d;
    ResetSearch();
}

int LoadDomainDep(const RecogConfig& cfg, Domain* d) {
    if (cfg.toneRescoreNbest >= 2 && !g_bToneModel) {
        AsrErr("Please specify -ToneModel in the global cfg, or do not use <ToneRescoreNbest>");
        return 0;
    }
    if (!LoadLexicon(cfg.lexicon.c_str(), d)) {
        AsrErr("LoadLexicon() failed");
        return 0;
    }
    if (!LoadFSN(&cfg, d)) {
        AsrErr("LoadFSN() failed");
        return 0;
    }
    if (!LoadLkAh(cfg.wLookahead.c_str(), d)) {
        AsrErr("LoadLkAh() failed");
        return 0;
    }
    if (!InitViteFsn(&cfg, d)) {
        AsrErr("InitViteFsn() failed");
        return 0;
    }
    if (!cfg.cm.empty() &&
        !LoadMultiCM(cfg.cm.c_str(), cfg.rejectRaw, cfg.cmwDev2Mk, cfg.mkCmTuner, d)) {
        AsrErr("LoadMultiCM() failed");
        return 0;
    }
    if (!cfg.grammar.empty() &&
        !InitParser(cfg.grammar.c_str(), cfg.maxChartSt, cfg.maxChartBk, d)) {
        AsrErr("InitParser() failed");
        return 0;
    }
    return 1;
}

void CopyDomainSettings(const RecogConfig& cfg, Domain* d) {
    d->confPattern = cfg.confPattern;
    d->rejectRaw = cfg.rejectRaw;
    d->rejectNorm = cfg.rejectNorm;
    d->rejectNorm2 = 2 * cfg.rejectNorm;
    d->confScale = cfg.confScale;
    d->cmPolicyByWord = cfg.cmPolicyByWord;
    d->cmMargin = cfg.cmMargin;
    d->toneRescoreNbest = cfg.toneRescoreNbest;
    d->toneRescoreWeight = cfg.toneRescoreWeight;
    d->jitExclusiveFilter = cfg.jitExclusiveFilter;
}

int InitDmIndeps(const char* globalPath) {
    g_GlobalCfg = RecogConfig();
    if (!ParseConfigFsnRecognizer(globalPath, &g_GlobalCfg)) {
        AsrErr("ParseConfigFsnRecognizer() failed");
        return 0;
    }
    // LoadDomainIndep: acoustic model, tone model, dictionary.
    bool ok = true;
    if (!LoadAcousticModelC(&g_GlobalCfg)) {
        AsrErr("LoadAcousticModelC() failed");
        ok = false;
    }
    if (ok) g_AcModel.mBias = g_GlobalCfg.mBias;
    if (ok && !g_GlobalCfg.toneModel.empty()) {
        if (!g_pToneHooks || !g_pToneHooks->init ||
            !g_pToneHooks->init(g_GlobalCfg.toneModel.c_str(), g_GlobalCfg.maxFrame)) {
            AsrErr("InitToneRecog() failed");
            ok = false;
        } else {
            g_bToneModel = true;
        }
    }
    if (ok && !LoadDictBin(g_GlobalCfg.dict.c_str(), 0)) {
        AsrErr("LoadDictBin() failed");
        ok = false;
    }
    if (!ok) {
        AsrErr("LoadDomainIndep() failed");
        return 0;
    }
    return 1;
}

// "Domain %s loaded successfully." is not a debug leftover: with the error log, it is how
// the console tells which domains came up (docs/recognizer.md lists the start-up lines).
int InitDmDeps(const MasterConfig& m) {
    SetDomainCapacity(m.nMaxDomain);
    if (!InitDmDepSharedMax(&g_GlobalCfg)) return 0;
    for (int i = m.nStatic - 1; i >= 0; --i) {
        if (DoLoadAndRegStaticDomain(m.staticCfg[i].c_str(), m.staticName[i].c_str()) != 1)
            AsrErr("DoLoadAndRegStaticDomain() failed");
        else
            std::printf("Domain %s loaded successfully.\n", m.staticName[i].c_str());
    }
    if (!InitJitVars()) {
        AsrErr("InitJitVars() failed");
        return 0;
    }
    for (int i = m.nJit - 1; i >= 0; --i) {
        if (DoLoadAndRegJitDomain(m.jitCfg[i].c_str(), m.jitName[i].c_str()) != 1)
            AsrErr("DoLoadAndRegJitDomain() failed");
        else
            std::printf("Domain %s loaded successfully.\n", m.jitName[i].c_str());
    }
    if (!ChkExtDmDepShared()) {
        AsrErr("ChkExtDmDepShared() failed");
        return 0;
    }
    return 1;
}

}  // namespace

void RegisterToneHooks(const RecogToneHooks* hooks) {
    g_pToneHooks = hooks && hooks->version == kRecogToneHooksVersion ? hooks : nullptr;
}

const RecogConfig& GlobalConfig() { return g_GlobalCfg; }
bool ToneModelLoaded() { return g_bToneModel && g_pToneHooks; }
const RecogToneHooks* ActiveToneHooks() { return g_bToneModel ? g_pToneHooks : nullptr; }

void SetDomainCapacity(int n) { g_nDomainCapacity = n; }

int InitFsnRecognizer(const char* masterPath, int nFeatureDimN) {
    BuildAsrErrLogPath();
    std::setlocale(LC_ALL, "");
    if (g_nDomains || g_AcModel.nModels) ReleaseFsnRecognizer();  // a second start begins anew
    MasterConfig m;
    if (!ParseMasterConfig(masterPath, &m)) {
        AsrErr("ParseMasterConfig() failed");
        return 0;
    }
    g_nFeatureDimN = nFeatureDimN;
    g_AcModel.nDim = nFeatureDimN;
    if (!InitDmIndeps(m.cfgGlobal.c_str())) {
        AsrErr("InitDmIndeps() failed");
        ReleaseFsnRecognizer();
        return 0;
    }
    if (!InitDmDeps(m)) {
        AsrErr("InitDmDeps() failed");
        ReleaseFsnRecognizer();
        return 0;
    }
    if (!SetDefaultDomain(m.defaultDomain.c_str())) {
        AsrErr("SetDefaultDomain() failed");
        ReleaseFsnRecognizer();
        return 0;
    }
    return 1;
}

int FeatureDimOfRecognizer() { return g_nFeatureDimN; }

int DoLoadAndRegStaticDomain(const char* cfgPath, const char* name) {
    if (g_nDomains >= g_nDomainCapacity) {
        AsrErr("REG_DOMAIN_FULL");
        return -2;
    }
    auto d = std::make_unique<Domain>();
    d->name = name;
    RecogConfig cfg;
    if (!ParseConfigFsnRecognizer(cfgPath, &cfg)) {
        AsrErr("ParseConfigFsnRecognizer(%s) failed", cfgPath);
        return -3;
    }
    CopyDomainSettings(cfg, d.get());
    if (!LoadDomainDep(cfg, d.get())) {
        AsrErr("LoadDomainDep(%s) failed", name);
        return -4;
    }
    if (!CkeckSharedMax(d.get())) {
        AsrErr("CkeckSharedMax() failed");
        return -1;
    }
    g_StaticList.insert(g_StaticList.begin(), d.release());
    ++g_nDomains;
    return 1;
}

int DoLoadAndRegJitDomain(const char* cfgPath, const char* name) {
    if (g_nDomains >= g_nDomainCapacity) {
        AsrErr("DoLoadAndRegJitDomain: REG_DOMAIN_FULL");
        return -2;
    }
    auto d = std::make_unique<Domain>();
    d->name = name;
    d->jit = true;
    RecogConfig cfg;
    bool ok = true;
    if (!ParseConfigFsnRecognizer(cfgPath, &cfg)) {
        AsrErr("JitInitLexIndep()::ParseConfigFsnRecognizer() failed");
        ok = false;
    }
    if (ok) CopyDomainSettings(cfg, d.get());
    if (ok && cfg.toneRescoreNbest >= 2 && !g_bToneModel) {
        AsrErr("Please specify -ToneModel in the global cfg, or do not use <ToneRescoreNbest>");
        ok = false;
    }
    if (ok && !InitFsn(cfg.ngramLm.c_str(), cfg.lmWeight, d.get())) {
        AsrErr("JitInitLexIndep()::InitFsn() failed");
        ok = false;
    }
    if (ok && !cfg.classFile.empty() && !LoadClass(cfg.classFile.c_str(), d.get())) {
        AsrErr("JitInitLexIndep()::JitCreateClass() failed");
        ok = false;
    }
    if (ok && !InitViteFsn(&cfg, d.get())) {
        AsrErr("JitInitLexIndep()::InitViteFsn() failed");
        ok = false;
    }
    if (ok && !CkeckSharedMax(d.get())) {
        AsrErr("JitInitLexIndep()::CkeckSharedMax() failed");
        ok = false;
    }
    if (!ok) {
        AsrErr("JitInitLexIndep(%s) failed", name);
        return -4;
    }
    g_JitList.insert(g_JitList.begin(), d.release());
    ++g_nDomains;
    return 1;
}

int SetCurDomain(const char* name) {
    if (!name) return 0;
    if (g_pCurDomain && g_pCurDomain->name == name) return 1;
    Domain* d = FindIn(g_StaticList, name);
    if (!d) {
        AsrErr("Unregistered domian id: %s  Current domain is %s", name, CurName());
        return 0;
    }
    SwapInDomain(d);
    return 1;
}

int SetJitDomain(int nWords, const char** prons, const char** semantics, float rejectRaw,
                 const char* name) {
    Domain* d = name ? FindIn(g_JitList, name) : nullptr;
    if (!d) {
        AsrErr("Unregistered domian id: %s   Current domain is %s", name ? name : "", CurName());
        return 0;
    }
    if (nWords < 1) {
        if (d->lex.V == 0) {
            AsrErr("JIT is not ready: need vocabulary");
            return 0;
        }
        if (d == g_pCurDomain) return 1;
        AsrErr("different gramar, same voc");
        return 0;
    }
    if (!SetJitVoc(nWords, prons, semantics, rejectRaw, d)) {
        // The vocabulary is built aside, so the current domain still works.
        AsrErr("SetJitVoc() failed");
        return 0;
    }
    SwapInDomain(d);
    return 1;
}

int SetJitVoc(int n, const char** prons, const char** semantics, float rejectRaw, Domain* d) {
    // Build into a staging domain; d changes only when every step succeeded.
    Domain stage;
    stage.fsn.nNodes = d->fsn.nNodes;
    stage.fsn.loaded = d->fsn.loaded;
    stage.jitExclusiveFilter = d->jitExclusiveFilter;
    std::vector<std::string> expanded, expandedSem;
    if (!ExpandJitVoc(prons, semantics, n, &expanded, &expandedSem, &stage)) {
        AsrErr("ExpandJitVoc() failed");
        return 0;
    }
    std::vector<const char*> words;
    for (auto& e : expanded) words.push_back(e.c_str());
    words.push_back("<dfr> <dfr>");
    if (!JitBuildLex(int(words.size()), words.data(), &stage, 0)) {
        AsrErr("JitBuildLex() failed");
        return 0;
    }
    if (!JitCreateVoc2Class(&stage)) {
        AsrErr("JitCreateVoc2Class() failed");
        return 0;
    }
    if (!JitCreateLkAh(&stage)) {
        AsrErr("JitCreateLkAh() failed");
        return 0;
    }
    if (!ChkExtBkTraceX(&stage)) {
        AsrErr("ChkExtBkTraceX() failed");
        return 0;
    }
    if (d == g_pCurDomain) ResetSearch();
    d->nSource = n;
    d->lex = std::move(stage.lex);
    d->v2c = std::move(stage.v2c);
    d->lkah = std::move(stage.lkah);
    d->semantics = std::move(expandedSem);  // JitCreateSemantic
    d->semantics.resize(expanded.size());
    d->jitMap = std::move(stage.jitMap);
    d->jitUsed = std::move(stage.jitUsed);
    d->rejectRaw = rejectRaw;
    if (d == g_pCurDomain) ResetSearch();
    return 1;
}

namespace {

constexpr size_t kMaxExpanded = 65534;  // variant numbers are 16 bits, one kept for the filler
constexpr size_t kMaxPauseGaps = 3;

// A toned Mandarin syllable, said with its neighbours as one unit.
bool IsSyllable(const std::string& t) { return !t.empty() && t.back() >= '1' && t.back() <= '5'; }

// Not a unit of speech: the filler, the empty variant or the silence itself.
bool IsSpecial(const std::string& t) {
    return t.empty() || t[0] == '<' || t == "-epslon-" || t == "/sil/";
}

// An English word: not a phone name, the filler or a toned Mandarin syllable.
bool IsEnglishWord(const std::string& t) { return !IsSpecial(t) && t[0] != '/' && !IsSyllable(t); }

// A caller may pause between the words of a name ("front ... left"); without a
// silence there, the words' own phones have to stretch over the pause, and the
// name scores below others that fit the rest worse. Every gap between two
// English words may hold one silence model, and so may a "__" between two
// phones (where a contact's pronunciation text joins two words): a variant of
// up to kMaxPauseGaps such gaps gets every combination, while the budget
// lasts. Not between the syllables of a Mandarin name, said as one unit:
// there the extra branches doubled the search's time and gained nothing.
void AddPauseVariants(std::vector<std::string>* variants, size_t* budget) {
    std::vector<std::string> out;
    for (const std::string& v : *variants) {
        out.push_back(v);
        std::vector<bool> marked;
        const std::vector<std::string> toks = SplitPronTokens(v, &marked);
        std::vector<size_t> gaps;
        for (size_t k = 0; k + 1 < toks.size(); ++k) {
            const bool words = IsEnglishWord(toks[k]) && IsEnglishWord(toks[k + 1]);
            const bool mark = marked[k] && !IsSpecial(toks[k]) && !IsSpecial(toks[k + 1]) &&
                              !IsSyllable(toks[k]) && !IsSyllable(toks[k + 1]);
            if (words || mark) gaps.push_back(k);
        }
        if (gaps.empty() || gaps.size() > kMaxPauseGaps) continue;
        const unsigned combos = (1u << gaps.size()) - 1;
        if (combos > *budget) continue;
        *budget -= combos;
        for (unsigned mask = 1; mask <= combos; ++mask) {
            std::string p;
            for (size_t k = 0, g = 0; k < toks.size(); ++k) {
                p += (k ? "_" : "") + toks[k];
                if (g < gaps.size() && gaps[g] == k && (mask >> g++ & 1)) p += "_/sil/";
            }
            out.push_back(std::move(p));
        }
    }
    *variants = std::move(out);
}

}  // namespace

int ExpandJitVoc(const char** prons, const char** semantics, int n,
                 std::vector<std::string>* expanded, std::vector<std::string>* expandedSem,
                 Domain* d) {
    d->jitMap.clear();
    d->jitUsed.clear();
    if (n > 65535) {
        AsrErr("Memory allocation failed");
        return 0;
    }
    std::vector<std::vector<std::string>> perEntry(n);
    size_t plain = 0;
    for (int i = n - 1; i >= 0; --i)
        if (prons && prons[i]) plain += ExtractVariants(prons[i], &perEntry[i]);
    // Pauses only where the dictionary has the silence model, and never at the
    // cost of a vocabulary that fits without them.
    if (FindWordPron(u"/sil/", nullptr) && plain <= kMaxExpanded) {
        size_t budget = kMaxExpanded - plain;
        for (auto& v : perEntry) AddPauseVariants(&v, &budget);
    }
    std::vector<uint16_t> map;
    for (int i = 0; i < n; ++i)
        for (auto& v : perEntry[i]) {
            expanded->push_back(v);
            expandedSem->push_back(semantics && semantics[i] ? semantics[i] : "");
            map.push_back(uint16_t(i));
        }
    if (expanded->size() > kMaxExpanded) {
        AsrErr("Memory allocation failed");
        expanded->clear();
        expandedSem->clear();
        return 0;
    }
    if (d->jitExclusiveFilter > 0) {
        d->jitMap = std::move(map);
        d->jitUsed.assign(n, 0);
    }
    return 1;
}

// --- Extract: "(a b)" alternatives, "[a]" optional groups ------------------------

namespace {

constexpr int kExtractStack = 2048;
constexpr int kExtractVariants = 2048;
constexpr size_t kExtractStore = 1024;
constexpr int kEps = -1;

bool IsBracket(const std::string& t) {
    return t.size() == 1 && (t[0] == '(' || t[0] == ')' || t[0] == '[' || t[0] == ']');
}

}  // namespace

int ExtractVariants(const char* text, std::vector<std::string>* out) {
    out->clear();
    std::vector<std::string> toks;
    for (const char* p = text; *p;) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            ++p;
        } else if (c == '(' || c == ')' || c == '[' || c == ']') {
            toks.emplace_back(1, c);
            ++p;
        } else {
            const char* s = p;
            while (*p && !std::strchr(" \t\n()[]", *p)) ++p;
            toks.emplace_back(s, p);
        }
    }
    size_t store = std::strlen("-epslon-") + 1;
    for (auto& t : toks) store += t.size() + 1;
    if (store > kExtractStore) {
        std::printf("Extract() failed: pronunciation text too long (%zu bytes, at most %zu)\n",
                    store, kExtractStore);
        return 0;
    }
    auto fail = [&](const char* msg) {
        std::printf("%s", msg);
        std::printf("Extract() failed: ");
        for (auto& t : toks) std::printf("%s ", t.c_str());
        std::printf("\n");
        out->clear();
        return 0;
    };
    using List = std::vector<int>;  // token occurrence indexes, kEps for the marker
    std::vector<List> stack;
    std::vector<List> done;
    List all(toks.size());
    for (size_t i = 0; i < toks.size(); ++i) all[i] = int(i);
    stack.push_back(all);
    auto push = [&](List l) {
        if (stack.size() >= size_t(kExtractStack)) return false;
        stack.push_back(std::move(l));
        return true;
    };
    while (!stack.empty()) {
        List l = std::move(stack.back());
        stack.pop_back();
        int np = 0, nq = 0, ns = 0, nt = 0;
        int close = -1;
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] == kEps) continue;
            char c = IsBracket(toks[l[i]]) ? toks[l[i]][0] : 0;
            np += c == '(';
            nq += c == ')';
            ns += c == '[';
            nt += c == ']';
            if (close < 0 && (c == ')' || c == ']')) close = int(i);
        }
        if (np + ns == 0 && nq + nt == 0) {
            if (done.size() >= size_t(kExtractVariants))
                return fail("Extract(): too many variants\n");
            done.push_back(std::move(l));
            continue;
        }
        if (np != nq || ns != nt) return fail("ScanLocate(): Syntax error!!\n");
        int open = -1;
        for (int i = close - 1; i >= 0; --i)
            if (l[i] != kEps && IsBracket(toks[l[i]]) &&
                (toks[l[i]][0] == '(' || toks[l[i]][0] == '[')) {
                open = i;
                break;
            }
        char cc = toks[l[close]][0];
        if (open < 0 || (toks[l[open]][0] == '(') != (cc == ')'))
            return fail("ScanLocate(): Syntax error!!\n");
        List prefix(l.begin(), l.begin() + open), inner(l.begin() + open + 1, l.begin() + close),
            suffix(l.begin() + close + 1, l.end());
        auto join = [&](const List& mid) {
            List r = prefix;
            r.insert(r.end(), mid.begin(), mid.end());
            r.insert(r.end(), suffix.begin(), suffix.end());
            return r;
        };
        if (cc == ')') {
            if (inner.empty()) return fail("Syntax error !!\n");
            for (int t : inner)
                if (!push(join(List{t}))) return fail("PushStk() : Stack Full\n");
        } else {
            if (!push(join(List{kEps})) || !push(join(inner)))
                return fail("PushStk() : Stack Full\n");
        }
    }
    // Drop the markers, then duplicates (keeping the last generated), newest first.
    for (auto& l : done) {
        List k;
        for (int t : l)
            if (t != kEps) k.push_back(t);
        if (k.empty()) k.push_back(kEps);
        l = std::move(k);
    }
    for (int i = int(done.size()) - 1; i >= 0; --i) {
        bool dup = false;
        for (size_t j = i + 1; j < done.size() && !dup; ++j) dup = done[j] == done[i];
        if (dup) continue;
        std::string s;
        for (int t : done[i]) {
            if (!s.empty()) s += ' ';
            s += t == kEps ? std::string("-epslon-") : toks[t];
        }
        out->push_back(std::move(s));
    }
    return int(out->size());
}

int Extract(const char* text, char*** variants) {
    *variants = nullptr;
    if (!text) return 0;
    std::vector<std::string> v;
    int n = ExtractVariants(text, &v);
    if (n <= 0) return 0;
    char** arr = static_cast<char**>(std::calloc(n, sizeof(char*)));
    if (!arr) return 0;
    for (int i = 0; i < n; ++i) arr[i] = strdup(v[i].c_str());
    *variants = arr;
    return n;
}

void FreeExtract(char** variants, int n) {
    if (!variants) return;
    for (int i = 0; i < n; ++i) std::free(variants[i]);
    std::free(variants);
}

int GetNextDomain(int* iter, char* nameOut) {
    nameOut[0] = 0;
    int total = int(g_StaticList.size() + g_JitList.size());
    if (total == 0 || *iter == -2 || *iter < -2) {
        *iter = -2;
        return 0;
    }
    int pos = *iter == -1 ? 0 : *iter;
    if (pos >= total) {
        *iter = -2;
        return 0;
    }
    Domain* d =
        pos < int(g_StaticList.size()) ? g_StaticList[pos] : g_JitList[pos - g_StaticList.size()];
    std::snprintf(nameOut, kPathMax, "%s", d->name.c_str());
    *iter = pos + 1 < total ? pos + 1 : -2;
    return 1;
}

int SetDefaultDomain(const char* name) {
    if (Domain* d = FindIn(g_StaticList, name)) {
        SwapInDomain(d);
        return 1;
    }
    if (Domain* d = FindIn(g_JitList, name)) {
        // Sample names, so the domain works before the contacts arrive.
        static const char* kProns[] = {"wang2 xiao3 ming2", "li3 mei3 hua2", "zhang1 jian4 guo2"};
        static const char* kSems[] = {"<\xa4\xfd\xa4\x70\xa9\xfa>", "<\xa7\xf5\xac\xfc\xb5\xd8>",
                                      "<\xb1\x69\xab\xd8\xb0\xea>"};
        if (!SetJitVoc(3, kProns, kSems, -4.2f, d)) {
            AsrErr("SetJitVoc() failed");
            return 0;
        }
        SwapInDomain(d);
        return 1;
    }
    AsrErr("Unregistered domian id: %s", name);
    return 0;
}

void FreeDomain(Domain* d) {
    if (!d) return;
    if (d == g_pCurDomain) {
        ResetSearch();
        g_pCurDomain = nullptr;
    }
    ReleaseParser(d);
    ReleaseFsn(d);
    delete d;
}

void ReleaseDomains() {
    for (Domain* d : g_StaticList) FreeDomain(d);
    for (Domain* d : g_JitList) FreeDomain(d);
    g_StaticList.clear();
    g_JitList.clear();
    g_nDomains = 0;
}

int ReleaseFsnRecognizer() {
    ReleaseSearchShared();
    g_pCurDomain = nullptr;
    ReleaseDomains();
    ReleaseJitVars();
    if (g_bToneModel && g_pToneHooks && g_pToneHooks->release) g_pToneHooks->release();
    g_bToneModel = false;
    ReleaseAcousticModel();
    ReleaseDictBin();
    return 1;
}
