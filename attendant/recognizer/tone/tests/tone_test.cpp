// Pitch tracking of generated voices, the tone model file, tone chains,
// rescoring of contours and the re-ordering rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "recognizer/tone/get_f0.h"
#include "recognizer/tone/tone_model_text.h"
#include "recognizer/tone/tone_recog.h"
#include "testsupport/temp_dir.h"
#include "tone_voice.h"

namespace {

// Checks the pitch tracker on its own, then tone chains, scoring, features and re-ordering with a
// loaded model, and last the refusal of damaged model files. Input is generated: Voice supplies
// the samples and WriteModel the model file, and Floats converts samples to the type the tracker
// takes. The tone functions work on a loaded model without a handle, so the Tone fixture loads it
// before each of its tests and releases it afterwards.
std::vector<float> Floats(const std::vector<int16_t>& p) {
    return std::vector<float>(p.begin(), p.end());
}

TEST(PitchTracker, FollowsSteadyAndGlidingVoices) {
    struct Case {
        // Pitch at the start and at the end in Hz; equal values make a steady voice.
        double f0, f1;
    } cases[] = {{120, 120}, {210, 210}, {90, 90}, {260, 140}, {110, 230}};
    for (const Case& c : cases) {
        const auto pcm = Voice(0.6, c.f0, c.f1, 0.0);
        const auto x = Floats(pcm);
        F0Tracker tracker;
        ASSERT_TRUE(tracker.Init(ToneF0Params(), 8000, static_cast<int>(x.size())));
        std::vector<F0Frame> out;
        ASSERT_TRUE(tracker.Track(x.data(), static_cast<int>(x.size()), out));
        ASSERT_EQ(static_cast<int>(out.size()), tracker.FrameCount(static_cast<int>(x.size())));
        int voiced = 0, good = 0;
        const int n = static_cast<int>(out.size());
        for (int i = 0; i < n; ++i) {
            const F0Frame& fr = out[n - 1 - i];  // newest first
            if (!fr.voiced) continue;
            ++voiced;
            // The true F0 at the centre of the analysis window.
            const double t = (i * 80 + 100) / (0.6 * 8000);
            // Frame 10 is centred on sample 900 of 4800, so t is 0.1875. Gliding from 260 to 140
            // Hz, the expected pitch is then 237.5 Hz and the 5 % band about 11.9 Hz either way.
            const double want = c.f0 + (c.f1 - c.f0) * std::min(1.0, t);
            good += std::fabs(fr.f0 - want) < 0.05 * want;
        }
        // Integer bounds: with 56 frames at least 51 must be voiced. The accuracy check below
        // counts voiced frames alone, so this one stops a mostly unvoiced track from passing.
        EXPECT_GT(voiced, n * 9 / 10) << c.f0;
        EXPECT_GT(good, voiced * 9 / 10) << c.f0 << " -> " << c.f1;
    }
}

TEST(PitchTracker, NoiseAndSilenceAreUnvoicedAndShortInputGivesNothing) {
    std::vector<float> noise(4000);
    // A fixed seed gives the same noise on each run, and unsigned arithmetic wraps without
    // undefined behaviour.
    unsigned seed = 9;
    for (float& v : noise) {
        seed = seed * 1103515245u + 12345u;
        // The cast to int comes before the subtraction, which would wrap in unsigned arithmetic;
        // values run from -100 to 100.
        v = static_cast<float>(static_cast<int>((seed >> 16) % 201) - 100);
    }
    F0Tracker tracker;
    ASSERT_TRUE(tracker.Init(ToneF0Params(), 8000, 4000));
    std::vector<F0Frame> out;
    ASSERT_TRUE(tracker.Track(noise.data(), 4000, out));
    int voiced = 0;
    for (const F0Frame& f : out) voiced += f.voiced > 0;
    // 4000 samples make 46 frames, so at most 3 may be voiced.
    EXPECT_LT(voiced, static_cast<int>(out.size()) / 10);
    // One frame needs 361 samples with these parameters.
    EXPECT_FALSE(tracker.Track(noise.data(), 300, out));
}

TEST(F0ParamsCheck, RejectsInconsistentValues) {
    F0Params p = ToneF0Params();
    EXPECT_EQ(CheckF0Params(&p, 8000), 0);
    p.max_f0 = 4500;  // above the Nyquist rate
    EXPECT_GT(CheckF0Params(&p, 8000), 0);
    // Starts from fresh values so that the pitch limit set above cannot cause the next failure.
    p = ToneF0Params();
    p.n_cands = 2;
    EXPECT_GT(CheckF0Params(&p, 8000), 0);
}

// Labels are not checked here, which lets a test build an invalid sequence. The score starts at 0,
// not at kToneNoScore, so it means nothing until ToneRescore has run.
ToneSeq Seq(std::initializer_list<int> labels) {
    ToneSeq s{};
    for (int l : labels) s.labels[s.n++] = static_cast<uint8_t>(l);
    return s;
}

// ReorderByTone needs no more than a float score; id shows where an entry went.
struct Hyp {
    float score;
    int id;
};

class Tone : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(InitToneRecog(WriteModel(dir, -0.15).c_str(), 400), 1); }
    void TearDown() override { ReleaseToneRecog(); }
    // Must stay above dir, which is initialised from it; members are built in the order of
    // declaration.
    testsupport::TempDir tmp_{"tone-test"};
    std::string dir = tmp_.path();
};

// A tone 3 before a tone 3 is model 6 * 2 + 3 = 15, and a final tone 3 is 6 * 2 + 0 = 12; model 30
// is the silence at both ends.
TEST_F(Tone, ChainOfThreeThreeIsSilenceFifteenTwelveSilence) {
    int models[kToneSeqMaxLabels + 2];
    ASSERT_EQ(BuildToneChain(Seq({3, 3}), models), 4);
    EXPECT_EQ(models[0], 30);
    EXPECT_EQ(models[1], 15);
    EXPECT_EQ(models[2], 12);
    EXPECT_EQ(models[3], 30);
    // Tones run from 1 to 5, so label 6 gives no chain.
    EXPECT_EQ(BuildToneChain(Seq({6}), models), 0);
}

TEST_F(Tone, FallingVoiceRanksTheFourthToneFirst) {
    const auto falling = Voice(0.5, 260, 130);
    ToneSeq seqs[] = {Seq({1}), Seq({4})};
    EXPECT_EQ(ToneRescore(falling.data(), static_cast<int>(falling.size()), seqs, 2, 2), 1);
    EXPECT_EQ(seqs[1].rank, 0);
    EXPECT_EQ(seqs[0].rank, 1);
    EXPECT_GT(seqs[1].score, seqs[0].score);

    // The same sequences are scored again, which replaces the results for the falling voice.
    const auto level = Voice(0.5, 180, 180);
    EXPECT_EQ(ToneRescore(level.data(), static_cast<int>(level.size()), seqs, 2, 2), 0);

    // Re-ordering: the level-tone hypothesis had the better search score, the
    // English one (no sequence) keeps its place.
    ToneRescore(falling.data(), static_cast<int>(falling.size()), seqs, 2, 2);
    // At weight 0.99 the search scores -10 and -11 differ by just 0.01 in the sum, so the tone
    // scores decide. Entry b has no sequence and holds the middle place.
    Hyp a{-10, 0}, b{-50, 1}, c{-11, 2};
    Hyp* hyps[] = {&a, &b, &c};
    int map[] = {0, -1, 1};
    ReorderByTone(hyps, 3, seqs, 2, map, 0.99f);
    EXPECT_EQ(hyps[0]->id, 2);
    EXPECT_EQ(hyps[1]->id, 1);
    EXPECT_EQ(hyps[2]->id, 0);
    // The map must move with its entries, or it would point at the wrong sequences afterwards.
    EXPECT_EQ(map[0], 1);
    EXPECT_EQ(map[1], -1);
    EXPECT_EQ(a.score, -10);  // stored scores unchanged
}

TEST_F(Tone, FeaturesAreMeanFreeLogPitchAndEnergyWithDerivatives) {
    const auto level = Voice(0.5, 200, 200, 0.0);
    const int n = GetUttCof(level.data(), static_cast<int>(level.size()));
    ASSERT_GT(n, 30);
    double mf = 0, me = 0;
    for (int t = 0; t < n; ++t) {
        mf += GetUttCofFrame(t)[0];
        me += GetUttCofFrame(t)[3];
    }
    // Features 0 and 3 have their mean over the utterance removed, so their averages vanish up to
    // rounding.
    EXPECT_NEAR(mf / n, 0, 1e-4);
    EXPECT_NEAR(me / n, 0, 1e-4);
    // Level pitch: slope near zero in the middle of the utterance.
    EXPECT_NEAR(GetUttCofFrame(n / 2)[1], 0, 0.05);
    // The index just past the last frame gives null.
    EXPECT_EQ(GetUttCofFrame(n), nullptr);
}

TEST_F(Tone, ShortUtteranceAndSilenceLeaveTheOrder) {
    ToneSeq seqs[] = {Seq({1}), Seq({4})};
    const auto voice = Voice(0.5, 260, 130);
    // 359 samples: below the 45 ms the tracker needs.
    EXPECT_EQ(ToneRescore(voice.data() + 1000, 359, seqs, 2, 2), -1);
    EXPECT_EQ(seqs[0].score, kToneNoScore);
    EXPECT_EQ(seqs[1].rank, -1);
    Hyp a{-10, 0}, b{-11, 1};
    Hyp* hyps[] = {&a, &b};
    int map[] = {0, 1};
    // With no scored sequence there are fewer than two entries to sort, so ReorderByTone returns
    // early.
    ReorderByTone(hyps, 2, seqs, 2, map, 0.5f);
    EXPECT_EQ(hyps[0]->id, 0);
    // Digital silence has no energy: the features fail and nothing is scored.
    std::vector<int16_t> zeros(4000, 0);
    EXPECT_EQ(ToneRescore(zeros.data(), 4000, seqs, 2, 2), -1);
}

TEST(ToneModelFile, RejectsBrokenFilesAndKeepsNothing) {
    const testsupport::TempDir tmp("tone-test");
    const std::string dir = tmp.path();
    const std::string good = WriteModel(dir, -0.1);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto write = [&](const std::string& name, const std::string& data) {
        // The temporary stream is closed at the end of the statement, so the data is on disk
        // before the path is used.
        std::ofstream(dir + "/" + name, std::ios::binary) << data;
        return dir + "/" + name;
    };
    std::string bad_states = bytes;
    // Changes the low byte of the state count, the second four-byte field of the header.
    bad_states[4] = 6;
    std::string bad_mix = bytes;
    // The count is at byte 20, after the 12 header bytes and 8 more; the first mixture record
    // starts at byte 24 and takes 52 bytes.
    bad_mix[12 + 8] = 17;  // first state's mixture count
    // A first state without mixtures, its one mixture record taken out: consistent but
    // for the count.
    std::string no_mix = bytes.substr(0, 24) + bytes.substr(24 + 4 * 13);
    no_mix[12 + 8] = 0;
    std::string many_models = bytes;
    many_models[0] = 32;  // one model more than the tables hold
    // Each file is refused for its own reason, before anything is read past a limit.
    const std::pair<std::string, const char*> cases[] = {
        {write("truncated", bytes.substr(0, bytes.size() - 3)), "truncated"},
        {write("header", bytes.substr(0, 8)), "truncated header"},
        {write("states", bad_states), "state count must be 7"},
        {write("mix", bad_mix), "mixture count must be 1 to 16"},
        {write("nomix", no_mix), "mixture count must be 1 to 16"},
        {write("models", many_models), "model count must be 1 to 31"},
        {write("trailing", bytes + "x"), "data after the last model"},
        {dir + "/missing", "Cannot open the tone model"},
    };
    // The message is compared as well as the result, so a file refused for some other reason fails
    // the test. No model may be left loaded afterwards.
    for (const auto& [path, why] : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(InitToneRecog(path.c_str(), 300), 0) << path;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(why), std::string::npos) << path << ": " << said;
        EXPECT_EQ(ToneRecogReady(), 0) << path;
    }
    // A frame limit of 0 is refused even with a good file; the next call shows that earlier
    // failures do not block a later load.
    EXPECT_EQ(InitToneRecog(good.c_str(), 0), 0);
    EXPECT_EQ(InitToneRecog(good.c_str(), 300), 1);
    ReleaseToneRecog();
    // The compiler names the line of a bad value.
    std::ofstream(dir + "/bad.txt") << "tonemodel 1 7 6\n-0.1 x 1\n";
    // The x stands on the second line of the text, hence the 2 in the expected message.
    EXPECT_NE(CompileToneModel(dir + "/bad.txt", dir + "/bad.bin").find("bad.txt:2:"),
              std::string::npos);
}

}  // namespace
