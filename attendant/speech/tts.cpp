// The speech thread, the request protocol and the speaking operations.
#include "speech/tts.h"

#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/wave_devices.h"
#include "diaglog/diaglog.h"
#include "etts/etts.h"
#include "shell/message_box.h"
#include "shell/settings.h"

char16_t g_wszTtsText[kTtsTextUnits];
std::atomic<uint8_t> g_bTtsRequest{0};
std::atomic<uint32_t> g_nTtsVoice{0};
std::atomic<int> g_nTtsState{kTtsNone};
const char* const g_szDefaultTtsVoice = TELLBOX_TTS_DEFAULT_VOICE;

namespace {

constexpr const char* kTempPcm = "audio/temp.pcm";
constexpr int kLogLine = 4096;  // longest summary line written

std::atomic<TtsVoiceView*> g_pVoiceView{nullptr};
std::atomic<bool> g_bTtsQuit{false};
std::thread g_ttsThread;
std::mutex g_requestLock;

// One iconv conversion; bytes that do not convert become '?'.
std::string Convert(const char* to, const char* from, const char* in, size_t in_len, size_t unit) {
    std::string out;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    std::vector<char> buf(in_len * 4 + 16);
    char* src = const_cast<char*>(in);
    size_t left = in_len;
    while (left > 0) {
        char* dst = buf.data();
        size_t room = buf.size();
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buf.data(), dst - buf.data());
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or cut sequence: one unit of input becomes '?'.
            const size_t skip = unit < left ? unit : left;
            src += skip;
            left -= skip;
            if (std::strcmp(to, "UTF-16LE") == 0) {
                out += '?';
                out += '\0';
            } else {
                out += '?';
            }
        }
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv_close(cd);
    return out;
}

// Big5 text into a zero-terminated UTF-16 buffer of `units` units, cut to fit.
void ToWide(const char* text, char16_t* out, size_t units) {
    std::string bytes = Convert("UTF-16LE", "CP950", text, strlen(text), 1);
    size_t n = bytes.size() / 2;
    if (n > units - 1) n = units - 1;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    out[n] = 0;
}

std::string ToLocal(const char16_t* text, size_t max_bytes) {
    size_t len = 0;
    while (text[len]) ++len;
    std::string bytes;
    for (size_t i = 0; i < len; ++i) {
        bytes += static_cast<char>(text[i] & 0xFF);
        bytes += static_cast<char>(text[i] >> 8);
    }
    std::string out = Convert("CP950", "UTF-16LE", bytes.data(), bytes.size(), 2);
    if (out.size() > max_bytes) {
        // Cut without splitting a double-byte character.
        size_t keep = 0;
        for (size_t i = 0; i < max_bytes;) {
            size_t step = static_cast<unsigned char>(out[i]) >= 0x81 ? 2 : 1;
            if (i + step > max_bytes) break;
            i += step;
            keep = i;
        }
        out.resize(keep);
    }
    return out;
}

// Writes raw samples to the prompt file; false when it cannot be opened.
bool WriteTemp(const int16_t* samples, int count) {
    FILE* f = fopen(kTempPcm, "wb");
    if (!f) return false;
    if (samples && count > 0) fwrite(samples, sizeof(int16_t), static_cast<size_t>(count), f);
    fclose(f);
    return true;
}

void Speak(const char* run) {
    std::lock_guard lock(g_requestLock);
    // No thread, or one that ended: no speech, and nothing to wait for.
    for (;;) {
        const int state = g_nTtsState;
        if (state == kTtsReady) break;
        if (state != kTtsStarting) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ToWide(run, g_wszTtsText, kTtsTextUnits);
    g_bTtsRequest = 1;
    while (g_bTtsRequest) {
        if (g_nTtsState != kTtsReady) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_nPlayRate = 16000;
    PlayPcmFile(kTempPcm, 1, 0);
    g_nPlayRate = 16000;
}

void LogLine(const char* text, const std::string& record) {
    char line[kLogLine];
    snprintf(line, sizeof line, "\n%s=>%s\n", text, record.c_str());
    WriteLog(line);
}

}  // namespace

void SetTtsVoiceView(TtsVoiceView* pView) { g_pVoiceView = pView; }

void TtsThread() {
    g_nTtsState = kTtsStarting;
    const ETTS_HANDLE engine = ETTS_Init();
    if (!engine) {
        WriteLog("ETTS_Init() failed \n");
        g_nTtsState = kTtsEnded;
        return;
    }
    char16_t** voices = nullptr;
    const int count = ETTS_GetVoices(engine, &voices);

    char configured[128] = "";
    if (!ReadRegString("TtsSpeaker", configured, sizeof configured)) {
        WriteRegString("TtsSpeaker", g_szDefaultTtsVoice);
        snprintf(configured, sizeof configured, "%s", g_szDefaultTtsVoice);
    }
    std::vector<std::string> names;
    uint32_t applied = static_cast<uint32_t>(count);
    for (int i = 0; i < count; ++i) {
        names.push_back(ToLocal(voices[i], 127));
        if (TtsVoiceView* view = g_pVoiceView) view->AddVoice(names.back().c_str());
        if (names.back() == configured) {
            if (TtsVoiceView* view = g_pVoiceView) view->SelectVoice(i);
            ETTS_SetVoice(engine, voices[i]);
            applied = static_cast<uint32_t>(i);
            g_nTtsVoice = applied;
        }
    }
    g_nTtsState = kTtsReady;

    while (!g_bTtsQuit) {
        const uint32_t wanted = g_nTtsVoice;
        if (wanted != applied && wanted < static_cast<uint32_t>(count)) {
            applied = wanted;
            if (!ETTS_SetVoice(engine, voices[applied])) {
                ShowMessageBox("Failed", "Message");
            } else {
                // Audition on the PC's own device, then back to the caller's cable.
                int16_t* samples = nullptr;
                int n = 0;
                ETTS_Synthesis(engine, voices[applied], &samples, &n);
                WriteTemp(samples, n);
                free(samples);
                SetWaveOutDevice("default");
                PlayPcmFile(kTempPcm, 1, 0);
                SetWaveOutDevice(kPlaybackCableName);
                WriteRegString("TtsSpeaker", names[applied].c_str());
            }
        }
        if (!g_bTtsRequest) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int16_t* samples = nullptr;
        int n = 0;
        ETTS_Synthesis(engine, g_wszTtsText, &samples, &n);
        if (!WriteTemp(samples, n)) {
            std::string line = "\n<fail to systhesize this sentence:";
            line += ToLocal(g_wszTtsText, 255);
            line += ".>\n";
            WriteLog(line.c_str());
        }
        free(samples);
        g_bTtsRequest = 0;
    }
    for (int i = 0; i < count; ++i) free(voices[i]);
    free(voices);
    g_nTtsState = kTtsEnded;
}

int StartTtsThread() {
    if (g_ttsThread.joinable()) return 1;
    g_bTtsQuit = false;
    g_nTtsState = kTtsStarting;
    try {
        g_ttsThread = std::thread(TtsThread);
    } catch (const std::system_error&) {
        g_nTtsState = kTtsNone;
        ShowMessageBox("Initialize Tts Thread failed!", "Message");
        return 0;
    }
    return 1;
}

void StopTtsThread() {
    g_bTtsQuit = true;
    if (g_ttsThread.joinable()) g_ttsThread.join();
    g_nTtsState = kTtsNone;
}

void TTSChtEng(const char* pszText) {
    const size_t n = strlen(pszText);
    if (n >= 1024) {
        printf("TTSChtEng(): string length exceed 1024!");
        return;
    }
    auto big5 = [](const char* p) { return IsBig5Char(p) || IsBig5Symbol(p); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string run, record;
    for (size_t i = 0; i < n; ++i) {
        const char* p = pszText + i;
        if (big5(p)) {
            run.append(p, 2);
            ++i;
            // A symbol lead on the last byte takes the terminator as its trail.
            if (i + 1 < n && big5(pszText + i + 1)) continue;
            record += "(CHT:" + std::string(run.c_str()) + ")";
            run.clear();
        } else if (digit(*p)) {
            run += *p;
            run += '-';
            if (i + 1 < n && digit(p[1])) continue;
            Speak(run.c_str());
            record += "(DGT:" + run + ")";
            run.clear();
        } else {
            run += *p;
            if (i + 1 < n && !big5(p + 1) && !digit(p[1])) continue;
            Speak(run.c_str());
            record += "(ENG:" + run + ")";
            run.clear();
        }
    }
    LogLine(pszText, record);
}

void TTSEng(const char* pszText) {
    if (strlen(pszText) >= 1024) return;
    Speak(pszText);
    LogLine(pszText, "(ENG:" + std::string(pszText) + ")");
}
