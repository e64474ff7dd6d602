// Local code page (Big5, CP950) <-> UTF-8 for the texts that cross the API.
#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>

#include "skype/skype_api.h"

namespace {

constexpr const char* kLocalCodePage = "CP950";

// Converts with iconv; an input sequence the target cannot hold becomes '?'
// (skipping `bad_step` input bytes). nullopt when iconv is unusable.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in,
                                   std::size_t bad_step, std::string_view replacement) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Not a debug leftover: the message is then dropped unparsed, and this line on
        // standard error (docs/skype-api.md) is the only trace of it.
        std::fprintf(stderr, "Unicode translation error %ld\n", static_cast<long>(errno));
        return std::nullopt;
    }
    std::string out;
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, dst - buf);
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ, or EINVAL for a sequence cut short at the end
            std::size_t skip = std::min(bad_step, left);
            src += skip;
            left -= skip;
            out.append(replacement);
        }
    }
    iconv_close(cd);
    return out;
}

void PutUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void PutUtf32(std::string& out, char32_t c) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(c >> (8 * i) & 0xFF);
}

}  // namespace

std::optional<std::string> Utf8FromLocal(std::string_view text) {
    auto wide = Convert("UTF-32LE", kLocalCodePage, text, 1, std::string("?\0\0\0", 4));
    if (!wide) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 4 <= wide->size(); i += 4) {
        auto b = reinterpret_cast<const unsigned char*>(wide->data() + i);
        PutUtf8(out, b[0] | b[1] << 8 | b[2] << 16 | static_cast<char32_t>(b[3]) << 24);
    }
    return out;
}

std::optional<std::string> LocalFromUtf8(std::string_view text) {
    // Lenient decoding: the lead byte says the length, continuation bytes give their
    // low six bits; a sequence cut off by the end of the text is dropped.
    std::string wide;
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char lead = p[i];
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + len > n) break;
        char32_t c = len == 1   ? lead
                     : len == 2 ? lead & 0x1F
                     : len == 3 ? lead & 0x0F
                                : lead & 0x07;
        for (std::size_t k = 1; k < len; ++k) c = c << 6 | (p[i + k] & 0x3F);
        PutUtf32(wide, c);
        i += len;
    }
    return Convert(kLocalCodePage, "UTF-32LE", wide, 4, "?");
}
