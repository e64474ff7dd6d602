// amtrain: trains the acoustic model over the shared phone set from recorded
// speech with known text (a corpus list made by make-corpus) and speech
// synthesised by espeak-ng (English words of the CMU dictionary, Mandarin
// syllables read as pinyin), each through a simulated telephone line, with
// the attendant's own front-end, by Viterbi training from a flat start and
// mixture splitting. The same options and inputs give the same file.
#include <espeak-ng/speak_lib.h>
#include <soxr.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "recognizer/frontend/parm_interface.h"
#include "recognizer/writers.h"
#include "train.h"
#include "wav_input.h"

namespace {

using amtrain::kDim;

// Voices that train. Variants left out of these lists (m7, m8, f4, f5,
// klatt4 to klatt6 and the other named ones, and cmn-latn-pinyin+m2) are
// kept for tests.
const char* const kEnglishLanguages[] = {"en-us",          "en-gb",      "en-029",
                                         "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan",
                                         "en-gb-x-gbcwmd", "en-us-nyc"};
// Each name is appended to a language, and the empty one keeps the language's plain voice. The 8
// English languages and 25 variants make 200 English voices; Mandarin gets 24, as main leaves out
// "+m2" there.
const char* const kTrainVariants[] = {
    "",     "+m1",    "+m2",     "+m3",     "+m4",     "+m5",      "+m6",     "+f1",  "+f2",
    "+f3",  "+klatt", "+klatt2", "+klatt3", "+Andy",   "+Annie",   "+Gene",   "+Lee", "+Linda",
    "+Rob", "+Steph", "+travis", "+victor", "+shelby", "+grandma", "+norbert"};

// kSound: a recording that is no speech (a cough, a laugh): the filler's, like kNoise.
enum class Kind { kSynth, kFile, kNoise, kSound };

// One utterance to be made or read. main fills it by position (kind, text, voice, path, models),
// so the order of the first five fields matters; the seed comes later, in one loop over the
// finished list.
struct Item {
    Kind kind = Kind::kSynth;
    std::string text;  // what espeak-ng says, or the file's transcript
    // Set for synthesised items only; path is set for recordings only, of speech or of other
    // sounds.
    std::string voice;
    std::string path;
    // Phone indexes in spoken order. Empty for noise and sounds, whose states are the filler's
    // alone.
    std::vector<int> models;
    // Starts the item's own generator in RunBlock, so its drawn voice settings and line do not
    // depend on which process handles it or when.
    uint32_t seed = 0;
    std::vector<size_t> word_ends{};  // model counts where a word ends before the last
    double weight = 1;                // Utt::weight
};

// A recorded corpus line is real speech unless its source column names a
// synthesizer (make-corpus writes festival's voices as "festival-VOICE").
bool RealSource(const std::string& source) { return source.rfind("festival", 0) != 0; }

// Samples of the utterance being synthesised, at g_synthRate. Speak clears it, Collect appends to
// it and Speak then resamples it, so it holds one utterance at a time.
std::vector<short> g_raw;
int g_synthRate = 22050;
bool g_lineSounds = false;  // --line-sounds: the filler's noise also has the other sounds of a line
// Like the flag above, set while main reads the options and only read afterwards. The worker
// processes get their copies through fork, so a change after ComputeFeatures has started would not
// reach workers already running.
amtrain::LineShares g_lineShares;  // --line-shares
// Called by espeak-ng with successive pieces of audio. A null pointer marks the end of the
// synthesis and adds nothing; returning 0 tells espeak-ng to go on.
int Collect(short* wav, int n, espeak_EVENT*) {
    if (wav) g_raw.insert(g_raw.end(), wav, wav + n);
    return 0;
}

// Synthesises text with a voice at 8 kHz; empty on failure.
std::vector<int16_t> Speak(const Item& it, std::mt19937& rng) {
    // Must come before the synthesis, or the samples of the previous utterance would stand in
    // front of this one.
    g_raw.clear();
    if (espeak_SetVoiceByName(it.voice.c_str()) != EE_OK) return {};
    // Speaking rate in words per minute and pitch on espeak-ng's scale of 0 to 100. Both come from
    // the item's generator, which then goes on to draw the line, so another draw here would change
    // the lines of all synthesised items.
    std::uniform_int_distribution<int> rate(130, 210), pitch(25, 75);
    espeak_SetParameter(espeakRATE, rate(rng), 0);
    espeak_SetParameter(espeakPITCH, pitch(rng), 0);
    std::srand(it.seed);  // the Klatt voices' noise source
    // The length counts the closing zero byte. In synchronous mode the call returns after the
    // callback has had all the audio, so g_raw is complete on the next line.
    espeak_Synth(it.text.c_str(), it.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                 nullptr, nullptr);
    // Room for the resampled speech with 16 samples to spare: 22050 samples at 22050 Hz give 8000
    // + 16. The resize below cuts it to what soxr really wrote.
    std::vector<int16_t> out(g_raw.size() * 8000 / g_synthRate + 16);
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;  // dither is seeded from the clock
    soxr_oneshot(g_synthRate, 8000, 1, g_raw.data(), g_raw.size(), nullptr, out.data(), out.size(),
                 &done, &io, nullptr, nullptr);
    out.resize(done);
    return out;
}

// Front-end frames of a whole recording.
std::vector<float> Features(const std::vector<int16_t>& s) {
    // The front-end keeps state between blocks, so it is reset to keep the end of one recording
    // out of the next one's features.
    ResetParmInterface();
    std::vector<float> frames;
    float f[40];
    int16_t block[80];
    // Steps of 80 samples, 10 ms at 8 kHz. A rest shorter than 80 is dropped: 250 samples give
    // three blocks and leave 10 unused.
    for (size_t i = 0; i + 80 <= s.size(); i += 80) {
        std::memcpy(block, &s[i], sizeof block);
        int code = ParmProcessBlock(block, f);
        // Codes 0 and 128 add no frame. The front-end may still hold frames after the last block;
        // the flush loop below collects them until it reports no more.
        if (code != 0 && code != 128) frames.insert(frames.end(), f, f + kDim);
    }
    while (ParmFlushFrame(f)) frames.insert(frames.end(), f, f + kDim);
    return frames;
}

// Items are handed out in blocks, each to a process of its own: the
// front-end and the synthesizer are one per process, and what the
// synthesizer says depends a little on what it said before, so a block's
// features depend only on the block, whatever the number of processes.
constexpr size_t kBlock = 64;

// One block's features into a file.
int RunBlock(const std::vector<Item>& items, size_t b, const std::string& file, int progress_fd) {
    // The last block may be short: with 130 items the blocks start at 0, 64 and 128, and the last
    // one ends at 130 instead of 192.
    size_t e = std::min(items.size(), b + kBlock);
    bool synth = false;
    // The synthesizer is started only if the block has something to say, so a block of recordings
    // and noise does not need espeak-ng's data.
    for (size_t i = b; i < e; ++i) synth |= items[i].kind == Kind::kSynth;
    if (synth) {
        // The return value is the sample rate of the synthesised audio, or an error if not
        // positive. Speak sizes its output and resamples by it, so it has to be set before the
        // first utterance.
        g_synthRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (g_synthRate <= 0) {
            std::fprintf(stderr,
                         "amtrain: espeak-ng cannot start (is espeak-ng-data installed?)\n");
            return 1;
        }
        espeak_SetSynthCallback(Collect);
    }
    if (!InitParmInterface()) {
        std::fprintf(stderr, "amtrain: the front-end cannot start\n");
        return 1;
    }
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return 1;
    for (size_t i = b; i < e; ++i) {
        const Item& it = items[i];
        // One generator serves the whole item: first the voice or the noise, then the line's
        // settings, then the line itself. The order of these draws is part of what makes a run
        // repeatable.
        std::mt19937 rng{it.seed};
        std::vector<int16_t> pcm;
        if (it.kind == Kind::kSynth) {
            pcm = Speak(it, rng);
        } else if (it.kind == Kind::kFile || it.kind == Kind::kSound) {
            WavInput wav;
            std::string err = ReadWav8k(it.path, &wav);
            // An unreadable recording is reported but does not stop the block. If it yields no
            // samples it is written with zero frames, and main leaves it out of the training.
            if (!err.empty()) std::fprintf(stderr, "amtrain: %s\n", err.c_str());
            pcm = std::move(wav.samples);
        } else {
            pcm = amtrain::NoiseOnly(rng, g_lineSounds);
        }
        std::vector<float> x;
        if (!pcm.empty()) {
            amtrain::LineSettings line = amtrain::DrawLine(rng, g_lineShares);
            // The item is noise already, so the line adds none of its own. The settings are drawn
            // all the same, and the band, codec and level still apply.
            if (it.kind == Kind::kNoise) line.snr_db = 99;
            x = Features(amtrain::ApplyLine(pcm, line, rng));
        }
        // Each record is the item's index in the whole list, its number of frames, then frames
        // times kDim floats. ComputeFeatures reads the same layout back, so the two must change
        // together.
        int32_t head[2] = {int32_t(i), int32_t(x.size() / kDim)};
        if (std::fwrite(head, sizeof head, 1, out) != 1) return 1;
        // An utterance without speech has no frames, and x.data() may then be null.
        if (!x.empty() && std::fwrite(x.data(), sizeof(float), x.size(), out) != x.size()) return 1;
        char one = 1;
        // One byte for each finished item, with or without frames. The parent only counts the
        // bytes; the features themselves travel through the file.
        if (write(progress_fd, &one, 1) < 0) return 1;
    }
    // The process ends here: no clean-up of the synthesizer is needed.
    return std::fclose(out) == 0 ? 0 : 1;
}

// Features of every item, by up to `workers` processes at a time.
bool ComputeFeatures(const std::vector<Item>& items, int workers,
                     std::vector<std::vector<float>>* feats) {
    char tmpl[] = "/tmp/amtrain.XXXXXX";
    // Replaces the X's in tmpl with a unique name and creates the directory, which is why tmpl is
    // a writable array.
    if (!mkdtemp(tmpl)) return false;
    const std::string dir = tmpl;
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Rounded up, so a part-filled block counts: 130 items give (130 + 63) / 64 = 3 blocks, and no
    // items give none.
    const size_t nBlocks = (items.size() + kBlock - 1) / kBlock;
    auto blockFile = [&](size_t k) { return dir + "/" + std::to_string(k); };
    size_t started = 0, running = 0, done = 0;
    bool ok = true;
    // Writes out pending text before any fork, so that the children do not inherit it in their
    // copies of the buffer.
    std::fflush(stdout);
    // Collects one finished child, and returns false if there is none to collect. Any child that
    // was killed or ended with a code other than 0 makes the whole computation fail.
    auto reap = [&](int flags) {
        int status = 0;
        pid_t p = waitpid(-1, &status, flags);
        if (p <= 0) return false;
        ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
        --running;
        return true;
    };
    // Takes in waiting progress bytes, up to 256 at a time. It is called only when select reports
    // the pipe readable, since the read would otherwise wait.
    auto drain = [&] {
        char buf[256];
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r <= 0) return;
        size_t before = done;
        done += size_t(r);
        // Prints when the count passes a multiple of 500: going from 490 to 510 changes 0 to 1.
        // One read brings at most 256, so no multiple is jumped over.
        if (done / 500 != before / 500) {
            std::printf("amtrain: front-end features of %zu of %zu utterances\n", done,
                        items.size());
            std::fflush(stdout);
        }
    };
    // Keeps up to `workers` children running until every block is started and finished. A failure
    // ends the loop early, and the waiting loop after it collects the children still at work.
    while (ok && (started < nBlocks || running > 0)) {
        while (ok && started < nBlocks && running < size_t(workers)) {
            pid_t p = fork();
            if (p == 0) {
                close(fds[0]);
                // The child ends here with RunBlock's result as its exit code. _exit skips the
                // exit handlers and stdio buffers copied from the parent, which the parent will
                // deal with itself.
                _exit(RunBlock(items, started * kBlock, blockFile(started), fds[1]));
            }
            if (p < 0) ok = false;
            ++started;
            ++running;
        }
        // Progress bytes, then any block that has finished.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fds[0], &rd);
        // Waits at most 0.1 s, so a child that ends without sending a byte is still noticed soon.
        // select may alter both the set and the timeout, so they are filled in again on each
        // round.
        timeval tv{0, 100000};
        if (select(fds[0] + 1, &rd, nullptr, nullptr, &tv) > 0) drain();
        while (running > 0 && reap(WNOHANG)) {
        }
    }
    while (running > 0 && reap(0)) {
    }
    // The parent's own writing end must be closed first: the loop below reads until the end of the
    // pipe, which comes only when no process holds that end open any more.
    close(fds[1]);
    for (char c; read(fds[0], &c, 1) > 0;) ++done;
    close(fds[0]);
    std::printf("amtrain: front-end features of %zu of %zu utterances\n", done, items.size());
    // Items whose records are not read keep an empty vector, so feats always has one entry for
    // each item, in the same order.
    feats->assign(items.size(), {});
    for (size_t k = 0; k < nBlocks; ++k) {
        // Files are read in block order, but each record goes to the place its index names, so the
        // order in which the children finished does not matter.
        std::ifstream in(blockFile(k), std::ios::binary);
        int32_t head[2];
        while (ok && in.read(reinterpret_cast<char*>(head), sizeof head)) {
            if (head[0] < 0 || size_t(head[0]) >= items.size() || head[1] < 0) ok = false;
            if (!ok) break;
            auto& x = (*feats)[size_t(head[0])];
            x.resize(size_t(head[1]) * kDim);
            in.read(reinterpret_cast<char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
        }
        // Removed whether or not its content was used, since rmdir below succeeds only on an empty
        // directory.
        std::remove(blockFile(k).c_str());
    }
    rmdir(dir.c_str());
    return ok;
}

// English pronunciations: the first (main) one of each plain word.
std::map<std::string, std::vector<int>> ReadCmuDict(const std::string& text,
                                                    const std::vector<std::string>& phones) {
    // A sorted map, so main's walk over the words runs in the same order each time.
    std::map<std::string, std::vector<int>> words;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string w, ph;
        ls >> w;
        // An entry with a bracket, such as "word(2)", is a further pronunciation and is passed
        // over.
        if (w.empty() || w.find('(') != std::string::npos) continue;
        std::vector<int> m;
        bool ok = true;
        while (ls >> ph) {
            while (!ph.empty() && std::isdigit(uint8_t(ph.back()))) ph.pop_back();
            // The stress digit is gone by now, so "AH0" and "AH1" both look up "AH". One phone
            // outside the set drops the whole word, as a shortened pronunciation would train the
            // wrong models.
            int k = recogwrite::PhoneIndex(phones, ph);
            if (k < 0) {
                ok = false;
                break;
            }
            m.push_back(k);
        }
        if (ok && !m.empty()) words.emplace(w, std::move(m));
    }
    return words;
}

// Models of a transcript: English words, toned pinyin syllables, phone names.
// A run of phone names is one word (a letter's name).
bool Transcribe(const std::string& text, const std::vector<std::string>& phones,
                const std::map<std::string, std::vector<int>>& cmu, std::vector<int>* models,
                std::vector<size_t>* word_ends) {
    // Both outputs are cleared first, so a caller may reuse its vectors. On false they may hold
    // the part read so far and must not be used.
    std::istringstream in(text);
    models->clear();
    word_ends->clear();
    bool prev_phone = false;
    for (std::string tok; in >> tok;) {
        const bool phone = tok.size() > 2 && tok.front() == '/' && tok.back() == '/';
        // Runs before the token's own models are added, so the size is where the previous word
        // ends. A word of 3 phones, two phone names and a word of 2 phones give {3, 5}: the second
        // name continues the first one's word. The end of the last word is not recorded.
        if (!models->empty() && !(phone && prev_phone)) word_ends->push_back(models->size());
        prev_phone = phone;
        if (phone) {
            int k = recogwrite::PhoneIndex(phones, tok);
            if (k < 0 || k >= int(phones.size())) return false;
            models->push_back(k);
        } else if (std::isdigit(uint8_t(tok.back()))) {
            std::vector<std::string> names;
            // The tone digit is cut off before the look-up, so the four tones of a syllable train
            // the same models.
            if (!recogwrite::PinyinToPhones(tok.substr(0, tok.size() - 1), &names)) return false;
            for (auto& n : names) models->push_back(recogwrite::PhoneIndex(phones, n));
        } else {
            auto it = cmu.find(tok);
            // One unknown word fails the whole transcript: without its phones the rest could not
            // be aligned with the recording.
            if (it == cmu.end()) return false;
            models->insert(models->end(), it->second.begin(), it->second.end());
        }
    }
    return !models->empty();
}

// Mixtures double at each split, so only powers of two are reached: 3 would quietly train 2.
bool MixCountOk(int n, int most = 16) { return n >= 1 && n <= most && (n & (n - 1)) == 0; }

// A list of recordings, one WAV path at the start of each line (a tab may
// follow); '#' lines are comments.
bool ReadPathList(const std::string& list, std::vector<std::string>* paths) {
    std::ifstream in(list);
    if (!in) return false;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') paths->push_back(line.substr(0, line.find('\t')));
    return true;
}

// A weight in (0, 100].
bool Weight(const std::string& s, double* v) {
    // The value is written even when the text is refused, so callers must go by the result. An
    // empty text needs its own test, since strtod then stops at the closing zero just as it does
    // after a full number.
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == 0 && *v > 0 && *v <= 100;
}

// A share in (0, 1].
bool Share(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == 0 && *v > 0 && *v <= 1;
}

// "CLEAN,BAND,MULAW,ALAW": shares in [0, 1], the two codecs' at most 1 together.
bool LineSharesOf(const std::string& s, amtrain::LineShares* l) {
    double v[4];
    const char* p = s.c_str();
    for (int k = 0; k < 4; ++k) {
        char* end = nullptr;
        // Each number must end at a comma, the last at the end of the text, so "0.2,0.7,0.3" and a
        // fifth value are both refused. The range test is written as a negation so that "nan"
        // fails it too.
        v[k] = std::strtod(p, &end);
        if (end == p || !(v[k] >= 0 && v[k] <= 1) || *end != (k < 3 ? ',' : 0)) return false;
        p = end + (k < 3);
    }
    // mu-law and A-law are shares of the same lines, so 0.3 and 0.2 leave 0.5 without a codec, and
    // a sum above 1 would leave less than none. The result is stored only after this test.
    if (v[2] + v[3] > 1) return false;
    *l = {v[0], v[1], v[2], v[3]};
    return true;
}

// A number of at least 0.
bool Number(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    // strtod also accepts "inf", which the last test refuses.
    return !s.empty() && *end == 0 && *v >= 0 && std::isfinite(*v);
}

// Asked for (--help): on standard output and a success; else an error.
int Usage(std::FILE* to = stderr) {
    std::fprintf(
        to,
        "usage: amtrain [--corpus LIST]... [--cmudict FILE] [--english N] [--mandarin N]\n"
        "               [--noise N] [--line-sounds] [--filler-sounds LIST]\n"
        "               [--mix 1|2|4|8|16] [--filler-mix 1|2|...|64] [--iter N] [--scale F]\n"
        "               [--seed N] [--threads N] [--baum-welch N] [--soft-mixtures]\n"
        "               [--optional-filler] [--var-floor F] [--split-frames N]\n"
        "               [--real-weight W] [--espeak-weight W]\n"
        "               [--line-shares CLEAN,BAND,MULAW,ALAW]\n"
        "               [--mmi N] [--mmi-kappa F] [--mmi-e F] [--mmi-tau F] [--mmi-stride N]\n"
        "               [--mmi-weights]\n"
        "               -o OUT.hcmb\n"
        "Trains the acoustic model of the shared phone set on recorded speech (LIST:\n"
        "lines of WAV path, tab, transcript) and espeak-ng speech through a telephone\n"
        "line. The same options and inputs give the same file for any --threads.\n"
        "--line-sounds: half of the filler's noise stretches also carry a tone, hum or a cough;\n"
        "--filler-sounds LIST: recordings that are no speech (WAV paths), the filler's too;\n"
        "--filler-mix N: the filler's mixtures per state (default --mix's); the phones'\n"
        "stay as trained at --mix while the filler alone splits further;\n"
        "--baum-welch N: N forward-backward passes after each mixture count's Viterbi\n"
        "passes; --soft-mixtures: Viterbi passes share a frame among its state's\n"
        "mixtures; --optional-filler: the filler may stand between the words of a\n"
        "transcript; --var-floor F: least variance, a share of the global (0.05);\n"
        "--split-frames N: a state's mixtures double only when each new one has N\n"
        "frames of the last pass; --real-weight W: the frames of real recordings (corpus\n"
        "lines whose source is not festival) count W times in every pass;\n"
        "--espeak-weight W: espeak-ng's utterances count W times; --line-shares: how\n"
        "many training lines leave the speech clean (0.2), and of the others how many\n"
        "are band-passed (0.7), mu-law (0.3) or A-law (0.2);\n"
        "--mmi N: N passes of frame-level maximum mutual information after the\n"
        "likelihood training: each frame's own state against every state (means and\n"
        "variances by extended Baum-Welch); --mmi-kappa F scales the scores of the\n"
        "competing states (1), --mmi-e F holds each mixture back by F times its\n"
        "competing frames (2), --mmi-tau F adds F frames of the transcript's own\n"
        "statistics (0), --mmi-stride N counts every N-th frame (1), --mmi-weights\n"
        "moves the mixture weights too.\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

// Reads the options, lists the utterances (recordings, English, Mandarin, noise, other sounds),
// computes their features in child processes, trains from a flat start and writes the model. The
// features come before the training because fork should happen while the program has no threads of
// its own.
int main(int argc, char** argv) {
    std::string out, cmudict = recogwrite::kDebianCmuDict;
    std::vector<std::string> corpora;
    int nEnglish = 900, nMandarin = 500, nNoise = 200, nMix = 4, nIter = 4, seed = 2026;
    // hardware_concurrency may return 0 when it does not know, which becomes 1; more than 8
    // becomes 8. The same number sets the worker processes and the training threads.
    int threads = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    float scale = 1.0f;
    int nBaumWelch = 0, splitFrames = 0, nFillerMix = 0;
    std::vector<std::string> fillerSounds;
    bool optionalFiller = false;
    double realWeight = 1, espeakWeight = 1;
    amtrain::PassOptions pass;
    amtrain::MmiOptions mmi;
    int nMmi = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Reads the next argument as a whole number from 0 to 1000000 and moves i past it. A
        // missing argument or trailing text gives false.
        auto num = [&](int* v) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            long l = std::strtol(argv[++i], &end, 10);
            *v = int(l);
            return *end == 0 && l >= 0 && l <= 1000000;
        };
        auto str = [&](std::string* v) { return i + 1 < argc && (*v = argv[++i], true); };
        std::string s;
        if (a == "-h" || a == "--help") return Usage(stdout);
        if (a == "--line-sounds") {
            g_lineSounds = true;
            continue;
        }
        // The training algorithm's choices.
        if (a == "--soft-mixtures" || a == "--optional-filler" || a == "--mmi-weights") {
            (a == "--soft-mixtures" ? pass.soft_mixtures
             : a == "--mmi-weights" ? mmi.weights
                                    : optionalFiller) = true;
            continue;
        }
        if (a == "--baum-welch" || a == "--split-frames") {
            if (!num(a == "--baum-welch" ? &nBaumWelch : &splitFrames)) return Usage();
            continue;
        }
        if (a == "--real-weight" || a == "--espeak-weight") {
            if (!str(&s) || !Weight(s, a == "--real-weight" ? &realWeight : &espeakWeight))
                return Usage();
            continue;
        }
        if (a == "--line-shares") {
            if (!str(&s) || !LineSharesOf(s, &g_lineShares)) return Usage();
            continue;
        }
        if (a == "--var-floor") {
            if (!str(&s) || !Share(s, &pass.var_floor)) return Usage();
            continue;
        }
        if (a == "--mmi" || a == "--mmi-stride") {
            // A stride below 1 is refused, as it counts every N-th frame, while --mmi 0 is allowed
            // and means no such passes.
            if (!num(a == "--mmi" ? &nMmi : &mmi.stride) || mmi.stride < 1) return Usage();
            continue;
        }
        if (a == "--mmi-kappa" || a == "--mmi-e" || a == "--mmi-tau") {
            double* v = a == "--mmi-kappa" ? &mmi.kappa : a == "--mmi-e" ? &mmi.e : &mmi.tau;
            // kappa must be above 0, while 0 is a valid choice for the other two.
            if (!str(&s) || !Number(s, v) || (a == "--mmi-kappa" && *v <= 0)) return Usage();
            continue;
        }
        // Options handled above have already gone on to the next argument, so only the rest get
        // here. A known option with a bad value and an unknown option both end in the usage text.
        bool ok = a == "-o"             ? str(&out)
                  : a == "--cmudict"    ? str(&cmudict)
                  : a == "--corpus"     ? str(&s) && (corpora.push_back(s), true)
                  : a == "--english"    ? num(&nEnglish)
                  : a == "--mandarin"   ? num(&nMandarin)
                  : a == "--noise"      ? num(&nNoise)
                  : a == "--mix"        ? num(&nMix) && MixCountOk(nMix)
                  : a == "--filler-mix" ? num(&nFillerMix) && MixCountOk(nFillerMix, 64)
                  : a == "--iter"       ? num(&nIter)
                  : a == "--seed"       ? num(&seed)
                  : a == "--threads"    ? num(&threads) && threads >= 1
                  : a == "--scale"      ? str(&s) && (scale = std::strtof(s.c_str(), nullptr)) > 0
                                        : false;
        if (a == "--filler-sounds" && str(&s)) {
            if (!ReadPathList(s, &fillerSounds)) {
                std::fprintf(stderr, "amtrain: cannot read %s\n", s.c_str());
                return 1;
            }
            ok = true;
        }
        if (!ok) return Usage();
    }
    if (out.empty()) return Usage();
    // 0 can only mean that --filler-mix was not given, because MixCountOk refuses it. Done after
    // the loop so that the order of the options does not matter.
    if (nFillerMix == 0) nFillerMix = nMix;
    auto phones = recogwrite::DefaultPhoneSet();
    // The filler is the last phone of the set, and its three states are the last three of the
    // model.
    const int sil = int(phones.size()) - 1;
    // The run's main generator. It picks voices, syllables and tones and then gives every item its
    // seed, so an extra draw anywhere changes all that follow.
    std::mt19937 rng{static_cast<uint32_t>(seed)};
    std::string text;
    if (!recogwrite::ReadFileText(cmudict, &text)) {
        std::fprintf(stderr, "amtrain: cannot read %s\n", cmudict.c_str());
        return 1;
    }
    const auto cmu = ReadCmuDict(text, phones);
    std::vector<Item> items;
    // Recorded speech.
    for (const std::string& list : corpora) {
        std::ifstream in(list);
        if (!in) {
            std::fprintf(stderr, "amtrain: cannot read %s\n", list.c_str());
            return 1;
        }
        int ln = 0, bad = 0, used = 0, real = 0;
        for (std::string line; std::getline(in, line);) {
            ++ln;
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ls(line);
            Item it;
            it.kind = Kind::kFile;
            // A line without a path or transcript stops the run as a broken list, while a
            // transcript with unknown words only leaves that recording out and is counted.
            if (!std::getline(ls, it.path, '\t') || !std::getline(ls, it.text, '\t')) {
                std::fprintf(stderr, "amtrain: %s:%d: expected WAV path, tab, transcript\n",
                             list.c_str(), ln);
                return 1;
            }
            if (!Transcribe(it.text, phones, cmu, &it.models, &it.word_ends)) {
                ++bad;
                continue;
            }
            std::string source;
            // The third column is optional. If it is missing the source is empty, and the
            // recording counts as real.
            std::getline(ls, source, '\t');
            if (RealSource(source)) {
                it.weight = realWeight;
                ++real;
            }
            items.push_back(std::move(it));
            ++used;
        }
        std::printf(
            "amtrain: %s: %d recordings, %d of them real (%d with words outside the phone set "
            "left out)\n",
            list.c_str(), used, real, bad);
    }
    // English words: letters, then an even spread over the dictionary.
    std::vector<std::pair<std::string, std::vector<int>>> words;
    for (auto& [w, m] : cmu) {
        bool alpha = w.size() <= 10;
        for (char c : w) alpha &= std::isalpha(uint8_t(c)) != 0;
        // Only words of up to 10 letters, with no apostrophes, digits or other signs.
        if (alpha) words.emplace_back(w, m);
    }
    std::vector<std::string> enVoices, zhVoices;
    for (const char* l : kEnglishLanguages)
        for (const char* v : kTrainVariants) enVoices.push_back(std::string(l) + v);
    for (const char* v : kTrainVariants)  // +m2 says the Mandarin of the tests
        if (std::strcmp(v, "+m2") != 0) zhVoices.push_back(std::string("cmn-latn-pinyin") + v);
    std::uniform_int_distribution<size_t> pickEn(0, enVoices.size() - 1),
        pickZh(0, zhVoices.size() - 1);
    if (nEnglish > 0) {
        // Every one-letter word is added on top of the nEnglish words that the loop below picks,
        // which for that reason passes over words of one letter.
        for (auto& [w, m] : words)
            if (w.size() == 1) items.push_back({Kind::kSynth, w, enVoices[pickEn(rng)], "", m});
        // With 90000 words and 900 wanted the stride is 100 and the picks are words 50, 150, 250
        // and so on. If fewer words exist than are wanted, the stride is 1.
        size_t stride = std::max<size_t>(1, words.size() / size_t(nEnglish));
        int n = 0;
        for (size_t i = stride / 2; i < words.size() && n < nEnglish; i += stride)
            if (words[i].first.size() > 1) {
                items.push_back(
                    {Kind::kSynth, words[i].first, enVoices[pickEn(rng)], "", words[i].second});
                ++n;
            }
    }
    // Mandarin: two or three random syllables with random tones.
    std::vector<std::string> syll;
    {
        recogwrite::DictSpec::Dict d;
        if (common::Status added = recogwrite::AddMandarinSyllables(phones, &d); !added) {
            std::fprintf(stderr, "amtrain: %s\n", added.error().message.c_str());
            return 1;
        }
        // The step of 5 counts on five entries in a row for each syllable that differ only in
        // their last character, which is cut off. If AddMandarinSyllables orders its words
        // differently, this loop must follow.
        for (size_t i = 0; i < d.words.size(); i += 5) {
            std::string s(d.words[i].word.begin(), d.words[i].word.end());
            syll.push_back(s.substr(0, s.size() - 1));
        }
    }
    // Needs at least one syllable, as size() - 1 would wrap round on an empty list.
    std::uniform_int_distribution<size_t> pick(0, syll.size() - 1);
    std::uniform_int_distribution<int> tone(1, 4), len(2, 3);
    for (int i = 0; i < nMandarin; ++i) {
        Item it{Kind::kSynth, "", zhVoices[pickZh(rng)], "", {}};
        for (int k = len(rng); k > 0; --k) {
            // Each syllable is a word of its own, so its start marks the end of the one before,
            // just as in Transcribe.
            if (!it.models.empty()) it.word_ends.push_back(it.models.size());
            std::string s = syll[pick(rng)];
            std::vector<std::string> names;
            recogwrite::PinyinToPhones(s, &names);
            for (auto& n : names) it.models.push_back(recogwrite::PhoneIndex(phones, n));
            // The tone goes only into the text for espeak-ng; the models come from the syllable
            // without it.
            it.text += (it.text.empty() ? "" : " ") + s + std::to_string(tone(rng));
        }
        items.push_back(it);
    }
    // Noise alone trains the filler model on what is not speech.
    for (int i = 0; i < nNoise; ++i) items.push_back({Kind::kNoise, "/sil/", "", "", {}});
    for (auto& p : fillerSounds) items.push_back({Kind::kSound, "/sil/", "", p, {}});
    if (!fillerSounds.empty())
        std::printf("amtrain: %zu recordings that are no speech for the filler\n",
                    fillerSounds.size());
    for (auto& it : items) {
        // Drawn after the list is complete and in its order. Adding or removing an item thus
        // changes the seeds of those after it.
        it.seed = uint32_t(rng());
        if (it.kind == Kind::kSynth) it.weight = espeakWeight;
    }
    std::printf("amtrain: %zu utterances, %d worker processes, %d threads\n", items.size(), threads,
                threads);
    std::vector<std::vector<float>> feats;
    if (!ComputeFeatures(items, threads, &feats)) {
        std::fprintf(stderr, "amtrain: computing the features failed\n");
        return 1;
    }
    std::vector<amtrain::Utt> utts;
    for (size_t i = 0; i < items.size(); ++i) {
        amtrain::Utt u;
        u.x = std::move(feats[i]);
        u.weight = items[i].weight;
        // State s of model m has the number 3 * m + s. Every utterance starts with the filler;
        // speech also ends with it, while noise and other sounds are one filler and nothing more.
        u.states = {sil * 3, sil * 3 + 1, sil * 3 + 2};
        if (items[i].kind != Kind::kNoise && items[i].kind != Kind::kSound) {
            const auto& ends = items[i].word_ends;
            for (size_t k = 0, w = 0; k < items[i].models.size(); ++k) {
                // ends is in rising order, so one index w walks along it with k. The filler goes
                // in before model k, the first of the next word.
                if (optionalFiller && w < ends.size() && ends[w] == k) {
                    // Position within u.states of the first of the three skippable states, so it
                    // must be noted before they are added.
                    u.optional.push_back(int(u.states.size()));
                    for (int s = 0; s < 3; ++s) u.states.push_back(sil * 3 + s);
                    ++w;
                }
                for (int s = 0; s < 3; ++s) u.states.push_back(items[i].models[k] * 3 + s);
            }
            for (int s = 0; s < 3; ++s) u.states.push_back(sil * 3 + s);
        }
        // Each state that cannot be skipped needs a frame. Two models give 3 + 6 + 3 = 12 states;
        // an optional filler makes 15, but 12 frames still suffice. This also drops items that
        // have no features.
        if (u.Frames() >= int(u.states.size()) - 3 * int(u.optional.size()))
            utts.push_back(std::move(u));
    }
    if (utts.empty()) {
        std::fprintf(stderr, "amtrain: no training speech\n");
        return 1;
    }
    // Flat start: every state the global mean and variance.
    std::vector<float> gmean, gvar;
    amtrain::GlobalStats(utts, &gmean, &gvar);
    std::vector<amtrain::State> st(phones.size() * 3);
    for (auto& s : st) s.mix = {amtrain::Mix{1.0f, gmean, gvar}};
    // All states are equal here, so their scores cannot tell them apart. The first pass therefore
    // runs with uniform set, on a copy, so that the later passes use the options as given.
    amtrain::PassOptions flat = pass;
    flat.uniform = true;
    amtrain::Reestimate(utts, &st, gvar, flat, threads);
    amtrain::Schedule sc;
    sc.mix = nMix;
    sc.filler_mix = nFillerMix;
    sc.iter = nIter;
    sc.baum_welch = nBaumWelch;
    sc.split_frames = splitFrames;
    // The number of the filler's first state, not its place in the phone set.
    sc.filler = size_t(sil) * 3;
    amtrain::TrainMixtures(utts, &st, gvar, pass, sc, threads,
                           [](int mix, const amtrain::PassOptions& o, int it, int passes,
                              const amtrain::PassStats& ps) {
                               std::printf(
                                   "amtrain: %d mixture(s), %s pass %d of %d: %d aligned, %d "
                                   "skipped, log likelihood %.3f per frame\n",
                                   mix, o.forward_backward ? "Baum-Welch" : "Viterbi", it + 1,
                                   passes, ps.aligned, ps.skipped,
                                   ps.frames > 0 ? ps.log_like / ps.frames : 0.0);
                               std::fflush(stdout);
                           });
    // --var-floor is stored in pass alone; this gives the MMI passes the same floor.
    mmi.var_floor = pass.var_floor;
    for (int i = 0; i < nMmi; ++i) {
        auto ms = amtrain::MmiPass(utts, &st, gvar, mmi, threads);
        // At least 1, so that a pass without frames does not divide by zero.
        const double n = std::max(ms.frames, 1.0);
        std::printf(
            "amtrain: MMI pass %d of %d: %d aligned, %d skipped, objective %.4f per frame, "
            "%.1f %% of frames with their own state best\n",
            i + 1, nMmi, ms.aligned, ms.skipped, ms.objective / n, 100 * ms.own_best / n);
        std::fflush(stdout);
    }
    recogwrite::Bytes bytes;
    recogwrite::AmInfo info;
    common::Status built =
        recogwrite::CompileAcousticModel(amtrain::ModelText(phones, st, scale), &bytes, &info);
    // The file is written only if the model text compiled. The message carries the compiler's
    // error if there is one, and just the file name if the writing failed.
    if (!built || !recogwrite::WriteFileBytes(out, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "amtrain: cannot write %s %s\n", out.c_str(),
                     built ? "" : built.error().message.c_str());
        return 1;
    }
    std::printf("amtrain: %zu utterances, %zu models -> %s\n", utts.size(), phones.size(),
                out.c_str());
    return 0;
}
