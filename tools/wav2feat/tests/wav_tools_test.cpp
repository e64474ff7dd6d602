// The WAV reader on the formats it takes and refuses, and the audio tools as
// processes: output files, messages and exit codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "wav_input.h"

namespace {

// A RIFF/WAVE file with the given format and raw sample bytes.
std::string Wav(int format, int channels, int rate, int bits, const std::string& data,
                bool cut = false) {
    // Copies the integer's bytes as they lie in memory, which matches the little-endian RIFF
    // format only on a little-endian machine.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string fmt = u16(format) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                      u16(channels * bits / 8) + u16(bits);
    std::string body =
        "WAVEfmt " + u32(16) + fmt + "data" + u32(static_cast<uint32_t>(data.size())) + data;
    // Drops half the sample bytes after the chunk size was written, so the data chunk claims more
    // than it holds while the RIFF size below fits the shortened body.
    if (cut) body.resize(body.size() - data.size() / 2);
    return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

std::string Pcm16(const std::vector<int16_t>& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// The amplitude must stay within the int16_t range, as the cast does not saturate.
std::vector<int16_t> Sine(int n, double f, int rate, double amp) {
    std::vector<int16_t> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * f * i / rate));
    return s;
}

class WavTools : public ::testing::Test {
  protected:
    std::string Put(const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return dir + "/" + name;
    }
    // Runs a program; returns its exit status and fills err with its standard error.
    int Run(std::vector<std::string> argv, std::string* err) {
        // Standard error is captured apart from standard output, so the message checks see only
        // what the tool reports as errors.
        auto r = testsupport::RunProgram(std::move(argv), {.separate_errors = true});
        *err = r.errors;
        return r.status;
    }
    // Must come before dir, which is initialised from it; members are initialised in the order of
    // declaration.
    testsupport::TempDir tmp_{"wav-tools"};
    std::string dir = tmp_.path();
};

TEST_F(WavTools, ReadsNativeFilesUnchangedAndConvertsOthers) {
    const auto tone = Sine(8000, 440, 8000, 10000);
    WavInput w;
    ASSERT_EQ(ReadWav8k(Put("a.wav", Wav(1, 1, 8000, 16, Pcm16(tone))), &w), "");
    EXPECT_FALSE(w.converted);
    // Exact equality: a file already at 8 kHz mono must pass through without resampling or
    // rescaling.
    EXPECT_EQ(w.samples, tone);

    // 16 kHz stereo, opposite channels: the mix is silence, half the samples.
    std::vector<int16_t> st(2 * 16000);
    const auto t16 = Sine(16000, 440, 16000, 10000);
    for (int i = 0; i < 16000; ++i)
        st[2 * i] = t16[i], st[2 * i + 1] = static_cast<int16_t>(-t16[i]);
    ASSERT_EQ(ReadWav8k(Put("b.wav", Wav(1, 2, 16000, 16, Pcm16(st))), &w), "");
    EXPECT_TRUE(w.converted);
    EXPECT_EQ(w.source_rate, 16000);
    EXPECT_EQ(w.source_channels, 2);
    // 16000 stereo pairs at 16 kHz last one second, hence 8000 samples at 8 kHz; the margin of 2
    // allows for rounding at the ends.
    EXPECT_NEAR(static_cast<double>(w.samples.size()), 8000, 2);
    for (int16_t v : w.samples) ASSERT_LE(std::abs(v), 1);

    // 44.1 kHz float: a 440 Hz tone keeps its amplitude after resampling.
    std::vector<float> f(44100);
    for (int i = 0; i < 44100; ++i)
        f[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 44100.0));
    ASSERT_EQ(
        ReadWav8k(Put("c.wav", Wav(3, 1, 44100, 32,
                                   std::string(reinterpret_cast<char*>(f.data()), f.size() * 4))),
                  &w),
        "");
    int16_t peak = 0;
    // Skips 1000 samples at both ends, where the resampling filter meets the edge of the signal
    // and may distort the peak.
    for (size_t i = 1000; i < w.samples.size() - 1000; ++i)
        peak = std::max<int16_t>(peak, w.samples[i]);
    // Half of full scale, 0.5 * 32768 = 16384, with a little over 1 % tolerance.
    EXPECT_NEAR(peak, 16384, 200);

    // A data chunk cut short is a damaged file, not a shorter one.
    EXPECT_NE(ReadWav8k(Put("d.wav", Wav(1, 1, 8000, 16, Pcm16(tone), true)), &w)
                  .find("chunk 'data' runs past the end of the file"),
              std::string::npos);
}

TEST_F(WavTools, RefusesWhatItCannotRead) {
    // Each case should be refused for one reason, named by a fragment of the message. The last one
    // is a bare 12-byte RIFF header; its length is passed explicitly because the zero bytes would
    // otherwise end the string early.
    struct Case {
        std::string bytes, message;
    } cases[] = {
        {"not a wave file at all", "not a RIFF/WAVE file"},
        {Wav(6, 1, 8000, 8, std::string(100, 'x')), "unsupported sample format"},  // A-law
        {Wav(1, 1, 8000, 12, std::string(100, 'x')), "unsupported sample format"},
        {Wav(1, 0, 8000, 16, std::string(100, 'x')), "bad channel count"},
        {Wav(1, 1, 100, 16, std::string(100, 'x')), "unsupported sampling rate"},
        {std::string("RIFF\x04\0\0\0WAVE", 12), "no format chunk"},
    };
    for (const Case& c : cases) {
        WavInput w;
        const std::string err = ReadWav8k(Put("bad.wav", c.bytes), &w);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    WavInput w;
    EXPECT_NE(ReadWav8k(dir + "/missing.wav", &w).find("cannot open"), std::string::npos);
}

TEST_F(WavTools, Wav2featWritesFramesAndSaysWhenItConverts) {
    // Two seconds of 16000 pairs, 64000 values. Both channels carry the same tone, so mixing them
    // to mono keeps it rather than cancelling it.
    std::vector<int16_t> st(2 * 16000 * 2);
    const auto t = Sine(32000, 300, 16000, 8000);
    for (int i = 0; i < 32000; ++i) st[2 * i] = st[2 * i + 1] = t[i];
    const std::string in = Put("in.wav", Wav(1, 2, 16000, 16, Pcm16(st)));
    std::string err;
    ASSERT_EQ(Run({WAV2FEAT, in, dir + "/out.feat"}, &err), 0) << err;
    EXPECT_NE(err.find("from 16000 Hz, 2 channel(s) to 8000 Hz mono"), std::string::npos) << err;
    std::ifstream f(dir + "/out.feat", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // Stops the test before the copy below would read past a shorter file.
    ASSERT_GE(bytes.size(), 16u);
    uint32_t head[4];
    std::memcpy(head, bytes.data(), 16);
    EXPECT_EQ(std::string(bytes.data(), 4), "TBFE");
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(head[2], 40u);
    // 2 s = 200 blocks; the first 14 give no frame, the last 8 come from the flush.
    EXPECT_EQ(head[3], 200u - 14u + 8u);
    // A 16-byte header, then 164 bytes per frame: one 4-byte field and 40 values of 4 bytes, 31832
    // bytes in total.
    EXPECT_EQ(bytes.size(), 16u + head[3] * (4u + 40u * 4u));

    EXPECT_EQ(Run({WAV2FEAT, dir + "/missing.wav", dir + "/x.feat"}, &err), 1);
    EXPECT_NE(err.find("cannot open"), std::string::npos);
    // Wrong usage exits with 2, whereas an input that cannot be read exits with 1.
    EXPECT_EQ(Run({WAV2FEAT, "--bogus", "a", "b"}, &err), 2);
    // A folder and an endless device: a message and exit 1, no abort, no endless read.
    for (const std::string& odd : {dir, std::string("/dev/zero")}) {
        EXPECT_EQ(Run({WAV2FEAT, odd, dir + "/x.feat"}, &err), 1) << odd;
        EXPECT_NE(err.find(odd + ": "), std::string::npos) << err;
    }
    EXPECT_EQ(Run({PITCHTRACK, in, dir + "/p.txt"}, &err), 0) << err;
    std::ifstream p(dir + "/p.txt");
    int lines = 0, voiced = 0;
    for (std::string line; std::getline(p, line); ++lines) {
        double f0;
        int v;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %d", &f0, &v), 2) << line;
        // Only voiced lines are held to the 300 Hz of the input, within 2 %.
        if (v) {
            ++voiced;
            EXPECT_NEAR(f0, 300, 6);
        }
    }
    // More than 80 % of the lines must be voiced. The strict comparison also fails on an empty
    // output file, where both sides are 0.
    EXPECT_GT(voiced, lines * 8 / 10);
    // 100 samples at 8 kHz last only 12.5 ms, which the tool must report instead of writing an
    // empty track.
    const std::string tiny =
        Put("tiny.wav", Wav(1, 1, 8000, 16, Pcm16(Sine(100, 300, 8000, 8000))));
    EXPECT_EQ(Run({PITCHTRACK, tiny}, &err), 1);
    EXPECT_NE(err.find("too short"), std::string::npos);
}

}  // namespace
