// Finite-state grammar over word classes: "fsn.bin", "voc2class.bin", the
// class file and the lookups the search uses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recog_internal.h"

namespace {

// Accessor variants: class label in the node word or in its own array.
int LabelPacked(const Fsn& f, int node) { return int(uint64_t(f.nodeWord[node]) >> f.expArc); }
int LabelSeparate(const Fsn& f, int node) { return f.nodeClass[node]; }
int FirstPacked(const Fsn& f, int node) { return int(f.nodeWord[node] & f.arcMask); }
int FirstSeparate(const Fsn& f, int node) { return int(f.nodeWord[node]); }
int Target(const Fsn& f, int arc) { return int(f.arcOut[arc]); }

}  // namespace

int InitFsnMem(const uint8_t* data, size_t size, float lmWeight, Domain* d) {
    ByteReader r(data, size);
    Fsn f;
    auto fail = [&]() {
        std::printf("Something wrong in InitFsn()!!\n");
        return 0;
    };
    int32_t v[6];
    float step, offset;
    for (auto& x : v)
        if (!r.Get(&x)) return fail();
    if (!r.Get(&step) || !r.Get(&offset)) return fail();
    f.arcWidth = v[0];
    f.classBits = v[1];
    f.expArc = v[2];
    f.nNodes = v[3];
    f.nClasses = v[4];
    f.nArcs = v[5];
    if (f.classBits < 1 || f.classBits > 16 || f.expArc < 1 || f.expArc > 32 || f.nNodes < 1 ||
        f.nClasses < 0 || f.nClasses > 65535 - 4 || f.nArcs < 0)
        return fail();
    f.separateClass = f.classBits + f.expArc > 32;
    f.arcMask = f.expArc >= 32 ? 0xffffffffu : (1u << f.expArc) - 1;
    size_t tw = f.arcWidth <= 16 ? 2 : 4;
    size_t need = 4 * (size_t(f.nNodes) + 1) + size_t(f.nArcs) * (2 + tw) +
                  (f.separateClass ? 2 * (size_t(f.nNodes) + 1) : 0);
    if (need > r.Left()) return fail();
    if (f.nArcs > 0 && uint64_t(f.nArcs) > f.arcMask) return fail();
    f.step = (1 + lmWeight) * step;
    f.offset = (1 + lmWeight) * offset;
    f.nodeWord.resize(f.nNodes + 1);
    f.shCnt.resize(f.nArcs + 1);
    f.prob.resize(f.nArcs + 1);
    f.arcOut.resize(f.nArcs + 1);
    if (!r.Read(f.nodeWord.data(), 4 * (size_t(f.nNodes) + 1)) ||
        !r.Read(f.shCnt.data(), f.nArcs) || !r.Read(f.prob.data(), f.nArcs))
        return fail();
    for (int a = 0; a < f.nArcs; ++a) {
        if (tw == 2) {
            uint16_t t;
            if (!r.Get(&t)) return fail();
            f.arcOut[a] = t;
        } else if (!r.Get(&f.arcOut[a])) {
            return fail();
        }
    }
    f.shCnt[f.nArcs] = 1;  // sentinel: the utterance start
    f.prob[f.nArcs] = 255;
    f.arcOut[f.nArcs] = 0;
    if (f.separateClass) {
        f.nodeClass.resize(f.nNodes + 1);
        if (!r.Read(f.nodeClass.data(), 2 * (size_t(f.nNodes) + 1))) return fail();
    }
    f.labelOf = f.separateClass ? LabelSeparate : LabelPacked;
    f.firstArc = f.separateClass ? FirstSeparate : FirstPacked;
    f.targetOf = Target;
    // The lookups binary-search and follow run markers: check the whole net.
    int maxLabel = f.nClasses + 3;
    if (f.nArcs > 0) {
        if (f.firstArc(f, 0) != 0 || f.firstArc(f, f.nNodes) != f.nArcs) return fail();
        for (int a = 0; a < f.nArcs; ++a)
            if (f.arcOut[a] >= uint32_t(f.nNodes)) return fail();
        for (int n = 0; n < f.nNodes; ++n) {
            int lo = f.firstArc(f, n), hi = f.firstArc(f, n + 1);
            if (hi < lo || hi > f.nArcs || f.labelOf(f, n) > maxLabel) return fail();
            for (int a = lo; a < hi; ++a) {
                if (f.arcOut[a] >= uint32_t(f.nNodes)) return fail();
                int lab = f.labelOf(f, f.arcOut[a]);
                if (a > lo && lab > f.labelOf(f, f.arcOut[a - 1])) return fail();
                bool sameAsPrev = a > lo && lab == f.labelOf(f, f.arcOut[a - 1]);
                int m = f.shCnt[a];
                if (!sameAsPrev) {
                    // A run head: its length must cover exactly the equal labels.
                    if (m < 1 || a + m > hi) return fail();
                    for (int k = 1; k < m; ++k)
                        if (f.labelOf(f, f.arcOut[a + k]) != lab || f.shCnt[a + k] != -k)
                            return fail();
                    if (a + m < hi && f.labelOf(f, f.arcOut[a + m]) == lab) return fail();
                }
            }
        }
        if (f.labelOf(f, f.nNodes) > maxLabel) return fail();
    }
    f.loaded = true;
    d->fsn = std::move(f);
    return 1;
}

int InitFsn(const char* path, float lmWeight, Domain* d) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Warning: cannot open the FSN language model file: %s !!\n", path);
        return 0;
    }
    return InitFsnMem(data.data(), data.size(), lmWeight, d);
}

int InitVoc2ClassMem(const uint8_t* data, size_t size, const char* name, Domain* d) {
    ByteReader r(data, size);
    int32_t bits;
    if (!r.Get(&bits)) return 0;
    if (bits != d->fsn.classBits) {
        std::printf("Error: format mismatch between file fsn.bin and voc2class.bin\n");
        return 0;
    }
    int V = d->lex.V;
    if (V < 1) return 0;
    Voc2Class m;
    m.direct.assign(2 * size_t(V), 0);
    m.nCls.assign(V, 0);
    m.wordMulti.assign(V, UINT32_MAX);
    bool constrained = d->fsn.nArcs > 0;
    int maxClass = d->fsn.nClasses + 3;
    auto invalid = [&]() {
        std::printf("Error: invalid file format detected in %s !!\n", name);
        return 0;
    };
    // Checked on its own, before the map is indexed by the id.
    auto outside = [&](uint16_t w) {
        if (w < V) return false;
        std::printf("Error: word id %u is outside the vocabulary of %d words in %s !!\n",
                    unsigned(w), V, name);
        return true;
    };
    auto badClass = [&](uint16_t c) {
        return constrained && (c < kClassFirstUser || c > maxClass);
    };
    int nRead = 0;
    for (int k = 1; k <= 2; ++k) {
        uint16_t cnt;
        if (!r.Get(&cnt)) return 0;
        for (int i = 0; i < cnt; ++i) {
            uint16_t w, c[2] = {0, 0};
            if (!r.Get(&w)) return 0;
            for (int j = 0; j < k; ++j)
                if (!r.Get(&c[j])) return 0;
            if (outside(w)) return 0;
            if (m.nCls[w] || badClass(c[0]) || (k == 2 && badClass(c[1]))) return invalid();
            if (w == V - 1) {
                std::printf("Error: mismatch voc number, filler must be the last voc word!!\n");
                return 0;
            }
            m.nCls[w] = uint8_t(k);
            m.direct[2 * w] = c[0];
            m.direct[2 * w + 1] = c[1];
            ++nRead;
        }
    }
    m.nMulti = V - 1 - nRead;
    if (m.nMulti > 0) {
        m.multiIdx.assign(m.nMulti + 1, 0);
        size_t poolCap = 64 * size_t(m.nMulti);
        int placed = 0;
        for (int k = 3; !r.AtEnd(); ++k) {
            uint16_t cnt;
            if (!r.Get(&cnt)) return 0;
            for (int i = 0; i < cnt; ++i) {
                if (placed >= m.nMulti || m.pool.size() + k > poolCap || k > 64) {
                    std::printf("Fatal error in InitVoc2Class(): \n");
                    std::printf("nPosMeta = %d, nPosMulCla = %d, u16SetN = %d\n", placed,
                                int(m.pool.size()), k);
                    return 0;
                }
                uint16_t w;
                if (!r.Get(&w)) return 0;
                if (outside(w)) return 0;
                if (m.nCls[w]) return invalid();
                if (w == V - 1) {
                    std::printf("Error: mismatch voc number, filler must be the last voc word!!\n");
                    return 0;
                }
                m.multiIdx[placed] = uint32_t(m.pool.size());
                m.wordMulti[w] = uint32_t(placed);
                m.nCls[w] = uint8_t(std::min(k, 255));
                for (int j = 0; j < k; ++j) {
                    uint16_t c;
                    if (!r.Get(&c)) return 0;
                    if (badClass(c)) return invalid();
                    m.pool.push_back(c);
                }
                ++placed;
                ++nRead;
            }
        }
        m.multiIdx[placed] = uint32_t(m.pool.size());
        if (placed != m.nMulti) {
            std::printf("Error: inconsistency detected in file %s !!\n", name);
            return 0;
        }
        m.pool.shrink_to_fit();
    }
    if (nRead != V - 1) {
        std::printf("Error: mismatch voc number, filler must be the last voc word!!\n");
        return 0;
    }
    m.nCls[V - 1] = 1;
    m.direct[2 * (V - 1)] = kClassFiller;
    m.nMulti = std::max(m.nMulti, 0);
    m.loaded = true;
    d->v2c = std::move(m);
    return 1;
}

int InitVoc2Class(const char* path, Domain* d) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Warning: cannot open the Voc-2-Class Map file: %s !!\n", path);
        return 0;
    }
    return InitVoc2ClassMem(data.data(), data.size(), path, d);
}

int LoadClassMem(const char* text, size_t size, const char* name, Domain* d) {
    int total = d->fsn.nClasses + 4;
    std::vector<std::string> names(total);
    names[1] = "START";
    names[2] = "END";
    names[3] = "#";
    std::string s(text, size);
    size_t pos = 0;
    int records = 0;
    auto skipBlank = [&]() {
        while (pos < s.size() && std::strchr(" \t\r\n\v\f", s[pos]) && s[pos]) ++pos;
    };
    for (;;) {
        skipBlank();
        size_t st = pos;
        if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
        size_t digits = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == digits) break;
        long id = std::strtol(s.substr(st, pos - st).c_str(), nullptr, 10);
        skipBlank();
        size_t ns = pos;
        while (pos < s.size() && !std::strchr(" \t\r\n\v\f", s[pos])) ++pos;
        if (pos == ns) break;
        std::string nm = s.substr(ns, pos - ns);
        if (id < 0 || id >= total) {
            std::printf("Error: Class ID overflow in %s\n", name);
            return 0;
        }
        if (!names[id].empty()) {
            std::printf("Error: '%s' and '%s' have the same index!!\n", names[id].c_str(),
                        nm.c_str());
            return 0;
        }
        names[id] = nm;
        ++records;
    }
    if (records != d->fsn.nClasses) std::printf("Class number mismatch in class files: %s\n", name);
    d->classNames = std::move(names);
    return 1;
}

int LoadClass(const char* path, Domain* d) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Cannot open class file %s\n", path);
        return 0;
    }
    return LoadClassMem(reinterpret_cast<const char*>(data.data()), data.size(), path, d);
}

int LoadFSN(const RecogConfig* cfg, Domain* d) {
    bool ok = InitFsn(cfg->ngramLm.c_str(), cfg->lmWeight, d) &&
              InitVoc2Class(cfg->voc2Class.c_str(), d) &&
              (cfg->classFile.empty() || LoadClass(cfg->classFile.c_str(), d));
    if (!ok) {
        std::printf("LoadFSN() failed\n");
        return 0;
    }
    const Fsn& f = d->fsn;
    if (f.nArcs > 0) {
        const Voc2Class& m = d->v2c;
        int pool = int(m.pool.size());
        std::printf("\nInformation from LoadFSN():\n");
        std::printf("  Voc size is %d\n", d->lex.V);
        std::printf("  Class number is %d (not including START, END, FILLER)\n", f.nClasses);
        std::printf("  The number of words that map to more than 3 classes is %d\n", m.nMulti);
        std::printf("  The size of array pu16MultiCla for the '3-class-above' words is %d\n", pool);
        std::printf("  Memory required by the map 'voc2class' is %d bytes.\n\n",
                    (m.nMulti > 0 ? 2 * m.nMulti + 2 : 0) + 2 * (pool + 2 + 2 * d->lex.V));
        std::printf("  FSN node # = %d\n", f.nNodes);
        std::printf("  FSN arc # = %d\n", f.nArcs);
        std::printf("  Memory required by the FSN, w/ prob. info, is %d bytes.\n\n",
                    (f.arcWidth <= 16 ? 4 : 6) * f.nArcs + 36 + 4 * f.nNodes +
                        (f.separateClass ? 2 + 2 * f.nNodes : 0));
    }
    return 1;
}

int JitCreateVoc2Class(Domain* d) {
    int V = d->lex.V;
    Voc2Class m;
    m.direct.assign(2 * size_t(V), 0);
    m.nCls.assign(V, 1);
    m.wordMulti.assign(V, UINT32_MAX);
    for (int w = 0; w < V - 1; ++w) m.direct[2 * w] = kClassFirstUser;
    m.direct[2 * (V - 1)] = kClassFiller;
    m.loaded = true;
    d->v2c = std::move(m);
    return 1;
}

void ReleaseFsn(Domain* d) {
    d->fsn = Fsn();
    d->v2c = Voc2Class();
    d->classNames.clear();
}

const uint16_t* GetWordClasses(const Domain* d, int word, int* nMinus1) {
    static const uint16_t kAny = kClassFirstUser;
    const Voc2Class& m = d->v2c;
    if (d->fsn.nArcs == 0 || !m.loaded || word < 0 || word >= int(m.nCls.size())) {
        *nMinus1 = 0;
        if (m.loaded && word >= 0 && word < int(m.nCls.size()) && word == int(m.nCls.size()) - 1)
            return &m.direct[2 * word];  // the filler stays the filler
        return &kAny;
    }
    if (m.wordMulti[word] != UINT32_MAX) {
        uint32_t k = m.wordMulti[word];
        *nMinus1 = int(m.multiIdx[k + 1] - m.multiIdx[k]) - 1;
        return &m.pool[m.multiIdx[k]];
    }
    *nMinus1 = std::max(int(m.nCls[word]) - 1, 0);
    return &m.direct[2 * word];
}

float FsnFindArc(const Domain* d, uint32_t state, int classId, uint32_t* nextState) {
    const Fsn& f = d->fsn;
    if (f.nArcs == 0) {
        *nextState = 0;
        return 0.0f;
    }
    int node = f.targetOf(f, int(state));
    int lo = f.firstArc(f, node), hi = f.firstArc(f, node + 1) - 1;
    while (lo <= hi) {  // labels descend along the arcs
        int mid = (lo + hi) / 2;
        int lab = f.labelOf(f, f.targetOf(f, mid));
        if (lab == classId) {
            int head = f.shCnt[mid] <= 0 ? mid + f.shCnt[mid] : mid;
            *nextState = uint32_t(head);
            return 0.0f;
        }
        if (lab > classId)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return kLogZero;
}

float FsnArcInRange(const Domain* d, uint32_t state, uint32_t arc) {
    const Fsn& f = d->fsn;
    if (f.nArcs == 0) return 0.0f;
    int node = f.targetOf(f, int(state));
    return int(arc) >= f.firstArc(f, node) && int(arc) < f.firstArc(f, node + 1) ? 0.0f : kLogZero;
}
