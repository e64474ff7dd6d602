// Contact-name pronunciation: lexicon banks, segment pronunciation and the
// walk over a name's Chinese runs, English words and digits.
#include "pronunciation/name_pron.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "diaglog/diaglog.h"
#include "pronunciation/name_libs.h"
#include "recognizer/recognizer.h"
#include "speech/tts.h"

namespace {

constexpr int kMaxBanks = 2;
constexpr int kPieceBytes = 127;  // a bank line is read in pieces of this size
constexpr const char* kBankFiles[kMaxBanks] = {"lex/lexCommon.txt", "lex/lexPinyin.txt"};
constexpr size_t kPhonifyOut = 256;

// Bank lines, sorted; bank numbers follow load order.
std::vector<std::vector<std::string>> g_vBanks;

// Big5 numerals for the digits 0..9.
constexpr const char kNumerals[10][3] = {
    "\xB9\x73", "\xA4\x40", "\xA4\x47", "\xA4\x54", "\xA5\x7C",
    "\xA4\xAD", "\xA4\xBB", "\xA4\x43", "\xA4\x4B", "\xA4\x45",
};

bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Case-insensitive comparison of at most n bytes that folds only single-byte
// letters: the trail byte of a Big5 character is compared as it is, so two
// different characters never compare equal.
int CompareNoCase(const char* a, const char* b, size_t n) {
    size_t i = 0;
    while (i < n) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (IsLeadByte(ca) && ca == cb && a[i + 1] != '\0' && i + 1 < n) {
            const auto ta = static_cast<unsigned char>(a[i + 1]);
            const auto tb = static_cast<unsigned char>(b[i + 1]);
            if (ta != tb) return ta < tb ? -1 : 1;
            i += 2;
            continue;
        }
        const unsigned char fa = FoldAscii(ca), fb = FoldAscii(cb);
        if (fa != fb) return fa < fb ? -1 : 1;
        if (ca == '\0') return 0;
        ++i;
    }
    return 0;
}

void CopyBounded(char* out, size_t outSize, std::string_view text) {
    if (!out || outSize == 0) return;
    const size_t n = std::min(text.size(), outSize - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void ReplaceAll(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// Phone names of a dictionary entry, each followed by one blank.
std::string EntryPhones(const DictEntry* e) {
    std::string out;
    for (int k = 0; k < e->pronLen; ++k) {
        const char16_t* name = DictPhoneName(DictPronModel(e, k));
        if (!name) continue;
        out += NameLibs::Utf16ToBig5(name);
        out += ' ';
    }
    return out;
}

}  // namespace

int LoadLexBank(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::printf("open %s error\n", path);
        return -1;
    }
    const int bank = static_cast<int>(g_vBanks.size());
    WriteLogFormat("Bank = %d -> ", bank);
    char piece[kPieceBytes + 1];
    int count = 0;
    while (std::fgets(piece, sizeof piece, f)) ++count;
    WriteLogFormat("%s: total %d words\n", path, count);
    std::rewind(f);
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(count));
    while (std::fgets(piece, sizeof piece, f)) {
        size_t n = std::strlen(piece);
        if (n && piece[n - 1] == '\n') piece[--n] = '\0';
        if (n && piece[n - 1] == '\r') piece[--n] = '\0';
        lines.emplace_back(piece, n);
    }
    std::fclose(f);
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return CompareNoCase(a.c_str(), b.c_str(), std::max(a.size(), b.size()) + 1) < 0;
    });
    g_vBanks.push_back(std::move(lines));
    return bank;
}

void LoadLexBanks() {
    for (const char* path : kBankFiles) LoadLexBank(path);
}

void LexLookup(int bank, const char* key, char* out, size_t outSize) {
    CopyBounded(out, outSize, "");
    if (bank < 0 || bank >= static_cast<int>(g_vBanks.size()) || !key) return;
    const std::string probe = std::string(key) + '\t';
    const auto& lines = g_vBanks[bank];
    int lo = 0, hi = static_cast<int>(lines.size()) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = CompareNoCase(lines[mid].c_str(), probe.c_str(), probe.size());
        if (c == 0) {
            CopyBounded(out, outSize, std::string_view(lines[mid]).substr(probe.size()));
            return;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    std::printf("\n<%s not found!>\n", key);
}

void FreeLexBanks() { g_vBanks.clear(); }

int InitNameLibs() {
    // Big5 stands in for the ".950" code page of the names.
    std::setlocale(LC_ALL, "zh_TW.BIG5");
    const int phonify = NameLibs::InitPhonify("lex/labels.en.t2p", "lex/tree.en.t2p");
    const int dict = LoadDictBin("lex/eng_dict.bin", 0) != 0;
    const int segpin = NameLibs::InitSegpin(u"lex/lexicon.bin", u"lex/ngram1fix.bin",
                                            u"lex/ngram2fix.bin", u"lex/forcelex.cfg");
    return phonify && dict && segpin;
}

void ReleaseNameLibs() {
    NameLibs::ReleasePhonify();
    NameLibs::ReleaseSegpin();
}

std::string SegmentPron(const char* segment, int mode) {
    std::string seg(TrimBlanks(segment ? segment : ""));
    if (mode == 2) {
        for (char& c : seg) c = static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
    }
    const std::u16string wide = NameLibs::Big5ToUtf16(seg);
    std::string text;
    if (mode == 1) {
        text = NameLibs::Utf16ToBig5(NameLibs::TranslatePinyin(wide));
    } else if (mode == 2) {
        char value[kPieceBytes + 1];
        LexLookup(0, seg.c_str(), value, sizeof value);
        if (value[0]) {
            text = value;
        } else if (const DictEntry* e = LookupDictWord(0, wide.c_str())) {
            text = EntryPhones(e);
        } else {
            text = NameLibs::PhonifyWord(seg, kPhonifyOut);
        }
    }
    text = std::string(TrimBlanks(text));
    ReplaceAll(text, '_', ' ');
    // One left-to-right pass that resumes one character after each change.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ' && text[i + 1] == ' ') text.erase(i, 1);
    }
    ReplaceAll(text, ' ', '_');
    return text;
}

namespace {

// BuildNamePron's walk. With marked, the same text with one more "_" where
// two English words meet: "__", which the recogniser reads as a place a
// caller may pause and otherwise as a single "_".
void WalkName(const char* name, std::string* plain, std::string* marked) {
    char value[kPieceBytes + 1];
    LexLookup(0, name, value, sizeof value);
    if (value[0]) {
        std::string whole = value;
        ReplaceAll(whole, ' ', '_');
        *plain = whole + "_";
        if (marked) *marked = *plain;
        return;
    }
    std::string chinese, english;
    bool after_english = false;  // the last segment was a non-empty English word
    auto add = [&](const std::string& pron, bool is_english) {
        *plain += pron + "_";
        if (marked) {
            if (is_english && after_english && !pron.empty()) *marked += "_";
            *marked += pron + "_";
        }
        after_english = is_english && !pron.empty();
    };
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    auto is_letter = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    auto is_upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
    auto is_lower = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    for (size_t i = 0; p[i];) {
        const char* at = reinterpret_cast<const char*>(p + i);
        if (IsBig5Char(at)) {
            chinese.append(at, 2);
            i += 2;
            if (!IsBig5Char(reinterpret_cast<const char*>(p + i))) {
                add(SegmentPron(chinese.c_str(), 1), false);
                chinese.clear();
            }
        } else if (IsBig5Symbol(at)) {
            i += p[i + 1] ? 2 : 1;  // a lead byte at the very end has no partner to skip
        } else if (is_letter(p[i])) {
            english.push_back(static_cast<char>(p[i]));
            const unsigned char next = p[i + 1];
            if (!is_letter(next) || (is_lower(p[i]) && is_upper(next)) ||
                (is_upper(p[i]) && is_upper(next))) {
                add(SegmentPron(english.c_str(), 2), true);
                english.clear();
            }
            ++i;
        } else if (p[i] >= '0' && p[i] <= '9') {
            add(SegmentPron(kNumerals[p[i] - '0'], 1), false);
            ++i;
        } else {
            ++i;
        }
    }
}

// The four variants of a contact name, as NamePron gives them; marked (when
// given) receives them with the word gaps of WalkName.
std::vector<std::string> ContactVariants(const char* name, std::vector<std::string>* marked) {
    auto digits_to_words = [](const std::string& text) {
        std::string out(5 * text.size() + 1, '\0');
        DigitsToWords(text.c_str(), out.data());
        out.resize(std::strlen(out.c_str()));
        return out;
    };
    const std::string plain = name ? name : "";
    const std::string spelled = SpellOut(plain.c_str());
    std::vector<std::string> out;
    for (const std::string& text :
         {digits_to_words(plain), digits_to_words(spelled), plain, spelled}) {
        std::string p, m;
        WalkName(text.c_str(), &p, marked ? &m : nullptr);
        if (!p.empty()) p.pop_back();
        out.push_back(std::move(p));
        if (!marked) continue;
        if (!m.empty()) m.pop_back();
        marked->push_back(std::move(m));
    }
    return out;
}

// "(" the distinct variants ")" in capacity - 1 characters.
std::string CombineVariants(const std::vector<std::string>& v, size_t capacity) {
    const std::string &a = v[0], &b = v[1], &c = v[2], &d = v[3];
    // "(" and ")" always fit; an alternative that would not is left out whole,
    // and a first one longer than the room is cut after a whole unit, so the
    // text stays one the recogniser can expand.
    // Room for the body: the capacity less "(", ")" and the terminator.
    const size_t room = capacity > 3 ? capacity - 3 : 0;
    std::string body = a;
    if (body.size() > room) {
        size_t cut = body.rfind('_', room);
        body.resize(cut == std::string::npos ? 0 : cut);
    }
    auto add = [&](const std::string& alt) {
        if (body.size() + 1 + alt.size() <= room) body += " " + alt;
    };
    if (b != a) add(b);
    if (c != a && c != b) add(c);
    if (d != a && d != b && d != c) add(d);
    return "(" + body + ")";
}

}  // namespace

std::string BuildNamePron(const char* name) {
    if (!name) return {};
    std::string pron;
    WalkName(name, &pron, nullptr);
    return pron;
}

std::string SpellOut(const char* name) {
    std::string out;
    if (!name) return out;
    for (const char* p = name; *p;) {
        if (IsBig5Char(p)) {
            out.append(p, 2);
            p += 2;
        } else {
            const unsigned char c = static_cast<unsigned char>(*p++);
            out.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c));
            out.push_back('.');
        }
    }
    return out;
}

std::string NamePron(const char* text) {
    std::string pron = BuildNamePron(text);
    if (!pron.empty()) pron.pop_back();
    return pron;
}

std::string ContactPronEntry(const char* name, size_t capacity) {
    return CombineVariants(ContactVariants(name, nullptr), capacity);
}

std::string ContactRecogEntry(const char* name, size_t capacity) {
    std::vector<std::string> gaps;
    const std::string stored = CombineVariants(ContactVariants(name, &gaps), capacity);
    const std::string marked = CombineVariants(gaps, capacity);
    // The same alternatives or none: a mark never costs an alternative, and a
    // name whose own pronunciation holds "__" keeps it as it is.
    std::string unmarked = marked;
    for (size_t at; (at = unmarked.find("__")) != std::string::npos;) unmarked.erase(at, 1);
    return unmarked == stored ? marked : stored;
}
