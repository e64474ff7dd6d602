// decode: runs a recognition domain over feature files or 8 kHz WAV files and
// prints the N-best hypotheses with scores, confidences and labels.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recognizer/frontend/parm_interface.h"
#include "recognizer/frontend/recog_feed.h"
#include "recognizer/recognizer.h"
#include "recognizer/tone/tone_rerank.h"
#include "recognizer/writers.h"
#include "wavfile/wavfile.h"

namespace {

// Runs recorded utterances through the recogniser and prints the hypotheses for each. All inputs
// are loaded into Utterance records first, so an unreadable one ends the run before the recogniser
// starts. Audio then goes through the capture callback block by block, while ready-made feature
// frames go straight to the decoder function. Both ways meet again at GetRecogNBest, which fills
// one set of entries that is reused for every utterance.
int Usage() {
    std::fprintf(
        stderr,
        "usage: decode [options] INPUT...\n"
        "  --master FILE    master configuration (default config/Master.cfg)\n"
        "  --dir DIR        working directory the configuration is relative to\n"
        "  --domain NAME    static domain to use (default: the default domain)\n"
        "  --jit NAME       run-time domain to fill with the --voc entries\n"
        "  --voc FILE       vocabulary lines \"PRONUNCIATION<TAB>MEANING\"\n"
        "  --reject R       raw reject score of the --jit vocabulary: the best hypothesis\n"
        "                   is accepted when its confidence is at least R (default -5)\n"
        "  --nbest N        hypotheses to print (default 5)\n"
        "  --no-tone        do not install tone re-ranking\n"
        "INPUT: a .wav file (8 kHz mono 16-bit), a feature file (TBFE) or its text form\n");
    return 2;
}

// Holds either frames or pcm, never both; wav tells which one main has to feed.
struct Utterance {
    std::vector<std::vector<float>> frames;
    std::vector<int16_t> pcm;
    bool wav = false;
};

// Feature files are read whole, up to a size no utterance reaches: a device or
// an endless pipe ends with a message instead of filling the memory.
constexpr size_t kMaxFeatureFileBytes = size_t{256} << 20;

bool ReadBounded(const std::string& path, std::string* out, std::string* err) {
    std::error_code ec;
    // On Linux a directory can be opened for reading and then yields no bytes, so it would pass
    // for an empty file. The error code keeps the test from throwing.
    if (std::filesystem::is_directory(path, ec))
        return *err = path + ": is a directory, not a feature file", false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return *err = "cannot read " + path, false;
    out->clear();
    char buf[65536];
    size_t n;
    // The size is checked after each read, so the text can pass the limit by at most one buffer.
    // That excess is what tells a file that is too large from one exactly at the limit.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= kMaxFeatureFileBytes)
        out->append(buf, n);
    std::fclose(f);
    if (out->size() > kMaxFeatureFileBytes)
        return *err = path + ": larger than the " + std::to_string(kMaxFeatureFileBytes >> 20) +
                      " MiB a feature file may have",
               false;
    return true;
}

// Accepts a binary form, known by its first four bytes, and a text form with one frame per line.
// Both produce frames of exactly kFeatureFrameSize floats. On failure err is set and u may already
// hold some frames.
bool ReadFeatures(const std::string& path, Utterance* u, std::string* err) {
    std::string data;
    if (!ReadBounded(path, &data, err)) return false;
    if (data.size() >= 16 && std::memcmp(data.data(), "TBFE", 4) == 0) {
        // The header is four 32-bit words in the machine's byte order: the mark, the version, the
        // floats per frame and the number of frames.
        uint32_t h[4];
        std::memcpy(h, data.data(), 16);
        if (h[1] != 1 || h[2] < uint32_t(kRecogFeatureDim) || h[2] > 4096)
            return *err = path + ": unsupported feature file version or width", false;
        // Each frame has 4 bytes in front of its floats, which are skipped. At width 36 a frame
        // takes 148 bytes, so a file of two frames has 16 + 296 = 312.
        size_t per = 4 + 4 * size_t(h[2]);
        // Dividing the size avoids multiplying a frame count taken from the file. Whole frames
        // beyond that count are ignored, but a partial one is refused.
        if ((data.size() - 16) / per < h[3] || (data.size() - 16) % per)
            return *err = path + ": truncated feature file", false;
        for (uint32_t f = 0; f < h[3]; ++f) {
            std::vector<float> v(kFeatureFrameSize, 0.0f);
            // Wider frames are cut to kFeatureFrameSize and narrower ones keep the zeros set
            // above.
            std::memcpy(v.data(), data.data() + 16 + f * per + 4,
                        4 * std::min<size_t>(h[2], kFeatureFrameSize));
            u->frames.push_back(std::move(v));
        }
        return true;
    }
    std::istringstream in(data);
    int ln = 0;
    for (std::string line; std::getline(in, line);) {
        ++ln;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        // The leading number must be present but is not used, like the 4 bytes before each binary
        // frame.
        int code;
        std::vector<float> v;
        if (!(ls >> code)) return *err = path + ": line " + std::to_string(ln) + ": no code", false;
        // Reading stops at the first thing that isn't a number, and what follows it on the line is
        // ignored.
        for (float x; ls >> x;) v.push_back(x);
        if (v.size() < size_t(kRecogFeatureDim))
            return *err = path + ": line " + std::to_string(ln) + ": fewer than 36 values", false;
        v.resize(kFeatureFrameSize, 0.0f);
        u->frames.push_back(std::move(v));
    }
    return true;
}

// Keeps only the samples; features are computed later, while main feeds the recogniser. The strict
// format check matters because nothing here resamples or mixes channels.
bool ReadWav(const std::string& path, Utterance* u, std::string* err) {
    auto read = wavfile::Read(path);
    if (!read) return *err = read.error().message, false;
    const wavfile::Wav& wav = *read;
    const wavfile::Format& f = wav.format;
    if (f.encoding != wavfile::Encoding::kPcm || f.channels != 1 || f.rate != 8000 || f.bits != 16)
        return *err = path + ": decode takes 8 kHz mono 16-bit PCM (convert with wav2feat or sox)",
               false;
    u->pcm = wavfile::MonoInt16(wav);
    u->wav = true;
    return true;
}

// A RIFF file is audio whatever its name; the first bytes tell without reading on.
bool LooksLikeWav(const std::string& path) {
    char head[4] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    // Answering no for a file that can't be opened leaves it to ReadFeatures to report the error.
    if (!f) return false;
    const bool riff = std::fread(head, 1, 4, f) == 4 && std::memcmp(head, "RIFF", 4) == 0;
    std::fclose(f);
    return riff;
}

// A missing or empty label prints as a dash, so the brackets in the output always have two fields.
std::string Label(const char* s) { return s && *s ? s : "-"; }

}  // namespace

// Returns 2 for a wrong command line, 1 when a file or the recogniser fails and 0 otherwise.
int main(int argc, char** argv) {
    std::string master = "config/Master.cfg", dir, domain, jit, voc;
    int nbest = 5;
    float reject = -5.0f;
    bool tone = true;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop doesn't see it as
        // an option. A value may start with a dash, as in --reject -5.
        auto val = [&](std::string* s) {
            if (i + 1 >= argc) return false;
            *s = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--master") {
            if (!val(&master)) return Usage();
        } else if (a == "--dir") {
            if (!val(&dir)) return Usage();
        } else if (a == "--domain") {
            if (!val(&domain)) return Usage();
        } else if (a == "--jit") {
            if (!val(&jit)) return Usage();
        } else if (a == "--voc") {
            if (!val(&voc)) return Usage();
        } else if (a == "--nbest") {
            // atoi gives 0 for text that isn't a number, so the test for less than 1 refuses that
            // too.
            if (!val(&v) || (nbest = std::atoi(v.c_str())) < 1) return Usage();
        } else if (a == "--reject") {
            char* end = nullptr;
            if (!val(&v)) return Usage();
            reject = std::strtof(v.c_str(), &end);
            // The whole value must be a number: -5x stops at the x and is refused. An empty value
            // needs its own test, since end then already points at the terminator.
            if (v.empty() || *end != '\0' || !std::isfinite(reject)) return Usage();
        } else if (a == "--no-tone") {
            tone = false;
        } else if (a == "--help") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            inputs.push_back(a);
        }
    }
    // A run-time domain needs a vocabulary to fill it. A vocabulary without --jit is read but not
    // installed.
    if (inputs.empty() || (!jit.empty() && voc.empty())) return Usage();
    std::vector<Utterance> utts(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string err;
        const std::string& in = inputs[i];
        // The name is enough to choose the WAV reader, so a .wav file with other content gets that
        // reader's error. The first bytes are checked only for other names.
        bool isWav = (in.size() > 4 &&
                      (in.substr(in.size() - 4) == ".wav" || in.substr(in.size() - 4) == ".WAV")) ||
                     LooksLikeWav(in);
        if (!(isWav ? ReadWav(in, &utts[i], &err) : ReadFeatures(in, &utts[i], &err))) {
            std::fprintf(stderr, "decode: %s\n", err.c_str());
            return 1;
        }
    }
    std::vector<std::string> prons, meanings;
    if (!voc.empty()) {
        std::string text;
        if (!recogwrite::ReadFileText(voc, &text)) {
            std::fprintf(stderr, "decode: cannot read %s\n", voc.c_str());
            return 1;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            // The text before the first tab is the pronunciation and the rest is the meaning.
            // Without a tab the whole line serves as both.
            size_t tab = line.find('\t');
            prons.push_back(line.substr(0, tab));
            meanings.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
    }
    // This comes after the inputs and the vocabulary are read, so their relative paths start from
    // the caller's directory, while the master configuration is looked up from dir.
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "decode: cannot enter %s\n", dir.c_str());
        return 1;
    }
    bool anyWav = false;
    for (auto& u : utts) anyWav |= u.wav;
    // Feature files bring their own frames, so the front-end is started, and released at the end,
    // only when there is audio.
    if (anyWav && !InitParmInterface()) {
        std::fprintf(stderr, "decode: the front-end cannot start\n");
        return 1;
    }
    if (tone) InstallToneRescoring();
    if (!InitFsnRecognizer(master.c_str(), kRecogFeatureDim)) {
        std::fprintf(stderr, "decode: the recogniser cannot start (see the messages above)\n");
        return 1;
    }
    if (!domain.empty() && !SetCurDomain(domain.c_str())) {
        std::fprintf(stderr, "decode: no static domain %s\n", domain.c_str());
        ReleaseFsnRecognizer();
        return 1;
    }
    if (!jit.empty()) {
        // These arrays only point into prons and meanings, which stay unchanged until main
        // returns.
        std::vector<const char*> p, m;
        for (auto& s : prons) p.push_back(s.c_str());
        for (auto& s : meanings) m.push_back(s.c_str());
        if (!SetJitDomain(int(p.size()), p.data(), m.data(), reject, jit.c_str())) {
            std::fprintf(stderr, "decode: cannot install the vocabulary in %s\n", jit.c_str());
            ReleaseFsnRecognizer();
            return 1;
        }
    }
    // The function registered here is the one that feature files call directly below.
    SetRecogFeed(ViteFsnTxCnBmA, nullptr);
    // store owns the entries, while ents gives the recogniser the plain array of pointers it
    // takes.
    std::vector<std::unique_ptr<NBestEntry>> store(nbest);
    std::vector<NBestEntry*> ents(nbest);
    for (int i = 0; i < nbest; ++i) {
        store[i] = std::make_unique<NBestEntry>();
        ents[i] = store[i].get();
    }
    for (size_t u = 0; u < utts.size(); ++u) {
        Utterance& ut = utts[u];
        if (ut.wav) {
            int16_t block[80];
            // Blocks are 80 samples, 10 ms at 8 kHz, and the last is filled up with zeros: 200
            // samples make 80, 80 and 40 plus 40 zeros. The last argument is true only for the
            // first block of an utterance.
            for (size_t s = 0; s < ut.pcm.size(); s += 80) {
                size_t n = std::min<size_t>(80, ut.pcm.size() - s);
                std::memset(block, 0, sizeof block);
                std::memcpy(block, &ut.pcm[s], n * 2);
                // A nonzero return ends the feeding early; the results are still fetched and
                // printed.
                if (RecogCaptureCallback(block, int(sizeof block), s == 0)) break;
            }
        } else {
            for (size_t f = 0; f < ut.frames.size(); ++f) {
                const float* fp = ut.frames[f].data();
                if (ViteFsnTxCnBmA(&fp, 1, f == 0)) break;
            }
        }
        // The length is in bytes, two per sample. Feature input has no samples to pass, so it
        // gives null and 0.
        int accepted = GetRecogNBest(ents.data(), nbest, ut.wav ? ut.pcm.data() : nullptr,
                                     int(ut.pcm.size() * 2));
        int n = GetNBestNum();
        if (!jit.empty() && n > 0) AssignJitSmtic(ents.data(), n);
        int frames = GetUttFrameNum();
        std::printf("%s: %d frames, %d hypotheses, %d accepted\n", inputs[u].c_str(), frames, n,
                    accepted);
        for (int i = 0; i < n; ++i) {
            const NBestEntry* h = ents[i];
            // A star marks the first accepted entries of the list. The test on frames avoids
            // dividing by zero.
            std::printf("  %d%s score=%.2f per-frame=%.3f c=%.3f nc=%.2f :", i + 1,
                        i < accepted ? "*" : " ", h->score, frames ? h->score / frames : 0.0, h->c,
                        h->nc);
            // Words are printed from the highest index down to 0.
            for (int k = h->nW - 1; k >= 0; --k)
                std::printf(" %s[%s %.2f]", h->text[k], Label(h->label[k]).c_str(),
                            h->wordScore[k]);
            std::printf("\n");
        }
    }
    ReleaseFsnRecognizer();
    if (anyWav) ReleaseParmInterface();
    return 0;
}
