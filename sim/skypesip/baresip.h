// baresip as a child process driven over its TCP control interface (ctrl_tcp): JSON objects
// in netstrings, a response to each command and UA events in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skypesip {

using JsonObject = std::map<std::string, std::string>;

// The top-level members of one JSON object: strings unescaped, true/false/null and numbers as
// written; nested objects and arrays are skipped. nullopt when the text is not a JSON object.
std::optional<JsonObject> ParseJsonObject(std::string_view text);
std::string JsonQuote(std::string_view s);

// Takes one netstring ("12:{...},") off the front of `buffer`. 1: `out` set; 0: incomplete;
// -1: malformed (the stream cannot be trusted any more).
int TakeNetstring(std::string* buffer, std::string* out);

struct UaOptions {
    std::string binary = "baresip";
    std::string dir;                       // configuration folder; written by Start
    std::string config;                    // "config" file text
    std::string accounts;                  // "accounts" file text
    std::string contacts;                  // "contacts" file text
    std::string ctrl_listen;               // "127.0.0.1:PORT" of ctrl_tcp, as written in `config`
    std::vector<std::string> environment;  // extra "NAME=value" for the child
};

struct UaReply {
    bool ok = false;   // the UA ran the command
    std::string data;  // its text, or why it failed
};

class BaresipUa {
  public:
    // Events ("type", "id", "peeruri", "param", ...) come on a thread of their own, in order;
    // `on_exit` when the UA has gone (its control connection closed or broke).
    BaresipUa(std::function<void(const JsonObject&)> on_event, std::function<void()> on_exit);
    ~BaresipUa();
    BaresipUa(const BaresipUa&) = delete;
    BaresipUa& operator=(const BaresipUa&) = delete;

    // Writes the configuration, starts the UA and connects to its control port.
    bool Start(const UaOptions& options, std::string* error);
    void Stop();
    bool running() const;
    pid_t pid() const { return pid_; }

    // One long command ("accept", "dial", "callfind" ...); waits for its response.
    UaReply Command(const std::string& command, const std::string& params = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    void ReadLoop();
    void EventLoop();
    void Gone();

    std::function<void(const JsonObject&)> on_event_;
    std::function<void()> on_exit_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_, events_;
    std::mutex send_mutex_;  // one command at a time

    mutable std::mutex mutex_;  // everything below
    std::condition_variable cv_;
    std::optional<UaReply> reply_;
    std::string waiting_token_;
    std::deque<JsonObject> queue_;
    bool gone_ = true, stop_events_ = false, stopping_ = false;
    unsigned next_token_ = 1;
};

}  // namespace skypesip
