// The shared WAV reader on the files it takes and on each kind of bad file.
#include "wavfile/wavfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// A format chunk body as a writer would fill it.
std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, int align = -1) {
    const uint16_t a = align >= 0 ? static_cast<uint16_t>(align) : channels * bits / 8;
    return U16(tag) + U16(channels) + U32(rate) + U32(rate * a) + U16(a) + U16(bits);
}
std::string Chunk(const std::string& id, const std::string& body, int64_t len = -1) {
    return id + U32(len >= 0 ? static_cast<uint32_t>(len) : static_cast<uint32_t>(body.size())) +
           body + (body.size() % 2 && len < 0 ? std::string(1, '\0') : "");
}
std::string Riff(const std::string& chunks) {
    return "RIFF" + U32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

class WavFile : public ::testing::Test {
  protected:
    std::string Put(const std::string& bytes) { return tmp_.Write("t.wav", bytes).string(); }
    testsupport::TempDir tmp_{"wavfile"};
    fs::path dir_ = tmp_.path();
};

TEST_F(WavFile, ReadsPcmAndFloatAndSkipsOtherChunks) {
    // Stereo 16-bit with a list chunk of odd length before the data.
    std::string samples = U16(1000) + U16(static_cast<uint16_t>(-3000)) + U16(7) + U16(9);
    std::string path = Put(Riff(Chunk("fmt ", Fmt(1, 2, 16000, 16)) + Chunk("LIST", "abc") +
                                Chunk("data", samples + "x")));  // a stray byte: no whole frame
    auto read = wavfile::Read(path);
    ASSERT_TRUE(read) << read.error().message;
    wavfile::Wav w = std::move(read.value());
    EXPECT_EQ(w.format.channels, 2);
    EXPECT_EQ(w.format.rate, 16000u);
    EXPECT_EQ(w.frames(), 2u);
    EXPECT_EQ(wavfile::MonoInt16(w), (std::vector<int16_t>{-1000, 8}));

    // 8-bit unsigned, 24-bit, 32-bit float, and the extensible form of PCM.
    struct Case {
        std::string fmt, data;
        int16_t mono;
    } cases[] = {
        {Fmt(1, 1, 8000, 8), std::string(1, '\xC0'), 64 * 256},
        {Fmt(1, 1, 8000, 24), std::string("\x00\x00\x40", 3), 16384},
        {Fmt(3, 1, 8000, 32),
         [] {
             float f = -0.25f;
             return std::string(reinterpret_cast<char*>(&f), 4);
         }(),
         -8192},
        {Fmt(0xFFFE, 1, 8000, 16) + U16(22) + U16(16) + U32(4) + U16(1) + std::string(14, '\0'),
         U16(1234), 1234},
    };
    for (const Case& c : cases) {
        read = wavfile::Read(Put(Riff(Chunk("fmt ", c.fmt) + Chunk("data", c.data))));
        ASSERT_TRUE(read) << read.error().message;
        w = std::move(read.value());
        ASSERT_EQ(w.frames(), 1u);
        EXPECT_EQ(wavfile::MonoInt16(w)[0], c.mono);
    }
}

TEST_F(WavFile, RefusesEachKindOfBadFileWithItsReason) {
    const std::string pcm = Chunk("fmt ", Fmt(1, 1, 8000, 16));
    struct Case {
        std::string bytes, reason;
    } cases[] = {
        {"", "not a RIFF/WAVE file"},
        {"RIFF\x04\0\0\0WAVX", "not a RIFF/WAVE file"},
        {Riff(""), "no format chunk"},
        {Riff(pcm), "no data chunk"},
        {Riff(Chunk("data", "xx") + pcm), "data chunk before the format chunk"},
        {Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16).substr(0, 14))), "format chunk too short"},
        {Riff(pcm + pcm + Chunk("data", "xx")), "two format chunks"},
        {Riff(Chunk("fmt ", Fmt(6, 1, 8000, 8)) + Chunk("data", "x")),
         "unsupported sample format (format 6, 8 bits)"},
        {Riff(Chunk("fmt ", Fmt(1, 1, 8000, 12, 2)) + Chunk("data", "xx")),
         "unsupported sample format (format 1, 12 bits)"},
        {Riff(Chunk("fmt ", Fmt(1, 0, 8000, 16, 0)) + Chunk("data", "xx")), "bad channel count 0"},
        {Riff(Chunk("fmt ", Fmt(1, 65535, 8000, 16)) + Chunk("data", "xx")),
         "bad channel count 65535"},
        {Riff(Chunk("fmt ", Fmt(1, 1, 0xFFFFFFFF, 16)) + Chunk("data", "xx")),
         "unsupported sampling rate 4294967295 Hz"},
        {Riff(Chunk("fmt ", Fmt(1, 1, 0, 16)) + Chunk("data", "xx")),
         "unsupported sampling rate 0 Hz"},
        {Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16, 0)) + Chunk("data", "xx")), "bad block align 0"},
        {Riff(Chunk("fmt ", Fmt(1, 2, 8000, 16, 7)) + Chunk("data", "xx")), "bad block align 7"},
        {Riff(pcm + Chunk("data", "abcd", 4000)), "chunk 'data' runs past the end of the file"},
        {Riff(pcm + Chunk("LIST", "", 0xFFFFFFF0) + Chunk("data", "xx")),
         "chunk 'LIST' runs past the end of the file"},
        {Riff(Chunk("fmt ", "", 0x7FFFFFFF)), "chunk 'fmt ' runs past the end of the file"},
    };
    for (const Case& c : cases) {
        const std::string path = Put(c.bytes);
        auto read = wavfile::Read(path);
        ASSERT_FALSE(read) << c.reason;
        EXPECT_EQ(read.error().message.rfind(path + ": " + c.reason, 0), 0u)
            << read.error().message;
    }
}

TEST_F(WavFile, DirectoriesDevicesAndMissingFilesEndWithAMessage) {
    auto error_of = [](const std::string& path) {
        auto read = wavfile::Read(path);
        return read ? std::string("read") : read.error().message;
    };
    EXPECT_EQ(error_of(dir_.string()), dir_.string() + ": is a directory, not a WAV file");
    // An endless device is judged by its header and never read on.
    EXPECT_EQ(error_of("/dev/zero"), "/dev/zero: not a RIFF/WAVE file");
    EXPECT_EQ(error_of((dir_ / "missing.wav").string()),
              (dir_ / "missing.wav").string() + ": cannot open: No such file or directory");
}

TEST_F(WavFile, APipeIsHeldToTheReadLimit) {
    // A header announcing 4 GiB of data on an endless stream stops at the limit.
    const std::string header = Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16))) + "data" + U32(0xFFFFFFF0u);
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << header;
    });
    auto read = wavfile::Read(fifo);
    writer.join();
    ASSERT_FALSE(read);
    const std::string& error = read.error().message;
    EXPECT_NE(error.find("data chunk of 4294967280 bytes is larger than this reader takes"),
              std::string::npos)
        << error;
}

}  // namespace
