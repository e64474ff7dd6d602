// Text-to-binary writers of the recogniser's resources.
#include "recognizer/writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace recogwrite {

// The bytes go out lowest first through shifts rather than a memory copy, so the output doesn't
// depend on the host's byte order. The cast to unsigned makes the shifts of a negative value well
// defined: -2 becomes FE FF FF FF.
void Put32(Bytes* b, int32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
void Put16(Bytes* b, uint16_t v) {
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}
// Copies the float's bit pattern into an integer and hands it to Put32, so floats share its byte
// order. memcpy reinterprets the bits without breaking the aliasing rules.
void PutF(Bytes* b, float v) {
    int32_t i;
    std::memcpy(&i, &v, 4);
    Put32(b, i);
}

// Opens in binary mode so the bytes arrive untranslated. When the file can't be opened, out keeps
// its former content; otherwise that content is replaced.
bool ReadFileText(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    std::fclose(f);
    return true;
}

bool WriteFileBytes(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose stands on the left of && so that the file is closed even after a short write. Its
    // result counts too, because buffered data may reach the disk only at this point and a full
    // disk would show up here.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

namespace {

// Tokens of a text, with their line numbers; "#" starts a comment.
struct Tok {
    std::string s;
    int line;
};
// Splits the text into lines and the lines into whitespace-separated tokens. Lines that are blank
// or hold just a comment are dropped from the result but still counted, so the stored numbers
// match the source text. Each returned line has at least one token, which is why the compilers
// below read l[0] without a check.
std::vector<std::vector<Tok>> Lines(std::string_view text) {
    std::vector<std::vector<Tok>> lines;
    int ln = 0;
    size_t pos = 0;
    // With <= the part after a final newline is visited as one more empty line, which adds nothing
    // to the result. The last step sets pos to size + 1, and that ends the loop.
    while (pos <= text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string_view::npos) e = text.size();
        ++ln;
        std::string_view l = text.substr(pos, e - pos);
        // "#" opens a comment where a token would start ("<#>" is a word).
        for (size_t h = 0; h < l.size(); ++h)
            if (l[h] == '#' && (h == 0 || std::isspace(uint8_t(l[h - 1])))) {
                l = l.substr(0, h);
                break;
            }
        std::vector<Tok> toks;
        size_t i = 0;
        while (i < l.size()) {
            while (i < l.size() && std::isspace(uint8_t(l[i]))) ++i;
            size_t s = i;
            while (i < l.size() && !std::isspace(uint8_t(l[i]))) ++i;
            if (i > s) toks.push_back({std::string(l.substr(s, i - s)), ln});
        }
        if (!toks.empty()) lines.push_back(std::move(toks));
        pos = e + 1;
    }
    return lines;
}

std::string At(int line) { return "line " + std::to_string(line) + ": "; }

// Accepts a token only if strtof consumes it whole, so "1.5x" and an empty string fail. The
// isfinite test also turns away "inf", "nan" and values too large for a float.
bool ToFloat(const std::string& s, float* v) {
    char* end = nullptr;
    *v = std::strtof(s.c_str(), &end);
    return end && *end == 0 && end != s.c_str() && std::isfinite(*v);
}
// Decimal only, and the whole token must be consumed. Range limits are left to the caller, as the
// dimension and filler flag checks do.
bool ToInt(const std::string& s, long* v) {
    char* end = nullptr;
    *v = std::strtol(s.c_str(), &end, 10);
    return end && *end == 0 && end != s.c_str();
}

// Number of bits needed to hold v: 5 gives 3, 8 gives 4 and 0 gives 0. Callers that need a field
// of at least one bit apply their own minimum.
int BitLength(uint64_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

}  // namespace

// --- acoustic model ------------------------------------------------------------------

common::Status CompileAcousticModel(std::string_view text, Bytes* out, AmInfo* info) {
    struct Mix {
        float c, bias;
        std::vector<float> mean, weight;
    };
    struct State {
        float stay, leave;
        std::vector<Mix> mix;
    };
    struct Model {
        std::string name;
        std::vector<State> states;
    };
    struct Group {
        float scale;
        int filler;
        std::vector<Model> models;
    };
    std::vector<Group> groups;
    int D = 0;
    std::string why;  // what the last failed `need` found
    for (auto& l : Lines(text)) {
        const std::string& k = l[0].s;
        int ln = l[0].line;
        // The count n includes the keyword itself, so need(2) means one value. On a mismatch the
        // message is left in why for the caller to return.
        auto need = [&](size_t n) {
            if (l.size() == n) return true;
            why = At(ln) + "'" + k + "' takes " + std::to_string(n - 1) + " values";
            return false;
        };
        if (k == "dim") {
            long v;
            if (!need(2)) return common::Error{why};
            if (!ToInt(l[1].s, &v) || v < 1 || v > 1024)
                return common::Error{At(ln) + "bad dimension"};
            D = int(v);
        } else if (k == "group") {
            float sc;
            long fl;
            if (!need(3)) return common::Error{why};
            if (!ToFloat(l[1].s, &sc) || !ToInt(l[2].s, &fl) || (fl != 0 && fl != 1))
                return common::Error{At(ln) + "group takes a scale and a filler flag 0 or 1"};
            // The binary header has exactly eight group slots, so a ninth group would have no
            // place in it.
            if (groups.size() == 8) return common::Error{At(ln) + "at most 8 groups"};
            groups.push_back({sc, int(fl), {}});
        } else if (k == "model") {
            if (!need(2)) return common::Error{why};
            if (groups.empty()) return common::Error{At(ln) + "'model' before any 'group'"};
            groups.back().models.push_back({l[1].s, {}});
        } else if (k == "state") {
            if (!need(3)) return common::Error{why};
            if (groups.empty() || groups.back().models.empty())
                return common::Error{At(ln) + "'state' before any 'model'"};
            auto& st = groups.back().models.back().states;
            if (st.size() == 3) return common::Error{At(ln) + "a model has three states"};
            State s;
            if (!ToFloat(l[1].s, &s.stay) || !ToFloat(l[2].s, &s.leave))
                return common::Error{At(ln) + "state takes two numbers (stay, leave)"};
            st.push_back(s);
        } else if (k == "mix" || k == "gauss") {
            if (D == 0) return common::Error{At(ln) + "'dim' must come first"};
            // A mixture line holds the keyword, two leading numbers, D means and D weights or
            // variances. With dim 2 that makes 7 tokens.
            if (!need(3 + 2 * size_t(D))) return common::Error{why};
            if (groups.empty() || groups.back().models.empty() ||
                groups.back().models.back().states.empty())
                return common::Error{At(ln) + "'" + k + "' before any 'state'"};
            // Index 0 holds the constant or prior and index 1 the bias; the means start at 2 and
            // the weights at 2 + D. For dim 2 the means are v[2] and v[3], the weights v[4] and
            // v[5].
            std::vector<float> v(l.size() - 1);
            for (size_t i = 1; i < l.size(); ++i)
                if (!ToFloat(l[i].s, &v[i - 1]))
                    return common::Error{At(ln) + "bad number " + l[i].s};
            Mix m;
            m.bias = v[1];
            m.mean.assign(v.begin() + 2, v.begin() + 2 + D);
            m.weight.assign(v.begin() + 2 + D, v.end());
            if (k == "mix") {
                m.c = v[0];
            } else {
                // Prior and variances: the weights are 1/var and C makes
                // 0.5 * (-C - sum) the log of prior times the density.
                if (v[0] <= 0) return common::Error{At(ln) + "the prior must be above 0"};
                // Worked case with one dimension, prior 0.5 and variance 1: c = 1.386 + 1.838 =
                // 3.224. At the mean the sum is 0, so the score is -1.612, which is ln(0.5 x
                // 0.3989).
                double c = -2.0 * std::log(double(v[0]));
                for (int d = 0; d < D; ++d) {
                    if (m.weight[d] <= 0)
                        return common::Error{At(ln) + "variances must be above 0"};
                    // The logarithm needs the variance itself, so it must be taken before the next
                    // statement overwrites the value with its reciprocal.
                    c += std::log(2 * M_PI * m.weight[d]);
                    m.weight[d] = 1.0f / m.weight[d];
                }
                m.c = float(c);
            }
            groups.back().models.back().states.back().mix.push_back(std::move(m));
        } else {
            return common::Error{At(ln) + "unknown keyword '" + k + "'"};
        }
    }
    if (groups.empty()) return common::Error{"no group"};
    // Counts the models of the groups already passed, which makes it the global index of the
    // current group's first model. Names are appended in the same order, so a position in
    // modelNames is a model's global index.
    int total = 0;
    info->modelNames.clear();
    for (auto& g : groups) {
        for (auto& m : g.models) {
            if (m.states.size() != 3)
                return common::Error{"model " + m.name + " needs three states"};
            for (auto& s : m.states)
                if (s.mix.empty())
                    return common::Error{"model " + m.name + ": a state without mixtures"};
            info->modelNames.push_back(m.name);
        }
        // The filler is the last model of a group flagged as filler. With 3 models in front and 2
        // in the filler group, the index is 3 + 2 - 1 = 4. If several groups carry the flag the
        // last one wins; with none, fillerModel is left as the caller set it.
        if (g.filler && !g.models.empty()) info->fillerModel = total + int(g.models.size()) - 1;
        total += int(g.models.size());
    }
    if (total < 1 || total >= 512) return common::Error{"1 to 511 models"};
    Bytes& b = *out;
    static const uint8_t kMagic[4] = {'h', 'c', 'm', 'b'};
    b.assign(kMagic, kMagic + 4);
    Put32(&b, int32_t(groups.size()));
    // All eight slots are written, 20 bytes apiece, with zeros for unused ones. The state data
    // therefore starts at byte 168 (4 + 4 + 8 x 20) however many groups there are.
    for (size_t g = 0; g < 8; ++g) {
        if (g < groups.size()) {
            Put32(&b, int32_t(groups[g].models.size()));
            Put32(&b, 3);
            Put32(&b, D);
            Put32(&b, groups[g].filler);
            PutF(&b, groups[g].scale);
        } else {
            for (int i = 0; i < 4; ++i) Put32(&b, 0);
            PutF(&b, 0);
        }
    }
    // States follow one another without any index, and the mixture count in front of a state's
    // mixtures tells where the next state begins. The nesting order here must agree with the model
    // counts in the header.
    for (auto& g : groups)
        for (auto& m : g.models)
            for (auto& s : m.states) {
                PutF(&b, s.stay);
                PutF(&b, s.leave);
                Put32(&b, int32_t(s.mix.size()));
                for (auto& x : s.mix) {
                    PutF(&b, x.c);
                    for (float v : x.mean) PutF(&b, v);
                    for (float v : x.weight) PutF(&b, v);
                }
            }
    // The biases form a separate block at the end with no counts of their own. They can be matched
    // to their mixtures by order alone, so this loop must nest exactly like the one above.
    for (auto& g : groups)
        for (auto& m : g.models)
            for (auto& s : m.states)
                for (auto& x : s.mix) PutF(&b, x.bias);
    return common::Ok{};
}

// --- phone set and dictionary --------------------------------------------------------

namespace {

// The order of these three tables fixes the phone numbers, because DefaultPhoneSet concatenates
// them and a phone is known by its position. The 39 entries here take 0 to 38. Inserting or moving
// a name renumbers those behind it and breaks the match with models and dictionaries built
// earlier.
const char* kEnglish[] = {"aa", "ae", "ah", "ao", "aw", "ay", "b",  "ch", "d",  "dh",
                          "eh", "er", "ey", "f",  "g",  "hh", "ih", "iy", "jh", "k",
                          "l",  "m",  "n",  "ng", "ow", "oy", "p",  "r",  "s",  "sh",
                          "t",  "th", "uh", "uw", "v",  "w",  "y",  "z",  "zh"};
// Phones 39 to 59 in the default set. The dash added there keeps "/b-/" apart from the English
// "/b/".
const char* kInitials[] = {"b", "p", "m", "f",  "d",  "t",  "n", "l", "g", "k", "h",
                           "j", "q", "x", "zh", "ch", "sh", "r", "z", "c", "s"};
// Phones 60 to 97 in the default set. "v" stands for ü, while "iz" and "ir" are the two special
// values of a written "i" that PinyinToPhones picks after z, c, s and after zh, ch, sh, r.
const char* kFinals[] = {"a",    "o",    "e",    "ai", "ei",  "ao", "ou",  "an", "en",  "ang",
                         "eng",  "ong",  "er",   "i",  "ia",  "ie", "iao", "iu", "ian", "in",
                         "iang", "ing",  "iong", "u",  "ua",  "uo", "uai", "ui", "uan", "un",
                         "uang", "ueng", "v",    "ve", "van", "vn", "iz",  "ir"};

// Toneless syllables separated by spaces. The pieces are joined by the compiler, so each piece but
// the last must end in a space, or two syllables would merge into one such as "waiwei". A syllable
// that PinyinToPhones can't split makes AddMandarinSyllables fail as a whole.
const char* kSyllables =
    "a o e ai ei ao ou an en ang eng er yi ya ye yao you yan yin yang ying yong wu wa wo wai "
    "wei wan wen wang weng yu yue yuan yun "
    "ba bo bai bei bao ban ben bang beng bi bie biao bian bin bing bu "
    "pa po pai pei pao pou pan pen pang peng pi pie piao pian pin ping pu "
    "ma mo me mai mei mao mou man men mang meng mi mie miao miu mian min ming mu "
    "fa fo fei fou fan fen fang feng fu "
    "da de dai dei dao dou dan den dang deng dong di die diao diu dian ding du duo dui duan dun "
    "ta te tai tao tou tan tang teng tong ti tie tiao tian ting tu tuo tui tuan tun "
    "na ne nai nei nao nou nan nen nang neng nong ni nie niao niu nian nin niang ning nu nuo "
    "nuan nv nve "
    "la le lai lei lao lou lan lang leng long li lia lie liao liu lian lin liang ling lu luo "
    "luan lun lv lve lvan lvn "
    "ga ge gai gei gao gou gan gen gang geng gong gu gua guo guai gui guan gun guang "
    "ka ke kai kao kou kan ken kang keng kong ku kua kuo kuai kui kuan kun kuang "
    "ha he hai hei hao hou han hen hang heng hong hu hua huo huai hui huan hun huang "
    "ji jia jie jiao jiu jian jin jiang jing jiong ju jue juan jun "
    "qi qia qie qiao qiu qian qin qiang qing qiong qu que quan qun "
    "xi xia xie xiao xiu xian xin xiang xing xiong xu xue xuan xun "
    "zha zhe zhi zhai zhei zhao zhou zhan zhen zhang zheng zhong zhu zhua zhuo zhuai zhui "
    "zhuan zhun zhuang "
    "cha che chi chai chao chou chan chen chang cheng chong chu chua chuo chuai chui chuan "
    "chun chuang "
    "sha she shi shai shei shao shou shan shen shang sheng shu shua shuo shuai shui shuan shun "
    "shuang "
    "re ri rao rou ran ren rang reng rong ru ruo rui ruan run "
    "za ze zi zai zei zao zou zan zen zang zeng zong zu zuo zui zuan zun "
    "ca ce ci cai cao cou can cen cang ceng cong cu cuo cui cuan cun "
    "sa se si sai sao sou san sen sang seng song su suo sui suan sun";

}  // namespace

// The dash shows the role: "/zh-/" is an initial and "/-ang/" a final, the bare form is English.
// The result has 99 names, with "/sil/" last at index 98.
std::vector<std::string> DefaultPhoneSet() {
    std::vector<std::string> p;
    for (auto* e : kEnglish) p.push_back(std::string("/") + e + "/");
    for (auto* i : kInitials) p.push_back(std::string("/") + i + "-/");
    for (auto* f : kFinals) p.push_back(std::string("/-") + f + "/");
    p.push_back("/sil/");
    return p;
}

// Finds a phone by its name with or without the slashes and in either case: "AA" and "/aa/" both
// give 0 in the default set. The filler copy isn't in the list, so its name answers one past the
// end, the same number that AddPhoneEntries and WriteDict give it. An unknown name gives -1.
int PhoneIndex(const std::vector<std::string>& phones, std::string_view name) {
    std::string n(name);
    for (auto& c : n) c = char(std::tolower(uint8_t(c)));
    for (size_t i = 0; i < phones.size(); ++i)
        if (phones[i] == n || phones[i] == "/" + n + "/") return int(i);
    if (n == kFillerCopyName) return int(phones.size());
    return -1;
}

// Splits a toneless syllable into an optional initial phone and a final phone: "zhuang" gives
// "/zh-/" and "/-uang/", "an" gives just "/-an/". The spelling rules are applied to the final
// first and the result is then checked against kFinals. On false, out is empty.
bool PinyinToPhones(std::string_view syl, std::vector<std::string>* out) {
    std::string s(syl);
    out->clear();
    std::string ini;
    // The two-letter initials are tried first; otherwise "zhang" would be split into "z" and the
    // unknown final "hang".
    for (const char* i : {"zh", "ch", "sh"})
        if (s.rfind(i, 0) == 0) ini = i;
    if (ini.empty() && !s.empty() && std::strchr("bpmfdtnlgkhjqxrzcs", s[0])) ini = s.substr(0, 1);
    std::string fin = s.substr(ini.size());
    // Syllables written with y or w have no initial phone; the table gives the final they stand
    // for, so "you" shares "/-iu/" with "liu" and "wen" shares "/-un/" with "lun".
    static const std::map<std::string, std::string> kY = {
        {"yi", "i"},    {"ya", "ia"},     {"ye", "ie"},     {"yao", "iao"},  {"you", "iu"},
        {"yan", "ian"}, {"yin", "in"},    {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"},
        {"yu", "v"},    {"yue", "ve"},    {"yuan", "van"},  {"yun", "vn"},   {"wu", "u"},
        {"wa", "ua"},   {"wo", "uo"},     {"wai", "uai"},   {"wei", "ui"},   {"wan", "uan"},
        {"wen", "un"},  {"wang", "uang"}, {"weng", "ueng"}};
    if (ini.empty()) {
        auto it = kY.find(s);
        if (it != kY.end()) fin = it->second;
    }
    // After j, q and x a written "u" is pronounced ü, so "quan" gets "/-van/" while "guan" keeps
    // "/-uan/".
    if (ini == "j" || ini == "q" || ini == "x") {
        if (fin == "u")
            fin = "v";
        else if (fin == "ue")
            fin = "ve";
        else if (fin == "uan")
            fin = "van";
        else if (fin == "un")
            fin = "vn";
    }
    // The "i" of "zi" and "shi" is a different sound from that of "li", so it gets phones of its
    // own: "zi" ends in "/-iz/", "shi" and "ri" in "/-ir/".
    if (fin == "i" && (ini == "z" || ini == "c" || ini == "s")) fin = "iz";
    if (fin == "i" && (ini == "zh" || ini == "ch" || ini == "sh" || ini == "r")) fin = "ir";
    bool known = false;
    for (auto* f : kFinals) known |= fin == f;
    if (!known) return false;
    if (!ini.empty()) out->push_back("/" + ini + "-/");
    out->push_back("/-" + fin + "/");
    return true;
}

// Adds every syllable of the table with the tone digits 1 to 5. The tone is part of the key but
// not of the pronunciation, so "ma1" and "ma4" have the same phones. The given phone set must
// contain each phone that is needed. On an error the entries added so far remain in dict.
common::Status AddMandarinSyllables(const std::vector<std::string>& phones, DictSpec::Dict* dict) {
    std::istringstream in(kSyllables);
    std::string syl;
    while (in >> syl) {
        std::vector<std::string> names;
        if (!PinyinToPhones(syl, &names)) return common::Error{"cannot split syllable " + syl};
        DictWord w;
        for (auto& n : names) {
            int k = PhoneIndex(phones, n);
            if (k < 0)
                return common::Error{"phone " + n + " (of " + syl + ") is not in the phone set"};
            w.pron.push_back(uint16_t(k));
        }
        // libsegpin spells ü "uu" ("luu4"): name pronunciations use that form.
        std::vector<std::string> spellings{syl};
        std::string uu;
        // Builds the second spelling by replacing each "v". "lv" thus yields ten keys, "lv1" to
        // "lv5" and "luu1" to "luu5", while "la" yields five.
        for (char c : syl) uu += c == 'v' ? std::string("uu") : std::string(1, c);
        if (uu != syl) spellings.push_back(uu);
        for (const std::string& spelling : spellings) {
            for (char t = '1'; t <= '5'; ++t) {
                std::string key = spelling + t;
                w.word.assign(key.begin(), key.end());
                dict->words.push_back(w);
            }
        }
    }
    return common::Ok{};
}

// Reads lines of a word followed by its phones. Blank and comment lines pass silently, alternative
// pronunciations and unusable words are counted in skipped, and an unknown phone ends the call
// with an error. Words from the lines before the error stay in dict. A caller that doesn't want
// the count may pass a null skipped.
common::Status AddPronLines(std::string_view text, const std::vector<std::string>& phones,
                            DictSpec::Dict* dict, int* skipped) {
    int ln = 0;
    size_t pos = 0;
    if (skipped) *skipped = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string_view::npos) e = text.size();
        ++ln;
        std::string line(text.substr(pos, e - pos));
        pos = e + 1;
        // A trailing comment needs a space before the "#", so a word that contains the character
        // is kept whole.
        size_t hash = line.find(" #");
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream in(line);
        std::string word, ph;
        if (!(in >> word) || word[0] == '#' || word.rfind(";;;", 0) == 0) continue;
        // "word(2)" lines are alternative pronunciations; a lookup answers one
        // entry per word, so the first (main) pronunciation is the one kept.
        size_t paren = word.find('(');
        // The test paren > 0 keeps a word that itself begins with a bracket from being taken for
        // an alternative of another word.
        if (paren != std::string::npos && paren > 0 && word.back() == ')') {
            if (skipped) ++*skipped;
            continue;
        }
        // Keys are stored in lower case, as the flag written by WriteDict states.
        for (auto& c : word) c = char(std::tolower(uint8_t(c)));
        DictWord w;
        bool ok = true;
        while (in >> ph) {
            // Turns "AH0" into "AH", which PhoneIndex then finds as "/ah/". Names given in slashes
            // are left as they are, and the size test keeps a name made of digits from being
            // emptied.
            while (!ph.empty() && std::isdigit(uint8_t(ph.back())) && ph.size() > 1 &&
                   ph.front() != '/')
                ph.pop_back();  // stress marks
            int k = PhoneIndex(phones, ph);
            if (k < 0) {
                return common::Error{"line " + std::to_string(ln) + ": unknown phone '" + ph + "'"};
            }
            w.pron.push_back(uint16_t(k));
        }
        // Words with characters outside ASCII are skipped: keys are compared
        // as UTF-16 and the pronunciation texts are ASCII.
        for (unsigned char c : word) ok &= c < 0x80;
        // A word without phones would give an entry of length 0, so it is counted as skipped. The
        // phones have been looked up by now, so an unknown phone is an error even on a line whose
        // word would be skipped.
        if (w.pron.empty() || !ok) {
            if (skipped) ++*skipped;
            continue;
        }
        w.word.assign(word.begin(), word.end());
        dict->words.push_back(std::move(w));
    }
    return common::Ok{};
}

// Makes each phone name a word that is pronounced as that one phone, so a text can spell a
// pronunciation phone by phone. The filler copy is added under the index just past the phone set.
void AddPhoneEntries(const std::vector<std::string>& phones, DictSpec::Dict* dict) {
    for (size_t i = 0; i < phones.size(); ++i) {
        DictWord w;
        w.word.assign(phones[i].begin(), phones[i].end());
        w.pron = {uint16_t(i)};
        dict->words.push_back(std::move(w));
    }
    DictWord f;
    std::string n = kFillerCopyName;
    f.word.assign(n.begin(), n.end());
    f.pron = {uint16_t(phones.size())};
    dict->words.push_back(std::move(f));
}

// Writes the phone names, then two pools shared by the dictionaries (pronunciations and words),
// then one entry table per dictionary that points into the pools. Offsets count 16-bit units, not
// bytes.
Bytes WriteDict(const DictSpec& spec) {
    Bytes b;
    // This count leaves out the filler copy, although its name and offset are written too: the
    // offset table has nModels + 1 entries.
    int nModels = int(spec.phones.size());
    std::vector<std::string> names = spec.phones;
    names.push_back(kFillerCopyName);
    std::vector<char16_t> namePool;
    std::vector<int32_t> nameOff;
    // Names are zero-terminated, and an offset is the length of the pool before the name goes in.
    // "/aa/" takes five units, so the name after it starts at 5.
    for (auto& n : names) {
        nameOff.push_back(int32_t(namePool.size()));
        namePool.insert(namePool.end(), n.begin(), n.end());
        namePool.push_back(0);
    }
    Put32(&b, nModels);
    Put32(&b, int32_t(namePool.size()));
    for (char16_t c : namePool) Put16(&b, c);
    for (int32_t o : nameOff) Put32(&b, o);
    Put32(&b, 0);  // lower-case keys
    Put32(&b, int32_t(spec.dicts.size()));
    Put32(&b, spec.chineseIdx);
    Put32(&b, spec.englishIdx);
    std::vector<uint16_t> pron;
    std::vector<char16_t> words;
    struct E {
        int32_t wo, po;
        int16_t len;
    };
    std::vector<std::vector<E>> ents(spec.dicts.size());
    for (size_t d = 0; d < spec.dicts.size(); ++d) {
        // Takes a copy, because spec is const and the words must be sorted for the file. The
        // stable sort leaves entries with equal keys in the order they were added.
        auto ws = spec.dicts[d].words;
        std::stable_sort(ws.begin(), ws.end(),
                         [](const DictWord& a, const DictWord& c) { return a.word < c.word; });
        for (auto& w : ws) {
            // Both offsets must be taken before the word and its phones are appended. They run on
            // from one dictionary to the next, since the pools are shared.
            E e{int32_t(words.size()), int32_t(pron.size()), int16_t(w.pron.size())};
            words.insert(words.end(), w.word.begin(), w.word.end());
            words.push_back(0);
            pron.insert(pron.end(), w.pron.begin(), w.pron.end());
            ents[d].push_back(e);
        }
    }
    Put32(&b, int32_t(pron.size()));
    Put32(&b, int32_t(words.size()));
    for (uint16_t p : pron) Put16(&b, p);
    for (char16_t c : words) Put16(&b, c);
    for (size_t d = 0; d < spec.dicts.size(); ++d) {
        const std::string& n = spec.dicts[d].name;
        Put32(&b, int32_t(n.size()));
        b.insert(b.end(), n.begin(), n.end());
        Put32(&b, int32_t(ents[d].size()));
        // An entry is written field by field and takes 10 bytes, so padding in the struct doesn't
        // reach the file.
        for (auto& e : ents[d]) {
            Put32(&b, e.wo);
            Put32(&b, e.po);
            Put16(&b, uint16_t(e.len));
        }
        for (size_t k = 0; k < ents[d].size(); ++k) b.push_back(0);
    }
    return b;
}

// Fills the English dictionary from its files plus the phone entries, then, unless englishOnly is
// set, the Mandarin one from the syllable table and its own files. Everything is gathered in spec
// first, so out is set only when no step has failed. A null progress turns the messages off.
common::Status BuildDictionary(const DictBuildOptions& opt, Bytes* out, FILE* progress) {
    DictSpec spec;
    spec.phones = opt.phones.empty() ? DefaultPhoneSet() : opt.phones;
    // English sits at position 0 in both layouts and Mandarin at 1 when present. The language
    // indexes set below must agree with these positions.
    spec.dicts.resize(opt.englishOnly ? 1 : 2);
    spec.dicts[0].name = "english";
    spec.englishIdx = 0;
    for (auto& path : opt.englishFiles) {
        std::string text;
        if (!ReadFileText(path, &text)) return common::Error{"cannot read " + path};
        size_t before = spec.dicts[0].words.size();
        int skipped = 0;
        if (common::Status added = AddPronLines(text, spec.phones, &spec.dicts[0], &skipped);
            !added)
            return common::Error{path + ": " + added.error().message};
        const size_t added = spec.dicts[0].words.size() - before;
        if (progress)
            std::fprintf(progress, "dictbuild: %s: %zu pronunciations (%d skipped)\n", path.c_str(),
                         added, skipped);
        // A file whose every line was skipped is the wrong file or a broken one.
        if (added == 0)
            return common::Error{path + ": no pronunciations (" + std::to_string(skipped) +
                                 " skipped)"};
    }
    // Added after the files so that, with the stable sort in WriteDict, a file's entry comes
    // before a phone entry with the same key.
    AddPhoneEntries(spec.phones, &spec.dicts[0]);
    if (!opt.englishOnly) {
        spec.dicts[1].name = "mandarin";
        spec.chineseIdx = 1;
        if (opt.mandarin) {
            if (common::Status added = AddMandarinSyllables(spec.phones, &spec.dicts[1]); !added)
                return added;
        }
        for (auto& path : opt.chineseFiles) {
            std::string text;
            if (!ReadFileText(path, &text)) return common::Error{"cannot read " + path};
            if (common::Status added = AddPronLines(text, spec.phones, &spec.dicts[1], nullptr);
                !added)
                return common::Error{path + ": " + added.error().message};
        }
        if (progress)
            std::fprintf(progress, "dictbuild: %zu Mandarin entries\n", spec.dicts[1].words.size());
    }
    *out = WriteDict(spec);
    if (progress)
        std::fprintf(progress, "dictbuild: %zu phones, %zu bytes\n", spec.phones.size(),
                     out->size());
    return common::Ok{};
}

// --- grammar network -------------------------------------------------------------------

common::Status CompileGrammar(std::string_view text, const GrammarOptions& opt, GrammarOut* out) {
    std::vector<std::string> classes;  // user classes, id = 4 + index
    std::map<std::string, int> classId;
    std::vector<std::string> words;
    std::map<std::string, int> wordId;
    std::vector<std::vector<int>> wordClasses;
    // START and END exist from the beginning as nodes 0 and 1 with the labels 1 and 2. User
    // classes start at 4, so they can't collide with those labels.
    std::vector<std::string> nodes = {"START", "END"};
    std::vector<int> nodeLabel = {1, 2};
    std::map<std::string, int> nodeId = {{"START", 0}, {"END", 1}};
    struct Arc {
        int from, to;
        double p;
        bool given;
        int line;
    };
    std::vector<Arc> arcs;
    for (auto& l : Lines(text)) {
        const std::string& k = l[0].s;
        int ln = l[0].line;
        if (k == "class") {
            if (l.size() < 2) return common::Error{At(ln) + "class needs a name"};
            const std::string& nm = l[1].s;
            if (nm == "START" || nm == "END" || nm == "#")
                return common::Error{At(ln) + "'" + nm + "' is reserved"};
            // A class may be spread over several lines; a repeated name adds words to the existing
            // class and keeps its id.
            if (!classId.count(nm)) {
                classId[nm] = 4 + int(classes.size());
                classes.push_back(nm);
            }
            int c = classId[nm];
            for (size_t i = 2; i < l.size(); ++i) {
                const std::string& w = l[i].s;
                if (!wordId.count(w)) {
                    // Words are numbered by first appearance over all classes. The numbers go into
                    // voc2class and are the positions in out->words.
                    wordId[w] = int(words.size());
                    words.push_back(w);
                    wordClasses.emplace_back();
                }
                auto& wc = wordClasses[wordId[w]];
                // A word listed twice in one class is recorded once; a repeat would move it into
                // the wrong block of voc2class.
                if (std::find(wc.begin(), wc.end(), c) == wc.end()) wc.push_back(c);
            }
        } else if (k == "node") {
            if (l.size() != 3) return common::Error{At(ln) + "node takes a name and a class"};
            if (nodeId.count(l[1].s))
                return common::Error{At(ln) + "node " + l[1].s + " defined twice"};
            if (!classId.count(l[2].s)) return common::Error{At(ln) + "unknown class " + l[2].s};
            nodeId[l[1].s] = int(nodes.size());
            nodes.push_back(l[1].s);
            nodeLabel.push_back(classId[l[2].s]);
        } else if (k == "arc") {
            if (l.size() != 3 && l.size() != 4)
                return common::Error{At(ln) + "arc takes two nodes and an optional probability"};
            if (!nodeId.count(l[1].s)) return common::Error{At(ln) + "unknown node " + l[1].s};
            if (!nodeId.count(l[2].s)) return common::Error{At(ln) + "unknown node " + l[2].s};
            Arc a{nodeId[l[1].s], nodeId[l[2].s], 1.0, l.size() == 4, ln};
            if (a.to == 0) return common::Error{At(ln) + "no arc may enter START"};
            if (a.from == 1) return common::Error{At(ln) + "no arc may leave END"};
            if (a.given) {
                float p;
                if (!ToFloat(l[3].s, &p) || p <= 0 || p > 1)
                    return common::Error{At(ln) + "probability must be in (0, 1]"};
                a.p = p;
            }
            arcs.push_back(a);
        } else {
            return common::Error{At(ln) + "unknown keyword '" + k + "'"};
        }
    }
    int nNodes = int(nodes.size());
    int nClasses = int(classes.size());
    // Arcs without a probability share what the given ones leave.
    std::vector<double> given(nNodes, 0);
    std::vector<int> open(nNodes, 0);
    // The sums have to be complete before the next loop can share out the rest. With 0.6 given and
    // two open arcs, each open one gets 0.4 / 2 = 0.2.
    for (auto& a : arcs) (a.given ? given[a.from] += a.p : open[a.from]++);
    for (auto& a : arcs)
        if (!a.given) a.p = std::max(1.0 - given[a.from], 1e-6) / open[a.from];
    // Arcs of one node must be adjacent for the first-arc table, and those leading to the same
    // class must be adjacent for the run lengths. Both loops below rely on this order.
    std::stable_sort(arcs.begin(), arcs.end(), [&](const Arc& a, const Arc& b) {
        if (a.from != b.from) return a.from < b.from;
        return nodeLabel[a.to] > nodeLabel[b.to];
    });
    int nArcs = int(arcs.size());
    double minLog = 0;
    for (auto& a : arcs) minLog = std::min(minLog, std::log(a.p));
    // The floor of 1e-10 keeps one tiny probability from stretching the scale so far that the
    // other arcs lose their resolution.
    minLog = std::max(minLog, std::log(1e-10));
    // Log probabilities are stored in one byte as offset + q x step. With 0.1 as the smallest
    // probability the offset is -2.303 and the step 0.00903, so 0.1 is coded 0, 0.5 becomes 178
    // and 1 becomes 255.
    float offset = float(minLog), step = float(-minLog / 255.0);
    // The highest class id is nClasses + 3, because ids start at 4. Three classes reach id 6 and
    // need 3 bits.
    int classBits = std::max(BitLength(uint64_t(nClasses + 3)), 1);
    // The loader takes 1..32 arc bits and arc targets of 16 or 32 bits.
    if (opt.arcBits < 0 || opt.arcBits > 32)
        return common::Error{"arc bits must be 1..32, not " + std::to_string(opt.arcBits)};
    if (opt.arcWidth != 0 && opt.arcWidth != 16 && opt.arcWidth != 32)
        return common::Error{"arc width must be 16 or 32, not " + std::to_string(opt.arcWidth)};
    // The table's closing entry holds nArcs itself, so the field must fit the count and not just
    // the last index: 8 arcs need 4 bits. An option of 0 selects this automatic width.
    int arcBits = opt.arcBits ? opt.arcBits : std::max(BitLength(uint64_t(nArcs)), 1);
    if (uint64_t(nArcs) >= (arcBits >= 32 ? ~0ull : (1ull << arcBits)))
        return common::Error{"too few arc bits for " + std::to_string(nArcs) + " arcs"};
    int arcWidth = opt.arcWidth ? opt.arcWidth : (nNodes - 1 <= 65535 ? 16 : 32);
    if (arcWidth <= 16 && nNodes > 65536)
        return common::Error{"16-bit arc targets cannot hold the nodes"};
    // A node's label and first arc normally share one 32-bit word. When they don't fit together,
    // the labels go into an array of their own at the end of the data.
    bool separate = classBits + arcBits > 32;
    Bytes& f = out->fsn;
    f.clear();
    Put32(&f, arcWidth);
    Put32(&f, classBits);
    Put32(&f, arcBits);
    Put32(&f, nNodes);
    Put32(&f, nClasses);
    Put32(&f, nArcs);
    PutF(&f, nArcs ? step : 0.0f);
    PutF(&f, nArcs ? offset : 0.0f);
    // Counts are stored one place up and then summed, so node n owns the arcs first[n] up to but
    // not including first[n + 1]. The extra last entry closes the range of the last node.
    std::vector<int> first(nNodes + 1, 0);
    for (auto& a : arcs) first[a.from + 1]++;
    for (int n = 0; n < nNodes; ++n) first[n + 1] += first[n];
    for (int n = 0; n <= nNodes; ++n) {
        uint32_t label = n < nNodes ? uint32_t(nodeLabel[n]) : 0;
        // The label sits above the arc bits: with 4 arc bits, label 6 and first arc 5 the word is
        // 6 x 16 + 5 = 101.
        uint32_t w = separate ? uint32_t(first[n]) : uint32_t(first[n]) | label << arcBits;
        Put32(&f, int32_t(w));
    }
    // Gives each arc one signed byte describing its run of arcs from the same node to the same
    // class. The first arc stores the length of the run, the others the negative distance back to
    // the first, so a run of three becomes 3, -1, -2.
    for (int a = 0; a < nArcs; ++a) {
        int head = a;
        while (head > 0 && arcs[head - 1].from == arcs[a].from &&
               nodeLabel[arcs[head - 1].to] == nodeLabel[arcs[a].to])
            --head;
        int len = 0;
        if (head == a)
            while (a + len < nArcs && arcs[a + len].from == arcs[a].from &&
                   nodeLabel[arcs[a + len].to] == nodeLabel[arcs[a].to])
                ++len;
        f.push_back(uint8_t(int8_t(head == a ? std::min(len, 127) : std::max(head - a, -128))));
        // A signed byte can't hold a longer run. The first arc of a run is handled before the
        // others, so the error comes before any distance could leave the range.
        if (len > 127) return common::Error{"more than 127 arcs from one node to one class"};
    }
    for (auto& a : arcs) {
        // If every probability is 1 the step is 0, and the division is skipped in favour of code
        // 255. The clamp catches probabilities under the 1e-10 floor, which would come out
        // negative.
        double q = step > 0 ? (std::log(a.p) - offset) / step : 255;
        f.push_back(uint8_t(std::clamp(std::lround(q), 0l, 255l)));
    }
    for (auto& a : arcs) arcWidth <= 16 ? Put16(&f, uint16_t(a.to)) : Put32(&f, a.to);
    if (separate)
        for (int n = 0; n <= nNodes; ++n) Put16(&f, n < nNodes ? uint16_t(nodeLabel[n]) : 0);
    // voc2class: blocks by number of classes.
    Bytes& v = out->voc2class;
    v.clear();
    Put32(&v, classBits);
    // Starts at 2, so the blocks for one and two classes are present even if they are empty.
    size_t maxK = 2;
    for (auto& wc : wordClasses) maxK = std::max(maxK, wc.size());
    if (maxK > 64) return common::Error{"a word in more than 64 classes"};
    // The block number tells how many class ids follow a word, so no count is stored per word. A
    // word in classes 4 and 6 appears in block 2 as its index, 4, 6.
    for (size_t k = 1; k <= maxK; ++k) {
        std::vector<int> ws;
        for (size_t w = 0; w < words.size(); ++w)
            if (wordClasses[w].size() == k) ws.push_back(int(w));
        if (ws.size() > 65535) return common::Error{"too many words"};
        Put16(&v, uint16_t(ws.size()));
        for (int w : ws) {
            Put16(&v, uint16_t(w));
            for (int c : wordClasses[w]) Put16(&v, uint16_t(c));
        }
    }
    out->classText.clear();
    for (int c = 0; c < nClasses; ++c)
        out->classText += std::to_string(4 + c) + " " + classes[c] + "\n";
    out->words = words;
    out->nNodes = nNodes;
    out->nArcs = nArcs;
    out->nClasses = nClasses;
    return common::Ok{};
}

// --- "-CM" ------------------------------------------------------------------------------

common::Status CompileCm(std::string_view text, const std::vector<std::string>& words, Bytes* out) {
    // One slot more than there are words; the last belongs to the entry written "<#>".
    size_t V = words.size() + 1;
    std::vector<float> t(V, 0), x(V, 0);
    std::vector<bool> hasX(V, false);
    bool anyX = false;
    for (auto& l : Lines(text)) {
        int ln = l[0].line;
        if (l.size() != 2 && l.size() != 3)
            return common::Error{At(ln) + "WORD THRESHOLD [TARGET] expected"};
        size_t w = 0;
        if (l[0].s == "<#>") {
            w = V - 1;
        } else {
            auto it = std::find(words.begin(), words.end(), l[0].s);
            if (it == words.end()) return common::Error{At(ln) + "unknown word " + l[0].s};
            w = size_t(it - words.begin());
        }
        if (!ToFloat(l[1].s, &t[w])) return common::Error{At(ln) + "bad threshold"};
        if (l.size() == 3) {
            if (!ToFloat(l[2].s, &x[w])) return common::Error{At(ln) + "bad target"};
            hasX[w] = anyX = true;
        }
    }
    out->clear();
    Put32(out, anyX ? 1 : 0);
    for (size_t w = 0; w < V; ++w) {
        PutF(out, t[w]);
        // Without any target the file is the flag and plain thresholds: two words give 4 + 3 x 4 =
        // 16 bytes. With at least one, each threshold is followed by a marker byte, and a target
        // follows only where the marker isn't 0.
        if (!anyX) continue;
        out->push_back(hasX[w] ? 5 : 0);
        if (hasX[w]) PutF(out, x[w]);
    }
    return common::Ok{};
}

// --- semantic grammar ------------------------------------------------------------------

common::Status CompileSemGrammar(std::string_view text, Bytes* out) {
    std::vector<std::string> terms, nonterms;
    std::map<std::string, int> termId, ntId;
    struct Def {
        std::vector<std::vector<std::string>> bodies;
    };
    std::vector<Def> defs;
    // At least one character is required between the brackets, so "<>" counts as a terminal.
    auto isNt = [](const std::string& s) {
        return s.size() > 2 && s.front() == '<' && s.back() == '>';
    };
    for (auto& l : Lines(text)) {
        int ln = l[0].line;
        if (!isNt(l[0].s) || l.size() < 3 || l[1].s != "=")
            return common::Error{At(ln) + "'<name> = symbols | symbols' expected"};
        // One definition per name keeps defs and nonterms parallel: index i means the same symbol
        // in both, which the writing loops depend on.
        if (ntId.count(l[0].s)) return common::Error{At(ln) + l[0].s + " defined twice"};
        ntId[l[0].s] = int(nonterms.size());
        nonterms.push_back(l[0].s);
        Def d;
        d.bodies.emplace_back();
        for (size_t i = 2; i < l.size(); ++i) {
            if (l[i].s == "|") {
                d.bodies.emplace_back();
                continue;
            }
            d.bodies.back().push_back(l[i].s);
        }
        for (auto& b : d.bodies)
            if (b.empty()) return common::Error{At(ln) + "empty alternative"};
        defs.push_back(std::move(d));
    }
    // Terminals are numbered by first appearance in the bodies. This needs the complete list of
    // non-terminals, or a forward reference would be reported as undefined.
    for (auto& d : defs)
        for (auto& b : d.bodies)
            for (auto& s : b)
                if (!isNt(s) && !termId.count(s)) {
                    termId[s] = int(terms.size());
                    terms.push_back(s);
                } else if (isNt(s) && !ntId.count(s)) {
                    return common::Error{"undefined non-terminal " + s};
                }
    int nT = int(terms.size()), nN = int(nonterms.size());
    int nameUnits = 0, nRules = 0, nBody = 0;
    // The total counts one unit more than the length for each name, so "<a>" adds 4, though the
    // names below are written with a length byte and no terminator.
    for (auto& t : terms) nameUnits += int(t.size()) + 1;
    for (auto& n : nonterms) nameUnits += int(n.size()) + 1;
    for (auto& d : defs)
        for (auto& b : d.bodies) {
            ++nRules;
            nBody += int(b.size());
        }
    for (auto& s : terms)
        if (s.size() > 255) return common::Error{"symbol name too long: " + s};
    for (auto& s : nonterms)
        if (s.size() > 255) return common::Error{"symbol name too long: " + s};
    Bytes& b = *out;
    b.clear();
    // The counts come first in the file, which is why names, rules and body symbols were added up
    // before anything was written.
    for (int v : {nT, nN, nameUnits, nRules, nBody, 0}) Put32(&b, v);
    for (auto& t : terms) {
        b.push_back(uint8_t(t.size()));
        // The cast to uint8_t widens bytes above 127 without sign extension, so the upper half of
        // the 16-bit unit stays 0.
        for (char c : t) Put16(&b, uint8_t(c));
    }
    for (int i = 0; i < nN; ++i) {
        b.push_back(uint8_t(nonterms[i].size()));
        for (char c : nonterms[i]) Put16(&b, uint8_t(c));
        Put32(&b, nT + i);
    }
    for (int i = 0; i < nN; ++i) {
        Put32(&b, i);
        if (defs[i].bodies.size() > 65535) return common::Error{"too many alternatives"};
        Put16(&b, uint16_t(defs[i].bodies.size()));
        for (auto& body : defs[i].bodies) {
            if (body.size() > 255) return common::Error{"alternative with more than 255 symbols"};
            Put32(&b, int32_t(body.size()));
            // Terminals and non-terminals share one number range in rule bodies, with the
            // non-terminals placed after the terminals. With 5 terminals, the first non-terminal
            // is written as 5. The rule's own index above is written without that shift.
            for (auto& s : body) Put32(&b, isNt(s) ? nT + ntId[s] : termId[s]);
        }
    }
    for (int i = 0; i < nT; ++i) Put32(&b, i);
    return common::Ok{};
}

}  // namespace recogwrite
