// Keypad and chat input routed into the attendant's entry modes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Where a keypad key was reported: the tone detector hearing it in the call audio, or the
// client's "CALL <id> DTMF <key>" notification.
enum class KeySource { kDetector, kNotification };

// Called by the keypad tone detector thread for each new tone; key is one
// character of "123A456B789C*0#D". Logs " DTMF <key>" (" DTMF *" while the
// PIN is being entered) and routes the key.
void OnDtmfKey(char key);
// One key, one press: a real client reports every key both ways, so a report is the same press
// as a report of the same key from the other source within kSamePressWindow, each report
// standing for at most one of the other's. Reports of one source are always new presses.
constexpr std::chrono::milliseconds kSamePressWindow{300};
struct KeyPress {
    int bNew;     // 1: a new press, to be routed; 0: the second report of a press already taken
    int bMasked;  // 1: the press belongs to the PIN and is shown as '*'
};
KeyPress TakeKeyReport(
    char key, KeySource source,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Forgets every report (a new call).
void ResetKeyPresses();
// Routes one keypad tone (from the detector or Skype's DTMF notification).
void RouteKeypadTone(char key);
// Routes a chat message body from the caller; g_bKeyPressed is left alone.
void RouteChatInput(const char* body);
// What the log and standard output may show of keyed or chatted input: the
// text itself, or as many '*' while PIN entry is active.
std::string MaskedWhilePinEntry(std::string_view text);
