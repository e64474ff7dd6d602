// wav2feat: computes front-end feature frames and endpoint codes of a WAV file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recognizer/frontend/parm_interface.h"
#include "wav_input.h"

namespace {

constexpr int kFlushed = 32;  // code written for frames flushed out at the end

int Usage() {
    std::fputs(
        "usage: wav2feat [--text] [--endpoint] input.wav output.feat\n"
        "  Computes 40-float feature frames (10 ms) with their endpoint codes.\n"
        "  --text      write one line per frame instead of the binary file\n"
        "  --endpoint  stop at the detected end of speech, as the attendant does\n"
        "  Files other than 8 kHz mono 16-bit are mixed down and resampled.\n",
        stderr);
    return 2;
}

struct Frame {
    int code;
    float v[kFeatureFrameFloats];
};

}  // namespace

int main(int argc, char** argv) {
    bool text = false, endpoint = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--text")
            text = true;
        else if (a == "--endpoint")
            endpoint = true;
        else if (a == "-h" || a == "--help")
            return Usage();
        else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "wav2feat: unknown option %s\n", a.c_str());
            return Usage();
        } else
            files.push_back(a);
    }
    if (files.size() != 2) return Usage();
    WavInput wav;
    if (!LoadWavForTool("wav2feat", files[0], &wav)) return 1;
    if (!InitParmInterface()) {
        std::fputs("wav2feat: cannot create the front-end\n", stderr);
        return 1;
    }
    ResetParmInterface();
    std::vector<Frame> frames;
    bool ended = false;
    for (size_t i = 0; i + kParmBlockSamples <= wav.samples.size() && !ended;
         i += kParmBlockSamples) {
        Frame f;
        f.code = ParmProcessBlock(&wav.samples[i], f.v);
        if (f.code == PARM_NO_FRAME || f.code == PARM_ZERO_SKIP) continue;
        frames.push_back(f);
        ended = endpoint && f.code == PARM_SPEECH_END;
    }
    Frame f;
    while (ParmFlushFrame(f.v)) {
        f.code = kFlushed;
        frames.push_back(f);
    }
    ReleaseParmInterface();

    FILE* out = std::fopen(files[1].c_str(), text ? "w" : "wb");
    if (!out) {
        std::fprintf(stderr, "wav2feat: cannot write %s\n", files[1].c_str());
        return 1;
    }
    bool ok = true;
    if (text) {
        for (const Frame& fr : frames) {
            ok = ok && std::fprintf(out, "%d", fr.code) > 0;
            for (float v : fr.v) ok = ok && std::fprintf(out, " %.6g", v) > 0;
            ok = ok && std::fputc('\n', out) != EOF;
        }
    } else {
        const uint32_t head[4] = {0x45464254u /* "TBFE" */, 1, kFeatureFrameFloats,
                                  static_cast<uint32_t>(frames.size())};
        ok = std::fwrite(head, sizeof head, 1, out) == 1;
        for (const Frame& fr : frames) {
            const int32_t code = fr.code;
            ok = ok && std::fwrite(&code, 4, 1, out) == 1 &&
                 std::fwrite(fr.v, sizeof fr.v, 1, out) == 1;
        }
    }
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "wav2feat: error writing %s\n", files[1].c_str());
        std::remove(files[1].c_str());
        return 1;
    }
    std::fprintf(stderr, "wav2feat: %zu frames (%.2f s of audio)\n", frames.size(),
                 wav.samples.size() / 8000.0);
    return 0;
}
