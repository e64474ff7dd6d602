// Pronunciation texts of contact names: hand-made lexicon banks first, then
// Chinese runs through libsegpin, English words through the English
// dictionary and, for words found nowhere, libphonify.
#pragma once

#include <cstddef>
#include <string>

// Loads "lex/lexCommon.txt" and "lex/lexPinyin.txt" as banks 0 and 1 (in
// the order they load successfully).
void LoadLexBanks();
// Loads one bank; its number, or -1 when the file cannot be opened.
int LoadLexBank(const char* path);
// out (outSize bytes) receives the value of key in bank, or the empty text.
void LexLookup(int bank, const char* key, char* out, size_t outSize);
void FreeLexBanks();

// Sets the Big5 locale, initialises libphonify, loads "lex/eng_dict.bin" and
// initialises libsegpin; non-zero only when all three succeeded (all three
// are attempted).
int InitNameLibs();
// Releases libphonify and libsegpin.
void ReleaseNameLibs();

// Pronunciation of one segment (Big5): mode 1 Chinese, 2 English; units
// joined by "_".
std::string SegmentPron(const char* segment, int mode);
// Pronunciation of a whole name (Big5): every segment followed by "_".
std::string BuildNamePron(const char* name);

// The spelled form of a name: Big5 characters unchanged, every other byte
// upper-cased and followed by ".".
std::string SpellOut(const char* name);
// Pronunciation of one variant of a name: BuildNamePron without its final "_".
std::string NamePron(const char* text);
// The run-time vocabulary entry of a contact name: "(" the distinct
// pronunciations of the name and its spelled form, each as given and with
// digits as English words, each without its final "_", ")"; at most
// capacity - 1 characters, so it fits a buffer of `capacity` bytes.
inline constexpr size_t kContactPronBytes = 1024;
std::string ContactPronEntry(const char* name, size_t capacity = kContactPronBytes);
// The entry the recogniser's vocabulary gets for a contact: ContactPronEntry's
// entry with "__" where two English words of a variant meet (a caller may
// pause there); ContactPronEntry's own entry when the marks would change
// which alternatives fit, or the name's pronunciation already holds "__".
std::string ContactRecogEntry(const char* name, size_t capacity = kContactPronBytes);
