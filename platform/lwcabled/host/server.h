// The cable host: loads the driver, keeps its parameter store, serves clients on a socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "lwcabled/protocol.h"
#include "portcls/host.h"
#include "portcls/pin_ring.h"

namespace lwcabled {

struct HostOptions {
    std::string runtime_dir;  // where "lwcable/socket" goes
    std::string state_dir;    // where "registry" goes
    bool system_mode = false;
    gid_t group = 0;  // system mode: peers of this group are served
    uint32_t fresh_cables = 2;
    int ready_fd = -1;
    bool verbose = false;
    bool stats = false;    // print the clock's lateness statistics on exit
    int report_beta = -1;  // tests: beta number reported to clients instead of the driver's
};

class Server {
  public:
    explicit Server(HostOptions options);
    ~Server();
    // Sets everything up; on an error nothing is left that a peer could reach.
    common::Status Start();
    // Serves until SIGTERM/SIGINT; returns the exit status.
    int Run();
    const std::string& socket_path() const { return socket_path_; }

  private:
    struct Pin {
        FILE_OBJECT* file = nullptr;
        std::unique_ptr<portcls::SharedRing> ring;
        PinRing pin_ring;
        uint32_t cable = 0;
    };
    struct Client {
        int fd = -1;
        pid_t pid = 0;
        uid_t uid = 0;
        std::map<uint32_t, std::unique_ptr<Pin>> pins;
        uint32_t next_handle = 1;
        FILE_OBJECT* control = nullptr;
    };

    // The answer to one request, filled in by its handler.
    struct Answer {
        wire::Reply reply{};
        uint8_t* out = nullptr;  // wire::kMaxReplyPayload bytes of reply payload
        int fds[2] = {-1, -1};   // descriptors passed with the reply
        int nfds = 0;
    };
    using Payload = std::span<const uint8_t>;

    common::Status MakeSocketDir();
    common::Status OpenStore();
    common::Status Listen();
    common::Status WatchEvents();
    common::Status LoadDriver();
    void UnloadDriver();
    void SaveStore();
    void Accept();
    // At the descriptor limit: takes one waiting peer with the spare descriptor
    // and closes it, so the listening socket does not wake the loop for ever.
    // Without a spare, stops listening until a client goes or a moment passes.
    void RefuseAtLimit(int error);
    void PauseListening();
    void ResumeListening();
    void Serve(Client& c);
    NTSTATUS Dispatch(Client& c, const wire::Request& req, Payload payload, Answer& a);
    // One handler per request type (wire::Op); each returns the reply's status.
    NTSTATUS OnHello(const wire::Request& req, Answer& a);
    NTSTATUS OnListCables(Answer& a);
    NTSTATUS OnOpenPin(Client& c, const wire::Request& req, Payload payload, Answer& a);
    NTSTATUS OnSetState(Client& c, const wire::Request& req);
    NTSTATUS OnSetFormat(Client& c, const wire::Request& req, Payload payload);
    NTSTATUS OnClosePin(Client& c, const wire::Request& req);
    NTSTATUS OnProperty(Client& c, const wire::Request& req, Payload payload, Answer& a);
    NTSTATUS OnDeviceControl(Client& c, const wire::Request& req, Payload payload, Answer& a);
    NTSTATUS OnRestart(const wire::Request& req);
    void SendAnswer(Client& c, const Answer& a);
    Pin* PinOf(Client& c, uint32_t handle);
    void Drop(int fd);
    void ClosePins(Client& c);
    bool PeerAllowed(int fd, pid_t* pid, uid_t* uid);
    void Log(const std::string& text) const;

    HostOptions options_;
    std::string socket_dir_, socket_path_, lock_path_, store_path_;
    int listen_fd_ = -1, epoll_fd_ = -1, signal_fd_ = -1, lock_fd_ = -1;
    int spare_fd_ = -1;           // /dev/null, given up for a moment at the descriptor limit
    bool out_of_fds_ = false;     // the limit has been reported; cleared by the next accept
    bool listen_paused_ = false;  // the listening socket is out of the epoll set for a moment
    std::chrono::steady_clock::time_point paused_since_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace lwcabled
