// The outside libraries of name pronunciation, loaded at run time (libphonify
// and libsegpin), and the Big5/UTF-16 conversions around them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace NameLibs {

// Loads libphonify and its two files; 1 on success.
int InitPhonify(const char* labels, const char* tree);
// Phones of a lower-case word separated by blanks ("" without libphonify).
std::string PhonifyWord(const std::string& word, size_t outSize);
void ReleasePhonify();

// Loads libsegpin and its data; 1 on success.
int InitSegpin(const char16_t* lexicon, const char16_t* unigrams, const char16_t* bigrams,
               const char16_t* forceList);
// Toned pinyin of a UTF-16 text, no separator, digits not read as numbers.
std::u16string TranslatePinyin(const std::u16string& text);
void ReleaseSegpin();

// Big5 (code page 950) to UTF-16 and back; bytes or characters that have no
// counterpart are dropped.
std::u16string Big5ToUtf16(std::string_view text);
std::string Utf16ToBig5(std::u16string_view text);
// Big5 to UTF-8 and back, for tools that talk to a UTF-8 terminal.
std::string Big5ToUtf8(std::string_view text);
std::string Utf8ToBig5(std::string_view text);

}  // namespace NameLibs
