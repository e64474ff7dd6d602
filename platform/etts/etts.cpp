// ETTS over espeak-ng: its voices (those it can speak without extra
// programs), synthesis at espeak-ng's rate and resampling to 16 kHz with soxr.
#include "etts/etts.h"

#include "text_utf.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace etts_text {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string ToUtf8(const char16_t* text) {
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

char16_t* ToUtf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = b;
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (extra) c = b & (0x3F >> extra);
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    auto* p = static_cast<char16_t*>(malloc((out.size() + 1) * sizeof(char16_t)));
    if (!p) return nullptr;
    memcpy(p, out.data(), out.size() * sizeof(char16_t));
    p[out.size()] = 0;
    return p;
}

}  // namespace etts_text

namespace {

struct Voice {
    std::string name;        // as listed, UTF-8
    std::string identifier;  // espeak-ng's voice file
};

struct Engine {
    std::mutex mu;
    bool initialised = false;
    bool usable = false;
    int rate = 0;  // espeak-ng's output rate
    std::vector<Voice> voices;
};

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

constexpr ETTS_HANDLE kHandle = 0x45545453;  // the one engine instance

int OnSamples(short* samples, int count, espeak_EVENT* events) {
    if (samples && count > 0 && events && events->user_data) {
        auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
        out->insert(out->end(), samples, samples + count);
    }
    return 0;
}

bool Valid(ETTS_HANDLE h) { return h == kHandle && TheEngine().usable; }

}  // namespace

ETTS_HANDLE ETTS_Init() {
    Engine& e = TheEngine();
    std::lock_guard lock(e.mu);
    if (!e.initialised) {
        e.initialised = true;
        espeak_ng_InitializePath(nullptr);
        // espeak-ng switches the process's LC_CTYPE to UTF-8; the caller's
        // texts (Big5 names and their conversions) need the locale it chose.
        const char* ctype = std::setlocale(LC_CTYPE, nullptr);
        const std::string saved = ctype ? ctype : "C";
        const bool ok = espeak_ng_Initialize(nullptr) == ENS_OK;
        std::setlocale(LC_CTYPE, saved.c_str());
        if (!ok) return 0;
        if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) return 0;
        espeak_SetSynthCallback(OnSamples);
        e.rate = espeak_ng_GetSampleRate();
        for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
            // MBROLA voices need a program that is not part of espeak-ng.
            if (!(*v)->name || !(*v)->identifier || strncmp((*v)->identifier, "mb/", 3) == 0)
                continue;
            e.voices.push_back({(*v)->name, (*v)->identifier});
        }
        e.usable = e.rate > 0 && !e.voices.empty();
    }
    return e.usable ? kHandle : 0;
}

int ETTS_GetVoices(ETTS_HANDLE hEngine, char16_t*** pppVoices) {
    if (!pppVoices) return 0;
    *pppVoices = nullptr;
    if (!Valid(hEngine)) return 0;
    Engine& e = TheEngine();
    auto** list = static_cast<char16_t**>(calloc(e.voices.size(), sizeof(char16_t*)));
    if (!list) return 0;
    int n = 0;
    for (const Voice& v : e.voices) {
        list[n] = etts_text::ToUtf16(v.name);
        if (list[n]) ++n;
    }
    *pppVoices = list;
    return n;
}

int ETTS_SetVoice(ETTS_HANDLE hEngine, const char16_t* pwszVoice) {
    if (!Valid(hEngine) || !pwszVoice) return 0;
    Engine& e = TheEngine();
    const std::string name = etts_text::ToUtf8(pwszVoice);
    std::lock_guard lock(e.mu);
    for (const Voice& v : e.voices) {
        if (v.name == name) return espeak_ng_SetVoiceByName(v.name.c_str()) == ENS_OK;
    }
    return 0;
}

int ETTS_Synthesis(ETTS_HANDLE hEngine, const char16_t* pwszText, int16_t** ppSamples,
                   int* pnSamples) {
    if (ppSamples) *ppSamples = nullptr;
    if (pnSamples) *pnSamples = 0;
    if (!Valid(hEngine) || !pwszText || !ppSamples || !pnSamples) return 0;
    Engine& e = TheEngine();
    const std::string text = etts_text::ToUtf8(pwszText);
    std::vector<int16_t> raw;
    {
        std::lock_guard lock(e.mu);
        if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                         nullptr, &raw) != EE_OK)
            return 0;
    }
    if (raw.empty()) return 1;
    const size_t out_len =
        static_cast<size_t>(static_cast<double>(raw.size()) * kEttsSampleRate / e.rate) + 16;
    auto* out = static_cast<int16_t*>(malloc(out_len * sizeof(int16_t)));
    if (!out) return 0;
    size_t done = 0;
    // No dither: soxr seeds it from the clock, so the same text would sound
    // different on every run.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(e.rate, kEttsSampleRate, 1, raw.data(), raw.size(), nullptr, out, out_len,
                     &done, &io, &quality, nullptr)) {
        free(out);
        return 0;
    }
    *ppSamples = out;
    *pnSamples = static_cast<int>(done);
    return 1;
}
