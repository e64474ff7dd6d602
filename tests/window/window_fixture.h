// Shared by the window tests: a private X display with a tray, a cable host,
// per-test user folders and a working directory with the build's data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "attendant_home.h"
#include "lwcabled_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "x_display.h"

namespace window_test {

namespace fs = std::filesystem;

// The folders, the display and the cable host of one test.
class Desk {
  public:
    // Starts everything; a failure is reported through gtest and leaves ok() false.
    // `tray`: with a tray host on the display.
    void Start(const std::string& test_name, bool tray = true) {
        auto x = desktop::testing::XDisplay::Start(tray);
        ASSERT_TRUE(x) << x.error().message;
        x_ = std::move(*x);
        auto host = lwcabled::testing::TestHost::Start();
        ASSERT_TRUE(host.ok()) << host.error().message;
        host_ = std::move(host.value());
        dir_ = fs::path(host_->dir()) / "desk";
        fs::create_directories(dir_ / "bin");
        // bin/ first: stand-ins for the desktop's programs (xdg-open) go there.
        std::vector<std::string> env = host_->Environment();
        env.push_back(x_->EnvironmentLine());
        env_ = attendant_test::MakeAttendantHome(dir_, TELLBOX_RUN_DIR, std::move(env),
                                                 (dir_ / "bin").string());
        shots_ = desktop::testing::ScreenshotDir() / test_name;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // Makes this process's environment the one the children get.
    void Adopt() const {
        for (const auto& line : env_) {
            auto eq = line.find('=');
            ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
    void Shot(const std::string& name) const {
        fs::path png = shots_ / (name + ".png");
        EXPECT_TRUE(x_->Screenshot(png)) << png;
        std::printf("screenshot: %s\n", png.c_str());
    }

    const fs::path& dir() const { return dir_; }
    fs::path run() const { return dir_ / "run"; }
    const std::vector<std::string>& env() const { return env_; }
    desktop::testing::XDisplay& x() const { return *x_; }

  private:
    std::unique_ptr<desktop::testing::XDisplay> x_;
    std::unique_ptr<lwcabled::testing::TestHost> host_;
    fs::path dir_, shots_;
    std::vector<std::string> env_;
    bool ok_ = false;
};

}  // namespace window_test

namespace window_test {

using testsupport::ReadFile;

// Starts a program with the desk's environment, its output in `out`.
inline void StartIn(const Desk& desk, testsupport::Process& p, std::vector<std::string> argv,
                    const fs::path& out) {
    ASSERT_TRUE(p.Start(std::move(argv), {.env = desk.env(), .output = out})) << p.error();
}

}  // namespace window_test
