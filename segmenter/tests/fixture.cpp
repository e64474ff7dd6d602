// Fixture files in the library's formats, built from readable tables.
#include "fixture.h"

#include <iconv.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <zul/encoding.h>

#include "lexicon.h"
#include "pinyin.h"

namespace segpin_test {
namespace {

std::string ToBig5(const std::string& utf8) {
    iconv_t cd = iconv_open("BIG5", "UTF-8");
    std::string in = utf8;
    std::array<char, 64> out{};
    char* src = in.data();
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) throw std::runtime_error("not Big5: " + utf8);
    return std::string(out.data(), out.size() - dst_left);
}

void Put(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace

std::string LexiconBytes(const std::vector<Word>& words) {
    std::string bytes;
    for (const Word& w : words) {
        std::vector<std::uint16_t> codes;
        std::istringstream in(w.reading);
        std::string syllable;
        while (in >> syllable) {
            int tone = syllable.back() - '0';
            syllable.pop_back();
            int index = segpin::SyllableIndex(syllable);
            if (index < 0) throw std::runtime_error("unknown syllable " + syllable);
            codes.push_back(segpin::MakeCode(index, tone));
        }
        bytes += segpin::EncodeLexRecord(w.unit, codes, ToBig5(w.text));
    }
    return bytes;
}

std::string UnigramBytes(const std::vector<Unigram>& unigrams, bool has_base, std::int16_t base) {
    std::string b;
    if (has_base) {
        for (unsigned v : {6u, 0u, 1u, 0u, static_cast<unsigned>(static_cast<std::uint16_t>(base))})
            Put(b, v);
    }
    for (unsigned v : {8u, 0u, static_cast<unsigned>(unigrams.size()), 1u}) Put(b, v);
    for (const auto& u : unigrams) Put(b, u.unit);
    for (const auto& u : unigrams) Put(b, static_cast<std::uint16_t>(u.score));
    for (const auto& u : unigrams) Put(b, static_cast<std::uint16_t>(u.backoff));
    return b;
}

std::string BigramBytes(const std::vector<Bigram>& blocks) {
    std::string b;
    for (const auto& block : blocks) {
        for (unsigned v : {10u, 0u, static_cast<unsigned>(block.next.size()), 2u}) Put(b, v);
        Put(b, block.w1);
        for (const auto& [w2, s] : block.next) Put(b, w2);
        for (const auto& [w2, s] : block.next) Put(b, static_cast<std::uint16_t>(s));
    }
    return b;
}

std::u16string TempDir::Write(const std::string& name, std::string_view bytes) const {
    return Utf16(dir_.Write(name, bytes).string());
}

std::u16string TempDir::Path(const std::string& name) const {
    return Utf16((dir_ / name).string());
}

bool UseBig5Locale() { return std::setlocale(LC_ALL, "zh_TW.BIG5") != nullptr; }

std::string Utf8(std::u16string_view s) { return zul::wcs2u8s(zul::wstring(s)); }

std::u16string Utf16(std::string_view s) { return zul::u8s2wcs(std::string(s)); }

}  // namespace segpin_test
