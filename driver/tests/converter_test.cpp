// FormatConverter: bit-exact cases of rate, width and channel conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_harness.h"
#include "format_converter.h"

namespace lwcable {
namespace {

using testing::Wfx;

std::vector<uint8_t> Convert(FormatConverter& c, const std::vector<uint8_t>& in, size_t out_bytes,
                             const GainRatio* gains = nullptr) {
    std::vector<uint8_t> out(out_bytes);
    ConvertResult r = c.Convert(in.data(), static_cast<ULONG>(in.size()), gains, out.data(),
                                static_cast<ULONG>(out.size()));
    out.resize(r.Produced);
    return out;
}

std::vector<uint8_t> Pcm16(std::initializer_list<int16_t> s) {
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.begin(), b.size());
    return b;
}

std::vector<int16_t> As16(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

TEST(FormatConverter, SameFormatWithoutGainsCopiesBytesLimitedByTheOutput) {
    FormatConverter c;
    ASSERT_TRUE(c.Setup(Wfx(44100, 16, 2), Wfx(44100, 16, 2)));
    std::vector<uint8_t> in(40);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out(24);
    ConvertResult r = c.Convert(in.data(), 40, nullptr, out.data(), 24);
    EXPECT_EQ(r.Consumed, 24u);
    EXPECT_EQ(r.Produced, 24u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST(FormatConverter, IntegerRatioTakesEverySecondFrameWithoutReadingFrameB) {
    FormatConverter c;
    ASSERT_TRUE(c.Setup(Wfx(48000, 16, 1), Wfx(24000, 16, 1)));
    auto out = As16(Convert(c, Pcm16({10, 11, 20, 21, 30, 31, 40, 41}), 8));
    EXPECT_EQ(out, (std::vector<int16_t>{10, 20, 30, 40}));
    EXPECT_FALSE(c.UsedFrameB());
}

TEST(FormatConverter, DoublingTheRateInsertsMidpoints) {
    FormatConverter c;
    ASSERT_TRUE(c.Setup(Wfx(22050, 16, 1), Wfx(44100, 16, 1)));
    auto out = As16(Convert(c, Pcm16({0, 100, 300, 1000}), 12));
    EXPECT_EQ(out, (std::vector<int16_t>{0, 50, 100, 200, 300, 650}));
}

TEST(FormatConverter, SampleWidthsCodeAsLeftJustifiedValues) {
    struct Case {
        USHORT from_bits, to_bits;
        std::vector<uint8_t> in, want;
    };
    const Case cases[] = {
        {8, 16, {0x80}, {0x00, 0x00}},               // 8-bit silence is 16-bit 0
        {16, 8, {0xFF, 0x7F}, {0xFF}},               // 0x7FFF is 8-bit full scale
        {16, 24, {0xFF, 0xFF}, {0x00, 0xFF, 0xFF}},  // -1 is 0xFFFF00
        {16, 24, {0x34, 0x12}, {0x00, 0x34, 0x12}},  // and 0x1234 is 0x123400
        {24, 32, {0x56, 0x34, 0x12}, {0x00, 0x56, 0x34, 0x12}},
        {32, 16, {0x00, 0x00, 0x34, 0x12}, {0x34, 0x12}},
    };
    for (const Case& k : cases) {
        FormatConverter c;
        ASSERT_TRUE(c.Setup(Wfx(8000, k.from_bits, 1), Wfx(8000, k.to_bits, 1)));
        EXPECT_EQ(Convert(c, k.in, k.want.size()), k.want) << k.from_bits << "->" << k.to_bits;
    }
}

TEST(FormatConverter, ChannelRules) {
    auto run32 = [](USHORT from, USHORT to, std::vector<int32_t> in) {
        FormatConverter c;
        EXPECT_TRUE(c.Setup(Wfx(8000, 32, from), Wfx(8000, 32, to)));
        std::vector<uint8_t> b(in.size() * 4);
        std::memcpy(b.data(), in.data(), b.size());
        auto out = Convert(c, b, to * 4u);
        std::vector<int32_t> r(out.size() / 4);
        std::memcpy(r.data(), out.data(), out.size());
        return r;
    };
    // 64-bit sum -1, truncated toward zero.
    EXPECT_EQ(run32(2, 1, {0x7FFFFFFF, INT32_MIN}), (std::vector<int32_t>{0}));
    EXPECT_EQ(run32(1, 2, {1234}), (std::vector<int32_t>{1234, 1234}));
    EXPECT_EQ(run32(2, 4, {5, -7}), (std::vector<int32_t>{5, -7, 5, -7}));
    EXPECT_EQ(run32(6, 2, {6, 12, 18, 24, 30, 36}), (std::vector<int32_t>{21, 21}));
}

TEST(FormatConverter, SplittingTheInputAtFrameBoundariesChangesNothing) {
    const auto src = Wfx(44100, 16, 2), dst = Wfx(16000, 24, 1);
    std::vector<uint8_t> in(4 * 997);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    FormatConverter whole;
    ASSERT_TRUE(whole.Setup(src, dst));
    auto want = Convert(whole, in, 3 * 2000);
    FormatConverter parts;
    ASSERT_TRUE(parts.Setup(src, dst));
    std::vector<uint8_t> got;
    size_t pos = 0;
    const size_t cuts[] = {4, 40, 400, 3, 1200};  // frames
    for (size_t k = 0; pos < in.size(); ++k) {
        size_t n = std::min(in.size() - pos, cuts[k % 5] * 4);
        std::vector<uint8_t> out(3 * 2000);
        ConvertResult r = parts.Convert(in.data() + pos, static_cast<ULONG>(n), nullptr, out.data(),
                                        static_cast<ULONG>(out.size()));
        EXPECT_EQ(r.Consumed, n);
        got.insert(got.end(), out.begin(), out.begin() + r.Produced);
        pos += n;
    }
    EXPECT_EQ(got, want);
}

TEST(FormatConverter, GainsScaleEachSourceChannel) {
    FormatConverter c;
    ASSERT_TRUE(c.Setup(Wfx(8000, 16, 2), Wfx(8000, 16, 2)));
    GainRatio g[8] = {{1, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    // With gains the copy short cut is off: the first frame comes out once the next is in.
    EXPECT_EQ(As16(Convert(c, Pcm16({1000, 1000, 1000, 1000}), 4, g)),
              (std::vector<int16_t>{500, 0}));
}

TEST(FormatConverter, SetupRefusesFormatsOutsideItsLimitsAndKeepsItsState) {
    FormatConverter c;
    ASSERT_TRUE(c.Setup(Wfx(8000, 16, 1), Wfx(16000, 16, 1)));
    auto bad_rate = Wfx(199, 16, 1);
    // Block alignments that match, so that only the limit itself can refuse them.
    auto bad_bits = Wfx(8000, 32, 1);
    bad_bits.Format.wBitsPerSample = 33;
    bad_bits.Format.nBlockAlign = 5;
    auto bad_channels = Wfx(8000, 16, 8);
    bad_channels.Format.nChannels = 9;
    bad_channels.Format.nBlockAlign = 18;
    for (const auto& b : {bad_rate, bad_bits, bad_channels}) {
        EXPECT_FALSE(c.Setup(b, Wfx(8000, 16, 1)));
        EXPECT_FALSE(c.Setup(Wfx(8000, 16, 1), b));
    }
    EXPECT_EQ(c.Destination().Format.nSamplesPerSec, 16000u);
    EXPECT_TRUE(c.Initialised());
}

TEST(FormatConverter, CaptureBufferSizeRoundsFramesUp) {
    // 20 ms at 44100 Hz stereo 16-bit (882 frames) converted to 8000 Hz mono: 160 frames.
    EXPECT_EQ(FormatConverter::CaptureBufferSize(Wfx(44100, 16, 2), 882 * 4, Wfx(8000, 16, 1)),
              320u);
    EXPECT_EQ(FormatConverter::CaptureBufferSize(Wfx(44100, 16, 1), 3 * 2, Wfx(48000, 16, 1)), 8u);
}

}  // namespace
}  // namespace lwcable
