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

namespace skypesim {

// Splits a line into words; "double quoted" words may hold blanks, \" and \\.
// False with `error` set on an unterminated quote.
bool Tokenize(const std::string& line, std::vector<std::string>* words, std::string* error);

class ScenarioRunner {
  public:
    ScenarioRunner(SimClient& client, std::string base_dir);
    // Runs one command. False with `error` set when it is malformed or an
    // expectation fails.
    bool RunLine(const std::string& line, std::string* error);
    // Runs a whole script; stops at the first failure, reported as "<name>:<line>: ...".
    bool RunScript(std::istream& in, const std::string& name, std::string* error);
    bool started() const { return started_; }
    void set_attendant_log(std::string path) { attendant_log_ = std::move(path); }
    bool EnsureStarted(std::string* error);
    // A flag (set from a signal handler) that cuts every wait short and stops
    // the script before its next line.
    void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
    bool Stopped() const { return stop_ && stop_->load(); }

  private:
    bool Setup(const std::vector<std::string>& w, std::string* error, bool* handled);
    bool Action(const std::vector<std::string>& w, std::string* error);
    bool LoadSound(const std::vector<std::string>& w, std::size_t at, Samples* out,
                   std::string* error);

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
