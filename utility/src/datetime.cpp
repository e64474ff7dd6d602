// The strftime-style date parser and its Internet message date preset.
#include "zul/datetime.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "zul/assert.h"
#include "zul/encoding.h"

namespace zul::datetime {

namespace {

const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
const struct {
    const char* name;
    long offset;  // seconds added to the result
} kZones[] = {{"GMT", 0}, {"UTC", 0}, {"CST", 28800}};

// Reports an unavailable directive as the source "strftime_format" does.
[[noreturn]] void Unavailable(char letter, int line) {
    char message[64];
    if (std::strchr("+CcDFGghIjklnRrsTtUuVvWwXxyz", letter) && letter)
        std::snprintf(message, sizeof message, "strftime_format: %%%c is not implemented.", letter);
    else
        std::snprintf(message, sizeof message,
                      "strftime_format: (unknown format) not implementedm.");
    zul_show_assert(11, "strftime_format", line, nullptr, "%s", message);
    std::exit(ZUL_EXIT_NOT_IMPLEMENTED);
}

class Parser {
  public:
    Parser(const string& s, size_t pos) : s_(s), i_(pos) {}

    [[noreturn]] void Fail(const char* what) const { throw std::invalid_argument(what + s_); }

    size_t Left() const { return i_ < s_.size() ? s_.size() - i_ : 0; }
    bool At(const char* text, size_t n) const {
        return n == 0 || (Left() >= n && s_.compare(i_, n, text, n) == 0);
    }

    // The literal text of the format must stand at i.
    void Literal(const string& literal) {
        if (!At(literal.data(), literal.size())) Fail("Cannot parse s: ");
        i_ += literal.size();
    }

    int Name(const char* const* names, int count, size_t letters, const char* what) {
        for (int k = 0; k < count; ++k) {
            size_t n = letters ? letters : std::strlen(names[k]);
            if (At(names[k], n)) {
                i_ += n;
                return k;
            }
        }
        Fail(what);
    }

    int Atoi(size_t n) {
        int v = std::atoi(s_.substr(i_, n).c_str());
        i_ += n;
        return v;
    }

    // Exactly n digits, in [lo, hi].
    int Digits(size_t n, int lo, int hi, const char* fail, const char* range) {
        if (Left() < n) Fail(fail);
        for (size_t k = 0; k < n; ++k)
            if (!std::isdigit(static_cast<unsigned char>(s_[i_ + k]))) Fail(fail);
        int v = Atoi(n);
        if (v < lo || v > hi) Fail(range);
        return v;
    }

    // Two characters whose value is below 10 only with the given first character.
    int Day(char pad, const char* fail) {
        if (Left() < 2) Fail(fail);
        char first = s_[i_];
        int v = Atoi(2);
        if (v < 10 && first != pad) Fail(fail);
        return v;
    }

    void Apply(char letter, struct tm& t, long& zone, char& meridiem) {
        switch (letter) {
            case '%':
                Literal("%");
                break;
            case 'A':
                t.tm_wday = Name(kWeekdays, 7, 0, "Fail to parse %A: ");
                break;
            case 'a':
                t.tm_wday = Name(kWeekdays, 7, 3, "Fail to parse %a: ");
                break;
            case 'B':
                t.tm_mon = Name(kMonths, 12, 0, "Fail to parse %B: ");
                break;
            case 'b':
                t.tm_mon = Name(kMonths, 12, 3, "Fail to parse %b: ");
                break;
            case 'd':
                t.tm_mday = Day('0', "Fail to parse %d: ");
                break;
            case 'e':
                t.tm_mday = Day(' ', "Fail to parse %e: ");
                break;
            case 'E': {
                if (Left() == 0) Fail("Fail to parse %e: ");
                bool two = Left() >= 2 && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]));
                t.tm_mday = Atoi(two ? 2 : 1);
                break;
            }
            case 'H':
                t.tm_hour = Digits(2, 0, 23, "Fail to parse %H: ", "Failed to parse %H: ");
                break;
            case 'M':
                t.tm_min = Digits(2, 0, 59, "Fail to parse %M: ", "Failed to parse %M: ");
                break;
            case 'S':
                t.tm_sec = Digits(2, 0, 59, "Fail to parse %S: ", "Failed to parse %S: ");
                break;
            case 'm':
                t.tm_mon = Digits(2, 1, 12, "Fail to parse %m: ", "Failed to parse %m: ") - 1;
                break;
            case 'Y':
                t.tm_year = Digits(4, 0, 9999, "Fail to parse %Y: ", "Fail to parse %Y: ") - 1900;
                break;
            case 'p':
                if (Left() < 2) Fail("Fail to parse %p: ");
                if (strncasecmp(s_.c_str() + i_, "pm", 2) == 0)
                    meridiem = 'p';
                else if (strncasecmp(s_.c_str() + i_, "am", 2) == 0)
                    meridiem = 'a';
                else
                    Fail("Fail to parse %p: ");
                i_ += 2;
                break;
            case 'Z': {
                for (const auto& z : kZones)
                    if (At(z.name, std::strlen(z.name))) {
                        zone = z.offset;
                        i_ += std::strlen(z.name);
                        return;
                    }
                Fail("Fail to parse %Z: ");
            }
            default:
                Unavailable(letter, __LINE__);
        }
    }

  private:
    const string& s_;
    size_t i_;
};

}  // namespace

format::~format() = default;

strftime_format::strftime_format() : format_("%c"), base_(nullptr) {}
strftime_format::strftime_format(const char* format, struct tm* base)
    : format_(format ? format : ""), base_(base) {}
strftime_format::strftime_format(const string& format, struct tm* base)
    : format_(format), base_(base) {}
strftime_format::strftime_format(const strftime_format& other)
    : format(), format_(other.format_), base_(other.base_) {}
strftime_format& strftime_format::operator=(const strftime_format& other) {
    strftime_format copy(other);
    swap(copy);
    return *this;
}
void strftime_format::swap(strftime_format& other) {
    std::swap(format_, other.format_);
    std::swap(base_, other.base_);
}

long strftime_format::parse(const string& s, unsigned pos) const {
    struct tm t;
    if (base_) {
        t = *base_;
    } else {
        time_t now = std::time(nullptr);
        localtime_r(&now, &t);
    }
    long zone = 0;
    char meridiem = 0;  // 'a' or 'p' once %p has been read
    Parser parser(s, pos);
    size_t from = 0;
    for (;;) {
        size_t pct = format_.find('%', from);
        if (pct == string::npos) break;
        parser.Literal(format_.substr(from, pct - from));
        if (pct + 1 >= format_.size())
            throw std::invalid_argument("Invalid format string: " + format_);
        parser.Apply(format_[pct + 1], t, zone, meridiem);
        from = pct + 2;
    }
    // 12 AM is midnight and 12 PM noon.
    if (meridiem == 'p' && t.tm_hour < 12) t.tm_hour += 12;
    if (meridiem == 'a' && t.tm_hour == 12) t.tm_hour = 0;
    return static_cast<long>(std::mktime(&t)) + zone;
}

long strftime_format::parse(const char* s, unsigned pos) const {
    return parse(string(s ? s : ""), pos);
}

long strftime_format::parse(const wstring& s, unsigned pos) const {
    return parse(wcs2mbs(pos < s.size() ? s.substr(pos) : wstring()), 0);
}

long strftime_format::parse(const wchar* s, unsigned pos) const {
    return parse(wstring(s ? s : u""), pos);
}

rfc2822_format::rfc2822_format() : format_("%a, %E %b %Y %H:%M:%S %Z", nullptr) {}
rfc2822_format::rfc2822_format(const rfc2822_format& other) : format(), format_(other.format_) {}
rfc2822_format& rfc2822_format::operator=(const rfc2822_format& other) {
    format_ = other.format_;
    return *this;
}
void rfc2822_format::swap(rfc2822_format& other) { format_.swap(other.format_); }
long rfc2822_format::parse(const char* s, unsigned pos) const { return format_.parse(s, pos); }
long rfc2822_format::parse(const string& s, unsigned pos) const { return format_.parse(s, pos); }
long rfc2822_format::parse(const wchar* s, unsigned pos) const { return format_.parse(s, pos); }
long rfc2822_format::parse(const wstring& s, unsigned pos) const { return format_.parse(s, pos); }

}  // namespace zul::datetime
