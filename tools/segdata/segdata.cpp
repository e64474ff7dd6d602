// segdata: builds the segmenter's lexicon, unigram and bigram files from CC-CEDICT (words,
// readings, and its long entries as a phrase corpus) and jieba's word frequencies.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lexicon.h"
#include "pinyin.h"

namespace segdata {
namespace {

namespace fs = std::filesystem;
using Codes = std::vector<std::uint16_t>;

constexpr double kScale = 20.0;             // score units per natural-log unit
constexpr std::size_t kOwnIds = 65000;      // units with an id of their own
constexpr std::uint16_t kLastId = 0xFFFD;   // 0xFFFE and 0xFFFF are the start and end tokens
constexpr std::size_t kMinPhraseChars = 5;  // shorter entries are words, not corpus
// Cost of each word after the first, in score units. The path search counts the last word's
// unigram twice (once entering it, once leaving to the end token), which alone would split
// a run into more words than it has.
constexpr double kDefaultPenalty = 46.0;

struct Options {
    fs::path cedict, freq, force, out;
    std::vector<fs::path> holdout;
    std::vector<fs::path> texts;  // running text for more bigrams
    double penalty = kDefaultPenalty;
    double discount = 0;  // absolute discount of the bigram counts; 0 for Witten-Bell
};

void Progress(const std::string& text) { std::cout << "segdata: " << text << std::endl; }

[[noreturn]] void Die(const std::string& text) {
    std::cerr << "segdata: error: " << text << std::endl;
    std::exit(1);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Die("cannot open " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Code points of a UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; ++k) {
            auto t = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((t >> 6) != 2) return std::nullopt;
            cp = (cp << 6) | (t & 0x3F);
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// UTF-8 to Big5 through iconv; every character must be a Chinese character of Big5.
class Big5Encoder {
  public:
    Big5Encoder() : cd_(iconv_open("BIG5", "UTF-8")) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) Die("iconv has no BIG5 converter");
    }
    ~Big5Encoder() { iconv_close(cd_); }
    Big5Encoder(const Big5Encoder&) = delete;
    Big5Encoder& operator=(const Big5Encoder&) = delete;

    std::optional<std::string> Encode(std::string_view utf8) {
        std::string in(utf8);
        std::array<char, 64> out{};
        char* src = in.data();
        std::size_t src_left = in.size();
        char* dst = out.data();
        std::size_t dst_left = out.size();
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1))
            return std::nullopt;
        std::string big5(out.data(), out.size() - dst_left);
        if (big5.size() % 2 != 0) return std::nullopt;
        for (std::size_t i = 0; i < big5.size(); i += 2) {
            unsigned code = (static_cast<unsigned char>(big5[i]) << 8) |
                            static_cast<unsigned char>(big5[i + 1]);
            if (!((code >= 0xA440 && code <= 0xC67E) || (code >= 0xC940 && code <= 0xF9DC)))
                return std::nullopt;
        }
        return big5;
    }

  private:
    iconv_t cd_;
};

// "zhong1 wen2", "lu:4", "lv4", "r5": syllable codes, or nothing for an unknown syllable.
std::optional<Codes> ParseReading(std::string_view reading) {
    Codes codes;
    std::istringstream words{std::string(reading)};
    std::string w;
    while (words >> w) {
        if (w.size() < 2) return std::nullopt;
        char tone = w.back();
        if (tone < '1' || tone > '5') return std::nullopt;
        w.pop_back();
        std::string name;
        for (std::size_t i = 0; i < w.size(); ++i) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
            if (c == 'u' && i + 1 < w.size() && w[i + 1] == ':') {
                name += "uu";
                ++i;
            } else if (c == 'v') {
                name += "uu";
            } else {
                name.push_back(c);
            }
        }
        if (name == "r") name = "er";  // the erhua suffix of CC-CEDICT
        int index = segpin::SyllableIndex(name);
        if (index < 0) return std::nullopt;
        codes.push_back(segpin::MakeCode(index, tone - '0'));
    }
    if (codes.empty()) return std::nullopt;
    return codes;
}

struct Phrase {
    std::string word;  // UTF-8
    Codes codes;
};

struct Unit {
    std::string word;  // UTF-8
    std::string big5;
    Codes codes;
    double weight = 0;
    double count = 0;        // the word's count before it is shared among its readings
    double usage_share = 1;  // share of this reading by the character's use inside words
    int score = 0;
    int corpus_uses = 0;
    std::uint16_t id = 0;
};

struct Sources {
    std::vector<Phrase> words;                                // up to four characters
    std::vector<Phrase> phrases;                              // longer: the bigram corpus
    std::unordered_map<std::string, std::string> simplified;  // Traditional word -> Simplified
    std::unordered_map<std::string, double> freq;             // word -> count
    std::unordered_map<std::string, std::string> tag;         // word -> part of speech of its count
    std::set<std::pair<std::string, Codes>> particles;        // one-character function words
};

void AddEntry(Sources& src, std::string word, Codes codes, std::size_t chars) {
    if (chars <= segpin::kMaxWordChars) {
        src.words.push_back({std::move(word), std::move(codes)});
    } else if (chars >= kMinPhraseChars) {
        src.phrases.push_back({std::move(word), std::move(codes)});
    }
}

void ReadCedict(const fs::path& path, Sources& src) {
    std::string text = ReadAll(path);
    // HanziJS ships the dictionary text as one JavaScript template literal.
    std::size_t open = text.find('`');
    std::size_t close = text.rfind('`');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        text = text.substr(open + 1, close - open - 1);
    }
    std::istringstream lines(text);
    std::string line;
    std::size_t entries = 0, kept = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++entries;
        std::size_t sp = line.find(' ');
        std::size_t lb = line.find('[');
        std::size_t rb = line.find(']');
        if (sp == std::string::npos || lb == std::string::npos || rb == std::string::npos ||
            rb < lb)
            continue;
        std::string trad = line.substr(0, sp);
        auto codes = ParseReading(std::string_view(line).substr(lb + 1, rb - lb - 1));
        auto cps = DecodeUtf8(trad);
        if (!codes || !cps || cps->size() != codes->size()) continue;
        if (cps->size() == 1) {
            std::string gloss = line.substr(rb);
            for (char& c : gloss)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (gloss.find("particle") != std::string::npos ||
                gloss.find("marker") != std::string::npos) {
                src.particles.insert({trad, *codes});
            }
        }
        std::size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string::npos)
            src.simplified.emplace(trad, line.substr(sp + 1, sp2 - sp - 1));
        AddEntry(src, trad, *codes, cps->size());
        ++kept;
    }
    if (entries < 1000)
        Die(path.string() + " does not look like CC-CEDICT (" + std::to_string(entries) +
            " entries)");
    Progress("CC-CEDICT: " + std::to_string(entries) + " entries, " + std::to_string(kept) +
             " with readings");
}

// jieba's dictionary: "word count tag" a line, Simplified and Traditional forms mixed.
void ReadFrequencies(const fs::path& path, Sources& src) {
    std::ifstream in(path);
    if (!in) Die("cannot open " + path.string());
    std::string line;
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        std::size_t a = line.find(' ');
        if (a == std::string::npos) continue;
        char* end = nullptr;
        double count = std::strtod(line.c_str() + a + 1, &end);
        if (!(count > 0)) continue;
        std::string word = line.substr(0, a);
        double& f = src.freq[word];
        if (count > f) {
            f = count;
            std::string tag(end);
            tag.erase(0, std::min(tag.size(), tag.find_first_not_of(' ')));
            src.tag[word] = tag.substr(0, tag.find(' '));
        }
        ++rows;
    }
    if (rows < 1000) Die(path.string() + " does not look like a word-frequency list");
    Progress("word frequencies: " + std::to_string(rows) + " words");
}

// Whether jieba counts the character (or its Simplified form, whichever it counts more) mostly
// as a particle or auxiliary (tags u..., y, e): only then does a particle reading lead.
bool IsFunctionWord(const Sources& src, const std::string& c) {
    std::string form = c;
    double best = 0;
    auto simp = src.simplified.find(c);
    for (const std::string& f : {c, simp == src.simplified.end() ? c : simp->second}) {
        auto it = src.freq.find(f);
        if (it != src.freq.end() && it->second > best) {
            best = it->second;
            form = f;
        }
    }
    auto tag = src.tag.find(form);
    return tag != src.tag.end() && !tag->second.empty() &&
           (tag->second[0] == 'u' || tag->second[0] == 'y' || tag->second[0] == 'e');
}

std::vector<std::string> ReadHoldout(const std::vector<fs::path>& paths) {
    std::vector<std::string> lines;
    for (const fs::path& path : paths) {
        std::ifstream in(path);
        if (!in) Die("cannot open " + path.string());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            lines.push_back(line.substr(0, line.find('\t')));
        }
    }
    return lines;
}

std::int16_t Clamp16(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

void PutU16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
            Die("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

// Bytes of the UTF-8 character at `at`: the lead byte and the continuation bytes after it.
std::size_t CharBytes(std::string_view text, std::size_t at) {
    std::size_t n = 1;
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) >> 6) == 2) ++n;
    return n;
}

// The characters of a UTF-8 text, each as its own UTF-8 text.
std::vector<std::string> SplitChars(const std::string& text) {
    std::vector<std::string> chars;
    for (std::size_t at = 0; at < text.size(); at += chars.back().size())
        chars.push_back(text.substr(at, CharBytes(text, at)));
    return chars;
}

using UnitIndex = std::map<std::pair<std::string, Codes>, std::size_t>;  // word, reading -> unit

UnitIndex IndexUnits(const std::vector<Unit>& units) {
    UnitIndex unit_of;
    for (std::size_t i = 0; i < units.size(); ++i) unit_of[{units[i].word, units[i].codes}] = i;
    return unit_of;
}

// Units: one per word and reading that Big5 can spell.
std::vector<Unit> MakeUnits(const Sources& src) {
    Big5Encoder big5;
    std::set<std::pair<std::string, Codes>> seen;
    std::vector<Unit> units;
    for (const Phrase& p : src.words) {
        auto key = std::make_pair(p.word, p.codes);
        if (seen.count(key)) continue;
        auto encoded = big5.Encode(p.word);
        if (!encoded) continue;
        Unit u;
        u.word = p.word;
        u.big5 = *encoded;
        u.codes = p.codes;
        // A Traditional word counts as often as its own form or its Simplified form.
        u.weight = 0;
        if (auto f = src.freq.find(p.word); f != src.freq.end()) u.weight = f->second;
        if (auto simp = src.simplified.find(p.word); simp != src.simplified.end()) {
            if (auto f = src.freq.find(simp->second); f != src.freq.end())
                u.weight = std::max(u.weight, f->second);
        }
        seen.insert(std::move(key));
        units.push_back(std::move(u));
    }
    return units;
}

// Drops the words that could never be reached (a character that is no word itself) and
// the readings of a word past the ten most used. Returns how many words there were.
std::size_t KeepReachableReadings(std::vector<Unit>& units,
                                  const std::unordered_set<std::string>& single) {
    std::map<std::string, std::vector<std::size_t>> readings;
    for (std::size_t i = 0; i < units.size(); ++i) readings[units[i].word].push_back(i);
    std::vector<bool> keep(units.size(), true);
    for (auto& [word, list] : readings) {
        bool reachable = true;
        std::vector<std::string> chars = SplitChars(word);
        if (chars.size() > 1) {
            for (const std::string& c : chars)
                if (!single.count(c)) reachable = false;
        }
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            return units[a].weight > units[b].weight;
        });
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (!reachable || k >= segpin::kMaxHomographs) keep[list[k]] = false;
        }
    }
    std::vector<Unit> kept;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (keep[i]) kept.push_back(std::move(units[i]));
    }
    units = std::move(kept);
    return readings.size();
}

// A word with several readings has one count: share it out by how often each character
// is read so in the words that have a single reading, weighted by their counts.
void ShareCountsAmongReadings(std::vector<Unit>& units) {
    std::map<std::string, std::vector<std::size_t>> by_word;
    for (std::size_t i = 0; i < units.size(); ++i) by_word[units[i].word].push_back(i);
    std::map<std::pair<std::string, std::uint16_t>, double> usage;
    std::map<std::string, double> usage_total;
    for (const auto& [word, list] : by_word) {
        const Unit& u = units[list.front()];
        if (list.size() != 1 || u.codes.size() < 2) continue;
        auto chars = SplitChars(word);
        for (std::size_t k = 0; k < chars.size(); ++k) {
            usage[{chars[k], u.codes[k]}] += u.weight + 1;
            usage_total[chars[k]] += u.weight + 1;
        }
    }
    auto reading_share = [&](const std::string& c, std::uint16_t code, std::size_t readings) {
        auto it = usage.find({c, code});
        double n = it == usage.end() ? 0 : it->second;
        return (n + 1.0) / (usage_total[c] + static_cast<double>(readings));
    };
    for (auto& [word, list] : by_word) {
        if (list.size() < 2) continue;
        auto chars = SplitChars(word);
        std::vector<double> prior(list.size(), 1.0);
        for (std::size_t k = 0; k < list.size(); ++k) {
            for (std::size_t i = 0; i < chars.size(); ++i) {
                prior[k] *= reading_share(chars[i], units[list[k]].codes[i], list.size());
            }
        }
        double sum = 0;
        for (double p : prior) sum += p;
        for (std::size_t k = 0; k < list.size(); ++k) {
            Unit& u = units[list[k]];
            u.count = u.weight;
            u.usage_share = prior[k] / sum;
            u.weight *= u.usage_share;
        }
    }
}

// Unigram scores from the weights; returns the base score (of an unseen word).
int ScoreUnits(std::vector<Unit>& units) {
    double total = 0;
    for (const Unit& u : units) total += u.weight + 0.5;
    for (Unit& u : units) u.score = Clamp16(kScale * std::log((u.weight + 0.5) / total));
    return Clamp16(kScale * std::log(0.5 / total));
}

// The best cut of `chars` into units: `find(s, len, word)` names the unit spelt `word` at
// character s, if any; each word costs its score less `penalty`. Empty when no cut exists.
template <typename Find>
std::vector<std::size_t> BestCut(const std::vector<std::string>& chars,
                                 const std::vector<Unit>& units, double penalty, Find find) {
    const std::size_t n = chars.size();
    std::vector<double> best(n + 1, -1e18);
    std::vector<std::pair<std::size_t, std::size_t>> back(n + 1);  // start, unit
    best[0] = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (best[s] <= -1e17) continue;
        std::string word;
        for (std::size_t len = 1; len <= segpin::kMaxWordChars && s + len <= n; ++len) {
            word += chars[s + len - 1];
            std::optional<std::size_t> unit = find(s, len, word);
            if (!unit) continue;
            double sc = best[s] + units[*unit].score - penalty;
            if (sc > best[s + len]) {
                best[s + len] = sc;
                back[s + len] = {s, *unit};
            }
        }
    }
    std::vector<std::size_t> path;
    if (best[n] <= -1e17) return path;
    for (std::size_t at = n; at > 0; at = back[at].first) path.push_back(back[at].second);
    std::reverse(path.begin(), path.end());
    return path;
}

using Paths = std::vector<std::vector<std::size_t>>;  // unit sequences

bool IsHeldOut(const std::string& phrase, const std::vector<std::string>& holdout) {
    return std::any_of(holdout.begin(), holdout.end(), [&](const std::string& h) {
        return h.find(phrase) != std::string::npos ||
               (h.size() >= 15 && phrase.find(h) != std::string::npos);
    });
}

// The corpus: long entries cut into lexicon words that agree with their readings.
Paths CutPhrases(const Sources& src, const std::vector<std::string>& holdout,
                 std::vector<Unit>& units) {
    const UnitIndex unit_of = IndexUnits(units);
    std::set<std::string> seen_phrases;
    Paths corpus;
    std::size_t held_out = 0;
    for (const Phrase& p : src.phrases) {
        if (!seen_phrases.insert(p.word).second) continue;
        if (IsHeldOut(p.word, holdout)) {
            ++held_out;
            continue;
        }
        std::vector<std::size_t> path =
            BestCut(SplitChars(p.word), units, 0.0,
                    [&](std::size_t s, std::size_t len,
                        const std::string& word) -> std::optional<std::size_t> {
                        Codes codes(p.codes.begin() + static_cast<std::ptrdiff_t>(s),
                                    p.codes.begin() + static_cast<std::ptrdiff_t>(s + len));
                        auto it = unit_of.find({word, codes});
                        if (it == unit_of.end()) return std::nullopt;
                        return it->second;
                    });
        if (path.size() < 2) continue;
        for (std::size_t u : path) ++units[u].corpus_uses;
        corpus.push_back(std::move(path));
    }
    Progress("corpus: " + std::to_string(corpus.size()) + " phrases of five characters or more (" +
             std::to_string(held_out) + " held out for the benchmark)");
    return corpus;
}

// A character standing alone is read as it stands alone in the corpus, not as inside
// words (長 alone is mostly chang2, in words mostly zhang3); function words (嗎 ma5, 著
// zhe5) are what a lone character most often is.
void ReweighLoneCharacters(const Sources& src, const Paths& corpus, std::vector<Unit>& units) {
    constexpr double kPseudo = 2.0;
    constexpr double kParticle = 100.0;
    std::map<std::string, std::map<std::size_t, double>> alone;  // char -> unit -> count
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].codes.size() == 1) alone[units[i].word][i] = 0;
    }
    for (const auto& path : corpus) {
        for (std::size_t u : path) {
            if (units[u].codes.size() == 1) alone[units[u].word][u] += 1;
        }
    }
    for (auto& [c, counts] : alone) {
        if (counts.size() < 2) continue;
        double seen = 0;
        for (const auto& [u, n] : counts) seen += n;
        std::vector<std::pair<std::size_t, double>> p;
        double sum = 0;
        for (const auto& [u, n] : counts) {
            double share = (n + kPseudo * units[u].usage_share) / (seen + kPseudo);
            if (src.particles.count({units[u].word, units[u].codes}) && IsFunctionWord(src, c)) {
                share *= kParticle;
            }
            p.emplace_back(u, share);
            sum += share;
        }
        for (const auto& [u, share] : p) units[u].weight = units[u].count * share / sum;
    }
}

// Running text: its Chinese runs cut by the unigram model (each word in its likeliest
// reading) add the word pairs of ordinary prose to those of the dictionary's phrases.
Paths CutRunningText(const Options& opt, const std::unordered_set<std::string>& single,
                     std::vector<Unit>& units) {
    Paths text_paths;
    if (opt.texts.empty()) return text_paths;
    std::unordered_map<std::string, std::size_t> likeliest;
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto [it, added] = likeliest.emplace(units[i].word, i);
        if (!added && units[i].score > units[it->second].score) it->second = i;
    }
    auto find = [&](std::size_t, std::size_t,
                    const std::string& word) -> std::optional<std::size_t> {
        auto it = likeliest.find(word);
        if (it == likeliest.end()) return std::nullopt;
        return it->second;
    };
    std::size_t chars = 0;
    for (const fs::path& path : opt.texts) {
        std::vector<std::string> run;
        auto cut = [&] {
            if (run.size() >= 2) {
                chars += run.size();
                std::vector<std::size_t> cut_path = BestCut(run, units, opt.penalty, find);
                for (std::size_t u : cut_path) ++units[u].corpus_uses;
                if (cut_path.size() > 1) text_paths.push_back(std::move(cut_path));
            }
            run.clear();
        };
        const std::string text = ReadAll(path);
        for (std::size_t at = 0, n = 0; at < text.size(); at += n) {
            n = CharBytes(text, at);
            std::string c = text.substr(at, n);
            if (n >= 3 && single.count(c)) {
                run.push_back(std::move(c));
            } else {
                cut();
            }
        }
        cut();
    }
    Progress("running text: " + std::to_string(chars) + " characters in " +
             std::to_string(text_paths.size()) + " runs of two or more characters");
    return text_paths;
}

using Unigrams = std::map<std::uint16_t, std::pair<std::int16_t, std::int16_t>>;  // id -> score,
                                                                                  // back-off

// Ids: the words of the corpus and the most used words get their own; the rest share one
// id per unigram score, which is all the model knows of them anyway.
Unigrams AssignIds(std::vector<Unit>& units, int base) {
    std::vector<std::size_t> order(units.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        bool ca = units[a].corpus_uses > 0, cb = units[b].corpus_uses > 0;
        if (ca != cb) return ca;
        return units[a].weight > units[b].weight;
    });
    Unigrams unigram;
    std::map<int, std::uint16_t> shared_id;
    std::uint16_t next_shared = static_cast<std::uint16_t>(kOwnIds);
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
        Unit& u = units[order[rank]];
        if (rank < kOwnIds) {
            u.id = static_cast<std::uint16_t>(rank);
        } else {
            auto it = shared_id.find(u.score);
            if (it == shared_id.end()) {
                if (next_shared > kLastId) {
                    // Out of ids: join the nearest score already given one.
                    it = shared_id.lower_bound(u.score);
                    if (it == shared_id.end()) --it;
                } else {
                    it = shared_id.emplace(u.score, next_shared++).first;
                }
            }
            u.id = it->second;
        }
        unigram.emplace(u.id, std::make_pair(static_cast<std::int16_t>(u.score),
                                             static_cast<std::int16_t>(base)));
    }
    return unigram;
}

struct Bigrams {
    std::string file;
    std::size_t pairs = 0, blocks = 0;
};

// Bigrams, Witten-Bell interpolated with the unigram scores; sets each first word's
// back-off in `unigram`.
Bigrams MakeBigrams(const std::vector<Unit>& units, std::initializer_list<const Paths*> sources,
                    int base, const Options& opt, Unigrams& unigram) {
    std::map<std::uint16_t, std::map<std::uint16_t, int>> counts;
    for (const Paths* paths : sources) {
        for (const auto& path : *paths) {
            for (std::size_t k = 0; k + 1 < path.size(); ++k) {
                const Unit& a = units[path[k]];
                const Unit& b = units[path[k + 1]];
                if (a.id >= kOwnIds || b.id >= kOwnIds) continue;
                ++counts[a.id][b.id];
            }
        }
    }
    Bigrams out;
    out.blocks = counts.size();
    for (const auto& [w1, next] : counts) {
        double n = 0, u = static_cast<double>(next.size());
        for (const auto& [w2, c] : next) n += c;
        // Absolute discounting (opt.discount > 0) or Witten-Bell (0): the mass left to the
        // unigrams after this word, and each seen pair's own share.
        double lambda_rest = opt.discount > 0 ? std::min(1.0, opt.discount * u / n) : u / (n + u);
        auto& entry = unigram.at(w1);
        entry.second = Clamp16(base - kScale * std::log(lambda_rest) + opt.penalty);
        PutU16(out.file, 10);
        PutU16(out.file, 0);
        PutU16(out.file, static_cast<unsigned>(next.size()));
        PutU16(out.file, 2);
        PutU16(out.file, w1);
        for (const auto& [w2, c] : next) PutU16(out.file, w2);
        for (const auto& [w2, c] : next) {
            double p_uni = std::exp(unigram.at(w2).first / kScale);
            double p = opt.discount > 0 ? std::max(c - opt.discount, 0.0) / n + lambda_rest * p_uni
                                        : (c + u * p_uni) / (n + u);
            PutU16(out.file,
                   static_cast<std::uint16_t>(Clamp16(kScale * std::log(p) - opt.penalty)));
        }
        out.pairs += next.size();
    }
    return out;
}

std::string UnigramFile(const Unigrams& unigram, int base) {
    std::string out;
    for (unsigned v : {6u, 0u, 1u, 0u}) PutU16(out, v);
    PutU16(out, static_cast<std::uint16_t>(base));
    for (unsigned v : {8u, 0u, static_cast<unsigned>(unigram.size()), 1u}) PutU16(out, v);
    for (const auto& [id, sb] : unigram) PutU16(out, id);
    for (const auto& [id, sb] : unigram) PutU16(out, static_cast<std::uint16_t>(sb.first));
    for (const auto& [id, sb] : unigram) PutU16(out, static_cast<std::uint16_t>(sb.second));
    return out;
}

std::string LexiconFile(const std::vector<Unit>& units) {
    std::string out;
    out.reserve(units.size() * segpin::kLexRecordBytes);
    for (const Unit& u : units) out += segpin::EncodeLexRecord(u.id, u.codes, u.big5);
    return out;
}

int Run(const Options& opt) {
    auto started = std::chrono::steady_clock::now();
    Sources src;
    ReadCedict(opt.cedict, src);
    ReadFrequencies(opt.freq, src);

    std::vector<Unit> units = MakeUnits(src);
    // A word whose characters are not all words themselves could never be reached.
    std::unordered_set<std::string> single;
    for (const Unit& u : units) {
        if (u.codes.size() == 1) single.insert(u.word);
    }
    std::size_t words = KeepReachableReadings(units, single);
    ShareCountsAmongReadings(units);
    int base = ScoreUnits(units);
    Progress("lexicon: " + std::to_string(units.size()) + " word readings of " +
             std::to_string(words) + " words");

    Paths corpus = CutPhrases(src, ReadHoldout(opt.holdout), units);
    ReweighLoneCharacters(src, corpus, units);
    base = ScoreUnits(units);
    Paths text_paths = CutRunningText(opt, single, units);

    Unigrams unigram = AssignIds(units, base);
    Bigrams bigrams = MakeBigrams(units, {&corpus, &text_paths}, base, opt, unigram);

    fs::create_directories(opt.out);
    WriteFile(opt.out / "lexicon.bin", LexiconFile(units));
    WriteFile(opt.out / "ngram1fix.bin", UnigramFile(unigram, base));
    WriteFile(opt.out / "ngram2fix.bin", bigrams.file);
    if (!opt.force.empty()) WriteFile(opt.out / "forcelex.cfg", ReadAll(opt.force));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    Progress("wrote " + std::to_string(units.size()) + " lexicon records, " +
             std::to_string(unigram.size()) + " unigrams (base score " + std::to_string(base) +
             "), " + std::to_string(bigrams.pairs) + " bigrams in " +
             std::to_string(bigrams.blocks) + " blocks to " + opt.out.string() + " in " +
             std::to_string(ms) + " ms");
    return 0;
}

}  // namespace
}  // namespace segdata

int main(int argc, char** argv) {
    segdata::Options opt;
    const char* usage =
        "usage: segdata --cedict FILE --freq FILE --out DIR [--force FILE] [--holdout FILE]\n"
        "  --cedict   CC-CEDICT text (plain, or as shipped inside HanziJS)\n"
        "  --freq     word frequencies, \"word count ...\" a line (jieba's dict.txt.big)\n"
        "  --force    force-list rules copied to DIR/forcelex.cfg\n"
        "  --holdout  text whose phrases are kept out of the bigram corpus (repeatable)\n"
        "  --text     UTF-8 running text whose word pairs add bigrams (repeatable)\n"
        "  --penalty  score cost of each word after the first (default 46)\n";
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << usage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "segdata: " << a << " needs a value\n" << usage;
            return 2;
        }
        std::filesystem::path v = argv[++i];
        if (a == "--cedict")
            opt.cedict = v;
        else if (a == "--freq")
            opt.freq = v;
        else if (a == "--force")
            opt.force = v;
        else if (a == "--holdout")
            opt.holdout.push_back(v);
        else if (a == "--text")
            opt.texts.push_back(v);
        else if (a == "--discount")
            opt.discount = std::atof(v.c_str());
        else if (a == "--penalty")
            opt.penalty = std::atof(v.c_str());
        else if (a == "--out")
            opt.out = v;
        else {
            std::cerr << "segdata: unknown option " << a << "\n" << usage;
            return 2;
        }
    }
    if (opt.cedict.empty() || opt.freq.empty() || opt.out.empty()) {
        std::cerr << usage;
        return 2;
    }
    return segdata::Run(opt);
}
