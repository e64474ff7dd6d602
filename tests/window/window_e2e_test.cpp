// tellbox as started from the desktop: its window and tray icon on a private
// X display with a real tray host, seen and driven through the X server. A
// second start replaces the first (windowed or headless), and a call is
// answered while the window is hidden.
#include "desktop/toolkit_leaks.h"
#include "window_fixture.h"

TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS

namespace {

using namespace window_test;
using namespace std::chrono_literals;
using desktop::testing::XDisplay;

class WindowE2E : public ::testing::Test {
  protected:
    virtual bool WithTray() const { return true; }
    void SetUp() override {
        desk_.Start(::testing::UnitTest::GetInstance()->current_test_info()->name(), WithTray());
        ASSERT_TRUE(desk_.ok());
    }
    void StartTellbox(testsupport::Process& p, const std::string& out,
                      std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {TELLBOX_BIN, "--workdir", desk_.run().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        StartIn(desk_, p, argv, desk_.dir() / out);
    }
    std::vector<unsigned long> Windows() { return desk_.x().WindowsTitled("Tellbox"); }
    std::vector<unsigned long> TrayIcons() { return desk_.x().TrayIconsOf("tellbox"); }
    // One window and one tray icon, as a person sees them.
    bool OneOfEach() { return Windows().size() == 1 && TrayIcons().size() == 1; }
    std::string Out(const std::string& name) { return ReadFile(desk_.dir() / name); }

    Desk desk_;
};

TEST_F(WindowE2E, StartingAgainReplacesTheRunningInstance) {
    testsupport::Process first, second, headless, last;
    StartTellbox(first, "first.out");
    ASSERT_TRUE(XDisplay::Eventually([&] { return OneOfEach(); }, 30s)) << Out("first.out");
    unsigned long first_window = Windows()[0];
    desk_.Shot("first");

    StartTellbox(second, "second.out");
    EXPECT_EQ(first.Wait(15s), 0) << Out("first.out");
    ASSERT_TRUE(
        XDisplay::Eventually([&] { return OneOfEach() && Windows()[0] != first_window; }, 30s))
        << Out("second.out");
    EXPECT_TRUE(second.Running());
    desk_.Shot("second");

    // Headless and windowed runs follow the same rule, both ways.
    StartTellbox(headless, "headless.out", {"--headless"});
    EXPECT_EQ(second.Wait(15s), 0) << Out("second.out");
    EXPECT_TRUE(
        XDisplay::Eventually([&] { return Windows().empty() && TrayIcons().empty(); }, 10s));
    EXPECT_TRUE(headless.Running()) << Out("headless.out");
    // As the autostart entry starts it: only the tray icon shows.
    StartTellbox(last, "last.out", {"--minimized"});
    EXPECT_EQ(headless.Wait(15s), 0) << Out("headless.out");
    EXPECT_TRUE(XDisplay::Eventually([&] { return TrayIcons().size() == 1; }, 30s));
    EXPECT_TRUE(Windows().empty());
    desk_.Shot("minimized");
    EXPECT_EQ(last.Stop(15s), 0) << Out("last.out");
}

TEST_F(WindowE2E, ACallIsAnsweredWhileTheWindowIsHidden) {
    testsupport::Process tellbox, sim;
    StartTellbox(tellbox, "tellbox.out");
    ASSERT_TRUE(XDisplay::Eventually([&] { return OneOfEach(); }, 30s)) << Out("tellbox.out");
    // The title bar's close button: the window goes, the program and its icon stay.
    ASSERT_TRUE(desk_.x().CloseAsTitleBar(Windows()[0]));
    ASSERT_TRUE(XDisplay::Eventually([&] { return Windows().empty(); }, 10s));
    EXPECT_EQ(TrayIcons().size(), 1u);
    ASSERT_TRUE(tellbox.Running()) << Out("tellbox.out");
    desk_.Shot("hidden");

    fs::path log = desk_.run() / "log" / "log(anna).txt";
    StartIn(desk_, sim,
            {SKYPESIM_BIN, "--name", "sim", "--record-dir", (desk_.dir() / "rec").string(),
             "--attendant-log", log.string(), std::string(SCENARIO_DIR) + "/hidden_call.scn"},
            desk_.dir() / "skypesim.out");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sim.Wait(200s), 0) << Out("skypesim.out") << "\ntellbox:\n"
                                 << Out("tellbox.out") << "\nlog:\n"
                                 << ReadFile(log);
    EXPECT_TRUE(Windows().empty());
    EXPECT_NE(ReadFile(log).find("Hello Anna Andersen.=>"), std::string::npos);

    // Hovering over the icon shows the tip (kept in the screenshot).
    auto icons = TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    desk_.x().Xdo({"mousemove", "--window", std::to_string(icons[0]), "8", "8"});
    std::this_thread::sleep_for(1500ms);  // the desktop's tip delay, for the screenshot
    desk_.Shot("tip");
    EXPECT_EQ(tellbox.Stop(20s), 0) << Out("tellbox.out");
}

// A desktop without a notification area.
class WindowWithoutTray : public WindowE2E {
  protected:
    bool WithTray() const override { return false; }
};

TEST_F(WindowWithoutTray, TheWindowStillHidesAndAnotherStartBringsItBack) {
    testsupport::Process first, second;
    StartTellbox(first, "first.out");
    ASSERT_TRUE(XDisplay::Eventually([&] { return Windows().size() == 1; }, 30s))
        << Out("first.out");
    ASSERT_TRUE(desk_.x().CloseAsTitleBar(Windows()[0]));
    ASSERT_TRUE(XDisplay::Eventually([&] { return Windows().empty(); }, 10s));
    EXPECT_TRUE(first.Running()) << Out("first.out");
    // Starting it again is the way back to a window.
    StartTellbox(second, "second.out");
    EXPECT_EQ(first.Wait(15s), 0) << Out("first.out");
    EXPECT_TRUE(XDisplay::Eventually([&] { return Windows().size() == 1; }, 30s));
    EXPECT_EQ(second.Stop(15s), 0) << Out("second.out");
}

}  // namespace
