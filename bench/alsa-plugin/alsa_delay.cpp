// alsa_delay: render-to-capture delay between two ALSA devices (a cable through the plugin,
// or a sound server's sink and its monitor). A player keeps a short queue filled with silence
// and every 250 ms writes an impulse; the recorder reads 5 ms blocks and times its arrival
// from the moment the impulse's write returned.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRate = 48000, kChannels = 2, kBlock = kRate / 200;  // 5 ms

snd_pcm_t* OpenPcm(const char* name, snd_pcm_stream_t dir, unsigned latency_us) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name, dir, 0);
    if (err == 0)
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                 kChannels, kRate, 0, latency_us);
    if (err < 0) {
        std::fprintf(stderr, "alsa_delay: %s: %s\n", name, snd_strerror(err));
        std::exit(1);
    }
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: alsa_delay PLAYBACK-PCM CAPTURE-PCM [IMPULSES]\n");
        return 2;
    }
    const int impulses = argc > 3 ? std::atoi(argv[3]) : 40;
    if (impulses < 1 || impulses > 10000) {
        std::fprintf(stderr, "alsa_delay: IMPULSES must be 1..10000\n");
        return 2;
    }
    snd_pcm_t* cap = OpenPcm(argv[2], SND_PCM_STREAM_CAPTURE, 20000);
    snd_pcm_t* play = OpenPcm(argv[1], SND_PCM_STREAM_PLAYBACK, 20000);
    std::mutex m;
    std::vector<Clock::time_point> sent;
    std::vector<double> delays;
    std::atomic<bool> done{false};
    std::thread rec([&] {
        std::vector<int16_t> buf(kBlock * kChannels);
        bool high = false;
        while (!done) {
            snd_pcm_sframes_t n = snd_pcm_readi(cap, buf.data(), kBlock);
            if (n < 0) {
                snd_pcm_recover(cap, static_cast<int>(n), 1);
                continue;
            }
            auto now = Clock::now();
            bool any = std::any_of(buf.begin(), buf.begin() + n * kChannels,
                                   [](int16_t v) { return v > 8000; });
            if (any && !high) {
                std::lock_guard<std::mutex> l(m);
                if (delays.size() < sent.size())
                    delays.push_back(
                        std::chrono::duration<double, std::milli>(now - sent[delays.size()])
                            .count());
            }
            high = any;
        }
    });
    std::vector<int16_t> silence(kBlock * kChannels, 0), pulse(kBlock * kChannels, 0);
    for (unsigned i = 0; i < 16 * kChannels; ++i) pulse[i] = 16000;
    const int blocks_per_impulse = 50;  // 250 ms
    for (int b = 0; b < (impulses + 1) * blocks_per_impulse; ++b) {
        bool impulse =
            b % blocks_per_impulse == blocks_per_impulse - 1 && b / blocks_per_impulse < impulses;
        const auto& data = impulse ? pulse : silence;
        snd_pcm_sframes_t n = snd_pcm_writei(play, data.data(), kBlock);
        if (n < 0) snd_pcm_recover(play, static_cast<int>(n), 1);
        if (impulse) {
            std::lock_guard<std::mutex> l(m);
            sent.push_back(Clock::now());
        }
    }
    snd_pcm_drain(play);
    done = true;
    rec.join();
    snd_pcm_close(play);
    snd_pcm_close(cap);
    if (delays.empty()) {
        std::fprintf(stderr, "alsa_delay: no impulse arrived\n");
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    std::printf("impulses %zu/%d  delay median %.1f ms  worst %.1f ms\n", delays.size(), impulses,
                delays[delays.size() / 2], delays.back());
    return 0;
}
