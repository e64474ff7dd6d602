// Conversions between the current-locale multibyte encoding, UTF-8 and UTF-16.
#include "zul/encoding.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <istream>
#include <locale>
#include <ostream>
#include <stdexcept>

#include "internal.h"
#include "zul/assert.h"
#include "zul/mem.h"

namespace zul::detail {

namespace {

void AppendU16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

}  // namespace

std::u16string utf8_to_u16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && p[i]) {
        unsigned b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (no overlongs, no surrogates).
        unsigned need, lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (unsigned k = 0; k < need; ++k, ++j) {
            unsigned c = j < n ? p[j] : 0;
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out.push_back(u'\xFFFD');
            i = j;  // resume at the byte that broke the sequence
            continue;
        }
        AppendU16(out, cp);
        i = j;
    }
    return out;
}

namespace {

// Next code point of w at i; lone surrogates answer -1.
long NextCodePoint(std::u16string_view w, size_t& i) {
    char32_t u = w[i++];
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (i < w.size() && w[i] >= 0xDC00 && w[i] <= 0xDFFF)
            return 0x10000 + ((u - 0xD800) << 10) + (w[i++] - 0xDC00);
        return -1;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return -1;
    return static_cast<long>(u);
}

std::u16string_view UpToZero(std::u16string_view w) {
    size_t z = w.find(u'\0');
    return z == std::u16string_view::npos ? w : w.substr(0, z);
}

}  // namespace

std::string u16_to_utf8(std::u16string_view w) {
    w = UpToZero(w);
    std::string out;
    out.reserve(w.size() * 3);
    size_t i = 0;
    while (i < w.size()) {
        long c = NextCodePoint(w, i);
        char32_t cp = c < 0 ? 0xFFFD : static_cast<char32_t>(c);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool locale_to_u16(const char* s, std::u16string& out) {
    out.clear();
    size_t n = std::strlen(s);
    if (n == 0) return true;
    std::wstring wide(n, L'\0');
    std::mbstate_t state{};
    const char* src = s;
    size_t count = std::mbsrtowcs(wide.data(), &src, n, &state);
    if (count == static_cast<size_t>(-1)) return false;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto cp = static_cast<char32_t>(wide[i]);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        AppendU16(out, cp);
    }
    return true;
}

bool u16_to_locale(std::u16string_view w, std::string& out) {
    w = UpToZero(w);
    out.clear();
    std::wstring wide;
    wide.reserve(w.size());
    size_t i = 0;
    while (i < w.size()) {
        long c = NextCodePoint(w, i);
        if (c < 0) return false;
        wide.push_back(static_cast<wchar_t>(c));
    }
    const wchar_t* src = wide.c_str();
    std::mbstate_t state{};
    size_t bytes = std::wcsrtombs(nullptr, &src, 0, &state);
    if (bytes == static_cast<size_t>(-1)) return false;
    out.resize(bytes);
    src = wide.c_str();
    state = std::mbstate_t{};
    std::wcsrtombs(out.data(), &src, bytes, &state);
    return true;
}

}  // namespace zul::detail

using zul::detail::locale_to_u16;
using zul::detail::u16_to_locale;

namespace {

enum class Codec { kLocale, kUtf8 };

// Named locales other than UTF-8 would need a converter such as iconv.
Codec CodecOf(const char* id) {
    if (!id) return Codec::kLocale;
    if (std::strcmp(id, ZUL_LOCALE_ID_UTF8) == 0) return Codec::kUtf8;
    zul::detail::not_implemented(__FILE__, __LINE__, "(mbs_locale_id != NULL)",
                                 "Unless we can link with something like libiconv.");
}

bool Decode(Codec codec, const char* src, std::u16string& out) {
    if (!src) return false;
    if (codec == Codec::kLocale) return locale_to_u16(src, out);
    if (!*src) return false;  // the system converter refuses an empty UTF-8 source
    out = zul::detail::utf8_to_u16(src);
    return true;
}

bool Encode(Codec codec, std::u16string_view src, std::string& out) {
    if (codec == Codec::kLocale) return u16_to_locale(src, out);
    out = zul::detail::u16_to_utf8(src);
    return true;
}

int WideToNarrow(const char* id, char* dst, unsigned size, std::u16string_view src) {
    Codec codec = CodecOf(id);
    std::string out;
    if (!Encode(codec, src, out) || out.size() + 1 > size || out.size() + 1 > INT_MAX) return -1;
    std::memset(dst, 0, size);
    std::memcpy(dst, out.data(), out.size());
    return static_cast<int>(out.size() + 1);
}

}  // namespace

int zul_mbs2wcs_required(const char* id, const char* src) {
    std::u16string out;
    if (!Decode(CodecOf(id), src, out) || out.size() >= INT_MAX / 2) return -1;
    return static_cast<int>((out.size() + 1) * 2);
}

int zul_wcs2mbs_required(const char* id, const wchar* src) {
    Codec codec = CodecOf(id);
    std::string out;
    if (!src || !Encode(codec, src, out) || out.size() >= INT_MAX) return -1;
    return static_cast<int>(out.size() + 1);
}

int zul_mbs2wcs_conv(wchar* dst, unsigned size, const char* id, const char* src) {
    std::u16string out;
    if (!dst || !Decode(CodecOf(id), src, out) || (out.size() + 1) * 2 > size) return -1;
    std::memset(dst, 0, size);
    std::memcpy(dst, out.data(), out.size() * 2);
    return static_cast<int>(out.size());
}

int zul_wcs2mbs_conv(const char* id, char* dst, unsigned size, const wchar* src) {
    if (!dst || !src) return (CodecOf(id), -1);
    return WideToNarrow(id, dst, size, src);
}

int zul_wcs2mbs_nconv(const char* id, char* dst, unsigned size, const wchar* src, unsigned n) {
    if (!dst || !src) return (CodecOf(id), -1);
    size_t len = 0;
    while (len < n && src[len]) ++len;
    return WideToNarrow(id, dst, size, std::u16string_view(src, len));
}

int zul_mbs2wcs_nconv(const char*, wchar*, unsigned, const char*, unsigned) {
    ZUL_NOT_IMPLEMENTED("zul_mbs2wcs_nconv() not implemented.");
}

int zul_mbs2wcs(wchar* dst, unsigned size, const char* src) {
    return zul_mbs2wcs_conv(dst, size, nullptr, src);
}
int zul_wcs2mbs(char* dst, unsigned size, const wchar* src) {
    return zul_wcs2mbs_conv(nullptr, dst, size, src);
}
int zul_u8s2wcs(wchar* dst, unsigned size, const char* src) {
    return zul_mbs2wcs_conv(dst, size, ZUL_LOCALE_ID_UTF8, src);
}
int zul_wcs2u8s(char* dst, unsigned size, const wchar* src) {
    return zul_wcs2mbs_conv(ZUL_LOCALE_ID_UTF8, dst, size, src);
}

wchar* zul_mbs2wcs_dup(const char* src) {
    // Sized by the conversion itself, so characters outside the BMP fit too.
    int size = zul_mbs2wcs_required(nullptr, src);
    if (size < 0) return nullptr;
    auto* dst = static_cast<wchar*>(zul_mem_allocate(static_cast<unsigned>(size)));
    if (dst && zul_mbs2wcs_conv(dst, static_cast<unsigned>(size), nullptr, src) < 0) {
        zul_mem_deallocate(dst);
        return nullptr;
    }
    return dst;
}

char* zul_wcs2mbs_dup(const wchar* src) {
    int size = zul_wcs2mbs_required(nullptr, src);
    // Not a debug leftover: this line on standard error is part of the call's documented
    // behaviour (docs/libzul.md), which programs written against the interface see.
    std::fprintf(stderr, "buf_nbytes: %d\n", size);
    if (size < 0) return nullptr;
    auto* dst = static_cast<char*>(zul_mem_allocate(static_cast<unsigned>(size)));
    if (dst && zul_wcs2mbs_conv(nullptr, dst, static_cast<unsigned>(size), src) < 0) {
        zul_mem_deallocate(dst);
        return nullptr;
    }
    return dst;
}

int zul_mbs2u8s(char*, unsigned, const char*) { return -1; }
int zul_u8s2mbs(char*, unsigned, const char*) { return -1; }
int zul_mbs2mbs_conv(const char*, char*, unsigned, const char*, const char*) { return -1; }
int zul_mbs2mbs_nconv(const char*, char*, unsigned, const char*, const char*, unsigned) {
    return -1;
}
int zul_mbc2mbc_conv(const char*, char*, unsigned, const char*, const char*) { return -1; }
int zul_mbc2u8c(char*, unsigned, const char*) { return -1; }
int zul_u8c2mbc(char*, unsigned, const char*) { return -1; }
int zul_u8c2wcc(wchar*, const char*) { return -1; }
int zul_wcc2u8c(char*, unsigned, wchar) { return -1; }
int zul_u8clen(const char*, unsigned) { return -1; }
int zul_u8slen(const char*) { return -1; }

int zul_mbc2wcc(wchar* dst, const char* src, unsigned n) {
    if (!src) return 0;
    wchar_t wc = 0;
    std::mbstate_t state{};
    size_t r = std::mbrtowc(&wc, src, n, &state);
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return -1;
    if (static_cast<unsigned long>(wc) > 0xFFFF) return -1;  // needs two units
    if (dst) *dst = static_cast<wchar>(wc);
    return static_cast<int>(r);
}

int zul_mbc2wcc_conv(const char* id, wchar* dst, const char* src, unsigned n) {
    CodecOf(id);
    if (id) return -1;  // only the current locale converts single characters
    return zul_mbc2wcc(dst, src, n);
}

int zul_wcc2mbc(char* dst, unsigned size, wchar wc) {
    if (!dst || (wc >= 0xD800 && wc <= 0xDFFF)) return -1;
    // Formed locally first: wctomb may write MB_CUR_MAX bytes whatever size is.
    char local[MB_LEN_MAX];
    std::mbstate_t state{};
    size_t r = std::wcrtomb(local, static_cast<wchar_t>(wc), &state);
    if (r == static_cast<size_t>(-1) || r > size) return -1;
    std::memcpy(dst, local, r);
    return static_cast<int>(r);
}

int zul_wcc2mbc_conv(const char* id, char* dst, unsigned size, wchar wc) {
    CodecOf(id);
    if (id) return -1;
    return zul_wcc2mbc(dst, size, wc);
}

namespace zul {

wstring mbs2wcs(const string& s) {
    wstring out;
    if (!locale_to_u16(s.c_str(), out))
        throw std::runtime_error("Encountered invalid MBCS character.");
    return out;
}

string wcs2mbs(const wstring& w) {
    string out;
    if (!u16_to_locale(w, out))
        throw std::runtime_error(
            "Encountered a WCCS character that cannot be convert to a MBCS character.");
    return out;
}

wstring u8s2wcs(const string& s) { return detail::utf8_to_u16(s); }
string wcs2u8s(const wstring& w) { return detail::u16_to_utf8(w); }
string mbs2u8s(const string& s) { return wcs2u8s(mbs2wcs(s)); }
string u8s2mbs(const string& s) { return wcs2mbs(u8s2wcs(s)); }

std::istream& operator>>(std::istream& is, wstring& w) {
    string word;
    if (is >> word) w = mbs2wcs(word);
    return is;
}

std::ostream& operator<<(std::ostream& os, const wstring& w) { return os << wcs2mbs(w); }

char cch2cch(char c) { return c; }
wchar wcc2wcc(wchar c) { return c; }
wchar cch2wcc(char c) {
    // Bytes above 127 sign-extend, as widening a plain char does.
    return static_cast<wchar>(static_cast<int>(static_cast<signed char>(c)));
}
char wcc2cch(wchar c) {
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
    char n = c < 0x80 ? facet.narrow(static_cast<wchar_t>(c), '\0') : '\0';
    if (n == '\0') throw std::runtime_error("Failed to narrow c.");
    return n;
}
wchar mbc2wcc(const char* p) {
    wchar c = 0;
    zul_mbc2wcc(&c, p, MB_CUR_MAX);
    return c;
}
char mbc2cch(const char* p) { return wcc2cch(mbc2wcc(p)); }
char* mbc2lcc(char* dst, unsigned size, const char* id, const char* p) {
    return wcc2lcc(dst, size, id, mbc2wcc(p));
}
char* mbc2u8c(char* dst, unsigned size, const char* p) { return wcc2u8c(dst, size, mbc2wcc(p)); }

#define ZUL_CONV_NOT_IMPLEMENTED(name) ZUL_NOT_IMPLEMENTED("zul::" name "() not implemented.")
char* cch2mbc(char*, unsigned, char) { ZUL_CONV_NOT_IMPLEMENTED("cch2mbc"); }
char* cch2lcc(char*, unsigned, const char*, char) { ZUL_CONV_NOT_IMPLEMENTED("cch2lcc"); }
char* cch2u8c(char*, unsigned, char) { ZUL_CONV_NOT_IMPLEMENTED("cch2u8c"); }
char* wcc2mbc(char*, unsigned, wchar) { ZUL_CONV_NOT_IMPLEMENTED("wcc2mbc"); }
char* wcc2lcc(char*, unsigned, const char*, wchar) { ZUL_CONV_NOT_IMPLEMENTED("wcc2lcc"); }
char* wcc2u8c(char*, unsigned, wchar) { ZUL_CONV_NOT_IMPLEMENTED("wcc2u8c"); }
wchar lcc2wcc(const char*, const char*) { ZUL_CONV_NOT_IMPLEMENTED("lcc2wcc"); }
wchar u8c2wcc(const char*) { ZUL_CONV_NOT_IMPLEMENTED("u8c2wcc"); }
char* mbc2mbc(char*, unsigned, const char*) { ZUL_CONV_NOT_IMPLEMENTED("mbc2mbc"); }
char* u8c2u8c(char*, unsigned, const char*) { ZUL_CONV_NOT_IMPLEMENTED("u8c2u8c"); }
char lcc2cch(const char* id, const char* p) { return wcc2cch(lcc2wcc(id, p)); }
char* lcc2mbc(char* dst, unsigned size, const char* id, const char* p) {
    return wcc2mbc(dst, size, lcc2wcc(id, p));
}
char* lcc2lcc(char* dst, unsigned size, const char* dst_id, const char* src_id, const char* p) {
    return wcc2lcc(dst, size, dst_id, lcc2wcc(src_id, p));
}
char* lcc2u8c(char* dst, unsigned size, const char* id, const char* p) {
    return wcc2u8c(dst, size, lcc2wcc(id, p));
}
char u8c2cch(const char* p) { return wcc2cch(u8c2wcc(p)); }
char* u8c2mbc(char* dst, unsigned size, const char* p) { return wcc2mbc(dst, size, u8c2wcc(p)); }
char* u8c2lcc(char* dst, unsigned size, const char* id, const char* p) {
    return wcc2lcc(dst, size, id, u8c2wcc(p));
}

}  // namespace zul
