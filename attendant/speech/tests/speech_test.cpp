// Prompt synthesis: the text helpers, the request protocol against a peer that
// answers like the speech thread, and the real speech thread over espeak-ng.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../audio/tests/audio_fixture.h"
#include "audio/wave_devices.h"
#include "shell/settings.h"
#include "speech/tts.h"
#include "testsupport/wait.h"

namespace {

TEST(SpeechText, Big5Tests) {
    struct Case {
        const char* bytes;
        int chr, symbol;
    };
    const Case cases[] = {
        {"\xA4\x40", 1, 0}, {"\xC6\xFE", 1, 0}, {"\xC9\xA1", 1, 0}, {"\xF9\x7E", 1, 0},
        {"\xC7\xA1", 0, 0}, {"\xC8\x40", 0, 0}, {"\xFA\x40", 0, 0}, {"\xA4\x3F", 0, 0},
        {"\xA4\x80", 0, 0}, {"\xA1\x41", 0, 1}, {"\xA3\x00", 0, 1}, {"a1", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsBig5Char(c.bytes), c.chr) << std::hex << +(unsigned char)c.bytes[0];
        EXPECT_EQ(IsBig5Symbol(c.bytes), c.symbol) << std::hex << +(unsigned char)c.bytes[0];
    }
}

TEST(SpeechText, DigitsAsWords) {
    char out[64];
    DigitsToWords("Room 101", out);
    EXPECT_STREQ(out, "Room OneZeroOne");
    DigitsToWords("7389", out);  // the longest words fill five bytes a digit
    EXPECT_STREQ(out, "SevenThreeEightNine");
    DigitsToWords("", out);
    EXPECT_STREQ(out, "");
}

// Answers requests as the speech thread does, remembering their texts.
class Peer {
  public:
    Peer() {
        g_nTtsState = kTtsReady;
        thread_ = std::thread([this] {
            while (!quit_) {
                if (!g_bTtsRequest) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                std::string text;
                for (const char16_t* p = g_wszTtsText; *p; ++p)
                    text += *p < 0x80 ? static_cast<char>(*p) : '~';
                {
                    std::lock_guard lock(mu_);
                    texts_.push_back(text);
                }
                std::ofstream("audio/temp.pcm", std::ios::binary) << std::string(320, '\0');
                g_bTtsRequest = 0;
            }
        });
    }
    ~Peer() {
        quit_ = true;
        thread_.join();
        g_nTtsState = kTtsNone;
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(texts_, {});
    }

  private:
    std::atomic<bool> quit_{false};
    std::mutex mu_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

class SpeechRequests : public AudioDirTest {
  protected:
    void SetUp() override {
        AudioDirTest::SetUp();
        std::filesystem::create_directories("audio");
        g_nDeviceOutId = SetWaveOutDevice("Null Audio Device");
        ClearLog();
    }
    void TearDown() override {
        g_nDeviceOutId = -1;
        AudioDirTest::TearDown();
    }
};

TEST_F(SpeechRequests, RunsOfDigitsEnglishAndChinese) {
    Peer peer;
    struct Case {
        std::string text;
        std::vector<std::string> requests;
        std::string record;
    };
    const std::string zh = "\xA4\xA4\xA4\xE5";  // two Big5 characters
    const std::vector<Case> cases = {
        {"Call 12, please", {"Call ", "1-2-", ", please"}, "(ENG:Call )(DGT:1-2-)(ENG:, please)"},
        {zh, {}, "(CHT:" + zh + ")"},
        {zh + "305", {"3-0-5-"}, "(CHT:" + zh + ")(DGT:3-0-5-)"},
        {"a\xC7 z", {"a? z"}, "(ENG:a\xC7 z)"},
        {"Hi" + zh + "\xA1\x41" + "x", {"Hi", "x"}, "(ENG:Hi)(CHT:" + zh + "\xA1\x41)(ENG:x)"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        TTSChtEng(c.text.c_str());
        EXPECT_EQ(peer.Take(), c.requests) << c.text;
        EXPECT_EQ(Log(), "\n" + c.text + "=>" + c.record + "\n");
        ClearLog();
    }
}

TEST_F(SpeechRequests, LengthLimitAndWholeTexts) {
    Peer peer;
    const std::string longest(1023, 'a');
    TTSChtEng(longest.c_str());
    EXPECT_EQ(peer.Take(), std::vector<std::string>{longest});
    ClearLog();
    testing::internal::CaptureStdout();
    TTSChtEng(std::string(1024, 'a').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TTSChtEng(): string length exceed 1024!");
    EXPECT_TRUE(peer.Take().empty());
    EXPECT_EQ(Log(), "");
    TTSEng("You have 3 new Skype voice messages.");
    EXPECT_EQ(peer.Take(), std::vector<std::string>{"You have 3 new Skype voice messages."});
    EXPECT_EQ(Log(),
              "\nYou have 3 new Skype voice messages.=>(ENG:You have 3 new Skype voice "
              "messages.)\n");
    ClearLog();
    TTSEng(std::string(1024, 'b').c_str());
    EXPECT_TRUE(peer.Take().empty());
    EXPECT_EQ(Log(), "");
}

TEST_F(SpeechRequests, WithoutTheThreadNothingWaits) {
    g_nTtsState = kTtsNone;
    TTSEng("Hello");
    EXPECT_EQ(g_bTtsRequest, 0);
}

// Records what the speech thread puts into the voice list.
struct View : TtsVoiceView {
    std::mutex mu;
    std::vector<std::string> voices;
    int selected = -1;
    void AddVoice(const char* name) override {
        std::lock_guard lock(mu);
        voices.push_back(name);
    }
    void SelectVoice(int index) override {
        std::lock_guard lock(mu);
        selected = index;
    }
};

class SpeechThread : public SpeechRequests {
  protected:
    void SetUp() override {
        SpeechRequests::SetUp();
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        SetTtsVoiceView(&view_);
    }
    void TearDown() override {
        StopTtsThread();
        SetTtsVoiceView(nullptr);
        SpeechRequests::TearDown();
    }
    static std::string Speaker() {
        char buf[128] = "";
        ReadRegString("TtsSpeaker", buf, sizeof buf);
        return buf;
    }
    static bool WaitFor(const std::function<bool()>& done) {
        return testsupport::WaitUntil(done, std::chrono::seconds(10),
                                      std::chrono::milliseconds(10));
    }
    View view_;
};

TEST_F(SpeechThread, SpeaksWithTheDefaultVoiceAndAuditionsAChange) {
    g_nTtsVoice = 0;
    ASSERT_EQ(StartTtsThread(), 1);
    TTSEng("Please enter your PIN.");
    EXPECT_GT(std::filesystem::file_size("audio/temp.pcm"), 16000u);  // half a second at least
    EXPECT_EQ(Speaker(), g_szDefaultTtsVoice);
    {
        std::lock_guard lock(view_.mu);
        ASSERT_GT(view_.voices.size(), 10u);
        ASSERT_GE(view_.selected, 0);
        EXPECT_EQ(view_.voices[view_.selected], g_szDefaultTtsVoice);
    }
    const uint32_t other = view_.selected == 0 ? 1 : 0;
    g_nTtsVoice = other;
    ASSERT_TRUE(WaitFor([&] { return Speaker() == view_.voices[other]; }));
    EXPECT_NE(Log().find("SetWaveOutDevice: default\n"), std::string::npos);
}

TEST_F(SpeechThread, UnknownConfiguredVoiceGivesWayToTheFirst) {
    ASSERT_EQ(WriteRegString("TtsSpeaker", "No Such Voice"), 1);
    g_nTtsVoice = 0;
    ASSERT_EQ(StartTtsThread(), 1);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(view_.mu);
        return !view_.voices.empty() && Speaker() == view_.voices[0];
    }));
    EXPECT_EQ(view_.selected, -1);
}

TEST_F(SpeechThread, UnwritablePromptFileIsLogged) {
    ASSERT_EQ(StartTtsThread(), 1);
    std::filesystem::remove_all("audio");
    TTSEng("Hello there");
    EXPECT_NE(Log().find("\n<fail to systhesize this sentence:Hello there.>\n"), std::string::npos)
        << Log();
}

}  // namespace
