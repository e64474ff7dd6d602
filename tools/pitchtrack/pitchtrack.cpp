// pitchtrack: RAPT pitch track of a WAV file, one line per 10 ms frame.
#include <cstdio>
#include <string>
#include <vector>

#include "recognizer/tone/get_f0.h"
#include "wav_input.h"

// Loads the WAV, runs the pitch tracker over all its samples at once and prints the frames as
// text. Exit code 2 means wrong usage, 1 a failure in any later step.
int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs(
            "usage: pitchtrack input.wav [output.txt]\n"
            "  Writes 'f0 voicing rms peak' per 10 ms frame (f0 in Hz, 0 when unvoiced),\n"
            "  tracked with the tone recogniser's parameters (50-550 Hz).\n",
            stderr);
        return 2;
    }
    WavInput wav;
    if (!LoadWavForTool("pitchtrack", argv[1], &wav)) return 1;
    const int n = static_cast<int>(wav.samples.size());
    std::vector<float> x(wav.samples.begin(), wav.samples.end());
    F0Tracker tracker;
    // With no samples, Init is given a length of 1, while Track still gets the real count of 0.
    if (!tracker.Init(ToneF0Params(), 8000, n > 0 ? n : 1)) {
        std::fputs("pitchtrack: the tracker cannot be set up\n", stderr);
        return 1;
    }
    std::vector<F0Frame> track;
    if (!tracker.Track(x.data(), n, track)) {
        std::fprintf(stderr, "pitchtrack: %s is too short for pitch analysis (%d samples)\n",
                     argv[1], n);
        return 1;
    }
    // Opened only after tracking succeeds, because "w" would empty an existing file even when
    // analysis fails.
    FILE* out = argc == 3 ? std::fopen(argv[2], "w") : stdout;
    if (!out) {
        std::fprintf(stderr, "pitchtrack: cannot write %s\n", argv[2]);
        return 1;
    }
    bool ok = true;
    // Goes from the back, so the last element of track becomes the first line; after a failed
    // write, ok stops further printing.
    for (auto it = track.rbegin(); it != track.rend(); ++it)
        ok = ok && std::fprintf(out, "%.2f %d %.1f %.4f\n", it->f0, it->voiced > 0 ? 1 : 0, it->rms,
                                it->peak) > 0;
    // fclose comes first so the file is closed even when ok is false, and it reports errors from
    // flushing buffered lines.
    if ((out != stdout && std::fclose(out) != 0) || !ok) {
        std::fputs("pitchtrack: error writing the track\n", stderr);
        return 1;
    }
    return 0;
}
