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

extern char** environ;

#ifndef GUI_TESTING_OUTPUT
#define GUI_TESTING_OUTPUT "test-output"
#endif

namespace gui_testing {

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string line = *e;
        std::string key = line.substr(0, line.find('='));
        bool replaced = false;
        for (const auto& x : extra)
            if (x.substr(0, x.find('=')) == key) replaced = true;
        if (!replaced) env.push_back(line);
    }
    for (const auto& x : extra)
        if (x.find('=') != std::string::npos && x.back() != '=') env.push_back(x);
    return env;
}

// Runs argv to its end and returns its standard output.
std::string Capture(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return out;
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

std::string Screenshot(const std::string& topic, const std::string& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    QPixmap shot = screen->grabWindow(0);
    std::string path = OutputDir(topic) + "/" + name + ".png";
    if (shot.isNull() || !shot.save(QString::fromStdString(path), "PNG")) return {};
    return path;
}

std::unique_ptr<Child> Child::Spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::string& output) {
    std::vector<std::string> merged = MergedEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : merged) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    std::unique_ptr<Child> c(new Child);
    int rc = posix_spawnp(&c->pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    return c;
}

int Child::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::Running() { return Wait(std::chrono::milliseconds(0)) == -1 && pid_ > 0; }

void Child::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(5)) == -1) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

Child::~Child() { Stop(); }

std::optional<std::string> FindWindow(const std::string& name, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        std::string out =
            Capture({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
        std::istringstream lines(out);
        std::string id;
        if (std::getline(lines, id) && !id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

bool SendKeys(const std::string& window, const std::string& keys) {
    Capture({"xdotool", "windowfocus", window});
    Capture({"xdotool", "key", "--clearmodifiers", keys});
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace gui_testing
