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
#include <thread>

#include "adapter.h"
#include "lwcable_control.h"
#include "lwcabled/protocol.h"
#include "miniport_wave.h"
#include "portcls/registry_store.h"

namespace lwcabled {

namespace {

constexpr const char* kServiceKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lwcable";
constexpr const char* kProductKey = "\\Registry\\Machine\\Software\\Halvorn\\Loopwire\\4";
constexpr uint32_t kHostError = 0xC0000001;  // STATUS_UNSUCCESSFUL for host-side failures

bool MakeDir(const std::string& path, mode_t mode, std::string* error) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    if (errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + ": not a directory";
        return false;
    }
    return true;
}

bool MakeDirs(const std::string& path, mode_t mode, std::string* error) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' && !MakeDir(path.substr(0, i), 0755, error)) return false;
    }
    return MakeDir(path, mode, error);
}

// The wave format of a data format from a client, as the driver will read it.
NTSTATUS WaveFormatOf(const uint8_t* payload, size_t length, WAVEFORMATEX* out) {
    if (length < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> copy(payload, payload + length);  // aligned for the record
    const auto* df = reinterpret_cast<const KSDATAFORMAT*>(copy.data());
    if (df->FormatSize > length) return STATUS_INVALID_PARAMETER;
    WAVEFORMATEXTENSIBLE w;
    NTSTATUS s = lwcable::ParseDataFormat(df, &w);
    if (NT_SUCCESS(s)) *out = w.Format;
    return s;
}

std::string ProductName(uint32_t index) {
    return "Sorvinta Virtual Cable " + std::to_string(index + 1);
}

}  // namespace

Server::Server(HostOptions options) : options_(std::move(options)) {}

Server::~Server() {
    for (auto& [fd, c] : clients_) {
        ClosePins(*c);
        close(fd);
    }
    clients_.clear();
    UnloadDriver();
    SaveStore();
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

bool Server::Start(std::string* error) {
    socket_dir_ = options_.runtime_dir + "/lwcable";
    if (!MakeDirs(options_.runtime_dir, 0700, error)) return false;
    if (!MakeDir(socket_dir_, options_.system_mode ? 0750 : 0700, error)) return false;
    struct stat st;
    if (stat(socket_dir_.c_str(), &st) != 0 || st.st_uid != geteuid()) {
        *error = socket_dir_ + ": not owned by this user";
        return false;
    }
    // Only this user (or the group in system mode) may reach the socket.
    chmod(socket_dir_.c_str(), options_.system_mode ? 0750 : 0700);
    if (options_.system_mode && chown(socket_dir_.c_str(), 0, options_.group) != 0) {
        *error = socket_dir_ + ": " + std::strerror(errno);
        return false;
    }
    lock_path_ = socket_dir_ + "/lock";
    lock_fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "another lwcabled is running on " + socket_dir_;
        return false;
    }
    if (!MakeDirs(options_.state_dir, 0700, error)) return false;
    store_path_ = options_.state_dir + "/registry";
    bool fresh = access(store_path_.c_str(), F_OK) != 0;
    if (!portcls::registry::Load(store_path_, error)) return false;
    if (fresh) {
        // Installation values: the cables and the attendant's low rates on cables 1 and 2.
        portcls::registry::SetDword(kProductKey, "Number of cables", options_.fresh_cables);
        for (const char* cable : {"\\Cable 1", "\\Cable 2"})
            portcls::registry::SetDword(std::string(kProductKey) + cable, "Minimum sampling rate",
                                        8000);
    }
    if (!LoadDriver(error)) return false;
    SaveStore();

    socket_path_ = socket_dir_ + "/socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof addr.sun_path) {
        *error = socket_path_ + ": path too long for a socket";
        return false;
    }
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    unlink(socket_path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0) {
        *error = socket_path_ + ": " + std::strerror(errno);
        return false;
    }
    chmod(socket_path_.c_str(), options_.system_mode ? 0660 : 0600);
    if (options_.system_mode && chown(socket_path_.c_str(), 0, options_.group) != 0) {
        *error = socket_path_ + ": " + std::strerror(errno);
        return false;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.fd = signal_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);

    if (options_.ready_fd >= 0) {
        [[maybe_unused]] ssize_t n = write(options_.ready_fd, "ready\n", 6);
        close(options_.ready_fd);
        options_.ready_fd = -1;
    }
    Log("serving " + socket_path_);
    return true;
}

bool Server::LoadDriver(std::string* error) {
    NTSTATUS s = portcls::LoadDriver(lwcable::DriverEntry, kServiceKey);
    if (!NT_SUCCESS(s)) {
        *error = "the cable driver did not start: " + NtStatusName(s);
        return false;
    }
    return true;
}

void Server::UnloadDriver() { portcls::UnloadDriver(); }

void Server::SaveStore() {
    std::string error;
    if (!portcls::registry::Save(store_path_, &error))
        std::fprintf(stderr, "lwcabled: %s\n", error.c_str());
}

int Server::Run() {
    epoll_event events[32];
    for (;;) {
        int n = epoll_wait(epoll_fd_, events, 32, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("lwcabled: epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == signal_fd_) {
                Log("stopping");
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
            if (events[i].events & EPOLLIN) {
                Serve(*it->second);
            } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                Drop(fd);
            }
        }
    }
}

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
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    for (size_t i = 0; i < len / sizeof(gid_t); ++i)
        if (groups[i] == options_.group) return true;
    return false;
}

void Server::RefuseAtLimit(int error) {
    if (!out_of_fds_) {
        out_of_fds_ = true;
        std::fprintf(stderr,
                     "lwcabled: cannot accept clients: %s; new clients are refused until "
                     "descriptors free up, open ones are served on\n",
                     std::strerror(error));
    }
    if (spare_fd_ >= 0 && (error == EMFILE || error == ENFILE)) {
        close(spare_fd_);
        int refused = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) close(refused);
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return;
    }
    // Nothing to take the peer with: give the clients that are open a turn first.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Server::Accept() {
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
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        Log("client pid " + std::to_string(c->pid));
        clients_[fd] = std::move(c);
    }
}

void Server::ClosePins(Client& c) {
    for (auto& [h, pin] : c.pins) {
        portcls::CloseFile(pin->file);
        pin->ring->header()->closed.store(1);
        pin->ring->Wake();
    }
    c.pins.clear();
    if (c.control) portcls::CloseFile(c.control);
    c.control = nullptr;
}

void Server::Drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Log("client pid " + std::to_string(it->second->pid) + " gone");
    ClosePins(*it->second);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    clients_.erase(it);
}

void Server::Serve(Client& c) {
    alignas(8) uint8_t in[sizeof(wire::Request) + wire::kMaxPayload + 1];
    ssize_t n = recv(c.fd, in, sizeof in, MSG_DONTWAIT);
    if (n == 0) {
        Drop(c.fd);
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Drop(c.fd);
        return;
    }
    wire::Reply reply{};
    static std::vector<uint8_t> out_buffer(wire::kMaxReplyPayload);
    uint8_t* out = out_buffer.data();
    int fds[2] = {-1, -1};
    int nfds = 0;
    wire::Request req{};
    if (static_cast<size_t>(n) < sizeof req) {
        reply.status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
    } else {
        std::memcpy(&req, in, sizeof req);
        reply.op = req.op;
        reply.handle = req.handle;
        const uint8_t* payload = in + sizeof req;
        const size_t payload_len = static_cast<size_t>(n) - sizeof req;
        if (req.length != payload_len || payload_len > wire::kMaxPayload) {
            reply.status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
        } else {
            NTSTATUS s = STATUS_SUCCESS;
            auto pin_of = [&](uint32_t h) -> Pin* {
                auto it = c.pins.find(h);
                return it == c.pins.end() ? nullptr : it->second.get();
            };
            switch (req.op) {
                case wire::kHello:
                    reply.arg[0] = wire::kProtocolVersion;
                    reply.arg[1] = static_cast<uint32_t>(getpid());
                    if (req.arg[0] != wire::kProtocolVersion) s = STATUS_NOT_SUPPORTED;
                    break;
                case wire::kListCables: {
                    FILE_OBJECT* f = nullptr;
                    s = portcls::CreateFile(std::string("\\") + lwcable::kControlReference, nullptr,
                                            &f);
                    if (!NT_SUCCESS(s)) break;
                    uint32_t ver = lwcable::kControlVersion;
                    lwcable::DriverInfo di{};
                    ULONGLONG info = 0;
                    s = portcls::DeviceIoControl(f, lwcable::LPW_IOCTL_GET_DRIVER_INFO, &ver, 4,
                                                 &di, sizeof di, &info);
                    uint32_t count = NT_SUCCESS(s) ? di.NumberOfCables : 0;
                    count = std::min<uint32_t>(count,
                                               wire::kMaxReplyPayload / sizeof(wire::CableEntry));
                    for (uint32_t i = 0; i < count && NT_SUCCESS(s); ++i) {
                        uint32_t q[2] = {lwcable::kControlVersion, i};
                        wire::CableEntry e{};
                        e.index = i;
                        std::snprintf(e.name, sizeof e.name, "%s", ProductName(i).c_str());
                        s = portcls::DeviceIoControl(f, lwcable::LPW_IOCTL_GET_CABLE_INFO, q, 8,
                                                     e.info, sizeof e.info, &info);
                        std::memcpy(out + reply.length, &e, sizeof e);
                        reply.length += sizeof e;
                    }
                    portcls::CloseFile(f);
                    break;
                }
                case wire::kOpenPin: {
                    if (c.pins.size() >= wire::kMaxPinsPerClient) {
                        s = STATUS_INSUFFICIENT_RESOURCES;
                        break;
                    }
                    // The ring is sized from the requested format's frame, parsed as the
                    // driver parses it; the driver checks the format itself.
                    WAVEFORMATEX wfx;
                    s = WaveFormatOf(payload, payload_len, &wfx);
                    if (!NT_SUCCESS(s)) break;
                    uint32_t align = wfx.nBlockAlign;
                    uint64_t max_bytes =
                        uint64_t{wfx.nSamplesPerSec} * align * wire::kMaxRingMs / 1000;
                    if (align == 0 || align > 32 || req.arg[2] < align ||
                        req.arg[2] > max_bytes + align || req.arg[2] > (64u << 20)) {
                        s = STATUS_INVALID_PARAMETER;
                        break;
                    }
                    auto pin = std::make_unique<Pin>();
                    std::string error;
                    pin->ring =
                        portcls::SharedRing::Create(req.arg[2], align, req.arg[1] == 0, &error);
                    if (!pin->ring) {
                        Log(error);
                        s = STATUS_INSUFFICIENT_RESOURCES;
                        break;
                    }
                    pin->pin_ring.ring = pin->ring.get();
                    pin->pin_ring.mapping_bytes = portcls::MappingBytesFor(
                        req.arg[1] == 0, pin->ring->size(), align, wfx.nSamplesPerSec * align);
                    pin->cable = req.arg[0];
                    // The format must outlive the call only for its duration.
                    std::vector<uint8_t> format(payload, payload + payload_len);
                    PIN_CONNECT connect;
                    connect.PinId = req.arg[1];
                    connect.DataFormat = reinterpret_cast<const KSDATAFORMAT*>(format.data());
                    connect.DataFormatSize = static_cast<ULONG>(format.size());
                    connect.Ring = &pin->pin_ring;
                    s = portcls::CreateFile(
                        "\\Wave" + std::to_string(uint64_t{req.arg[0]} + 1) + "\\pin", &connect,
                        &pin->file);
                    if (!NT_SUCCESS(s)) break;
                    uint32_t h = c.next_handle++;
                    reply.handle = h;
                    reply.arg[0] = pin->ring->size();
                    fds[0] = pin->ring->memfd();
                    fds[1] = pin->ring->eventfd();
                    nfds = 2;
                    c.pins[h] = std::move(pin);
                    break;
                }
                case wire::kSetState:
                case wire::kSetFormat: {
                    Pin* p = pin_of(req.handle);
                    if (!p) {
                        s = STATUS_INVALID_HANDLE;
                        break;
                    }
                    KSPROPERTY prop{KSPROPSETID_Connection,
                                    req.op == wire::kSetState ? KSPROPERTY_CONNECTION_STATE
                                                              : KSPROPERTY_CONNECTION_DATAFORMAT,
                                    KSPROPERTY_TYPE_SET};
                    std::vector<uint8_t> value;
                    if (req.op == wire::kSetState) {
                        value.resize(4);
                        std::memcpy(value.data(), &req.arg[0], 4);
                    } else {
                        value.assign(payload, payload + payload_len);
                    }
                    ULONGLONG info = 0;
                    s = portcls::KsProperty(p->file, &prop, sizeof prop, value.data(),
                                            static_cast<ULONG>(value.size()), &info);
                    WAVEFORMATEX wfx;
                    if (NT_SUCCESS(s) && req.op == wire::kSetFormat &&
                        NT_SUCCESS(WaveFormatOf(payload, payload_len, &wfx)))
                        p->ring->header()->block_align = wfx.nBlockAlign;
                    break;
                }
                case wire::kClosePin: {
                    auto it = c.pins.find(req.handle);
                    if (it == c.pins.end()) {
                        s = STATUS_INVALID_HANDLE;
                        break;
                    }
                    portcls::CloseFile(it->second->file);
                    it->second->ring->header()->closed.store(1);
                    it->second->ring->Wake();
                    c.pins.erase(it);
                    break;
                }
                case wire::kProperty: {
                    wire::PropertyHead head;
                    if (payload_len < sizeof head) {
                        s = STATUS_INVALID_PARAMETER;
                        break;
                    }
                    std::memcpy(&head, payload, sizeof head);
                    size_t extra = payload_len - sizeof head;
                    if (head.instance_length > extra || head.value_length > wire::kMaxPayload ||
                        req.arg[1] > 1 || req.arg[2] > 1) {
                        s = STATUS_INVALID_PARAMETER;
                        break;
                    }
                    FILE_OBJECT* f = nullptr;
                    bool own = false;
                    if (req.handle != 0) {
                        Pin* p = pin_of(req.handle);
                        if (!p) {
                            s = STATUS_INVALID_HANDLE;
                            break;
                        }
                        f = p->file;
                    } else {
                        std::string name = (req.arg[1] == 0 ? "\\Topology" : "\\Wave") +
                                           std::to_string(uint64_t{req.arg[0]} + 1);
                        s = portcls::CreateFile(name, nullptr, &f);
                        if (!NT_SUCCESS(s)) break;
                        own = true;
                    }
                    std::vector<uint8_t> prop(sizeof(KSNODEPROPERTY) + head.instance_length);
                    KSNODEPROPERTY np{};
                    np.Property.Set = req.arg[2] == 0 ? KSPROPSETID_Audio : KSPROPSETID_Pin;
                    np.Property.Id = req.arg[3];
                    np.Property.Flags = head.verb;
                    size_t head_size = sizeof(KSPROPERTY);
                    if (head.node >= 0) {
                        np.Property.Flags |= 0x10000000;  // topology (node) request
                        np.NodeId = static_cast<ULONG>(head.node);
                        head_size = sizeof(KSNODEPROPERTY);
                    }
                    std::memcpy(prop.data(), &np, head_size);
                    std::memcpy(prop.data() + head_size, payload + sizeof head,
                                head.instance_length);
                    prop.resize(head_size + head.instance_length);
                    std::vector<uint8_t> value(head.value_length);
                    size_t given = extra - head.instance_length;
                    if (!value.empty())
                        std::memcpy(value.data(), payload + sizeof head + head.instance_length,
                                    std::min<size_t>(given, value.size()));
                    ULONGLONG info = 0;
                    s = portcls::KsProperty(f, prop.data(), static_cast<ULONG>(prop.size()),
                                            value.empty() ? nullptr : value.data(),
                                            static_cast<ULONG>(value.size()), &info);
                    if (own) portcls::CloseFile(f);
                    reply.arg[0] = static_cast<uint32_t>(info);
                    size_t back = std::min<size_t>(info, value.size());
                    if (NT_SUCCESS(s) && s != STATUS_BUFFER_OVERFLOW) {
                        if (back) std::memcpy(out, value.data(), back);
                        reply.length = static_cast<uint32_t>(back);
                    }
                    break;
                }
                case wire::kDeviceControl: {
                    if (req.arg[1] > wire::kMaxPayload) {
                        s = STATUS_INVALID_PARAMETER;
                        break;
                    }
                    if (!c.control) {
                        s = portcls::CreateFile(std::string("\\") + lwcable::kControlReference,
                                                nullptr, &c.control);
                        if (!NT_SUCCESS(s)) break;
                    }
                    ULONGLONG info = 0;
                    s = portcls::DeviceIoControl(c.control, req.arg[0], payload,
                                                 static_cast<ULONG>(payload_len), out, req.arg[1],
                                                 &info);
                    reply.arg[0] = static_cast<uint32_t>(info);
                    reply.length = static_cast<uint32_t>(std::min<ULONGLONG>(info, req.arg[1]));
                    if (options_.report_beta >= 0 && NT_SUCCESS(s) &&
                        req.arg[0] == lwcable::LPW_IOCTL_GET_DRIVER_INFO && reply.length >= 12) {
                        uint32_t beta = static_cast<uint32_t>(options_.report_beta);
                        std::memcpy(out + 8, &beta, 4);
                    }
                    SaveStore();
                    break;
                }
                case wire::kRestart: {
                    FILE_OBJECT* f = nullptr;
                    uint32_t ver = lwcable::kControlVersion;
                    lwcable::DriverInfo di{};
                    ULONGLONG info = 0;
                    if (NT_SUCCESS(portcls::CreateFile(
                            std::string("\\") + lwcable::kControlReference, nullptr, &f))) {
                        portcls::DeviceIoControl(f, lwcable::LPW_IOCTL_GET_DRIVER_INFO, &ver, 4,
                                                 &di, sizeof di, &info);
                        portcls::CloseFile(f);
                    }
                    if (di.OpenStreams > 0 && req.arg[0] == 0) {
                        s = STATUS_DEVICE_BUSY;
                        break;
                    }
                    Log("restarting the driver");
                    for (auto& [fd, other] : clients_) ClosePins(*other);
                    UnloadDriver();
                    std::string error;
                    if (!LoadDriver(&error)) {
                        std::fprintf(stderr, "lwcabled: %s\n", error.c_str());
                        s = STATUS_UNSUCCESSFUL;
                    }
                    SaveStore();
                    break;
                }
                default:
                    s = STATUS_INVALID_DEVICE_REQUEST;
            }
            reply.status = static_cast<uint32_t>(s);
        }
    }
    (void)kHostError;
    static std::vector<uint8_t> msg_buffer(sizeof(wire::Reply) + wire::kMaxReplyPayload);
    uint8_t* msg = msg_buffer.data();
    std::memcpy(msg, &reply, sizeof reply);
    std::memcpy(msg + sizeof reply, out, reply.length);
    iovec iov{msg, sizeof reply + reply.length};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    if (nfds) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * nfds);
    }
    // A client that does not read its replies is dropped; others are not held up.
    if (sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) Drop(c.fd);
}

}  // namespace lwcabled
