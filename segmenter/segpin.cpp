// The exported entry points over the one process-wide lexicon, model and translator.
#include "segpin/segpin.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "force_list.h"
#include "lexicon.h"
#include "ngram_model.h"
#include "translator.h"
#include "zul_text.h"

namespace {

segpin::CLexicon g_lexicon;
segpin::CNgramModel g_model;
std::unique_ptr<segpin::CTranslator> g_pTranslator;
segpin::ForceList g_forceList;  // kept for the life of the process

bool Given(const char16_t* path) { return path != nullptr && path[0] != 0; }

void ReleaseAll() {
    g_pTranslator.reset();
    g_model.clear();
    g_lexicon.clear();
}

}  // namespace

extern "C" {

int NimraLMInit(const char16_t* lexicon, const char16_t* unigrams, const char16_t* bigrams,
                const char16_t* force_list) {
    ReleaseAll();
    if (!Given(lexicon) || !g_lexicon.load_binary(lexicon)) {
        std::fputs("Initialize LM lexicon fail\n", stderr);
        ReleaseAll();
        return 0;
    }
    // The bigram file is read even after the unigram file failed: its contexts then
    // report that they are no unigrams.
    const bool unigrams_loaded = Given(unigrams) && g_model.load(unigrams, 1);
    const bool bigrams_loaded = !Given(bigrams) || g_model.load(bigrams, 2);
    if (!unigrams_loaded || !bigrams_loaded) {
        std::fputs("Initialize LM NGram fail\n", stderr);
        ReleaseAll();
        return 0;
    }
    g_pTranslator = std::make_unique<segpin::CTranslator>(g_lexicon, g_model);
    if (!g_pTranslator) {
        std::fputs("Initialize LM fail\n", stderr);
        ReleaseAll();
        return 0;
    }
    // A missing force list only costs its rules; the library stays usable.
    if (Given(force_list)) g_forceList.load(force_list);
    return 1;
}

void NimraLMRelease() { ReleaseAll(); }

int Translate(const char16_t* text, std::u16string& out, const char16_t* separator, int numbers) {
    out.clear();
    if (!g_pTranslator || text == nullptr) return 0;
    std::u16string_view sep =
        separator != nullptr ? std::u16string_view(separator) : std::u16string_view();
    out = g_pTranslator->translate(text, g_forceList, sep, separator != nullptr, numbers != 0);
    return static_cast<int>(out.size());
}

char16_t* TranslateEx(const char16_t* text, const char16_t* separator, int numbers) {
    std::u16string out;
    int length = Translate(text, out, separator, numbers);
    auto* buffer = static_cast<char16_t*>(
        std::calloc(static_cast<std::size_t>(length) + 10, sizeof(char16_t)));
    if (buffer == nullptr) return nullptr;
    std::memcpy(buffer, out.data(), out.size() * sizeof(char16_t));
    return buffer;
}

int NimraLMInitVb(const char* lexicon, const char* unigrams, const char* bigrams,
                  const char* force_list) {
    zul_set_env_locale(0);
    zul::wstring paths[4];
    const char* narrow[4] = {lexicon, unigrams, bigrams, force_list};
    try {
        for (int i = 0; i < 4; ++i) {
            if (narrow[i] != nullptr) paths[i] = zul::mbs2wcs(narrow[i]);
        }
    } catch (const std::exception&) {
        std::fputs("Initialize LM fail\n", stderr);
        return 0;
    }
    return NimraLMInit(
        narrow[0] ? paths[0].c_str() : nullptr, narrow[1] ? paths[1].c_str() : nullptr,
        narrow[2] ? paths[2].c_str() : nullptr, narrow[3] ? paths[3].c_str() : nullptr);
}

char* TranslateVb(char* out, unsigned out_size, const char* text, const char* separator,
                  int numbers) {
    if (out == nullptr || text == nullptr) return nullptr;
    try {
        zul::wstring wide_text = zul::mbs2wcs(text);
        zul::wstring wide_separator =
            separator != nullptr ? zul::mbs2wcs(separator) : zul::wstring();
        char16_t* result = TranslateEx(
            wide_text.c_str(), separator != nullptr ? wide_separator.c_str() : nullptr, numbers);
        if (result == nullptr) return nullptr;
        std::unique_ptr<char16_t, decltype(&std::free)> owned(result, &std::free);
        std::string narrow = zul::wcs2mbs(zul::wstring(result));
        return zul_str_copy(out, out_size, narrow.c_str());
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // extern "C"
