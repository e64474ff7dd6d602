// Helpers the keypad dialogue and name dialling share: prompts with their
// barge-in flags, the one-second menu wait and the transfer handshake.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

namespace dialogue {

// What a menu wait returns besides an accepted key.
constexpr int kTimeout = -1;
constexpr int kHangUp = -2;

// Where a sub-dialogue goes on in the attendant loop.
enum class Next { kTop, kReturnMain, kPlaceCall };

// The call the dialogue serves is still on (and the engine is not stopping).
bool CallOn();
// Notes the call now served; CallOn is false once another call took its place.
void BeginSession();
// One second, cut short when the engine stops.
void Sleep1s();

enum class Barge { kIn, kNone, kKeep };
void Say(const char* text, Barge barge = Barge::kKeep);
void SayRun(const char* text, Barge barge = Barge::kKeep);

template <typename... Args>
std::string Format(const char* format, Args... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// Polls g_nKey once per second for one of `accepted`; kTimeout after 12
// passes, kHangUp when the call ended.
int MenuWait(std::initializer_list<int> accepted, bool main_menu = false);
// After a transfer request: true when the conference took over; *ended when
// the call ended while waiting.
bool TransferTookPlace(bool* ended);
// P14 in its star or not-answered form.
const char* AbortPrompt();

}  // namespace dialogue
