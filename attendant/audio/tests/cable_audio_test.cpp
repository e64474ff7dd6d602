// The attendant's audio parts on the cables of a private lwcabled, with real
// audio: keys keyed into cable 1 reach the PIN entry, prompts played into
// cable 2 come out of its capture side (and stop on barge-in), the recorder
// records cable 1, and the mute operations reach cable 2's topology.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/dtmf.h"
#include "audio/recorder.h"
#include "audio/wave_devices.h"
#include "audio_fixture.h"
#include "dtmf_signals.h"
#include "lwcabled_fixture.h"
#include "skype/key_routing.h"
#include "testsupport/wait.h"

namespace {

class CableAudio : public AudioDirTest {
  protected:
    void SetUp() override {
        AudioDirTest::SetUp();
        DtmfSetKeyHandler(OnDtmfKey);  // as the attendant's engine does
        unsetenv("TELLBOX_WAVE_NULL");
        auto host = lwcabled::testing::TestHost::Start();
        ASSERT_TRUE(host.ok()) << host.error().message;
        host_ = std::move(host.value());
        setenv("LWCABLE_SOCKET", host_->socket_path().c_str(), 1);
        auto conn = host_->Connect();
        ASSERT_TRUE(conn.ok()) << conn.error().message;
        conn_ = std::move(conn.value());
        ASSERT_EQ(SetWaveInDevice(kCaptureCableName), 0);
        ASSERT_EQ(SetWaveOutDevice(kPlaybackCableName), 1);
        g_bKeyPressed = 0;
        g_bBargeIn = 0;
    }
    void TearDown() override {
        DtmfSetKeyHandler(nullptr);
        g_nDeviceInId = -1;
        g_nDeviceOutId = -1;
        AudioDirTest::TearDown();
    }
    // Plays samples into a cable as the Skype client's side would.
    void Play(const char* cable, const std::vector<int16_t>& samples, uint32_t rate) {
        auto s =
            conn_.Open(cable, lwcabled::Pin::kRender, {.rate = rate, .bits = 16, .channels = 1});
        ASSERT_TRUE(s.ok()) << s.error().message;
        ASSERT_TRUE(s->Write(std::span(samples)).ok());
        ASSERT_TRUE(s->Drain(5000).ok());
    }
    static int LoudMs(const std::vector<int16_t>& s, uint32_t rate) {
        int loud = 0;
        for (int16_t x : s) loud += std::abs(x) > 1500;
        return static_cast<int>(loud * 1000L / rate);
    }
    std::unique_ptr<lwcabled::testing::TestHost> host_;
    lwcabled::Connection conn_;
};

TEST_F(CableAudio, KeysKeyedIntoCableOneFillThePin) {
    ASSERT_EQ(DtmfInit(), 1);
    ASSERT_EQ(DtmfStart(), 1);
    g_szPinEntered.Clear();
    g_bWaitPin = 1;
    std::vector<int16_t> keys;
    dtmf_test::Append(&keys, {}, 100, 8000);
    for (char k : std::string("4926")) {
        dtmf_test::AppendKey(&keys, k, 100, 6000, 8000);
        dtmf_test::Append(&keys, {}, 100, 8000);
    }
    Play(kCaptureCableName, keys, 8000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DtmfStop();
    EXPECT_EQ(g_szPinEntered.Get(), "4926");
    EXPECT_EQ(g_bWaitPin, 0);
    EXPECT_EQ(g_bKeyPressed, 1);
    // Keys of the PIN are logged masked.
    EXPECT_NE(Log().find(" DTMF * DTMF * DTMF * DTMF *"), std::string::npos) << Log();
    EXPECT_EQ(Log().find(" DTMF 4"), std::string::npos) << Log();
}

// Reads a FIFO into a string on its own thread until destroyed. Opening it read-write
// never blocks and never sees an end, however often writers come and go.
class FifoReader {
  public:
    explicit FifoReader(const std::filesystem::path& fifo)
        : fd_(::open(fifo.c_str(), O_RDWR | O_NONBLOCK)), thread_([this] { Run(); }) {}
    ~FifoReader() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string Text() {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    void Run() {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard lock(mu_);
            text_.append(buf, static_cast<size_t>(n));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string text_;
    std::thread thread_;
};

TEST_F(CableAudio, ADetectorThatFallsBehindGivesEveryBufferBackAndHearsTheNextKey) {
    // The main log is a FIFO nobody reads yet: the detector's first key blocks it in
    // the log while capture goes on, so every buffer comes back to a full queue.
    const auto log = dir_ / "log" / "log(tester).txt";
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(DtmfInit(), 1);
    ASSERT_EQ(DtmfStart(), 1);
    std::vector<int16_t> first;
    dtmf_test::AppendKey(&first, '1', 100, 6000, 8000);
    dtmf_test::Append(&first, {}, 1500, 8000);
    Play(kCaptureCableName, first, 8000);
    auto overflowed = [] {
        for (const DtmfBuffer& b : g_DtmfDetector.aBuffers)
            if (b.bOverflow) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::WaitUntil(overflowed, std::chrono::seconds(5)));

    FifoReader reader(log);
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return reader.Text().find(" DTMF 1") != std::string::npos;
    })) << reader.Text();
    // Once the backlog is worked off, all 43 buffers are with the device again.
    auto all_back = [] {
        int with_device = 0;
        for (const DtmfBuffer& b : g_DtmfDetector.aBuffers)
            with_device += (b.header.flags & wave::kHeaderInQueue) != 0 && !b.bOverflow;
        return with_device == kDtmfBuffers;
    };
    EXPECT_TRUE(
        testsupport::WaitUntil(all_back, std::chrono::seconds(10), std::chrono::milliseconds(1)));
    std::vector<int16_t> next;
    dtmf_test::Append(&next, {}, 100, 8000);
    dtmf_test::AppendKey(&next, '2', 100, 6000, 8000);
    dtmf_test::Append(&next, {}, 200, 8000);
    Play(kCaptureCableName, next, 8000);
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        return reader.Text().find(" DTMF 2") != std::string::npos;
    })) << reader.Text();
    DtmfStop();
}

TEST_F(CableAudio, PromptsComeOutOfCableTwoAndStopOnBargeIn) {
    auto rec = conn_.Open(kPlaybackCableName, lwcabled::Pin::kCapture,
                          {.rate = 16000, .bits = 16, .channels = 1}, {.buffer_ms = 2000});
    ASSERT_TRUE(rec.ok()) << rec.error().message;
    std::vector<int16_t> tone;
    dtmf_test::Append(&tone, {{440, 8000}}, 400, 16000);
    {
        std::ofstream f("prompt.pcm", std::ios::binary);
        f.write(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
    }
    EXPECT_EQ(PlayPcmFile("prompt.pcm", 1, 0), 400u);
    std::vector<int16_t> heard(16000);  // 1 s
    ASSERT_TRUE(rec->Read(std::span(heard)).ok());
    EXPECT_NEAR(LoudMs(heard, 16000), 400 * 0.7, 100);  // a sine is loud 70 % of the time

    // A 2 s prompt cut after about 300 ms.
    std::vector<int16_t> longer;
    dtmf_test::Append(&longer, {{440, 8000}}, 2000, 16000);
    g_bBargeIn = 1;
    auto cut = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_bKeyPressed = 1;
    });
    PlayPcmBuffer(reinterpret_cast<const char*>(longer.data()), longer.size() * 2, 1);
    cut.wait();
    std::vector<int16_t> rest(16000 * 2);
    ASSERT_TRUE(rec->Read(std::span(rest)).ok());
    EXPECT_LT(LoudMs(rest, 16000), 500 * 0.7);
    EXPECT_GT(LoudMs(rest, 16000), 200 * 0.7);
}

int g_nUnits = 0;
int CountUnit(short*, int, int) { return ++g_nUnits >= 50; }

TEST_F(CableAudio, RecorderHearsCableOne) {
    std::ofstream("cfg.txt") << "-RingSegN 25 -SliceTimeMs 10 -UnitUttMs 10\n";
    ASSERT_EQ(InitRecorder("cfg.txt"), 1);
    // The tone plays until the recording is over, and the recording starts only
    // once 300 ms of it have gone into the cable: a slow machine may delay
    // either side, but the 500 ms recorded always lie inside the tone.
    auto render = conn_.Open(kCaptureCableName, lwcabled::Pin::kRender,
                             {.rate = 8000, .bits = 16, .channels = 1});
    ASSERT_TRUE(render.ok()) << render.error().message;
    std::vector<int16_t> chunk;
    dtmf_test::Append(&chunk, {{300, 8000}}, 100, 8000);  // whole periods: seamless
    std::atomic<int> written_ms{0};
    std::atomic<bool> recorded{false};
    auto player = std::async(std::launch::async, [&] {
        while (!recorded && render->Write(std::span(chunk)).ok()) written_ms += 100;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (written_ms < 300 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(written_ms, 300);
    int n = 0, out = 0;
    char* dest = AllocSoundBuf(1000, &n);
    g_nUnits = 0;
    EXPECT_EQ(ActiveRecord(1000, CountUnit, dest, n, &out), 1);
    recorded = true;
    player.wait();
    EXPECT_EQ(out, 50 * 160);
    std::vector<int16_t> got(reinterpret_cast<int16_t*>(dest),
                             reinterpret_cast<int16_t*>(dest) + out / 2);
    EXPECT_GT(LoudMs(got, 8000), 500 * 0.5);
    free(dest);
}

// Checks each window the recorder hands over: samples of a counting signal arrive in
// order, and each window is the previous one moved on by one slice.
struct WindowCheck {
    std::vector<int16_t> previous;
    int windows = 0, counted = 0, broken = 0;
};
WindowCheck g_window;
int CheckWindow(short* unit, int bytes, int) {
    std::vector<int16_t> now(unit, unit + bytes / 2);
    const size_t slice = 80;  // 10 ms at 8000 Hz
    bool counting = std::all_of(now.begin(), now.end(), [](int16_t v) { return v > 0; });
    if (counting) {
        ++g_window.counted;
        for (size_t i = 1; i < now.size(); ++i)
            if (now[i] != now[i - 1] + 1 && !(now[i - 1] == 20000 && now[i] == 1))
                ++g_window.broken;
        if (!g_window.previous.empty() &&
            !std::equal(now.begin(), now.end() - slice, g_window.previous.begin() + slice))
            ++g_window.broken;
    }
    g_window.previous = counting ? now : std::vector<int16_t>{};
    return ++g_window.windows >= 150;
}

TEST_F(CableAudio, RecorderWindowsSlideOneSliceAtATimeInOrder) {
    std::ofstream("cfg.txt") << "-RingSegN 5 -SliceTimeMs 10 -UnitUttMs 30\n";
    ASSERT_EQ(InitRecorder("cfg.txt"), 1);
    auto render = conn_.Open(kCaptureCableName, lwcabled::Pin::kRender,
                             {.rate = 8000, .bits = 16, .channels = 1});
    ASSERT_TRUE(render.ok()) << render.error().message;
    std::vector<int16_t> ramp(20000);  // 1, 2, ... 20000, then again from 1
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i + 1);
    std::atomic<bool> done{false};
    auto player = std::async(std::launch::async, [&] {
        // 100 ms at a time, so that the player notices the end of the recording.
        for (size_t at = 0; !done; at = (at + 800) % ramp.size())
            if (!render->Write(std::span(ramp).subspan(at, 800)).ok()) break;
    });
    g_window = {};
    int out = 0;
    EXPECT_EQ(ActiveRecord(-1, CheckWindow, nullptr, 0, &out), 1);
    done = true;
    player.wait();
    EXPECT_GT(g_window.counted, 100);
    EXPECT_EQ(g_window.broken, 0);
}

int NeverEnds(short*, int, int) { return 0; }

TEST_F(CableAudio, HostGoingAwayEndsARecordingAndTheDetector) {
    std::ofstream("cfg.txt") << "-RingSegN 25 -SliceTimeMs 10 -UnitUttMs 10\n";
    ASSERT_EQ(InitRecorder("cfg.txt"), 1);
    ASSERT_EQ(DtmfInit(), 1);
    ASSERT_EQ(DtmfStart(), 1);
    auto recording = std::async(std::launch::async, [] {
        int out = 0;
        return ActiveRecord(-1, NeverEnds, nullptr, 0, &out);
    });
    g_bAttendant = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host_->Stop();
    // Without a limit the recording would wait for ever; it ends as a failure.
    ASSERT_EQ(recording.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(recording.get(), 0);
    // No key can come any more: the detector ends the call.
    EXPECT_TRUE(testsupport::WaitUntil([] { return g_bAttendant == 0; }, std::chrono::seconds(2)));
    EXPECT_NE(Log().find("DTMF: the capture device failed; the call is ended\n"), std::string::npos)
        << Log();
    DtmfStop();
    EXPECT_FALSE(g_DtmfDetector.hWaveIn);
}

TEST_F(CableAudio, APromptEndsTheCallWhenTheHostDiesOrStalls) {
    std::vector<int16_t> prompt;
    dtmf_test::Append(&prompt, {{440, 8000}}, 3000, 16000);
    struct Case {
        int signal;
        const char* line;
        int within_s;  // the prompt's 3 s, the margin, and for a stalled host the stop request
    } cases[] = {
        {SIGKILL, "Prompt stopped: the playback device failed; the call is ended\n", 2},
        {SIGSTOP, "Prompt stopped: the prompt did not end within its length; the call is ended\n",
         20},
    };
    for (const Case& c : cases) {
        ClearLog();
        g_bAttendant = 1;
        const auto start = std::chrono::steady_clock::now();
        auto playing = std::async(std::launch::async, [&] {
            return PlayPcmBuffer(reinterpret_cast<const char*>(prompt.data()), prompt.size() * 2,
                                 1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(host_->pid(), c.signal);
        const bool ended =
            playing.wait_for(std::chrono::seconds(c.within_s + 1)) == std::future_status::ready;
        if (c.signal == SIGSTOP) ::kill(host_->pid(), SIGCONT);
        ASSERT_TRUE(ended) << c.line;
        EXPECT_EQ(playing.get(), 1);
        EXPECT_EQ(g_bAttendant, 0) << c.line;
        EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
        if (c.signal == SIGKILL) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        }
        // The host comes back and the next prompt plays in full.
        ASSERT_TRUE(host_->Restart().ok());
        g_bAttendant = 1;
        EXPECT_EQ(PlayPcmBuffer(reinterpret_cast<const char*>(prompt.data()), 16000, 1), 1);
        EXPECT_EQ(g_bAttendant, 1) << Log();
    }
}

TEST_F(CableAudio, MuteOperationsReachCableTwo) {
    EXPECT_EQ(SetMasterMute(1), 1);
    EXPECT_TRUE(conn_.GetMasterMute(1, 0).value());
    EXPECT_EQ(SetMasterMute(0), 1);
    EXPECT_FALSE(conn_.GetMasterMute(1, 0).value());
    EXPECT_EQ(SetMicMute(1), 1);  // a cable has no microphone line: nothing changes
    EXPECT_FALSE(conn_.GetMasterMute(1, 0).value());
}

}  // namespace
