// Shared by the control panel's tests: one Xvfb and one QApplication per test process.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <memory>
#include <string>

#include "x_display.h"

namespace lwpanel_test {

using desktop::testing::XDisplay;

// The private X server of this test process (null until StartGui succeeded).
inline std::unique_ptr<XDisplay>& Display() {
    static std::unique_ptr<XDisplay> display;
    return display;
}

// Starts Xvfb and the application once; each CTest case is its own process.
inline common::Status StartGui() {
    // Never destroyed: Qt must not be torn down by static destructors after main.
    static QApplication* app = nullptr;
    if (app) return common::Ok{};
    auto display = XDisplay::Start(false);
    if (!display) return display.error();
    Display() = std::move(*display);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "lwpanel_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    return common::Ok{};
}

// The running test's name, for screenshot files.
inline std::string TestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

inline std::filesystem::path ShotPath(const std::string& what) {
    return desktop::testing::ScreenshotDir() / "ctlpan" / (TestName() + "-" + what + ".png");
}

// Saves the screen once the application has drawn what is pending.
inline void Shot(const std::string& what) {
    QTest::qWait(150);
    std::filesystem::path path = ShotPath(what);
    if (Display() && Display()->Screenshot(path)) std::printf("screenshot: %s\n", path.c_str());
}

// The first visible window titled `title`, as xdotool names it ("" when none came in time).
inline std::string WindowTitled(const std::string& title, std::chrono::milliseconds limit) {
    std::vector<unsigned long> ids;
    XDisplay::Eventually([&] { return !(ids = Display()->WindowsTitled(title)).empty(); }, limit);
    return ids.empty() ? std::string() : std::to_string(ids.front());
}

// Gives the window the keyboard and presses `keys` (xdotool key names).
inline void PressKeys(const std::string& window, const std::string& keys) {
    Display()->Xdo({"windowfocus", window});
    Display()->Xdo({"key", "--clearmodifiers", keys});
}

}  // namespace lwpanel_test
