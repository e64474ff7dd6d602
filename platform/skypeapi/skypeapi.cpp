// Seqpacket transport of the desktop API: one loop thread reads every
// connection, answers sent messages and hands results to waiting senders.
#include "skypeapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace skypeapi {

namespace {

// Frame header, little-endian: kind, 3 reserved bytes, sequence, value.
constexpr std::size_t kHeader = 12;

// Carries framed messages between processes of one user over Unix seqpacket sockets. Create makes
// a listening Endpoint, and Run polls the listener, an eventfd and the connections on one thread,
// passing requests to the handler, whose return value goes back as a kResult packet. Send on
// another thread registers its sequence number in awaited_, writes, and sleeps until ReadOne
// stores the answer or the connection closes. Connections, tasks and results are shared under
// mutex_, and changes made off the loop need Wake to interrupt poll.
void Put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Bytes 01 02 00 00 give 0x0201, or 513, whatever the host's byte order. The top byte is made
// unsigned first, since shifting it by 24 as an int could reach the sign bit.
std::uint32_t Get32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The kernel supplies the peer's user id; a failed lookup counts as a different user.
bool SameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
    // pass and 108 do not.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// Writes never block: a packet the peer's queue cannot take now waits in the
// connection's outbox, which the loop flushes when the socket is writable. So two
// loops that send to each other can never stall each other.
struct Endpoint::Connection {
    static constexpr std::size_t kMaxOutbox = 4096;  // packets; more means the peer is stuck

    int fd;
    bool closed = false;  // guarded by Endpoint::mutex_
    explicit Connection(int f) : fd(f) {}
    // Runs when the last shared_ptr goes, so a sender still holding a dropped connection cannot
    // write to a descriptor number that has been reused.
    ~Connection() { ::close(fd); }

    // False when the connection is broken or its peer has stopped reading.
    bool Write(Kind kind, std::uint32_t seq, std::uint32_t value, std::string_view payload) {
        std::string packet(kHeader, '\0');
        packet[0] = static_cast<char>(kind);
        Put32(reinterpret_cast<unsigned char*>(packet.data()) + 4, seq);
        Put32(reinterpret_cast<unsigned char*>(packet.data()) + 8, value);
        packet.append(payload);
        std::lock_guard lock(out_mutex_);
        if (broken_) return false;
        // A direct send is allowed only with nothing queued; otherwise this packet would overtake
        // older ones.
        if (outbox_.empty()) {
            int r = SendNow(packet);
            if (r > 0) return true;
            if (r < 0) return false;
        }
        if (outbox_.size() >= kMaxOutbox) return false;
        outbox_.push_back(std::move(packet));
        return true;
    }
    // Sends what waits in the outbox; false when the connection broke.
    bool Flush() {
        std::lock_guard lock(out_mutex_);
        while (!outbox_.empty()) {
            int r = SendNow(outbox_.front());
            if (r == 0) return true;
            if (r < 0) return false;
            outbox_.pop_front();
        }
        return true;
    }
    bool HasOutput() {
        std::lock_guard lock(out_mutex_);
        return !outbox_.empty();
    }

  private:
    // 1 sent, 0 the peer's queue is full, -1 broken.
    int SendNow(const std::string& packet) {
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // could end the process.
            n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(packet.size())) return 1;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // Never cleared, so later writes fail without touching the socket. Both callers hold
        // out_mutex_ here.
        broken_ = true;
        return -1;
    }

    std::mutex out_mutex_;
    std::deque<std::string> outbox_;
    bool broken_ = false;
};

std::string ApiDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    return std::string(runtime) + "/skypeapi";
}

common::Result<std::unique_ptr<Endpoint>> Endpoint::Create(Role role, std::string_view name) {
    auto fail = [](std::string why) { return common::Error{std::move(why)}; };
    std::string dir = ApiDirectory();
    if (dir.empty()) return fail("XDG_RUNTIME_DIR is not set");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create " + dir + ": " + std::strerror(errno));
    std::string path =
        dir + (role == Role::kApplication ? "/app-" : "/client-") + std::string(name) + ".sock";
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return fail("socket path too long: " + path);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::string why = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return fail(why);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return fail(std::string("eventfd: ") + std::strerror(errno));
    }
    // From here the Endpoint owns both descriptors and the socket file, and its destructor
    // releases them; the failure paths above have to clean up by hand.
    return std::unique_ptr<Endpoint>(new Endpoint(role, std::move(path), fd, wake));
}

// spare_fd_ holds one descriptor slot in reserve, which AcceptOne gives up when no others are
// left.
Endpoint::Endpoint(Role role, std::string path, int listen_fd, int wake_fd)
    : role_(role),
      path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      spare_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

Endpoint::~Endpoint() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    ::close(wake_fd_);
}

// Makes the eventfd readable so that poll in Run returns. Calls made before the loop reads it
// merge into one wake-up. The write's result can be ignored: it would block only with the counter
// near its maximum, when the eventfd is readable anyway.
void Endpoint::Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Endpoint::Quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    Wake();
}

// The task runs on the loop thread without mutex_ held, so it may itself call Post, Send or Close.
void Endpoint::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    Wake();
}

void Endpoint::SetOnClosed(std::function<void(PeerId)> on_closed) {
    std::lock_guard lock(mutex_);
    on_closed_ = std::move(on_closed);
}

PeerId Endpoint::AddConnection(int fd) {
    PeerId id;
    {
        std::lock_guard lock(mutex_);
        id = next_peer_++;
        connections_[id] = std::make_shared<Connection>(fd);
    }
    Wake();
    return id;
}

// The closed flag is set before the erase because a waiting Send holds its own shared_ptr and
// tests that flag. The callback is copied and called after unlocking, so it can call back into the
// Endpoint.
void Endpoint::DropConnection(PeerId peer) {
    std::function<void(PeerId)> on_closed;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(peer);
        if (it == connections_.end()) return;
        it->second->closed = true;
        connections_.erase(it);
        on_closed = on_closed_;
    }
    results_cv_.notify_all();
    if (on_closed && OnLoopThread()) on_closed(peer);
}

bool Endpoint::IsConnected(PeerId peer) const {
    std::lock_guard lock(mutex_);
    return connections_.count(peer) != 0;
}

void Endpoint::Close(PeerId peer) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(peer);
        if (it == connections_.end()) return;
        conn = it->second;
    }
    ::shutdown(conn->fd, SHUT_RDWR);  // the loop sees the hang-up and drops it
    Wake();
}

// Off the loop thread this waits for the peer's answer and returns it; 0 can also mean an
// oversized payload, an unknown peer, a failed write, a closed connection or a timeout. The loop
// thread cannot wait, since it is the one that reads answers, so there 1 means written or queued
// and 0 means not.
std::int64_t Endpoint::Send(PeerId to, Kind kind, std::uint32_t value, std::string_view payload,
                            std::chrono::milliseconds timeout) {
    if (payload.size() > kMaxPayload) return 0;
    std::shared_ptr<Connection> conn;
    std::uint32_t seq;
    bool wait = !OnLoopThread();
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(to);
        if (it == connections_.end()) return 0;
        conn = it->second;
        // Sequence 0 tells the peer that no answer is wanted, so the counter skips it when it
        // wraps.
        seq = wait ? next_seq_++ : 0;
        if (next_seq_ == 0) next_seq_ = 1;
        // Registered before writing, because the answer may come in before this thread starts to
        // wait, and ReadOne discards results that are not awaited.
        if (wait) awaited_.insert({to, seq});
    }
    auto key = std::make_pair(to, seq);
    bool written = conn->Write(kind, seq, value, payload);
    if (written && conn->HasOutput()) Wake();  // the loop sends the rest
    if (!wait) return written ? 1 : 0;
    std::unique_lock lock(mutex_);
    if (written)
        results_cv_.wait_for(lock, timeout, [&] { return results_.count(key) || conn->closed; });
    awaited_.erase(key);
    auto it = results_.find(key);
    if (it == results_.end()) return 0;
    std::int64_t result = it->second;
    results_.erase(it);
    return result;
}

// Finds peers of the other role by socket file name and connects to each. It counts nonzero Send
// results, which on the loop thread means packets written or queued and elsewhere nonzero answers.
// A missing directory gives 0, an unset or unreadable one -1. The new connections stay open for
// later traffic.
int Endpoint::Broadcast(Kind kind, std::uint32_t value, std::string_view payload) {
    std::string dir = ApiDirectory();
    if (dir.empty()) return -1;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT ? 0 : -1;
    const char* prefix = role_ == Role::kApplication ? "client-" : "app-";
    std::vector<std::string> targets;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.starts_with(prefix) && n.ends_with(".sock")) targets.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
    int reached = 0;
    for (const auto& target : targets) {
        sockaddr_un addr;
        if (target == path_ || !FillAddress(target, &addr)) continue;
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !SameUser(fd)) {
            ::close(fd);  // a stale socket file or a stranger's
            continue;
        }
        PeerId peer = AddConnection(fd);
        if (Send(peer, kind, value, payload) != 0) ++reached;
    }
    return reached;
}

// Reads one packet; false when the connection is finished.
bool Endpoint::ReadOne(PeerId peer, const std::shared_ptr<Connection>& conn,
                       const Handler& handler) {
    std::vector<unsigned char> buf(kHeader + kMaxPayload + 1);
    // MSG_TRUNC makes recv report the packet's full length even when the buffer is smaller, so the
    // check below can spot a cut-off packet.
    ssize_t n = ::recv(conn->fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    if (static_cast<std::size_t>(n) < kHeader || static_cast<std::size_t>(n) > buf.size())
        return true;  // malformed or oversized packet: ignored
    auto kind = static_cast<Kind>(buf[0]);
    std::uint32_t seq = Get32(&buf[4]);
    std::uint32_t value = Get32(&buf[8]);
    if (kind == Kind::kResult) {
        {
            std::lock_guard lock(mutex_);
            if (!awaited_.count({peer, seq})) return true;  // its sender gave up
            // The cast restores the sign lost on the wire: 0xffffffff becomes -1.
            results_[{peer, seq}] = static_cast<std::int32_t>(value);
        }
        results_cv_.notify_all();
        return true;
    }
    if (kind != Kind::kDiscover && kind != Kind::kAttach && kind != Kind::kCopyData) return true;
    Message msg{kind, peer, value,
                std::string(reinterpret_cast<char*>(&buf[kHeader]), n - kHeader)};
    // Runs without mutex_ held, so the handler may use the Endpoint, but the other connections
    // wait until it returns.
    std::int64_t result = handler(msg);
    if (seq != 0) conn->Write(Kind::kResult, seq, static_cast<std::uint32_t>(result), {});
    return true;
}

void Endpoint::SetOnTrouble(std::function<void(const std::string&)> on_trouble) {
    on_trouble_ = std::move(on_trouble);
}

void Endpoint::AcceptOne() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        // Ends the shortage, so that the next one is reported again.
        out_of_fds_ = false;
        if (SameUser(fd))
            AddConnection(fd);
        else
            ::close(fd);
        return;
    }
    const int error = errno;
    // These four errors mean a shortage that leaves the newcomer in the queue, so poll would
    // report the listener again at once and the loop would spin.
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    if (!out_of_fds_) {
        out_of_fds_ = true;
        if (on_trouble_)
            on_trouble_("skypeapi: cannot accept connections on " + path_ + ": " +
                        std::strerror(error) + "; new peers are refused until descriptors free up");
    }
    // Closing the spare frees one slot, enough to accept the newcomer and close it, so its peer
    // sees a hang-up instead of waiting.
    if (spare_fd_ >= 0 && (error == EMFILE || error == ENFILE)) {
        ::close(spare_fd_);
        int refused = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        // Takes the slot back. If that fails, spare_fd_ is -1 and the next shortage uses the pause
        // below.
        spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return;
    }
    // No spare to take the newcomer with: leave the listener alone for a while.
    accept_after_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
}

// Runs until Quit is called or poll fails. Each pass works on copies taken under mutex_, so tasks
// and handlers can change the originals, and the copied shared_ptrs keep the descriptors open for
// the whole pass.
void Endpoint::Run(const Handler& handler) {
    loop_thread_ = std::this_thread::get_id();
    for (;;) {
        std::vector<std::function<void()>> tasks;
        std::vector<std::pair<PeerId, std::shared_ptr<Connection>>> conns;
        bool quit;
        {
            std::lock_guard lock(mutex_);
            quit = quit_;
            tasks.swap(tasks_);
            conns.assign(connections_.begin(), connections_.end());
        }
        for (auto& task : tasks) task();  // tasks posted before Quit still run
        if (quit) break;
        // Tasks may have called Quit or changed the connections, so fresh copies are taken before
        // polling.
        if (!tasks.empty()) continue;
        // While backing off the listener is left out (-1 makes poll skip it).
        const auto now = std::chrono::steady_clock::now();
        const bool listening = now >= accept_after_;
        // The cast rounds down, so 1 ms is added: with 99.4 ms left, poll waits 100 ms and does
        // not wake just before the deadline.
        const int timeout =
            listening ? -1
                      : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             accept_after_ - now)
                                             .count()) +
                            1;
        // The first two slots are fixed, so connection i is found at fds[i + 2].
        std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listening ? listen_fd_ : -1, POLLIN, 0}};
        for (auto& [id, c] : conns)
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->HasOutput() ? POLLOUT : 0)), 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) AcceptOne();
        for (std::size_t i = 0; i < conns.size(); ++i) {
            short ev = fds[i + 2].revents;
            if (ev == 0) continue;
            bool alive = true;
            if (ev & POLLOUT) alive = conns[i].second->Flush();
            // One packet per pass keeps a busy peer from holding up the others; what remains makes
            // the next poll return at once.
            if (alive && (ev & POLLIN)) alive = ReadOne(conns[i].first, conns[i].second, handler);
            // A hang-up reported together with POLLIN does not end the connection here, so packets
            // still queued are read first, until recv returns 0.
            if (alive && !(ev & (POLLIN | POLLOUT))) alive = false;  // hang-up or error
            if (!alive) DropConnection(conns[i].first);
        }
    }
    std::lock_guard lock(mutex_);
    // Lets Run be called again after a Quit.
    quit_ = false;
    loop_thread_ = std::thread::id{};
}

}  // namespace skypeapi
