// Test support for GUI programs under Xvfb.
#include "gui_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/process.h"

// Runs a private Xvfb for GUI tests, captures its screen through Qt and drives windows with
// xdotool. XServer::Start forks the server and waits for the display number, and the object then
// owns the child process until destruction. Screenshot needs a running QGuiApplication, while
// FindWindow and SendKeys go through short-lived xdotool processes. The window id that FindWindow
// returns is what SendKeys expects.
extern char** environ;

#ifndef GUI_TESTING_OUTPUT
#define GUI_TESTING_OUTPUT "test-output"
#endif

namespace gui_testing {

namespace {

// Runs an xdotool command to its end and returns its standard output.
std::string Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return testsupport::RunProgram(std::move(args), {}, std::chrono::seconds(10)).output;
}

}  // namespace

std::unique_ptr<XServer> XServer::Start(std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // From here each early return destroys x, so a server that was forked but reported nothing is
    // also stopped and reaped.
    std::unique_ptr<XServer> x(new XServer);
    x->pid_ = fork();
    if (x->pid_ < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (x->pid_ == 0) {
        // The server goes with the test process, even when that one is killed or crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Descriptor 3 reports the display number; nothing else is kept.
        dup2(fds[1], 3);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // With -displayfd the server picks a free display and writes its number and a newline to
        // descriptor 3.
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
               "1024x768x24", static_cast<char*>(nullptr));
        // Reached only when execlp fails; _exit keeps the child from running the test process's
        // exit handlers.
        _exit(127);
    }
    // The parent must drop its write end, or read would not see end of file when the server dies
    // early.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) {
        *error = "Xvfb did not report a display";
        return nullptr;
    }
    x->display_ = ":" + number;
    return x;
}

XServer::~XServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string OutputDir(const std::string& topic) {
    const char* base = std::getenv("TELLBOX_TEST_OUTPUT");
    std::string dir = std::string(base && *base ? base : GUI_TESTING_OUTPUT) + "/" + topic;
    std::error_code ec;
    // With the error code overload a failure does not throw; it shows later, when Screenshot
    // cannot save and returns an empty path.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string Screenshot(const std::string& topic, const std::string& name, Area area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    QPixmap shot = screen->grabWindow(0, area.x, area.y, area.width, area.height);
    std::string path = OutputDir(topic) + "/" + name + ".png";
    if (shot.isNull() || !shot.save(QString::fromStdString(path), "PNG")) return {};
    return path;
}

std::optional<std::string> FindWindow(const std::string& name, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The loop tests the time last, so even a zero timeout gets one search.
    do {
        std::istringstream lines(Xdotool({"search", "--onlyvisible", "--name", "^" + name + "$"}));
        // Window ids only; anything else is a warning of xdotool's.
        for (std::string id; std::getline(lines, id);)
            if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

bool SendKeys(const std::string& window, const std::string& keys) {
    Xdotool({"windowfocus", window});
    Xdotool({"key", "--clearmodifiers", keys});
    return true;
}

}  // namespace gui_testing
