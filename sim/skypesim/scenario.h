// The scenario language of skypesim: one command a line, run in order; the same
// commands are typed in interactive mode. See docs/skypesim.md.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "client.h"
#include "common/result.h"

namespace skypesim {

// Splits a line into words; "double quoted" words may hold blanks, \" and \\.
// An error on an unterminated quote.
common::Result<std::vector<std::string>> Tokenize(const std::string& line);

class ScenarioRunner {
  public:
    ScenarioRunner(SimClient& client, std::string base_dir);
    // Runs one command; an error when it is malformed or an expectation fails.
    common::Status RunLine(const std::string& line);
    // Runs a whole script; stops at the first failure, reported as "<name>:<line>: ...".
    common::Status RunScript(std::istream& in, const std::string& name);
    bool started() const { return started_; }
    void set_attendant_log(std::string path) { attendant_log_ = std::move(path); }
    common::Status EnsureStarted();
    // A flag (set from a signal handler) that cuts every wait short and stops
    // the script before its next line.
    void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
    bool Stopped() const { return stop_ && stop_->load(); }

  private:
    // A command that sets the world up: true when it was one.
    common::Result<bool> Setup(const std::vector<std::string>& w);
    common::Status Action(const std::vector<std::string>& w);
    common::Result<Samples> LoadSound(const std::vector<std::string>& w, std::size_t at);

    // Sleeps in short slices; false when stopped first.
    bool Nap(std::chrono::milliseconds duration) const;
    // The client's wait, cut short when stopped (then false).
    bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

    SimClient& client_;
    const std::atomic<bool>* stop_ = nullptr;
    std::string base_dir_;
    std::string attendant_log_;
    bool started_ = false;
    std::size_t command_cursor_ = 0;  // expectations on commands move forward
    std::size_t status_cursor_ = 0;   // and so do waits on call statuses
    std::size_t log_cursor_ = 0;
    std::size_t sms_cursor_ = 0;
    std::string last_partner_;
};

}  // namespace skypesim
