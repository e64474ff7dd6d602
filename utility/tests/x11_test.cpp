// The desktop services against a real X server (Xvfb): the EWMH work area, a
// panel's auto-hide and the message-box dialog, its default button pressed by xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zul/assert.h"
#include "zul/desktop.h"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

bool OnPath(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class ZulX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd,  "-noreset",   "-nolisten",
                                         "tcp",  "-screen",    "0", "1024x768x24"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&server_, "Xvfb", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        dpy_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(dpy_, nullptr);
        root_ = DefaultRootWindow(dpy_);
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
        unsetenv("DISPLAY");
    }
    void SetCardinals(Window w, const char* name, std::vector<long> values,
                      Atom type = XA_CARDINAL) {
        XChangeProperty(dpy_, w, XInternAtom(dpy_, name, False), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(dpy_, False);
    }

    pid_t server_ = 0;
    std::string display_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
};

TEST_F(ZulX11, WorkAreaGivesThePanelPosition) {
    EXPECT_EQ(zul_win32_TaskBarPosition(), ZUL_TBPOS_NONE);  // no window manager yet
    SetCardinals(root_, "_NET_WORKAREA", {0, 0, 1024, 738});
    EXPECT_EQ(zul_win32_TaskBarPosition(), ZUL_TBPOS_BOTTOM);
    SetCardinals(root_, "_NET_WORKAREA", {0, 0, 1024, 738, 60, 0, 964, 768});
    SetCardinals(root_, "_NET_CURRENT_DESKTOP", {1});
    EXPECT_EQ(zul_win32_TaskBarPosition(), ZUL_TBPOS_LEFT);
}

TEST_F(ZulX11, DockWithoutReservedRoomHides) {
    Window dock = XCreateSimpleWindow(dpy_, root_, 0, 738, 1024, 30, 0, 0, 0);
    Atom dock_type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    SetCardinals(dock, "_NET_WM_WINDOW_TYPE", {static_cast<long>(dock_type)}, XA_ATOM);
    SetCardinals(root_, "_NET_CLIENT_LIST", {static_cast<long>(dock)}, XA_WINDOW);
    SetCardinals(root_, "_NET_WORKAREA", {0, 0, 1024, 768});
    EXPECT_TRUE(zul_isWin32TaskbarAutoHideOn());
    SetCardinals(root_, "_NET_WORKAREA", {0, 0, 1024, 738});
    EXPECT_FALSE(zul_isWin32TaskbarAutoHideOn());
    // A window in the list that no longer exists is no reason to stop.
    XDestroyWindow(dpy_, dock);
    XSync(dpy_, False);
    EXPECT_FALSE(zul_isWin32TaskbarAutoHideOn());
}

// Presses Return in the window titled title until it has gone (a press that
// comes before the dialog takes keys is lost), for at most 10 s.
void PressReturnIn(const char* title) {
    std::string cmd = std::string(
                          "(seen=0; for i in $(seq 50); do "
                          "w=$(xdotool search --name '^") +
                      title +
                      "$' 2>/dev/null | head -n 1); "
                      "if [ -n \"$w\" ]; then seen=1; xdotool windowfocus \"$w\" key Return; "
                      "elif [ $seen = 1 ]; then break; fi; sleep 0.2; done) >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ZulX11, DialogAnswersWithTheButtonPressedAndStaysQuietInEveryLocale) {
    // The dialog program inherits the locale; it must neither complain on standard error
    // nor lose the texts, in a UTF-8 desktop or a plain C one.
    for (const char* locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        ::testing::internal::CaptureStderr();
        PressReturnIn("Voicemail");
        EXPECT_EQ(zul_win32_msgbox(
                      u"Delete this message?", u"Voicemail",
                      ZUL_MB_YESNO | ZUL_MB_ICONQUESTION | ZUL_MB_SYSTEMMODAL | ZUL_MB_DEFBUTTON2),
                  unsigned{ZUL_IDNO});
        // A caption outside ASCII is the window's title, found by its UTF-8 text.
        PressReturnIn("留言 – Anna");
        EXPECT_EQ(zul_win32_msgbox(u"刪除「Anna」的留言？", u"留言 – Anna",
                                   ZUL_MB_RETRYCANCEL | ZUL_MB_DEFBUTTON1),
                  unsigned{ZUL_IDRETRY});
        PressReturnIn("WARINING");
        zul_show_assert(3, "file.cpp", 7, nullptr, "%s", "shown in a dialog");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    unsetenv("LC_ALL");
}

}  // namespace
