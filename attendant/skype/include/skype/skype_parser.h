// Replies and notifications from Skype, copied into the shared state.
#pragma once

#include <string_view>

// text: one complete message in the local code page. Runs on the API thread.
void ParseSkypeMessage(const char* text);

// Compares dotted version texts number by number ("10.0" > "2.5" > "2.0.0.81");
// missing parts count as 0. Negative, 0 or positive.
int CompareSkypeVersions(std::string_view a, std::string_view b);

// What the parser asks of the user interface beyond message boxes (those go
// through ShowMessageBox). By default the SMS controls are left alone.
struct SkypeUiHooks {
    // The client cannot send SMS: clear and disable the SMS-notification controls.
    void (*disable_sms_controls)() = nullptr;
};
void SetSkypeUiHooks(const SkypeUiHooks& hooks);
