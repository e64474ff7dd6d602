// pitchtrack: RAPT pitch track of a WAV file, one line per 10 ms frame.
#include <cstdio>
#include <string>
#include <vector>

#include "recognizer/tone/get_f0.h"
#include "wav_input.h"

namespace {

constexpr const char* kUsage =
    "usage: pitchtrack [--] input.wav [output.txt]\n"
    "  Writes 'f0 voicing rms peak' per 10 ms frame (f0 in Hz, 0 when unvoiced),\n"
    "  tracked with the tone recogniser's parameters (50-550 Hz).\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> files;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // After "--" the remaining arguments are files, even those starting with a dash. A lone
        // "-" is taken as a file name too.
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "pitchtrack: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 1 && files.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* input = files[0];
    const char* output = files.size() == 2 ? files[1] : nullptr;
    WavInput wav;
    if (!LoadWavForTool("pitchtrack", input, &wav)) return 1;
    const int n = static_cast<int>(wav.samples.size());
    // The samples become floats with their values unscaled.
    std::vector<float> x(wav.samples.begin(), wav.samples.end());
    F0Tracker tracker;
    // The tracker is set up for 8000 Hz, so the loaded samples must be at that rate. An empty file
    // asks for a length of 1, which leaves it to Track to turn down n = 0 with the message below.
    if (!tracker.Init(ToneF0Params(), 8000, n > 0 ? n : 1)) {
        std::fputs("pitchtrack: the tracker cannot be set up\n", stderr);
        return 1;
    }
    std::vector<F0Frame> track;
    if (!tracker.Track(x.data(), n, track)) {
        std::fprintf(stderr, "pitchtrack: %s is too short for pitch analysis (%d samples)\n", input,
                     n);
        return 1;
    }
    // Opened only once the track exists, so an input that fails leaves an earlier output file
    // untouched.
    FILE* out = output ? std::fopen(output, "w") : stdout;
    if (!out) {
        std::fprintf(stderr, "pitchtrack: cannot write %s\n", output);
        return 1;
    }
    bool ok = true;
    // Walks the track from its back, so the last element becomes the first line; a forward loop
    // would reverse the output. After one failed write, ok stays false and nothing more is
    // printed, but the stream is still flushed or closed below.
    for (auto it = track.rbegin(); it != track.rend(); ++it)
        ok = ok && std::fprintf(out, "%.2f %d %.1f %.4f\n", it->f0, it->voiced > 0 ? 1 : 0, it->rms,
                                it->peak) > 0;
    // A full disk shows only when the buffered track is flushed.
    if ((out == stdout ? std::fflush(out) : std::fclose(out)) != 0 || !ok) {
        std::fputs("pitchtrack: error writing the track\n", stderr);
        return 1;
    }
    return 0;
}
