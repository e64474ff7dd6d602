// Desktop-API transport between an application and a Skype-style client:
// SOCK_SEQPACKET Unix sockets under $XDG_RUNTIME_DIR/skypeapi, one message per
// packet, synchronous sends that report refusal, and broadcasts to every peer of
// the other role. The wire format is described in docs/skype-api.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace skypeapi {

// One connection to a peer; never 0, never reused within a process.
using PeerId = std::uint64_t;

enum class Kind : std::uint8_t {
    kDiscover = 1,  // application -> client: "who is there?"
    kAttach = 2,    // client -> application: attach status in `value`
    kCopyData = 3,  // either way: one NUL-terminated UTF-8 text, `value` = dwData
    kResult = 4,    // answer to a sent message: `value` = the receiver's result
};

enum class Role { kApplication, kClient };

struct Message {
    Kind kind;
    PeerId from;          // the connection it arrived on
    std::uint32_t value;  // attach status or dwData
    std::string payload;  // bytes as sent (copy-data texts include their NUL)
};

// Answers a received message; the value goes back to a waiting sender.
using Handler = std::function<std::int64_t(const Message&)>;

inline constexpr std::size_t kMaxPayload = 64 * 1024;
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};

// $XDG_RUNTIME_DIR/skypeapi, or "" when XDG_RUNTIME_DIR is not set.
std::string ApiDirectory();

class Endpoint {
  public:
    // Binds "<dir>/app-<name>.sock" or "<dir>/client-<name>.sock"; an error when
    // the socket cannot be made.
    static common::Result<std::unique_ptr<Endpoint>> Create(Role role, std::string_view name);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const std::string& path() const { return path_; }

    // Runs the message loop on the calling thread until Quit(); tasks posted
    // before Quit() still run.
    void Run(const Handler& handler);
    // Any thread: stop the loop / run `task` on the loop thread.
    void Quit();
    void Post(std::function<void()> task);
    // Called on the loop thread when a peer's connection closes.
    void SetOnClosed(std::function<void(PeerId)> on_closed);
    // Called on the loop thread, once per episode, when the endpoint cannot
    // take new connections (the process is out of file descriptors); the
    // connections already open are served on.
    void SetOnTrouble(std::function<void(const std::string&)> on_trouble);

    // Connects to every listening peer of the other role and sends the message.
    // Returns how many peers accepted it; -1 when the directory is unusable.
    int Broadcast(Kind kind, std::uint32_t value, std::string_view payload);
    // Sends one message. Off the loop thread it waits up to `timeout` for the
    // peer's result and returns it (0: refused, gone or no answer). On the loop
    // thread it cannot wait, so it returns 1 when the message was written.
    std::int64_t Send(PeerId to, Kind kind, std::uint32_t value, std::string_view payload,
                      std::chrono::milliseconds timeout = kDefaultSendTimeout);
    bool IsConnected(PeerId peer) const;
    void Close(PeerId peer);
    bool OnLoopThread() const { return std::this_thread::get_id() == loop_thread_.load(); }

  private:
    struct Connection;
    Endpoint(Role role, std::string path, int listen_fd, int wake_fd);
    PeerId AddConnection(int fd);
    void DropConnection(PeerId peer);
    void Wake();
    // Takes one pending connection; at the descriptor limit it takes it with
    // the spare descriptor and closes it, so the listener does not stay readable.
    void AcceptOne();
    bool ReadOne(PeerId peer, const std::shared_ptr<Connection>& conn, const Handler& handler);

    Role role_;
    std::string path_;
    int listen_fd_;
    int wake_fd_;
    int spare_fd_;             // /dev/null, given up for a moment at the descriptor limit
    bool out_of_fds_ = false;  // loop thread only: the trouble has been reported
    std::chrono::steady_clock::time_point accept_after_{};  // loop thread only: backing off
    std::function<void(const std::string&)> on_trouble_;    // set before Run
    std::atomic<std::thread::id> loop_thread_{};

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable results_cv_;
    std::map<PeerId, std::shared_ptr<Connection>> connections_;
    std::set<std::pair<PeerId, std::uint32_t>> awaited_;
    std::map<std::pair<PeerId, std::uint32_t>, std::int64_t> results_;
    std::vector<std::function<void()>> tasks_;
    std::function<void(PeerId)> on_closed_;
    PeerId next_peer_ = 1;
    std::uint32_t next_seq_ = 1;
    bool quit_ = false;
};

}  // namespace skypeapi
