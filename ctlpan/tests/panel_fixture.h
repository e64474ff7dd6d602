// Shared by the control panel's tests: one Xvfb and one QApplication per test process.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui_testing.h"

namespace lwpanel_test {

// Starts Xvfb and the application once; each CTest case is its own process.
inline bool StartGui(std::string* error) {
    static std::unique_ptr<gui_testing::XServer> server;
    // Never destroyed: Qt must not be torn down by static destructors after main.
    static QApplication* app = nullptr;
    if (app) return true;
    server = gui_testing::XServer::Start(error);
    if (!server) return false;
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "lwpanel_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    return true;
}

// The running test's name, for screenshot files.
inline std::string TestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// Saves the screen once the application has drawn what is pending.
inline std::string Shot(const std::string& what, gui_testing::Area area = {}) {
    QTest::qWait(150);
    std::string path = gui_testing::Screenshot("ctlpan", TestName() + "-" + what, area);
    if (!path.empty()) std::printf("screenshot: %s\n", path.c_str());
    return path;
}

}  // namespace lwpanel_test
