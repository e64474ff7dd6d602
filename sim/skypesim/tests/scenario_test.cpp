// The scenario language: words, set-up and its error messages; WAV input checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "scenario.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

using namespace skypesim;

TEST(ScenarioWords, QuotesEscapesAndComments) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"key 12#", {"key", "12#"}},
        {"  # a comment", {}},
        // Only a line that starts with '#' is a comment; the keypad's '#' is a word.
        {"key # 5", {"key", "#", "5"}},
        {"say \"Call \\\"Bob\\\" now\" en", {"say", "Call \"Bob\" now", "en"}},
        {"contact wang \"\xe7\x8e\x8b \xe5\xb0\x8f\" \"\"",
         {"contact", "wang", "\xe7\x8e\x8b \xe5\xb0\x8f", ""}},
        {"\t wait\t2\r", {"wait", "2"}},
    };
    for (const auto& c : cases) {
        auto words = Tokenize(c.line);
        ASSERT_TRUE(words) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    auto open = Tokenize("say \"open");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message, "unterminated quote");
}

class ScenarioErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ClientOptions options;
        options.name = "test";
        options.record_dir = dir_;
        options.audio.use_cables = false;
        client_ = std::make_unique<SimClient>(options);
        runner_ = std::make_unique<ScenarioRunner>(*client_, dir_);
    }
    void TearDown() override {
        runner_.reset();
        client_.reset();
    }
    testsupport::TempDir tmp_{"scenario"};
    std::string dir_ = tmp_.path().string();
    std::unique_ptr<SimClient> client_;
    std::unique_ptr<ScenarioRunner> runner_;
};

TEST_F(ScenarioErrors, MalformedCommandsSayWhatIsWrong) {
    std::ofstream(dir_ + "/short.wav", std::ios::binary)
        << std::string("RIFF\x10\0\0\0WAVEfmt ", 16);
    struct Case {
        std::string line, error;
    } cases[] = {
        {"frobnicate", "unknown command or wrong arguments: frobnicate"},
        {"voicemail bob \"Bob\" soon UNPLAYED", "bad timestamp soon"},
        {"party bob hide", "party reaction must be answer, refuse, silent or voicemail"},
        {"party bob answer after -1", "bad seconds -1"},
        {"play missing.wav", dir_ + "/missing.wav: cannot open: No such file or directory"},
        {"play short.wav", dir_ + "/short.wav: no format chunk"},
        {"key 1Z", "not a keypad key: Z"},
        {"hangup", "no call to hang up"},
        {"wait soon", "bad seconds soon"},
        {"expect log \"x\"", "no attendant log named (log FILE or --attendant-log)"},
        {"wait attached 0.1", "no application attached within 0 s"},
        {"play x.wav loud", "unknown sound option \"loud\" (level, noise, phone, seed)"},
        {"say \"Bob\" en level 6", "a level is dBFS from -120 to 0, not \"6\""},
        {"say \"Bob\" noise", "a level is dBFS from -120 to 0, not \"\""},
        // Numbers are whole words; a missing value is missing, not the next word.
        {"voicemail bob \"Bob\" 12x UNPLAYED", "bad timestamp 12x"},
        {"say \"Bob\" en level -6dB", "a level is dBFS from -120 to 0, not \"-6dB\""},
        {"play", "missing sound (say \"text\" [voice] | file PATH | keys DIGITS)"},
        {"party bob answer after", "unknown sound \"after\" (say, file or keys)"},
        // stod also reads these; a NaN would pass every range check.
        {"say \"Bob\" en level nan", "a level is dBFS from -120 to 0, not \"nan\""},
        {"line-noise -inf", "line-noise takes dBFS from -120 to 0 or off, not \"-inf\""},
        {"wait nan", "bad seconds nan"},
        {"party bob answer after 0x10", "bad seconds 0x10"},
        // The generator takes 32 bits: 2^32 + 1 would be seed 1 again.
        {"party bob answer keys 1 seed 4294967297",
         "a seed is a whole number from 0 to 4294967295, not \"4294967297\""},
        {"party bob answer keys 1 seed", "a seed is a whole number from 0 to 4294967295, not \"\""},
        {"party bob answer keys 1 seed -1",
         "a seed is a whole number from 0 to 4294967295, not \"-1\""},
        {"chat \"hello\"", "no caller to chat as: call first or chat from HANDLE \"text\""},
    };
    for (const auto& c : cases) {
        common::Status ran = runner_->RunLine(c.line);
        ASSERT_FALSE(ran) << c.line;
        EXPECT_EQ(ran.error().message, c.error) << c.line;
    }
}

TEST_F(ScenarioErrors, OptionalPartsMayBeLeftOut) {
    for (const char* line : {
             "new-voicemail dora \"Dora Dahl\" 1159996000",  // no sound
             "voicemail bob \"Bob\" 1159990000 READ type DEFAULT_GREETING",
             "party carl silent",
             "party carl answer after 0.5",
             "party carl answer keys 1 seed 4294967295 phone alaw level -20",
         }) {
        common::Status ran = runner_->RunLine(line);
        EXPECT_TRUE(ran.ok()) << line << ": " << (ran.ok() ? "" : ran.error().message);
    }
}

TEST_F(ScenarioErrors, ScriptFailuresNameTheLine) {
    std::istringstream script("user alice \"Alice\"\n\n# comment\ncall +47\nkey 1X\n");
    common::Status ran = runner_->RunScript(script, "s.txt");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "s.txt:5: not a keypad key: X");
}

// Interactive users learn the language from "help" alone: every command the
// runner takes, and every sound option, is in it.
TEST(Interactive, HelpNamesEveryCommandAndSoundOption) {
    testsupport::TempDir dir("skypesim-help");
    auto run = testsupport::RunProgram(
        {SKYPESIM_BIN, "--no-cables", "-i"},
        {.env = {"XDG_RUNTIME_DIR=" + dir.path().string()}, .input = "help\nquit\n"},
        std::chrono::seconds(20));
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* word : {"user ",          "profile ",
                             "version ",       "contact ",
                             "person ",        "voicemail ",
                             "party ",         "devices ",
                             "log FILE",       "call ",
                             "key ",           "say ",
                             "play ",          "line-noise ",
                             "chat ",          "\"from\"",
                             "hangup",         "party-hangup",
                             "new-voicemail ", "at-search",
                             "type T",         "grant",
                             "deny",           "restart",
                             "print ",         "state",
                             "wait attached",  "wait status",
                             "wait placed",    "wait silence",
                             "expect command", "expect no-command",
                             "expect status",  "file PATH",
                             "keys DIGITS",    "level DB",
                             "noise DB",       "phone [ulaw|alaw]",
                             "seed N"})
        EXPECT_NE(run.output.find(word), std::string::npos) << word << "\n" << run.output;
}

// Tone power in a band, by correlation with the tone's own frequency.
double TonePower(const Samples& s, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        re += s[i] * std::cos(2 * M_PI * hz * i / kRate);
        im += s[i] * std::sin(2 * M_PI * hz * i / kRate);
    }
    return (re * re + im * im) / (double(s.size()) * s.size());
}

Samples Sine(double hz, double amp, int ms) {
    Samples s(kRate * ms / 1000);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * hz * i / kRate));
    return s;
}

TEST(CallerChannel, LevelNoiseAndTelephoneBand) {
    const Samples tone = Sine(1000, 8000, 500);
    Channel level;
    level.level_db = -20;
    Samples quiet = ApplyChannel(tone, level);
    EXPECT_NEAR(20 * std::log10(Rms(quiet.data(), quiet.size()) / 32768), -20.0, 0.2);

    // Noise on silence at its level; the same seed gives the same sound.
    Channel noisy;
    noisy.noise_db = -40;
    Samples hiss = ApplyChannel(Samples(kRate, 0), noisy);
    EXPECT_NEAR(20 * std::log10(Rms(hiss.data(), hiss.size()) / 32768), -40.0, 0.5);
    EXPECT_EQ(hiss, ApplyChannel(Samples(kRate, 0), noisy));

    // The telephone channel passes the voice band and stops what lies outside.
    Channel phone;
    phone.phone = true;
    for (bool alaw : {false, true}) {
        phone.alaw = alaw;
        for (auto [hz, passes] : {std::pair{1000.0, true}, {100.0, false}, {6000.0, false}}) {
            Samples in = Sine(hz, 8000, 500), out = ApplyChannel(in, phone);
            ASSERT_NEAR(double(out.size()), double(in.size()), 40.0);
            const double ratio = TonePower(out, hz) / TonePower(in, hz);
            if (passes)
                EXPECT_GT(ratio, 0.5) << hz << " alaw " << alaw;
            else
                EXPECT_LT(ratio, 0.2) << hz << " alaw " << alaw;
        }
    }
    // A loud sound is clipped at full scale, never wrapped around to the other sign.
    Channel full;
    full.level_db = 0;  // a sine at 0 dBFS RMS peaks 3 dB above full scale
    Samples loud = ApplyChannel(Sine(1000, 8000, 100), full);
    EXPECT_EQ(*std::max_element(loud.begin(), loud.end()), 32767);
    EXPECT_EQ(*std::min_element(loud.begin(), loud.end()), -32768);
    for (std::size_t i = 1; i < loud.size(); ++i)
        ASSERT_LT(std::abs(loud[i] - loud[i - 1]), 32768)
            << "a jump from one end to the other at " << i;
    // G.711's own values: each code stands for the middle of its interval (A-law: 8 for the
    // first, 248 and 264 on either side of the first segment boundary, 32256 at the top;
    // mu-law: 0 and 32124).
    for (auto [in, alaw, out] : std::vector<std::tuple<int, bool, int>>{{0, true, 8},
                                                                        {248, true, 248},
                                                                        {256, true, 264},
                                                                        {32767, true, 32256},
                                                                        {-32768, true, -32256},
                                                                        {0, false, 0},
                                                                        {32767, false, 32124},
                                                                        {-32768, false, -32124}})
        EXPECT_EQ(G711RoundTrip(static_cast<std::int16_t>(in), alaw), out)
            << in << " alaw " << alaw;
    // G.711 keeps a sample within its segment's step, at both ends of the range.
    for (bool alaw : {false, true})
        for (int v : {0, 5, -5, 100, -100, 1000, -1000, 12345, -12345, 32767, -32768}) {
            const int back = G711RoundTrip(static_cast<std::int16_t>(v), alaw);
            EXPECT_LE(std::abs(back - v), std::abs(v) / 16 + 16) << v << " alaw " << alaw;
        }
}

TEST(WavInput, RejectsWhatIsNotPcmAndReadsWhatIs) {
    testsupport::TempDir tmp("wav");
    const std::string dir = tmp.path().string();
    Samples tone = KeypadTone('5', 100, 0);
    ASSERT_EQ(tone.size(), 1600u);
    ASSERT_TRUE(WriteWav(dir + "/ok8k.wav", Resample(tone, kRate, 8000), 8000));
    auto back = ReadWav(dir + "/ok8k.wav");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_NEAR(static_cast<double>(back->size()), 1600.0, 16.0);  // resampled to 16 kHz
    EXPECT_NEAR(Rms(back->data(), back->size()), Rms(tone.data(), tone.size()), 1500.0);
    // A full disk fails even a file small enough to sit in the stream's buffer.
    EXPECT_FALSE(WriteWav("/dev/full", Samples(8), 8000));

    std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x03\0\x01\0", 24);
    std::ofstream(dir + "/float.wav", std::ios::binary) << wav << std::string(20, '\0');
    auto bad = ReadWav(dir + "/float.wav");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              dir +
                  "/float.wav: unsupported sample format (format 3, 0 bits); use integer "
                  "PCM or IEEE float");
    std::ofstream(dir + "/text.wav") << "hello";
    bad = ReadWav(dir + "/text.wav");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, dir + "/text.wav: not a RIFF/WAVE file");
}
