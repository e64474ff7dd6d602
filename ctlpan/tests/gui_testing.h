// Test support for GUI programs: a private Xvfb on a free display, screenshots kept with the
// test output, xdotool to find and type into windows. (Child processes: tellbox_test_support.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gui_testing {

// An Xvfb server on a display number it picks itself (-displayfd); stopped on destruction.
class XServer {
  public:
    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<XServer> Start(std::string* error);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }  // ":N"

  private:
    XServer() = default;
    pid_t pid_ = -1;
    std::string display_;
};

// Folder for screenshots: $TELLBOX_TEST_OUTPUT/<topic>, else the build's test-output/<topic>.
std::string OutputDir(const std::string& topic);
// Saves the whole screen as OutputDir(topic)/name.png (a QGuiApplication must exist); returns
// the path, or an empty text when the grab failed.
// `area` in screen coordinates limits it to one window's rectangle (x, y, width, height).
struct Area {
    int x = 0, y = 0, width = -1, height = -1;
};
std::string Screenshot(const std::string& topic, const std::string& name, Area area = {});

// xdotool: the first visible window whose name is exactly `name`, waiting up to `timeout`.
std::optional<std::string> FindWindow(const std::string& name, std::chrono::milliseconds timeout);
// Gives the window the keyboard and types `keys` (xdotool key names, e.g. "Return").
bool SendKeys(const std::string& window, const std::string& keys);

}  // namespace gui_testing
