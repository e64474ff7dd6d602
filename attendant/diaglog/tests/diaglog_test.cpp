// Main log, pending text, audio log and recognition log in a private folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "diaglog/diaglog.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class DiagLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory("log");
        ResetSharedState();
        ResetDiagLog();
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::uint32_t Le32(const std::string& s, std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
        return v;
    }
    testsupport::TempDir dir_{"diaglog"};
    testsupport::ScopedCwd cwd_{dir_.path()};
};

}  // namespace

TEST_F(DiagLogTest, PendingTextComesFirstAndPercentIsData) {
    WriteLog("before %s %d ");
    g_szUserHandle.Set("alice");
    WriteLog("after\n");
    EXPECT_EQ(Read("log/log(alice).txt"), "before %s %d after\n");
    EXPECT_EQ(g_szPendingLog[0], '\0');
    // A second user gets a log of his own.
    g_szUserHandle.Set("bob");
    WriteLogFormat("%s:%d", "x", 5);
    EXPECT_EQ(Read("log/log(bob).txt"), "x:5");
    EXPECT_EQ(Read("log/log(alice).txt"), "before %s %d after\n");
}

TEST_F(DiagLogTest, PendingBufferDropsWholeTextsThatDoNotFit) {
    std::string big(1000, 'a');
    WriteLog(big.c_str());
    WriteLog(std::string(30, 'b').c_str());  // 1030 would not fit: dropped whole
    WriteLog(std::string(23, 'c').c_str());  // 1023 fits
    WriteLog("d");
    g_szUserHandle.Set("u");
    WriteLog("");
    EXPECT_EQ(Read("log/log(u).txt"), big + std::string(23, 'c'));
}

TEST_F(DiagLogTest, MissingFolderDropsSilentlyAndHandleCannotLeaveIt) {
    g_szUserHandle.Set("../evil");
    WriteLog("x");
    EXPECT_TRUE(fs::exists("log/log(.._evil).txt"));
    fs::remove_all("log");
    g_szUserHandle.Set("carol");
    WriteLog("lost");
    EXPECT_FALSE(fs::exists("log"));
    EXPECT_EQ(LogAudio("ab", 2), 0);
}

TEST_F(DiagLogTest, AudioLogHeaderAndRecognitionLine) {
    std::vector<char> samples(64000, 7);
    ASSERT_EQ(LogAudio(samples.data(), static_cast<long>(samples.size())), 1);
    std::string name = g_szLastWavName.Get();
    ASSERT_EQ(name.size(), 15u);
    std::string wav = Read("log/" + name + ".wav");
    ASSERT_EQ(wav.size(), 64044u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32(wav, 4), 64036u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le32(wav, 24), 8000u);
    EXPECT_EQ(Le32(wav, 28), 16000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(Le32(wav, 40), 64000u);
    EXPECT_EQ(wav[44], 7);

    g_szUserHandle.Set("dave");
    const char* words[] = {"OK", "Cancel", "Retry"};
    LogAsrResult("OK", 3, words);
    LogAsrResult("none", 0, nullptr);
    EXPECT_EQ(Read("log/logASR(dave).txt"),
              name + ".wav OK\t(OK\tCancel\tRetry)\n" + name + ".wav none\t()\n");
}

TEST_F(DiagLogTest, WavHeaderOfMissingOrShortFile) {
    EXPECT_EQ(WriteWavHeader("log/none.wav"), 0);
    std::ofstream("log/short.wav") << "abc";
    ASSERT_EQ(WriteWavHeader("log/short.wav"), 1);
    std::string wav = Read("log/short.wav");
    EXPECT_EQ(wav.size(), 44u);
    EXPECT_EQ(Le32(wav, 40), 0u);
}

TEST_F(DiagLogTest, TheFolderAndEveryLogFileAreTheUsersAlone) {
    auto mode = [](const fs::path& p) {
        return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
    };
    // A folder and a main log left open to others by an older run are narrowed.
    fs::permissions("log", fs::perms(0755));
    g_szUserHandle.Set("alice");
    std::ofstream("log/log(alice).txt") << "old\n";
    fs::permissions("log/log(alice).txt", fs::perms(0644));
    EXPECT_EQ(PrepareLogFolder(), 1);
    EXPECT_EQ(mode("log"), 0700u);
    WriteLog("caller +4930111\n");
    const std::int16_t samples[4] = {1, 2, 3, 4};
    ASSERT_EQ(LogAudio(samples, sizeof samples), 1);
    const char* words[] = {"OK"};
    LogAsrResult("OK", 1, words);
    for (const fs::path& file : {fs::path("log/log(alice).txt"), fs::path("log/logASR(alice).txt"),
                                 fs::path("log") / (g_szLastWavName.Get() + ".wav")})
        EXPECT_EQ(mode(file), 0600u) << file;
    EXPECT_EQ(Read("log/log(alice).txt"), "old\ncaller +4930111\n");
    // A missing folder is made private; a file in its place is no folder.
    fs::remove_all("log");
    EXPECT_EQ(PrepareLogFolder(), 1);
    EXPECT_EQ(mode("log"), 0700u);
    fs::remove_all("log");
    std::ofstream("log") << "x";
    EXPECT_EQ(PrepareLogFolder(), 0);
}
