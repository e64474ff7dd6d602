// Settings store of the attendant over the per-user key/value store, with the
// PIN sealed by the per-user data protection.
#include "shell/settings.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "diaglog/diaglog.h"
#include "protect.h"
#include "registry.h"
#include "shell/message_box.h"

#ifndef TELLBOX_DEFAULT_PIN
// Keeps the attendant's settings in two places: the per-user store, and the shared copies that the
// rest of the program reads. LoadSettings fills the copies at start-up, writing a default wherever
// the store has no usable value, and sends the results to the registered view. The edit and click
// handlers then update copy and store together, while ReloadSettingsIfChanged picks up changes
// made to the store by another process. ReadPin and WriteRegString treat the PIN apart from the
// other values, so that it is sealed in the store and left out of the log. The phone and PIN edit
// handlers do nothing until LoadSettings has finished.
#define TELLBOX_DEFAULT_PIN "4926"
#endif

const char* const g_szDefaultPin = TELLBOX_DEFAULT_PIN;
SharedFlag g_bStartWithWindows{0};

namespace {

// CurrentStamp spells this key out again as folders under the store's root, so the two must change
// together.
constexpr const char* kKey = "Software\\Tellbox";
constexpr const char* kPinName = "PIN";
// Not owned. Null means that no view is shown, and the updates below are then dropped. A
// registered view must stay alive until SetSettingsView replaces it or clears it with null.
std::atomic<SettingsView*> g_view{nullptr};

// A fresh store each time, so that tests and --set see the environment of now.
registry::Store OpenStore() { return registry::Store(registry::DefaultRoot()); }

// The pointer is loaded once into a local, so a view cleared by another thread between the test
// and the call cannot turn it into null.
void ViewCheck(int id, int on) {
    if (auto v = g_view.load()) v->SetCheck(id, on);
}
void ViewText(int id, const char* text) {
    if (auto v = g_view.load()) v->SetText(id, text);
}

// atoi reads leading digits and ignores the rest, so "12abc" gives 12 and counts as on, while "0",
// an empty text or plain words give 0 and count as off.
bool IsOn(const char* value) { return std::atoi(value) != 0; }

// The fixed line first, so that the log reads the same whatever the cause.
void LogOpenFailed(const std::string& reason) {
    WriteLog("Open registry failed\n");
    WriteLog((reason + "\n").c_str());
}

// Reads the PIN, opening its protected form. nullopt: not found or unreadable
// (the reason goes to the log).
std::optional<std::string> ReadPin(PinState* state) {
    // The result has two layers: an error when the store could not be read, and inside a success
    // an optional that is empty when the value does not exist. LoadSettings depends on the
    // difference, because a missing PIN gets the default and an unreadable one does not.
    auto value = OpenStore().Get(kKey, kPinName);
    if (!value) {
        LogOpenFailed(value.error().message);
        *state = PinState::kUnreadable;
        return std::nullopt;
    }
    if (!value.value()) {
        *state = PinState::kMissing;
        return std::nullopt;
    }
    const registry::Value& v = **value;
    // A PIN stored as plain text is accepted as it is and reported as kPlain. It becomes sealed
    // the next time WriteRegString saves it.
    if (v.type == registry::ValueType::kString) {
        *state = PinState::kPlain;
        return v.AsString();
    }
    // Whatever is not a string is taken as the sealed form. If it does not open, the state is
    // kUnreadable, the same as for a store that cannot be read.
    auto plain = registry::Unprotect(v.data);
    if (!plain) {
        WriteLog(("The stored PIN cannot be read: " + plain.error().message + "\n").c_str());
        *state = PinState::kUnreadable;
        return std::nullopt;
    }
    *state = PinState::kProtected;
    return std::string(plain->begin(), plain->end());
}

// Fills one shared text from the store. buf_size counts the closing zero, so 32 leaves room for 31
// bytes; a longer stored value counts as missing and is overwritten with the fallback.
template <std::size_t kCap>
void LoadText(const char* name, SharedText<kCap>& copy, int buf_size, const std::string& fallback,
              int id) {
    std::string buf(static_cast<std::size_t>(buf_size), '\0');
    if (ReadRegString(name, buf.data(), buf_size)) {
        copy.Set(buf.c_str());
    } else {
        copy.Set(fallback);
        // Writes back what the copy holds after Set, not the fallback itself, so that store and
        // copy agree.
        WriteRegString(name, copy.Get().c_str());
    }
    ViewText(id, copy.Get().c_str());
}

// Fills one flag, storing the fallback if there is no usable value. The fallback is copied into
// buf so that stored and default values go through the same IsOn test.
void LoadFlag(const char* name, const char* fallback, SharedFlag& flag, int id) {
    char buf[128];
    if (!ReadRegString(name, buf, sizeof buf)) {
        std::strcpy(buf, fallback);
        WriteRegString(name, buf);
    }
    flag = IsOn(buf) ? 1 : 0;
    // Only a flag that is on reaches the view; a box whose flag is off is left as the view has it.
    if (flag) ViewCheck(id, 1);
}

// Puts the path in double quotes for the Exec key. A backslash goes before each character listed
// here, and a percent sign is doubled because a single one starts a field code such as %f. For
// example, /opt/$a/50% becomes "/opt/\$a/50%%".
std::string QuoteExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void SetSettingsView(SettingsView* pView) { g_view = pView; }

// Copies a stored text with its closing zero into pszBuf and returns 1. On 0 the buffer is
// untouched, so callers must test the result before using it. A value of another type than string
// counts as not found, except for the PIN, which ReadPin opens.
int ReadRegString(const char* pszName, char* pszBuf, int nSize) {
    if (pszName == nullptr || pszBuf == nullptr || nSize <= 0) return 0;
    std::optional<std::string> found;
    bool is_pin = std::strcmp(pszName, kPinName) == 0;
    if (is_pin) {
        PinState state;
        found = ReadPin(&state);
        // ReadPin has already logged the reason, so the general failure line is not added.
        if (state == PinState::kUnreadable) return 0;
    } else {
        auto value = OpenStore().Get(kKey, pszName);
        if (!value) {
            LogOpenFailed(value.error().message);
            return 0;
        }
        if (value.value() && (*value)->type == registry::ValueType::kString)
            found = (*value)->AsString();
    }
    // A value that does not fit, or holds a zero inside, counts as not found.
    if (!found || found->size() + 1 > static_cast<std::size_t>(nSize) ||
        found->find('\0') != std::string::npos) {
        WriteLog("Query registry failed\n");
        return 0;
    }
    std::memcpy(pszBuf, found->c_str(), found->size() + 1);
    // The log line shows the value that was read, but for the PIN the place stays empty.
    std::string line = "Query registry successful:" + (is_pin ? std::string() : *found) + ".\n";
    WriteLog(line.c_str());
    return 1;
}

// Returns 1 only once the store has taken the value. The shared copies are not touched; callers
// set those themselves.
int WriteRegString(const char* pszName, const char* pszText) {
    if (pszName == nullptr || pszText == nullptr) return 0;
    registry::Value value = registry::Value::String(pszText);
    if (std::strcmp(pszName, kPinName) == 0) {
        // If sealing fails the function returns before Set, so the PIN is never written in plain
        // form from here and the earlier stored value stays.
        auto sealed = registry::Protect(value.data);
        if (!sealed) {
            WriteLog(("The PIN cannot be protected: " + sealed.error().message + "\n").c_str());
            return 0;
        }
        value = registry::Value::Binary(std::move(sealed.value()));
    }
    auto written = OpenStore().Set(kKey, pszName, value);
    if (!written) {
        WriteLog(("Write registry failed: " + written.error().message + "\n").c_str());
        return 0;
    }
    return 1;
}

// An empty result means that the store could be read; otherwise it is the store's error message.
// StoredSettingText cannot tell the two apart, since it returns an empty text for a read error as
// well as for a missing value.
std::string SettingsStoreProblem() {
    auto values = OpenStore().GetAll(kKey);
    return values ? std::string() : values.error().message;
}

// Unlike ReadRegString this has no size limit and logs nothing. It returns the PIN opened, so the
// caller must take care where the text goes.
std::string StoredSettingText(const char* pszName) {
    auto value = OpenStore().Get(kKey, pszName);
    if (!value || !value.value()) return {};
    const registry::Value& v = **value;
    if (v.type == registry::ValueType::kString) return v.AsString();
    if (std::strcmp(pszName, kPinName) != 0) return {};
    auto plain = registry::Unprotect(v.data);
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

// Opens the PIN merely to learn its state and drops the text. For an unreadable PIN the reason is
// logged on each call.
PinState StoredPinState() {
    PinState state;
    ReadPin(&state);
    return state;
}

void LoadSettings() {
    // Cleared first, so that an edit event set off by the ViewText calls below is ignored by the
    // edit handlers instead of being stored as user input.
    g_bSettingsLoaded = 0;
    LoadFlag("SmsNotify", "0", g_bSmsNotify, kIdSmsNotify);
    LoadFlag("SkypeIn", "1", g_bSkypeIn, kIdSkypeIn);
    LoadFlag("Start", "1", g_bStartWithWindows, kIdStart);

    // Must come before PhoneDialIn3, whose fallback is the mobile number in force by then. With
    // "+44700" stored here and no third caller id, PhoneDialIn3 also becomes "+44700".
    LoadText("PhoneMobile", g_szPhoneMobile, 128, g_szPhoneMobile.Get(), kIdPhoneMobile);
    LoadText("PhoneSkypeIn", g_szPhoneSkypeIn, 32, "", kIdPhoneSkypeIn);
    LoadText("PhoneDialIn1", g_szPhoneDialIn1, 128, g_szPhoneHome.Get(), kIdPhoneDialIn1);
    LoadText("PhoneDialIn2", g_szPhoneDialIn2, 128, g_szPhoneOffice.Get(), kIdPhoneDialIn2);
    LoadText("PhoneDialIn3", g_szPhoneDialIn3, 128, g_szPhoneMobile.Get(), kIdPhoneDialIn3);

    // A PIN that is stored but cannot be opened is neither replaced nor
    // bypassed with the public default: no PIN matches until the user sets one.
    PinState state;
    // ReadPin is used directly because ReadRegString returns 0 for both a missing and an
    // unreadable PIN, and the branches below need to know which it was.
    auto pin = ReadPin(&state);
    if (pin && pin->size() < 128) {
        g_szPin.Set(*pin);
        WriteLog("Query registry successful:.\n");
    } else if (state == PinState::kUnreadable) {
        g_szPin.Clear();
        ShowMessageBox("The stored PIN cannot be read; no caller can enter until a new PIN is set.",
                       "Tellbox - PIN number");
    } else {
        WriteLog("Query registry failed\n");
        g_szPin.Set(g_szDefaultPin);
        WriteRegString(kPinName, g_szDefaultPin);
    }
    ViewText(kIdPin, g_szPin.Get().c_str());
    g_bSettingsLoaded = 1;
}

void OnSmsNotifyClicked(int bChecked) {
    g_bSmsNotify = bChecked ? 1 : 0;
    WriteRegString("SmsNotify", bChecked ? "1" : "0");
}

void OnSkypeInClicked(int bChecked) {
    g_bSkypeIn = bChecked ? 1 : 0;
    WriteRegString("SkypeIn", bChecked ? "1" : "0");
}

// Turning the setting on or off also creates or deletes the start-up entry. LoadSettings only sets
// the flag, so the default of "1" makes no entry by itself.
void OnStartClicked(int bChecked) {
    g_bStartWithWindows = bChecked ? 1 : 0;
    std::string folder = StartupFolder();
    if (bChecked) {
        WriteRegString("Start", "1");
        std::error_code ec;
        std::string cwd = std::filesystem::current_path(ec).string();
        // On failure this gives an empty path, and CreateStartupShortcut then shows its message
        // and writes nothing. An empty working folder merely leaves out the Path line.
        std::string target = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        CreateStartupShortcut("Tellbox", target.c_str(), folder.c_str(), cwd.c_str(),
                              kShowMinNoActive);
    } else {
        WriteRegString("Start", "0");
        DeleteStartupShortcut("Tellbox", folder.c_str());
    }
}

void OnPhoneEditChanged(int nId, const char* pszText) {
    if (!g_bSettingsLoaded || pszText == nullptr) return;
    switch (nId) {
        case kIdPhoneSkypeIn: {
            // The edit takes up to 31 characters.
            std::string text(pszText, FitLocalText(pszText, 31));
            g_szPhoneSkypeIn.Set(text);
            WriteRegString("PhoneSkypeIn", text.c_str());
            break;
        }
        case kIdPhoneMobile:
            g_szPhoneMobile.Set(pszText);
            WriteRegString("PhoneMobile", g_szPhoneMobile.Get().c_str());
            break;
        case kIdPhoneDialIn1:
            g_szPhoneDialIn1.Set(pszText);
            WriteRegString("PhoneDialIn1", g_szPhoneDialIn1.Get().c_str());
            break;
        case kIdPhoneDialIn2:
            g_szPhoneDialIn2.Set(pszText);
            WriteRegString("PhoneDialIn2", g_szPhoneDialIn2.Get().c_str());
            break;
        case kIdPhoneDialIn3:
            g_szPhoneDialIn3.Set(pszText);
            WriteRegString("PhoneDialIn3", g_szPhoneDialIn3.Get().c_str());
            break;
        default:
            break;
    }
}

int OnPinEditChanged(const char* pszText) {
    if (!g_bSettingsLoaded || pszText == nullptr) return 0;
    std::string text(pszText, FitLocalText(pszText, 127));
    if (text.size() > 4) {
        // Refused: putting the public default PIN in force here would open the
        // attendant to anyone; the stored PIN stays.
        ShowMessageBox("PIN must be 4 digit number", "Tellbox - PIN number");
        ViewText(kIdPin, g_szPin.Get().c_str());
        return 0;
    }
    // What was typed is in force even when the store refuses it, as in the
    // other fields.
    g_szPin.Set(text);
    return WriteRegString(kPinName, text.c_str());
}

void OnTestSmsClicked() { g_bTestSms = 1; }

std::string StartupFolder() {
    return (registry::XdgBase("XDG_CONFIG_HOME", ".config") / "autostart").string();
}

void CreateStartupShortcut(const char* pszName, const char* pszTarget, const char* pszFolder,
                           const char* pszWorkDir, int nShow) {
    if (pszName == nullptr || pszTarget == nullptr || !*pszName || !*pszTarget) {
        ShowMessageBox("Please,enter the Item and File name correctly.", "Message");
        return;
    }
    std::string target = pszTarget, work = pszWorkDir ? pszWorkDir : "";
    // A line break would end the entry's line and add keys of its own.
    if (target.find_first_of("\r\n") != std::string::npos ||
        work.find_first_of("\r\n") != std::string::npos)
        return;
    std::error_code ec;
    std::filesystem::create_directories(pszFolder, ec);
    auto file = std::filesystem::path(pszFolder) / (std::string(pszName) + ".desktop");
    // The entry is written under a second name and renamed over the real one, so a reader finds
    // either the old entry or the complete new one. The inner block closes the stream before the
    // rename.
    auto tmp = file;
    tmp += ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return;
        out << "[Desktop Entry]\nType=Application\nName=" << pszName
            << "\nExec=" << QuoteExec(target) << (nShow == kShowMinNoActive ? " --minimized" : "")
            << "\n";
        if (!work.empty()) out << "Path=" << work << "\n";
        out << "X-GNOME-Autostart-enabled=true\n";
        if (!out.flush()) return;
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) std::filesystem::remove(tmp, ec);
}

void DeleteStartupShortcut(const char* pszName, const char* pszFolder) {
    if (pszName == nullptr || !*pszName) {
        ShowMessageBox("Please,enter the Item name correctly.", "Message");
        return;
    }
    // Removing a file that does not exist is no error, and other failures are dropped along with
    // ec.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(pszFolder) / (std::string(pszName) + ".desktop"),
                            ec);
}

namespace {

// Identity of the values file as last seen: modification time and size.
struct Stamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool exists = false;
    bool operator==(const Stamp&) const = default;
};

// A missing file, or one that cannot be examined, gives exists = false, so its appearing or
// vanishing later counts as a change.
Stamp CurrentStamp() {
    std::error_code ec;
    auto file = registry::DefaultRoot() / "Software" / "Tellbox" / ".values";
    Stamp s;
    s.time = std::filesystem::last_write_time(file, ec);
    if (ec) return s;
    s.size = std::filesystem::file_size(file, ec);
    s.exists = !ec;
    return s;
}

std::mutex g_stamp_mutex;
std::optional<Stamp> g_last_stamp;

// Unlike LoadText, a value that is missing or too long leaves the copy as it is, and neither the
// store nor the view is updated.
template <std::size_t kCap>
void ReloadText(const char* name, SharedText<kCap>& copy, int buf_size) {
    std::string buf(static_cast<std::size_t>(buf_size), '\0');
    if (ReadRegString(name, buf.data(), buf_size)) copy.Set(buf.c_str());
}

void ReloadFlag(const char* name, SharedFlag& flag) {
    char buf[128];
    if (ReadRegString(name, buf, sizeof buf)) flag = IsOn(buf) ? 1 : 0;
}

}  // namespace

// Returns 1 if the copies were reloaded. The first call, and any call before the settings are
// loaded, only remembers the stamp. The lock is held throughout, so two callers cannot reload at
// the same time.
int ReloadSettingsIfChanged() {
    std::lock_guard lock(g_stamp_mutex);
    Stamp now = CurrentStamp();
    if (!g_last_stamp || !g_bSettingsLoaded) {
        g_last_stamp = now;
        return 0;
    }
    if (*g_last_stamp == now) return 0;
    // The stamp was taken before the values are read, so a write that lands during the reload
    // differs from it and is picked up by the next call.
    g_last_stamp = now;
    WriteLog("\nSettings changed, reloading\n");
    ReloadFlag("SmsNotify", g_bSmsNotify);
    // A client that cannot send SMS keeps notification off.
    if (!g_bSkypeSms) g_bSmsNotify = 0;
    ReloadFlag("SkypeIn", g_bSkypeIn);
    ReloadFlag("Start", g_bStartWithWindows);
    ReloadText("PhoneMobile", g_szPhoneMobile, 128);
    ReloadText("PhoneSkypeIn", g_szPhoneSkypeIn, 32);
    ReloadText("PhoneDialIn1", g_szPhoneDialIn1, 128);
    ReloadText("PhoneDialIn2", g_szPhoneDialIn2, 128);
    ReloadText("PhoneDialIn3", g_szPhoneDialIn3, 128);
    // A missing PIN leaves the one in force, whereas an unreadable one clears it, as in
    // LoadSettings but without the message box.
    PinState state;
    auto pin = ReadPin(&state);
    if (pin && pin->size() < 128)
        g_szPin.Set(*pin);
    else if (state == PinState::kUnreadable)
        g_szPin.Clear();
    return 1;
}
