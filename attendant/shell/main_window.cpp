// The main window: the settings controls and their handlers, Enable/Disable,
// Help, Close, the voice list, the tray icon with its menu and tip, the
// about box, and the message boxes of the other threads shown over it.
#include "shell/main_window.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "desktop/dialog.h"
#include "desktop/instance.h"
#include "shell/message_box.h"
#include "shell/run.h"
#include "shell/settings.h"
#include "skype/shared_state.h"
#include "skype/skype_api.h"
#include "skype/skype_parser.h"
#include "speech/tts.h"

std::atomic<desktop::Dialog*> g_hMainWnd{nullptr};

extern const unsigned char kTellboxIconPng[];
extern const unsigned int kTellboxIconPngSize;

namespace {

using desktop::ControlKind;

enum : int {
    kIdEnable = 1002,
    kIdDisable = 1003,
    kIdHelp = 1009,
    kIdClose = 1014,
    kIdGroupRemote = 1016,
    kIdGroupDialIn = 1017,
    kIdGroupSms = 1018,
    kIdGroupVoice = 1019,
    kIdCallerIdNote = 1020,
    kIdAbout = 0x0010,
    kIdMenuEnable = 0x8003,
    kIdMenuDisable = 0x8004,
    kIdMenuOpen = 0x8005,
    kIdMenuQuit = 0x8006,
};

constexpr const char* kTitle = "Tellbox";
constexpr const char* kHelpFile = "Tellbox_User_Manual.chm";
// The notification area keeps at most 63 characters of a tip.
constexpr std::size_t kTipChars = 63;

std::string Utf8(const char* local) {
    auto text = Utf8FromLocal(local != nullptr ? local : "");
    return text ? *text : std::string();
}

// The main window's layout, in dialog units of its 281 x 334 client area.
desktop::DialogTemplate MainDialog() {
    const std::string pin_note = std::string("(Default PIN: ") + g_szDefaultPin + ")";
    return {
        kTitle,
        281,
        334,
        {
            {kIdStart, ControlKind::kCheckBox, "Start Tellbox when I start Windows.", 10, 6, 260,
             12},
            {kIdGroupRemote, ControlKind::kGroupBox, "Tellbox Remote Access", 7, 20, 267, 48, true},
            {kIdSkypeIn, ControlKind::kCheckBox, "I will call my SkypeIn number to access Tellbox",
             14, 32, 254, 12},
            {0, ControlKind::kStatic, "Enter your SkypeIn number:", 14, 49, 110, 12},
            {kIdPhoneSkypeIn, ControlKind::kEdit, "", 128, 48, 140, 13},
            {kIdGroupDialIn, ControlKind::kGroupBox, "Tellbox Dial In Permission", 7, 72, 267, 118,
             true},
            {0, ControlKind::kStatic,
             "Enter one, two or three Skype names(s), Mobile, Office or Home telephone numbers you "
             "will call FROM to access Tellbox.",
             14, 83, 254, 20},
            {kIdPhoneDialIn1, ControlKind::kEdit, "", 14, 105, 254, 13},
            {kIdPhoneDialIn2, ControlKind::kEdit, "", 14, 121, 254, 13},
            {kIdPhoneDialIn3, ControlKind::kEdit, "", 14, 137, 254, 13},
            {kIdCallerIdNote, ControlKind::kStatic,
             "(NOTE: Caller ID must be enabled to access Tellbox)", 14, 153, 254, 11, true},
            {0, ControlKind::kStatic, "Set Tellbox PIN number:", 14, 170, 96, 12},
            {kIdPin, ControlKind::kPasswordEdit, "", 112, 169, 44, 13},
            {0, ControlKind::kStatic, pin_note, 162, 170, 100, 12},
            {kIdGroupSms, ControlKind::kGroupBox, "Tellbox SMS Voice Mail Notification Settings", 7,
             194, 267, 70, true},
            {kIdSmsNotify, ControlKind::kCheckBox,
             "Enable Tellbox SMS Notification (Warning: Skype Credit Required)", 14, 206, 254, 12},
            {0, ControlKind::kStatic,
             "Send Tellbox SMS notification to the following telephone number:", 14, 221, 254, 11},
            {kIdPhoneMobile, ControlKind::kEdit, "", 14, 241, 186, 14},
            {kIdTestSms, ControlKind::kPushButton, "Test SMS", 208, 240, 60, 16},
            {kIdGroupVoice, ControlKind::kGroupBox, "Tellbox Voice Options", 7, 268, 267, 36, true},
            {0, ControlKind::kStatic, "System Voice", 14, 283, 54, 12},
            {kIdVoiceList, ControlKind::kDropDownList, "", 70, 281, 198, 15},
            {kIdEnable, ControlKind::kPushButton, "Enable", 7, 312, 54, 16, false, true},
            {kIdDisable, ControlKind::kPushButton, "Disable", 65, 312, 54, 16},
            {kIdHelp, ControlKind::kPushButton, "Help", 162, 312, 54, 16},
            {kIdClose, ControlKind::kPushButton, "Close", 220, 312, 54, 16},
        },
        {0, "&Tellbox", {{kIdAbout, "&About Tellbox...", {}}}},
    };
}

desktop::MenuTemplate TrayMenu() {
    return {
        0,
        "",
        {
            {0, "Change Status", {{kIdMenuEnable, "Enable", {}}, {kIdMenuDisable, "Disable", {}}}},
            {kIdMenuOpen, "Open Tellbox", {}},
            {0, "", {}},
            {kIdMenuQuit, "Quit", {}},
        }};
}

std::string TrayTip() {
    char tip[kTipChars + 1];
    std::snprintf(tip, sizeof tip,
                  g_bAnswerCalls ? "Tellbox(%s)\nEnabled" : "Tellbox(%s)\nDisabled",
                  Utf8(g_szUserHandle.Get().c_str()).c_str());
    // snprintf cut at a byte; keep the tip valid UTF-8.
    std::size_t n = std::strlen(tip);
    while (n > 0 && (static_cast<unsigned char>(tip[n - 1]) & 0xC0) == 0x80) --n;
    if (n > 0 && static_cast<unsigned char>(tip[n - 1]) >= 0xC0) --n;
    if (n < std::strlen(tip)) tip[n] = '\0';
    return tip;
}

class MainWindow final : public desktop::DialogEvents, public SettingsView, public TtsVoiceView {
  public:
    void Open(bool minimized) {
        dialog_ =
            desktop::Dialog::Create(MainDialog(), *this, {kTellboxIconPng, kTellboxIconPngSize});
        dialog_->AddTrayIcon(TrayMenu(), kTitle);
        g_hMainWnd = dialog_.get();
        SetSettingsView(this);
        SetTtsVoiceView(this);
        SetMessageBoxPresenter(&MainWindow::Present);
        SkypeUiHooks hooks;  // the parser's message boxes come through the presenter
        hooks.disable_sms_controls = [] {
            if (desktop::Dialog* w = g_hMainWnd) {
                w->SetCheck(kIdSmsNotify, false);
                for (int id : {kIdSmsNotify, kIdPhoneMobile, kIdTestSms}) w->Enable(id, false);
            }
        };
        SetSkypeUiHooks(hooks);
        // Values another tellbox (--set) stored reach the attendant and the
        // controls here too; the tip is kept current for trays that report no hover.
        dialog_->Every(1000, [this] {
            if (ReloadSettingsIfChanged()) ShowCopies();
            dialog_->SetTrayTip(TrayTip());
        });
        if (minimized && dialog_->TrayShown())
            dialog_->Hide();
        else if (minimized)
            dialog_->ShowMinimized();
        else
            dialog_->Show();
        if (!StartEngineThread()) {
            engine_failed_ = true;
            ShowMessageBox("Initialize Asr Thread failed!", "Message");
        }
    }

    int Close() {
        // Boxes of threads still running go to the log from here on.
        SetMessageBoxPresenter(nullptr);
        SetSkypeUiHooks({});
        bool stopped = StopEngineThread(std::chrono::seconds(10));
        SetTtsVoiceView(nullptr);
        SetSettingsView(nullptr);
        g_hMainWnd = nullptr;
        dialog_.reset();
        if (!stopped) {
            std::fprintf(stderr, "tellbox: the engine did not stop in time\n");
            return 1;
        }
        return engine_failed_ ? 1 : EngineExitCode();
    }

    // desktop::DialogEvents
    void OnCommand(int id) override {
        switch (id) {
            case kIdEnable:
            case kIdMenuEnable:
                SetAnswering(1);
                break;
            case kIdDisable:
            case kIdMenuDisable:
                SetAnswering(0);
                break;
            case kIdHelp:
                // Without a handler for the manual nothing happens.
                desktop::OpenWithDefaultHandler(kHelpFile);
                break;
            case kIdClose:
                HideToTray();
                break;
            case kIdTestSms:
                OnTestSmsClicked();
                break;
            case kIdAbout:
                dialog_->AboutBox("About Tellbox", "Tellbox Version 1.0.1");
                break;
            case kIdMenuOpen:
                dialog_->After(500, [this] { dialog_->Show(); });
                break;
            case kIdMenuQuit:
                desktop::Application::Quit();
                break;
            default:
                break;
        }
    }
    void OnCheckClicked(int id, bool checked) override {
        switch (id) {
            case kIdSmsNotify:
                OnSmsNotifyClicked(checked);
                break;
            case kIdSkypeIn:
                OnSkypeInClicked(checked);
                break;
            case kIdStart:
                OnStartClicked(checked);
                break;
            default:
                break;
        }
    }
    void OnEditChanged(int id, std::string_view text) override {
        auto local = LocalFromUtf8(text);
        if (!local) return;
        if (id == kIdPin)
            OnPinEditChanged(local->c_str());
        else
            OnPhoneEditChanged(id, local->c_str());
    }
    void OnSelectionChanged(int id, int index) override {
        if (id == kIdVoiceList && index >= 0) g_nTtsVoice = static_cast<uint32_t>(index);
    }
    void OnCloseRequest() override { HideToTray(); }
    void OnMinimized() override { dialog_->AddTrayIcon(TrayMenu(), TrayTip()); }
    // The dialog's standard cancel (Escape) and OK (Enter) end the program as Quit does.
    void OnCancel() override { desktop::Application::Quit(); }
    void OnOk() override { desktop::Application::Quit(); }
    void OnTray(desktop::TrayEvent event) override {
        switch (event) {
            case desktop::TrayEvent::kLeftDown:
                dialog_->After(500, [this] { dialog_->Show(); });
                break;
            case desktop::TrayEvent::kContextMenu:
                dialog_->ShowTrayMenuAtCursor();
                break;
            case desktop::TrayEvent::kHover:
                dialog_->SetTrayTip(TrayTip());
                break;
            case desktop::TrayEvent::kDoubleClick:
                break;
        }
    }

    // SettingsView: from the Skype start-up thread.
    void SetCheck(int nId, int bOn) override { dialog_->SetCheck(nId, bOn != 0); }
    void SetText(int nId, const char* pszText) override { dialog_->SetText(nId, Utf8(pszText)); }

    // TtsVoiceView: from the speech thread.
    void AddVoice(const char* pszName) override { dialog_->AddString(kIdVoiceList, Utf8(pszName)); }
    void SelectVoice(int nIndex) override { dialog_->SetCurSel(kIdVoiceList, nIndex); }

  private:
    // The controls show the in-memory copies again.
    void ShowCopies() {
        dialog_->SetCheck(kIdSmsNotify, g_bSmsNotify != 0);
        dialog_->SetCheck(kIdSkypeIn, g_bSkypeIn != 0);
        dialog_->SetCheck(kIdStart, g_bStartWithWindows != 0);
        dialog_->SetText(kIdPhoneSkypeIn, Utf8(g_szPhoneSkypeIn.Get().c_str()));
        dialog_->SetText(kIdPhoneMobile, Utf8(g_szPhoneMobile.Get().c_str()));
        dialog_->SetText(kIdPhoneDialIn1, Utf8(g_szPhoneDialIn1.Get().c_str()));
        dialog_->SetText(kIdPhoneDialIn2, Utf8(g_szPhoneDialIn2.Get().c_str()));
        dialog_->SetText(kIdPhoneDialIn3, Utf8(g_szPhoneDialIn3.Get().c_str()));
        dialog_->SetText(kIdPin, Utf8(g_szPin.Get().c_str()));
    }
    static int Present(const char* text, const char* caption) {
        desktop::Dialog* w = g_hMainWnd;
        if (w == nullptr) return 1;
        return w->MessageBox(Utf8(text), Utf8(caption));
    }
    void SetAnswering(int on) {
        g_bAnswerCalls = on;
        dialog_->Enable(kIdEnable, !on);
        dialog_->Enable(kIdDisable, on);
        dialog_->SetTrayTip(TrayTip());
    }
    // Without a tray the window still hides; starting tellbox again brings
    // a new one.
    void HideToTray() {
        dialog_->AddTrayIcon(TrayMenu(), TrayTip());
        dialog_->Hide();
    }

    std::unique_ptr<desktop::Dialog> dialog_;
    bool engine_failed_ = false;
};

std::unique_ptr<MainWindow> g_window;

}  // namespace

void OpenMainWindow(bool minimized) {
    // After the application: Qt would otherwise switch the Big5 locale to UTF-8.
    PrepareRun();
    g_window = std::make_unique<MainWindow>();
    g_window->Open(minimized);
}

int CloseMainWindow() {
    if (!g_window) return 0;
    int rc = g_window->Close();
    g_window.reset();
    return rc;
}

int RunWindow(int argc, char** argv, bool minimized) {
    if (!desktop::Application::DisplayAvailable()) {
        std::fprintf(stderr,
                     "tellbox: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are "
                     "not set); use --headless\n");
        return 2;
    }
    // SIGINT and SIGTERM end the program as Quit does (a session ending, a
    // service manager); one thread takes them, so every thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([signals] {
        int sig = 0;
        while (sigwait(&signals, &sig) == 0 && sig != SIGUSR2) desktop::Application::Quit();
    });
    desktop::Application app(argc, argv);
    auto instance = desktop::SingleInstance::Take(
        "tellbox", [] { desktop::Application::Quit(); }, std::chrono::seconds(15));
    if (!instance)
        std::fprintf(stderr, "tellbox: single instance not enforced: %s\n",
                     instance.error().message.c_str());
    OpenMainWindow(minimized);
    app.Run();
    int rc = CloseMainWindow();
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
    return rc;
}
