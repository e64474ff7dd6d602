// Keypad and chat input routed into the attendant's entry modes.
#pragma once

#include <string>
#include <string_view>

// Called by the keypad tone detector thread for each new tone; key is one
// character of "123A456B789C*0#D". Logs " DTMF <key>" (" DTMF *" while the
// PIN is being entered) and routes the key.
void OnDtmfKey(char key);
// Routes one keypad tone (from the detector or Skype's DTMF notification).
void RouteKeypadTone(char key);
// Routes a chat message body from the caller; g_bKeyPressed is left alone.
void RouteChatInput(const char* body);
// What the log and standard output may show of keyed or chatted input: the
// text itself, or as many '*' while PIN entry is active.
std::string MaskedWhilePinEntry(std::string_view text);
