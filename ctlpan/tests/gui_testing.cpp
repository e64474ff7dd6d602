// Test support for GUI programs under Xvfb.
#include "gui_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd,  "-noreset",   "-nolisten",
                                     "tcp",  "-screen",    "0", "1024x768x24"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end stays open in Xvfb only: it reports the display number on it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    argv[2] = "3";
    args[2] = argv[2].data();
    std::unique_ptr<XServer> x(new XServer);
    int rc = posix_spawnp(&x->pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        x->pid_ = -1;
        *error = std::string("Xvfb: ") + std::strerror(rc);
        return nullptr;
    }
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
