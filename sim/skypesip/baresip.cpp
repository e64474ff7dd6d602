// Child process, control connection and the two threads of BaresipUa.
#include "baresip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace skypesip {

namespace {

// Runs baresip as a child process and turns its two TCP byte streams into command replies and
// callbacks. Start writes the configuration, forks the child, connects and launches the reader
// threads. ReadLoop cuts the control stream into netstrings and parses each as JSON: a response
// goes to the Command waiting for its token, an event into a queue. ConsoleLoop adds SIP messages
// found in the console text to that same queue, and EventLoop hands the entries to the owner's
// callbacks one at a time. The replies, the queue and the state flags are shared under mutex_,
// with cv_ waking both kinds of waiter.
size_t SkipBlanks(std::string_view t, size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// A JSON string starting at t[i] == '"'; npos when it is not terminated.
size_t ReadString(std::string_view t, size_t i, std::string* out) {
    out->clear();
    for (++i; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"') return i + 1;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the very last character has nothing to escape, so the string counts as
        // unterminated.
        if (++i >= t.size()) return std::string_view::npos;
        switch (t[i]) {
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'u': {
                // i stands on the 'u' and the digits are at i+1 to i+4, so i+4 must still be
                // inside the text.
                if (i + 4 >= t.size()) return std::string_view::npos;
                unsigned v = 0;
                for (int k = 1; k <= 4; ++k) {
                    char h = t[i + k];
                    v = v * 16 + (h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                         : 0);
                }
                // Stops on the last digit; the loop's own ++i then steps past it.
                i += 4;
                if (v < 0x80) {
                    out->push_back(static_cast<char>(v));
                } else if (v < 0x800) {
                    out->push_back(static_cast<char>(0xC0 | (v >> 6)));
                    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                } else {
                    out->push_back(static_cast<char>(0xE0 | (v >> 12)));
                    out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                }
                break;
            }
            default:
                out->push_back(t[i]);
        }
    }
    return std::string_view::npos;
}

// Skips one value (nested objects and arrays included); npos when malformed.
size_t SkipValue(std::string_view t, size_t i, std::string* scalar) {
    i = SkipBlanks(t, i);
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"') return ReadString(t, i, scalar);
    // Braces and brackets share one depth count: in {"a":[1]} it goes 1, 2, 1, 0 and the index
    // after the last brace is returned. *scalar is not touched, so ParseJsonObject stores such a
    // member with an empty value.
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        std::string ignored;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                // Strings are read as a whole so that a bracket inside quoted text does not change
                // the depth.
                i = ReadString(t, i, &ignored);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return std::string_view::npos;
    }
    size_t start = i;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n')
        ++i;
    // Nothing before the delimiter, as in {"a":}, is no value.
    if (i == start) return std::string_view::npos;
    *scalar = std::string(t.substr(start, i - start));
    return i;
}

// A TCP connection to "ADDR:PORT"; -1 when it cannot be made.
int ConnectLoopback(const std::string& listen) {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    // inet_pton takes a numeric IPv4 address only; a host name such as "localhost" fails here.
    if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
    // Close-on-exec keeps this connection out of any child process that is started later.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Limits both an unfinished line in Feed and the body of an open message in Line, so console text
// without newlines or closing quotes cannot grow memory without end.
constexpr size_t kLongestMessage = 64 * 1024;  // a SIP MESSAGE over UDP is far shorter

}  // namespace

// Chunk borders may fall anywhere: line_ keeps an unfinished line and open_ an unfinished message
// until a later call. Characters beyond the limit are dropped up to the next newline.
std::vector<ConsoleMessages::Message> ConsoleMessages::Feed(std::string_view chunk) {
    std::vector<Message> out;
    for (char c : chunk) {
        if (c != '\n') {
            if (line_.size() < kLongestMessage) line_ += c;
            continue;
        }
        Line(std::move(line_), &out);
        // A moved-from string has an unspecified value, so it is emptied explicitly before the
        // next line is collected.
        line_.clear();
    }
    return out;
}

// Works in two states. Without an open message, only a line of the form sip:bob@host: "hi" starts
// one, giving peer sip:bob@host and the rest hi" as the body so far. With one open, the line is
// appended whatever it looks like, after the newline that Feed removed.
void ConsoleMessages::Line(std::string line, std::vector<Message>* out) {
    // The menu starts its lines with a carriage return over its prompt.
    while (!line.empty() && (line.front() == '\r' || line.back() == '\r')) {
        if (line.front() == '\r') line.erase(0, 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (open_) {
        open_->body += '\n';
        open_->body += line;
    } else {
        // The separator includes the blank and the quote, so the colon in "sip:" or before a port
        // does not match. A blank ahead of it means the line is not a bare URI followed by text.
        size_t sep = line.find(": \"");
        if (!(line.starts_with("sip:") || line.starts_with("sips:")) || sep == std::string::npos ||
            line.find(' ') < sep)
            return;  // any other text of the menu
        open_ = Message{line.substr(0, sep), line.substr(sep + 3)};
    }
    // A quote ends the message only as the last character of a line; quotes elsewhere stay in the
    // body. A one-line message is opened and completed in the same call.
    if (open_->body.ends_with('"')) {
        open_->body.pop_back();
        out->push_back(std::move(*open_));
        open_.reset();
    } else if (open_->body.size() > kLongestMessage) {
        open_.reset();  // no closing quote: not a message after all
    }
}

// Walks the members with one index that each helper moves forward. Text after the closing brace
// makes the whole input invalid.
std::optional<JsonObject> ParseJsonObject(std::string_view t) {
    JsonObject out;
    size_t i = SkipBlanks(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    i = SkipBlanks(t, i + 1);
    if (i < t.size() && t[i] == '}')
        return SkipBlanks(t, i + 1) == t.size() ? std::optional(out) : std::nullopt;
    while (true) {
        std::string key, value;
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        i = ReadString(t, i, &key);
        if (i == std::string_view::npos) return std::nullopt;
        i = SkipBlanks(t, i);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = SkipValue(t, i + 1, &value);
        if (i == std::string_view::npos) return std::nullopt;
        // A repeated key keeps its last value.
        out[key] = value;
        i = SkipBlanks(t, i);
        if (i < t.size() && t[i] == ',') {
            // The next round insists on a quote, so a trailing comma as in {"a":1,} is rejected.
            i = SkipBlanks(t, i + 1);
            continue;
        }
        if (i < t.size() && t[i] == '}') break;
        return std::nullopt;
    }
    if (SkipBlanks(t, i + 1) != t.size()) return std::nullopt;
    return out;
}

std::string JsonQuote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string NewestReceivedDump(const std::string& folder) {
    namespace fs = std::filesystem;
    std::string best;
    fs::file_time_type best_time{};
    std::error_code ec;
    // With the error code overload a missing or unreadable folder gives an empty iteration, and so
    // "" as the result.
    for (const auto& f : fs::directory_iterator(folder, ec)) {
        if (!f.path().filename().string().ends_with("-dec.wav")) continue;
        auto t = f.last_write_time(ec);
        // The first match is taken without comparing times, because the file clock's epoch may lie
        // later than the file's own time.
        if (best.empty() || t > best_time) {
            best = f.path().string();
            best_time = t;
        }
    }
    return best;
}

std::string ClaimDumps(const std::string& folder, const std::string& name) {
    namespace fs = std::filesystem;
    std::string oldest;  // the stamp sorts as the time does
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder, ec)) {
        std::string n = f.path().filename().string();
        if (n.starts_with("dump-") && n.ends_with("-dec.wav") && (oldest.empty() || n < oldest))
            oldest = n;
    }
    if (oldest.empty()) return "";
    const std::string stem = oldest.substr(0, oldest.size() - 8);
    // The UA keeps writing the open files under their new names.
    std::string dec = folder + "/" + name + "-dec.wav";
    if (std::rename((folder + "/" + oldest).c_str(), dec.c_str()) != 0) return "";
    std::rename((folder + "/" + stem + "-enc.wav").c_str(),
                (folder + "/" + name + "-enc.wav").c_str());
    return dec;
}

// Consumes nothing unless a whole netstring is there, so the caller can append more bytes and try
// again. For "5:hello," the colon is at 1 and the length is 5, so 1 + 1 + 5 + 1 = 8 bytes are
// needed and erased.
int TakeNetstring(std::string* buffer, std::string* out) {
    size_t colon = buffer->find(':');
    if (colon == std::string::npos) {
        // Only digits may come before the colon, and not too many of them.
        bool digits = buffer->find_first_not_of("0123456789") == std::string::npos;
        // An empty buffer counts as digits only and is simply incomplete.
        return digits && buffer->size() < 10 ? 0 : -1;
    }
    // At most nine digits, so the length cannot exceed 999999999 and stoul cannot overflow.
    if (colon == 0 || colon > 9 || buffer->find_first_not_of("0123456789") != colon) return -1;
    size_t len = std::stoul(buffer->substr(0, colon));
    if (buffer->size() < colon + 1 + len + 1) return 0;
    if ((*buffer)[colon + 1 + len] != ',') return -1;
    *out = buffer->substr(colon + 1, len);
    buffer->erase(0, colon + 1 + len + 1);
    return 1;
}

void SkipToNextNetstring(std::string* buffer) {
    const std::string& b = *buffer;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 1; i < b.size(); ++i) {
        if (!digit(b[i]) || digit(b[i - 1])) continue;
        size_t j = i;
        while (j < b.size() && j - i < 10 && digit(b[j])) ++j;
        // Every frame of the UA holds one JSON object.
        bool start =
            j == b.size() || (j - i < 10 && b[j] == ':' && (j + 1 == b.size() || b[j + 1] == '{'));
        if (start) {
            buffer->erase(0, i);
            return;
        }
    }
    buffer->clear();
}

BaresipUa::BaresipUa(std::function<void(const JsonObject&)> on_event, std::function<void()> on_exit)
    : on_event_(std::move(on_event)), on_exit_(std::move(on_exit)) {
    // Started in the body because events_ is declared before mutex_, cv_ and queue_, which the
    // thread uses at once. This thread lasts for the object's lifetime, across any number of Start
    // and Stop calls.
    events_ = std::thread([this] { EventLoop(); });
}

BaresipUa::~BaresipUa() {
    Stop();
    EndEvents();
}

void BaresipUa::EndEvents() {
    {
        std::lock_guard lock(mutex_);
        stop_events_ = true;
    }
    cv_.notify_all();
    if (events_.joinable()) events_.join();
}

bool BaresipUa::running() const {
    std::lock_guard lock(mutex_);
    return !gone_;
}

std::string RtpPortsLine() {
    return "rtp_ports " + std::to_string(kRtpFirstPort) + "-" + std::to_string(kRtpLastPort) + "\n";
}

int ListenPort(std::string_view listen) {
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string_view digits = listen.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != digits.npos)
        return -1;
    int port = std::atoi(std::string(digits).c_str());
    return port >= 1 && port <= 65535 ? port : -1;
}

namespace {

// The UA cannot listen twice on one port, and fails then with nothing to say which.
common::Status CheckPorts(const UaOptions& o) {
    std::vector<std::pair<std::string, int>> ports;
    int ctrl = ListenPort(o.ctrl_listen);
    if (ctrl < 0) return common::Error{"bad control address \"" + o.ctrl_listen + "\""};
    ports.emplace_back("control port", ctrl);
    if (!o.console_listen.empty()) {
        int console = ListenPort(o.console_listen);
        if (console < 0) return common::Error{"bad console address \"" + o.console_listen + "\""};
        ports.emplace_back("console port", console);
    }
    // SIP takes its port and the one above it (TLS).
    for (size_t at = 0; at < o.config.size();) {
        size_t end = o.config.find('\n', at);
        if (end == std::string::npos) end = o.config.size();
        std::string_view line(o.config.data() + at, end - at);
        if (line.starts_with("sip_listen ")) {
            int sip = ListenPort(line.substr(11));
            if (sip > 0) {
                ports.emplace_back("SIP port", sip);
                ports.emplace_back("SIP TLS port", sip + 1);
            }
        }
        at = end + 1;
    }
    for (size_t i = 0; i < ports.size(); ++i)
        for (size_t j = i + 1; j < ports.size(); ++j)
            if (ports[i].second == ports[j].second)
                return common::Error{"the user agent's " + ports[i].first + " and " +
                                     ports[j].first + " are both " +
                                     std::to_string(ports[i].second) + ": they must differ"};
    return common::Ok{};
}
}  // namespace

common::Status BaresipUa::Start(const UaOptions& o) {
    Stop();
    if (common::Status ports = CheckPorts(o); !ports) return ports;
    // The accounts file may hold a SIP password: the folder and its files are the user's only.
    std::error_code ec;
    std::filesystem::create_directories(o.dir, ec);
    std::filesystem::permissions(o.dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    for (auto [name, text] :
         {std::pair{"config", &o.config}, {"accounts", &o.accounts}, {"contacts", &o.contacts}}) {
        std::string path = o.dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
                  write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
        if (fd >= 0) close(fd);
        if (!ok) return common::Error{"cannot write " + path};
    }
    std::string log = o.dir + "/baresip.log";
    // The log of a UA that went away stays beside the new one's.
    std::filesystem::rename(log, log + ".1", ec);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return common::Error{std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        // The UA ends with skypesip, even when skypesip is killed. The signal comes when the
        // thread that forked ends: every thread that starts a UA lives until the UAs are
        // stopped. A parent gone before the request took effect is seen as a new parent.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        // A signal to skypesip's process group (a terminal's Ctrl-C, a supervisor's stop) is
        // skypesip's to handle: a UA that took it too could go first and be started again
        // while skypesip shuts down.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        for (const auto& e : o.environment) putenv(const_cast<char*>(e.c_str()));
        execlp(o.binary.c_str(), o.binary.c_str(), "-f", o.dir.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    // The UA listens on its control port once it is ready; its console opens before that.
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return common::Error{"baresip exited at start (see " + log + ")"};
        }
        fd_ = ConnectLoopback(o.ctrl_listen);
        if (fd_ < 0) usleep(25000);
    }
    if (fd_ < 0) {
        Stop();
        return common::Error{"baresip's control port " + o.ctrl_listen + " did not open (see " +
                             log + ")"};
    }
    if (!o.console_listen.empty() && (console_fd_ = ConnectLoopback(o.console_listen)) < 0) {
        Stop();
        return common::Error{"baresip's console port " + o.console_listen + " did not open (see " +
                             log + ")"};
    }
    {
        std::lock_guard lock(mutex_);
        gone_ = false;
        stopping_ = false;
    }
    reader_ = std::thread([this] { ReadLoop(); });
    if (console_fd_ >= 0) console_ = std::thread([this] { ConsoleLoop(); });
    return common::Ok{};
}

void BaresipUa::Stop() {
    bool went;  // the UA closed its connection: its process is ending by itself
    {
        std::lock_guard lock(mutex_);
        went = gone_ && !stopping_;
        stopping_ = true;
    }
    for (int fd : {fd_, console_fd_})
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (console_.joinable()) console_.join();
    for (int fd : {fd_, console_fd_})
        if (fd >= 0) close(fd);
    fd_ = console_fd_ = -1;
    if (pid_ > 0) {
        int status;
        ended_.clear();
        // How a UA that went by itself ended, for whoever reports it; its connection closes a
        // moment before it can be waited for.
        pid_t r = 0;
        for (int i = 0; i < (went ? 50 : 1) && (r = waitpid(pid_, &status, WNOHANG)) == 0; ++i)
            if (went) usleep(10000);
        if (r == pid_) {
            ended_ = WIFSIGNALED(status)
                         ? "killed by signal " + std::to_string(WTERMSIG(status))
                         : "exited with status " + std::to_string(WEXITSTATUS(status));
            pid_ = -1;
        }
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    std::lock_guard lock(mutex_);
    gone_ = true;
}

UaReply BaresipUa::Command(const std::string& command, const std::string& params,
                           std::chrono::milliseconds timeout) {
    std::lock_guard one(send_mutex_);
    std::string token;
    {
        std::lock_guard lock(mutex_);
        if (gone_) return {false, "the user agent is not running", {}};
        token = "t" + std::to_string(next_token_++);
        waiting_token_ = token;
        reply_.reset();
        during_.clear();
    }
    std::string body = "{\"command\":" + JsonQuote(command) + ",\"params\":" + JsonQuote(params) +
                       ",\"token\":" + JsonQuote(token) + "}";
    std::string frame = std::to_string(body.size()) + ":" + body + ",";
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return {false, "the user agent's control connection failed", {}};
    std::unique_lock lock(mutex_);
    const bool replied = cv_.wait_for(lock, timeout, [&] { return reply_.has_value() || gone_; });
    waiting_token_.clear();
    if (!replied) return {false, "the user agent did not answer " + command, {}};
    if (!reply_) return {false, "the user agent went away", {}};
    UaReply reply = std::move(*reply_);
    reply.events = std::move(during_);
    return reply;
}

void BaresipUa::ReadLoop() {
    std::string buffer, frame;
    char chunk[4096];
    // Only the end of the connection means the UA has gone: a frame split across reads waits
    // for its rest, and a malformed one is skipped.
    while (true) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        int r;
        while ((r = TakeNetstring(&buffer, &frame)) != 0) {
            if (r < 0) {
                std::fprintf(stderr, "skypesip: a malformed frame from the user agent skipped\n");
                SkipToNextNetstring(&buffer);
                // The reply awaited may be in what was skipped: the command fails now rather
                // than at its timeout.
                std::lock_guard lock(mutex_);
                if (!waiting_token_.empty() && !reply_) {
                    reply_ = UaReply{false, "the user agent sent a malformed reply", {}};
                    cv_.notify_all();
                }
                continue;
            }
            auto obj = ParseJsonObject(frame);
            if (!obj) {
                std::fprintf(stderr, "skypesip: a malformed object from the user agent skipped\n");
                continue;
            }
            std::lock_guard lock(mutex_);
            if ((*obj)["response"] == "true") {
                if (!waiting_token_.empty() && (*obj)["token"] == waiting_token_) {
                    reply_ = UaReply{(*obj)["ok"] == "true", (*obj)["data"], {}};
                    cv_.notify_all();
                }
            } else if ((*obj)["event"] == "true") {
                if (!waiting_token_.empty() && !reply_) during_.push_back(*obj);
                queue_.push_back(std::move(*obj));
                cv_.notify_all();
            }
        }
    }
    Gone();
}

void BaresipUa::ConsoleLoop() {
    // Lives as long as the connection, so half a message never carries over to the next UA.
    ConsoleMessages parser;
    char chunk[4096];
    while (true) {
        ssize_t n = recv(console_fd_, chunk, sizeof chunk, 0);
        if (n <= 0) break;  // the control connection's end reports the UA gone
        auto messages = parser.Feed(std::string_view(chunk, static_cast<size_t>(n)));
        if (messages.empty()) continue;
        std::lock_guard lock(mutex_);
        for (auto& m : messages)
            queue_.push_back(
                JsonObject{{"type", "(message)"}, {"peeruri", m.peer}, {"body", m.body}});
        cv_.notify_all();
    }
}

void BaresipUa::Gone() {
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        gone_ = true;
        // An end brought about by Stop is not reported through on_exit_.
        if (stopping_) return;
        queue_.push_back(JsonObject{{"type", "(exit)"}});
    }
    cv_.notify_all();
}

void BaresipUa::EventLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return stop_events_ || !queue_.empty(); });
        // Stops only once the queue is empty, so pending events are still delivered.
        if (queue_.empty()) return;
        JsonObject e = std::move(queue_.front());
        queue_.pop_front();
        // Callbacks run without the lock, so they can call running or Command while the reader
        // goes on delivering replies.
        lock.unlock();
        if (e["type"] == "(exit)") {
            if (on_exit_) on_exit_();
        } else if (on_event_) {
            on_event_(e);
        }
        lock.lock();
    }
}

}  // namespace skypesip
