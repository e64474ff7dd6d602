// Dialog windows, the tray icon and message boxes of the desktop, described by
// templates in dialog units and reporting through an events interface, so
// that programs using them include no toolkit header. Texts are UTF-8.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

enum class ControlKind {
    kPushButton,
    kCheckBox,
    kEdit,
    kPasswordEdit,  // an edit that shows each character as a bullet
    kDropDownList,
    kGroupBox,
    kStatic,
};

struct ControlTemplate {
    int id = 0;  // control id; 0 for a text nobody addresses
    ControlKind kind = ControlKind::kStatic;
    std::string text;                  // caption, title or label
    int x = 0, y = 0, cx = 0, cy = 0;  // position and size in dialog units
    bool bold = false;                 // caption drawn in the dialog's font made bold
    bool disabled = false;             // starts disabled
};

// One menu entry: a command (id), a submenu (items) or a separator (id 0, no items).
struct MenuTemplate {
    int id = 0;
    std::string text;
    std::vector<MenuTemplate> items;
};

struct DialogTemplate {
    std::string title;
    int cx = 0, cy = 0;  // client size in dialog units
    std::vector<ControlTemplate> controls;
    // Entries of the window's own menu, the stand-in for the desktop's system
    // menu; none: the window has no menu.
    MenuTemplate window_menu;
};

enum class TrayEvent { kLeftDown, kDoubleClick, kContextMenu, kHover };

// What the dialog reports; every call runs on the interface thread. Controls
// set by the program report nothing: only what the user does is reported.
class DialogEvents {
  public:
    virtual ~DialogEvents() = default;
    virtual void OnCommand(int id) = 0;  // push button or menu item
    virtual void OnCheckClicked(int id, bool checked) = 0;
    virtual void OnEditChanged(int id, std::string_view text) = 0;
    virtual void OnSelectionChanged(int id, int index) = 0;
    virtual void OnCloseRequest() = 0;  // the title bar's close button
    virtual void OnMinimized() = 0;
    virtual void OnCancel() = 0;  // Escape
    virtual void OnOk() = 0;      // Enter, unless a push button has the focus (it is clicked)
    virtual void OnTray(TrayEvent event) = 0;
};

// The interface thread's application; one per process, made before any dialog.
class Application {
  public:
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // Runs the event loop until Quit; returns its exit code.
    int Run();
    // From any thread.
    static void Quit();
    // True when a display is there to open windows on.
    static bool DisplayAvailable();
    static bool OnInterfaceThread();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Dialog {
  public:
    // icon_png: the program's icon for the window, the tray and the about box.
    static std::unique_ptr<Dialog> Create(const DialogTemplate& dialog, DialogEvents& events,
                                          std::span<const unsigned char> icon_png);
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // From any thread; from another one they take effect soon after on the
    // interface thread, in order.
    void SetText(int id, std::string_view text);
    void SetCheck(int id, bool checked);
    void Enable(int id, bool enabled);
    void AddString(int id, std::string_view text);  // a drop-down list's next entry
    void SetCurSel(int id, int index);
    void Post(std::function<void()> work);  // runs on the interface thread

    // Interface thread only.
    bool IsEnabled(int id) const;
    bool IsVisible() const;
    void Show();  // shown normally and raised
    void ShowMinimized();
    void Hide();
    void Minimize();
    // Calls `tick` every `ms` milliseconds on the interface thread.
    void Every(int ms, std::function<void()> tick);
    // Calls `work` once, `ms` milliseconds from now, on the interface thread.
    void After(int ms, std::function<void()> work);

    // The notification-area icon: false when there is no tray to show it in.
    bool AddTrayIcon(const MenuTemplate& menu, std::string_view tip);
    bool TrayShown() const;
    void SetTrayTip(std::string_view tip);
    void RemoveTrayIcon();
    void ShowTrayMenuAtCursor();

    // A modal box owned by the dialog, from any thread; returns 1 (OK). While
    // the program ends, or without a running interface thread, it returns at once.
    int MessageBox(std::string_view text, std::string_view caption);
    // The about box: the icon, one line and OK.
    void AboutBox(std::string_view title, std::string_view text);

  private:
    Dialog();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Opens a file with the desktop's default handler; false when none took it.
bool OpenWithDefaultHandler(const std::string& path);

}  // namespace desktop
