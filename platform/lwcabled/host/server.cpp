// The cable host's socket server: peers, requests, pin instances, restarts.
#include "server.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "adapter.h"
#include "lwcable_control.h"
#include "lwcabled/protocol.h"
#include "miniport_wave.h"
#include "portcls/registry_store.h"

namespace lwcabled {

namespace {

// Serves local processes that want to use the cable driver, over a Unix socket and on one epoll
// loop. Start prepares the locked directory, the store, the driver, the socket and the event set
// in that order, and Run then hands each readable client to Serve. A request passes through
// Dispatch to one handler, and its Answer goes back through SendAnswer. Pins and control files
// belong to the client that opened them, so disconnect, restart and shutdown all release them
// through ClosePins. Requests are handled one at a time, which is why the reply buffers can be
// shared by all clients.
constexpr const char* kServiceKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lwcable";
constexpr const char* kProductKey = "\\Registry\\Machine\\Software\\Halvorn\\Loopwire\\4";
// Out of descriptors with no spare: listen again after this long.
constexpr std::chrono::milliseconds kRetryListen{100};

// Reads errno, so call it before anything that could overwrite the failed call's error.
common::Error SysError(const std::string& what) { return {what + ": " + std::strerror(errno)}; }

// An existing directory counts as success and keeps its old mode, so a caller that depends on the
// mode must set it afterwards. A new one gets the mode less the process umask.
common::Status MakeDir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) return common::Ok{};
    if (errno != EEXIST) return SysError(path);
    // EEXIST only says the name is taken. stat follows links, so a link to a directory is
    // accepted, while a plain file is an error.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return common::Error{path + ": not a directory"};
    return common::Ok{};
}

// Creates each missing parent in turn with 0755 and only the last directory with the given mode.
// For "/run/user/1000" the calls are "/run", "/run/user" and then the full path.
common::Status MakeDirs(const std::string& path, mode_t mode) {
    // Starting at 1 skips a leading slash, which would otherwise ask for a directory with an empty
    // name.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        if (auto s = MakeDir(path.substr(0, i), 0755); !s) return s;
    }
    return MakeDir(path, mode);
}

// The wave format of a data format from a client, as the driver will read it.
NTSTATUS WaveFormatOf(const uint8_t* payload, size_t length, WAVEFORMATEX* out) {
    // The header must be there in full before FormatSize can be read, and FormatSize may then not
    // claim more bytes than arrived, since the parser works from the record itself.
    if (length < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> copy(payload, payload + length);  // aligned for the record
    const auto* df = reinterpret_cast<const KSDATAFORMAT*>(copy.data());
    if (df->FormatSize > length) return STATUS_INVALID_PARAMETER;
    WAVEFORMATEXTENSIBLE w;
    NTSTATUS s = lwcable::ParseDataFormat(df, &w);
    // The output is written only on success, so callers must check the status before they read it.
    if (NT_SUCCESS(s)) *out = w.Format;
    return s;
}

// Indexes count from 0 and names from 1: index 0 gives "Sorvinta Virtual Cable 1".
std::string ProductName(uint32_t index) {
    return "Sorvinta Virtual Cable " + std::to_string(index + 1);
}

}  // namespace

Server::Server(HostOptions options) : options_(std::move(options)) {}

// The order matters: files are closed while the driver is still loaded, and the store is saved
// after the unload so that values changed up to then are kept. The lock goes after the socket is
// unlinked; released earlier, it would let a new host bind the same path and have its socket
// removed here.
Server::~Server() {
    // ClosePins is called directly because Drop would erase from the map during the walk.
    for (auto& [fd, c] : clients_) {
        ClosePins(*c);
        close(fd);
    }
    clients_.clear();
    UnloadDriver();
    SaveStore();
    // A host that lost the race for the lock has no listening socket, so it leaves the running
    // host's socket file alone.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(socket_path_.c_str());
    }
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (signal_fd_ >= 0) close(signal_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
    if (spare_fd_ >= 0) close(spare_fd_);
}

void Server::Log(const std::string& text) const {
    if (options_.verbose) std::fprintf(stderr, "lwcabled: %s\n", text.c_str());
}

// The lock comes first, so a second host on the same directory stops before it loads the driver or
// unlinks the socket. The driver is loaded before Listen, so no client can connect ahead of it.
common::Status Server::Start() {
    if (auto s = MakeSocketDir(); !s) return s;
    if (auto s = OpenStore(); !s) return s;
    if (auto s = LoadDriver(); !s) return s;
    SaveStore();
    if (auto s = Listen(); !s) return s;
    // Peers can already connect at this point, so a failure here must take the socket away again.
    // The other descriptors are left to the destructor.
    if (auto s = WatchEvents(); !s) {
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(socket_path_.c_str());
        return s;
    }
    // Written only once the socket is listening and watched, so whoever waits on this descriptor
    // can connect at once. Closing it also gives the reader its end of file.
    if (options_.ready_fd >= 0) {
        [[maybe_unused]] ssize_t n = write(options_.ready_fd, "ready\n", 6);
        close(options_.ready_fd);
        options_.ready_fd = -1;
    }
    Log("serving " + socket_path_);
    return common::Ok{};
}

common::Status Server::MakeSocketDir() {
    socket_dir_ = options_.runtime_dir + "/lwcable";
    if (auto s = MakeDirs(options_.runtime_dir, 0700); !s) return s;
    // Group members need read and search permission on the directory to reach the socket in system
    // mode; otherwise only the owner gets in.
    const mode_t mode = options_.system_mode ? 0750 : 0700;
    if (auto s = MakeDir(socket_dir_, mode); !s) return s;
    struct stat st;
    // A directory that already existed may belong to someone else, who could then replace the
    // socket or the lock in it. Such a directory is refused.
    if (stat(socket_dir_.c_str(), &st) != 0 || st.st_uid != geteuid())
        return common::Error{socket_dir_ + ": not owned by this user"};
    // Only this user (or the group in system mode) may reach the socket.
    if (chmod(socket_dir_.c_str(), mode) != 0)
        return SysError(socket_dir_ + ": cannot restrict its permissions");
    if (options_.system_mode && chown(socket_dir_.c_str(), 0, options_.group) != 0)
        return SysError(socket_dir_);
    lock_path_ = socket_dir_ + "/lock";
    lock_fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return SysError(lock_path_);
    // flock belongs to the open descriptor, so the lock lasts as long as lock_fd_ stays open and
    // goes away with the process even after a crash. LOCK_NB makes a second host fail at once
    // instead of waiting.
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
        return common::Error{"another lwcabled is running on " + socket_dir_};
    return common::Ok{};
}

common::Status Server::OpenStore() {
    if (auto s = MakeDirs(options_.state_dir, 0700); !s) return s;
    store_path_ = options_.state_dir + "/registry";
    // Must be tested before Load and the first save, because the later SaveStore creates the file.
    // Defaults are therefore set only when there was no store, and a user's own values are not
    // overwritten on later starts.
    bool fresh = access(store_path_.c_str(), F_OK) != 0;
    if (auto s = portcls::registry::Load(store_path_); !s) return s;
    if (fresh) {
        // Installation values: the cables and the attendant's low rates on cables 1 and 2.
        portcls::registry::SetDword(kProductKey, "Number of cables", options_.fresh_cables);
        for (const char* cable : {"\\Cable 1", "\\Cable 2"})
            portcls::registry::SetDword(std::string(kProductKey) + cable, "Minimum sampling rate",
                                        8000);
    }
    return common::Ok{};
}

// The socket is made under a umask that keeps everyone else out, so it is never reachable
// by others, not even between bind and chmod; a socket whose mode cannot be set is removed.
common::Status Server::Listen() {
    socket_path_ = socket_dir_ + "/socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too. With the 108-byte sun_path of Linux, a path of 107
    // characters is the longest accepted.
    if (socket_path_.size() >= sizeof addr.sun_path)
        return common::Error{socket_path_ + ": path too long for a socket"};
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    // A socket file left by a host that was killed would make bind fail with EADDRINUSE. The lock
    // taken in MakeSocketDir ensures that no running host on this directory still uses it.
    unlink(socket_path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return SysError(socket_path_);
    const mode_t mode = options_.system_mode ? 0660 : 0600;
    // bind creates the file with 0777 less the umask, so 0177 leaves 0600. The umask is
    // process-wide and is put back right after bind, on failure too.
    const mode_t old_umask = umask(0177);
    const int bound = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    umask(old_umask);
    if (bound != 0) {
        errno = bind_errno;
        return SysError(socket_path_);
    }
    // SysError runs first because close and unlink may change errno.
    auto fail = [&](const std::string& what) {
        common::Error e = SysError(what);
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(socket_path_.c_str());
        return e;
    };
    if (chmod(socket_path_.c_str(), mode) != 0)
        return fail(socket_path_ + ": cannot set its permissions");
    if (options_.system_mode && chown(socket_path_.c_str(), 0, options_.group) != 0)
        return fail(socket_path_);
    // Comes last: until listen is called a connect is refused, so mode and group are in place
    // before the first peer.
    if (listen(listen_fd_, 64) != 0) return fail(socket_path_);
    return common::Ok{};
}

common::Status Server::WatchEvents() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // signalfd delivers only signals that are blocked from their default action. SIGTERM and
    // SIGINT then arrive as ordinary events, Run returns, and the destructor can clean up.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return SysError("signalfd");
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return SysError("epoll_create1");
    // Both are level-triggered: epoll reports them again as long as something is waiting, so a
    // handler may leave work for the next round.
    for (int fd : {listen_fd_, signal_fd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return SysError("epoll_ctl");
    }
    // The spare only helps at the descriptor limit; without it the host still serves.
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return common::Ok{};
}

common::Status Server::LoadDriver() {
    NTSTATUS s = portcls::LoadDriver(lwcable::DriverEntry, kServiceKey);
    if (!NT_SUCCESS(s)) return common::Error{"the cable driver did not start: " + NtStatusName(s)};
    return common::Ok{};
}

void Server::UnloadDriver() { portcls::UnloadDriver(); }

// A failed save is reported even without verbose but does not stop the host, which goes on with
// the values in memory.
void Server::SaveStore() {
    if (auto s = portcls::registry::Save(store_path_); !s)
        std::fprintf(stderr, "lwcabled: %s\n", s.error().message.c_str());
}

// Returns 0 on a stop signal and 1 if epoll_wait fails. It waits without limit unless listening is
// paused, when the wait ends after at most 100 ms.
int Server::Run() {
    epoll_event events[32];
    for (;;) {
        // Listening paused at the descriptor limit is retried after a moment, however
        // busy the clients keep the loop.
        int n = epoll_wait(epoll_fd_, events, 32,
                           listen_paused_ ? static_cast<int>(kRetryListen.count()) : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("lwcabled: epoll_wait");
            return 1;
        }
        // Checked by the clock and not by the time-out, because busy clients can keep epoll_wait
        // from ever timing out.
        if (listen_paused_ && std::chrono::steady_clock::now() - paused_since_ >= kRetryListen)
            ResumeListening();
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == signal_fd_) {
                Log("stopping");
                // max_late is in units of 100 ns, so dividing by 10000 gives milliseconds: 25000
                // prints as 2.500.
                if (options_.stats) {
                    ClockStats st = GetClockStats();
                    std::fprintf(stderr,
                                 "lwcabled: clock: %llu ticks, %llu late by more than a period, "
                                 "latest %.3f ms after its due time; %s clock thread\n",
                                 static_cast<unsigned long long>(st.dpcs),
                                 static_cast<unsigned long long>(st.late_dpcs),
                                 st.max_late / 10000.0, ClockPriorityName(st.priority));
                }
                return 0;
            }
            if (fd == listen_fd_) {
                Accept();
                continue;
            }
            auto it = clients_.find(fd);
            if (it == clients_.end()) continue;
            // Input goes before hang-up: a client that sent requests and then closed has them read
            // first, and the end of file makes Serve drop it.
            if (events[i].events & EPOLLIN) {
                Serve(*it->second);
            } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                Drop(fd);
            }
        }
    }
}

// Decides by the credentials the kernel recorded for the connection, not by anything the peer
// sends. Outside system mode only the host's own user passes; in system mode root, or a process
// with the configured group as its primary or a supplementary group.
bool Server::PeerAllowed(int fd, pid_t* pid, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    *uid = cred.uid;
    if (!options_.system_mode) return cred.uid == geteuid();
    if (cred.uid == 0 || cred.gid == options_.group) return true;
    gid_t groups[256];
    len = sizeof groups;
    // A peer with more than 256 supplementary groups does not fit the buffer, so the call fails
    // and the peer is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    // The kernel sets len to the bytes it filled in: 12 bytes are three group ids.
    for (size_t i = 0; i < len / sizeof(gid_t); ++i)
        if (groups[i] == options_.group) return true;
    return false;
}

// Called from Accept with the errno of the failed accept. The message is printed once per
// shortage, as out_of_fds_ stays set until an accept succeeds.
void Server::RefuseAtLimit(int error) {
    if (!out_of_fds_) {
        out_of_fds_ = true;
        std::fprintf(stderr,
                     "lwcabled: cannot accept clients: %s; new clients are refused until "
                     "descriptors free up, open ones are served on\n",
                     std::strerror(error));
    }
    // Giving up the spare helps only against the two descriptor limits; a shortage of kernel
    // memory goes straight to the pause.
    if (spare_fd_ >= 0 && (error == EMFILE || error == ENFILE)) {
        close(spare_fd_);
        // Takes the slot just freed, and closing the result shows the peer a hang-up instead of
        // leaving it in the queue. One peer is refused per call; if more wait, epoll reports the
        // socket again.
        int refused = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) close(refused);
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (refused >= 0) return;
    }
    // Nothing to take the peer with: stop listening for a moment rather than be woken
    // by it again and again; the clients that are open are served on meanwhile.
    PauseListening();
}

// Leaves the socket registered but with no events asked for, so waiting peers stay in the backlog
// without waking the loop. If the change fails, the flag stays clear and listening simply goes on.
void Server::PauseListening() {
    if (listen_paused_) return;
    epoll_event ev{};
    ev.data.fd = listen_fd_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev) != 0) return;
    listen_paused_ = true;
    paused_since_ = std::chrono::steady_clock::now();
}

// Called when the pause has run out and after each dropped client. It also restores a missing
// spare when listening was not paused, while a descriptor may be free.
void Server::ResumeListening() {
    if (spare_fd_ < 0) spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!listen_paused_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    // On failure the flag stays set, so the next pass of Run tries again.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev) == 0) listen_paused_ = false;
}

// Takes peers until accept4 fails, which with an empty queue is EAGAIN on the non-blocking socket.
// A peer that may not connect is closed and the loop goes on to the next.
void Server::Accept() {
    // The spare comes first: without it, a peer at the limit could not be refused.
    if (spare_fd_ < 0) spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                RefuseAtLimit(errno);
            return;
        }
        out_of_fds_ = false;
        auto c = std::make_unique<Client>();
        c->fd = fd;
        if (!PeerAllowed(fd, &c->pid, &c->uid)) {
            Log("refused a peer of uid " + std::to_string(c->uid));
            close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        // The client enters the map only after epoll knows it, so each entry in clients_ can be
        // heard and later dropped.
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            // A client the loop cannot hear would wait for replies for ever.
            std::fprintf(stderr, "lwcabled: epoll_ctl: %s; client refused\n", std::strerror(errno));
            close(fd);
            continue;
        }
        Log("client pid " + std::to_string(c->pid));
        clients_[fd] = std::move(c);
    }
}

// Closes each file while its ring still exists, since the driver was given a pointer to that ring
// when the pin was opened. The closed flag is set before Wake, so a client blocked on the ring
// finds it when it wakes. The connection itself stays open, and the client may open pins again.
void Server::ClosePins(Client& c) {
    for (auto& [h, pin] : c.pins) {
        portcls::CloseFile(pin->file);
        pin->ring->header()->closed.store(1);
        pin->ring->Wake();
    }
    c.pins.clear();
    if (c.control) portcls::CloseFile(c.control);
    // Null makes OnDeviceControl open a new control file when it is next needed, which matters
    // after a restart.
    c.control = nullptr;
}

// Destroys the Client, so a caller must not touch its reference afterwards. An unknown descriptor
// is ignored.
void Server::Drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Log("client pid " + std::to_string(it->second->pid) + " gone");
    ClosePins(*it->second);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    clients_.erase(it);
    ResumeListening();  // a descriptor is free again
}

void Server::Serve(Client& c) {
    // One byte more than the largest valid message: a longer one is cut off by recv, but still
    // arrives with kMaxPayload + 1 payload bytes and fails the size check below.
    alignas(8) uint8_t in[sizeof(wire::Request) + wire::kMaxPayload + 1];
    ssize_t n = recv(c.fd, in, sizeof in, MSG_DONTWAIT);
    if (n == 0) {
        Drop(c.fd);
        return;
    }
    if (n < 0) {
        // EAGAIN and EINTR mean only that nothing was read this time; epoll reports the client
        // again when there is data.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Drop(c.fd);
        return;
    }
    // Static, so it is allocated once and reused for each request. Its contents are valid only
    // until the next one, and SendAnswer copies them out before then.
    static std::vector<uint8_t> out_buffer(wire::kMaxReplyPayload);
    Answer a;
    a.out = out_buffer.data();
    wire::Request req{};
    // Even a malformed message gets a reply, so the client does not wait in vain. Too short a
    // message has no op or handle to echo.
    if (static_cast<size_t>(n) < sizeof req) {
        a.reply.status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
    } else {
        std::memcpy(&req, in, sizeof req);
        a.reply.op = req.op;
        a.reply.handle = req.handle;
        const Payload payload(in + sizeof req, static_cast<size_t>(n) - sizeof req);
        // SOCK_SEQPACKET keeps message borders, so one recv is one request and its stated length
        // must match the bytes received exactly.
        if (req.length != payload.size() || payload.size() > wire::kMaxPayload) {
            a.reply.status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
        } else {
            a.reply.status = static_cast<uint32_t>(Dispatch(c, req, payload, a));
        }
    }
    SendAnswer(c, a);
}

NTSTATUS Server::Dispatch(Client& c, const wire::Request& req, Payload payload, Answer& a) {
    switch (req.op) {
        case wire::kHello:
            return OnHello(req, a);
        case wire::kListCables:
            return OnListCables(a);
        case wire::kOpenPin:
            return OnOpenPin(c, req, payload, a);
        case wire::kSetState:
            return OnSetState(c, req);
        case wire::kSetFormat:
            return OnSetFormat(c, req, payload);
        case wire::kClosePin:
            return OnClosePin(c, req);
        case wire::kProperty:
            return OnProperty(c, req, payload, a);
        case wire::kDeviceControl:
            return OnDeviceControl(c, req, payload, a);
        case wire::kRestart:
            return OnRestart(req);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Looks only in this client's own map, so a handle from another client is unknown here and gives
// null.
Server::Pin* Server::PinOf(Client& c, uint32_t handle) {
    auto it = c.pins.find(handle);
    return it == c.pins.end() ? nullptr : it->second.get();
}

// The host's version is filled in even on a mismatch, so a refused client can tell which one the
// host speaks.
NTSTATUS Server::OnHello(const wire::Request& req, Answer& a) {
    a.reply.arg[0] = wire::kProtocolVersion;
    a.reply.arg[1] = static_cast<uint32_t>(getpid());
    return req.arg[0] == wire::kProtocolVersion ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Uses a control file of its own for the call, so listing leaves the client's control file alone.
// It asks the driver for the cable count, then for each cable's record.
NTSTATUS Server::OnListCables(Answer& a) {
    FILE_OBJECT* f = nullptr;
    NTSTATUS s = portcls::CreateFile(std::string("\\") + lwcable::kControlReference, nullptr, &f);
    if (!NT_SUCCESS(s)) return s;
    uint32_t ver = lwcable::kControlVersion;
    lwcable::DriverInfo di{};
    ULONGLONG info = 0;
    s = portcls::DeviceIoControl(f, lwcable::LPW_IOCTL_GET_DRIVER_INFO, &ver, 4, &di, sizeof di,
                                 &info);
    uint32_t count = NT_SUCCESS(s) ? di.NumberOfCables : 0;
    // Keeps the entries within the reply buffer; cables beyond that limit are left out.
    count = std::min<uint32_t>(count, wire::kMaxReplyPayload / sizeof(wire::CableEntry));
    for (uint32_t i = 0; i < count && NT_SUCCESS(s); ++i) {
        uint32_t q[2] = {lwcable::kControlVersion, i};
        wire::CableEntry e{};
        e.index = i;
        std::snprintf(e.name, sizeof e.name, "%s", ProductName(i).c_str());
        s = portcls::DeviceIoControl(f, lwcable::LPW_IOCTL_GET_CABLE_INFO, q, 8, e.info,
                                     sizeof e.info, &info);
        std::memcpy(a.out + a.reply.length, &e, sizeof e);
        a.reply.length += sizeof e;
    }
    portcls::CloseFile(f);
    return s;
}

// Builds the ring, hands it to the driver with the format, and registers the pin only once the
// driver has accepted it. On an earlier return the unique_ptr frees the ring and no handle is used
// up.
NTSTATUS Server::OnOpenPin(Client& c, const wire::Request& req, Payload payload, Answer& a) {
    if (c.pins.size() >= wire::kMaxPinsPerClient) return STATUS_INSUFFICIENT_RESOURCES;
    // The ring is sized from the requested format's frame, parsed as the
    // driver parses it; the driver checks the format itself.
    WAVEFORMATEX wfx;
    NTSTATUS s = WaveFormatOf(payload.data(), payload.size(), &wfx);
    if (!NT_SUCCESS(s)) return s;
    const uint32_t align = wfx.nBlockAlign;
    const uint32_t ring_bytes = req.arg[2];
    // For 48000 Hz and 4-byte frames this allows 192000 bytes per 1000 ms of kMaxRingMs. The
    // product is 64-bit because the rate comes from the client and could overflow 32 bits.
    const uint64_t max_bytes = uint64_t{wfx.nSamplesPerSec} * align * wire::kMaxRingMs / 1000;
    // The zero test guards the later use of align as a frame size. One frame of slack admits a
    // size rounded up to whole frames, and 64 MiB is the ceiling whatever the rate.
    if (align == 0 || align > 32 || ring_bytes < align || ring_bytes > max_bytes + align ||
        ring_bytes > (64u << 20))
        return STATUS_INVALID_PARAMETER;
    // Pin id 0 is the capture pin. The direction is fixed when the ring is created.
    const bool capture = req.arg[1] == 0;
    auto pin = std::make_unique<Pin>();
    auto ring = portcls::SharedRing::Create(ring_bytes, align, capture);
    if (!ring) {
        Log(ring.error().message);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pin->ring = std::move(ring.value());
    // A plain pointer into the Pin, which the driver gets through connect.Ring. The Pin lives on
    // the heap, so moving its unique_ptr into the map leaves these addresses unchanged.
    pin->pin_ring.ring = pin->ring.get();
    pin->pin_ring.mapping_bytes =
        portcls::MappingBytesFor(capture, pin->ring->size(), align, wfx.nSamplesPerSec * align);
    pin->cable = req.arg[0];
    // The format must outlive the call only for its duration.
    std::vector<uint8_t> format(payload.begin(), payload.end());
    PIN_CONNECT connect;
    connect.PinId = req.arg[1];
    connect.DataFormat = reinterpret_cast<const KSDATAFORMAT*>(format.data());
    connect.DataFormatSize = static_cast<ULONG>(format.size());
    connect.Ring = &pin->pin_ring;
    // Filter names count from 1, so cable 0 is "\Wave1". Adding in 64 bits keeps index 4294967295
    // from wrapping round to "\Wave0".
    s = portcls::CreateFile("\\Wave" + std::to_string(uint64_t{req.arg[0]} + 1) + "\\pin", &connect,
                            &pin->file);
    if (!NT_SUCCESS(s)) return s;
    // Handles start at 1, as OnProperty takes 0 to mean no pin.
    uint32_t h = c.next_handle++;
    a.reply.handle = h;
    // The size the ring reports, which the client must use instead of the one it asked for.
    a.reply.arg[0] = pin->ring->size();
    // The client receives duplicates of these through SCM_RIGHTS; the host's own descriptors stay
    // with the ring.
    a.fds[0] = pin->ring->memfd();
    a.fds[1] = pin->ring->eventfd();
    a.nfds = 2;
    c.pins[h] = std::move(pin);
    return s;
}

// The state value goes to the driver unchecked by the host, and the driver's status becomes the
// reply.
NTSTATUS Server::OnSetState(Client& c, const wire::Request& req) {
    Pin* p = PinOf(c, req.handle);
    if (!p) return STATUS_INVALID_HANDLE;
    KSPROPERTY prop{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    uint32_t state = req.arg[0];
    ULONGLONG info = 0;
    return portcls::KsProperty(p->file, &prop, sizeof prop, &state, sizeof state, &info);
}

NTSTATUS Server::OnSetFormat(Client& c, const wire::Request& req, Payload payload) {
    Pin* p = PinOf(c, req.handle);
    if (!p) return STATUS_INVALID_HANDLE;
    KSPROPERTY prop{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    std::vector<uint8_t> value(payload.begin(), payload.end());
    ULONGLONG info = 0;
    NTSTATUS s = portcls::KsProperty(p->file, &prop, sizeof prop, value.data(),
                                     static_cast<ULONG>(value.size()), &info);
    WAVEFORMATEX wfx;
    // Only after the driver has accepted the format does the shared header get the new frame size.
    // A refused change leaves the ring describing the old format.
    if (NT_SUCCESS(s) && NT_SUCCESS(WaveFormatOf(payload.data(), payload.size(), &wfx)))
        p->ring->header()->block_align = wfx.nBlockAlign;
    return s;
}

// Same order as in ClosePins: file, flag, wake-up, and only then the ring is freed.
NTSTATUS Server::OnClosePin(Client& c, const wire::Request& req) {
    auto it = c.pins.find(req.handle);
    if (it == c.pins.end()) return STATUS_INVALID_HANDLE;
    portcls::CloseFile(it->second->file);
    it->second->ring->header()->closed.store(1);
    it->second->ring->Wake();
    c.pins.erase(it);
    return STATUS_SUCCESS;
}

// The payload is a PropertyHead, then instance_length bytes of instance data, then the value. A
// handle picks one of the client's pins; handle 0 opens the cable's topology or wave filter for
// this call alone.
NTSTATUS Server::OnProperty(Client& c, const wire::Request& req, Payload payload, Answer& a) {
    wire::PropertyHead head;
    if (payload.size() < sizeof head) return STATUS_INVALID_PARAMETER;
    std::memcpy(&head, payload.data(), sizeof head);
    const size_t extra = payload.size() - sizeof head;
    // Checked before any copy, so the subtraction for the value's bytes cannot go below zero and
    // the value buffer stays within kMaxPayload.
    if (head.instance_length > extra || head.value_length > wire::kMaxPayload || req.arg[1] > 1 ||
        req.arg[2] > 1)
        return STATUS_INVALID_PARAMETER;
    FILE_OBJECT* f = nullptr;
    bool own = false;
    if (req.handle != 0) {
        Pin* p = PinOf(c, req.handle);
        if (!p) return STATUS_INVALID_HANDLE;
        f = p->file;
    } else {
        std::string name =
            (req.arg[1] == 0 ? "\\Topology" : "\\Wave") + std::to_string(uint64_t{req.arg[0]} + 1);
        NTSTATUS s = portcls::CreateFile(name, nullptr, &f);
        if (!NT_SUCCESS(s)) return s;
        own = true;
    }
    std::vector<uint8_t> prop(sizeof(KSNODEPROPERTY) + head.instance_length);
    KSNODEPROPERTY np{};
    np.Property.Set = req.arg[2] == 0 ? KSPROPSETID_Audio : KSPROPSETID_Pin;
    np.Property.Id = req.arg[3];
    np.Property.Flags = head.verb;
    // The driver expects the instance data right after the header, whose size depends on the
    // request: the node form is longer than the plain one. The buffer is allocated for the longer
    // form and cut to the real size below.
    size_t head_size = sizeof(KSPROPERTY);
    if (head.node >= 0) {
        np.Property.Flags |= 0x10000000;  // topology (node) request
        np.NodeId = static_cast<ULONG>(head.node);
        head_size = sizeof(KSNODEPROPERTY);
    }
    const uint8_t* instance = payload.data() + sizeof head;
    std::memcpy(prop.data(), &np, head_size);
    std::memcpy(prop.data() + head_size, instance, head.instance_length);
    prop.resize(head_size + head.instance_length);
    // Starts as zeros. If the client declares 8 bytes but sends 4, the last 4 stay zero; bytes
    // beyond the declared length are ignored. For a get it serves as the output buffer.
    std::vector<uint8_t> value(head.value_length);
    const size_t given = extra - head.instance_length;
    if (!value.empty())
        std::memcpy(value.data(), instance + head.instance_length,
                    std::min<size_t>(given, value.size()));
    ULONGLONG info = 0;
    NTSTATUS s = portcls::KsProperty(f, prop.data(), static_cast<ULONG>(prop.size()),
                                     value.empty() ? nullptr : value.data(),
                                     static_cast<ULONG>(value.size()), &info);
    if (own) portcls::CloseFile(f);
    // The full size is reported even when it exceeds the buffer, so a client can ask again with
    // enough room. The value itself is copied back only on success.
    a.reply.arg[0] = static_cast<uint32_t>(info);
    const size_t back = std::min<size_t>(info, value.size());
    if (NT_SUCCESS(s) && s != STATUS_BUFFER_OVERFLOW) {
        if (back) std::memcpy(a.out, value.data(), back);
        a.reply.length = static_cast<uint32_t>(back);
    }
    return s;
}

NTSTATUS Server::OnDeviceControl(Client& c, const wire::Request& req, Payload payload, Answer& a) {
    const uint32_t code = req.arg[0], out_bytes = req.arg[1];
    if (out_bytes > wire::kMaxPayload) return STATUS_INVALID_PARAMETER;
    // Opened on the first control request and kept until ClosePins, so later requests from this
    // client reuse it.
    if (!c.control) {
        NTSTATUS s = portcls::CreateFile(std::string("\\") + lwcable::kControlReference, nullptr,
                                         &c.control);
        if (!NT_SUCCESS(s)) return s;
    }
    ULONGLONG info = 0;
    NTSTATUS s =
        portcls::DeviceIoControl(c.control, code, payload.data(),
                                 static_cast<ULONG>(payload.size()), a.out, out_bytes, &info);
    a.reply.arg[0] = static_cast<uint32_t>(info);
    // info may be larger than the space offered, so the reply is held to out_bytes.
    a.reply.length = static_cast<uint32_t>(std::min<ULONGLONG>(info, out_bytes));
    // Replaces bytes 8 to 11 of the driver information, hence the need for at least 12 bytes. A
    // report_beta of -1 leaves the driver's value in place.
    if (options_.report_beta >= 0 && NT_SUCCESS(s) && code == lwcable::LPW_IOCTL_GET_DRIVER_INFO &&
        a.reply.length >= 12) {
        uint32_t beta = static_cast<uint32_t>(options_.report_beta);
        std::memcpy(a.out + 8, &beta, 4);
    }
    // Saved whatever the status, so a setting changed by the request is on disk before the client
    // sees the reply.
    SaveStore();
    return s;
}

// Without force, open streams of any client make it fail with STATUS_DEVICE_BUSY and nothing is
// changed. Connections survive the restart, but pins do not: their old handles give
// STATUS_INVALID_HANDLE.
NTSTATUS Server::OnRestart(const wire::Request& req) {
    const bool force = req.arg[0] != 0;
    FILE_OBJECT* f = nullptr;
    uint32_t ver = lwcable::kControlVersion;
    // Zeroed, so if the driver cannot be asked the count reads as no open streams and the restart
    // goes ahead.
    lwcable::DriverInfo di{};
    ULONGLONG info = 0;
    if (NT_SUCCESS(
            portcls::CreateFile(std::string("\\") + lwcable::kControlReference, nullptr, &f))) {
        portcls::DeviceIoControl(f, lwcable::LPW_IOCTL_GET_DRIVER_INFO, &ver, 4, &di, sizeof di,
                                 &info);
        portcls::CloseFile(f);
    }
    if (di.OpenStreams > 0 && !force) return STATUS_DEVICE_BUSY;
    Log("restarting the driver");
    // Every client's files, the caller's included, must be closed before the unload, as they refer
    // to the driver about to go.
    for (auto& [fd, other] : clients_) ClosePins(*other);
    UnloadDriver();
    NTSTATUS s = STATUS_SUCCESS;
    if (auto loaded = LoadDriver(); !loaded) {
        std::fprintf(stderr, "lwcabled: %s\n", loaded.error().message.c_str());
        s = STATUS_UNSUCCESSFUL;
    }
    SaveStore();
    return s;
}

// Joins header and payload in one buffer, so they leave as a single message together with any
// descriptors. It may drop the client, so Serve calls it last.
void Server::SendAnswer(Client& c, const Answer& a) {
    static std::vector<uint8_t> msg_buffer(sizeof(wire::Reply) + wire::kMaxReplyPayload);
    uint8_t* msg = msg_buffer.data();
    std::memcpy(msg, &a.reply, sizeof a.reply);
    std::memcpy(msg + sizeof a.reply, a.out, a.reply.length);
    iovec iov{msg, sizeof a.reply + a.reply.length};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    if (a.nfds) {
        mh.msg_control = control;
        // CMSG_SPACE includes the padding after the data, while cmsg_len below must hold the
        // length without it.
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * a.nfds);
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * a.nfds);
        std::memcpy(CMSG_DATA(cm), a.fds, sizeof(int) * a.nfds);
    }
    // A client that does not read its replies is dropped; others are not held up.
    if (sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) Drop(c.fd);
}

}  // namespace lwcabled
