// Client library of lwcabled: the socket requests and the shared-memory audio rings.
#include "lwcabled/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "lwcabled/protocol.h"
#include "portcls/ks.h"
#include "portcls/pin_ring.h"

namespace lwcabled {

std::string StatusName(uint32_t status) {
    struct Name {
        uint32_t s;
        const char* n;
    };
    static const Name kNames[] = {
        {0x00000000, "STATUS_SUCCESS"},
        {0x80000005, "STATUS_BUFFER_OVERFLOW"},
        {0x80000011, "STATUS_DEVICE_BUSY (streams are open)"},
        {0xC0000001, "STATUS_UNSUCCESSFUL"},
        {0xC0000002, "STATUS_NOT_IMPLEMENTED"},
        {0xC0000008, "STATUS_INVALID_HANDLE"},
        {0xC000000D, "STATUS_INVALID_PARAMETER"},
        {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
        {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
        {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
        {0xC00000A3, "STATUS_DEVICE_NOT_READY"},
        {0xC00000BB, "STATUS_NOT_SUPPORTED"},
        {0xC0000225, "STATUS_NOT_FOUND"},
        {0xC0000272, "STATUS_NO_MATCH"},
    };
    for (const Name& n : kNames)
        if (n.s == status) return n.n;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", status);
    return buf;
}

namespace {

Error SysError(const std::string& what) {
    int e = errno;
    return Error{0, e, what + ": " + std::strerror(e)};
}

Error DriverError(const std::string& what, uint32_t status) {
    return Error{status, 0, what + ": " + StatusName(status)};
}

// KSDATAFORMAT followed by a plain WAVEFORMATEX (82 bytes).
std::vector<std::byte> DataFormat(const PcmFormat& f) {
    std::vector<std::byte> out(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT df{};
    df.FormatSize = static_cast<ULONG>(out.size());
    df.SampleSize = f.BlockAlign();
    df.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    df.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    df.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = f.channels;
    w.nSamplesPerSec = f.rate;
    w.wBitsPerSample = static_cast<USHORT>((f.bits + 7u) / 8u * 8u);
    w.nBlockAlign = static_cast<USHORT>(f.BlockAlign());
    w.nAvgBytesPerSec = f.BytesPerSecond();
    w.cbSize = 0;
    std::memcpy(out.data(), &df, sizeof df);
    std::memcpy(out.data() + sizeof df, &w, sizeof w);
    return out;
}

}  // namespace

namespace detail {

class Channel {
  public:
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel() { close(fd_); }
    int fd() const { return fd_; }

    struct Answer {
        wire::Reply reply{};
        std::vector<std::byte> payload;
        int fds[2] = {-1, -1};
    };

    Result<Answer> Call(wire::Request req, std::span<const std::byte> payload) {
        std::lock_guard<std::mutex> lock(m_);
        if (payload.size() > wire::kMaxPayload)
            return Error{0, EMSGSIZE, "lwcabled: request too large"};
        if (broken_) return Error{0, ETIMEDOUT, "lwcabled: the host stopped answering"};
        req.length = static_cast<uint32_t>(payload.size());
        std::vector<std::byte> msg(sizeof req + payload.size());
        std::memcpy(msg.data(), &req, sizeof req);
        if (!payload.empty()) std::memcpy(msg.data() + sizeof req, payload.data(), payload.size());
        if (send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return SysError("lwcabled: send");
        Answer a;
        std::vector<std::byte> in(sizeof(wire::Reply) + wire::kMaxReplyPayload);
        iovec iov{in.data(), in.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        // A host that is stopped or stuck must not hold its clients for ever.
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, kReplyTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            // A late reply would be taken for the next request's: the channel is done.
            broken_ = true;
            shutdown(fd_, SHUT_RDWR);
            return Error{0, ETIMEDOUT,
                         "lwcabled: no reply from the host within " +
                             std::to_string(kReplyTimeoutMs / 1000) + " s"};
        }
        ssize_t n;
        do {
            n = recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return SysError("lwcabled: receive");
        for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
                size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                std::memcpy(a.fds, CMSG_DATA(cm), sizeof(int) * std::min<size_t>(count, 2));
            }
        }
        if (n == 0) return Error{0, ECONNRESET, "lwcabled: the host closed the connection"};
        if (static_cast<size_t>(n) < sizeof a.reply)
            return Error{0, EPROTO, "lwcabled: short reply"};
        std::memcpy(&a.reply, in.data(), sizeof a.reply);
        if (a.reply.length != static_cast<size_t>(n) - sizeof a.reply)
            return Error{0, EPROTO, "lwcabled: malformed reply"};
        a.payload.assign(in.begin() + sizeof a.reply, in.begin() + n);
        return a;
    }

  private:
    static constexpr int kReplyTimeoutMs = 10000;
    int fd_;
    std::mutex m_;
    bool broken_ = false;  // a reply timed out; guarded by m_
};

struct StreamShared {
    std::shared_ptr<Channel> ch;
    uint32_t handle = 0;
    std::unique_ptr<portcls::SharedRing> ring;
    Pin pin = Pin::kCapture;
    uint32_t cable = 0;
    PcmFormat format;
    std::atomic<uint64_t> transferred{0};
    bool closed = false;
    // The host's socket hung up (it was killed, or crashed): learnt by this client, never
    // written into the ring, whose `closed` flag is the host's to set.
    std::atomic<bool> host_gone{false};

    ~StreamShared() { Close(); }
    void Close() {
        if (closed || !ch) return;
        closed = true;
        wire::Request r{};
        r.op = wire::kClosePin;
        r.handle = handle;
        (void)ch->Call(r, {});
    }
    bool HostClosed() const { return ring->header()->closed.load(std::memory_order_acquire) != 0; }
    // Closed by the host or known to be gone; no system call.
    bool Ended() const { return HostClosed() || host_gone.load(std::memory_order_acquire); }
    // Whether the host's end of the socket is still open: one poll(), changes nothing.
    bool SocketOpen() const {
        pollfd p{ch->fd(), POLLRDHUP, 0};
        return !(poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)));
    }
    // For transfers that found the ring still (a live host moves it every tick): false once
    // the host closed the stream or went away, which is then remembered.
    bool CheckHost() {
        if (Ended()) return false;
        if (SocketOpen()) return true;
        host_gone.store(true, std::memory_order_release);
        return false;
    }

    // Sleeps until the host's position of this stream reaches `wake_at` (or any tick that moved
    // the stream when 0), the host goes away, or `timeout_ms` passes. The host signals only
    // a client that announced it waits, so a stream that keeps up costs no wake-ups.
    template <class Ready>
    bool Sleep(uint64_t wake_at, Ready ready, int timeout_ms) {
        portcls::RingHeader* h = ring->header();
        h->wake_at.store(wake_at, std::memory_order_seq_cst);
        h->waiting.store(1, std::memory_order_seq_cst);
        if (ready() || Ended()) {
            h->waiting.store(0);
            return true;
        }
        pollfd p[2] = {{ring->eventfd(), POLLIN, 0}, {ch->fd(), POLLRDHUP, 0}};
        int n = poll(p, 2, timeout_ms);
        if (n > 0 && (p[0].revents & POLLIN)) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(ring->eventfd(), &v, sizeof v);
            return true;
        }
        // The host went away: report a wake-up so callers look at the stream and find it gone.
        if (n > 0 && (p[1].revents & (POLLHUP | POLLERR | POLLRDHUP))) {
            host_gone.store(true, std::memory_order_release);
            return true;
        }
        return false;
    }
};

}  // namespace detail

namespace {
// The error of a stream the host closed or left.
Error HostEnded(const detail::StreamShared& s) {
    if (s.HostClosed()) return Error{0, EPIPE, "lwcabled: the host closed the stream"};
    return Error{0, EPIPE, "lwcabled: the host has gone away"};
}
}  // namespace

// ---------------------------------------------------------------- Stream
Stream::Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::is_open() const { return s_ && !s_->closed && !s_->Ended(); }
// A killed host never sets the ring's flag; its socket tells.
bool Stream::HostAlive() const { return s_ && !s_->Ended() && s_->SocketOpen(); }
Pin Stream::pin() const { return s_ ? s_->pin : Pin::kCapture; }
uint32_t Stream::cable() const { return s_ ? s_->cable : 0; }
const PcmFormat& Stream::format() const {
    static const PcmFormat kNone{0, 0, 0};
    return s_ ? s_->format : kNone;
}
uint32_t Stream::buffer_bytes() const { return s_ ? s_->ring->size() : 0; }
int Stream::wake_fd() const {
    if (!s_) return -1;
    s_->ring->header()->always_wake.store(1, std::memory_order_relaxed);
    return s_->ring->eventfd();
}
int Stream::host_fd() const { return s_ && s_->ch ? s_->ch->fd() : -1; }
uint64_t Stream::Position() const {
    return s_ ? s_->ring->header()->position.load(std::memory_order_acquire) : 0;
}
uint64_t Stream::Transferred() const { return s_ ? s_->transferred.load() : 0; }

size_t Stream::Available() const {
    if (!s_) return 0;
    portcls::RingHeader* h = s_->ring->header();
    uint64_t size = s_->ring->size();
    uint64_t wr = h->write_pos.load(std::memory_order_acquire);
    uint64_t rd = h->read_pos.load(std::memory_order_acquire);
    uint64_t fill = wr >= rd ? std::min(wr - rd, size) : 0;
    uint64_t n = s_->pin == Pin::kRender ? size - fill : fill;
    uint32_t align = s_->format.BlockAlign();
    return static_cast<size_t>(n - n % align);
}

bool Stream::WaitTick(uint32_t timeout_ms) {
    if (!s_) return false;
    return s_->Sleep(
        0, [] { return false; }, static_cast<int>(timeout_ms));
}

Result<size_t> Stream::Write(std::span<const std::byte> data, bool block) {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    if (s_->pin != Pin::kRender) return Error{0, EINVAL, "lwcabled: Write on a capture stream"};
    const uint32_t align = s_->format.BlockAlign();
    const uint64_t size = s_->ring->size();
    portcls::RingHeader* h = s_->ring->header();
    size_t total = data.size() - data.size() % align;
    size_t done = 0;
    while (done < total) {
        if (s_->Ended()) return HostEnded(*s_);
        uint64_t wr = h->write_pos.load(std::memory_order_relaxed);
        uint64_t rd = h->read_pos.load(std::memory_order_acquire);
        uint64_t fill = wr >= rd ? wr - rd : size;
        uint64_t space = fill >= size ? 0 : size - fill;
        size_t n = static_cast<size_t>(std::min<uint64_t>(space, total - done));
        n -= n % align;
        if (n > 0) {
            size_t off = static_cast<size_t>(wr % size);
            size_t first = std::min<size_t>(n, static_cast<size_t>(size) - off);
            std::memcpy(s_->ring->data() + off, data.data() + done, first);
            if (n > first) std::memcpy(s_->ring->data(), data.data() + done + first, n - first);
            h->write_pos.store(wr + n, std::memory_order_seq_cst);
            done += n;
            s_->transferred += n;
            continue;
        }
        // Nothing fits: the host may be gone, which only its socket tells. A call that
        // moved audio asks nothing, so a transfer loop costs no system call.
        if (done == 0 && !s_->CheckHost()) return HostEnded(*s_);
        if (!block) break;
        // Sleep until half the ring (or what is left to write) is free.
        uint64_t want = std::min<uint64_t>(total - done, size / 2);
        want = std::max<uint64_t>(want - want % align, align);
        uint64_t wake = wr + want > size ? wr + want - size : 0;
        s_->Sleep(
            wake, [&] { return h->read_pos.load(std::memory_order_seq_cst) >= wake; }, 200);
    }
    return done;
}

Result<size_t> Stream::Write(std::span<const int16_t> samples, bool block) {
    auto r = Write(std::as_bytes(samples), block);
    if (!r) return r.error();
    return r.value() / sizeof(int16_t);
}

Result<size_t> Stream::Read(std::span<std::byte> data, bool block) {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    if (s_->pin != Pin::kCapture) return Error{0, EINVAL, "lwcabled: Read on a render stream"};
    // Closed by the host (a forced restart, the host gone): every later call
    // fails, however much audio the ring still held.
    if (s_->Ended()) return HostEnded(*s_);
    const uint32_t align = s_->format.BlockAlign();
    const uint64_t size = s_->ring->size();
    portcls::RingHeader* h = s_->ring->header();
    size_t total = data.size() - data.size() % align;
    size_t done = 0;
    while (done < total) {
        uint64_t rd = h->read_pos.load(std::memory_order_relaxed);
        uint64_t wr = h->write_pos.load(std::memory_order_acquire);
        uint64_t avail = wr >= rd ? std::min(wr - rd, size) : 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(avail, total - done));
        n -= n % align;
        if (n > 0) {
            size_t off = static_cast<size_t>(rd % size);
            size_t first = std::min<size_t>(n, static_cast<size_t>(size) - off);
            std::memcpy(data.data() + done, s_->ring->data() + off, first);
            if (n > first) std::memcpy(data.data() + done + first, s_->ring->data(), n - first);
            h->read_pos.store(rd + n, std::memory_order_seq_cst);
            done += n;
            s_->transferred += n;
            continue;
        }
        // Nothing there: the host may be gone, which only its socket tells. A call that
        // moved audio asks nothing, so a transfer loop costs no system call.
        if (s_->Ended() || (done == 0 && !s_->CheckHost())) {
            if (done) break;
            return HostEnded(*s_);
        }
        if (!block) break;
        // Sleep until half the ring (or what is still wanted) has been recorded.
        uint64_t want = std::min<uint64_t>(total - done, size / 2);
        want = std::max<uint64_t>(want - want % align, align);
        uint64_t wake = rd + want;
        s_->Sleep(
            wake, [&] { return h->write_pos.load(std::memory_order_seq_cst) >= wake; }, 200);
    }
    return done;
}

Result<size_t> Stream::Discard() {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    if (s_->pin != Pin::kCapture) return Error{0, EINVAL, "lwcabled: Discard on a render stream"};
    if (s_->Ended()) return HostEnded(*s_);
    portcls::RingHeader* h = s_->ring->header();
    const uint64_t rd = h->read_pos.load(std::memory_order_relaxed);
    const uint64_t wr = h->write_pos.load(std::memory_order_acquire);
    uint64_t n = wr >= rd ? std::min<uint64_t>(wr - rd, s_->ring->size()) : 0;
    n -= n % s_->format.BlockAlign();
    h->read_pos.store(rd + n, std::memory_order_seq_cst);
    s_->transferred += n;
    return static_cast<size_t>(n);
}

Result<size_t> Stream::Read(std::span<int16_t> samples, bool block) {
    auto r = Read(std::as_writable_bytes(samples), block);
    if (!r) return r.error();
    return r.value() / sizeof(int16_t);
}

Status Stream::Drain(uint32_t timeout_ms) {
    if (!s_) return Error{0, EBADF, "lwcabled: the stream is closed"};
    auto start = std::chrono::steady_clock::now();
    portcls::RingHeader* h = s_->ring->header();
    const uint64_t end = h->write_pos.load(std::memory_order_relaxed);
    while (h->read_pos.load(std::memory_order_acquire) < end) {
        if (!s_->CheckHost()) return HostEnded(*s_);
        if (timeout_ms &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms))
            return Error{0, ETIMEDOUT, "lwcabled: drain timed out"};
        s_->Sleep(
            end, [&] { return h->read_pos.load(std::memory_order_seq_cst) >= end; }, 100);
    }
    return Ok{};
}

Status Stream::SetState(StreamState state) {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    wire::Request r{};
    r.op = wire::kSetState;
    r.handle = s_->handle;
    r.arg[0] = static_cast<uint32_t>(state);
    auto a = s_->ch->Call(r, {});
    if (!a) return a.error();
    if (a->reply.status != 0) return DriverError("lwcabled: set state", a->reply.status);
    return Ok{};
}

Status Stream::SetFormat(const PcmFormat& format) {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    if (format.channels == 0 || format.bits == 0 || format.channels > 8)
        return Error{0xC000000D, 0, "lwcabled: set format: invalid format"};
    wire::Request r{};
    r.op = wire::kSetFormat;
    r.handle = s_->handle;
    auto df = DataFormat(format);
    auto a = s_->ch->Call(r, df);
    if (!a) return a.error();
    if (a->reply.status != 0) return DriverError("lwcabled: set format", a->reply.status);
    s_->format = format;
    return Ok{};
}

namespace {

Result<PropertyReply> SendProperty(detail::Channel& ch, uint32_t handle, const PropertyRequest& p) {
    wire::Request r{};
    r.op = wire::kProperty;
    r.handle = handle;
    r.arg[0] = p.cable;
    r.arg[1] = static_cast<uint32_t>(p.filter);
    r.arg[2] = static_cast<uint32_t>(p.set);
    r.arg[3] = p.id;
    wire::PropertyHead head{p.verb, p.node, static_cast<uint32_t>(p.value.size()),
                            static_cast<uint32_t>(p.instance.size())};
    std::vector<std::byte> payload(sizeof head);
    std::memcpy(payload.data(), &head, sizeof head);
    payload.insert(payload.end(), p.instance.begin(), p.instance.end());
    if (p.verb & 2) payload.insert(payload.end(), p.value.begin(), p.value.end());
    auto a = ch.Call(r, payload);
    if (!a) return a.error();
    PropertyReply reply;
    reply.status = a->reply.status;
    reply.size = a->reply.arg[0];
    reply.value = std::move(a->payload);
    return reply;
}

// Get (verb 1) or set (verb 2) of a 32-bit per-channel node property.
Result<int32_t> NodeValue(detail::Channel& ch, uint32_t handle, uint32_t cable,
                          PropertyRequest::Filter filter, uint32_t id, int32_t node,
                          int32_t channel, uint32_t verb, int32_t value) {
    PropertyRequest p;
    p.cable = cable;
    p.filter = filter;
    p.id = id;
    p.verb = verb;
    p.node = node;
    p.instance.resize(4);
    std::memcpy(p.instance.data(), &channel, 4);
    p.value.resize(4);
    std::memcpy(p.value.data(), &value, 4);
    auto r = SendProperty(ch, handle, p);
    if (!r) return r.error();
    if (r->status != 0) return DriverError("lwcabled: property", r->status);
    if (verb == 2) return value;
    if (r->value.size() < 4) return Error{0, EPROTO, "lwcabled: property: short value"};
    int32_t v;
    std::memcpy(&v, r->value.data(), 4);
    return v;
}

Status NodeSet(detail::Channel& ch, uint32_t handle, uint32_t cable, PropertyRequest::Filter filter,
               uint32_t id, int32_t node, int32_t channel, int32_t value) {
    auto r = NodeValue(ch, handle, cable, filter, id, node, channel, 2, value);
    if (!r) return r.error();
    return Ok{};
}

Result<int32_t> NodeGet(detail::Channel& ch, uint32_t handle, uint32_t cable,
                        PropertyRequest::Filter filter, uint32_t id, int32_t node,
                        int32_t channel) {
    return NodeValue(ch, handle, cable, filter, id, node, channel, 1, 0);
}

}  // namespace

Status Stream::SetVolume(int32_t channel, int32_t level) {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    return NodeSet(*s_->ch, s_->handle, s_->cable, PropertyRequest::Filter::kWave,
                   KSPROPERTY_AUDIO_VOLUMELEVEL, 0, channel, level);
}

Result<int32_t> Stream::GetVolume(int32_t channel) {
    if (!s_ || s_->closed) return Error{0, EBADF, "lwcabled: the stream is closed"};
    return NodeGet(*s_->ch, s_->handle, s_->cable, PropertyRequest::Filter::kWave,
                   KSPROPERTY_AUDIO_VOLUMELEVEL, 0, channel);
}

void Stream::Close() {
    if (s_) s_->Close();
    s_.reset();
}

// ---------------------------------------------------------------- Connection
namespace {
constexpr std::chrono::seconds kConnectTimeout{5};
}  // namespace

std::string Connection::DefaultSocketPath() {
    if (const char* s = std::getenv("LWCABLE_SOCKET"); s && *s) return s;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        return std::string(x) + "/lwcable/socket";
    return "/run/lwcable/socket";
}

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Connect(std::string_view socket_path) {
    std::string path = socket_path.empty() ? DefaultSocketPath() : std::string(socket_path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return Error{0, ENAMETOOLONG, "lwcabled: socket path too long: " + path};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysError("lwcabled: socket");
    // A host that has stopped accepting leaves its queue full; a blocking
    // connect would wait for ever, so retry until the deadline instead.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        Error e = errno == EAGAIN ? Error{0, ETIMEDOUT,
                                          "lwcabled: the cable host at " + path +
                                              " did not take the connection within " +
                                              std::to_string(kConnectTimeout.count()) + " s"}
                                  : SysError("lwcabled: cannot reach the cable host at " + path);
        close(fd);
        return e;
    }
    // Requests block (with their own reply deadline); only the connect was non-blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Connection c;
    c.ch_ = std::make_shared<detail::Channel>(fd);
    wire::Request r{};
    r.op = wire::kHello;
    r.arg[0] = wire::kProtocolVersion;
    auto a = c.ch_->Call(r, {});
    if (!a) {
        Error e = a.error();
        e.message += " (the host refused this peer or is not lwcabled)";
        return e;
    }
    if (a->reply.status != 0)
        return Error{a->reply.status, 0, "lwcabled: protocol version not supported"};
    return c;
}

Result<std::vector<CableState>> Connection::ListCables() {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    wire::Request r{};
    r.op = wire::kListCables;
    auto a = ch_->Call(r, {});
    if (!a) return a.error();
    if (a->reply.status != 0) return DriverError("lwcabled: list cables", a->reply.status);
    std::vector<CableState> out;
    for (size_t off = 0; off + sizeof(wire::CableEntry) <= a->payload.size();
         off += sizeof(wire::CableEntry)) {
        wire::CableEntry e;
        std::memcpy(&e, a->payload.data() + off, sizeof e);
        e.name[sizeof e.name - 1] = 0;
        CableState c;
        c.index = e.index;
        c.name = e.name;
        auto word = [&](size_t o) {
            uint32_t v;
            std::memcpy(&v, e.info + o, 4);
            return v;
        };
        c.volume_control = e.info[0] != 0;
        c.ms_per_int = word(4);
        c.max_instances = word(8);
        c.min_rate = word(12);
        c.max_rate = word(16);
        c.min_bits = word(20);
        c.max_bits = word(24);
        c.min_channels = word(28);
        c.max_channels = word(32);
        WAVEFORMATEXTENSIBLE wf;
        std::memcpy(&wf, e.info + 36, sizeof wf);
        if (wf.Format.wFormatTag != 0)
            c.cable_format =
                PcmFormat{wf.Format.nSamplesPerSec, wf.wValidBitsPerSample, wf.Format.nChannels};
        c.capture_streams = word(76);
        c.render_streams = word(80);
        c.format_limiting = word(84);
        out.push_back(std::move(c));
    }
    return out;
}

Result<Stream> Connection::Open(std::string_view product_name, Pin pin, const PcmFormat& format,
                                const StreamOptions& options) {
    auto cables = ListCables();
    if (!cables) return cables.error();
    for (const CableState& c : cables.value())
        if (c.name == product_name) return Open(c.index, pin, format, options);
    return Error{0xC0000034, 0, "lwcabled: no cable named \"" + std::string(product_name) + "\""};
}

Result<Stream> Connection::Open(uint32_t cable_index, Pin pin, const PcmFormat& format,
                                const StreamOptions& options) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    if (format.channels == 0 || format.channels > 8 || format.bits == 0 || format.bits > 32 ||
        format.rate == 0)
        return Error{0xC000000D, 0, "lwcabled: open: invalid format"};
    if (options.buffer_ms < wire::kMinRingMs || options.buffer_ms > wire::kMaxRingMs)
        return Error{0xC000000D, 0, "lwcabled: open: buffer_ms must be 10..2000"};
    uint64_t frames = (static_cast<uint64_t>(format.rate) * options.buffer_ms + 999) / 1000;
    uint32_t bytes = static_cast<uint32_t>(std::max<uint64_t>(frames, 1) * format.BlockAlign());
    wire::Request r{};
    r.op = wire::kOpenPin;
    r.arg[0] = cable_index;
    r.arg[1] = static_cast<uint32_t>(pin);
    r.arg[2] = bytes;
    auto a = ch_->Call(r, DataFormat(format));
    if (!a) return a.error();
    if (a->reply.status != 0) {
        for (int fd : a->fds)
            if (fd >= 0) close(fd);
        return DriverError("lwcabled: open cable " + std::to_string(uint64_t{cable_index} + 1) +
                               (pin == Pin::kRender ? " render" : " capture"),
                           a->reply.status);
    }
    if (a->fds[0] < 0 || a->fds[1] < 0) return Error{0, EPROTO, "lwcabled: open: no ring received"};
    auto shared = std::make_shared<detail::StreamShared>();
    shared->ch = ch_;
    shared->handle = a->reply.handle;
    shared->pin = pin;
    shared->cable = cable_index;
    shared->format = format;
    auto ring = portcls::SharedRing::Attach(a->fds[0], a->fds[1]);
    if (!ring) {
        wire::Request c{};
        c.op = wire::kClosePin;
        c.handle = a->reply.handle;
        (void)ch_->Call(c, {});
        shared->closed = true;
        return Error{0, EPROTO, "lwcabled: open: " + ring.error().message};
    }
    shared->ring = std::move(ring.value());
    Stream s;
    s.s_ = std::move(shared);
    if (options.start) {
        Status st = s.SetState(StreamState::kRun);
        if (!st) return st.error();
    } else {
        Status st = s.SetState(StreamState::kAcquire);
        if (!st) return st.error();
    }
    return s;
}

Result<PcmFormat> Connection::ProposeFormat(uint32_t cable_index, Pin pin,
                                            const PcmFormat& maximum) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maximum.channels;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = maximum.bits;
    range.MinimumSampleFrequency = 200;
    range.MaximumSampleFrequency = maximum.rate;
    PropertyRequest p;
    p.cable = cable_index;
    p.filter = PropertyRequest::Filter::kWave;
    p.set = PropertyRequest::Set::kPin;
    p.id = KSPROPERTY_PIN_DATAINTERSECTION;
    p.verb = 1;
    p.instance.resize(4 + sizeof range);
    uint32_t id = static_cast<uint32_t>(pin);
    std::memcpy(p.instance.data(), &id, 4);
    std::memcpy(p.instance.data() + 4, &range, sizeof range);
    p.value.resize(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    auto r = SendProperty(*ch_, 0, p);
    if (!r) return r.error();
    if (r->status != 0) return DriverError("lwcabled: propose format", r->status);
    if (r->value.size() < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
        return Error{0, EPROTO, "lwcabled: propose format: short reply"};
    WAVEFORMATEXTENSIBLE w;
    std::memcpy(&w, r->value.data() + sizeof(KSDATAFORMAT), sizeof w);
    return PcmFormat{w.Format.nSamplesPerSec, w.wValidBitsPerSample, w.Format.nChannels};
}

Result<PropertyReply> Connection::Property(const PropertyRequest& request) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    return SendProperty(*ch_, 0, request);
}

Status Connection::SetMasterVolume(uint32_t cable, int32_t channel, int32_t level) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    return NodeSet(*ch_, 0, cable, PropertyRequest::Filter::kTopology, KSPROPERTY_AUDIO_VOLUMELEVEL,
                   1, channel, level);
}

Result<int32_t> Connection::GetMasterVolume(uint32_t cable, int32_t channel) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    return NodeGet(*ch_, 0, cable, PropertyRequest::Filter::kTopology, KSPROPERTY_AUDIO_VOLUMELEVEL,
                   1, channel);
}

Status Connection::SetMasterMute(uint32_t cable, int32_t channel, bool mute) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    return NodeSet(*ch_, 0, cable, PropertyRequest::Filter::kTopology, KSPROPERTY_AUDIO_MUTE, 2,
                   channel, mute ? 1 : 0);
}

Result<bool> Connection::GetMasterMute(uint32_t cable, int32_t channel) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    auto r = NodeGet(*ch_, 0, cable, PropertyRequest::Filter::kTopology, KSPROPERTY_AUDIO_MUTE, 2,
                     channel);
    if (!r) return r.error();
    return r.value() != 0;
}

Result<Connection::ControlReply> Connection::DeviceControl(uint32_t code,
                                                           std::span<const std::byte> input,
                                                           uint32_t output_size) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    wire::Request r{};
    r.op = wire::kDeviceControl;
    r.arg[0] = code;
    r.arg[1] = output_size;
    auto a = ch_->Call(r, input);
    if (!a) return a.error();
    ControlReply reply;
    reply.status = a->reply.status;
    reply.output = std::move(a->payload);
    return reply;
}

Status Connection::Restart(bool force) {
    if (!ch_) return Error{0, ENOTCONN, "lwcabled: not connected"};
    wire::Request r{};
    r.op = wire::kRestart;
    r.arg[0] = force ? 1 : 0;
    auto a = ch_->Call(r, {});
    if (!a) return a.error();
    if (a->reply.status != 0) return DriverError("lwcabled: restart", a->reply.status);
    return Ok{};
}

}  // namespace lwcabled
