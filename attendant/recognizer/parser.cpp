// Semantic grammar of a domain: the binary grammar loader and the chart
// reservation. Recognition results do not pass through a parse.
#include <cstdio>
#include <vector>

#include "recog_internal.h"

namespace {

constexpr int kMaxChart = 1 << 24;

int InitChart(SemGrammar* g, int maxSt, int maxBk) {
    // No parse runs over the chart, so a domain without the limits (0) still loads; a
    // negative or huge limit is a reservation that cannot be made.
    if (maxSt < 0 || maxBk < 0 || maxSt > kMaxChart || maxBk > kMaxChart) {
        std::printf("InitChart('%d', '%d') failed !!\n", maxSt, maxBk);
        return 0;
    }
    g->stack.assign(2 * size_t(maxSt), 0);
    g->marks.assign(maxSt, 0);
    g->blocks.assign(maxBk, 0);
    g->work1.assign(1020, 0);
    g->work2.assign(1016, 0);
    g->depth = 0;
    g->nextBlock = 1;
    g->maxSt = maxSt;
    g->maxBk = maxBk;
    g->counter = 1;
    return 1;
}

bool ReadName(ByteReader& r, SemGrammar& g) {
    uint8_t L;
    if (!r.Get(&L)) return false;
    if (g.namePool.size() + L + 1 > size_t(g.nNameUnits)) return false;
    size_t at = g.namePool.size();
    g.namePool.resize(at + L + 1, 0);
    if (!r.Read(&g.namePool[at], 2 * size_t(L))) return false;
    g.symbols.push_back({int32_t(at), -1});
    return true;
}

}  // namespace

int LoadBinaryGrammarMem(const uint8_t* data, size_t size, Domain* d) {
    ByteReader r(data, size);
    SemGrammar g;
    int32_t h[6];
    for (auto& x : h)
        if (!r.Get(&x)) return 0;
    g.nTerm = h[0];
    g.nNonTerm = h[1];
    g.nNameUnits = h[2];
    g.nRules = h[3];
    g.nBodyUnits = h[4];
    g.reserved = h[5];
    // Every symbol takes at least one byte, every rule and body unit four.
    if (g.nTerm < 0 || g.nNonTerm < 0 || g.nNameUnits < 0 || g.nRules < 0 || g.nBodyUnits < 0 ||
        size_t(g.nTerm) + g.nNonTerm > r.Left() || size_t(g.nRules) * 4 > r.Left() ||
        size_t(g.nBodyUnits) * 4 > r.Left() || size_t(g.nNameUnits) > r.Left())
        return 0;
    g.namePool.reserve(g.nNameUnits);
    for (int i = 0; i < g.nTerm; ++i)
        if (!ReadName(r, g)) return 0;
    for (int i = 0; i < g.nNonTerm; ++i) {
        if (!ReadName(r, g)) return 0;
        if (!r.Get(&g.symbols.back().value)) return 0;
    }
    int64_t nSym = int64_t(g.nTerm) + g.nNonTerm;
    g.firstRule.resize(g.nNonTerm);
    g.ruleCount.resize(g.nNonTerm);
    for (int i = 0; i < g.nNonTerm; ++i) {
        int32_t tag;
        uint16_t cnt;
        if (!r.Get(&tag) || !r.Get(&cnt)) return 0;
        g.firstRule[i] = int32_t(g.rules.size());
        g.ruleCount[i] = cnt;
        for (int k = 0; k < cnt; ++k) {
            int32_t n;
            if (!r.Get(&n) || n < 0 || n > 255 || int(g.rules.size()) >= g.nRules ||
                g.bodyPool.size() + n > size_t(g.nBodyUnits))
                return 0;
            g.rules.push_back(
                {uint32_t(n) << 24 | (uint32_t(tag) & 0xffffff), int32_t(g.bodyPool.size())});
            for (int j = 0; j < n; ++j) {
                uint32_t sym;
                if (!r.Get(&sym) || sym >= uint64_t(nSym)) return 0;
                g.bodyPool.push_back(sym);
            }
        }
    }
    if (int(g.rules.size()) != g.nRules || int(g.bodyPool.size()) != g.nBodyUnits) return 0;
    g.termTable.resize(g.nTerm);
    if (!r.Read(g.termTable.data(), 4 * size_t(g.nTerm))) return 0;
    g.loaded = true;
    d->sem = std::move(g);
    return 1;
}

namespace {

int LoadBinaryGrammar(const char* path, Domain* d) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Cannot open the grammar file %s !!\n", path);
        return 0;
    }
    return LoadBinaryGrammarMem(data.data(), data.size(), d);
}

}  // namespace

int InitParser(const char* path, int maxSt, int maxBk, Domain* d) {
    // A file that cannot be opened is a failed load like any other.
    if (!LoadBinaryGrammar(path, d)) {
        std::printf("LoadBinaryGrammar('%s') failed !!\n", path);
        return 0;
    }
    if (!InitChart(&d->sem, maxSt, maxBk)) {
        ReleaseParser(d);
        return 0;
    }
    return 1;
}

void ReleaseParser(Domain* d) { d->sem = SemGrammar(); }
