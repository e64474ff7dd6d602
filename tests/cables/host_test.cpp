// lwcabled with real clients: audio through the cables, control requests, peers, restarts,
// and a client killed mid-stream.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lwcable_control.h"
#include "lwcabled/protocol.h"
#include "lwcabled_fixture.h"
#include "portcls/ks.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace {

using lwcabled::Connection;
using lwcabled::PcmFormat;
using lwcabled::Pin;
using lwcabled::Status;
using lwcabled::testing::TestHost;

std::unique_ptr<TestHost> StartHost(uint32_t cables = 2) {
    auto h = TestHost::Start({.cables = cables, .extra_args = {}});
    EXPECT_TRUE(h.ok()) << h.error().message;
    return h.ok() ? std::move(h.value()) : nullptr;
}

std::vector<int16_t> Tone(uint32_t rate, double hz, double seconds, double amplitude) {
    std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return s;
}

// Reads until `n` samples arrived or `seconds` passed.
std::vector<int16_t> Record(lwcabled::Stream& s, size_t n, double seconds) {
    std::vector<int16_t> out;
    std::vector<int16_t> block(160);
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        auto r = s.Read(std::span(block), false);
        if (!r.ok()) break;
        out.insert(out.end(), block.begin(), block.begin() + r.value());
        if (r.value() == 0) s.WaitTick(50);
    }
    return out;
}

double Rms(std::span<const int16_t> s) {
    double e = 0;
    for (int16_t v : s) e += double(v) * v;
    return s.empty() ? 0 : std::sqrt(e / s.size());
}

// The address of a socket path, for the tests that knock on the host without the library.
sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A private host for each test; Serve starts it and connects to it.
class CableHost : public ::testing::Test {
  protected:
    // A failure ends the test (call it under ASSERT_NO_FATAL_FAILURE). Called again, it
    // replaces the host and the connection.
    void Serve(const lwcabled::testing::HostOptions& options = {}) {
        conn_.reset();
        host_.reset();
        auto h = TestHost::Start(options);
        ASSERT_TRUE(h.ok()) << h.error().message;
        host_ = std::move(h.value());
        auto c = host_->Connect();
        ASSERT_TRUE(c.ok()) << c.error().message;
        conn_.emplace(std::move(c.value()));
    }

    std::unique_ptr<TestHost> host_;
    std::optional<Connection> conn_;  // closed before the host stops
};

TEST_F(CableHost, ToneFromRenderArrivesAtCaptureOfTheSameCableOnly) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    PcmFormat f{16000, 16, 1};
    auto rec1 = conn_->Open("Sorvinta Virtual Cable 1", Pin::kCapture, f);
    auto rec2 = conn_->Open("Sorvinta Virtual Cable 2", Pin::kCapture, f);
    auto play = conn_->Open("Sorvinta Virtual Cable 1", Pin::kRender, f, {.buffer_ms = 500});
    ASSERT_TRUE(rec1.ok() && rec2.ok() && play.ok());
    auto tone = Tone(16000, 1000, 0.4, 8000);
    ASSERT_TRUE(play->Write(std::span<const int16_t>(tone)).ok());
    auto got = Record(*rec1, 16000 * 6 / 10, 3);
    auto other = Record(*rec2, 16000 * 6 / 10, 0.2);
    // The tone arrives whole and unchanged on cable 1; cable 2 carries silence.
    auto it = std::find_if(got.begin(), got.end(), [](int16_t v) { return v != 0; });
    ASSERT_NE(it, got.end());
    size_t start = static_cast<size_t>(it - got.begin()) - 1;  // the tone starts at sample 0 = 0
    ASSERT_GE(got.size(), start + tone.size());
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.begin() + start));
    EXPECT_EQ(Rms(other), 0.0);
    EXPECT_GT(play->Position(), 0u);
    EXPECT_EQ(host_->Stop(), 0);
}

TEST_F(CableHost, ListsCablesWithStateAndRefusesUnknownNames) {
    ASSERT_NO_FATAL_FAILURE(Serve({.cables = 3, .extra_args = {}}));
    auto cables = conn_->ListCables();
    ASSERT_TRUE(cables.ok());
    ASSERT_EQ(cables->size(), 3u);
    EXPECT_EQ((*cables)[2].name, "Sorvinta Virtual Cable 3");
    EXPECT_EQ((*cables)[0].min_rate, 8000u);   // installation value for the attendant
    EXPECT_EQ((*cables)[2].min_rate, 22050u);  // driver default
    auto s = conn_->Open("Sorvinta Virtual Cable 1", Pin::kRender, {8000, 16, 1});
    ASSERT_TRUE(s.ok());
    cables = conn_->ListCables();
    ASSERT_TRUE((*cables)[0].cable_format.has_value());
    EXPECT_EQ((*cables)[0].cable_format->rate, 8000u);
    EXPECT_EQ((*cables)[0].render_streams, 1u);
    EXPECT_FALSE(conn_->Open("Sorvinta Virtual Cable 9", Pin::kRender, {8000, 16, 1}).ok());
    // The driver proposes formats within what each cable accepts now.
    auto proposed = conn_->ProposeFormat(2, Pin::kCapture, {96000, 24, 6});
    ASSERT_TRUE(proposed.ok()) << proposed.error().message;
    EXPECT_EQ(proposed.value(), (PcmFormat{48000, 16, 2}));
    proposed = conn_->ProposeFormat(0, Pin::kRender, {16000, 16, 1});
    ASSERT_TRUE(proposed.ok());
    EXPECT_EQ(proposed.value(), (PcmFormat{16000, 16, 1}));
    // 8000 Hz is outside cable 3's default range: the driver refuses with invalid parameter.
    auto refused = conn_->Open(2, Pin::kRender, {8000, 16, 1});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 0xC000000Du);
}

TEST_F(CableHost, AHostStartedFromAShortLivedThreadOutlivesIt) {
    std::thread([&] { host_ = StartHost(); }).join();
    ASSERT_TRUE(host_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto conn = host_->Connect();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_TRUE(conn->ListCables().ok());
    EXPECT_EQ(host_->Stop(), 0);
}

TEST_F(CableHost, PinInstanceCountsAnswerOnlyForPinsThatExist) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    auto rec = conn_->Open(0, Pin::kCapture, {16000, 16, 1});
    ASSERT_TRUE(rec.ok());
    auto ask = [&](uint32_t pin, size_t value_bytes) {
        lwcabled::PropertyRequest p;
        p.cable = 0;
        p.filter = lwcabled::PropertyRequest::Filter::kWave;
        p.set = lwcabled::PropertyRequest::Set::kPin;
        p.id = KSPROPERTY_PIN_CINSTANCES;
        p.instance.resize(4);
        std::memcpy(p.instance.data(), &pin, 4);
        p.value.resize(value_bytes);
        auto r = conn_->Property(p);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r.value() : lwcabled::PropertyReply{};
    };
    // The wave filter's four pins answer; the fifth, and any beyond, do not exist.
    uint32_t capture_pin_instances = 0;
    for (uint32_t pin = 0; pin < 4; ++pin) {
        auto r = ask(pin, 8);
        EXPECT_EQ(r.status, 0u) << pin;
        EXPECT_EQ(r.size, 8u) << pin;
        if (pin == 0 && r.value.size() >= 8)
            std::memcpy(&capture_pin_instances, r.value.data() + 4, 4);
    }
    EXPECT_EQ(capture_pin_instances, 1u);  // the stream opened above
    EXPECT_EQ(ask(4, 8).status, 0xC000000Du);
    EXPECT_EQ(ask(0xFFFFFFFFu - 1, 8).status, 0xC000000Du);
    // Sizes: none asks for the size, too little is refused.
    auto size = ask(0, 0);
    EXPECT_EQ(size.status, 0x80000005u);  // buffer overflow, with the size needed
    EXPECT_EQ(size.size, 8u);
    EXPECT_EQ(ask(0, 4).status, 0xC0000023u);  // buffer too small
}

TEST_F(CableHost, ListsAllOfManyCables) {
    ASSERT_NO_FATAL_FAILURE(Serve({.cables = 256, .extra_args = {}}));
    auto cables = conn_->ListCables();
    ASSERT_TRUE(cables.ok()) << cables.error().message;
    ASSERT_EQ(cables->size(), 256u);
    EXPECT_EQ(cables->back().name, "Sorvinta Virtual Cable 256");
}

TEST_F(CableHost, AClientKilledMidStreamLosesOnlyItsOwnStream) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    PcmFormat f{8000, 16, 1};
    auto rec = conn_->Open(0, Pin::kCapture, f, {.buffer_ms = 1000});
    ASSERT_TRUE(rec.ok());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // A second client plays a loud tone for ever until it is killed.
        auto c = host_->Connect();
        auto play = c->Open(0, Pin::kRender, f, {.buffer_ms = 100});
        if (!play.ok()) _exit(3);
        [[maybe_unused]] ssize_t n = write(ready[1], "x", 1);
        auto tone = Tone(8000, 500, 1, 20000);
        for (;;) (void)play->Write(std::span<const int16_t>(tone));
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    auto loud = Record(*rec, 2400, 2);
    EXPECT_GT(Rms(std::span(loud).subspan(800)), 5000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The host notices the death and closes that stream alone.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            auto cables = conn_->ListCables();
            return cables.ok() && (*cables)[0].render_streams == 0;
        },
        2s));
    // What was recorded before is still queued; skip it, then our own stream keeps running:
    // its position advances and it hears silence.
    std::vector<int16_t> backlog(8000);
    for (int i = 0; i < 3; ++i) {
        while (rec->Read(std::span(backlog), false).value() > 0) {
        }
        rec->WaitTick(100);
    }
    uint64_t before = rec->Position();
    auto quiet = Record(*rec, 1600, 2);
    EXPECT_GE(quiet.size(), 1600u);
    EXPECT_EQ(Rms(std::span(quiet).subspan(800)), 0.0);
    EXPECT_GT(rec->Position(), before);
    auto cables = conn_->ListCables();
    ASSERT_TRUE(cables.ok());
    EXPECT_EQ((*cables)[0].render_streams, 0u);
    EXPECT_EQ((*cables)[0].capture_streams, 1u);
    // The host shuts down cleanly (under the sanitizers: without a report).
    rec->Close();
    EXPECT_EQ(host_->Stop(), 0);
}

TEST_F(CableHost, RestartIsRefusedWhileStreamsAreOpenUnlessForced) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    auto s = conn_->Open(0, Pin::kCapture, {16000, 16, 1});
    ASSERT_TRUE(s.ok());
    // Two cables more, taking effect on restart.
    uint32_t in[2] = {lwcable::kControlVersion, 4};
    auto r =
        conn_->DeviceControl(lwcable::LPW_IOCTL_SET_CABLE_COUNT, std::as_bytes(std::span(in)), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 0u);
    auto busy = conn_->Restart(false);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().status, 0x80000011u);
    ASSERT_TRUE(conn_->Restart(true).ok());
    EXPECT_FALSE(s->is_open());
    std::vector<int16_t> buf(16);
    EXPECT_FALSE(s->Read(std::span(buf)).ok());
    auto cables = conn_->ListCables();
    ASSERT_TRUE(cables.ok());
    EXPECT_EQ(cables->size(), 4u);
    // The setting survives the host itself.
    ASSERT_TRUE(host_->Restart().ok());
    auto again = host_->Connect();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ListCables()->size(), 4u);
}

}  // namespace

namespace {

// A raw protocol client, to send what the library never would.
struct RawClient {
    int fd = -1;
    explicit RawClient(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = UnixAddress(path);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0) close(fd);
    }
    // Sends raw bytes; returns the reply's status, or -1 when the host hung up.
    int64_t Send(const void* msg, size_t n) {
        if (send(fd, msg, n, MSG_NOSIGNAL) < 0) return -1;
        uint8_t buf[8192];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < static_cast<ssize_t>(sizeof(lwcabled::wire::Reply))) return -1;
        lwcabled::wire::Reply reply;
        std::memcpy(&reply, buf, sizeof reply);
        return reply.status;
    }
    int64_t Request(uint32_t op, uint32_t handle, std::vector<uint32_t> args,
                    std::vector<uint8_t> payload = {}, int length_delta = 0) {
        lwcabled::wire::Request r{};
        r.op = op;
        r.handle = handle;
        for (size_t i = 0; i < args.size() && i < 4; ++i) r.arg[i] = args[i];
        r.length = static_cast<uint32_t>(payload.size() + length_delta);
        std::vector<uint8_t> msg(sizeof r + payload.size());
        std::memcpy(msg.data(), &r, sizeof r);
        if (!payload.empty()) std::memcpy(msg.data() + sizeof r, payload.data(), payload.size());
        return Send(msg.data(), msg.size());
    }
};

TEST_F(CableHost, MalformedRequestsGetStatusesAndHurtNobodyElse) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    auto rec = conn_->Open(0, Pin::kCapture, {16000, 16, 1});
    ASSERT_TRUE(rec.ok());
    RawClient raw(host_->socket_path());
    ASSERT_GE(raw.fd, 0);
    using namespace lwcabled::wire;
    const int64_t kInvalidParameter = 0xC000000D, kInvalidHandle = 0xC0000008,
                  kBadRequest = 0xC0000010;
    uint8_t shorty[5] = {1, 0, 0, 0, 0};
    EXPECT_EQ(raw.Send(shorty, sizeof shorty), kInvalidParameter);
    EXPECT_EQ(raw.Request(kHello, 0, {kProtocolVersion}, {1, 2, 3}, 1),
              kInvalidParameter);  // length lies
    EXPECT_EQ(raw.Request(99, 0, {}), kBadRequest);
    EXPECT_EQ(raw.Request(kSetState, 42, {3}), kInvalidHandle);
    EXPECT_EQ(raw.Request(kClosePin, 7, {}), kInvalidHandle);
    EXPECT_EQ(raw.Request(kOpenPin, 0, {0, 2, 1000}, {1, 2, 3}),
              kInvalidParameter);  // format too short
    // A format whose frame is 0 bytes, and a ring far larger than two seconds.
    std::vector<uint8_t> df(82, 0);
    uint32_t size = 82;
    std::memcpy(df.data(), &size, 4);
    EXPECT_EQ(raw.Request(kOpenPin, 0, {0, 2, 1000}, df), kInvalidParameter);
    WAVEFORMATEX w{1, 1, 16000, 32000, 2, 16, 0};
    std::memcpy(df.data() + 64, &w, sizeof w);
    EXPECT_EQ(raw.Request(kOpenPin, 0, {0, 2, 50u << 20}, df), kInvalidParameter);
    // The driver refuses a pin that is not a streaming pin, and a cable that does not exist.
    EXPECT_NE(raw.Request(kOpenPin, 0, {0, 1, 3200}, df), 0);
    EXPECT_NE(raw.Request(kOpenPin, 0, {9, 2, 3200}, df), 0);
    EXPECT_EQ(raw.Request(kProperty, 0, {0, 5, 0, 4}, std::vector<uint8_t>(16)), kInvalidParameter);
    // A mute get on cable 1's master node whose instance (the channel) claims more bytes
    // than the request carries: refused before anything past the request is read.
    auto mute_get = [&](uint32_t instance_length) {
        PropertyHead head{1, 2, 4, instance_length};
        std::vector<uint8_t> payload(sizeof head + 4, 0);  // the head and a 4-byte channel
        std::memcpy(payload.data(), &head, sizeof head);
        return raw.Request(kProperty, 0, {0, 0, 0, KSPROPERTY_AUDIO_MUTE}, payload);
    };
    EXPECT_EQ(mute_get(5), kInvalidParameter);
    EXPECT_EQ(mute_get(4096), kInvalidParameter);
    EXPECT_EQ(mute_get(0xFFFFFFFFu), kInvalidParameter);
    EXPECT_EQ(mute_get(4), 0);  // exactly what was sent
    // The well-behaved client is still served in real time.
    std::vector<int16_t> buf(1600);
    auto r = rec->Read(std::span(buf), true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), buf.size());
    EXPECT_TRUE(conn_->ListCables().ok());
}

TEST_F(CableHost, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_NO_FATAL_FAILURE(Serve({.cables = 2, .extra_args = {"--verbose"}}));
    // Open the folder and socket to everybody, as a careless administrator might: the
    // credentials check must still turn the stranger away.
    ASSERT_EQ(chmod((host_->runtime_dir() + "/lwcable").c_str(), 0755), 0);
    ASSERT_EQ(chmod(host_->socket_path().c_str(), 0777), 0);
    chmod(host_->runtime_dir().c_str(), 0755);
    chmod(host_->dir().c_str(), 0755);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        auto c = Connection::Connect(host_->socket_path());
        char verdict = c.ok() ? 'a' : 'r';
        [[maybe_unused]] ssize_t n = write(result[1], &verdict, 1);
        _exit(0);
    }
    char verdict = 0;
    ASSERT_EQ(read(result[0], &verdict, 1), 1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(verdict, 'r');
    EXPECT_TRUE(host_->Connect().ok());
}

}  // namespace

namespace {

TEST_F(CableHost, MixerControlsActWhenVolumeControlIsOn) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_TRUE(conn_->SetMasterVolume(0, -1, -6 * 65536).ok());
    auto level = conn_->GetMasterVolume(0, 1);
    ASSERT_TRUE(level.ok());
    EXPECT_EQ(level.value(), -6 * 65536);
    EXPECT_FALSE(conn_->GetMasterVolume(0, 9).ok());
    ASSERT_TRUE(conn_->SetMasterMute(0, -1, true).ok());
    EXPECT_TRUE(conn_->GetMasterMute(0, 0).value());
    PcmFormat f{16000, 16, 1};
    auto rec = conn_->Open(0, Pin::kCapture, f);
    auto play = conn_->Open(0, Pin::kRender, f, {.buffer_ms = 500});
    ASSERT_TRUE(rec.ok() && play.ok());
    ASSERT_TRUE(play->SetVolume(-1, -3 * 65536).ok());
    EXPECT_EQ(play->GetVolume(0).value(), -3 * 65536);
    // Volume control off: the controls are stored but the tone passes untouched.
    auto tone = Tone(16000, 500, 0.3, 8000);
    ASSERT_TRUE(play->Write(std::span<const int16_t>(tone)).ok());
    auto got = Record(*rec, 4800, 2);
    EXPECT_GT(Rms(got), 4000);
    // Volume control on: the master mute silences the cable from the next tick.
    uint32_t in[3] = {lwcable::kControlVersion, 0, 1};
    auto r = conn_->DeviceControl(lwcable::LPW_IOCTL_SET_VOLUME_CONTROL,
                                  std::as_bytes(std::span(in)), 0);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 0u);
    ASSERT_TRUE(play->Write(std::span<const int16_t>(tone)).ok());
    ASSERT_TRUE(play->Drain(3000).ok());
    std::vector<int16_t> rest(16000);
    auto n = rec->Read(std::span(rest), false);
    ASSERT_TRUE(n.ok());
    rest.resize(n.value());
    EXPECT_EQ(Rms(std::span(rest).subspan(std::min<size_t>(rest.size(), 800))), 0.0);
}

}  // namespace

namespace {

// Connects as uid 65534 with the given group in a child; true when the host served it.
bool ConnectsAs(const std::string& socket, gid_t gid) {
    int result[2];
    if (pipe(result) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(65534) != 0) _exit(2);
        char verdict = Connection::Connect(socket).ok() ? 'a' : 'r';
        [[maybe_unused]] ssize_t n = write(result[1], &verdict, 1);
        _exit(0);
    }
    close(result[1]);
    char verdict = 0;
    [[maybe_unused]] ssize_t n = read(result[0], &verdict, 1);
    close(result[0]);
    waitpid(child, nullptr, 0);
    return verdict == 'a';
}

TEST_F(CableHost, SystemModeServesRootAndTheGroupOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "system mode needs root";
    group* g = getgrnam("nogroup");
    if (!g) GTEST_SKIP() << "no group nogroup";
    ASSERT_NO_FATAL_FAILURE(Serve({.cables = 1, .extra_args = {"--system", "--group", "nogroup"}}));
    struct stat st;
    ASSERT_EQ(stat(host_->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    chmod(host_->dir().c_str(), 0755);
    chmod(host_->runtime_dir().c_str(), 0755);
    EXPECT_TRUE(ConnectsAs(host_->socket_path(), g->gr_gid));
    // Even with the socket opened to everybody, a stranger's credentials are refused.
    chmod((host_->runtime_dir() + "/lwcable").c_str(), 0755);
    chmod(host_->socket_path().c_str(), 0666);
    EXPECT_FALSE(ConnectsAs(host_->socket_path(), 12345));
    EXPECT_TRUE(host_->Connect().ok());
}

}  // namespace

namespace {

TEST_F(CableHost, WakeFdBecomesReadableEveryTickOnceAskedFor) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    auto rec = conn_->Open(0, Pin::kCapture, {16000, 16, 1});
    ASSERT_TRUE(rec.ok());
    int fd = rec->wake_fd();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << i;
        uint64_t v;
        ASSERT_EQ(read(fd, &v, sizeof v), 8);
    }
    EXPECT_GT(rec->Available(), 0u);
}

}  // namespace

namespace {

// Runs one of the cable tools with the host's socket in its environment.
testsupport::RunResult Tool(const TestHost& host, std::vector<std::string> argv,
                            std::chrono::milliseconds limit = 120s) {
    return testsupport::RunProgram(std::move(argv),
                                   {.env = {"LWCABLE_SOCKET=" + host.socket_path()}}, limit);
}

TEST(CableTools, PlayRecordAndSettingsFromTheCommandLine) {
    auto host = StartHost();
    ASSERT_TRUE(host);
    const std::string play = LWCABLE_PLAY, rec = LWCABLE_REC, ctl = LWCABLECTL;
    const std::string wav = host->dir() + "/got.wav";
    // Record 1 s from cable 2 while a 0.5 s tone is played into it.
    testsupport::Process recorder;
    ASSERT_TRUE(recorder.Start({rec, "--cable", "2", "--seconds", "1", wav},
                               {.env = {"LWCABLE_SOCKET=" + host->socket_path()}}))
        << recorder.error();
    auto conn = host->Connect();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        auto cables = conn->ListCables();
        return cables.ok() && (*cables)[1].capture_streams == 1;
    }));
    EXPECT_EQ(Tool(*host, {play, "--cable", "2", "--tone", "440", "--seconds", "0.5", "--rate",
                           "16000", "--channels", "1"})
                  .status,
              0);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Output();
    // The usage error sends the user to --help, so it has to name the tone form.
    auto help = Tool(*host, {play, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--tone HZ", "--seconds S", "--rate HZ", "--channels N"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option << "\n" << help.output;
    FILE* f = std::fopen(wav.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(64000);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    ASSERT_EQ(bytes.size(), 44u + 32000u);  // 1 s at 16 kHz mono
    std::vector<int16_t> s((bytes.size() - 44) / 2);
    std::memcpy(s.data(), bytes.data() + 44, s.size() * 2);
    EXPECT_GT(Rms(s), 3000);
    // Settings.
    EXPECT_EQ(Tool(*host, {ctl, "set", "1", "ms-per-int", "5"}).status, 0);
    EXPECT_EQ(Tool(*host, {ctl, "set", "Sorvinta Virtual Cable 2", "range", "8000", "44100", "8",
                           "16", "1", "1"})
                  .status,
              0);
    auto list = Tool(*host, {ctl, "list"});
    EXPECT_NE(list.output.find("tick 5 ms"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("8000..44100 Hz, 8..16 bits, 1..1 channels"), std::string::npos)
        << list.output;
    // Bad input: refused with a message and a non-zero status.
    auto bad = Tool(*host, {ctl, "set", "1", "ms-per-int", "50"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.output.find("1..20"), std::string::npos);
    EXPECT_NE(Tool(*host, {ctl, "set", "9", "ms-per-int", "5"}).status, 0);
    const std::string truncated = host->dir() + "/short.wav";
    f = std::fopen(truncated.c_str(), "wb");
    std::fwrite(bytes.data(), 1, 60, f);  // header claims 32000 bytes of data
    std::fclose(f);
    auto cut = Tool(*host, {play, truncated});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.output.find("chunk 'data' runs past the end of the file"), std::string::npos)
        << cut.output;
    // A chunk claiming nearly 4 GiB ends the walk instead of looping on it.
    const std::string huge = host->dir() + "/huge.wav";
    f = std::fopen(huge.c_str(), "wb");
    std::fwrite(bytes.data(), 1, 36, f);  // RIFF header and fmt chunk
    std::fwrite("LIST\xf8\xff\xff\xff", 1, 8, f);
    std::fclose(f);
    auto wrap = Tool(*host, {play, huge}, 10s);
    EXPECT_EQ(wrap.status, 1);
    EXPECT_NE(wrap.output.find("chunk 'LIST' runs past the end of the file"), std::string::npos)
        << wrap.output;
}

TEST_F(CableHost, AMalformedParameterStoreStopsTheHostWithItsLine) {
    host_ = StartHost();
    ASSERT_TRUE(host_);
    ASSERT_EQ(host_->Stop(), 0);
    const std::string store = host_->state_dir() + "/registry";
    FILE* f = std::fopen(store.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("\"Stray value\"=dword:1\n", f);
    std::fclose(f);
    Status s = host_->Restart();
    EXPECT_FALSE(s.ok());
    // The file is left as it was for the user to mend.
    f = std::fopen(store.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// A host that ignores SIGTERM must not hold the test for ever: it is killed after the grace.
TEST(TestHostFixture, AHostIgnoringTheStopRequestIsKilled) {
    testsupport::TempDir dir("lwcable-deaf");
    const auto host =
        dir.Write("deaf-host",
                  "#!/bin/sh\ntrap '' TERM\n"
                  "while [ $# -gt 0 ]; do [ \"$1\" = --ready-fd ] && fd=$2; shift; done\n"
                  "eval \"echo ready >&$fd\"\nexec sleep 60\n");
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    setenv("LWCABLED", host.c_str(), 1);
    auto h = TestHost::Start();
    unsetenv("LWCABLED");
    ASSERT_TRUE(h.ok()) << h.error().message;
    const int status = h.value()->Stop(200ms);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace

TEST(CableTools, AHostThatStopsAcceptingGivesTheToolsATimeoutNotAHang) {
    // A listening socket nobody accepts on, its queue filled up.
    testsupport::TempDir dir("lwcable-stuck");
    const std::string path = (dir / "socket").string();
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = UnixAddress(path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto r = testsupport::RunProgram({LWCABLECTL, "--socket", path, "list"}, {}, 30s);
    const std::string& out = r.output;
    EXPECT_EQ(r.status, 1) << out;  // killed at the limit it would say 137
    EXPECT_NE(out.find("did not take the connection within 5 s"), std::string::npos) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (int fd : queued) close(fd);
    close(listener);
}

TEST_F(CableHost, AtTheDescriptorLimitNewClientsAreRefusedWithoutSpinning) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime in the host needs descriptors of its own (it probes memory
    // through a pipe), so a host held at its limit fails inside the runtime instead.
    GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
    ASSERT_NO_FATAL_FAILURE(Serve());
    auto stream = conn_->Open(0, Pin::kCapture, {16000, 16, 1});
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    // The host's lowest free descriptor becomes its limit.
    const std::string fd_dir = "/proc/" + std::to_string(host_->pid()) + "/fd";
    std::set<int> used;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir))
        used.insert(std::stoi(e.path().filename().string()));
    int lowest = 0;
    while (used.count(lowest)) ++lowest;
    rlimit saved{}, tight{};
    ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    auto cpu = [&] {
        std::ifstream in("/proc/" + std::to_string(host_->pid()) + "/stat");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(s.substr(s.rfind(')') + 2));
        std::string f;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
        return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
    };
    const double before = cpu();
    // Thirty peers knock; none can be taken.
    std::vector<int> knocks;
    sockaddr_un addr = UnixAddress(host_->socket_path());
    for (int i = 0; i < 30; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        knocks.push_back(fd);
    }
    // Each is refused: the host takes it with its spare descriptor and hangs up at once,
    // rather than leaving it to wait in the queue for a descriptor that may never come.
    auto hung_up = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
        char byte;
        return (p.revents & POLLHUP) != 0 || recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    const auto knocked = std::chrono::steady_clock::now();
    size_t refused = 0;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            refused = static_cast<size_t>(std::count_if(knocks.begin(), knocks.end(), hung_up));
            return refused == knocks.size();
        },
        10s))
        << refused << " of " << knocks.size() << " refused";
    // The window in which a spinning loop would show.
    std::this_thread::sleep_until(knocked + 1500ms);
    // The open connection is served on meanwhile.
    auto cables = conn_->ListCables();
    EXPECT_TRUE(cables.ok()) << cables.error().message;
    const double used_cpu = cpu() - before;
    ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    for (int fd : knocks) close(fd);
    // A loop woken again and again by peers it cannot take would burn the 1.5 s.
    EXPECT_LT(used_cpu, 0.5);
    // With descriptors back, new clients are taken again.
    auto again = host_->Connect();
    EXPECT_TRUE(again.ok()) << again.error().message;
}

namespace {

TEST_F(CableHost, AKilledHostEndsNonBlockingTransfersWithAnError) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    PcmFormat f{16000, 16, 1};
    auto rec = conn_->Open(0, Pin::kCapture, f, {.buffer_ms = 100});
    auto play = conn_->Open(1, Pin::kRender, f, {.buffer_ms = 100});
    ASSERT_TRUE(rec.ok() && play.ok());
    ASSERT_TRUE(rec->WaitTick(1000));
    kill(host_->pid(), SIGKILL);
    // The ring's closed flag is never set by a killed host: only its socket tells. What was
    // already in the rings still moves; after that, each call must fail instead of moving
    // nothing for ever.
    std::vector<int16_t> block(1600);
    auto ends = [&](auto transfer) {
        for (int i = 0; i < 200; ++i) {
            auto r = transfer();
            if (!r.ok()) return r.error().sys_errno;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    };
    EXPECT_EQ(ends([&] { return rec->Read(std::span(block), false); }), EPIPE);
    EXPECT_EQ(ends([&] { return play->Write(std::span<const int16_t>(block), false); }), EPIPE);
    EXPECT_FALSE(rec->is_open());
    EXPECT_FALSE(play->HostAlive());
    auto drained = play->Drain(2000);
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error().sys_errno, EPIPE);
}

// Dropping the recorded backlog (as a capture restart does) empties the ring without a copy
// and counts what it dropped, so transferred bytes and the ring stay in step.
TEST_F(CableHost, DiscardDropsTheRecordedBacklogAndCountsIt) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    PcmFormat f{16000, 16, 1};
    auto rec = conn_->Open(0, Pin::kCapture, f, {.buffer_ms = 1000});
    auto play = conn_->Open(0, Pin::kRender, f);
    ASSERT_TRUE(rec.ok() && play.ok());
    const size_t half_second = f.BytesPerSecond() / 2;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->Available() >= half_second; }, 5s));
    const uint64_t before = rec->Transferred();
    auto dropped = rec->Discard();
    ASSERT_TRUE(dropped.ok()) << dropped.error().message;
    EXPECT_GE(dropped.value(), half_second);
    EXPECT_EQ(dropped.value() % f.BlockAlign(), 0u);
    EXPECT_EQ(rec->Transferred(), before + dropped.value());
    EXPECT_LT(rec->Available(), half_second / 2) << "only what came in since is left";
    auto wrong_pin = play->Discard();
    ASSERT_FALSE(wrong_pin.ok());
    EXPECT_EQ(wrong_pin.error().sys_errno, EINVAL);
    rec->Close();
    auto closed = rec->Discard();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().sys_errno, EBADF);
}

// Levels above 0 dB are accepted (the driver does not limit them to the advertised range),
// so a loud signal must saturate at the sample range instead of wrapping around.
TEST_F(CableHost, GainsAboveUnityClipLoudAudioInsteadOfWrapping) {
    struct Case {
        const char* what;
        bool master;  // the topology's master volume, else the render stream's own
    };
    for (const Case& c : {Case{"stream volume", false}, Case{"master volume", true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Serve());
        uint32_t on[3] = {lwcable::kControlVersion, 0, 1};
        auto r = conn_->DeviceControl(lwcable::LPW_IOCTL_SET_VOLUME_CONTROL,
                                      std::as_bytes(std::span(on)), 0);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->status, 0u);
        PcmFormat f{16000, 16, 1};
        auto rec = conn_->Open(0, Pin::kCapture, f, {.buffer_ms = 1000});
        auto play = conn_->Open(0, Pin::kRender, f, {.buffer_ms = 500});
        ASSERT_TRUE(rec.ok() && play.ok());
        const int32_t plus12dB = 12 * 65536;  // a gain of about 3.98
        ASSERT_TRUE(
            (c.master ? conn_->SetMasterVolume(0, -1, plus12dB) : play->SetVolume(-1, plus12dB))
                .ok());
        // 20000 and -20000 times 3.98 lie outside 16 bits: wrapped, they would come out as
        // 14085 and -14085.
        std::vector<int16_t> loud(1600, 20000);
        loud.resize(3200, -20000);
        ASSERT_TRUE(play->Write(std::span<const int16_t>(loud)).ok());
        ASSERT_TRUE(play->Drain(3000).ok());
        auto got = Record(*rec, 6400, 1);
        std::set<int16_t> values(got.begin(), got.end());
        values.erase(0);  // silence before and after
        EXPECT_EQ(values, (std::set<int16_t>{-32768, 32767}));
    }
}

// Every start-up step that takes a descriptor fails at some limit: the host must then
// stop with a message naming the step and leave no socket behind; or, where it starts,
// stop cleanly on SIGTERM (a host whose signal descriptor was never made could not).
TEST_F(CableHost, AtEveryDescriptorLimitTheHostStartsCleanlyOrFailsWithItsStep) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    testsupport::TempDir dir("lwcabled-limit");
    std::set<std::string> failed_steps;
    bool started = false;
    for (int limit = 3; limit <= 32 && !started; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        const auto run = dir / ("run" + std::to_string(limit));
        testsupport::Process host;
        ASSERT_TRUE(host.Start({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), "--",
                                lwcabled::testing::HostBinary(), "--verbose", "--runtime-dir",
                                run.string(), "--state-dir", (dir / "state").string()}))
            << host.error();
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return !host.Running() || host.Output().find("serving") != std::string::npos; }));
        if (host.Running()) {
            started = true;
            EXPECT_EQ(host.Stop(), 0) << host.Output();
            continue;
        }
        const int status = host.Wait();
        const std::string out = host.Output();
        if (out.find("error while loading shared libraries") != std::string::npos) continue;
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(run / "lwcable" / "socket")) << out;
        for (const char* step : {"signalfd", "epoll_create1", "/socket"})
            if (out.find(step) != std::string::npos) failed_steps.insert(step);
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(failed_steps, (std::set<std::string>{"signalfd", "epoll_create1", "/socket"}));
}

}  // namespace

namespace {

// A peer the host cannot take is refused (it sees its connection closed) with the spare
// descriptor kept for that; once lost, the spare must be opened again, or later peers
// would wait unanswered for ever.
TEST_F(CableHost, AtTheDescriptorLimitALostSpareDescriptorIsOpenedAgain) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    host_ = StartHost();
    ASSERT_TRUE(host_);
    const std::string fd_dir = "/proc/" + std::to_string(host_->pid()) + "/fd";
    std::set<int> used;
    int spare = -1;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir)) {
        const int fd = std::stoi(e.path().filename().string());
        used.insert(fd);
        // The spare is the host's own /dev/null: close-on-exec, unlike any it inherited.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != "/dev/null") continue;
        std::ifstream info("/proc/" + std::to_string(host_->pid()) + "/fdinfo/" +
                           std::to_string(fd));
        std::string key;
        unsigned long flags = 0;
        while (info >> key)
            if (key == "flags:" && info >> std::oct >> flags) break;
        if (flags & O_CLOEXEC) spare = fd;
    }
    ASSERT_GE(spare, 0);
    int lowest_free = 0;
    while (used.count(lowest_free)) ++lowest_free;
    // At this limit, giving up the spare frees no descriptor the host may use: it is lost.
    const int losing = std::min(lowest_free, spare);
    auto set_limit = [&](int n) {
        rlimit r{};
        ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, nullptr, &r), 0);
        r.rlim_cur = static_cast<rlim_t>(n);
        ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &r, nullptr), 0);
    };
    sockaddr_un addr = UnixAddress(host_->socket_path());
    auto knock = [&] {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return fd;
    };
    auto refused = [](int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return poll(&p, 1, 2000) > 0 && (p.revents & (POLLHUP | POLLRDHUP));
    };
    ASSERT_NO_FATAL_FAILURE(set_limit(losing));
    const int first = knock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One descriptor more: room for the spare again, none for a peer besides. The spare must
    // come back and refuse the peers with it.
    ASSERT_NO_FATAL_FAILURE(set_limit(losing + 1));
    const int second = knock();
    EXPECT_TRUE(refused(first) || refused(second));
    const int third = knock();
    EXPECT_TRUE(refused(third));
    ASSERT_NO_FATAL_FAILURE(set_limit(1024));
    for (int fd : {first, second, third}) close(fd);
    auto again = host_->Connect();
    EXPECT_TRUE(again.ok()) << again.error().message;
}

}  // namespace
