// Single instance over a Unix-domain stream socket: a newer instance connects,
// writes "quit\n" and waits for the connection to close, which happens when
// the older instance has ended (its end closes the socket it accepted).
#include "desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace desktop {

namespace {

constexpr char kQuit[] = "quit\n";

bool SameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Asks the instance listening at `addr` to end and waits until it has closed
// the connection. False when nobody listens there.
bool EndRunning(const sockaddr_un& addr, std::chrono::milliseconds limit, bool* ended) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // Another user's socket in our runtime folder is not an instance of ours.
    if (!SameUser(fd)) {
        ::close(fd);
        return false;
    }
    ::send(fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[64];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            *ended = true;
            break;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

common::Result<std::unique_ptr<SingleInstance>> SingleInstance::Take(
    std::string_view name, std::function<void()> on_replaced, std::chrono::milliseconds limit) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return common::Error{"XDG_RUNTIME_DIR is not set"};
    }
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->path_ = std::string(runtime) + "/" + std::string(name) + ".instance";
    self->on_replaced_ = std::move(on_replaced);
    sockaddr_un addr;
    if (!FillAddress(self->path_, &addr)) {
        return common::Error{"the path " + self->path_ + " is too long for a socket"};
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool ended = false;
        if (EndRunning(addr, limit, &ended)) self->replaced_older_ = self->replaced_older_ || ended;
        // Nobody listens (any more): a left-over socket file goes.
        struct stat st;
        if (::lstat(self->path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                return common::Error{self->path_ + " exists and is not a socket"};
            }
            ::unlink(self->path_.c_str());
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return common::Error{std::string("socket: ") + std::strerror(errno)};
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 4) == 0) {
            ::chmod(self->path_.c_str(), 0600);
            self->listen_fd_ = fd;
            break;
        }
        int bind_errno = errno;
        ::close(fd);
        // Another instance starting at the same moment took it first: end that one too.
        if (bind_errno != EADDRINUSE) {
            return common::Error{"bind " + self->path_ + ": " + std::strerror(bind_errno)};
        }
    }
    if (self->listen_fd_ < 0) {
        return common::Error{"another instance keeps taking " + self->path_};
    }
    if (::pipe2(self->wake_, O_CLOEXEC) != 0) {
        return common::Error{std::string("pipe: ") + std::strerror(errno)};
    }
    SingleInstance* raw = self.get();
    self->server_ = std::thread([raw] { raw->Serve(); });
    return self;
}

void SingleInstance::Serve() {
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        int n = ::poll(p, listen_fd_ >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[0].revents & POLLIN)) return;
        if (!(p[1].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char buf[16] = {};
        pollfd q{fd, POLLIN, 0};
        ssize_t got = 0;
        if (SameUser(fd) && ::poll(&q, 1, 2000) == 1) got = ::recv(fd, buf, sizeof buf - 1, 0);
        if (got != static_cast<ssize_t>(sizeof kQuit - 1) || std::memcmp(buf, kQuit, got) != 0) {
            ::close(fd);
            continue;
        }
        // Held open until this instance has ended: that is the newer one's signal.
        waiting_.push_back(fd);
        if (!replaced_) {
            replaced_ = true;
            if (on_replaced_) on_replaced_();
        }
    }
}

SingleInstance::~SingleInstance() {
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    if (server_.joinable()) server_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        // The name stays with a newer instance that may already have bound it.
        if (!replaced_) ::unlink(path_.c_str());
    }
    for (int fd : waiting_) ::close(fd);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

}  // namespace desktop
