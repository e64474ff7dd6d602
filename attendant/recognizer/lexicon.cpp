// Lexicon tree: the linear breadth-first tree of phones, its two files and
// the run-time build from word strings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recog_internal.h"

namespace {

// Chooses which of a BuildNode's four child lists a new child joins, and through that the order of
// siblings in the linear tree. ReleaseJitVars empties it, and JitBuildLex fills it again when it
// finds it empty.
std::vector<uint8_t> g_ModelBucket;  // sibling bucket per model (InitHash)
// JitCreateLkAh clears and refills this table for the lexicon at hand. Class 0 stands for a model
// that starts no word.
std::vector<uint8_t> g_ModelClass;   // model -> look-ahead class (nModels + 1)

// The classic 15-bit linear congruential generator, so sibling order is the
// same on every platform.
struct Rand15 {
    // Starting from zero gives each InitHash call the same sequence, so a rebuilt table equals the
    // earlier one for the same model count.
    uint32_t x = 0;
    int Next() {
        x = x * 214013u + 2531011u;
        return int((x >> 16) & 0x7fff);
    }
};

// Fills at least 256 entries, so the models 0 to 255 that JitBuildLex accepts can index the table
// even when the acoustic model has fewer.
int InitHash() {
    int n = g_AcModel.nModels + 1;
    g_ModelBucket.assign(std::max(n, 256), 0);
    Rand15 r;
    // The integer division gives 0 for draws up to 10922, 1 up to 21844, 2 up to 32766 and 3 for
    // 32767 alone.
    for (auto& b : g_ModelBucket) b = uint8_t(3 * r.Next() / 32767);
    return 1;
}

constexpr size_t kMaxHomophones = 254;  // words ending at one node
// The silence a pause variant holds between two words: not part of the text
// callers see.
constexpr std::string_view kPauseToken = "/sil/";

// Node of the tree while words are being inserted. Links are indexes into the nodes vector, not
// pointers, because the vector moves its elements as it grows. A node where a word ends may still
// have children, since one word's phones can be the start of another's.
struct BuildNode {
    int model = 0;
    std::vector<int> buckets[4];  // children, by bucket
    int leaf = -1;
    std::vector<uint16_t> words;  // homophones ending here
    int index = -1;               // linear position
};

}  // namespace

// Cuts at spaces and underscores and drops empty pieces. When marked is given it grows in step
// with the result, one flag per token, and a double underscore after a token sets its flag: "a__b"
// gives the tokens a and b with the flags true and false.
std::vector<std::string> SplitPronTokens(std::string_view text, std::vector<bool>* marked) {
    std::vector<std::string> toks;
    if (marked) marked->clear();
    size_t s = 0;
    // k runs one past the end so that the last token is closed without a separator after it.
    for (size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] != ' ' && text[k] != '_') continue;
        if (k > s) {
            toks.emplace_back(text.substr(s, k - s));
            if (marked) marked->push_back(false);
        } else if (marked && k < text.size() && text[k] == '_' && k > 0 && text[k - 1] == '_' &&
                   !toks.empty()) {
            marked->back() = true;
        }
        s = k + 1;
    }
    return toks;
}

// Sizes both tables from the acoustic model's nModels, so that model has to be in place before the
// call.
int InitJitVars() {
    g_ModelClass.assign(size_t(std::max(g_AcModel.nModels + 1, 256)), 0);
    if (!InitHash()) {
        AsrErr("InitHash() failed");
        return 0;
    }
    return 1;
}

// Building stays possible afterwards: JitBuildLex refills the bucket table, and JitCreateLkAh
// restores the class table to 256 entries.
void ReleaseJitVars() {
    g_ModelClass.clear();
    g_ModelBucket.clear();
}

// Turns n pronunciation strings into a lexicon in three passes: insert each word's phones into a
// tree of BuildNodes, lay that tree out breadth first, then list the words by the node they end
// at. The last string is the filler and has to resolve. Another word that cannot be resolved keeps
// its index with an empty record, so word numbers still match the caller's array.
int JitBuildLex(int n, const char** words, Domain* d, int cmFlag) {
    (void)cmFlag;
    // The old lexicon goes first: a failed build leaves none behind.
    d->lex = Lexicon();
    // The work goes into a local lexicon that is moved into the domain as the last step, so an
    // early return leaves the domain with the empty one.
    Lexicon lex;
    if (n < 1) {
        AsrErr("Memory allocation error");
        return 0;
    }
    if (n > 65535) {  // word-list positions are 16 bits
        AsrErr("Error: voc too large!!\n");
        AsrErr("WordIndexing()");
        return 0;
    }
    if (g_ModelBucket.empty()) InitHash();
    lex.V = n;
    lex.words.assign(n, {});
    std::vector<BuildNode> nodes(1);
    std::vector<int> leaves;
    std::vector<std::vector<uint8_t>> tones(n);
    for (int i = 0; i < n; ++i) {
        std::string w = words[i] ? words[i] : "";
        const std::vector<std::string> toks = SplitPronTokens(w);
        std::vector<int> phones;
        std::vector<uint8_t> tone;
        bool ok = !toks.empty();
        for (auto& t : toks) {
            std::u16string wt(t.begin(), t.end());
            // Where char is signed, the copy widens byte 0xE9 to 0xFFE9; this brings it back to
            // 0x00E9 for the dictionary lookup.
            for (auto& c : wt) c = char16_t(uint8_t(c));
            uint8_t tn = 0;
            const DictEntry* e = FindWordPron(wt.c_str(), &tn);
            if (!e) {
                AsrErr("Warning: illegal word '%s' was ignored", t.c_str());
                ok = false;
                break;
            }
            for (int k = 0; k < e->pronLen; ++k) {
                int m = DictPronModel(e, k);
                // The tree stores a node's model in 8 bits, so a larger index has no place in it.
                if (m < 0 || m > 255) {
                    AsrErr("Warning: illegal word '%s' was ignored", t.c_str());
                    ok = false;
                    break;
                }
                phones.push_back(m);
            }
            if (!ok) break;
            tone.push_back(tn);
        }
        // A word needs at least one phone: with none it would end at the root, and phones[0] below
        // would not exist.
        if (ok && phones.empty()) ok = false;
        if (!ok) {
            // The n-best code knows the filler by its position V - 1, so the build cannot go on
            // without this word.
            if (i == n - 1) {
                AsrErr("JitBuildLex(): the filler word '%s' cannot be resolved", w.c_str());
                return 0;
            }
            continue;
        }
        std::string text;
        if (i == n - 1) {
            text = "<#>";
        } else {
            // Tokens are joined again with single underscores and without pauses: "a /sil/ b"
            // becomes "a_b". A word made of pauses alone keeps one as its text.
            for (auto& t : toks)
                if (t != kPauseToken) text += (text.empty() ? "" : "_") + t;
            if (text.empty()) text = kPauseToken;
        }
        // LoadLexiconMem reads a text length from one byte, and the build keeps to the same limit.
        // A longer text ends the build, whereas an unresolved word is just skipped.
        if (text.size() > 255) {
            AsrErr("Error: word length is too long: %s", text.c_str());
            AsrErr("EmbedToneInfo()");
            return 0;
        }
        // Tone record: all tokens toned 1..5, else none.
        bool allToned = tone.size() <= 128;
        // One token without a tone from 1 to 5 takes the tones from the whole word, and its record
        // then has a tone count of 0.
        for (uint8_t t : tone) allToned &= t >= 1 && t <= 5;
        // LexTreeInsertOneWord
        int cur = 0;
        for (int m : phones) {
            int found = -1;
            for (int b = 0; b < 4 && found < 0; ++b)
                for (int c : nodes[cur].buckets[b])
                    if (nodes[c].model == m) found = c;
            // Words with the same opening phones share nodes; a new node is made only where they
            // part.
            if (found < 0) {
                found = int(nodes.size());
                nodes.emplace_back();
                nodes[found].model = m;
                // The mask keeps the index inside the four buckets. nodes[cur] is looked up afresh
                // because emplace_back may have moved the elements.
                nodes[cur].buckets[g_ModelBucket[m] & 3].push_back(found);
            }
            cur = found;
        }
        BuildNode& leaf = nodes[cur];
        // A full node refuses the word alone, as an unknown word is dropped: failing the
        // build would keep every new name of the vocabulary from being recognised for the
        // sake of one that could not be told from the others anyway. At most 254 words, as a
        // group mark of 255 means "not a group's first position" to the look-ahead and the
        // lexicon loader, which would lose a group of 255.
        if (leaf.words.size() >= kMaxHomophones) {
            AsrErr("Warning: more than %zu homophones of '%s', the word was ignored",
                   kMaxHomophones, text.c_str());
            continue;
        }
        // leaves keeps the order in which nodes received their first word, and the word list below
        // follows it.
        if (leaf.leaf < 0) {
            leaf.leaf = int(leaves.size());
            leaves.push_back(cur);
        }
        leaf.words.push_back(uint16_t(i));
        // The record is a tone count, the tones two to a byte with the earlier one in the high
        // half, the text and a zero. Tones 3, 4, 1 give the bytes 3, 0x34, 0x10 before the text.
        std::vector<uint8_t> rec;
        uint8_t nt = allToned ? uint8_t(tone.size()) : 0;
        rec.push_back(nt);
        for (int k = 0; k < nt; k += 2)
            rec.push_back(uint8_t(tone[k] << 4 | (k + 1 < nt ? tone[k + 1] : 0)));
        rec.insert(rec.end(), text.begin(), text.end());
        rec.push_back(0);
        lex.words[i] = std::move(rec);
        // Holds the word's first model, not a tone; it stays empty for a word that was dropped.
        tones[i] = {uint8_t(phones[0])};
    }
    // LinearizeLexicon: breadth first; siblings by bucket, last inserted first.
    std::vector<int> order;
    std::deque<int> q{0};
    nodes[0].index = 0;
    order.push_back(0);
    std::vector<int> firstChild(nodes.size(), 0), nChild(nodes.size(), 0);
    // A node's children are appended together when it leaves the queue, so they take consecutive
    // positions and a start and a count are enough to find them.
    while (!q.empty()) {
        int c = q.front();
        q.pop_front();
        firstChild[c] = int(order.size());
        for (int b = 0; b < 4; ++b)
            for (auto it = nodes[c].buckets[b].rbegin(); it != nodes[c].buckets[b].rend(); ++it) {
                nodes[*it].index = int(order.size());
                order.push_back(*it);
                q.push_back(*it);
                ++nChild[c];
            }
    }
    lex.TreeNdN = int(order.size());
    lex.tree.assign(order.size(), TreeNode{});
    for (size_t k = 0; k < order.size(); ++k) {
        int c = order[k];
        // The count is stored in 8 bits, while models 0 to 255 would allow 256 different children.
        if (nChild[c] > 255) {
            AsrErr("Error: a tree node has %d children (at most 255)", nChild[c]);
            AsrErr("LinearizeLexicon()");
            return 0;
        }
        // The link is relative: a node at position 4 whose children start at 9 stores 5. The
        // root's children start at 1, and even a childless root stores 1, the value LoadLexiconMem
        // demands.
        int dist = nChild[c] ? firstChild[c] - int(k) : (c == 0 ? 1 : 0);
        if (dist > 65535) {
            AsrErr("Error: s32Shift=%d, the dist. between parent and child is too large!!\n", dist);
            AsrErr("LinearizeLexicon()");
            return 0;
        }
        // The child count fills the top byte and the model the next: 3 children and model 18 give
        // 0x03120000.
        lex.tree[k].w = uint32_t(nChild[c]) << 24 | uint32_t(c == 0 ? 0 : nodes[c].model) << 16;
        lex.tree[k].group = kNone16;
        lex.tree[k].childDist = uint16_t(dist);
    }
    // WordIndexing: homophone groups in leaf order.
    lex.wordList.assign(n, kNone16);
    lex.groupMarks.assign(n, 0);
    int pos = 0;
    // Nodes ending words {4, 7} and {2} give the word list 4, 7, 2, the marks 2, 255, 1 and the
    // groups 0 and 2. Dropped words leave unused entries with mark 0 at the end.
    for (int l : leaves) {
        auto& ws = nodes[l].words;
        lex.tree[nodes[l].index].group = uint16_t(pos);
        for (size_t k = 0; k < ws.size(); ++k) {
            lex.wordList[pos + k] = ws[k];
            lex.groupMarks[pos + k] = k == 0 ? uint8_t(ws.size()) : 255;
        }
        pos += int(ws.size());
    }
    lex.RootN = NodeChildren(lex.tree[0]);
    // Remember every word's first model for the look-ahead.
    lex.firstModel.assign(n, -1);
    for (int i = 0; i < n; ++i)
        if (!tones[i].empty()) lex.firstModel[i] = tones[i][0];
    d->lex = std::move(lex);
    return 1;
}

// Builds a look-ahead that rules out nothing by grammar: each node but node 1 admits each class.
// It reads the domain's lexicon and its node count, so both must be set first.
int JitCreateLkAh(Domain* d) {
    LookAhead la;
    const Lexicon& lex = d->lex;
    if (g_ModelClass.size() < 256) g_ModelClass.assign(256, 0);
    std::fill(g_ModelClass.begin(), g_ModelClass.end(), 0);
    // The root's children sit at tree positions 1 to RootN, so that position doubles as the class
    // number and fits a byte.
    for (int r = 1; r <= lex.RootN; ++r) g_ModelClass[NodeModel(lex.tree[r])] = uint8_t(r);
    la.fillerClass = g_ModelClass[std::min(g_AcModel.nModels, 255)];
    la.groupClass.assign(lex.V, 0);
    for (int p = 0; p < lex.V; ++p)
        if (lex.groupMarks[p] != 255 && lex.groupMarks[p] != 0) {
            int w = lex.wordList[p];
            int m = lex.firstModel.empty() ? -1 : lex.firstModel[w];
            // Words of one group share their phones, so the first word's model answers for the
            // group. Without firstModel the class is 0.
            la.groupClass[p] = m >= 0 ? g_ModelClass[m] : 0;
        }
    int nNodes = std::max(d->fsn.nNodes, 1);
    la.nodeOffset.assign(nNodes + 1, 0);
    // Node k owns the entries from nodeOffset[k] up to nodeOffset[k + 1]. With RootN = 3 and three
    // nodes the offsets are 0, 3, 3, 6, which leaves node 1 an empty range.
    for (int k = 0; k < nNodes; ++k) {
        la.nodeOffset[k] = uint32_t(la.nodeClasses.size());
        if (k == 1) continue;
        for (int r = 1; r <= lex.RootN; ++r) la.nodeClasses.push_back(uint8_t(r));
    }
    la.nodeOffset[nNodes] = uint32_t(la.nodeClasses.size());
    la.loaded = true;
    d->lkah = std::move(la);
    return 1;
}

// Reads four counts, the word records, the tree, the word list and the group marks, and checks
// them before the domain is touched. On failure the domain keeps the lexicon it had.
int LoadLexiconMem(const uint8_t* data, size_t size, Domain* d) {
    ByteReader r(data, size);
    int32_t nModels, V, RootN, TreeNdN;
    if (!r.Get(&nModels) || !r.Get(&V) || !r.Get(&RootN) || !r.Get(&TreeNdN)) return 0;
    if (nModels != g_AcModel.nModels) {
        std::printf("Mismatched model # detected in ASR config file and createlex config file\n");
        return 0;
    }
    // Not a debug leftover: the console's record of which lexicon a domain loaded, a
    // start-up line docs/recognizer.md lists.
    std::printf("## voc=%d, RootN=%d, TreeNdN=%d ##\n", V, RootN, TreeNdN);
    auto bad = [](const char* what) {
        std::printf("Invalid lexicon: %s\n", what);
        return 0;
    };
    if (V < 1 || V > 65535 || TreeNdN < 1 || RootN < 0 || RootN > 255 || RootN >= TreeNdN)
        return bad("counts out of range");
    // Every node takes 8 bytes and every word at least 3 more (list, mark, record).
    if (size_t(TreeNdN) * 8 + size_t(V) * 4 > r.Left()) return 0;
    Lexicon lex;
    lex.V = V;
    lex.RootN = RootN;
    lex.TreeNdN = TreeNdN;
    lex.words.assign(V, {});
    // Records are stored from the last word down to the first.
    for (int w = V - 1; w >= 0; --w) {
        uint8_t n;
        if (!r.Get(&n)) return 0;
        // A count of 255 stands for a word without a record; it stays empty, as a dropped word
        // does in JitBuildLex.
        if (n == 255) continue;
        if (n > 128) return bad("tone count above 128");
        std::vector<uint8_t> rec(1, n);
        size_t nb = (n + 1) / 2;
        rec.resize(1 + nb);
        if (!r.Read(rec.data() + 1, nb)) return 0;
        uint8_t L;
        if (!r.Get(&L)) return 0;
        size_t at = rec.size();
        // The text comes without its terminator, so one extra zero byte is added for readers that
        // take it as a C string.
        rec.resize(at + L + 1, 0);
        if (!r.Read(rec.data() + at, L)) return 0;
        if (std::memchr(rec.data() + at, 0, L)) return bad("zero byte in a word text");
        lex.words[w] = std::move(rec);
    }
    lex.tree.resize(TreeNdN);
    lex.wordList.resize(V);
    lex.groupMarks.resize(V);
    if (!r.Read(lex.tree.data(), size_t(TreeNdN) * 8) ||
        !r.Read(lex.wordList.data(), size_t(V) * 2) || !r.Read(lex.groupMarks.data(), V))
        return 0;
    // The search follows these links blindly, so the tree must be a tree.
    std::vector<uint8_t> parents(TreeNdN, 0);
    for (int i = 0; i < TreeNdN; ++i) {
        TreeNode& nd = lex.tree[i];
        // The token is run-time state, so whatever the file holds there is cleared.
        SetNodeToken(nd, 0);
        int nc = NodeChildren(nd);
        if (i == 0 &&
            (nc != RootN || NodeModel(nd) != 0 || nd.childDist != 1 || nd.group != kNone16))
            return bad("root node");
        if (i > 0 && NodeModel(nd) > nModels) return bad("model index");
        // Children must lie after their parent, which rules out loops, and must end inside the
        // tree: with 10 nodes, node 4 may have 2 children at distance 4, positions 8 and 9.
        if (nc && (nd.childDist < 1 || size_t(i) + nd.childDist + nc > size_t(TreeNdN)))
            return bad("child range");
        for (int c = 0; c < nc; ++c)
            if (parents[i + nd.childDist + c]++) return bad("node with two parents");
        if (nd.group != kNone16 &&
            (nd.group >= V || lex.groupMarks[nd.group] == 255 || lex.groupMarks[nd.group] == 0))
            return bad("homophone group position");
    }
    for (int i = 1; i < TreeNdN; ++i)
        if (!parents[i]) return bad("node without parent");
    // Steps from group to group: marks 2, 255, 1 move p from 0 to 2 to 3. A group must start with
    // its size and continue with 255 up to its end.
    for (int p = 0; p < V;) {
        int m = lex.groupMarks[p];
        if (m == 0) {  // unused tail (words that could not be built)
            ++p;
            continue;
        }
        if (m == 255 || p + m > V) return bad("group marks");
        for (int k = 0; k < m; ++k) {
            if (k && lex.groupMarks[p + k] != 255) return bad("group marks");
            if (lex.wordList[p + k] >= V) return bad("word list");
        }
        p += m;
    }
    d->lex = std::move(lex);
    return 1;
}

int LoadLexicon(const char* path, Domain* d) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Cannot open %s for read !!\n", path);
        return 0;
    }
    return LoadLexiconMem(data.data(), data.size(), d);
}

// Needs the lexicon and the grammar loaded first, as its counts are compared with theirs and its
// classes are bounded by RootN. On failure the domain's old look-ahead stays.
int LoadLkAhMem(const uint8_t* data, size_t size, Domain* d) {
    ByteReader r(data, size);
    int32_t V, nNodes;
    if (!r.Get(&V) || !r.Get(&nNodes)) return 0;
    if (V != d->lex.V) {
        std::printf("Voc # mismatch or please load lexicon before Wlookhead !!\n");
        return 0;
    }
    if (nNodes != d->fsn.nNodes) {
        std::printf("FsnNd # mismatch or please load lexicon before Wlookhead !!\n");
        return 0;
    }
    LookAhead la;
    if (!r.Get(&la.fillerClass)) return 0;
    int rootN = d->lex.RootN;
    if (la.fillerClass > rootN) return 0;
    la.nodeOffset.resize(size_t(nNodes) + 1);
    for (int k = 0; k < nNodes; ++k) {
        uint8_t n;
        if (!r.Get(&n)) return 0;
        la.nodeOffset[k] = uint32_t(la.nodeClasses.size());
        size_t at = la.nodeClasses.size();
        la.nodeClasses.resize(at + n);
        if (!r.Read(la.nodeClasses.data() + at, n)) return 0;
        // A listed class names a child of the root, so 0 is refused here, while the group classes
        // below may be 0 for none.
        for (size_t j = at; j < at + n; ++j)
            if (la.nodeClasses[j] < 1 || la.nodeClasses[j] > rootN) {
                std::printf("Invalid look-ahead class %d (RootN = %d)\n", la.nodeClasses[j], rootN);
                return 0;
            }
    }
    la.nodeOffset[nNodes] = uint32_t(la.nodeClasses.size());
    la.groupClass.resize(V);
    if (!r.Read(la.groupClass.data(), V)) return 0;
    for (uint8_t c : la.groupClass)
        if (c > rootN) return 0;
    la.loaded = true;
    d->lkah = std::move(la);
    return 1;
}

int LoadLkAh(const char* path, Domain* d) {
    std::vector<uint8_t> data;
    if (!ReadWholeFile(path, &data)) {
        std::printf("Cannot open %s for read !!\n", path);
        return 0;
    }
    return LoadLkAhMem(data.data(), data.size(), d);
}
