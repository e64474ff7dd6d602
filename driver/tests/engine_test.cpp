// The cable engine on the framework stand-in, clock driven by the test: mixing, silence,
// readers in different formats, frames across mappings, positions, limiting, revoking, gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver_harness.h"
#include "miniport_topology.h"

namespace lwcable {
namespace {

using testing::DriverTest;
using testing::TestPin;
using testing::Wfx;

std::vector<int16_t> As16(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

class Engine : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Range wide enough for every case here.
        portcls::registry::SetDword(std::string(testing::kProduct) + "\\Cable 1",
                                    "Minimum sampling rate", 8000);
        portcls::registry::SetDword(std::string(testing::kProduct) + "\\Cable 1",
                                    "Maximum bits per sample", 32);
        Load();
    }
    TestPin* Run(ULONG pin, const WAVEFORMATEXTENSIBLE& w, uint32_t ring = 0) {
        TestPin* p = Open(0, pin, w, nullptr, ring);
        EXPECT_NE(p, nullptr);
        if (p) {
            EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
        return p;
    }
    // The first render stream of cable 1, in creation order.
    MiniportWaveStream* FirstRender() {
        return static_cast<MiniportWaveStream*>(
            static_cast<ListEntry*>(Wave()->render_streams_.First()));
    }
};

TEST_F(Engine, RenderAloneAdvancesInRealTimeAndReleasesItsMappings) {
    TestPin* play = Run(2, Wfx(16000, 16, 1));
    std::vector<int16_t> tone(1600, 1000);
    play->Write(tone.data(), tone.size() * 2);
    for (int i = 0; i < 10; ++i) Advance(10);
    // 100 ms of 16 kHz mono: 3200 bytes of position; consumed audio handed back to the ring.
    EXPECT_EQ(play->Position(), 3200u);
    EXPECT_EQ(play->ring->header()->read_pos.load(), 3200u);
    Advance(10);
    EXPECT_EQ(play->Position(), 3520u);  // keeps advancing after it ran dry
}

TEST_F(Engine, AnElevenKilohertzReaderOfASixteenKilohertzCableStaysOnWholeFrames) {
    // The attendant's keypad capture (11025 Hz mono) on a cable Skype renders at 16 kHz:
    // 220.5 bytes per 10 ms, so the remainder carries and the position never splits a frame.
    TestPin* play = Run(2, Wfx(16000, 16, 1));
    TestPin* rec = Run(0, Wfx(11025, 16, 1));
    ASSERT_TRUE(play && rec);
    for (int i = 1; i <= 100; ++i) {
        Advance(10);
        ASSERT_EQ(rec->Position() % 2, 0u) << "after " << i * 10 << " ms";
        ASSERT_LE(rec->Position(), i * 22050u / 100) << "after " << i * 10 << " ms";
        ASSERT_GE(rec->Position() + 2, i * 22050u / 100) << "after " << i * 10 << " ms";
    }
    EXPECT_EQ(rec->Position(), 22050u);  // one second, nothing lost to rounding
}

TEST_F(Engine, CaptureWithoutRenderersHearsSilenceOfTheCableWidth) {
    TestPin* rec = Run(0, Wfx(16000, 16, 1));
    Advance(10);
    Advance(10);
    auto got = rec->Take();
    ASSERT_GE(got.size(), 320u);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    // An 8-bit cable fills with 0x80.
    Close(rec);
    TestPin* rec8 = Run(0, Wfx(8000, 8, 1));
    Advance(10);
    Advance(10);
    auto got8 = rec8->Take();
    ASSERT_GE(got8.size(), 80u);
    EXPECT_TRUE(std::all_of(got8.begin(), got8.end(), [](uint8_t b) { return b == 0x80; }));
}

TEST_F(Engine, TwoFullScaleRenderersClipInsteadOfWrapping) {
    TestPin* rec = Run(0, Wfx(8000, 16, 1));
    TestPin* a = Run(2, Wfx(8000, 16, 1));
    TestPin* b = Run(2, Wfx(8000, 16, 1));
    std::vector<int16_t> hi(800, 30000), lo(800, -30000);
    a->Write(hi.data(), 800);
    b->Write(hi.data(), 800);
    Advance(10);  // first tick: mappings fetched
    Advance(20);
    auto got = As16(rec->Take());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), 32767);
    EXPECT_GE(*std::min_element(got.begin(), got.end()), 0);
    a->Write(lo.data(), 1600);
    b->Write(lo.data(), 1600);
    for (int i = 0; i < 6; ++i) Advance(10);
    auto neg = As16(rec->Take());
    EXPECT_EQ(*std::min_element(neg.begin(), neg.end()), -32768);
}

TEST_F(Engine, TwoReadersInDifferentFormatsGetTheSameAudio) {
    TestPin* r16 = Run(0, Wfx(16000, 16, 1));  // fixes the cable format
    TestPin* r8 = Run(0, Wfx(8000, 8, 2));
    TestPin* play = Run(2, Wfx(16000, 16, 1));
    std::vector<int16_t> ramp(1600);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>((i % 200) * 256 - 25600);
    play->Write(ramp.data(), ramp.size() * 2);
    for (int i = 0; i < 12; ++i) Advance(10);
    auto wide = As16(r16->Take());
    auto narrow = r8->Take();
    ASSERT_GE(wide.size(), 1600u);
    ASSERT_GE(narrow.size(), 1600u);
    // Find the ramp's start in the 16 kHz reader, then every second frame of it is the 8-bit
    // stereo reader's frame (integer ratio: no interpolation), both channels alike.
    size_t start = std::find(wide.begin(), wide.end(), -25600) - wide.begin();
    ASSERT_LT(start + 1600, wide.size() + 1);
    size_t start8 = 0;
    while (start8 < narrow.size() && narrow[start8] == 0x80) ++start8;
    for (size_t k = 0; k < 400; ++k) {
        uint8_t want = static_cast<uint8_t>((wide[start + 2 * k] >> 8) + 128);
        ASSERT_EQ(narrow[start8 + 2 * k], want) << k;
        ASSERT_EQ(narrow[start8 + 2 * k + 1], want) << k;
    }
}

TEST_F(Engine, AFrameSplitAcrossMappingsIsAssembledAndConvertedOnce) {
    TestPin* rec = Run(0, Wfx(8000, 16, 1));
    // A 6-byte frame (24-bit stereo) stream: the 4096-byte mappings cut frames in two.
    TestPin* play = Run(2, Wfx(8000, 24, 2), 8000 * 6);
    std::vector<uint8_t> frames(6 * 1000);
    for (size_t f = 0; f < 1000; ++f) {
        int32_t v = static_cast<int32_t>(f) * 256;  // 24-bit value, same on both channels
        for (int ch = 0; ch < 2; ++ch) {
            frames[6 * f + 3 * ch + 0] = static_cast<uint8_t>(v);
            frames[6 * f + 3 * ch + 1] = static_cast<uint8_t>(v >> 8);
            frames[6 * f + 3 * ch + 2] = static_cast<uint8_t>(v >> 16);
        }
    }
    play->Write(frames.data(), frames.size());
    for (int i = 0; i < 14; ++i) Advance(10);
    auto got = As16(rec->Take());
    // The recorder hears the frame numbers 0..999 in order: frame 682 straddles the first cut.
    size_t i = std::find(got.begin(), got.end(), 1) - got.begin();
    ASSERT_LT(i + 998, got.size());
    for (int f = 1; f < 1000; ++f) ASSERT_EQ(got[i + f - 1], f) << f;
}

TEST_F(Engine, PausedCaptureGetsNothingAndStandsStill) {
    TestPin* rec = Open(0, 0, Wfx(16000, 16, 1), nullptr, 640);  // a 20 ms ring
    ASSERT_EQ(rec->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Advance(10);
    Advance(10);
    EXPECT_TRUE(rec->Take().empty());
    EXPECT_EQ(rec->Position(), 0u);
    // In RUN it advances even when its ring is full and nobody reads.
    ASSERT_EQ(rec->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 5; ++i) Advance(10);
    EXPECT_EQ(rec->Position(), 1600u);
    EXPECT_EQ(rec->Take().size(), 640u);
}

TEST_F(Engine, CableFormatLimitingRefusesOtherRatesUntilTheCableIsFree) {
    {
        MutexGuard m(CableAt(0)->mutex);
        Wave()->format_limiting_ = 2;
    }
    TestPin* a = Run(2, Wfx(16000, 16, 1));
    NTSTATUS s;
    EXPECT_EQ(Open(0, 0, Wfx(22050, 16, 1), &s), nullptr);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
    EXPECT_NE(Open(0, 0, Wfx(16000, 16, 1), &s), nullptr);
    Close(a);
    Close(pins_.back().get());
    EXPECT_NE(Open(0, 0, Wfx(22050, 16, 1), &s), nullptr);
}

TEST_F(Engine, AFirstStreamAboveTheRangeGetsAClampedCableFormat) {
    {
        MutexGuard m(CableAt(0)->mutex);
        Wave()->format_limiting_ = 0;
    }
    TestPin* p = Run(2, Wfx(96000, 16, 2));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Wave()->cable_format_.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(p->format.Format.nSamplesPerSec, 96000u);
    Advance(10);
    EXPECT_EQ(p->Position(), 96000u * 4 / 100);
}

TEST_F(Engine, AFirstStreamWithMoreChannelsThanTheRangeGetsTheRangesMaximum) {
    {
        MutexGuard m(CableAt(0)->mutex);
        Wave()->format_limiting_ = 0;
    }
    TestPin* p = Run(2, Wfx(44100, 16, 8));  // the range allows 1 to 2 channels
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Wave()->cable_format_.Format.nChannels, 2u);
    EXPECT_EQ(Wave()->cable_format_.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(p->format.Format.nChannels, 8u);
}

TEST_F(Engine, AZeroByteRateCannotStopTheCableClock) {
    auto w = Wfx(16000, 16, 1);
    w.Format.nAvgBytesPerSec = 0;
    TestPin* p = Run(2, w, 32000);
    ASSERT_NE(p, nullptr);
    TestPin* rec = Run(0, Wfx(16000, 16, 1));
    Advance(10);
    EXPECT_EQ(p->Position(), 320u);
    EXPECT_EQ(rec->Position(), 320u);
}

TEST_F(Engine, AnInvalidFormatChangeKeepsThePreviousFormat) {
    TestPin* p = Open(0, 2, Wfx(16000, 16, 1));
    auto bad = testing::DataFormat(Wfx(16000, 16, 1));
    bad.WaveFormatExt.Format.nBlockAlign = 3;
    EXPECT_EQ(p->SetFormat(bad), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);  // still has its format
    EXPECT_EQ(p->SetFormat(testing::DataFormat(Wfx(8000, 16, 1))), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Engine, StopAndStartAgainCountsTheCableOnce) {
    TestPin* p = Open(0, 2, Wfx(16000, 16, 1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(p->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(p->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
    EXPECT_EQ(Wave()->format_users_, 0u);
    EXPECT_EQ(Wave()->clock_users_, 0u);
    EXPECT_EQ(Wave()->cable_format_.Format.wFormatTag, 0);
}

// Rings whose size is no multiple of the mapping size: the last mapping before the end is
// cut there, so audio goes on at the ring's start intact, on the render and capture side.
TEST_F(Engine, AudioWrapsIntactAroundRingsThatAreNoMultipleOfTheMapping) {
    TestPin* rec = Run(0, Wfx(16000, 16, 1), 1002);
    TestPin* play = Run(2, Wfx(16000, 16, 1), 1002);
    ASSERT_TRUE(rec && play);
    std::vector<int16_t> got;
    int16_t next = 1;
    for (int tick = 0; tick < 40; ++tick) {
        auto* h = play->ring->header();
        while (h->write_pos.load() - h->read_pos.load() + 2 <= 900) {
            play->Write(&next, 2);
            ++next;
        }
        Advance(10);
        auto heard = As16(rec->Take());
        got.insert(got.end(), heard.begin(), heard.end());
    }
    auto first = std::find_if(got.begin(), got.end(), [](int16_t v) { return v != 0; });
    ASSERT_GE(got.end() - first, 3000) << "the ramp must pass both rings several times";
    for (auto at = first + 1; at != got.end(); ++at)
        ASSERT_EQ(*at, *(at - 1) + 1) << "sample " << (at - got.begin());
}

TEST_F(Engine, RevokingAWrappedRangeRemovesTheEndsOnly) {
    TestPin* p = Run(2, Wfx(16000, 16, 1), 16 * 4096);
    std::vector<uint8_t> data(8 * 4096);
    p->Write(data.data(), data.size());
    // Fetch by hand: tags 0..7.
    MiniportWaveStream* st = FirstRender();
    st->Service();
    ASSERT_EQ(st->mapping_count(), 8u);
    ULONG n = 0;
    ASSERT_EQ(st->RevokeMappings(5, 2, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 6u);  // 0, 1, 2, 5, 6, 7
    EXPECT_EQ(st->mapping_count(), 2u);
    EXPECT_EQ(st->mapped(), 2u * 4096u);
    ASSERT_EQ(st->RevokeMappings(3, 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 2u);
}

// With volume control on, a stream's levels scale its own channels before mixing and the
// master levels scale the mix; with it off both are stored and the audio passes untouched.
TEST_F(Engine, VolumeControlAppliesStreamAndMasterLevelsPerChannel) {
    struct Case {
        const char* what;
        bool volume_control;
        LONG stream_left, stream_right, master_left, master_right;
        int16_t want_left, want_right;
    };
    const LONG minus6 = -393216;  // 16384/32720: 16000 becomes 8011
    const Case cases[] = {
        {"off: levels ignored", false, minus6, minus6, minus6, minus6, 16000, 16000},
        {"stream, right channel only", true, 0, minus6, 0, 0, 16000, 8011},
        {"master, left channel only", true, 0, 0, minus6, 0, 8011, 16000},
        {"both on the left", true, minus6, 0, minus6, 0, 4011, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            MutexGuard m(CableAt(0)->mutex);
            Wave()->volume_control_ = c.volume_control;
        }
        MiniportTopology* topo = CableAt(0)->topology;
        const LONG master[2] = {c.master_left, c.master_right};
        for (int ch = 0; ch < 2; ++ch) {
            topo->master_levels_[ch] = master[ch];
            topo->master_gains_[ch] = dBToRatio(master[ch]);
        }
        TestPin* rec = Run(0, Wfx(16000, 16, 2));
        TestPin* play = Run(2, Wfx(16000, 16, 2));
        ASSERT_TRUE(rec && play);
        MiniportWaveStream* st = FirstRender();
        st->SetLevel(0, c.stream_left);
        st->SetLevel(1, c.stream_right);
        std::vector<int16_t> tone(2 * 1600, 16000);
        play->Write(tone.data(), tone.size() * 2);
        for (int i = 0; i < 6; ++i) Advance(10);
        auto got = As16(rec->Take());
        // Frames of the tone: the first non-silent one onwards, for 40 ms.
        auto first = std::find_if(got.begin(), got.end(), [](int16_t v) { return v != 0; });
        first -= (first - got.begin()) % 2;
        ASSERT_GE(got.end() - first, 2 * 640);
        for (auto f = first; f != first + 2 * 640; f += 2) {
            ASSERT_EQ(f[0], c.want_left) << (f - got.begin());
            ASSERT_EQ(f[1], c.want_right) << (f - got.begin());
        }
        Close(play);
        Close(rec);
    }
}

// The framework's conversions of a stream: 10 ms frames rounded to whole frames, and byte
// positions to 100 ns units, dividing by the block alignment first and rounding at the end.
TEST_F(Engine, AllocatorFramingAndNormalisedPositionsFollowTheStreamFormat) {
    struct Case {
        ULONG rate;
        USHORT bits, channels;
        ULONG frame_size;
        LONGLONG bytes, normalised;
    };
    const Case cases[] = {
        {44100, 16, 2, 1764, 176400, 10000000},
        {22050, 16, 1, 442, 2, 454},            // 220.5 frames; 453.5 units round up
        {48000, 24, 1, 1440, 144000, 9999999},  // 10000000 / 3 truncated first
        {8000, 8, 1, 80, 8000, 10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TestPin* p = Open(0, 2, Wfx(c.rate, c.bits, c.channels));
        ASSERT_NE(p, nullptr);
        MiniportWaveStream* st = FirstRender();
        KSALLOCATOR_FRAMING f{};
        ASSERT_EQ(st->GetAllocatorFraming(&f), STATUS_SUCCESS);
        EXPECT_EQ(f.OptionsFlags, 0x80000002u);
        EXPECT_EQ(f.PoolType, 0u);
        EXPECT_EQ(f.Frames, 2u);
        EXPECT_EQ(f.FrameSize, c.frame_size);
        EXPECT_EQ(f.FileAlignment, 3u);
        LONGLONG position = c.bytes;
        ASSERT_EQ(st->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, c.normalised);
        Close(p);
    }
}

// A format change while paused gives back the cable format and takes it again, so the only
// stream on a cable moves the cable to its new format and can still run.
TEST_F(Engine, AFormatChangeWhilePausedRefixesTheCableFormat) {
    TestPin* p = Open(0, 2, Wfx(44100, 16, 2));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(p->SetFormat(testing::DataFormat(Wfx(22050, 8, 1))), STATUS_SUCCESS);
    EXPECT_EQ(Wave()->cable_format_.Format.nSamplesPerSec, 22050u);
    EXPECT_EQ(Wave()->cable_format_.Format.wBitsPerSample, 8);
    EXPECT_EQ(Wave()->format_users_, 1u);
    EXPECT_EQ(Wave()->clock_users_, 1u);
    ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Advance(10);
    EXPECT_EQ(p->Position(), 221u);  // 220.5 frames due, rounded
}

// The clock's frames due, rounded to the nearest frame, also after weeks at the highest rate.
TEST(FramesDue, RoundsAndDoesNotOverflow) {
    struct Case {
        ULONGLONG elapsed;  // 100 ns units
        ULONG rate;
        ULONGLONG frames;
    };
    const ULONGLONG day = 86400ULL * 10000000;
    const Case cases[] = {
        {0, 48000, 0},
        {100000, 22050, 221},  // 220.5 frames round up
        {99999, 22050, 220},
        {10000000, 44100, 44100},
        {5, 1000000, 1},
        {22 * day, 1000000, 22ULL * 86400 * 1000000},  // the plain product exceeds 64 bits
        {500 * day + 100000, 48000, 500ULL * 86400 * 48000 + 480},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FramesDue(c.elapsed, c.rate), c.frames) << c.elapsed << " at " << c.rate;
}

TEST(dBToRatio, Values) {
    struct Case {
        LONG level;
        LONG num, den;
    };
    const Case cases[] = {
        {-393216, 16384, 32720},
        {393216, 32720, 16384},
        {-6552, 1, 1},
        {6552, 1, 1},
        {0, 1, 1},
        {-6553600, 16384, 1666303410},
        {static_cast<LONG>(0x80000000u), 0, 1},
    };
    for (const Case& c : cases) {
        GainRatio g = dBToRatio(c.level);
        EXPECT_EQ(g.Numerator, c.num) << c.level;
        EXPECT_EQ(g.Denominator, c.den) << c.level;
    }
}

}  // namespace
}  // namespace lwcable
