// The desktop services against a real X server (Xvfb): the EWMH work area, a
// panel's auto-hide and the message-box dialog, its default button pressed by xdotool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/wait.h"

#include "zul/assert.h"
#include "zul/desktop.h"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

class ZulX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testsupport::FindProgram("Xvfb").empty() || testsupport::FindProgram("xdotool").empty())
            GTEST_SKIP() << "Xvfb or xdotool missing";
        // Xvfb picks a free display and prints its number on standard output.
        ASSERT_TRUE(server_.Start({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                   "-screen", "0", "1024x768x24"},
                                  {.separate_errors = true}))
            << server_.error();
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            return server_.Output().find('\n') != std::string::npos || !server_.Running();
        })) << server_.ErrorOutput();
        const std::string number = server_.Output().substr(0, server_.Output().find('\n'));
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << server_.ErrorOutput();
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        dpy_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(dpy_, nullptr);
        root_ = DefaultRootWindow(dpy_);
    }
    void TearDown() override {
        pressers_.clear();
        if (dpy_) XCloseDisplay(dpy_);
        server_.Stop();
        unsetenv("DISPLAY");
    }
    void SetCardinals(Window w, const char* name, std::vector<long> values,
                      Atom type = XA_CARDINAL) {
        XChangeProperty(dpy_, w, XInternAtom(dpy_, name, False), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(dpy_, False);
    }

    // Presses Return in the window titled `title` until it has gone (a press that comes
    // before the dialog takes keys is lost), for at most 10 s.
    void PressReturnIn(const char* title) {
        testsupport::Process p;
        ASSERT_TRUE(
            p.Start({"/bin/sh", "-c",
                     "seen=0; for i in $(seq 50); do "
                     "w=$(xdotool search --name \"^$1\\$\" 2>/dev/null | head -n 1); "
                     "if [ -n \"$w\" ]; then seen=1; xdotool windowfocus \"$w\" key Return; "
                     "elif [ $seen = 1 ]; then break; fi; sleep 0.2; done",
                     "press-return", title}))
            << p.error();
        pressers_.push_back(std::move(p));
    }

    testsupport::Process server_;
    std::vector<testsupport::Process> pressers_;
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
