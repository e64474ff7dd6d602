// Command-line access to the settings, with the same rules as the controls.
#include "cli.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "shell/settings.h"
#include "skype/shared_state.h"

namespace {

enum class Kind { kFlag, kText, kPin };
struct Setting {
    const char* name;
    Kind kind;
    int control;
    std::size_t max_chars;
};

constexpr Setting kSettings[] = {
    {"SmsNotify", Kind::kFlag, kIdSmsNotify, 0},
    {"SkypeIn", Kind::kFlag, kIdSkypeIn, 0},
    {"Start", Kind::kFlag, kIdStart, 0},
    {"PhoneSkypeIn", Kind::kText, kIdPhoneSkypeIn, 31},
    {"PhoneMobile", Kind::kText, kIdPhoneMobile, 127},
    {"PhoneDialIn1", Kind::kText, kIdPhoneDialIn1, 127},
    {"PhoneDialIn2", Kind::kText, kIdPhoneDialIn2, 127},
    {"PhoneDialIn3", Kind::kText, kIdPhoneDialIn3, 127},
    {"PIN", Kind::kPin, kIdPin, 4},
    {"TtsSpeaker", Kind::kText, kIdVoiceList, 127},
};

const Setting* Find(std::string_view name) {
    for (const auto& s : kSettings)
        if (name == s.name) return &s;
    return nullptr;
}

std::string Names() {
    std::string names;
    for (const auto& s : kSettings) names += std::string(names.empty() ? "" : ", ") + s.name;
    return names;
}

// "1", "0", or the words people type for them.
int ParseFlag(std::string_view v) {
    if (v == "1" || v == "on" || v == "yes" || v == "true") return 1;
    if (v == "0" || v == "off" || v == "no" || v == "false") return 0;
    return -1;
}

// From the command line a PIN is what a caller can key: four digits.
bool IsKeyablePin(std::string_view v) {
    if (v.size() != 4) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

int SetSettingFromText(const std::string& assignment, std::string* pError) {
    std::size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        *pError = "expected NAME=VALUE, got \"" + assignment + "\"";
        return 1;
    }
    std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    const Setting* s = Find(name);
    if (s == nullptr) {
        *pError = "unknown setting \"" + name + "\" (settings: " + Names() + ")";
        return 1;
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
        *pError = name + " cannot hold a line break";
        return 1;
    }
    // A store that cannot be read would take nothing: say so instead of
    // pretending the value was kept.
    if (std::string why = SettingsStoreProblem(); !why.empty()) {
        *pError = "the settings store cannot be read, nothing was stored: " + why;
        return 1;
    }
    if (s->kind == Kind::kPin && !IsKeyablePin(value)) {
        *pError = "PIN must be exactly four digits (0-9); the stored PIN is kept";
        return 1;
    }
    // The handlers store only once the settings count as loaded.
    g_bSettingsLoaded = 1;
    std::string expected = value;
    switch (s->kind) {
        case Kind::kFlag: {
            int on = ParseFlag(value);
            if (on < 0) {
                *pError = name + " is 1 (on) or 0 (off), not \"" + value + "\"";
                return 1;
            }
            if (s->control == kIdSmsNotify) OnSmsNotifyClicked(on);
            if (s->control == kIdSkypeIn) OnSkypeInClicked(on);
            if (s->control == kIdStart) OnStartClicked(on);
            expected = on ? "1" : "0";
            break;
        }
        case Kind::kText:
            if (value.size() > s->max_chars) {
                *pError = name + " holds at most " + std::to_string(s->max_chars) + " characters";
                return 1;
            }
            if (s->control == kIdVoiceList) {
                if (!WriteRegString("TtsSpeaker", value.c_str())) {
                    *pError = "TtsSpeaker cannot be stored (see the log)";
                    return 1;
                }
            } else {
                OnPhoneEditChanged(s->control, value.c_str());
            }
            break;
        case Kind::kPin:
            if (!OnPinEditChanged(value.c_str())) {
                *pError = "the PIN cannot be stored (see the log)";
                return 1;
            }
            break;
    }
    // The handlers keep going when a write fails; the store tells the truth.
    if (StoredSettingText(s->name) != expected) {
        *pError = name + " could not be stored (see the log)";
        return 1;
    }
    return 0;
}

int SetPinFromInput(std::string* pError) {
    std::string pin;
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        std::fputs("New PIN (four digits): ", stderr);
        std::fflush(stderr);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::getline(std::cin, pin);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    } else if (!std::getline(std::cin, pin)) {
        *pError = "no PIN on standard input";
        return 1;
    }
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    return SetSettingFromText("PIN=" + pin, pError);
}

int PrintSettings(const std::string& name, std::ostream& out, std::string* pError) {
    if (!name.empty() && Find(name) == nullptr) {
        *pError = "unknown setting \"" + name + "\" (settings: " + Names() + ")";
        return 1;
    }
    // Every value would show as not set; the reason is what the user needs.
    if (std::string why = SettingsStoreProblem(); !why.empty()) {
        *pError = "the settings store cannot be read: " + why;
        return 1;
    }
    for (const auto& s : kSettings) {
        if (!name.empty() && name != s.name) continue;
        if (s.kind == Kind::kPin) {
            static constexpr const char* kStates[] = {
                "(not set: the default PIN applies)", "(set, stored unprotected until next saved)",
                "(set, protected)", "(stored but unreadable: set it again)"};
            out << "PIN=" << kStates[static_cast<int>(StoredPinState())] << "\n";
            continue;
        }
        char buf[256];
        if (ReadRegString(s.name, buf, sizeof buf))
            out << s.name << "=" << buf << "\n";
        else
            out << s.name << " (not set)\n";
    }
    return 0;
}
