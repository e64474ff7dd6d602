// dtmfgen and dtmfdetect as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "wav_io.h"

namespace {

// Runs one of the tools; standard output and error together.
testsupport::RunResult RunTool(std::vector<std::string> argv) {
    return testsupport::RunProgram(std::move(argv));
}

class DtmfTools : public ::testing::Test {
  protected:
    std::string Path(const std::string& name) { return (dir_ / name).string(); }
    testsupport::TempDir dir_{"tellbox-dtmftool"};
};

TEST_F(DtmfTools, GeneratedKeysAreDetectedAtAnyRate) {
    for (const char* rate : {"11025", "8000", "16000", "44100"}) {
        const std::string wav = Path(std::string("keys") + rate + ".wav");
        auto gen = RunTool({DTMFGEN, "-r", rate, wav, "1", "2", "3", "A", "4", "5", "6",
                            "B",     "7",  "8",  "9", "C", "*", "0", "#", "D", "5", "5"});
        ASSERT_EQ(gen.status, 0) << gen.output;
        auto det = RunTool({DTMFDETECT, "-k", wav});
        EXPECT_EQ(det.status, 0);
        EXPECT_EQ(det.output, "123A456B789C*0#D55\n") << rate;
    }
    auto timed = RunTool({DTMFDETECT, Path("keys11025.wav")});
    EXPECT_EQ(timed.output.substr(0, 8), "0.046 1\n") << timed.output;
}

TEST_F(DtmfTools, TonesAndSilenceAreNotKeys) {
    const std::string wav = Path("beep.wav");
    ASSERT_EQ(
        RunTool({DTMFGEN, "-r", "16000", "-f", "5", wav, "880:250", "-:100", "697+770:200"}).status,
        0);
    common::Result<dtmftool::Audio> read = dtmftool::ReadWav(wav);
    ASSERT_TRUE(read) << read.error().message;
    const dtmftool::Audio& audio = *read;
    EXPECT_EQ(audio.rate, 16000u);
    EXPECT_EQ(audio.samples.size(), 16000u * 550 / 1000);
    EXPECT_EQ(std::filesystem::file_size(wav), 44 + audio.samples.size() * 2);
    EXPECT_EQ(RunTool({DTMFDETECT, "-k", wav}).output, "\n");
}

// Dithered resampling puts random noise into quiet passages, which made a
// key appear now and then where there is none.
TEST_F(DtmfTools, ResamplingAddsNoNoise) {
    dtmftool::Audio silence;
    silence.rate = 16000;
    silence.samples.assign(16000, 0);
    common::Result<dtmftool::Audio> result = dtmftool::Resample(silence, 11025);
    ASSERT_TRUE(result) << result.error().message;
    const dtmftool::Audio& resampled = *result;
    ASSERT_GT(resampled.samples.size(), 11000u);
    EXPECT_EQ(std::count(resampled.samples.begin(), resampled.samples.end(), 0),
              static_cast<std::ptrdiff_t>(resampled.samples.size()));
}

TEST_F(DtmfTools, BadInputIsReported) {
    std::ofstream(Path("text.wav")) << "hello";
    std::string truncated = Path("cut.wav");
    ASSERT_EQ(RunTool({DTMFGEN, truncated, "1"}).status, 0);
    std::filesystem::resize_file(truncated, 100);
    // The generator's header with one field changed.
    auto patched = [&](const char* name, size_t offset, std::string bytes) {
        std::ifstream in(truncated, std::ios::binary);
        std::string wav((std::istreambuf_iterator<char>(in)), {});
        wav.replace(offset, bytes.size(), bytes);
        std::ofstream(Path(name), std::ios::binary) << wav;
    };
    patched("wide.wav", 22, std::string("\xff\xff", 2));
    patched("fast.wav", 24, std::string("\xff\xff\xff\xff", 4));
    patched("align0.wav", 32, std::string("\0\0", 2));
    patched("align7.wav", 32, std::string("\x07\0", 2));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{Path("none.wav")}, 2, "cannot open"},
        {{Path("text.wav")}, 2, "not a RIFF/WAVE file"},
        {{truncated}, 2, "runs past the end of the file"},
        // A folder, an endless device and absurd formats end with a message,
        // not an abort or a read without end.
        {{Path("")}, 2, "is a directory, not a WAV file"},
        {{"/dev/zero"}, 2, "/dev/zero: not a RIFF/WAVE file"},
        {{Path("wide.wav")}, 2, "bad channel count 65535"},
        {{Path("fast.wav")}, 2, "unsupported sampling rate 4294967295 Hz"},
        {{Path("align0.wav")}, 2, "bad block align 0"},
        {{Path("align7.wav")}, 2, "bad block align 7"},
        {{"-x", truncated}, 1, "unknown option -x"},
        {{}, 1, "usage:"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {DTMFDETECT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = RunTool(argv);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args.back());
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    auto bad = RunTool({DTMFGEN, Path("x.wav"), "5000x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("bad item '5000x'"), std::string::npos) << bad.output;
    EXPECT_EQ(RunTool({DTMFGEN, "-r", "abc", Path("x.wav")}).status, 1);
    // A full disk: the short file fits the stream's buffer, so only the close fails.
    auto full = RunTool({DTMFGEN, "-r", "8000", "/dev/full", "-:1"});
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.output.find("/dev/full: cannot write: No space left on device"),
              std::string::npos)
        << full.output;
}

}  // namespace
