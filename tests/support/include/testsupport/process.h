// A real child process for tests: started with its own arguments and environment, its
// standard output and error captured, stopped (or killed) at the latest when the object
// goes away, together with any children it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct ProcessOptions {
    // "NAME=value" sets, "NAME" alone unsets; applied over this process's environment.
    std::vector<std::string> env = {};
    // Start from an empty environment instead of this process's one.
    bool clean_env = false;
    std::filesystem::path cwd = {};     // working directory; empty: this process's one
    std::filesystem::path output = {};  // stdout and stderr go here; empty: captured in memory
    std::string input = {};             // written to standard input (then closed)
    // Standard error kept apart from standard output, for ErrorOutput().
    bool separate_errors = false;
};

class Process {
  public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] (a path, or a bare name looked up in PATH) with the rest as
    // arguments; false (and error()) when it could not be started.
    [[nodiscard]] bool Start(std::vector<std::string> argv, ProcessOptions options = {});
    // Wait's answer when the process can no longer be waited for (something else reaped
    // it); error() says why. Its group is then never signalled.
    static constexpr int kLost = -2;
    // Exit status (128 + signal when killed by one), -1 when it has not ended within
    // `limit` (it keeps running then), or kLost.
    int Wait(std::chrono::milliseconds limit = 60s);
    // SIGTERM, then SIGKILL when it has not ended within `grace`; returns as Wait does.
    int Stop(std::chrono::milliseconds grace = 10s);
    void Kill();
    bool Running();
    // Everything the process wrote to standard output and error so far (only standard
    // output with separate_errors).
    std::string Output() const;
    // What it wrote to standard error, with separate_errors.
    std::string ErrorOutput() const;
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

  private:
    void Reset() noexcept;

    pid_t pid_ = -1;
    int output_fd_ = -1;  // memory file or the output file, for Output()
    int error_fd_ = -1;   // memory file for ErrorOutput()
    int status_ = -1;     // exit status once reaped
    std::string error_;
};

struct RunResult {
    int status = -1;     // as Process::Wait reports it
    std::string output;  // standard output and error together (output only, with separate_errors)
    std::string errors;  // standard error, with separate_errors
};

// Where a program named without a folder is found in PATH; empty when it is not.
std::filesystem::path FindProgram(std::string_view name);

// Runs a program to its end (killed after `limit`) and returns its status and output.
RunResult RunProgram(std::vector<std::string> argv, ProcessOptions options = {},
                     std::chrono::milliseconds limit = 120s);

}  // namespace testsupport
