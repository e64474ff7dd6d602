// The keypad-tone analysis on generated signals whose keys are known.
#include "audio/dtmf_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dtmf_signals.h"

namespace {

using dtmf_test::Append;
using dtmf_test::AppendKey;

// Runs whole blocks from the start of the signal and collects the reports.
std::string Detect(const std::vector<int16_t>& signal, DtmfKeyState state = {}) {
    DtmfTables tables;
    DtmfBuildTables(&tables);
    std::string keys;
    int16_t block[kDtmfBlockSize];
    for (size_t at = 0; at + kDtmfBlockSize <= signal.size(); at += kDtmfBlockSize) {
        std::copy(signal.begin() + at, signal.begin() + at + kDtmfBlockSize, block);
        if (char key = DtmfAnalyseBlock(tables, kDtmfSensitivity, block, &state)) keys += key;
    }
    return keys;
}

TEST(DtmfTables, MatchAHammingWindowBitReversalAndTwiddlesComputedHere) {
    DtmfTables t;
    DtmfBuildTables(&t);
    EXPECT_EQ(t.nSize, 256);
    // Spot values worked out by hand (Python, exact pi): 32767 * (0.54 - 0.46 cos(2 pi i / 256)).
    const std::pair<int, int> window[] = {{0, 2621},    {1, 2626},    {32, 7036},   {64, 17694},
                                          {100, 29346}, {128, 32767}, {200, 14754}, {255, 2626}};
    for (auto [i, v] : window) EXPECT_EQ(t.anWindow[i], v) << "window " << i;
    // The whole window as 0.08 + 0.92 sin^2(pi i / 256), the same curve written another way.
    for (int i = 0; i < 256; ++i) {
        double s = std::sin(std::numbers::pi * i / 256);
        EXPECT_NEAR(t.anWindow[i], 32767 * (0.08 + 0.92 * s * s), 1.0) << "window " << i;
    }
    // Bit reversal of the low seven bits, by reversing the binary digits as text.
    for (int i = 0; i < 256; ++i) {
        std::string bits;
        for (int b = 6; b >= 0; --b) bits += ((i >> b) & 1) ? '1' : '0';
        std::reverse(bits.begin(), bits.end());
        EXPECT_EQ(t.anBitRev[i], 2 * std::stoi(bits, nullptr, 2)) << "bitrev " << i;
    }
    // Pair k of the twiddles holds (-sin, -cos) of the angle whose index reverses to k.
    const std::pair<int, int> twiddle[] = {{0, 0},      {1, -32768}, {2, -32768}, {3, 0},
                                           {4, -23170}, {5, -23170}, {128, -804}, {129, -32758},
                                           {254, -804}, {255, 32758}};
    for (auto [k, v] : twiddle) EXPECT_EQ(t.anTwiddle[k], v) << "twiddle " << k;
    for (int i = 0; i < 128; ++i) {
        int at = t.anBitRev[i];
        double angle = 2 * std::numbers::pi * i / 256;
        EXPECT_NEAR(t.anTwiddle[at], std::min(32767.0, -32768 * std::sin(angle)), 1.0) << i;
        EXPECT_NEAR(t.anTwiddle[at + 1], std::min(32767.0, -32768 * std::cos(angle)), 1.0) << i;
    }
}

TEST(DtmfSpectrum, EveryKeypadFrequencyPeaksInItsNearestBin) {
    DtmfTables t;
    DtmfBuildTables(&t);
    // The keypad's row and column frequencies; bins are 11025 / 256 Hz wide.
    for (double hz : {697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0}) {
        std::vector<int16_t> s;
        Append(&s, {{hz, 8000}}, 30);
        int32_t mag[kDtmfBins];
        DtmfSpectrum(t, s.data(), mag);
        int best = 0;
        for (int k = 1; k < kDtmfBins; ++k)
            if (mag[k] > mag[best]) best = k;
        EXPECT_EQ(best, std::lround(hz * 256 / 11025)) << hz << " Hz";
    }
}

TEST(DtmfMagnitude, IsSixteenTimesTheRoot) {
    EXPECT_EQ(DtmfMagnitude(0), 1);
    EXPECT_EQ(DtmfMagnitude(-5), 1);
    for (int64_t p = 1; p < (int64_t{1} << 31); p = p * 3 + 7) {
        double expected = 16 * std::sqrt(static_cast<double>(p));
        EXPECT_NEAR(DtmfMagnitude(static_cast<int32_t>(p)), expected, 16 + expected * 1e-3)
            << "p=" << p;
    }
}

TEST(DtmfSpectrum, PeakSitsInTheToneBin) {
    DtmfTables t;
    DtmfBuildTables(&t);
    for (int bin : {16, 22, 28, 38, 60}) {
        std::vector<int16_t> s;
        Append(&s, {{bin * 11025.0 / 256, 8000}}, 30);
        int32_t mag[kDtmfBins];
        DtmfSpectrum(t, s.data(), mag);
        int best = 0;
        for (int k = 1; k < kDtmfBins; ++k)
            if (mag[k] > mag[best]) best = k;
        EXPECT_EQ(best, bin);
    }
}

TEST(DtmfDetect, EveryKeyAt100Ms) {
    for (char key : std::string("123A456B789C*0#D")) {
        std::vector<int16_t> s;
        Append(&s, {}, 30);
        AppendKey(&s, key, 100);
        Append(&s, {}, 100);
        EXPECT_EQ(Detect(s), std::string(1, key)) << key;
    }
}

TEST(DtmfDetect, OneAtManyLevels) {
    for (double amplitude : {300.0, 1000.0, 4000.0, 16000.0}) {
        std::vector<int16_t> s;
        AppendKey(&s, '1', 100, amplitude);
        Append(&s, {}, 50);
        dtmf_test::AddNoise(&s, 20);
        EXPECT_EQ(Detect(s), "1") << amplitude;
    }
}

TEST(DtmfDetect, WhatMustYieldNothing) {
    struct Case {
        const char* what;
        std::vector<dtmf_test::Tone> tones;
    };
    const std::vector<Case> cases = {
        {"single low tone", {{697, 6000}}},
        {"single high tone", {{1336, 6000}}},
        {"two low tones", {{697, 6000}, {852, 6000}}},
        {"two high tones", {{1209, 6000}, {1477, 6000}}},
        {"third tone", {{697, 6000}, {1209, 6000}, {1336, 6000}}},
        {"two rows and a column", {{697, 6000}, {852, 6000}, {1209, 6000}}},
        {"two rows and two columns", {{770, 6000}, {941, 6000}, {1336, 6000}, {1633, 6000}}},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> s;
        for (const auto& tone : c.tones) {
            std::vector<int16_t> part;
            Append(&part, {tone}, 300);
            if (s.empty()) s.assign(part.size(), 0);
            for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(s[i] + part[i]);
        }
        EXPECT_EQ(Detect(s), "") << c.what;
    }
    EXPECT_EQ(Detect(std::vector<int16_t>(11025, 0)), "") << "silence";
}

TEST(DtmfDetect, SilenceMagnitudesAreOne) {
    DtmfTables t;
    DtmfBuildTables(&t);
    int16_t block[kDtmfBlockSize] = {};
    int32_t mag[kDtmfBins];
    DtmfSpectrum(t, block, mag);
    for (int k = 0; k < kDtmfBins; ++k) EXPECT_EQ(mag[k], 1);
    DtmfKeyState st{1, 1, '1', '1'};
    EXPECT_EQ(DtmfDecide(mag, kDtmfSensitivity, &st), 0);
    EXPECT_EQ(st.cPrevKey, 0);
    EXPECT_EQ(st.cLastKey, 0);
}

TEST(DtmfDetect, OneBlockPairYieldsNothing) {
    std::vector<int16_t> s(kDtmfBlockSize, 0);
    AppendKey(&s, '5', 1000.0 * kDtmfBlockSize / 11025);
    s.resize(s.size() + 2 * kDtmfBlockSize, 0);
    EXPECT_EQ(Detect(s), "");
    // The same pair on two aligned blocks counts.
    std::vector<int16_t> two(kDtmfBlockSize, 0);
    AppendKey(&two, '5', 2000.0 * kDtmfBlockSize / 11025);
    two.resize(two.size() + kDtmfBlockSize, 0);
    EXPECT_EQ(Detect(two), "5");
}

TEST(DtmfDetect, HeldKeyReportsOnce) {
    std::vector<int16_t> s;
    AppendKey(&s, '9', 2000);
    EXPECT_EQ(Detect(s), "9");
}

TEST(DtmfDetect, RepeatsNeedAWholeBlockGap) {
    // Each press starts at a different phase of the block grid.
    for (double lead : {0.0, 5.0, 11.0, 17.0, 23.0}) {
        std::vector<int16_t> s;
        Append(&s, {}, lead);
        AppendKey(&s, '7', 100);
        Append(&s, {}, 47);
        AppendKey(&s, '7', 100);
        Append(&s, {}, 50);
        EXPECT_EQ(Detect(s), "77") << "lead " << lead;
    }
    std::vector<int16_t> s;
    AppendKey(&s, '7', 2000.0 * kDtmfBlockSize / 11025);
    s.resize(s.size() + kDtmfBlockSize / 4, 0);  // gap inside one block
    AppendKey(&s, '7', 100);
    EXPECT_EQ(Detect(s), "7");
}

TEST(DtmfDetect, KeyChangeReportsTheNewKey) {
    std::vector<int16_t> s;
    AppendKey(&s, '1', 2000.0 * kDtmfBlockSize / 11025);
    AppendKey(&s, '2', 2000.0 * kDtmfBlockSize / 11025);
    EXPECT_EQ(Detect(s), "12");
}

TEST(DtmfDetect, LastKeySurvivesUntilABlockWithoutCandidate) {
    std::vector<int16_t> s;
    AppendKey(&s, '3', 100);
    EXPECT_EQ(Detect(s, DtmfKeyState{1, 4, '3', '3'}), "") << "held from an earlier block";
}

}  // namespace
