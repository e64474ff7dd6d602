// Xvfb and trayer as child processes; the tray is ready once the
// _NET_SYSTEM_TRAY_S0 selection has an owner.
#include "x_display.h"

// Qt before Xlib: Xlib's macros (None, Status, Bool) break Qt's headers.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace desktop::testing {

namespace {

// Starts a child that ends with this process (also when it crashes or is
// killed), its output on out_fd and, when fd3 >= 0, that descriptor as its 3.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int fd3 = -1) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    if (out_fd >= 0) {
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
    }
    if (fd3 >= 0) ::dup2(fd3, 3);
    ::execvp(a[0], a.data());
    ::_exit(127);
}

void Stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// An unnamed file for a child's messages (-1 when none can be made).
int TempLog() {
    char name[] = "/tmp/xdisplay-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::unlink(name);
    return fd;
}

std::string ReadLog(int fd) {
    std::string said;
    char buf[2048];
    ssize_t n = fd >= 0 ? ::pread(fd, buf, sizeof buf, 0) : 0;
    if (n > 0) said.assign(buf, static_cast<std::size_t>(n));
    return said;
}

// Starts Xvfb on a display it picks itself; *number is the display it
// reported (empty when it ended first).
pid_t StartXvfb(int out_fd, std::string* number) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // -noreset: by default the server resets when its last client leaves, and
    // a client connecting meanwhile (trayer, after our probe) is refused.
    pid_t pid = Spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
        out_fd, fds[1]);
    ::close(fds[1]);
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') *number += c;
    ::close(fds[0]);
    return pid;
}

std::vector<unsigned long> Ids(const std::string& text) {
    std::vector<unsigned long> out;
    std::istringstream in(text);
    unsigned long id;
    while (in >> id) out.push_back(id);
    return out;
}

}  // namespace

void XDisplay::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

common::Result<std::unique_ptr<XDisplay>> XDisplay::Start(bool tray) {
    std::unique_ptr<XDisplay> x(new XDisplay());
    if (const char* old = std::getenv("DISPLAY")) {
        x->had_display_ = true;
        x->old_display_ = old;
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // A server that reported its display but does not take connections is
    // replaced by a fresh one.
    std::string said;
    for (int attempt = 0; attempt < 3 && x->display_.empty(); ++attempt) {
        int log_fd = TempLog();
        std::string number;
        x->xvfb_ = StartXvfb(log_fd >= 0 ? log_fd : devnull, &number);
        if (x->xvfb_ < 0) {
            if (log_fd >= 0) ::close(log_fd);
            ::close(devnull);
            return common::Error{"Xvfb cannot be started (is the package xvfb installed?)"};
        }
        const std::string display = ":" + number;
        auto opens = [&] {
            Display* d = XOpenDisplay(display.c_str());
            if (d != nullptr) XCloseDisplay(d);
            return d != nullptr;
        };
        if (!number.empty() && Eventually(opens, std::chrono::seconds(10)))
            x->display_ = display;
        else
            Stop(x->xvfb_);
        said = ReadLog(log_fd);
        if (log_fd >= 0) ::close(log_fd);
    }
    if (x->display_.empty()) {
        ::close(devnull);
        return common::Error{"Xvfb did not open a display (is the package xvfb installed?): " +
                             said};
    }
    ::setenv("DISPLAY", x->display_.c_str(), 1);
    if (tray) {
        const std::vector<std::string> trayer = {"trayer",   "--edge",        "bottom", "--align",
                                                 "right",    "--widthtype",   "pixel",  "--width",
                                                 "160",      "--heighttype",  "pixel",  "--height",
                                                 "32",       "--transparent", "false",  "--tint",
                                                 "0x808080", "--SetDockType", "true"};
        // trayer's own messages give the reason when it does not come up; one
        // that gave up is started again.
        int log_fd = TempLog();
        bool owned = false;
        for (int attempt = 0; attempt < 3 && !owned; ++attempt) {
            x->trayer_ = Spawn(trayer, log_fd >= 0 ? log_fd : devnull);
            if (x->trayer_ < 0) break;
            auto ready = [&] {
                int status;
                if (::waitpid(x->trayer_, &status, WNOHANG) == x->trayer_) {
                    x->trayer_ = -1;
                    return true;
                }
                return x->TrayOwned();
            };
            owned = Eventually(ready, std::chrono::seconds(30)) && x->trayer_ > 0;
            if (!owned) {
                Stop(x->trayer_);
                SleepMs(500);
            }
        }
        said = ReadLog(log_fd);
        if (log_fd >= 0) ::close(log_fd);
        if (!owned) {
            ::close(devnull);
            return common::Error{
                "trayer did not take the tray (is the package trayer installed?): " + said};
        }
    }
    ::close(devnull);
    return x;
}

XDisplay::~XDisplay() {
    Stop(trayer_);
    Stop(xvfb_);
    if (had_display_)
        ::setenv("DISPLAY", old_display_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

bool XDisplay::TrayOwned() const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    Atom tray = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    bool owned = XGetSelectionOwner(d, tray) != None;
    XCloseDisplay(d);
    return owned;
}

std::string XDisplay::Xdo(const std::vector<std::string>& args, bool* ok) const {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        if (ok) *ok = false;
        return {};
    }
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (ok) *ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

std::vector<unsigned long> XDisplay::WindowsTitled(const std::string& title) const {
    return Ids(Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}));
}

std::vector<unsigned long> XDisplay::TrayIconsOf(const std::string& wm_class) const {
    // A docked icon is a small window inside the tray host's panel.
    std::vector<unsigned long> out;
    for (unsigned long id : Ids(Xdo({"search", "--onlyvisible", "--class", wm_class}))) {
        std::string geometry = Xdo({"getwindowgeometry", std::to_string(id)});
        auto at = geometry.find("Geometry: ");
        if (at == std::string::npos) continue;
        int w = 0, h = 0;
        if (std::sscanf(geometry.c_str() + at + 10, "%dx%d", &w, &h) == 2 && w <= 48 && h <= 48)
            out.push_back(id);
    }
    return out;
}

bool XDisplay::CloseAsTitleBar(unsigned long window) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return sent != 0;
}

bool XDisplay::Screenshot(const std::filesystem::path& png) const {
    std::error_code ec;
    std::filesystem::create_directories(png.parent_path(), ec);
    // A test process without an application of its own connects just for the
    // picture, and lets go while the display is still there.
    static int argc = 1;
    static char name[] = "screenshot";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> own;
    if (QGuiApplication::instance() == nullptr) own = std::make_unique<QGuiApplication>(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr &&
           screen->grabWindow(0).save(QString::fromStdString(png.string()), "PNG");
}

std::filesystem::path ScreenshotDir() {
    if (const char* dir = std::getenv("TELLBOX_SCREENSHOTS"); dir && *dir) return dir;
    return std::filesystem::current_path() / "screenshots";
}

}  // namespace desktop::testing
