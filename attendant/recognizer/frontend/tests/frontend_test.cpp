// Front-end behaviour on generated signals: silence skip, pipeline delay,
// detector cadence, speech end and flush, feature layout, and back-end values
// worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "frontend_internal.h"
#include "recog_internal.h"
#include "recognizer/frontend/parm_interface.h"

namespace {

// Each test owns the single front-end object.
class Frontend : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(InitParmInterface(), 1);
        ResetParmInterface();
    }
    void TearDown() override { ReleaseParmInterface(); }
};

struct Block {
    int code;
    std::vector<float> frame;
};

// Feeds whole blocks of pcm (the last partial block is dropped).
std::vector<Block> Feed(const std::vector<int16_t>& pcm) {
    std::vector<Block> out;
    for (size_t i = 0; i + kParmBlockSamples <= pcm.size(); i += kParmBlockSamples) {
        float frame[kFeatureFrameFloats];
        const int code = ParmProcessBlock(&pcm[i], frame);
        out.push_back({code, std::vector<float>(frame, frame + kFeatureFrameFloats)});
    }
    return out;
}

// Low white noise with loud voiced bursts (a 140 Hz pulse train through a
// resonance), 8 kHz.
std::vector<int16_t> Signal(double noise_s, double speech_s, double tail_s, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 30.0);
    const int n0 = static_cast<int>(noise_s * 8000), n1 = static_cast<int>(speech_s * 8000);
    const int n = n0 + n1 + static_cast<int>(tail_s * 8000);
    std::vector<int16_t> pcm(n);
    double y1 = 0, y2 = 0;
    for (int i = 0; i < n; ++i) {
        double v = noise(rng);
        if (i >= n0 && i < n0 + n1) {
            const double pulse = (i - n0) % 57 == 0 ? 6000.0 : 0.0;
            const double y = pulse + 1.6 * y1 - 0.9 * y2;  // resonance near 700 Hz
            y2 = y1;
            y1 = y;
            v += y * 0.5;
        }
        pcm[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
    }
    return pcm;
}

bool Delivered(int code) { return code != PARM_NO_FRAME && code != PARM_ZERO_SKIP; }

TEST_F(Frontend, LeadingZerosAreSkippedAndDoNotShiftTheResult) {
    const auto speech = Signal(0.5, 0.5, 0.5);
    std::vector<int16_t> padded(25 * kParmBlockSamples, 0);
    padded.insert(padded.end(), speech.begin(), speech.end());

    const auto skipped = Feed(padded);
    for (int b = 0; b < 25; ++b) {
        EXPECT_EQ(skipped[b].code, PARM_ZERO_SKIP) << b;
        for (float v : skipped[b].frame) EXPECT_EQ(v, 0.0f);
    }
    ResetParmInterface();
    const auto plain = Feed(speech);
    ASSERT_EQ(plain.size() + 25, skipped.size());
    for (size_t b = 0; b < plain.size(); ++b) {
        ASSERT_EQ(plain[b].code, skipped[b + 25].code) << b;
        if (!Delivered(plain[b].code)) continue;
        for (int i = 0; i < kFeatureFrameFloats; ++i)
            EXPECT_EQ(plain[b].frame[i], skipped[b + 25].frame[i]);
    }
    // Zeros after sound has been seen go through the chain.
    ResetParmInterface();
    std::vector<int16_t> late(speech.begin(), speech.begin() + 20 * kParmBlockSamples);
    late.resize(late.size() + 5 * kParmBlockSamples, 0);
    const auto late_blocks = Feed(late);
    for (size_t b = 20; b < late_blocks.size(); ++b) EXPECT_NE(late_blocks[b].code, PARM_ZERO_SKIP);
}

TEST_F(Frontend, NoFrameUntilMoreThanTwelveFramesPassedNoiseReduction) {
    const auto blocks = Feed(Signal(1.0, 0.0, 0.0));
    // 4 blocks of noise-reduction latency, 2 to fill the first 25 ms frame, and
    // the first frames whose count does not yet exceed 12.
    for (int b = 0; b < 14; ++b) EXPECT_EQ(blocks[b].code, PARM_NO_FRAME) << b;
    for (size_t b = 14; b < blocks.size(); ++b) EXPECT_TRUE(Delivered(blocks[b].code)) << b;
}

TEST_F(Frontend, EveryNinthFrameCarriesADecisionAndNoiseStaysSilence) {
    const auto blocks = Feed(Signal(3.0, 0.0, 0.0));
    int delivered = 0;
    for (const auto& b : blocks) {
        if (!Delivered(b.code)) continue;
        EXPECT_EQ(b.code, delivered % 9 == 0 ? PARM_SILENCE : PARM_NO_DECISION) << delivered;
        ++delivered;
    }
    EXPECT_GT(delivered, 250);
}

TEST_F(Frontend, SlowlyRisingNoiseFloorIsTrackedAsSilence) {
    // The floor rises 20 dB over 10 s; the noise level follows it in state 1.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> pcm(10 * 8000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(noise(rng) * 30.0 *
                                      std::pow(10.0, static_cast<double>(i) / pcm.size()));
    int decisions = 0;
    for (const auto& b : Feed(pcm)) {
        if (!Delivered(b.code) || b.code == PARM_NO_DECISION) continue;
        EXPECT_EQ(b.code, PARM_SILENCE);
        ++decisions;
    }
    EXPECT_GT(decisions, 100);
}

TEST_F(Frontend, SpeechBeginsThenEndsAfterFifteenQuietDecisionsAndFlushes) {
    // Speech from block 100 to block 200. A frame lags its input by the 4 blocks
    // of noise reduction and 40 samples, so the first frame holding speech is
    // processed at block 105 and the last at block 206; decisions fall on
    // blocks 14 + 9 n and cover the 9 frames up to them.
    const auto blocks = Feed(Signal(1.0, 1.0, 2.0));
    std::vector<std::pair<int, int>> decisions;  // (block, code)
    for (size_t b = 0; b < blocks.size(); ++b) {
        const int code = blocks[b].code;
        if (!Delivered(code)) continue;
        for (int i = 0; i < kFeatureFrameFloats; ++i)
            ASSERT_TRUE(std::isfinite(blocks[b].frame[i]));
        EXPECT_EQ(blocks[b].frame[35], blocks[b].frame[38]);
        EXPECT_EQ(blocks[b].frame[39], 0.0f);
        if (code != PARM_NO_DECISION) decisions.emplace_back(static_cast<int>(b), code);
        if (code == PARM_SPEECH_END) break;
    }
    ASSERT_FALSE(decisions.empty());
    for (const auto& [block, code] : decisions) {
        const int want = block < 113            ? PARM_SILENCE
                         : block == 113         ? PARM_SPEECH_BEGIN
                         : block < 212 + 15 * 9 ? PARM_IN_SPEECH
                                                : PARM_SPEECH_END;
        EXPECT_EQ(code, want) << "decision at block " << block;
    }
    EXPECT_EQ(decisions.back(), std::make_pair(212 + 15 * 9, static_cast<int>(PARM_SPEECH_END)));

    float frame[kFeatureFrameFloats];
    int flushed = 0;
    while (ParmFlushFrame(frame)) {
        EXPECT_EQ(frame[35], frame[38]);
        ASSERT_LE(++flushed, 8);
    }
    EXPECT_EQ(flushed, 8);
    EXPECT_EQ(ParmFlushFrame(frame), 0);
}

TEST_F(Frontend, DigitalSilenceAfterSoundIsDitheredTheSameEveryTime) {
    // A name, then three seconds of the exact zeros of a line gone quiet.
    // Undithered, their energy keeps falling as the noise reduction's state
    // decays (below -17 at the end, towards the floors' -26); dithered, it
    // settles near the level of a quiet line. The recording gives the same
    // frames again.
    std::vector<int16_t> pcm = Signal(0.3, 0.5, 0.0);
    pcm.resize(pcm.size() + 24000, 0);
    const std::vector<Block> first = Feed(pcm);
    ResetParmInterface();
    const std::vector<Block> again = Feed(pcm);
    ASSERT_EQ(first.size(), again.size());
    for (size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i].code, again[i].code) << i;
        if (first[i].code != PARM_NO_FRAME) {
            EXPECT_EQ(first[i].frame, again[i].frame) << i;
        }
    }
    const Block& tail = first.back();
    ASSERT_NE(tail.code, PARM_NO_FRAME);
    EXPECT_GT(tail.frame[12], -5.0f);
    EXPECT_LT(tail.frame[12], 5.0f);
}

TEST(FrontendDim, IsTheDimensionOfTheModelTrainedOnItsFeatures) {
    // The build trains the attendant's model on this front-end's frames, and the
    // recogniser takes a model only with the dimension the engine passes: GetFeatureDimN().
    std::ifstream in("config/recog/am.hcmb", std::ios::binary);
    if (!in) GTEST_SKIP() << "this build has no trained model";
    std::vector<uint8_t> am((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(LoadAcousticModelMem(am.data(), am.size(), "am.hcmb", GetFeatureDimN()), 1);
    ReleaseAcousticModel();
    EXPECT_LE(GetFeatureDimN(), kFeatureFrameFloats);
}

TEST(FrontendFft, MatchesDirectTransformInPackedLayout) {
    float x[kParmFftLen];
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1000, 1000);
    for (float& v : x) v = u(rng);
    float y[kParmFftLen];
    std::copy(x, x + kParmFftLen, y);
    ParmRealFft256(y);
    for (int k = 0; k <= kParmFftLen / 2; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < kParmFftLen; ++n) {
            re += x[n] * std::cos(2 * M_PI * k * n / kParmFftLen);
            im -= x[n] * std::sin(2 * M_PI * k * n / kParmFftLen);
        }
        EXPECT_NEAR(y[k], re, 0.05) << k;
        if (k > 0 && k < kParmFftLen / 2) {
            EXPECT_NEAR(y[kParmFftLen - k], im, 0.05) << k;
        }
    }
}

// The back-end stage on its own, with inputs whose outputs are worked by hand.
struct BackEnd : ::testing::Test {
    ParmInterface parm{};
    void* state = nullptr;
    void SetUp() override {
        state = g_DerivCalcSlots.alloc();
        g_DerivCalcSlots.init(state, &parm);
    }
    void TearDown() override { g_DerivCalcSlots.release(state); }
    int Push(float t, float* out) {
        // c1..c12 = t, c0 = 23 t^2 (so the combined energy is 0.6 t^2 + 0.4 logE), logE = 2.
        float in[kParmCepsOut];
        for (int i = 0; i < 12; ++i) in[i] = t;
        in[12] = 23.0f * t * t;
        in[13] = 2.0f;
        ++parm.nProcessedFrames;
        return g_DerivCalcSlots.process(state, in, out, &parm);
    }
};

TEST_F(BackEnd, RampAndParabolaGiveHandWorkedDerivatives) {
    float out[kFeatureFrameFloats];
    for (int t = 1; t <= 12; ++t) EXPECT_EQ(Push(static_cast<float>(t), out), 0) << t;
    // Frame 13 delivers the frame of t = 5, whose window t = 1..9 is full.
    ASSERT_EQ(Push(13, out), 1);
    for (int i = 0; i < 12; ++i) {
        EXPECT_FLOAT_EQ(out[i], 5.0f);
        EXPECT_NEAR(out[13 + i], 15.0f, 1e-4);  // sum a(k) k = 2 (0.25 + 1 + 2.25 + 4)
        EXPECT_NEAR(out[26 + i], 0.0f, 1e-4);   // the b(k) sum to 0 and are symmetric
    }
    EXPECT_NEAR(out[12], 0.6f * 25 + 0.8f, 1e-4);
    // E(t) = 0.6 t^2 + 0.8: D1 = 0.6 sum a(k) (t + k)^2 = 0.6 * 2 t * 15.
    EXPECT_NEAR(out[25], 0.6f * 2 * 5 * 15, 1e-3);
    // D2 = 0.6 * sum b(k) k^2 = 0.6 * 33.
    EXPECT_NEAR(out[38], 0.6f * 33.0f, 1e-3);
    EXPECT_EQ(out[39], 0.0f);
}

TEST_F(BackEnd, FlushEmitsEightFramesThenStops) {
    float out[kFeatureFrameFloats];
    for (int t = 1; t <= 20; ++t) Push(static_cast<float>(t), out);
    int n = 0;
    while (DerivCalcFlush(state, out, &parm)) ++n;
    EXPECT_EQ(n, 8);
    EXPECT_EQ(DerivCalcFlush(state, out, &parm), 0);
}

TEST_F(Frontend, SilentFrameCepstrumIsTheFloor) {
    // A zero frame: logE floor -50, every filter-bank log -10, so c0 = -230 and c1..c12 = 0.
    ParmInterface parm{};
    parm.nSampleRate = 8000;
    parm.fStartFreq = 64.0f;
    parm.nFftLen = kParmFftLen;
    void* ceps = g_CepsCalcSlots.alloc();
    g_CepsCalcSlots.init(ceps, &parm);
    float frame[kParmFrameLen + 1] = {};
    float out[kParmCepsOut];
    EXPECT_EQ(g_CepsCalcSlots.process(ceps, frame + 1, out, &parm), PARM_NO_DECISION);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-4) << i;
    EXPECT_NEAR(out[12], -230.0f, 1e-3);
    EXPECT_FLOAT_EQ(out[13], -50.0f);
    // Below the minimum log energy the equaliser removes nothing and learns nothing.
    void* eq = g_BlindEqSlots.alloc();
    g_BlindEqSlots.init(eq, &parm);
    float first[kParmCepsOut];
    std::copy(out, out + kParmCepsOut, first);
    g_BlindEqSlots.process(eq, out, nullptr, &parm);
    g_BlindEqSlots.process(eq, out, nullptr, &parm);
    for (int i = 0; i < kParmCepsOut; ++i) EXPECT_EQ(out[i], first[i]);
    g_BlindEqSlots.release(eq);
    g_CepsCalcSlots.release(ceps);
}

}  // namespace

namespace {

// Output power of the noise reduction over the samples from `from` on.
double DenoisedPower(const std::vector<float>& x, size_t from, double* input_power) {
    ParmInterface parm{};
    void* ns = g_NoiseSupSlots.alloc();
    g_NoiseSupSlots.init(ns, &parm);
    double out_p = 0, in_p = 0;
    int n = 0;
    for (size_t i = 0; i + 80 <= x.size(); i += 80) {
        float in[80], out[80];
        std::copy(x.begin() + i, x.begin() + i + 80, in);
        const bool tail = i >= from + 320;
        if (g_NoiseSupSlots.process(ns, in, out, &parm) && tail) {
            for (int k = 0; k < 80; ++k) {
                out_p += out[k] * out[k];
                in_p += x[i - 320 + k] * x[i - 320 + k];  // 4 blocks of delay
            }
            n += 80;
        }
    }
    g_NoiseSupSlots.release(ns);
    *input_power = in_p / n;
    return out_p / n;
}

TEST(NoiseReduction, AttenuatesSteadyNoiseAndKeepsALoudBurst) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<float> x(4 * 8000);
    for (float& v : x) v = noise(rng);
    double in_p;
    const double noise_out = DenoisedPower(x, 3 * 8000, &in_p);
    EXPECT_LT(10 * std::log10(noise_out / in_p), -10.0);  // at least 10 dB less noise

    // A broadband burst 20 dB above the noise after 1.5 s keeps its level
    // within 2 dB (a pure tone would not: the filter is smoothed over mel bands).
    x.resize(2 * 8000);
    for (size_t i = 12000; i < x.size(); ++i) x[i] += 10.0f * noise(rng);
    const double tone_out = DenoisedPower(x, 12400, &in_p);
    EXPECT_NEAR(10 * std::log10(tone_out / in_p), 0.0, 2.0);
}

}  // namespace

namespace {

// An allocation failure ends the process with its message and a failure status.
TEST(FrontendDeath, AllocationFailureExitsWithFailureStatus) {
    EXPECT_EXIT(ParmFatal("ERROR 1(NoiseSup1):   Memory allocation error occured!\r\n"),
                ::testing::ExitedWithCode(1),
                "ERROR 1\\(NoiseSup1\\):   Memory allocation error occured!");
}

}  // namespace
