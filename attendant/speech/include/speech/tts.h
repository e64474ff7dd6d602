// Prompt synthesis: the speech thread that owns the ETTS engine, the request
// protocol, the speaking operations and the Big5 and digit text helpers.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int kTtsTextUnits = 1024;

// Text of the pending request (UTF-16, zero-terminated), valid while g_bTtsRequest is 1.
extern char16_t g_wszTtsText[kTtsTextUnits];
// 1 from a filled request until "audio/temp.pcm" holds its samples.
extern std::atomic<uint8_t> g_bTtsRequest;
// Index into the engine's voice list of the voice the user chose.
extern std::atomic<uint32_t> g_nTtsVoice;

// Where the speech thread is: requests wait while it starts and return at once
// when it is not there.
enum TtsState : int { kTtsNone = 0, kTtsStarting, kTtsReady, kTtsEnded };
extern std::atomic<int> g_nTtsState;

// The main window's voice list; the speech thread fills it.
class TtsVoiceView {
  public:
    virtual ~TtsVoiceView() = default;
    virtual void AddVoice(const char* pszName) = 0;  // Big5
    virtual void SelectVoice(int nIndex) = 0;
};
void SetTtsVoiceView(TtsVoiceView* pView);

// The built-in voice used when "TtsSpeaker" is missing.
extern const char* const g_szDefaultTtsVoice;

void TtsThread();
// Starts TtsThread; 0 (after the message "Initialize Tts Thread failed!") when
// it cannot be started.
int StartTtsThread();
// Ends TtsThread and waits for it (program exit).
void StopTtsThread();

// Speaks digit, English and Chinese runs of a Big5 text (digits one by one;
// Chinese runs are logged, not spoken), blocking until the last run ends.
void TTSChtEng(const char* pszText);
// Speaks the whole text as one run.
void TTSEng(const char* pszText);

// Lead byte A4-C6 or C9-F9 and trail byte 40-7E or A1-FE.
int IsBig5Char(const char* p);
// Lead byte A1-A3, the symbol rows.
int IsBig5Symbol(const char* p);
// dst (at least 5 x strlen(src) + 1 bytes) := src with each digit as its English word.
void DigitsToWords(const char* pszSrc, char* pszDst);
