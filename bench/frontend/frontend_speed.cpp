// Measures the CPU time of the front-end and of the pitch tracker on one WAV
// file and writes the pitch track for comparison with a peer.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "recognizer/frontend/parm_interface.h"
#include "recognizer/tone/get_f0.h"
#include "wav_input.h"

namespace {

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: frontend_speed input.wav pitch-out.txt\n", stderr);
        return 2;
    }
    WavInput wav;
    if (!LoadWavForTool("frontend_speed", argv[1], &wav)) return 1;
    const double audio_s = wav.samples.size() / 8000.0;
    if (!InitParmInterface()) return 1;
    ResetParmInterface();
    float frame[kFeatureFrameFloats];
    long frames = 0;
    const double t0 = CpuSeconds();
    for (size_t i = 0; i + kParmBlockSamples <= wav.samples.size(); i += kParmBlockSamples)
        frames += ParmProcessBlock(&wav.samples[i], frame) != PARM_NO_FRAME;
    while (ParmFlushFrame(frame)) ++frames;
    const double fe_s = CpuSeconds() - t0;
    ReleaseParmInterface();

    std::vector<float> x(wav.samples.begin(), wav.samples.end());
    F0Tracker tracker;
    if (!tracker.Init(ToneF0Params(), 8000, static_cast<int>(x.size()))) return 1;
    std::vector<F0Frame> track;
    const double t1 = CpuSeconds();
    if (!tracker.Track(x.data(), static_cast<int>(x.size()), track)) return 1;
    const double f0_s = CpuSeconds() - t1;
    FILE* out = std::fopen(argv[2], "w");
    if (!out) return 1;
    for (auto it = track.rbegin(); it != track.rend(); ++it)
        std::fprintf(out, "%.2f %d\n", it->f0, it->voiced > 0);
    std::fclose(out);
    std::printf(
        "audio_seconds %.1f\nfrontend_frames %ld\nfrontend_cpu_seconds "
        "%.3f\nfrontend_frames_per_cpu_second %.0f\n"
        "frontend_realtime_factor %.1f\npitch_frames %zu\npitch_cpu_seconds "
        "%.3f\npitch_realtime_factor %.1f\n",
        audio_s, frames, fe_s, frames / fe_s, audio_s / fe_s, track.size(), f0_s, audio_s / f0_s);
    return 0;
}
