// Recogniser configuration files, the error log and the start-up sequence.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "recog_internal.h"

namespace {

// Empty until BuildAsrErrLogPath() fills it. AsrErr() tests the first byte and builds the path on
// demand, so an error raised before start-up still has a file to go to.
char g_szAsrErrLogPath[kPathMax];

// Whitespace tokens with comment skipping: a token starting with ";", "#" or
// "//" drops at most `comment_max` characters of the rest of its line.
class TokenReader {
  public:
    TokenReader(std::string text, size_t comment_max)
        : text_(std::move(text)), comment_max_(comment_max) {}

    // Returns false only at the end of the text. *tok is also the scratch buffer for comment
    // tokens, so after a false return it may hold the start of a trailing comment and must not be
    // used. A marker counts only at the start of a token: "a;b" is one ordinary token, while a
    // value that begins with "#" is dropped as a comment.
    bool Next(std::string* tok) {
        for (;;) {
            while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
            if (pos_ >= text_.size()) return false;
            size_t start = pos_;
            while (pos_ < text_.size() && !IsBlank(text_[pos_])) ++pos_;
            *tok = text_.substr(start, pos_ - start);
            if ((*tok)[0] == ';' || (*tok)[0] == '#' || tok->compare(0, 2, "//") == 0) {
                // The limit counts from the end of the marker token, not from its start. Text
                // beyond the limit is read as ordinary tokens again, so a comment line in a
                // configuration file has to stay shorter than the reader's comment_max.
                size_t limit = std::min(text_.size(), pos_ + comment_max_);
                while (pos_ < limit && text_[pos_] != '\n') ++pos_;
                if (pos_ < limit) ++pos_;  // the line break itself
                continue;
            }
            return true;
        }
    }

  private:
    static bool IsBlank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    std::string text_;
    size_t comment_max_;
    size_t pos_ = 0;
};

bool ReadText(const char* path, std::string* out) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes)) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

// Cuts to kPathMax - 1 characters, which leaves room for the terminator in a buffer of kPathMax
// bytes. Domain names are cut to the same length, so a long default domain still compares equal to
// its entry in the lists.
void CopyPath(std::string* dst, const std::string& src) { *dst = src.substr(0, kPathMax - 1); }

// True when s is a number as atof would take it (for the score maps).
bool IsNumber(const std::string& s) {
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return end != s.c_str();
}

}  // namespace

// *out is cleared only once the file is open, so a failed open leaves the caller's bytes as they
// were. An empty file is a success with an empty vector.
bool ReadWholeFile(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// The path is relative, so the log lands under the working directory of the process. Date and time
// are written with dashes only, because a slash would be taken as a further directory level by
// WriteAsrErrLog(). Each call picks a new name from the current second, and later messages go
// there.
void BuildAsrErrLogPath() {
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char date[16], tim[16];
    std::strftime(date, sizeof date, "%m-%d-%y", &tmv);
    std::strftime(tim, sizeof tim, "%H-%M-%S", &tmv);
    std::snprintf(g_szAsrErrLogPath, sizeof g_szAsrErrLogPath, "log/%s-%s-%s.txt", "AsrErrLog",
                  date, tim);
}

int WriteAsrErrLog(const char* path, const char* id, const char* info) {
    // The console gets the message first, so it is seen even when the log file cannot be opened.
    std::printf("%s\n", info);
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
        dir.resize(slash);
        // Create every missing level of the directory part.
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') {
                std::string part = dir.substr(0, i);
                if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
            }
        }
    }
    // Beside the main log, and as private as it.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        // After a successful fdopen() the stream owns the descriptor and fclose() closes both.
        // Only when fdopen() itself failed does the descriptor have to be closed here.
        if (fd >= 0) ::close(fd);
        return 0;
    }
    std::time_t now = std::time(nullptr);
    char tbuf[64];
    // ctime_r() needs at least 26 bytes and ends its text with a line break, so the id in the
    // format below starts on a line of its own.
    ctime_r(&now, tbuf);
    std::fprintf(f, "%s  id = %s\n  info = %s\n\n", tbuf, id ? id : "(null)", info);
    std::fclose(f);
    return 1;
}

// Formats into a fixed buffer, so a message is cut after 1023 characters. The finished text
// travels on as an argument to "%s", so percent signs in a file name are not expanded a second
// time. The result of the write is ignored: a log that cannot be written does not change what the
// caller returns.
void AsrErr(const char* fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (!g_szAsrErrLogPath[0]) BuildAsrErrLogPath();
    WriteAsrErrLog(g_szAsrErrLogPath, nullptr, msg);
}

// First pass: the domain arrays are sized by the first -MaxSpareDmoain.
static int ParseSpareNum(const std::string& text) {
    TokenReader tr(text, 518);
    std::string tok;
    int n = 0;
    while (tr.Next(&tok)) {
        if (tok == "-MaxSpareDmoain") {
            std::string val;
            if (!tr.Next(&val)) {
                AsrErr("Missing value for '-MaxSpareDmoain'");
                break;
            }
            n = std::atoi(val.c_str());
            break;
        }
    }
    if (n <= 0) {
        std::printf("ParseSpareNum() returns 0 !!\n");
        return 0;
    }
    return n;
}

// Returns 1 on success and 0 after logging the reason. *m is untouched if the file cannot be read
// or has no usable maximum; after any later error it may be half filled and should be dropped.
int ParseMasterConfig(const char* path, MasterConfig* m) {
    std::string text;
    if (!ReadText(path, &text)) {
        AsrErr("Cannot open the config file: %s", path);
        return 0;
    }
    int spare = ParseSpareNum(text);
    if (spare == 0) {
        AsrErr("ParseSpareNum(%s) failed", path);
        return 0;
    }
    *m = MasterConfig();
    m->nArraySize = spare;
    m->nMaxDomain = spare;
    TokenReader tr(text, 518);
    std::string tok, val, val2;
    bool haveGlobal = false, haveDefault = false;
    while (tr.Next(&tok)) {
        bool isStatic = tok == "-StaticDomain", isJit = tok == "-JitDomain";
        // The keyword is checked before its value is fetched, so a misspelt last word is reported
        // as unknown and not as lacking a value. A new keyword must be added here as well as to
        // the chain below, whose final branch takes whatever is left as a domain entry.
        if (tok != "-MaxSpareDmoain" && tok != "-CfgGlobal" && !isStatic && !isJit &&
            tok != "-DefaultDomain" && tok != "-DynCompileCmd") {
            AsrErr("Unknown keywords '%s'", tok.c_str());
            return 0;
        }
        if (!tr.Next(&val)) {
            AsrErr("Missing value for parameter %s", tok.c_str());
            return 0;
        }
        if (tok == "-MaxSpareDmoain") {
            m->nMaxDomain = std::atoi(val.c_str());
        } else if (tok == "-CfgGlobal") {
            CopyPath(&m->cfgGlobal, val);
            haveGlobal = true;
        } else if (tok == "-DefaultDomain") {
            CopyPath(&m->defaultDomain, val);
            haveDefault = true;
        } else if (tok == "-DynCompileCmd") {
            CopyPath(&m->dynCompileCmd, val);
        } else {
            if (!tr.Next(&val2)) {
                AsrErr("Missing config file for domain %s", val.c_str());
                return 0;
            }
            // A later, larger maximum cannot admit more than the arrays hold.
            int limit = std::min(m->nMaxDomain, m->nArraySize);
            int have = isStatic ? m->nStatic : m->nJit;
            if (have >= limit) {
                AsrErr("Domain # exceeds the limit (%d)", limit);
                return 0;
            }
            auto& names = isStatic ? m->staticName : m->jitName;
            auto& cfgs = isStatic ? m->staticCfg : m->jitCfg;
            names.push_back(val.substr(0, kPathMax - 1));
            cfgs.push_back(val2.substr(0, kPathMax - 1));
            (isStatic ? m->nStatic : m->nJit)++;
        }
    }
    int limit = std::min(m->nMaxDomain, m->nArraySize);
    // The check in the loop looks at one kind at a time. With a limit of 4, three static and two
    // JIT domains each pass it, and only this sum of 5 is refused. It also catches a maximum that
    // was lowered after the domains were listed.
    if (m->nStatic + m->nJit > limit) {
        AsrErr("Domain # exceeds the limit (%d)", limit);
        return 0;
    }
    if (!haveGlobal) {
        AsrErr("Please specify '%s'", "-CfgGlobal");
        return 0;
    }
    if (!haveDefault) {
        AsrErr("Please specify the default domain");
        return 0;
    }
    bool known = false;
    for (auto& n : m->staticName) known |= n == m->defaultDomain;
    for (auto& n : m->jitName) known |= n == m->defaultDomain;
    if (!known) {
        AsrErr("Illegal default domain: '%s'", m->defaultDomain.c_str());
        return 0;
    }
    return 1;
}

// Only the keys found in the file are written, so *cfg must come in freshly constructed or it
// keeps values from earlier use. When a key occurs twice the last one wins. Returns 0 at the first
// error, with the keys read so far already stored.
int ParseConfigFsnRecognizer(const char* path, RecogConfig* cfg) {
    std::string text;
    if (!ReadText(path, &text)) {
        AsrErr("Cannot open the config file: %s", path);
        return 0;
    }
    TokenReader tr(text, 258);
    std::string tok, val, val2;
    struct PathKey {
        const char* key;
        std::string RecogConfig::*field;
    };
    // Each table ties a keyword to a member pointer, and the loops below do the conversion for the
    // whole table. A new plain setting needs just a row in the table of its type.
    static const PathKey kPaths[] = {
        {"-Lexicon", &RecogConfig::lexicon},
        {"-ModelAc", &RecogConfig::modelAc},
        {"-NGramLM", &RecogConfig::ngramLm},
        {"-WLookahead", &RecogConfig::wLookahead},
        {"-Voc2Class", &RecogConfig::voc2Class},
        {"-Class", &RecogConfig::classFile},
        {"-ToneModel", &RecogConfig::toneModel},
        {"-WorkingDir", &RecogConfig::workingDir},
        {"-FastLikeModel", &RecogConfig::fastLikeModel},
        {"-Dict", &RecogConfig::dict},
        {"-ModelList", &RecogConfig::modelList},
        {"-CM", &RecogConfig::cm},
        {"-Grammar", &RecogConfig::grammar},
    };
    struct IntKey {
        const char* key;
        int RecogConfig::*field;
    };
    static const IntKey kInts[] = {
        {"<AcBeamWidth>", &RecogConfig::acBeamWidth},
        {"<AcSeedNumber>", &RecogConfig::acSeedNumber},
        {"<UseDefaultFiller>", &RecogConfig::useDefaultFiller},
        {"<EnableXPrune>", &RecogConfig::enableXPrune},
        {"<ToneRescoreNbest>", &RecogConfig::toneRescoreNbest},
        {"<MaxFrame>", &RecogConfig::maxFrame},
        {"<MaxPrSize>", &RecogConfig::maxPrSize},
        {"<MinWordDur>", &RecogConfig::minWordDur},
        {"<AcSeedDnStep>", &RecogConfig::acSeedDnStep},
        {"<AcSeedFloor>", &RecogConfig::acSeedFloor},
        {"<LmBeamDnMask>", &RecogConfig::lmBeamDnMask},
        {"<LmBeamDnStep>", &RecogConfig::lmBeamDnStep},
        {"<AcLatency>", &RecogConfig::acLatency},
        {"<SdsRate>", &RecogConfig::sdsRate},
        {"<MaxChartSt>", &RecogConfig::maxChartSt},
        {"<MaxChartBk>", &RecogConfig::maxChartBk},
        {"<JitExclusiveFilter>", &RecogConfig::jitExclusiveFilter},
    };
    struct ShortKey {
        const char* key;
        int16_t RecogConfig::*field;
    };
    static const ShortKey kShorts[] = {
        {"<AcTopSeed>", &RecogConfig::acTopSeed},
        {"<LmBeamWidth>", &RecogConfig::lmBeamWidth},
        {"<LmBeamFloor>", &RecogConfig::lmBeamFloor},
    };
    struct FloatKey {
        const char* key;
        float RecogConfig::*field;
    };
    static const FloatKey kFloats[] = {
        {"<LmBeamThreshold>", &RecogConfig::lmBeamThreshold},
        {"<MinFillerScore>", &RecogConfig::minFillerScore},
        {"<MaxFillerScore>", &RecogConfig::maxFillerScore},
        {"<ToneRescoreWeight>", &RecogConfig::toneRescoreWeight},
        {"<AcBeamThreshold>", &RecogConfig::acBeamThreshold},
        {"<ConfScale>", &RecogConfig::confScale},
        {"<MBias>", &RecogConfig::mBias},
        {"<CmwDev2Mk>", &RecogConfig::cmwDev2Mk},
        {"<MkCmTuner>", &RecogConfig::mkCmTuner},
        {"<LmWeight>", &RecogConfig::lmWeight},
    };
    while (tr.Next(&tok)) {
        bool done = false;
        auto need = [&](std::string* v) {
            if (tr.Next(v)) return true;
            AsrErr("Missing value for parameter %s", tok.c_str());
            return false;
        };
        for (auto& k : kPaths)
            if (tok == k.key) {
                if (!need(&val)) return 0;
                CopyPath(&(cfg->*k.field), val);
                done = true;
            }
        for (auto& k : kInts)
            if (!done && tok == k.key) {
                if (!need(&val)) return 0;
                cfg->*k.field = std::atoi(val.c_str());
                done = true;
            }
        for (auto& k : kShorts)
            if (!done && tok == k.key) {
                if (!need(&val)) return 0;
                // The cast does not check the range, so these settings have to fit in 16 bits:
                // 70000 would be stored as 4464.
                cfg->*k.field = int16_t(std::atoi(val.c_str()));
                done = true;
            }
        for (auto& k : kFloats)
            if (!done && tok == k.key) {
                if (!need(&val)) return 0;
                cfg->*k.field = float(std::atof(val.c_str()));
                done = true;
            }
        if (done) continue;
        if (tok == "<AcceptScoreMap>" || tok == "<RejectScoreMap>") {
            if (!need(&val)) return 0;
            // Checking the second value catches an entry cut short. In "<AcceptScoreMap> -3.61
            // <RejectScoreMap>" the next keyword is fetched as the normalized score, is no number,
            // and stops the parse before it can be swallowed.
            if (!tr.Next(&val2) || !IsNumber(val2)) {
                AsrErr("Syntax error: a normalized score is missing after %s", val.c_str());
                return 0;
            }
            bool acc = tok == "<AcceptScoreMap>";
            (acc ? cfg->acceptRaw : cfg->rejectRaw) = float(std::atof(val.c_str()));
            (acc ? cfg->acceptNorm : cfg->rejectNorm) = float(std::atof(val2.c_str()));
        } else if (tok == "<ConfPattern>") {
            if (!need(&val)) return 0;
            val.resize(std::min<size_t>(val.size(), kPathMax - 1));
            cfg->confPattern.assign(val.begin(), val.end());
        } else if (tok == "<CmPolicy>") {
            if (!need(&val)) return 0;
            if (strcasecmp(val.c_str(), "ByWord") == 0) {
                cfg->cmPolicyByWord = 1;
            } else if (strcasecmp(val.c_str(), "BySentence") == 0) {
                cfg->cmPolicyByWord = 0;
            } else {
                AsrErr("Unknown CM policy: %s, please use %s or %s", val.c_str(), "ByWord",
                       "BySentence");
                return 0;
            }
            if (!tr.Next(&val2) || !IsNumber(val2)) {
                AsrErr("Syntax error: a CM margin is missing %s", val.c_str());
                return 0;
            }
            cfg->cmMargin = float(std::atof(val2.c_str()));
        } else {
            AsrErr("Unknown keywords '%s'", tok.c_str());
            return 0;
        }
    }
    // Raw scores can be negative, so it is usually a positive normalized score that shows a map
    // was given. One positive value among the four keeps them all as they are; the defaults, -3.61
    // to 50 and -5.55 to 25, come in only as a complete set.
    if (cfg->acceptRaw <= 0 && cfg->acceptNorm <= 0 && cfg->rejectRaw <= 0 &&
        cfg->rejectNorm <= 0) {
        cfg->acceptRaw = -3.61f;
        cfg->acceptNorm = 50.0f;
        cfg->rejectRaw = -5.55f;
        cfg->rejectNorm = 25.0f;
    }
    // The beam threshold has to be negative; zero or a positive value falls back to -128.
    if (cfg->acBeamThreshold >= 0) cfg->acBeamThreshold = -128.0f;
    if (cfg->acSeedFloor == 0) {
        std::printf("Warning: <AcSeedFloor> is replaced from 0 to %d !!\n", 640);
        cfg->acSeedFloor = 640;
    }
    if (cfg->lmBeamFloor == 0) {
        std::printf("Warning: <LmBeamFloor> is replaced from 0 to %d !!\n", 20);
        cfg->lmBeamFloor = 20;
    }
    // The cast drops the fraction, so every scale strictly between -1 and 1 becomes 1.0: 0.5 is
    // replaced, 1.5 stays.
    if (int(cfg->confScale) == 0) cfg->confScale = 1.0f;
    return 1;
}
