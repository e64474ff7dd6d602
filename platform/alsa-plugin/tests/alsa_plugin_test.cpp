// The cables as ALSA devices: aplay/arecord/alsabat through the plugin against a private
// lwcabled, formats from the cable's range, xruns, and a host that goes away.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "lwcabled_fixture.h"
#include "wav.h"

namespace {

using lwcabled::testing::TestHost;
using namespace std::chrono_literals;

// ALSA's own configuration followed by the cables of this build tree.
std::string AlsaConfigPath() {
    return std::string("/usr/share/alsa/alsa.conf:") + LWCABLE_ALSA_CONF;
}

// Writes a test's input file; a failure ends the test.
void WriteWav(const std::string& path, const lwcable_tools::WavInfo& format, const void* data,
              size_t bytes) {
    lwcable_tools::WavWriter w;
    common::Status s = w.Open(path, format);
    if (s) s = w.Write(data, bytes);
    if (s) s = w.Close();
    ASSERT_TRUE(s) << s.error().message;
}

class AlsaPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        auto h = TestHost::Start({.cables = 2, .extra_args = {}});
        ASSERT_TRUE(h.ok()) << h.error().message;
        host_ = std::move(h.value());
        env_ = "ALSA_CONFIG_PATH='" + AlsaConfigPath() + "' LWCABLE_SOCKET='" +
               host_->socket_path() + "' ";
        // Programs linked into this test open the devices too.
        setenv("ALSA_CONFIG_PATH", AlsaConfigPath().c_str(), 1);
        setenv("LWCABLE_SOCKET", host_->socket_path().c_str(), 1);
    }

    struct Output {
        int status = -1;
        std::string text;
    };
    // Runs a shell command with this host's environment; its output and exit status.
    Output Run(const std::string& cmd) {
        Output o;
        FILE* p = popen((env_ + cmd + " 2>&1").c_str(), "r");
        if (!p) return o;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
        int st = pclose(p);
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return o;
    }
    pid_t Spawn(const std::string& cmd) {
        std::string full = env_ + "exec " + cmd;
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // Exit status of `pid`, or -1 if it is still running after `limit` (it is then killed).
    static int Wait(pid_t pid, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            std::this_thread::sleep_for(20ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    // Waits until the host counts `n` capture streams on the cable (0-based).
    bool WaitForCapture(uint32_t n, uint32_t cable = 0) {
        auto conn = host_->Connect();
        for (int i = 0; conn.ok() && i < 250; ++i) {
            auto cables = conn->ListCables();
            if (cables.ok() && cables.value()[cable].capture_streams >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string Temp(const std::string& name) const { return host_->dir() + "/" + name; }

    std::unique_ptr<TestHost> host_;
    std::string env_;
};

TEST_F(AlsaPlugin, AplayListsTheCablesWithTheirProductNames) {
    auto o = Run("aplay -L");
    ASSERT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("lwcable1\n    Sorvinta Virtual Cable 1"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("lwcable2\n    Sorvinta Virtual Cable 2"), std::string::npos) << o.text;
}

struct RoundTrip {
    const char* alsa_format;
    uint16_t bits;
    uint32_t rate;
    uint16_t channels;
};

// What aplay plays into cable 1 arrives unchanged at arecord on the same cable, in every
// container size the cable carries.
TEST_F(AlsaPlugin, AplayToArecordIsBitExact) {
    const RoundTrip cases[] = {{"U8", 8, 22050, 1},
                               {"S16_LE", 16, 48000, 2},
                               {"S16_LE", 16, 8000, 1},
                               {"S24_3LE", 24, 44100, 2},
                               {"S32_LE", 32, 32000, 1}};
    auto ctl = Run(std::string(LWCABLECTL) + " set 1 range 8000 48000 8 32 1 2");
    ASSERT_EQ(ctl.status, 0) << ctl.text;
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alsa_format) + " " + std::to_string(c.rate));
        const uint32_t frame = c.channels * ((c.bits + 7) / 8);
        const size_t frames = c.rate * 6 / 10;
        // Noise that never holds a zero-valued first byte, so its start is easy to find.
        std::vector<uint8_t> data(frames * frame);
        for (auto& b : data) b = static_cast<uint8_t>(1 + rng() % 255);
        if (c.bits == 8)
            for (auto& b : data) b = static_cast<uint8_t>(b == 0x80 ? 0x81 : b);
        std::string in = Temp("in.wav"), out = Temp("out.wav");
        ASSERT_NO_FATAL_FAILURE(
            WriteWav(in, {c.rate, c.bits, c.channels, 0}, data.data(), data.size()));
        std::string fmt = std::string(" -f ") + c.alsa_format + " -r " + std::to_string(c.rate) +
                          " -c " + std::to_string(c.channels);
        pid_t rec = Spawn("arecord -q -D lwcable1 -t wav" + fmt + " -s " +
                          std::to_string(c.rate * 2) + " " + out);
        ASSERT_TRUE(WaitForCapture(1));
        auto play = Run("aplay -q -D lwcable1 " + in);
        EXPECT_EQ(play.status, 0) << play.text;
        ASSERT_EQ(Wait(rec, 10s), 0);
        auto wav = lwcable_tools::ReadWav(out);
        ASSERT_TRUE(wav) << wav.error().message;
        const lwcable_tools::WavInfo& info = wav->info;
        const std::vector<uint8_t>& got = wav->data;
        EXPECT_EQ(info.rate, c.rate);
        EXPECT_EQ(info.bits, c.bits);
        const uint8_t silence = c.bits == 8 ? 0x80 : 0;
        size_t start = 0;
        while (start < got.size() && got[start] == silence) ++start;
        start -= start % frame;
        ASSERT_GE(got.size() - start, data.size()) << "the recording misses the end";
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + start));
    }
}

TEST_F(AlsaPlugin, FormatsOutsideTheCableRangeAreRefused) {
    // The installation range of cable 1 is 8000..48000 Hz, 8..16 bits, 1..2 channels.
    auto o = Run("aplay -q -D lwcable1 -f S32_LE -r 8000 -c 1 -d 1 /dev/zero");
    EXPECT_NE(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("format"), std::string::npos) << o.text;
    o = Run("aplay -q -D lwcable1 -f S16_LE -r 8000 -c 4 -d 1 /dev/zero");
    EXPECT_NE(o.status, 0) << o.text;
    // Within the range it plays.
    o = Run("aplay -q -D lwcable1 -f S16_LE -r 8000 -c 2 -d 1 /dev/zero");
    EXPECT_EQ(o.status, 0) << o.text;
}

TEST_F(AlsaPlugin, AlsabatFindsItsToneThroughTheCable) {
    // alsabat 1.2.8 refuses to make its own sine here; it plays ours and analyses what it records.
    std::vector<int16_t> sine(48000 * 2);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 997 * i / 48000.0));
    std::string in = Temp("sine.wav");
    ASSERT_NO_FATAL_FAILURE(WriteWav(in, {48000, 16, 1, 0}, sine.data(), sine.size() * 2));
    auto o = Run("alsabat -P lwcable1 -C lwcable1 -F 997 --file=" + in);
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("PASS: Peak detected at target frequency"), std::string::npos) << o.text;
}

TEST_F(AlsaPlugin, NoHostIsAnErrorAtOpen) {
    host_->Stop();
    auto o = Run("aplay -q -D lwcable1 -f S16_LE -r 8000 -d 1 /dev/zero");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.text.find("cannot reach the cable host"), std::string::npos) << o.text;
}

// arecord blocked in a read and aplay blocked in a write both end with an error.
TEST_F(AlsaPlugin, AHostThatGoesAwayEndsBlockedProgramsWithAnError) {
    pid_t rec = Spawn("arecord -q -D lwcable2 -f S16_LE -r 16000 -d 30 /dev/null");
    pid_t play = Spawn("aplay -q -D lwcable1 -f S16_LE -r 16000 -d 30 /dev/zero");
    ASSERT_TRUE(WaitForCapture(1, 1));
    std::this_thread::sleep_for(500ms);
    kill(host_->pid(), SIGKILL);
    EXPECT_GT(Wait(rec, 5s), 0);
    EXPECT_GT(Wait(play, 5s), 0);
}

// A host that shuts its sending side wakes a program that polls the device, with an error.
// Shutting the reading side of the plugin's host socket here is what the kernel shows the
// plugin when the host does that.
TEST_F(AlsaPlugin, AHostThatStopsSendingWakesAPollWithAnError) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "lwcable1", SND_PCM_STREAM_CAPTURE, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                 16000, 0, 100000),
              0);
    pollfd fds[2];
    ASSERT_EQ(snd_pcm_poll_descriptors_count(pcm), 2);
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds, 2), 2);
    ASSERT_EQ(shutdown(fds[1].fd, SHUT_RD), 0);
    ASSERT_GE(poll(fds, 2, 2000), 1);
    unsigned short revents = 0;
    EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds, 2, &revents), 0);
    EXPECT_EQ(revents, POLLERR);
    snd_pcm_close(pcm);
}

// Playback that stops writing and capture that stops reading are xruns: -EPIPE, state XRUN,
// and snd_pcm_prepare recovers.
TEST_F(AlsaPlugin, UnderrunAndOverrunAreReportedTheAlsaWay) {
    for (snd_pcm_stream_t dir : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
        SCOPED_TRACE(dir == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture");
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(snd_pcm_open(&pcm, "lwcable1", dir, 0), 0);
        ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                     16000, 0, 100000),
                  0);
        std::vector<int16_t> block(1600, 1000);  // 100 ms, the whole buffer
        auto io = [&] {
            return dir == SND_PCM_STREAM_PLAYBACK ? snd_pcm_writei(pcm, block.data(), 1600)
                                                  : snd_pcm_readi(pcm, block.data(), 1600);
        };
        EXPECT_EQ(io(), 1600);
        std::this_thread::sleep_for(400ms);
        snd_pcm_sframes_t n = io();
        if (n >= 0) n = io();  // capture: what the buffer held is read first
        EXPECT_EQ(n, -EPIPE);
        EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
        EXPECT_EQ(snd_pcm_prepare(pcm), 0);
        EXPECT_EQ(io(), 1600);
        snd_pcm_close(pcm);
    }
}

}  // namespace
