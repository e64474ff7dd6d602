// Writers of the recogniser's binary resources from readable text: the
// acoustic model, the dictionary and the shared phone set, the grammar
// network, the lexicon and look-ahead, "-CM" thresholds and the semantic
// grammar. Used by the tools in tools/ and by the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace recogwrite {

using Bytes = std::vector<uint8_t>;

// Little-endian appenders.
void Put32(Bytes* b, int32_t v);
void Put16(Bytes* b, uint16_t v);
void PutF(Bytes* b, float v);

// --- acoustic model ("hcmb") -----------------------------------------------------
// Text form (docs/recognizer.md): "dim D", then "group SCALE FILLER", then per
// model "model NAME" and three "state STAY LEAVE" lines each followed by its
// "mix C BIAS mean.. weight.." or "gauss PRIOR BIAS mean.. var.." lines.
struct AmInfo {
    std::vector<std::string> modelNames;  // in model order
    int fillerModel = -1;
};
common::Status CompileAcousticModel(std::string_view text, Bytes* out, AmInfo* info);

// --- phone set and dictionary ------------------------------------------------------
// The shared phone set: English ARPAbet phones "/aa/".."/zh/", Mandarin
// initials "/b-/".."/s-/" and finals "/-a/".."/-vn/", the filler "/sil/"; the
// filler copy "<dfr>" follows as model nModels.
std::vector<std::string> DefaultPhoneSet();
constexpr const char* kFillerCopyName = "<dfr>";

struct DictWord {
    std::u16string word;
    std::vector<uint16_t> pron;  // model indexes
};
struct DictSpec {
    std::vector<std::string> phones;  // nModels names, the filler copy is appended
    struct Dict {
        std::string name;
        std::vector<DictWord> words;
    };
    std::vector<Dict> dicts;
    int chineseIdx = -1, englishIdx = -1;
};
// Index of a phone name (also ARPAbet without slashes, any case); -1 unknown.
int PhoneIndex(const std::vector<std::string>& phones, std::string_view name);
// Adds "WORD PH PH ..." lines (CMU pronouncing dictionary form; "WORD(2)"
// alternative lines are skipped, stress digits dropped, words lower-cased). Phones map through
// PhoneIndex. Unknown phones are errors with their line.
common::Status AddPronLines(std::string_view text, const std::vector<std::string>& phones,
                            DictSpec::Dict* dict, int* skipped);
// Mandarin: every syllable of the built-in table with tones 1..5 (keys like
// "zhang1", u-umlaut written "v").
common::Status AddMandarinSyllables(const std::vector<std::string>& phones, DictSpec::Dict* dict);
// Splits a toneless pinyin syllable into its Mandarin phone names.
bool PinyinToPhones(std::string_view syllable, std::vector<std::string>* phones);
// Every phone name as a word of its own ("/aa/" -> /aa/), and "<dfr>" -> the
// filler copy: pronunciation texts made of phones resolve through these.
void AddPhoneEntries(const std::vector<std::string>& phones, DictSpec::Dict* dict);
Bytes WriteDict(const DictSpec& spec);

// The whole dictionary build: English words from CMU-form files (the Debian
// CMU dictionary by default) plus every phone name, Mandarin syllables from the
// built-in table plus extra "SYLLABLE PH PH" files. Dictionary 0 is English,
// dictionary 1 Mandarin (absent with englishOnly).
constexpr const char* kDebianCmuDict = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
struct DictBuildOptions {
    std::vector<std::string> phones;        // empty: DefaultPhoneSet()
    std::vector<std::string> englishFiles;  // CMU form
    std::vector<std::string> chineseFiles;  // "zhang1 /zh-/ /-ang/" lines
    bool mandarin = true;                   // the built-in syllable table
    bool englishOnly = false;
};
// progress: where to print what went in (nullptr: quiet).
common::Status BuildDictionary(const DictBuildOptions& opt, Bytes* out, FILE* progress);

// --- grammar network -----------------------------------------------------------------
struct GrammarOut {
    Bytes fsn, voc2class;
    std::string classText;           // "%d %s" records
    std::vector<std::string> words;  // vocabulary in word-id order, filler not included
    int nNodes = 0, nArcs = 0, nClasses = 0;
};
struct GrammarOptions {
    int arcWidth = 0;  // 0: by node count (16 or 32)
    int arcBits = 0;   // 0: as few as the arcs need
};
common::Status CompileGrammar(std::string_view text, const GrammarOptions& opt, GrammarOut* out);

// --- "-CM" thresholds ------------------------------------------------------------------
// Lines "WORD THRESHOLD [X]"; WORD is looked up in words (filler "<#>" last).
common::Status CompileCm(std::string_view text, const std::vector<std::string>& words, Bytes* out);

// --- semantic grammar ----------------------------------------------------------------
// Lines "<nonterminal> = sym sym | sym ..."; symbols in angle brackets are
// non-terminals, the others terminals.
common::Status CompileSemGrammar(std::string_view text, Bytes* out);

// Reads a whole file into text; false when it cannot be opened.
bool ReadFileText(const std::string& path, std::string* out);
bool WriteFileBytes(const std::string& path, const void* data, size_t n);

}  // namespace recogwrite

// Lexicon and look-ahead writers use the recogniser itself (a built domain);
// they are declared in lexwrite.h.
