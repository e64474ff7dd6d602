// Lexicon ("-Lexicon") and look-ahead ("-WLookahead") files for a network.
#include "recognizer/lexwrite.h"

#include <algorithm>
#include <set>

#include "../recog_internal.h"

namespace recogwrite {

// Writes the lexicon and the look-ahead table of a network as byte buffers. The words, with one
// entry added at the end, are built into a tree in a local Domain, then the network and the
// word-to-class map are loaded into the same Domain. The look-ahead table combines them, following
// the arcs of a node to word classes, their words and the first models of those words. All error
// returns come before either buffer is cleared, so a failure leaves both untouched.
common::Status CompileLexicon(const std::vector<std::string>& words, const Bytes& fsn,
                              const Bytes& voc2class, Bytes* lexicon, Bytes* lookahead,
                              int* dropped) {
    int nModels = DictModelCount();
    if (nModels < 1) return common::Error{"no dictionary loaded"};
    if (nModels > 255) return common::Error{"a lexicon holds models below 256 only"};
    if (g_AcModel.nModels == 0) g_AcModel.nModels = nModels;
    InitJitVars();
    Domain d;
    std::vector<const char*> ws;
    for (auto& w : words) ws.push_back(w.c_str());
    ws.push_back("<dfr> <dfr>");
    // Word numbers are stored in 16 bits, and the added entry takes one of them.
    if (words.size() + 1 > 65535) return common::Error{"at most 65534 words"};
    if (!JitBuildLex(int(ws.size()), ws.data(), &d, 0))
        return common::Error{"the lexicon cannot be built (see the messages above)"};
    const Lexicon& lex = d.lex;
    if (dropped) {
        *dropped = 0;
        for (auto& r : lex.words) *dropped += r.empty();
    }
    if (!InitFsnMem(fsn.data(), fsn.size(), 0.0f, &d)) return common::Error{"invalid network"};
    if (!InitVoc2ClassMem(voc2class.data(), voc2class.size(), "voc2class", &d))
        return common::Error{"invalid voc2class map"};
    Bytes& b = *lexicon;
    b.clear();
    Put32(&b, nModels);
    Put32(&b, lex.V);
    Put32(&b, lex.RootN);
    Put32(&b, lex.TreeNdN);
    for (int w = lex.V - 1; w >= 0; --w) {
        const auto& rec = lex.words[w];
        // An empty record is a word that was not built; the single byte 255 holds its place so
        // that the later words still line up.
        if (rec.empty()) {
            b.push_back(255);
            continue;
        }
        int n = rec[0];
        b.push_back(uint8_t(n));
        // The n items are packed two to a byte, rounded up: n = 5 takes 3 bytes, and the text
        // follows them.
        b.insert(b.end(), rec.begin() + 1, rec.begin() + 1 + (n + 1) / 2);
        const char* text = reinterpret_cast<const char*>(rec.data() + 1 + (n + 1) / 2);
        size_t L = std::strlen(text);
        b.push_back(uint8_t(L));
        b.insert(b.end(), text, text + L);
    }
    for (const TreeNode& nd : lex.tree) {
        Put32(&b, int32_t(nd.w & 0xffff0000u));
        Put16(&b, nd.group);
        Put16(&b, nd.childDist);
    }
    for (uint16_t w : lex.wordList) Put16(&b, w);
    b.insert(b.end(), lex.groupMarks.begin(), lex.groupMarks.end());
    // Look-ahead: the first phones of the words each node may be followed by.
    std::vector<int> rank(256, 0);
    // Ranks run from 1, so 0 is free to mean that no root starts with that model.
    for (int r = 1; r <= lex.RootN; ++r) rank[NodeModel(lex.tree[r])] = r;
    auto wordRank = [&](int w) {
        int m = lex.firstModel.empty() ? -1 : lex.firstModel[w];
        return m >= 0 ? rank[m] : 0;
    };
    const Fsn& f = d.fsn;
    Bytes& la = *lookahead;
    la.clear();
    Put32(&la, lex.V);
    Put32(&la, f.nNodes);
    la.push_back(uint8_t(rank[std::min(nModels, 255)]));
    std::vector<std::vector<int>> byClass(f.nClasses + 4);
    for (int w = 0; w + 1 < lex.V; ++w) {
        int nm1 = 0;
        const uint16_t* cls = GetWordClasses(&d, w, &nm1);
        // nm1 is the class count less one, hence the inclusive end.
        for (int k = 0; k <= nm1; ++k)
            if (cls[k] < byClass.size()) byClass[cls[k]].push_back(w);
    }
    for (int n = 0; n < f.nNodes; ++n) {
        std::set<int> classes;
        // A network without arcs sets no limits, so every root is allowed after each node.
        if (f.nArcs == 0) {
            for (int r = 1; r <= lex.RootN; ++r) classes.insert(r);
        } else {
            for (int a = f.firstArc(f, n); a < f.firstArc(f, n + 1); ++a) {
                int lab = f.labelOf(f, f.targetOf(f, a));
                if (lab < int(byClass.size()))
                    for (int w : byClass[lab])
                        if (int r = wordRank(w)) classes.insert(r);
            }
        }
        // The set has merged words with the same first model and sorted the ranks, so the count is
        // followed by distinct ranks in ascending order.
        la.push_back(uint8_t(classes.size()));
        for (int r : classes) la.push_back(uint8_t(r));
    }
    for (int p = 0; p < lex.V; ++p) {
        int m = lex.groupMarks[p];
        la.push_back(m != 0 && m != 255 ? uint8_t(wordRank(lex.wordList[p])) : 0);
    }
    return common::Ok{};
}

}  // namespace recogwrite
