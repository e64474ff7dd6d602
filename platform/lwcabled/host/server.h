// The cable host: loads the driver, keeps its parameter store, serves clients on a socket.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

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
    // Sets everything up; false with `error` set when it cannot.
    bool Start(std::string* error);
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

    bool LoadDriver(std::string* error);
    void UnloadDriver();
    void SaveStore();
    void Accept();
    // At the descriptor limit: takes one waiting peer with the spare descriptor
    // and closes it, so the listening socket does not wake the loop for ever.
    void RefuseAtLimit(int error);
    void Serve(Client& c);
    void Drop(int fd);
    void ClosePins(Client& c);
    bool PeerAllowed(int fd, pid_t* pid, uid_t* uid);
    void Log(const std::string& text) const;

    HostOptions options_;
    std::string socket_dir_, socket_path_, lock_path_, store_path_;
    int listen_fd_ = -1, epoll_fd_ = -1, signal_fd_ = -1, lock_fd_ = -1;
    int spare_fd_ = -1;        // /dev/null, given up for a moment at the descriptor limit
    bool out_of_fds_ = false;  // the limit has been reported; cleared by the next accept
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace lwcabled
