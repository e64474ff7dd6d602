// Test fixture: starts a private `lwcabled` in a temporary directory and stops it again.
// Link the target `lwcabled_testing`; the host binary is found at build time (or $LWCABLED).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lwcabled/client.h"

namespace lwcabled::testing {

struct HostOptions {
    uint32_t cables = 2;  // "Number of cables" of a fresh parameter store
    std::vector<std::string> extra_args;
};

// One running host with its own runtime and state directories under a fresh temporary
// directory. The destructor sends SIGTERM, waits for the host and removes the directory.
class TestHost {
  public:
    static Result<std::unique_ptr<TestHost>> Start(const HostOptions& options = {});
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    const std::string& dir() const { return dir_; }                  // the temporary root
    const std::string& runtime_dir() const { return runtime_dir_; }  // its XDG_RUNTIME_DIR
    const std::string& state_dir() const { return state_dir_; }      // parameter store folder
    const std::string& socket_path() const { return socket_path_; }
    pid_t pid() const { return pid_; }

    Result<Connection> Connect() const { return Connection::Connect(socket_path_); }
    // Environment lines for child processes that should use this host:
    // "LWCABLE_SOCKET=...", "XDG_RUNTIME_DIR=...".
    std::vector<std::string> Environment() const;
    // Stops the host: SIGTERM, and SIGKILL (reported on stderr) if it has not ended within
    // `grace`; returns its exit status as waitpid reports it.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // Starts it again on the same directories (the parameter store is kept).
    Status Restart();

  private:
    TestHost() = default;
    Status Launch();

    HostOptions options_;
    std::string dir_, runtime_dir_, state_dir_, socket_path_;
    pid_t pid_ = -1;
};

// Path of the lwcabled binary used by TestHost.
std::string HostBinary();

}  // namespace lwcabled::testing
