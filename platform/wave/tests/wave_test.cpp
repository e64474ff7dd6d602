// The wave service on the null device and on ALSA's null PCM.
#include "wave/wave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using wave::Direction;
using wave::Error;

int NullId(Direction d) {
    setenv("TELLBOX_WAVE_NULL", "1", 1);
    setenv("LWCABLE_SOCKET", "/nonexistent/lwcable", 1);  // no cables here
    for (int i = 0; i < wave::GetDeviceCount(d); ++i) {
        wave::DeviceCaps caps;
        if (wave::GetDeviceCaps(d, i, &caps) == Error::kOk &&
            std::string(caps.szPname) == "Null Audio Device")
            return i;
    }
    return -2;
}

struct Counter {
    std::atomic<int> done{0};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
};

void Count(wave::Message m, wave::Header*, void* context) {
    auto* c = static_cast<Counter*>(context);
    if (m == wave::Message::kDone || m == wave::Message::kData) ++c->done;
    if (m == wave::Message::kOpen) ++c->opened;
    if (m == wave::Message::kClose) ++c->closed;
}

void WaitDone(const wave::Header& h) {
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!(h.flags.load() & wave::kHeaderDone) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(WaveNull, PlaysAtThePaceOfTheClock) {
    int id = NullId(Direction::kOut);
    ASSERT_GE(id, 0);
    Counter counter;
    std::unique_ptr<wave::Device> dev;
    ASSERT_EQ(wave::Open(Direction::kOut, id, {16000, 1, 16}, Count, &counter, &dev), Error::kOk);
    EXPECT_EQ(counter.opened, 1);
    std::vector<char> samples(16000);  // 500 ms
    wave::Header h;
    h.data = samples.data();
    h.buffer_length = static_cast<uint32_t>(samples.size());
    EXPECT_EQ(dev->AddBuffer(h), Error::kUnprepared);
    ASSERT_EQ(dev->Prepare(h), Error::kOk);
    auto start = Clock::now();
    ASSERT_EQ(dev->AddBuffer(h), Error::kOk);
    EXPECT_EQ(dev->AddBuffer(h), Error::kStillPlaying);
    EXPECT_EQ(dev->Unprepare(h), Error::kStillPlaying);
    EXPECT_EQ(dev->Close(), Error::kStillPlaying);
    WaitDone(h);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_TRUE(h.flags.load() & wave::kHeaderDone);
    EXPECT_GE(ms, 480);  // it really took the audio's time
    EXPECT_EQ(counter.done, 1);
    EXPECT_EQ(dev->Unprepare(h), Error::kOk);
    EXPECT_EQ(dev->Close(), Error::kOk);
    EXPECT_EQ(counter.closed, 1);
    EXPECT_EQ(dev->AddBuffer(h), Error::kInvalidHandle);
}

TEST(WaveNull, ResetReturnsEveryHeader) {
    int id = NullId(Direction::kOut);
    Counter counter;
    std::unique_ptr<wave::Device> dev;
    ASSERT_EQ(wave::Open(Direction::kOut, id, {16000, 1, 16}, Count, &counter, &dev), Error::kOk);
    std::vector<char> samples(64000);
    wave::Header h[3];
    for (auto& x : h) {
        x.data = samples.data();
        x.buffer_length = static_cast<uint32_t>(samples.size());
        ASSERT_EQ(dev->Prepare(x), Error::kOk);
        ASSERT_EQ(dev->AddBuffer(x), Error::kOk);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(dev->Reset(), Error::kOk);
    for (auto& x : h) {
        EXPECT_TRUE(x.flags.load() & wave::kHeaderDone);
        EXPECT_FALSE(x.flags.load() & wave::kHeaderInQueue);
    }
    EXPECT_EQ(counter.done, 3);
    // The device plays on after a reset.
    ASSERT_EQ(dev->AddBuffer(h[0]), Error::kOk);
    dev.reset();  // closing resets too
    EXPECT_TRUE(h[0].flags.load() & wave::kHeaderDone);
}

TEST(WaveNull, RecordsSilenceIntoQueuedBuffers) {
    int id = NullId(Direction::kIn);
    ASSERT_GE(id, 0);
    Counter counter;
    std::unique_ptr<wave::Device> dev;
    ASSERT_EQ(wave::Open(Direction::kIn, id, {8000, 1, 16}, Count, &counter, &dev), Error::kOk);
    std::vector<char> a(160, 'x'), b(16000, 'x');  // 10 ms, 1 s
    wave::Header ha, hb;
    ha.data = a.data();
    ha.buffer_length = 160;
    hb.data = b.data();
    hb.buffer_length = 16000;
    EXPECT_EQ(dev->Prepare(ha), Error::kOk);
    EXPECT_EQ(dev->Prepare(hb), Error::kOk);
    EXPECT_EQ(dev->AddBuffer(ha), Error::kOk);
    EXPECT_EQ(dev->AddBuffer(hb), Error::kOk);
    EXPECT_EQ(dev->Start(), Error::kOk);
    WaitDone(ha);
    EXPECT_EQ(ha.bytes_recorded, 160u);
    EXPECT_EQ(a, std::vector<char>(160, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dev->Stop(), Error::kOk);  // hands back the partly filled buffer
    EXPECT_TRUE(hb.flags.load() & wave::kHeaderDone);
    EXPECT_GT(hb.bytes_recorded, 0u);
    EXPECT_LT(hb.bytes_recorded, 16000u);
    EXPECT_EQ(counter.done, 2);
}

TEST(WaveNull, RefusesBadArguments) {
    std::unique_ptr<wave::Device> dev;
    EXPECT_EQ(wave::Open(Direction::kOut, 9999, {16000, 1, 16}, nullptr, nullptr, &dev),
              Error::kBadDeviceId);
    EXPECT_EQ(wave::Open(Direction::kOut, NullId(Direction::kOut), {16000, 1, 12}, nullptr, nullptr,
                         &dev),
              Error::kBadFormat);
    wave::DeviceCaps caps;
    EXPECT_EQ(wave::GetDeviceCaps(Direction::kIn, 9999, &caps), Error::kBadDeviceId);
    ASSERT_EQ(wave::Open(Direction::kOut, NullId(Direction::kOut), {16000, 1, 16}, nullptr, nullptr,
                         &dev),
              Error::kOk);
    std::vector<char> odd(3);
    wave::Header h;
    h.data = odd.data();
    h.buffer_length = 3;
    ASSERT_EQ(dev->Prepare(h), Error::kOk);
    EXPECT_EQ(dev->AddBuffer(h), Error::kInvalidParam);  // not whole frames
    EXPECT_EQ(dev->Start(), Error::kNotSupported);
}

TEST(WaveNull, MixerKeepsItsSettings) {
    uint32_t mixer_id = 0;
    ASSERT_EQ(wave::GetMixerId(Direction::kOut, NullId(Direction::kOut), &mixer_id), Error::kOk);
    std::unique_ptr<wave::Mixer> mixer;
    ASSERT_EQ(wave::OpenMixer(mixer_id, &mixer), Error::kOk);
    EXPECT_EQ(mixer->Caps().destinations, 1u);
    wave::MixerLine dest;
    ASSERT_EQ(mixer->GetDestination(0, &dest), Error::kOk);
    EXPECT_EQ(dest.type, wave::LineType::kDstSpeakers);
    EXPECT_EQ(dest.connections, 3u);
    std::vector<wave::MixerControl> controls;
    ASSERT_EQ(mixer->GetLineControls(dest.line_id, &controls), Error::kOk);
    const wave::MixerControl* mute = nullptr;
    const wave::MixerControl* list = nullptr;
    for (const auto& c : controls) {
        if (c.type == wave::ControlType::kMute) mute = &c;
        if (c.type == wave::ControlType::kMixer) list = &c;
    }
    ASSERT_TRUE(mute && list);
    int32_t v = 1;
    ASSERT_EQ(mixer->SetDetails(mute->control_id, 1, std::span(&v, 1)), Error::kOk);
    mixer.reset();
    ASSERT_EQ(wave::OpenMixer(mixer_id, &mixer), Error::kOk);
    int32_t back = 0;
    ASSERT_EQ(mixer->GetDetails(mute->control_id, 1, std::span(&back, 1)), Error::kOk);
    EXPECT_EQ(back, 1);
    std::vector<wave::MixerListText> items;
    ASSERT_EQ(mixer->GetListTexts(list->control_id, &items), Error::kOk);
    EXPECT_EQ(items.size(), 3u);
    std::vector<int32_t> too_short(1);
    EXPECT_EQ(mixer->GetDetails(list->control_id, 1, too_short), Error::kInvalidParam);
    // A list of three items set from one value: refused before anything past it is read.
    EXPECT_EQ(mixer->SetDetails(list->control_id, 1, std::span<const int32_t>(too_short)),
              Error::kInvalidParam);
    EXPECT_EQ(mixer->SetDetails(mute->control_id, 0, std::span(&v, 1)), Error::kInvalidParam);
    v = 0;
    mixer->SetDetails(mute->control_id, 1, std::span(&v, 1));
}

TEST(WaveAlsa, DefaultDeviceThroughAlsa) {
    // ALSA's own null PCM stands for a sound card on machines without one.
    setenv("TELLBOX_WAVE_ALSA_DEFAULT", "null", 1);
    Counter counter;
    std::unique_ptr<wave::Device> dev;
    ASSERT_EQ(wave::Open(Direction::kOut, wave::kMapper, {16000, 1, 16}, Count, &counter, &dev),
              Error::kOk);
    std::vector<char> samples(3200);
    wave::Header h;
    h.data = samples.data();
    h.buffer_length = 3200;
    ASSERT_EQ(dev->Prepare(h), Error::kOk);
    ASSERT_EQ(dev->AddBuffer(h), Error::kOk);
    WaitDone(h);
    EXPECT_TRUE(h.flags.load() & wave::kHeaderDone);
    std::unique_ptr<wave::Device> in;
    ASSERT_EQ(wave::Open(Direction::kIn, wave::kMapper, {11025, 1, 16}, Count, &counter, &in),
              Error::kOk);
    wave::Header r;
    std::vector<char> rec(512);
    r.data = rec.data();
    r.buffer_length = 512;
    ASSERT_EQ(in->Prepare(r), Error::kOk);
    ASSERT_EQ(in->AddBuffer(r), Error::kOk);
    ASSERT_EQ(in->Start(), Error::kOk);
    WaitDone(r);
    EXPECT_EQ(r.bytes_recorded, 512u);
    unsetenv("TELLBOX_WAVE_ALSA_DEFAULT");
}

}  // namespace
