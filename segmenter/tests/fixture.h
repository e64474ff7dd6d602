// Small hand-made lexicons and models written to a temporary folder for the segmenter tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.h"

namespace segpin_test {

struct Word {
    std::string text;     // UTF-8
    std::string reading;  // "zhong1 wen2"
    std::uint16_t unit;
};

struct Unigram {
    std::uint16_t unit;
    std::int16_t score;
    std::int16_t backoff = 0;
};

struct Bigram {
    std::uint16_t w1;
    std::vector<std::pair<std::uint16_t, std::int16_t>> next;  // ascending ids, scores
};

std::string LexiconBytes(const std::vector<Word>& words);
// With has_base, a base block holding base comes first.
std::string UnigramBytes(const std::vector<Unigram>& unigrams, bool has_base = true,
                         std::int16_t base = -100);
std::string BigramBytes(const std::vector<Bigram>& blocks);

// A fresh folder under the system's temporary folder, removed at the end; its paths in
// UTF-16, as the library takes them.
class TempDir {
  public:
    // Writes the file and answers its path as UTF-16.
    std::u16string Write(const std::string& name, std::string_view bytes) const;
    std::u16string Path(const std::string& name) const;

  private:
    testsupport::TempDir dir_{"segpin-test"};
};

// The process locale the library expects; false when zh_TW.BIG5 is not installed.
bool UseBig5Locale();

std::string Utf8(std::u16string_view s);
std::u16string Utf16(std::string_view utf8);

}  // namespace segpin_test
