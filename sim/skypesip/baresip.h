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

#include "common/result.h"

namespace skypesip {

using JsonObject = std::map<std::string, std::string>;

// The top-level members of one JSON object: strings unescaped, true/false/null and numbers as
// written; nested objects and arrays are skipped. nullopt when the text is not a JSON object.
std::optional<JsonObject> ParseJsonObject(std::string_view text);
std::string JsonQuote(std::string_view s);

// Takes one netstring ("12:{...},") off the front of `buffer`. 1: `out` set; 0: incomplete;
// -1: malformed (the stream cannot be trusted any more).
int TakeNetstring(std::string* buffer, std::string* out);
// After a framing error: drops the front of `buffer` up to where the next frame of the UA may
// start (a length, a colon and a JSON object; or the start of one at the end), all of it if
// there is none.
void SkipToNextNetstring(std::string* buffer);

// The newest of the UA's dumps of received call audio ("...-dec.wav") in `folder`; "" if none.
std::string NewestReceivedDump(const std::string& folder);

// The UA names its dumps of a call by the second the call's audio started
// ("dump-2027-01-04-10-20-30-dec.wav" and "...-enc.wav"): a second call starting in that second
// would write into them. Renames the oldest pair still so named to "<name>-dec.wav" and
// "<name>-enc.wav", so that the next call's dumps are files of their own; the new "-dec" path, or
// "" when there is none to take.
std::string ClaimDumps(const std::string& folder, const std::string& name);

// Follows the UA's console text for the lines the menu prints on a SIP MESSAGE,
// `\rsip:bob@host: "text"` (a text with line breaks spans lines).
class ConsoleMessages {
  public:
    struct Message {
        std::string peer, body;
    };
    // The messages completed by `chunk`.
    std::vector<Message> Feed(std::string_view chunk);

  private:
    void Line(std::string line, std::vector<Message>* out);
    std::string line_;
    std::optional<Message> open_;  // a message whose closing quote has not come yet
};

// The UDP ports a UA takes for a call's RTP, and RTCP on the port above. baresip's default range
// takes in the kernel's ephemeral ports (32768 up), where skypesip chooses its UAs' control and
// console ports and the placed calls' SIP ports: a UA's RTP could take one first.
inline constexpr int kRtpFirstPort = 10000, kRtpLastPort = 19998;
// The configuration line for them.
std::string RtpPortsLine();

// The port of "ADDR:PORT": digits only, 1..65535; -1 when there is none.
int ListenPort(std::string_view listen);

struct UaOptions {
    std::string binary = "baresip";
    std::string dir;          // configuration folder; written by Start
    std::string config;       // "config" file text
    std::string accounts;     // "accounts" file text
    std::string contacts;     // "contacts" file text
    std::string ctrl_listen;  // "127.0.0.1:PORT" of ctrl_tcp, as written in `config`
    // "127.0.0.1:PORT" of the cons module, as written in `config`; "" = none. ctrl_tcp does not
    // report SIP MESSAGEs; the menu prints them to the UI, which cons carries.
    std::string console_listen;
    std::vector<std::string> environment;  // extra "NAME=value" for the child
};

struct UaReply {
    bool ok = false;   // the UA ran the command
    std::string data;  // its text, or why it failed
    // The events the UA sent between the command and its reply (also delivered as usual): what
    // the command set off at once.
    std::vector<JsonObject> events;
};

class BaresipUa {
  public:
    // Events ("type", "id", "peeruri", "param", ...) come on a thread of their own, in order; a
    // SIP MESSAGE as {"type": "(message)", "peeruri", "body"};
    // `on_exit` when the UA has gone (its control connection closed). A malformed frame from
    // a UA still connected is reported on stderr and skipped.
    BaresipUa(std::function<void(const JsonObject&)> on_event, std::function<void()> on_exit);
    ~BaresipUa();
    BaresipUa(const BaresipUa&) = delete;
    BaresipUa& operator=(const BaresipUa&) = delete;

    // Writes the configuration, starts the UA and connects to its control port.
    [[nodiscard]] common::Status Start(const UaOptions& options);
    void Stop();
    // Delivers the events still queued and ends their thread; none come after it.
    void EndEvents();
    bool running() const;
    pid_t pid() const { return pid_; }
    // How the last UA ended when it went by itself ("killed by signal 11"); "" if unknown. Set
    // by Stop.
    const std::string& ended() const { return ended_; }

    // One long command ("accept", "dial", "callfind" ...); waits for its response.
    UaReply Command(const std::string& command, const std::string& params = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    void ReadLoop();
    void ConsoleLoop();
    void EventLoop();
    void Gone();

    std::function<void(const JsonObject&)> on_event_;
    std::function<void()> on_exit_;
    pid_t pid_ = -1;
    int fd_ = -1, console_fd_ = -1;
    std::thread reader_, console_, events_;
    std::mutex send_mutex_;  // one command at a time

    mutable std::mutex mutex_;  // everything below
    std::condition_variable cv_;
    std::optional<UaReply> reply_;
    std::string waiting_token_;
    std::vector<JsonObject> during_;  // events while waiting_token_ awaits its reply
    std::deque<JsonObject> queue_;
    bool gone_ = true, stop_events_ = false, stopping_ = false;
    unsigned next_token_ = 1;
    std::string ended_;  // by the thread that stops and starts the UA
};

}  // namespace skypesip
