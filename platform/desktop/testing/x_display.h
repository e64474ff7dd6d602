// Test fixture for windowed programs: a private X server (Xvfb) on a free
// display with a freedesktop tray host (trayer) at its foot, input through
// xdotool and screenshots as PNG files. Link the target `desktop_testing`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace desktop::testing {

class XDisplay {
  public:
    // Starts Xvfb and, with `tray`, trayer, and waits until both serve.
    // An error with the reason when either cannot start. DISPLAY is set in
    // this process's environment for as long as the fixture lives.
    static common::Result<std::unique_ptr<XDisplay>> Start(bool tray);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    // "DISPLAY=:N" for child processes' environments.
    std::string EnvironmentLine() const { return "DISPLAY=" + display_; }

    // xdotool with these arguments; its standard output, or nullopt-like empty
    // with *ok false when it failed.
    std::string Xdo(const std::vector<std::string>& args, bool* ok = nullptr) const;
    // Visible windows whose title is exactly `title`.
    std::vector<unsigned long> WindowsTitled(const std::string& title) const;
    // Windows of the program whose WM_CLASS is `wm_class` docked in the tray.
    std::vector<unsigned long> TrayIconsOf(const std::string& wm_class) const;
    // Asks a window to close as its title bar's close button does.
    bool CloseAsTitleBar(unsigned long window) const;
    // The whole screen (tray included) as a PNG file.
    bool Screenshot(const std::filesystem::path& png) const;

    // Polls `pred` every 50 ms until it holds or `limit` passes.
    template <typename Pred>
    static bool Eventually(Pred pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            SleepMs(50);
        }
        return pred();
    }

  private:
    XDisplay() = default;
    static void SleepMs(int ms);
    bool TrayOwned() const;

    std::string display_, old_display_;
    bool had_display_ = false;
    pid_t xvfb_ = -1, trayer_ = -1;
    std::filesystem::path log_dir_;
};

// A folder in the test's output for screenshots: $TELLBOX_SCREENSHOTS, or
// "screenshots" under the current directory.
std::filesystem::path ScreenshotDir();

}  // namespace desktop::testing
