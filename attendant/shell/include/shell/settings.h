// The user's settings: one string value each under "Software\Tellbox" of the
// per-user store, loaded once into the in-memory copies, changed by the
// handlers of the settings controls (or `tellbox --set`).
#pragma once

#include <string>

#include "skype/shared_state.h"

// Ids of the settings controls; handlers and views name controls by them.
enum SettingsControl {
    kIdSmsNotify = 1004,
    kIdPhoneSkypeIn = 1005,
    kIdPhoneMobile = 1006,
    kIdStart = 1007,
    kIdSkypeIn = 1008,
    kIdPhoneDialIn1 = 1010,
    kIdPhoneDialIn2 = 1011,
    kIdPhoneDialIn3 = 1012,
    kIdPin = 1013,
    kIdVoiceList = 1015,
    kIdTestSms = 1021,
};

// The PIN in force when none is stored (a build setting).
extern const char* const g_szDefaultPin;
// "Start": the program starts with the desktop session.
extern SharedFlag g_bStartWithWindows;

// The controls of a settings window; without one the load and the handlers
// only keep the store and the in-memory copies.
class SettingsView {
  public:
    virtual ~SettingsView() = default;
    virtual void SetCheck(int nId, int bOn) = 0;
    // The PIN field shows its text masked.
    virtual void SetText(int nId, const char* pszText) = 0;
};
void SetSettingsView(SettingsView* pView);

// One string value. 1 when it exists and fits nSize bytes with its terminator.
// "PIN" is opened from its protected form; a plain stored PIN is accepted.
int ReadRegString(const char* pszName, char* pszBuf, int nSize);
// 1 when written. "PIN" is always written protected.
int WriteRegString(const char* pszName, const char* pszText);

// Loads every value into the in-memory copies (and the view), writing back the
// default of each missing value. Needs the profile numbers already read.
void LoadSettings();

// Control handlers.
void OnSmsNotifyClicked(int bChecked);
void OnSkypeInClicked(int bChecked);
void OnStartClicked(int bChecked);
// Edits 1005, 1006, 1010, 1011, 1012.
void OnPhoneEditChanged(int nId, const char* pszText);
// Edit 1013. Refuses more than four characters with a message and keeps the
// PIN in force; otherwise the text is the PIN in force, and 1 when it was stored.
int OnPinEditChanged(const char* pszText);
void OnTestSmsClicked();

// Show commands of a start-up entry: normally, or minimised to the tray.
enum { kShowNormal = 1, kShowMinNoActive = 7 };
// Start-up entry of the desktop session (an XDG autostart file "<name>.desktop").
void CreateStartupShortcut(const char* pszName, const char* pszTarget, const char* pszFolder,
                           const char* pszWorkDir, int nShow);
void DeleteStartupShortcut(const char* pszName, const char* pszFolder);
// The folder of the session's start-up entries: $XDG_CONFIG_HOME/autostart.
std::string StartupFolder();

// Why the settings key cannot be read (a damaged values file, a folder without
// rights), or empty when it can. Logs nothing.
std::string SettingsStoreProblem();
// The text stored under a value as it reads back now ("PIN" opened from its
// protected form); empty when missing or unreadable. Logs nothing.
std::string StoredSettingText(const char* pszName);

// What the store holds about the PIN, for showing without revealing it.
enum class PinState { kMissing, kPlain, kProtected, kUnreadable };
PinState StoredPinState();

// Applies values that another process (`tellbox --set`) stored since the load
// to the in-memory copies; missing values keep their copies. Returns 1 when
// the store had changed since the last call.
int ReloadSettingsIfChanged();
