// skypesip with real SIP user agents on the loopback interface: a private cable host, skypesip
// and its baresip, a second baresip as the caller (and a third as a called party), and this
// test as the application on the Skype API.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baresip.h"
#include "lwcabled_fixture.h"
#include "skypeapi/skypeapi.h"
#include "sound.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Tests a port by binding a short-lived socket to it on 127.0.0.1. `type` matters because UDP and
// TCP have separate port spaces. The socket is closed at once, so the answer holds only for the
// moment of the call and reserves nothing. When no socket can be made, bind fails on -1 and the
// port counts as taken.
bool PortFree(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// A block of 50 loopback ports for one test's UAs: each UA takes base + 10k for SIP (and the
// port above it for TLS) and base + 10k + 5 for its control socket. Tests run in parallel
// processes, so the blocks start from the process id and skip ports in use; a block is claimed
// by binding base + 9, which no UA takes, for as long as the test runs: two tests that found
// the same block free before either UA bound it took it both.
constexpr int kFirstBlockPort = 20000, kBlocks = 128;
int FreePortBlock() {
    // Below the kernel's ephemeral ports (32768 up), which any TCP connection may take; the
    // tests of the whole chain take 26400 up.
    for (int i = 0; i < kBlocks; ++i) {
        const int base = kFirstBlockPort + (getpid() + i) % kBlocks * 50;
        int claim = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(base + 9));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool free = bind(claim, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        for (int k = 0; k < 50 && free; k += 10)
            for (int d : {0, 1, 5})
                free = free && PortFree(SOCK_DGRAM, base + k + d) &&
                       PortFree(SOCK_STREAM, base + k + d);
        if (free) return base;  // the claim stays open until the test process ends
        close(claim);
    }
    return kFirstBlockPort;
}

// A UA's RTP takes no SIP port of a test (this file's blocks, the whole chain's above them up to
// the ephemeral ports) and no port skypesip asks the kernel for: a UA that found its port taken
// would not start.
TEST(SkypeSipPorts, RtpPortsMeetNoPortTheTestsOrSkypesipClaim) {
    const int rtcp_last = skypesip::kRtpLastPort + 1;
    EXPECT_LT(rtcp_last, kFirstBlockPort);
    EXPECT_GE(skypesip::kRtpFirstPort, 1024);
    std::istringstream range(testsupport::ReadFile("/proc/sys/net/ipv4/ip_local_port_range"));
    int low = 0, high = 0;
    ASSERT_TRUE(range >> low >> high);
    EXPECT_TRUE(rtcp_last < low || skypesip::kRtpFirstPort > high) << low << "-" << high;
}

// The application side of the Skype API: attaches, sends commands, keeps every text.
class ApiApp {
  public:
    bool Attach(std::string* error) {
        auto made = skypeapi::Endpoint::Create(skypeapi::Role::kApplication,
                                               "test-" + std::to_string(getpid()));
        if (!made) {
            *error = made.error().message;
            return false;
        }
        ep_ = std::move(*made);
        loop_ = std::thread([this] {
            ep_->Run([this](const skypeapi::Message& m) -> std::int64_t {
                std::lock_guard lock(mutex_);
                if (m.kind == skypeapi::Kind::kAttach && m.value == 0) client_ = m.from;
                if (m.kind == skypeapi::Kind::kCopyData) texts_.push_back(m.payload.c_str());
                cv_.notify_all();
                return 1;
            });
        });
        for (int i = 0; i < 100 && !attached(); ++i) {
            ep_->Broadcast(skypeapi::Kind::kDiscover, 0, {});
            (void)WaitUntil([&] { return attached(); }, 200ms);
        }
        if (!attached()) *error = "skypesip did not attach";
        return attached();
    }
    ~ApiApp() {
        if (ep_) ep_->Quit();
        if (loop_.joinable()) loop_.join();
    }
    bool attached() {
        std::lock_guard lock(mutex_);
        return client_ != 0;
    }
    // Sends a command with its own id; its reply without the id ("" on time-out, or when the
    // endpoint was never made).
    std::string Command(const std::string& text) {
        if (!ep_) return "";
        std::string id = "#T" + std::to_string(++seq_);
        skypeapi::PeerId to;
        {
            std::lock_guard lock(mutex_);
            to = client_;
        }
        ep_->Send(to, skypeapi::Kind::kCopyData, 0, id + " " + text + '\0');
        std::string reply;
        (void)WaitFor(id + " ", 15s, &reply);
        return reply.empty() ? "" : reply.substr(id.size() + 1);
    }
    // Waits for a text that starts with `prefix` and arrived after the last one matched.
    bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = 20s,
                 std::string* text = nullptr) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            for (size_t i = 0; i < texts_.size(); ++i)
                if (texts_[i].starts_with(prefix) && !used_.count(i)) {
                    used_.insert(i);
                    if (text) *text = texts_[i];
                    return true;
                }
            return false;
        });
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    std::unique_ptr<skypeapi::Endpoint> ep_;
    std::thread loop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Written by the handler and read by the test thread, under the mutex. 0 means that no client
    // has attached yet.
    skypeapi::PeerId client_ = 0;
    std::vector<std::string> texts_;
    std::set<size_t> used_;
    int seq_ = 0;
};

// A SIP phone for the far end: a baresip whose microphone is a WAV file and whose received
// audio is dumped to WAV files.
class Phone {
  public:
    Phone(const fs::path& dir, const std::string& user, int port, const fs::path& source,
          bool auto_answer = false, const std::string& speaker = "alsa,null")
        : dir_(dir), ua_([this](const skypesip::JsonObject& e) { Event(e); }, [] {}) {
        fs::create_directories(dir / "dumps");
        aor_ = "sip:" + user + "@127.0.0.1:" + std::to_string(port);
        o_.dir = (dir / "ua").string();
        o_.ctrl_listen = "127.0.0.1:" + std::to_string(port + 5);
        o_.config = "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" +
                    std::to_string(port) + "\n" + skypesip::RtpPortsLine() +
                    "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                    "module alsa.so\nmodule sndfile.so\nsnd_path " +
                    (dir / "dumps").string() +
                    "\nmodule_app account.so\nmodule_app contact.so\nmodule_app menu.so\n"
                    "module_app ctrl_tcp.so\nctrl_tcp_listen " +
                    o_.ctrl_listen + "\naudio_player " + speaker + "\naudio_source aufile," +
                    source.string() + "\nausrc_srate 8000\nauplay_srate 8000\n";
        o_.accounts = "<" + aor_ + ">;regint=0" + (auto_answer ? ";answermode=auto" : "") + "\n";
    }
    bool Start(std::string* error) {
        auto started = ua_.Start(o_);
        if (!started) *error = started.error().message;
        return started.ok();
    }
    const std::string& aor() const { return aor_; }
    skypesip::UaReply Do(const std::string& c, const std::string& p = {}) {
        return ua_.Command(c, p);
    }
    bool Saw(const std::string& type) { return Times(type) > 0; }
    int Times(const std::string& type) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), type));
    }
    std::string Dumps() const {
        std::string out;
        for (const auto& f : fs::directory_iterator(dir_ / "dumps"))
            out += f.path().filename().string() + " " + std::to_string(f.file_size()) + "\n";
        return out;
    }
    std::string Log() const { return testsupport::ReadFile(dir_ / "ua" / "baresip.log"); }
    // What this phone received on its last call, 16 kHz.
    skypesim::Samples Heard() const {
        std::string best = skypesip::NewestReceivedDump(dir_ / "dumps");
        if (best.empty()) return {};
        auto s = skypesim::ReadWav(best);
        return s ? *s : skypesim::Samples{};
    }

  private:
    void Event(const skypesip::JsonObject& e) {
        // Runs on the UA's event thread while the test thread searches the same list in Saw.
        std::lock_guard lock(mutex_);
        events_.push_back(e.at("type"));
    }
    fs::path dir_;
    skypesip::UaOptions o_;
    std::string aor_;
    std::mutex mutex_;
    std::vector<std::string> events_;
    skypesip::BaresipUa ua_;  // last: its event thread ends before the members it fills
};

// Mean absolute sample value over [from, to), with `to` cut to the length and 0 for an empty
// range: {100, -300} gives 200. A full sine of amplitude 6000 averages about 3820, and half tone,
// half silence about 1910, so the tests' limits of 200 to 1000 leave room for gaps and codec loss.
double Loudness(const skypesim::Samples& s, size_t from, size_t to) {
    to = std::min(to, s.size());
    double e = 0;
    for (size_t i = from; i < to; ++i) e += std::abs(s[i]);
    return to > from ? e / (to - from) : 0;
}

// The child processes of `pid`, with their command lines (any thread may have started them).
std::map<pid_t, std::string> Children(pid_t pid) {
    std::map<pid_t, std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream list(testsupport::ReadFile(task.path() / "children"));
        for (pid_t child; list >> child;) {
            std::string cmd = testsupport::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            out[child] = cmd;
        }
    }
    return out;
}

// The UA skypesip started for placed call `id` (its folder names it); 0 when there is none.
pid_t LegOf(pid_t skypesip, const std::string& id) {
    for (const auto& [pid, cmd] : Children(skypesip))
        if (cmd.find("/ua-" + id + " ") != std::string::npos) return pid;
    return 0;
}

// Whether a TCP connection to loopback port `port` has data its reader has not taken: a command
// sent to a UA that is stopped.
bool UnreadOnPort(int port) {
    std::istringstream table(testsupport::ReadFile("/proc/net/tcp"));
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, address, remote, state, queues;
        f >> slot >> address >> remote >> state >> queues;
        // queues: "tx:rx" in hex
        if (address == local && state == "01" && queues.size() > 9 &&
            std::stoul(queues.substr(9), nullptr, 16) > 0)
            return true;
    }
    return false;
}

class SkypeSip : public ::testing::Test {
  protected:
    void SetUp() override {
        lwcabled::testing::HostOptions cables;
        cables.cables = cables_;
        auto host = lwcabled::testing::TestHost::Start(cables);
        ASSERT_TRUE(host.ok()) << host.error().message;
        host_ = std::move(host.value());
        setenv("XDG_RUNTIME_DIR", host_->runtime_dir().c_str(), 1);
        setenv("LWCABLE_SOCKET", host_->socket_path().c_str(), 1);
        setenv("ALSA_CONFIG_PATH",
               (std::string("/usr/share/alsa/alsa.conf:") + LWCABLE_ALSA_CONF).c_str(), 1);
        port_ = FreePortBlock();
        // The caller's microphone: a steady 700 Hz tone, 8 kHz as the codec carries it. A phone
        // hangs up when its microphone's file ends: these outlast any test.
        skypesim::Samples tone(skypesim::kRate * TEST_TIMEOUT_SECONDS);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 700 * i / skypesim::kRate));
        tone_wav_ = dir_ / "tone.wav";
        ASSERT_TRUE(
            skypesim::WriteWav(tone_wav_, skypesim::Resample(tone, skypesim::kRate, 8000), 8000));
        silent_wav_ = dir_ / "silence.wav";
        ASSERT_TRUE(
            skypesim::WriteWav(silent_wav_, skypesim::Samples(8000 * TEST_TIMEOUT_SECONDS), 8000));
    }
    void StartSkypesip(const std::string& extra = "", std::vector<std::string> options = {},
                       bool work_dir = true) {
        auto config = dir_.Write("skypesip.conf",
                                 "account \"<sip:attendant@127.0.0.1:" + std::to_string(port_) +
                                     ">;regint=0\"\nsip_listen 127.0.0.1:" + std::to_string(port_) +
                                     "\ndomain 127.0.0.1:" + std::to_string(port_ + 20) +
                                     "\nuser alice \"Alice Andersen\"\n"
                                     "profile phone_mobile bob\ncontact carol \"Carol Chen\"\n" +
                                     extra);
        std::vector<std::string> argv = {SKYPESIP_BIN};
        if (work_dir) argv.insert(argv.end(), {"--work-dir", (dir_ / "sip").string()});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(config.string());
        ASSERT_TRUE(sip_.Start(argv)) << sip_.error();
        ASSERT_TRUE(
            WaitUntil([&] { return sip_.Output().find("ready") != std::string::npos; }, 20s))
            << sip_.Output();
        std::string error;
        ASSERT_TRUE(app_.Attach(&error)) << error << sip_.Output();
    }
    std::unique_ptr<Phone> StartPhone(const std::string& user, int port, bool auto_answer = false,
                                      const std::string& speaker = "alsa,null") {
        auto p = std::make_unique<Phone>(dir_ / user, user, port, tone_wav_, auto_answer, speaker);
        std::string error;
        EXPECT_TRUE(p->Start(&error)) << error;
        return p;
    }
    // The application places a call to `user`'s phone on `port` (started on the first call, it
    // answers at once) and waits until it runs; its id ("0" if it failed).
    std::string Place(const std::string& user, int port) {
        if (!phones_.count(user)) phones_[user] = StartPhone(user, port, /*auto_answer=*/true);
        std::string reply = app_.Command("call sip:" + user + "@127.0.0.1:" + std::to_string(port));
        std::smatch m;
        EXPECT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
        const std::string id = m.empty() ? "0" : m[1].str();
        placed_.insert(id);
        EXPECT_TRUE(app_.WaitFor("CALL " + id + " STATUS INPROGRESS", 15s)) << sip_.Output();
        return id;
    }
    // `phone` calls the client, which answers; the call's id ("0" if it failed).
    std::string Answer(Phone& phone) {
        const int before = phone.Times("CALL_ESTABLISHED");
        EXPECT_TRUE(phone.Do("dial", SipUri()).ok);
        const std::string id = std::to_string(Ringing());
        app_.Command("set call " + id + " status inprogress");
        EXPECT_TRUE(WaitUntil([&] { return phone.Times("CALL_ESTABLISHED") > before; }, 10s)) << id;
        return id;
    }
    // How loud the last two seconds that `phone` heard on its call just ended were (0 when it
    // has not three seconds).
    double LoudnessAtTheEnd(const Phone& phone) {
        skypesim::Samples heard;
        EXPECT_TRUE(
            WaitUntil([&] { return (heard = phone.Heard()).size() > skypesim::kRate * 3u; }, 5s))
            << phone.Dumps();
        if (heard.size() <= skypesim::kRate * 3u) return 0;
        return Loudness(heard, heard.size() - skypesim::kRate * 2, heard.size());
    }
    // The application joins calls `a` and `b`, the client's conference number `conference`.
    bool Join(const std::string& a, const std::string& b, int conference) {
        const std::string expected = "CALL " + a + " CONF_ID " + std::to_string(conference);
        std::string reply = app_.Command("set call " + a + " join_conference " + b);
        EXPECT_EQ(reply, expected);
        return reply == expected;
    }
    // Whether skypesip said that calls `a` and `b` share one mix (not on the conference cables).
    bool Shared(const std::string& a, const std::string& b) {
        return sip_.Output().find("calls " + a + " and " + b + " share one mix") !=
               std::string::npos;
    }
    // The id of the next incoming call that rings at the client.
    int Ringing() {
        std::string text;
        if (!app_.WaitFor("CALL ", 20s, &text)) return 0;
        std::smatch m;
        if (!std::regex_match(text, m, std::regex("CALL (\\d+) STATUS RINGING")) ||
            placed_.count(m[1]))
            return Ringing();
        return std::stoi(m[1]);
    }
    void TearDown() override {
        if (!HasFailure()) return;
        std::cerr << "--- skypesip\n"
                  << sip_.Output() << "--- its baresip\n"
                  << testsupport::ReadFile(dir_ / "sip" / "ua" / "baresip.log");
        for (const char* p : {"bob", "carol", "dave", "eve"})
            if (fs::exists(dir_ / p / "ua" / "baresip.log"))
                std::cerr << "--- " << p << "\n"
                          << testsupport::ReadFile(dir_ / p / "ua" / "baresip.log");
    }
    std::string SipUri() const { return "sip:attendant@127.0.0.1:" + std::to_string(port_); }

    uint32_t cables_ = 2;  // the host's; two: every conference shares one mix
    std::unique_ptr<lwcabled::testing::TestHost> host_;
    testsupport::TempDir dir_{"skypesip"};
    fs::path tone_wav_, silent_wav_;
    int port_ = 0;
    testsupport::Process sip_;
    ApiApp app_;
    std::map<std::string, std::unique_ptr<Phone>> phones_;  // called by Place, by user
    std::set<std::string> placed_;                          // the ids of the calls placed
};

// A host with the conference cables, 3 and 4.
class SkypeSipFourCables : public SkypeSip {
  protected:
    SkypeSipFourCables() { cables_ = 4; }
};

TEST_F(SkypeSip, IncomingCallAnsweredHeldResumedAndEnded) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    int id = Ringing();
    ASSERT_GT(id, 0) << sip_.Output();
    const std::string c = "CALL " + std::to_string(id);
    EXPECT_EQ(app_.Command("get call " + std::to_string(id) + " partner_handle"),
              c + " PARTNER_HANDLE bob");
    EXPECT_EQ(app_.Command("set audio_out Sorvinta Virtual Cable 1"),
              "AUDIO_OUT Sorvinta Virtual Cable 1");
    EXPECT_EQ(app_.Command("set audio_in Sorvinta Virtual Cable 2"),
              "AUDIO_IN Sorvinta Virtual Cable 2");
    // The caller's voice reaches cable 1, as the attendant would record it.
    auto conn = host_->Connect();
    ASSERT_TRUE(conn.ok());
    auto rec = conn->Open("Sorvinta Virtual Cable 1", lwcabled::Pin::kCapture, {8000, 16, 1});
    ASSERT_TRUE(rec.ok()) << rec.error().message;
    EXPECT_EQ(app_.Command("set call " + std::to_string(id) + " status inprogress"),
              c + " STATUS INPROGRESS");
    ASSERT_TRUE(WaitUntil([&] { return bob->Saw("CALL_ESTABLISHED"); }, 10s));
    std::vector<int16_t> heard(8000);
    ASSERT_TRUE(rec->Read(std::span(heard)).ok());  // the first second
    ASSERT_TRUE(rec->Read(std::span(heard)).ok());  // the next, well inside the call
    double loud = 0;
    for (int16_t v : heard) loud += std::abs(v);
    EXPECT_GT(loud / heard.size(), 1000) << "no caller audio on cable 1";
    // Each side's RTP comes from a port of the UAs' range.
    for (const std::string& log :
         {bob->Log(), testsupport::ReadFile(dir_ / "sip" / "ua" / "baresip.log")}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, std::regex("receiving from 127\\.0\\.0\\.1:(\\d+)")))
            << log;
        EXPECT_GE(std::stoi(m[1]), skypesip::kRtpFirstPort);
        EXPECT_LE(std::stoi(m[1]), skypesip::kRtpLastPort);
    }
    // Keys sent as RFC 4733 events become DTMF notifications.
    ASSERT_TRUE(bob->Do("sndcode", "1").ok);
    EXPECT_TRUE(app_.WaitFor(c + " DTMF 1", 10s));
    ASSERT_TRUE(bob->Do("sndcode", "#").ok);
    EXPECT_TRUE(app_.WaitFor(c + " DTMF #", 10s));
    EXPECT_EQ(app_.Command("set call " + std::to_string(id) + " status onhold"),
              c + " STATUS ONHOLD");
    EXPECT_EQ(app_.Command("set call " + std::to_string(id) + " status inprogress"),
              c + " STATUS INPROGRESS");
    EXPECT_EQ(app_.Command("set call " + std::to_string(id) + " status finished"),
              c + " STATUS FINISHED");
    EXPECT_TRUE(WaitUntil([&] { return bob->Saw("CALL_CLOSED"); }, 10s));
    // What the UA dumped of the call goes with it; what it and skypesip wrote goes at exit.
    const fs::path work = dir_ / "sip";
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(WaitUntil([&] { return fs::is_empty(work / "dumps"); }, 5s));
    EXPECT_EQ(sip_.Stop(), 0) << sip_.Output();
    for (const auto& f : fs::recursive_directory_iterator(work))
        ADD_FAILURE() << f.path() << " left";
}

TEST_F(SkypeSip, WithoutAWorkFolderItsOwnPrivateOneGoesAtExit) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip("", {}, /*work_dir=*/false));
    const fs::path work =
        fs::path(host_->runtime_dir()) / ("skypesip-" + std::to_string(sip_.pid()));
    ASSERT_TRUE(fs::exists(work / "ua" / "config"));
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(sip_.Stop(), 0) << sip_.Output();
    EXPECT_FALSE(fs::exists(work));
}

// A SIP MESSAGE to the client from a peer: what a client shows as a chat or SMS.
TEST_F(SkypeSip, ASipMessageToTheClientIsAChatMessageFromItsSender) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_ + 10));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string body = "Call me \"back\" soon\nplease",
                      me = "127.0.0.1:" + std::to_string(port_ + 10);
    std::string request = "MESSAGE " + SipUri() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                          ";branch=z9hG4bK-t1\r\nMax-Forwards: 70\r\nFrom: <sip:+4798765432@" + me +
                          ">;tag=t1\r\nTo: <" + SipUri() + ">\r\nCall-ID: t1@" + me +
                          "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_GT(
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[2048];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(reply, static_cast<size_t>(n)).starts_with("SIP/2.0 200"));
    std::string text;
    ASSERT_TRUE(app_.WaitFor("MESSAGE ", 10s, &text)) << sip_.Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("MESSAGE (\\d+) STATUS READ"))) << text;
    const std::string id = m[1];
    EXPECT_EQ(app_.Command("get message " + id + " partner_handle"),
              "MESSAGE " + id + " PARTNER_HANDLE +4798765432");
    EXPECT_EQ(app_.Command("get message " + id + " body"), "MESSAGE " + id + " BODY " + body);
}

TEST_F(SkypeSip, CallerHangingUpWhileRingingIsMissedAndFarEndHangUpFinishes) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    int id = Ringing();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(bob->Do("hangup").ok);
    EXPECT_TRUE(app_.WaitFor("CALL " + std::to_string(id) + " STATUS MISSED", 10s));
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    id = Ringing();
    ASSERT_GT(id, 0);
    app_.Command("set call " + std::to_string(id) + " status inprogress");
    ASSERT_TRUE(WaitUntil([&] { return bob->Saw("CALL_ESTABLISHED"); }, 10s));
    ASSERT_TRUE(bob->Do("hangup").ok);
    EXPECT_TRUE(app_.WaitFor("CALL " + std::to_string(id) + " STATUS FINISHED", 10s));
}

TEST_F(SkypeSip, UnansweredCallLeavesAVoicemailThatPlaysIntoTheNextCall) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip("voicemail_after 2\n"));
    auto bob = StartPhone("bob", port_ + 10);
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    int id = Ringing();
    ASSERT_GT(id, 0);
    EXPECT_TRUE(app_.WaitFor("CALL " + std::to_string(id) + " STATUS MISSED", 10s));
    ASSERT_TRUE(WaitUntil([&] { return bob->Saw("CALL_ESTABLISHED"); }, 10s));
    std::this_thread::sleep_for(4s);  // the greeting, then bob's tone is the message
    ASSERT_TRUE(bob->Do("hangup").ok);
    std::string text;
    ASSERT_TRUE(app_.WaitFor("VOICEMAIL ", 10s, &text));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("VOICEMAIL (\\d+) STATUS UNPLAYED"))) << text;
    std::string vm = m[1];
    EXPECT_EQ(app_.Command("search voicemails"), "VOICEMAILS " + vm);
    EXPECT_EQ(app_.Command("get voicemail " + vm + " partner_handle"),
              "VOICEMAIL " + vm + " PARTNER_HANDLE bob");
    // Bob heard the greeting; the message holds his tone.
    skypesim::Samples heard;
    ASSERT_TRUE(WaitUntil([&] { return !(heard = bob->Heard()).empty(); }, 5s));
    EXPECT_GT(Loudness(heard, 0, heard.size()), 200);
    auto recorded =
        skypesim::ReadWav((dir_ / "sip" / ("voicemail-" + std::to_string(id) + ".wav")).string());
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_GT(Loudness(*recorded, recorded->size() / 2, recorded->size()), 1000);
    // Bob calls again, now with a silent microphone; the message plays into his call.
    auto quiet = std::make_unique<Phone>(dir_ / "bob2", "bob", port_ + 30, silent_wav_);
    ASSERT_TRUE(quiet->Start(&text)) << text;
    ASSERT_TRUE(quiet->Do("dial", SipUri()).ok);
    id = Ringing();
    ASSERT_GT(id, 0);
    app_.Command("set call " + std::to_string(id) + " status inprogress");
    ASSERT_TRUE(WaitUntil([&] { return quiet->Saw("CALL_ESTABLISHED"); }, 10s));
    EXPECT_EQ(app_.Command("open voicemail " + vm), "OPEN VOICEMAIL " + vm);
    EXPECT_TRUE(app_.WaitFor("VOICEMAIL " + vm + " STATUS PLAYING", 5s));
    EXPECT_TRUE(app_.WaitFor("VOICEMAIL " + vm + " STATUS PLAYED", 20s));
    ASSERT_TRUE(quiet->Do("hangup").ok);
    ASSERT_TRUE(WaitUntil([&] { return quiet->Saw("CALL_CLOSED"); }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return !(heard = quiet->Heard()).empty(); }, 5s));
    EXPECT_GT(Loudness(heard, 0, heard.size()), 300) << "the message did not reach the caller";
}

TEST_F(SkypeSip, PlacedCallIsAnsweredAndJoinedWithTheCaller) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    auto carol = StartPhone("carol", port_ + 20, /*auto_answer=*/true);
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    int id = Ringing();
    ASSERT_GT(id, 0);
    app_.Command("set call " + std::to_string(id) + " status inprogress");
    ASSERT_TRUE(WaitUntil([&] { return bob->Saw("CALL_ESTABLISHED"); }, 10s));
    app_.Command("set call " + std::to_string(id) + " status onhold");
    std::string reply = app_.Command("call carol");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
    std::string placed = m[1];
    EXPECT_TRUE(app_.WaitFor("CALL " + placed + " STATUS INPROGRESS", 15s)) << sip_.Output();
    EXPECT_EQ(app_.Command("set call " + std::to_string(id) + " join_conference " + placed),
              "CALL " + std::to_string(id) + " CONF_ID 1");
    std::this_thread::sleep_for(2s);  // the two talk
    // Either hang-up ends both.
    ASSERT_TRUE(carol->Do("hangup").ok);
    EXPECT_TRUE(app_.WaitFor("CALL " + placed + " STATUS FINISHED", 10s));
    EXPECT_TRUE(app_.WaitFor("CALL " + std::to_string(id) + " STATUS FINISHED", 10s));
    EXPECT_TRUE(WaitUntil([&] { return bob->Saw("CALL_CLOSED"); }, 10s));
    // Carol heard Bob in the conference (his microphone is the tone). Bob's own recording
    // cannot show it: his UA restarts its dump on the hold's re-INVITE under the same name.
    skypesim::Samples heard;
    ASSERT_TRUE(
        WaitUntil([&] { return (heard = carol->Heard()).size() > skypesim::kRate * 1u; }, 5s))
        << carol->Dumps();
    EXPECT_GT(Loudness(heard, heard.size() / 2, heard.size()), 1000)
        << "carol did not hear bob in the conference";
}

// The test host has two cables, so every conference shares one mix: the speaker cable copied
// into the microphone cable.
TEST_F(SkypeSip, ASecondSharedMixConferenceEndingLeavesTheFirstOneItsMix) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    const std::string first = Answer(*bob), carol = Place("carol", port_ + 20);
    ASSERT_TRUE(Join(first, carol, 1));
    // A second conference of two called parties, on the same cables; Dave hangs up, both end.
    const std::string dave = Place("dave", port_ + 30), eve = Place("eve", port_ + 40);
    ASSERT_TRUE(Join(dave, eve, 2));
    ASSERT_TRUE(phones_["dave"]->Do("hangup").ok);
    ASSERT_TRUE(app_.WaitFor("CALL " + dave + " STATUS FINISHED", 10s));
    ASSERT_TRUE(app_.WaitFor("CALL " + eve + " STATUS FINISHED", 10s));
    // Carol still hears Bob.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(phones_["carol"]->Do("hangup").ok);
    EXPECT_GT(LoudnessAtTheEnd(*phones_["carol"]), 1000)
        << "the first conference lost its mix when the second ended";
}

// Two callers at once: both ring, both are answered on the main UA and its devices, each hears
// the client (neither is held by the other's answer), and each ends on its own. Their speakers
// are cables 3 and 4, where the test hears what they hear.
TEST_F(SkypeSipFourCables, TwoIncomingCallsAtOnceAreBothAnsweredAndEndApart) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    std::map<std::string, std::unique_ptr<Phone>> callers;
    callers["bob"] = StartPhone("bob", port_ + 10, false, "alsa,plug:lwcable3");
    callers["dave"] = StartPhone("dave", port_ + 30, false, "alsa,plug:lwcable4");
    ASSERT_TRUE(callers["bob"]->Do("dial", SipUri()).ok);
    ASSERT_TRUE(callers["dave"]->Do("dial", SipUri()).ok);
    std::map<std::string, std::string> call;  // by caller
    for (int i = 0; i < 2; ++i) {
        const std::string id = std::to_string(Ringing());
        std::string handle = app_.Command("get call " + id + " partner_handle");
        handle = handle.substr(handle.rfind(' ') + 1);
        ASSERT_TRUE(callers.count(handle)) << id << ": " << handle;
        call[handle] = id;
    }
    ASSERT_EQ(call.size(), 2u);
    for (const auto& [who, id] : call) {
        EXPECT_EQ(app_.Command("set call " + id + " status inprogress"),
                  "CALL " + id + " STATUS INPROGRESS");
        ASSERT_TRUE(WaitUntil([&] { return callers[who]->Saw("CALL_ESTABLISHED"); }, 10s))
            << who << "\n"
            << sip_.Output();
    }
    // The client speaks into its microphone cable: both callers hear it.
    auto conn = host_->Connect();
    ASSERT_TRUE(conn.ok());
    constexpr int kRate = 48000;  // the cables past the attendant's two
    auto mic = conn->Open("Sorvinta Virtual Cable 2", lwcabled::Pin::kRender, {8000, 16, 1});
    ASSERT_TRUE(mic.ok()) << mic.error().message;
    std::map<std::string, lwcabled::Stream> speaker;
    for (const auto& [who, cable] : {std::pair{"bob", 3}, {"dave", 4}}) {
        auto s = conn->Open("Sorvinta Virtual Cable " + std::to_string(cable),
                            lwcabled::Pin::kCapture, {kRate, 16, 1});
        ASSERT_TRUE(s.ok()) << s.error().message;
        speaker.emplace(who, std::move(s.value()));
    }
    std::vector<int16_t> tone(8000 * 3);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 500 * i / 8000));
    std::jthread talk([&] { (void)mic->Write(std::span<const int16_t>(tone)); });
    for (auto& [who, s] : speaker) {
        std::vector<int16_t> heard(kRate * 2);
        ASSERT_TRUE(s.Read(std::span(heard)).ok());
        skypesim::Samples h(heard.begin(), heard.end());
        EXPECT_GT(Loudness(h, h.size() / 2, h.size()), 500) << who << " did not hear the client";
    }
    talk.join();
    // Bob hangs up first: Dave's call goes on until he does.
    ASSERT_TRUE(callers["bob"]->Do("hangup").ok);
    EXPECT_TRUE(app_.WaitFor("CALL " + call["bob"] + " STATUS FINISHED", 10s));
    EXPECT_EQ(app_.Command("get call " + call["dave"] + " status"),
              "CALL " + call["dave"] + " STATUS INPROGRESS");
    ASSERT_TRUE(callers["dave"]->Do("hangup").ok);
    EXPECT_TRUE(app_.WaitFor("CALL " + call["dave"] + " STATUS FINISHED", 10s));
}

// A conference whose cables failed under it: its copy of the mix ended, and the next
// conference on those cables gets a copy running again, not the dead one.
TEST_F(SkypeSip, ASharedMixThatLostItsCablesRunsAgainForTheNextConference) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    const std::string first = Answer(*bob), carol = Place("carol", port_ + 20);
    ASSERT_TRUE(Join(first, carol, 1));
    ASSERT_TRUE(WaitUntil([&] { return Shared(first, carol); }, 5s)) << sip_.Output();
    // The cable host restarts: the copy's streams end, the calls go on.
    ASSERT_GE(host_->Stop(), 0);
    auto restarted = host_->Restart();
    ASSERT_TRUE(restarted.ok()) << restarted.error().message;
    const std::string dave = Place("dave", port_ + 30), eve = Place("eve", port_ + 40);
    ASSERT_EQ(app_.Command("get call " + first + " status"),
              "CALL " + first + " STATUS INPROGRESS");
    ASSERT_TRUE(Join(dave, eve, 2));
    ASSERT_TRUE(WaitUntil([&] { return Shared(dave, eve); }, 5s)) << sip_.Output();
    std::this_thread::sleep_for(3s);  // the two talk
    ASSERT_TRUE(phones_["eve"]->Do("hangup").ok);
    ASSERT_TRUE(app_.WaitFor("CALL " + dave + " STATUS FINISHED", 10s));
    EXPECT_GT(LoudnessAtTheEnd(*phones_["dave"]), 1000)
        << "dave did not hear eve: the mix was not copied";
}

// The two calls of a conference on the conference cables end one after the other; another
// conference may take the cables between the two ends, and the second end must leave them to it.
TEST_F(SkypeSipFourCables, TheLastCallOfAConferenceToEndLeavesTheCablesToTheirNewHolder) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    const std::string first = Answer(*bob), carol = Place("carol", port_ + 20);
    ASSERT_TRUE(Join(first, carol, 1));
    const std::string dave = Place("dave", port_ + 30), eve = Place("eve", port_ + 40);
    EXPECT_FALSE(Shared(first, carol)) << "not on the conference cables";
    // Carol's call ends late: its UA is stopped, so the hang-up skypesip sends it when Bob's
    // ends waits there.
    const pid_t leg = LegOf(sip_.pid(), carol);
    ASSERT_GT(leg, 0);
    const std::string config = testsupport::ReadFile(dir_ / "sip" / ("ua-" + carol) / "config");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(config, m, std::regex("ctrl_tcp_listen 127\\.0\\.0\\.1:(\\d+)")));
    const int control = std::stoi(m[1]);
    ASSERT_EQ(kill(leg, SIGSTOP), 0);
    const bool finished =
        bob->Do("hangup").ok && app_.WaitFor("CALL " + first + " STATUS FINISHED", 10s);
    // Sent once Bob's end freed the cables: Dave and Eve take them.
    const bool waiting = finished && WaitUntil([&] { return UnreadOnPort(control); }, 4s);
    const bool joined = waiting && Join(dave, eve, 2);
    kill(leg, SIGCONT);  // before any assertion ends the test
    ASSERT_TRUE(finished);
    ASSERT_TRUE(waiting) << "skypesip sent carol's UA nothing";
    ASSERT_TRUE(joined);
    EXPECT_FALSE(Shared(dave, eve)) << sip_.Output();
    phones_["carol"]->Do("hangup");  // in case skypesip's own hang-up timed out
    ASSERT_TRUE(app_.WaitFor("CALL " + carol + " STATUS FINISHED", 10s)) << sip_.Output();
    // Bob calls again and is joined with Carol: the cables are still Dave's and Eve's.
    const std::string again = Answer(*bob), carol2 = Place("carol", port_ + 20);
    ASSERT_TRUE(Join(again, carol2, 3));
    EXPECT_TRUE(WaitUntil([&] { return Shared(again, carol2); }, 5s))
        << "a third conference took the cables from the second\n"
        << sip_.Output();
}

// The far end of an SMS: a SIP endpoint on a UDP socket that answers one request with 200 OK
// and keeps what it received.
std::string ReceiveOneSipRequest(int port, std::chrono::seconds limit) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return "(bind failed)";
    }
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    std::string request = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    std::string reply = "SIP/2.0 200 OK\r\n";
    // A SIP response must repeat these headers from the request, or the sender cannot match it to
    // its transaction. Searching for the name after a line break finds it only at the start of a
    // line, and `at + 2` then skips that break. The first header of each name is copied.
    for (const char* h : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
        auto at = request.find(std::string("\r\n") + h);
        if (at != std::string::npos)
            reply += request.substr(at + 2, request.find("\r\n", at + 2) - at - 2) + "\r\n";
    }
    reply += "Content-Length: 0\r\n\r\n";
    if (n > 0) sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    close(fd);
    return request;
}

TEST_F(SkypeSip, SmsIsASipMessageToTheNumber) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    std::string request;
    // Joined also when an assertion below ends the test.
    std::jthread peer([&] { request = ReceiveOneSipRequest(port_ + 20, 15s); });
    std::string reply = app_.Command("create SMS outgoing bob");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("SMS (\\d+) STATUS COMPOSING"))) << reply;
    std::string sms = m[1];
    app_.Command("set SMS " + sms + " body You have 2 new voice messages");
    EXPECT_EQ(app_.Command("alter SMS " + sms + " send"), "ALTER SMS " + sms + " SEND");
    EXPECT_TRUE(app_.WaitFor("SMS " + sms + " STATUS SENT", 10s));
    peer.join();
    EXPECT_TRUE(request.starts_with("MESSAGE sip:bob@127.0.0.1:" + std::to_string(port_ + 20)))
        << request;
    EXPECT_TRUE(request.ends_with("You have 2 new voice messages")) << request;
    // A number nobody may be sent to is refused.
    reply = app_.Command("create SMS outgoing +15550000");
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("SMS (\\d+) STATUS COMPOSING"))) << reply;
    app_.Command("alter SMS " + std::string(m[1]) + " send");
    EXPECT_TRUE(app_.WaitFor("SMS " + std::string(m[1]) + " STATUS FAILED", 10s));
}

TEST_F(SkypeSip, AUserAgentDyingMidCallFinishesTheCallAndTheNextCallIsServed) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    int id = Ringing();
    ASSERT_GT(id, 0);
    app_.Command("set call " + std::to_string(id) + " status inprogress");
    ASSERT_TRUE(WaitUntil([&] { return bob->Saw("CALL_ESTABLISHED"); }, 10s));
    // skypesip's own baresip is the only child process of skypesip.
    std::string children = testsupport::ReadFile("/proc/" + std::to_string(sip_.pid()) + "/task/" +
                                                 std::to_string(sip_.pid()) + "/children");
    ASSERT_FALSE(children.empty());
    kill(std::stoi(children), SIGKILL);
    EXPECT_TRUE(app_.WaitFor("CALL " + std::to_string(id) + " STATUS FINISHED", 10s));
    bob->Do("hangup");
    // A new UA serves the next call.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return sip_.Output().find("went away (killed by signal 9) and was started again") !=
                   std::string::npos;
        },
        20s))
        << sip_.Output();
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    EXPECT_GT(Ringing(), id);
}

// Each placed call has a UA of its own: it goes with the call, and its death ends that call
// only; the caller's call and the main UA go on.
TEST_F(SkypeSip, APlacedCallsOwnUserAgentGoesWithItAndItsDeathEndsThatCallOnly) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto bob = StartPhone("bob", port_ + 10);
    auto carol = StartPhone("carol", port_ + 20, /*auto_answer=*/true);
    ASSERT_TRUE(bob->Do("dial", SipUri()).ok);
    const std::string id = std::to_string(Ringing());
    app_.Command("set call " + id + " status inprogress");
    ASSERT_TRUE(WaitUntil([&] { return bob->Saw("CALL_ESTABLISHED"); }, 10s));
    auto place = [&] {
        std::string reply = app_.Command("call carol");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
        std::string placed = m.size() > 1 ? std::string(m[1]) : "0";
        EXPECT_TRUE(app_.WaitFor("CALL " + placed + " STATUS INPROGRESS", 15s)) << sip_.Output();
        return placed;
    };
    auto gone = [&](const std::string& placed) {
        return WaitUntil(
            [&] {
                return Children(sip_.pid()).size() == 1 &&
                       !fs::exists(dir_ / "sip" / ("ua-" + placed));
            },
            10s);
    };

    std::string placed = place();
    ASSERT_EQ(Children(sip_.pid()).size(), 2u);
    pid_t leg = LegOf(sip_.pid(), placed);
    ASSERT_GT(leg, 0);
    kill(leg, SIGKILL);
    EXPECT_TRUE(app_.WaitFor("CALL " + placed + " STATUS FINISHED", 10s)) << sip_.Output();
    EXPECT_TRUE(gone(placed)) << testsupport::ReadFile("/proc/" + std::to_string(sip_.pid()) +
                                                       "/status");
    EXPECT_EQ(app_.Command("get call " + id + " status"), "CALL " + id + " STATUS INPROGRESS");
    EXPECT_FALSE(bob->Saw("CALL_CLOSED"));
    EXPECT_EQ(sip_.Output().find("was started again"), std::string::npos) << sip_.Output();

    // The next placed call gets a UA of its own again, which goes when the call ends.
    placed = place();
    EXPECT_GT(LegOf(sip_.pid(), placed), 0);
    ASSERT_TRUE(carol->Do("hangup").ok);
    EXPECT_TRUE(app_.WaitFor("CALL " + placed + " STATUS FINISHED", 10s));
    EXPECT_TRUE(gone(placed));
    app_.Command("set call " + id + " status finished");
    EXPECT_TRUE(WaitUntil([&] { return bob->Saw("CALL_CLOSED"); }, 10s));
}

// Killed, skypesip cannot stop its UAs: they end by themselves, the placed call's too.
TEST_F(SkypeSip, ItsUserAgentsEndWhenItIsKilled) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip());
    auto carol = StartPhone("carol", port_ + 20, /*auto_answer=*/true);
    std::string reply = app_.Command("call carol");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
    ASSERT_TRUE(app_.WaitFor("CALL " + std::string(m[1]) + " STATUS INPROGRESS", 15s))
        << sip_.Output();
    const auto uas = Children(sip_.pid());
    ASSERT_EQ(uas.size(), 2u);
    // Not reaped until the checks are done: the reaping also kills what is left in its group.
    ASSERT_EQ(kill(sip_.pid(), SIGKILL), 0);
    // Nobody may reap an orphan here: a zombie counts as ended.
    auto alive = [](pid_t pid) {
        std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    for (const auto& [pid, cmd] : uas)
        EXPECT_TRUE(WaitUntil([&] { return !alive(pid); }, 10s)) << cmd;
}

TEST_F(SkypeSip, AMalformedControlReplyEndsTheCallAndTheClientKeepsServing) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip("", {"--baresip", FAKE_UA_BIN}));
    dir_.Write("sip/ring", "");
    int id = Ringing();
    ASSERT_GT(id, 0) << sip_.Output();
    EXPECT_EQ(app_.Command("get call " + std::to_string(id) + " partner_handle"),
              "CALL " + std::to_string(id) + " PARTNER_HANDLE mallory");
    auto ua = [&] {
        return testsupport::ReadFile("/proc/" + std::to_string(sip_.pid()) + "/task/" +
                                     std::to_string(sip_.pid()) + "/children");
    };
    const std::string first_ua = ua();
    ASSERT_FALSE(first_ua.empty());
    // Answering makes the UA reply with a broken frame: the call cannot go on.
    EXPECT_TRUE(
        app_.Command("set call " + std::to_string(id) + " status inprogress").starts_with("ERROR"));
    EXPECT_TRUE(app_.WaitFor("CALL " + std::to_string(id) + " STATUS MISSED", 10s));
    EXPECT_EQ(app_.Command("get currentuserhandle"), "CURRENTUSERHANDLE alice");
    EXPECT_TRUE(sip_.Running());
    // The UA is still there and connected: reported, not taken for dead and replaced.
    EXPECT_EQ(ua(), first_ua);
    EXPECT_NE(sip_.Output().find("malformed frame"), std::string::npos) << sip_.Output();
    EXPECT_EQ(sip_.Output().find("started again"), std::string::npos) << sip_.Output();
}

// A placed call's UA starts after the application has its answer: the API does not wait for it,
// and the call can be ended before its UA is there.
TEST_F(SkypeSip, APlacedCallIsAnsweredAndCanEndBeforeItsUserAgentHasStarted) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip("", {"--baresip", FAKE_UA_BIN}));
    dir_.Write("sip/slow", "");  // UAs started from now open their ports 3 s late
    // Hung up at once, before its UA could name it: it ends, and no UA is left for it.
    std::string reply = app_.Command("call carol");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
    const std::string first = m[1];
    EXPECT_EQ(app_.Command("set call " + first + " status finished"),
              "CALL " + first + " STATUS FINISHED");
    EXPECT_TRUE(WaitUntil([&] { return Children(sip_.pid()).size() == 1; }, 10s));
    reply = app_.Command("call carol");
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
    const std::string id = m[1];
    EXPECT_FALSE(fs::exists(dir_ / "sip" / ("ua-" + id) / "listening"));
    // That UA answers the dial with a broken frame: the call fails.
    EXPECT_TRUE(app_.WaitFor("CALL " + id + " STATUS FAILED", 15s)) << sip_.Output();
}

TEST_F(SkypeSip, ASipAddressWithoutAPortOf1To65534IsRefusedAtStart) {
    // The bounds themselves are taken: the first error is then the next line's.
    for (const char* listen : {"127.0.0.1:1", "127.0.0.1:65534"}) {
        auto config = dir_.Write("edge.conf", std::string("account \"<sip:a@127.0.0.1>\"\n") +
                                                  "sip_listen " + listen + "\nno_such_setting 1\n");
        auto run = testsupport::RunProgram(
            {SKYPESIP_BIN, "--work-dir", (dir_ / "edge").string(), config.string()}, {}, 20s);
        EXPECT_EQ(run.status, 1) << listen << "\n" << run.output;
        EXPECT_NE(run.output.find("edge.conf:3: unknown setting no_such_setting"),
                  std::string::npos)
            << listen << "\n"
            << run.output;
    }
    for (const char* listen :
         {"127.0.0.1", ":5060", "127.0.0.1:0", "127.0.0.1:65535", "127.0.0.1:50x",
          "127.0.0.1:5060.5", "127.0.0.1:+5060", "127.0.0.1:5e3"}) {
        auto config = dir_.Write("bad.conf", std::string("account \"<sip:a@127.0.0.1>\"\n") +
                                                 "sip_listen " + listen + "\n");
        auto run = testsupport::RunProgram(
            {SKYPESIP_BIN, "--work-dir", (dir_ / "bad").string(), config.string()}, {}, 20s);
        EXPECT_EQ(run.status, 1) << listen << "\n" << run.output;
        EXPECT_NE(run.output.find("bad.conf:2: sip_listen must be ADDR:PORT"), std::string::npos)
            << run.output;
    }
}

// One cable for both sides would play each party back to itself; a device that is no cable
// could never carry a conference.
TEST_F(SkypeSip, AConferenceOnOneCableOrOnNoCableIsRefusedAtStart) {
    struct Case {
        const char *devices, *error;
    } cases[] = {
        {"alsa,lwcable3 alsa,lwcable3", "needs two different cables"},
        {"alsa,lwcable3 alsa,plug:lwcable3", "needs two different cables"},
        {"alsa,default alsa,lwcable4", "must be two cables"},
        {"alsa,plug:lwcable3 alsa,lwcable", "must be two cables"},
        {"alsa,lwcable0 alsa,lwcable4", "must be two cables"},
    };
    for (const auto& c : cases) {
        auto config = dir_.Write("bad.conf", std::string("account \"<sip:a@127.0.0.1>\"\n") +
                                                 "conference_devices " + c.devices + "\n");
        auto run = testsupport::RunProgram(
            {SKYPESIP_BIN, "--work-dir", (dir_ / "bad").string(), config.string()}, {}, 20s);
        EXPECT_EQ(run.status, 1) << c.devices << "\n" << run.output;
        EXPECT_NE(run.output.find(std::string("bad.conf:2: conference_devices ") + c.error),
                  std::string::npos)
            << c.devices << "\n"
            << run.output;
    }
}

TEST_F(SkypeSip, APeerThatNeverAnswersFails) {
    ASSERT_NO_FATAL_FAILURE(StartSkypesip("ring_timeout 3\n"));
    auto carol = StartPhone("carol", port_ + 20);  // rings, nobody answers
    std::string reply = app_.Command("call carol");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
    EXPECT_TRUE(app_.WaitFor("CALL " + std::string(m[1]) + " STATUS RINGING", 10s));
    EXPECT_TRUE(app_.WaitFor("CALL " + std::string(m[1]) + " STATUS FAILED", 10s));
    // Nobody at all at the address: FAILED too.
    reply = app_.Command("call nobody@127.0.0.1:9");
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("CALL (\\d+) STATUS ROUTING"))) << reply;
    EXPECT_TRUE(app_.WaitFor("CALL " + std::string(m[1]) + " STATUS FAILED", 15s));
}

}  // namespace
