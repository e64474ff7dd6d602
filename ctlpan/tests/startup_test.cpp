// Start-up of the real lwpanel program under Xvfb: its exit codes and messages, the message
// boxes answered with xdotool as a person would, screenshots in the test output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "lwcabled_fixture.h"
#include "panel_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using lwpanel_test::Shot;
using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        common::Status gui = lwpanel_test::StartGui();
        ASSERT_TRUE(gui) << gui.error().message;
    }
    // The panel's environment: its own runtime folder (for the instance lock) and host.
    std::vector<std::string> Env(const std::string& socket) {
        return {"XDG_RUNTIME_DIR=" + dir_.path().string(), "LWCABLE_SOCKET=" + socket,
                "QT_QPA_PLATFORM=xcb"};
    }
    std::unique_ptr<testsupport::Process> Panel(std::vector<std::string> env) {
        auto p = std::make_unique<testsupport::Process>();
        EXPECT_TRUE(p->Start({LWPANEL_BINARY}, {.env = std::move(env)})) << p->error();
        return p;
    }
    // Waits for the start-up message box, keeps a screenshot, presses Return on it and
    // returns the exit status.
    int AnswerBox(testsupport::Process& panel, const std::string& what) {
        std::string box = lwpanel_test::WindowTitled("Loopwire Control Panel", 10s);
        EXPECT_FALSE(box.empty()) << "no message box for " << what;
        if (box.empty()) return -1;
        Shot(what);
        lwpanel_test::PressKeys(box, "Return");
        return panel.Wait(10s);
    }
    testsupport::TempDir dir_{"lwpanel-test"};
};

TEST_F(StartupTest, SecondCopyExits3AndExitEnds1) {
    auto host = lwcabled::testing::TestHost::Start({.cables = 2, .extra_args = {}});
    ASSERT_TRUE(host.ok()) << host.error().message;
    auto first = Panel(Env((*host)->socket_path()));
    std::string main_window = lwpanel_test::WindowTitled("LPW Control Panel", 10s);
    ASSERT_FALSE(main_window.empty()) << first->Output();
    Shot("main-window");

    auto second = Panel(Env((*host)->socket_path()));
    EXPECT_EQ(AnswerBox(*second, "second-copy"), 3);
    EXPECT_THAT(second->Output(),
                ::testing::HasSubstr("lwpanel: Control Panel instance is already running\n"));

    EXPECT_TRUE(first->Running());
    lwpanel_test::PressKeys(main_window, "Escape");  // the dialog's cancel: Exit
    EXPECT_EQ(first->Wait(10s), 1);
}

TEST_F(StartupTest, FailedStartsExitWithTheirCodes) {
    if (access("/run/lwcable/socket", F_OK) == 0) GTEST_SKIP() << "a system lwcabled is running";
    auto old =
        lwcabled::testing::TestHost::Start({.cables = 1, .extra_args = {"--report-beta", "2"}});
    ASSERT_TRUE(old.ok()) << old.error().message;
    // A socket that accepts and hangs up at once: something that is not lwcabled.
    std::string stranger = (dir_ / "stranger").string();
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stranger.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The panel's probe and its open: both hung up on.
    std::thread refuse([&] {
        for (int i = 0; i < 2; ++i) {
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0) close(c);
        }
    });

    std::string not_a_folder = dir_.Write("file", "x").string();
    struct Case {
        const char* what;
        std::vector<std::string> env;
        int code;
        std::string message;
    } cases[] = {
        {"no-host",
         {"XDG_RUNTIME_DIR=" + dir_.path().string(), "LWCABLE_SOCKET"},
         4,
         "Driver not loaded"},
        {"lock-unusable",
         {"XDG_RUNTIME_DIR=" + not_a_folder, "LWCABLE_SOCKET"},
         2,
         "Cannot create instance mutex"},
        {"not-lwcabled", Env(stranger), 5,
         "Cannot open driver (0/109 - The connection to the device was closed.)"},
        {"beta-2", Env((*old)->socket_path()), 7, "Wrong driver version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto panel = Panel(c.env);
        EXPECT_EQ(AnswerBox(*panel, c.what), c.code);
        EXPECT_THAT(panel->Output(), ::testing::HasSubstr("lwpanel: " + c.message + "\n"));
    }
    refuse.join();
    close(listener);
}

TEST_F(StartupTest, NoDisplayExits1) {
    auto panel = Panel({"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
    EXPECT_EQ(panel->Wait(10s), 1);
    EXPECT_EQ(panel->Output(), "lwpanel: Cannot init application\n");
}

}  // namespace
