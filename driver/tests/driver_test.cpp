// Adapter, filters and the control interface: subdevices, instance limits, the control
// client name, property conventions, data-range intersection, control requests, registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "driver_harness.h"
#include "lwcable_registry.h"
#include "portcls/registry_store.h"
#include "testsupport/temp_dir.h"

namespace lwcable {
namespace {

using testing::DriverTest;
using testing::kParams;
using testing::kProduct;
using testing::TestPin;
using testing::Wfx;

std::string Cable(int n) { return std::string(kProduct) + "\\Cable " + std::to_string(n); }
std::string ParamsCable(int n) { return std::string(kParams) + "\\Cable " + std::to_string(n); }

TEST_F(DriverTest, BuildsTwoSubdevicesPerCableWithTheirConnections) {
    Load();
    EXPECT_EQ(portcls::Subdevices(), (std::vector<std::string>{"Topology1", "Wave1"}));
    portcls::UnloadDriver();
    portcls::registry::SetDword(kProduct, "Number of cables", 3);
    Load();
    EXPECT_EQ(portcls::Subdevices(), (std::vector<std::string>{"Topology1", "Wave1", "Topology2",
                                                               "Wave2", "Topology3", "Wave3"}));
    auto c = portcls::PhysicalConnections();
    ASSERT_EQ(c.size(), 9u);
    EXPECT_EQ(c[0].from + ":" + std::to_string(c[0].from_pin) + ">" + c[0].to + ":" +
                  std::to_string(c[0].to_pin),
              "Topology1:0>Wave1:1");
    EXPECT_EQ(c[1].from + ">" + c[1].to + std::to_string(c[1].to_pin), "Wave1>Topology14");
    EXPECT_TRUE(portcls::DeviceInterfaceEnabled());
    EXPECT_EQ(portcls::DeviceInterfaceClass(), GUID_LWCABLE_INTERFACE);
}

TEST_F(DriverTest, EachCableGetsItsOwnInstanceLimit) {
    portcls::registry::SetDword(kProduct, "Number of cables", 2);
    portcls::registry::SetDword(Cable(1), "Maximum instances", 2);
    Load();
    auto f = Wfx(44100, 16, 2);
    NTSTATUS s;
    EXPECT_NE(Open(0, 2, f), nullptr);
    EXPECT_NE(Open(0, 2, f), nullptr);
    EXPECT_EQ(Open(0, 2, f, &s), nullptr);
    EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
    for (int i = 0; i < 20; ++i) ASSERT_NE(Open(1, 2, f), nullptr) << i;
    EXPECT_EQ(Open(1, 2, f), nullptr);
    EXPECT_EQ(portcls::PinInstances("Wave2", 2), 20u);
}

TEST_F(DriverTest, InstancesAreHandedBackOnCloseAndWhenTheDriverRefusesAStream) {
    portcls::registry::SetDword(Cable(1), "Maximum instances", 2);
    Load();
    auto f = Wfx(44100, 16, 2);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Outside the cable's default rates: the stream is refused after its instance was
        // counted, and the count must come back.
        NTSTATUS s;
        EXPECT_EQ(Open(0, 2, Wfx(8000, 16, 1), &s), nullptr);
        EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
        TestPin* a = Open(0, 2, f);
        TestPin* b = Open(0, 2, f);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(portcls::PinInstances("Wave1", 2), 2u);
        Close(a);
        Close(b);
        EXPECT_EQ(portcls::PinInstances("Wave1", 2), 0u);
    }
}

// Requests from a client whose lengths do not hold what they claim are refused by the
// framework before anything reads past them, and change nothing.
TEST_F(DriverTest, RequestsThatOverstateTheirBuffersAreRefused) {
    Load();
    const auto w = Wfx(44100, 16, 2);
    auto ring = portcls::SharedRing::Create(w.Format.nAvgBytesPerSec, w.Format.nBlockAlign, false);
    ASSERT_TRUE(ring) << ring.error().message;
    PinRing pin_ring;
    pin_ring.ring = ring->get();
    const ULONG whole = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    struct Shape {
        const char* what;
        ULONG buffer, format;
    };
    for (Shape shape :
         {Shape{"a format longer than its buffer", whole - 1, whole},
          Shape{"a format shorter than its header", whole, ULONG{sizeof(KSDATAFORMAT)} - 1}}) {
        auto df = testing::DataFormat(w);
        df.DataFormat.FormatSize = shape.format;
        PIN_CONNECT c;
        c.PinId = 2;
        c.DataFormat = &df.DataFormat;
        c.DataFormatSize = shape.buffer;
        c.Ring = &pin_ring;
        FILE_OBJECT* f = nullptr;
        EXPECT_EQ(portcls::CreateFile("\\Wave1\\pin", &c, &f), STATUS_INVALID_PARAMETER)
            << shape.what;
        if (f) portcls::CloseFile(f);
    }
    EXPECT_EQ(portcls::PinInstances("Wave1", 2), 0u);

    TestPin* p = Open(0, 2, w);
    ASSERT_NE(p, nullptr);
    KSPROPERTY state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    uint32_t value = 99;
    ULONGLONG info = 0;
    EXPECT_EQ(portcls::KsProperty(p->file, &state, sizeof state - 1, &value, 4, &info),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(portcls::KsProperty(p->file, &state, sizeof state, &value, 3, &info),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(p->SetState(static_cast<KSSTATE>(KSSTATE_RUN + 1)), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(portcls::KsProperty(p->file, &state, sizeof state, &value, 4, &info), STATUS_SUCCESS);
    EXPECT_EQ(value, uint32_t{KSSTATE_STOP}) << "a refused state leaves the stream where it was";
    auto df = testing::DataFormat(Wfx(22050, 16, 2));
    KSPROPERTY format{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                      KSPROPERTY_TYPE_SET};
    EXPECT_EQ(
        portcls::KsProperty(p->file, &format, sizeof format, &df, sizeof(KSDATAFORMAT), &info),
        STATUS_INVALID_PARAMETER);

    // A data intersection: the pin id, then the client's range.
    FILE_OBJECT* filter = nullptr;
    ASSERT_EQ(portcls::CreateFile("\\Wave1", nullptr, &filter), STATUS_SUCCESS);
    KSDATARANGE_AUDIO range{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                             KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                            2,
                            8,
                            16,
                            8000,
                            44100};
    auto intersect = [&](ULONG pin, ULONG range_bytes) {
        KSPROPERTY head{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET};
        std::vector<uint8_t> in(sizeof head + 4 + sizeof range);
        std::memcpy(in.data(), &head, sizeof head);
        std::memcpy(in.data() + sizeof head, &pin, 4);
        std::memcpy(in.data() + sizeof head + 4, &range, sizeof range);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE out;
        ULONGLONG got = 0;
        return portcls::KsProperty(filter, in.data(),
                                   static_cast<ULONG>(sizeof head + 4 + range_bytes), &out,
                                   sizeof out, &got);
    };
    EXPECT_EQ(intersect(2, sizeof range), STATUS_SUCCESS);
    EXPECT_EQ(intersect(2, sizeof(KSDATARANGE) - 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(intersect(2, sizeof(KSDATARANGE)), STATUS_INVALID_PARAMETER)
        << "the range says it is longer than what came";
    portcls::CloseFile(filter);
}

TEST_F(DriverTest, OnlyTheExactControlNameOpensAControlClient) {
    Load();
    FILE_OBJECT* f = nullptr;
    EXPECT_EQ(portcls::CreateFile("\\0d13c528-a6fc-47f1-8fee-c5dd46f1fbb1", nullptr, &f),
              STATUS_SUCCESS);
    portcls::CloseFile(f);
    EXPECT_EQ(portcls::CreateFile("\\0D13C528-A6FC-47F1-8FEE-C5DD46F1FBB1", nullptr, &f),
              STATUS_OBJECT_NAME_NOT_FOUND);  // went to the framework, which knows no such name
    // A filter file is not a control client: control codes reach the framework and fail.
    ASSERT_EQ(portcls::CreateFile("\\Wave1", nullptr, &f), STATUS_SUCCESS);
    uint32_t in = 2;
    DriverInfo di;
    ULONGLONG info;
    EXPECT_EQ(portcls::DeviceIoControl(f, LPW_IOCTL_GET_DRIVER_INFO, &in, 4, &di, sizeof di, &info),
              STATUS_INVALID_DEVICE_REQUEST);
    portcls::CloseFile(f);
}

// A node property request on a filter file.
struct Prop {
    NTSTATUS status;
    ULONGLONG size;
    std::vector<uint8_t> value;
};
Prop NodeProperty(const std::string& filter, ULONG node, ULONG id, ULONG verb,
                  std::vector<uint8_t> instance, std::vector<uint8_t> value) {
    FILE_OBJECT* f = nullptr;
    EXPECT_EQ(portcls::CreateFile(filter, nullptr, &f), STATUS_SUCCESS);
    std::vector<uint8_t> in(sizeof(KSNODEPROPERTY) + instance.size());
    KSNODEPROPERTY np{{KSPROPSETID_Audio, id, verb | 0x10000000}, node, 0};
    std::memcpy(in.data(), &np, sizeof np);
    if (!instance.empty()) std::memcpy(in.data() + sizeof np, instance.data(), instance.size());
    ULONGLONG info = 0;
    NTSTATUS s = portcls::KsProperty(f, in.data(), static_cast<ULONG>(in.size()),
                                     value.empty() ? nullptr : value.data(),
                                     static_cast<ULONG>(value.size()), &info);
    portcls::CloseFile(f);
    return {s, info, value};
}

std::vector<uint8_t> Word(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
int32_t AsWord(const std::vector<uint8_t>& b) {
    int32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}

// The KSPROPERTY_DESCRIPTION at the start of a basic-support answer.
void ExpectDescription(const Prop& p, ULONG access, ULONG size, ULONG vt, ULONG members) {
    KSPROPERTY_DESCRIPTION d;
    ASSERT_GE(p.value.size(), sizeof d);
    std::memcpy(&d, p.value.data(), sizeof d);
    EXPECT_EQ(d.AccessFlags, access);
    EXPECT_EQ(d.DescriptionSize, size);
    EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(d.PropTypeSet.Id, vt);
    EXPECT_EQ(d.MembersListCount, members);
}

TEST_F(DriverTest, PropertyRequestConventions) {
    Load();
    const ULONG vol = KSPROPERTY_AUDIO_VOLUMELEVEL;
    // Sizes of get and set.
    EXPECT_EQ(NodeProperty("\\Topology1", 1, vol, 1, Word(0), {}).status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(NodeProperty("\\Topology1", 1, vol, 1, Word(0), {}).size, 4u);
    EXPECT_EQ(NodeProperty("\\Topology1", 1, vol, 1, Word(0), std::vector<uint8_t>(2)).status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(NodeProperty("\\Topology1", 1, vol, 1, {0, 0}, std::vector<uint8_t>(4)).status,
              STATUS_INVALID_PARAMETER);
    // Basic support: sizes 0, 1..3, 4..39, 40..71, 72.
    struct Case {
        size_t len;
        NTSTATUS status;
        ULONGLONG size;
    };
    for (Case c : {Case{0, STATUS_BUFFER_OVERFLOW, 72}, Case{3, STATUS_BUFFER_TOO_SMALL, 0},
                   Case{4, STATUS_SUCCESS, 4}, Case{39, STATUS_SUCCESS, 4},
                   Case{40, STATUS_SUCCESS, 40}, Case{72, STATUS_SUCCESS, 72}}) {
        Prop p = NodeProperty("\\Topology1", 1, vol, 0x200, Word(0), std::vector<uint8_t>(c.len));
        EXPECT_EQ(p.status, c.status) << c.len;
        if (NT_SUCCESS(p.status)) {
            EXPECT_EQ(p.size, c.size) << c.len;
        }
        if (c.len == 72) {
            ExpectDescription(p, 0x203, 72, VT_I4, 1);
            KSPROPERTY_STEPPING_LONG st;
            std::memcpy(&st, p.value.data() + 56, sizeof st);
            EXPECT_EQ(st.SteppingDelta, 65536u);
            EXPECT_EQ(st.SignedMinimum, static_cast<LONG>(0xFF9C0000u));
        }
    }
    EXPECT_EQ(NodeProperty("\\Topology1", 2, KSPROPERTY_AUDIO_MUTE, 0x200, Word(0), {}).size, 40u);
    EXPECT_EQ(AsWord(NodeProperty("\\Wave1", 3, KSPROPERTY_AUDIO_CPU_RESOURCES, 1, {},
                                  std::vector<uint8_t>(4))
                         .value),
              0);
}

TEST_F(DriverTest, MasterVolumeForAllChannelsAndMuxSource) {
    Load();
    ASSERT_EQ(
        NodeProperty("\\Topology1", 1, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, Word(-1), Word(-393216))
            .status,
        STATUS_SUCCESS);
    MiniportTopology* t = CableAt(0)->topology;
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(t->master_levels_[c], -393216);
        EXPECT_EQ(t->master_gains_[c].Numerator, 16384);
        EXPECT_EQ(t->master_gains_[c].Denominator, 32720);
    }
    EXPECT_EQ(
        AsWord(NodeProperty("\\Topology1", 1, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, Word(5), Word(0))
                   .value),
        -393216);
    EXPECT_EQ(
        NodeProperty("\\Topology1", 1, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, Word(8), Word(0)).status,
        STATUS_INVALID_PARAMETER);  // beyond the eight channels
    const ULONG mux = KSPROPERTY_AUDIO_MUX_SOURCE;
    ASSERT_EQ(NodeProperty("\\Topology1", 0, mux, 2, {}, Word(2)).status, STATUS_SUCCESS);
    EXPECT_EQ(NodeProperty("\\Topology1", 0, mux, 2, {}, Word(3)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AsWord(NodeProperty("\\Topology1", 0, mux, 1, {}, Word(0)).value), 2);
}

// The node properties whose answers differ from the plain get/set shape: the mux source
// wants a whole value (no size query), a mute reads back as 0 or 1 whatever was set, the
// filter-level wave volume is one value for all cables, and the CPU resources describe a
// 40-byte unsigned value without members.
TEST_F(DriverTest, MuxMuteWaveFilterVolumeAndCpuResourcesAnswers) {
    portcls::registry::SetDword(kProduct, "Number of cables", 2);
    Load();
    const ULONG mux = KSPROPERTY_AUDIO_MUX_SOURCE, mute = KSPROPERTY_AUDIO_MUTE;
    const ULONG vol = KSPROPERTY_AUDIO_VOLUMELEVEL;
    EXPECT_EQ(NodeProperty("\\Topology1", 0, mux, 1, {}, {}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NodeProperty("\\Topology1", 0, mux, 1, {}, std::vector<uint8_t>(3)).status,
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(NodeProperty("\\Topology1", 0, mux, 2, {}, Word(1)).status, STATUS_SUCCESS);
    EXPECT_EQ(AsWord(NodeProperty("\\Topology1", 0, mux, 1, {}, Word(0)).value), 1);

    ASSERT_EQ(NodeProperty("\\Topology1", 2, mute, 2, Word(3), Word(5)).status, STATUS_SUCCESS);
    EXPECT_EQ(AsWord(NodeProperty("\\Topology1", 2, mute, 1, Word(3), Word(7)).value), 1);
    EXPECT_EQ(AsWord(NodeProperty("\\Topology1", 2, mute, 1, Word(2), Word(7)).value), 0);

    ASSERT_EQ(NodeProperty("\\Wave1", 2, vol, 2, Word(0), Word(-655360)).status, STATUS_SUCCESS);
    EXPECT_EQ(AsWord(NodeProperty("\\Wave2", 0, vol, 1, Word(0), Word(0)).value), -655360);
    EXPECT_EQ(AsWord(NodeProperty("\\Topology2", 1, vol, 1, Word(0), Word(7)).value), 0)
        << "the master volume of another cable is its own";
    // A restart reloads the driver, which starts again from 0 dB.
    portcls::UnloadDriver();
    Load();
    EXPECT_EQ(AsWord(NodeProperty("\\Wave1", 2, vol, 1, Word(0), Word(7)).value), 0);

    Prop cpu = NodeProperty("\\Topology1", 0, KSPROPERTY_AUDIO_CPU_RESOURCES, 0x200, {},
                            std::vector<uint8_t>(72));
    ASSERT_EQ(cpu.status, STATUS_SUCCESS);
    EXPECT_EQ(cpu.size, 40u);
    ExpectDescription(cpu, 0x201, 40, VT_UI4, 0);
}

TEST_F(DriverTest, MutedMasterSilencesTheCableWhenVolumeControlIsOn) {
    portcls::registry::SetDword(Cable(1), "Volume control", 1);
    Load();
    ASSERT_EQ(NodeProperty("\\Topology1", 2, KSPROPERTY_AUDIO_MUTE, 2, Word(-1), Word(1)).status,
              STATUS_SUCCESS);
    auto* rec = Open(0, 0, Wfx(44100, 16, 1));
    auto* play = Open(0, 2, Wfx(44100, 16, 1));
    ASSERT_EQ(rec->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(play->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<int16_t> loud(4410, 20000);
    play->Write(loud.data(), loud.size() * 2);
    Advance(10);
    Advance(10);
    auto got = rec->Take();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(DriverTest, DataRangeIntersection) {
    portcls::registry::SetDword(Cable(1), "Minimum sampling rate", 22050);
    Load();
    KSDATARANGE_AUDIO client{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                              KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                             2,
                             8,
                             16,
                             8000,
                             44100};
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE out;
    ULONG len = 0;
    MiniportWave* w = Wave();
    EXPECT_EQ(w->DataRangeIntersection(0, &client.DataRange, nullptr, 0, &out, &len),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(len, 104u);
    EXPECT_EQ(w->DataRangeIntersection(0, &client.DataRange, nullptr, 100, &out, &len),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(w->DataRangeIntersection(0, &client.DataRange, nullptr, 104, &out, &len),
              STATUS_SUCCESS);
    EXPECT_EQ(out.WaveFormatExt.Format.nChannels, 2);
    EXPECT_EQ(out.WaveFormatExt.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(out.WaveFormatExt.wValidBitsPerSample, 16);
    EXPECT_EQ(out.DataFormat.SampleSize, 4u);
    EXPECT_EQ(out.WaveFormatExt.Format.nAvgBytesPerSec, 176400u);
    // Limiting 2 with an active mono 48 kHz cable format.
    {
        MutexGuard m(CableAt(0)->mutex);
        w->format_limiting_ = 2;
    }
    auto* p = Open(0, 2, Wfx(48000, 16, 1));
    ASSERT_EQ(p->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(w->DataRangeIntersection(0, &client.DataRange, nullptr, 104, &out, &len),
              STATUS_SUCCESS);
    EXPECT_EQ(out.WaveFormatExt.Format.nChannels, 1);
    EXPECT_EQ(out.WaveFormatExt.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(out.WaveFormatExt.wValidBitsPerSample, 16);
    // Bits that are no whole byte travel in the next container; the specifier is the client's.
    client.MaximumBitsPerSample = 12;
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    ASSERT_EQ(w->DataRangeIntersection(0, &client.DataRange, nullptr, 104, &out, &len),
              STATUS_SUCCESS);
    EXPECT_EQ(out.WaveFormatExt.wValidBitsPerSample, 12);
    EXPECT_EQ(out.WaveFormatExt.Format.wBitsPerSample, 16);
    EXPECT_EQ(out.WaveFormatExt.Format.nBlockAlign, 2);
    EXPECT_EQ(out.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    EXPECT_EQ(w->DataRangeIntersection(0, &client.DataRange, nullptr, 104, &out, &len),
              STATUS_NO_MATCH);
}

TEST_F(DriverTest, ParsingDataFormats) {
    WAVEFORMATEXTENSIBLE w;
    auto ext = testing::DataFormat(Wfx(16000, 16, 2));
    EXPECT_EQ(ParseDataFormat(&ext.DataFormat, &w), STATUS_SUCCESS);
    // A plain WAVEFORMATEX becomes extensible; one channel is front centre.
    struct {
        KSDATAFORMAT df;
        WAVEFORMATEX wf;
    } plain{};
    plain.df = ext.DataFormat;
    plain.df.FormatSize = 82;
    plain.wf = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    ASSERT_EQ(ParseDataFormat(&plain.df, &w), STATUS_SUCCESS);
    EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.dwChannelMask, 4u);
    EXPECT_EQ(w.wValidBitsPerSample, 16);
    plain.df.FormatSize = 81;
    EXPECT_EQ(ParseDataFormat(&plain.df, &w), STATUS_INVALID_PARAMETER);
    plain.df.FormatSize = 82;
    plain.wf.cbSize = 10;
    EXPECT_EQ(ParseDataFormat(&plain.df, &w), STATUS_INVALID_PARAMETER);
    ext.WaveFormatExt.wValidBitsPerSample = 0;
    EXPECT_EQ(ParseDataFormat(&ext.DataFormat, &w), STATUS_INVALID_PARAMETER);
    ext.WaveFormatExt.wValidBitsPerSample = 16;
    ext.DataFormat.FormatSize = 103;  // the extension would be read past the declared size
    EXPECT_EQ(ParseDataFormat(&ext.DataFormat, &w), STATUS_INVALID_PARAMETER);
    ext.DataFormat.FormatSize = 104;
    ext.WaveFormatExt.wValidBitsPerSample = 16;
    ext.DataFormat.MajorFormat = GUID_NULL;
    EXPECT_EQ(ParseDataFormat(&ext.DataFormat, &w), STATUS_INVALID_PARAMETER);
    // With the DirectSound specifier the wave format starts at offset 72.
    struct {
        KSDATAFORMAT df;
        uint8_t dsound[8];
        WAVEFORMATEX wf;
    } ds{};
    ds.df = plain.df;
    ds.df.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    ds.df.FormatSize = 90;
    ds.wf = {WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, 0};
    ASSERT_EQ(ParseDataFormat(&ds.df, &w), STATUS_SUCCESS);
    EXPECT_EQ(w.Format.nSamplesPerSec, 22050u);
    EXPECT_EQ(w.dwChannelMask, 3u);
    ds.df.FormatSize = 89;
    EXPECT_EQ(ParseDataFormat(&ds.df, &w), STATUS_INVALID_PARAMETER);
    // A plain float format keeps the float SubFormat (which acceptance then refuses).
    plain.wf = {WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 176400, 4, 32, 0};
    ASSERT_EQ(ParseDataFormat(&plain.df, &w), STATUS_SUCCESS);
    EXPECT_EQ(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

class Control : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        portcls::registry::SetDword(kProduct, "Number of cables", 2);
        Load();
    }
    DriverInfo Info() {
        DriverInfo d{};
        EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_DRIVER_INFO, {2}, &d, sizeof d),
                  STATUS_SUCCESS);
        return d;
    }
};

TEST_F(Control, DriverAndCableInformation) {
    DriverInfo d = Info();
    EXPECT_EQ(d.MajorVersion, 4u);
    EXPECT_EQ(d.MinorVersion, 4u);
    EXPECT_EQ(d.BetaNumber, 3u);
    EXPECT_EQ(d.NumberOfCables, 2u);
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_DRIVER_INFO, {2, 0}, &d, sizeof d),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_DRIVER_INFO, {1}, &d, sizeof d),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_DRIVER_INFO, {2}, &d, 23),
              STATUS_INVALID_DEVICE_REQUEST);
    CableInfo c{};
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_CABLE_INFO, {2, 5}, &c, sizeof c),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(DriverTest::Control(LPW_IOCTL_GET_CABLE_INFO, {2, 1}, &c, sizeof c), STATUS_SUCCESS);
    EXPECT_EQ(c.MsPerInt, 10u);
    EXPECT_EQ(c.Range.MinRate, 22050u);
    EXPECT_EQ(c.FormatLimiting, 1u);
    EXPECT_EQ(c.MaxInstances, 20u);
    EXPECT_EQ(DriverTest::Control(0x222024, {2}), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_DRIVER_INFO, {2}, &d, sizeof d, 3),
              STATUS_INVALID_DEVICE_REQUEST);
}

// What the panel shows of a busy cable: the streams on it and across the driver, and the
// cable format, unaligned at offset 36, while a stream holds it; tag 0 once all are gone.
TEST_F(Control, InformationCountsStreamsAndShowsTheCableFormat) {
    auto cable_info = [this](uint32_t index) {
        std::vector<uint8_t> raw(sizeof(CableInfo));
        EXPECT_EQ(DriverTest::Control(LPW_IOCTL_GET_CABLE_INFO, {2, index}, raw.data(),
                                      static_cast<ULONG>(raw.size())),
                  STATUS_SUCCESS);
        return raw;
    };
    auto word = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    TestPin* rec = Open(1, 0, Wfx(44100, 16, 2));
    TestPin* a = Open(1, 2, Wfx(22050, 16, 1));
    TestPin* b = Open(1, 2, Wfx(22050, 16, 1));
    ASSERT_TRUE(rec && a && b);
    ASSERT_EQ(a->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(Info().OpenStreams, 3u);
    auto busy = cable_info(1);
    EXPECT_EQ(word(busy, 76), 1u);  // capture streams
    EXPECT_EQ(word(busy, 80), 2u);  // render streams
    WAVEFORMATEXTENSIBLE cf;
    std::memcpy(&cf, busy.data() + 36, sizeof cf);
    EXPECT_EQ(cf.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(cf.Format.nSamplesPerSec, 22050u);
    EXPECT_EQ(cf.Format.nChannels, 1);
    EXPECT_EQ(cf.Format.nBlockAlign, 2);
    EXPECT_EQ(word(busy, 84), 1u);  // limiting mode, after the format
    auto other = cable_info(0);
    EXPECT_EQ(word(other, 76) + word(other, 80), 0u);
    for (TestPin* p : {rec, a, b}) Close(p);
    EXPECT_EQ(Info().OpenStreams, 0u);
    auto idle = cable_info(1);
    EXPECT_EQ(word(idle, 76) + word(idle, 80), 0u);
    EXPECT_EQ(idle[36] | idle[37], 0);  // format tag 0
}

// The system timer resolution is raised once per cable that has streams, whatever their
// number or state, and given back when the cable's last stream goes.
TEST_F(Control, TimerResolutionIsRaisedWhileACableHasStreams) {
    const int before = TimerResolutionRequests();
    TestPin* a = Open(0, 2, Wfx(44100, 16, 2));
    TestPin* b = Open(0, 0, Wfx(44100, 16, 2));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(TimerResolutionRequests(), before + 1);
    TestPin* c = Open(1, 0, Wfx(44100, 16, 2));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(TimerResolutionRequests(), before + 2);
    Close(a);
    EXPECT_EQ(TimerResolutionRequests(), before + 2);
    Close(b);
    EXPECT_EQ(TimerResolutionRequests(), before + 1);
    Close(c);
    EXPECT_EQ(TimerResolutionRequests(), before);
}

TEST_F(Control, SettingsAreValidatedAppliedAndStoredInBothKeys) {
    struct Case {
        ULONG code;
        std::vector<uint32_t> words;
        NTSTATUS status;
    };
    const Case cases[] = {
        {LPW_IOCTL_SET_VOLUME_CONTROL, {2, 0, 2}, STATUS_INVALID_PARAMETER},  // flag byte 2
        {LPW_IOCTL_SET_VOLUME_CONTROL, {2, 0, 1}, STATUS_SUCCESS},
        {LPW_IOCTL_SET_MS_PER_INT, {2, 0, 21}, STATUS_INVALID_PARAMETER},
        {LPW_IOCTL_SET_MS_PER_INT, {2, 0, 5}, STATUS_SUCCESS},
        {LPW_IOCTL_SET_MS_PER_INT, {2, 0}, STATUS_INVALID_PARAMETER},  // short
        {LPW_IOCTL_SET_MS_PER_INT, {2}, STATUS_INVALID_DEVICE_REQUEST},
        {LPW_IOCTL_SET_MS_PER_INT, {2, 7, 5}, STATUS_OBJECT_NAME_NOT_FOUND},
        {LPW_IOCTL_SET_FORMAT_LIMITING, {2, 0, 3}, STATUS_INVALID_PARAMETER},
        {LPW_IOCTL_SET_FORMAT_LIMITING, {2, 0, 2}, STATUS_SUCCESS},
        {LPW_IOCTL_SET_RANGE, {2, 0, 48000, 44100, 8, 16, 1, 2}, STATUS_INVALID_PARAMETER},
        {LPW_IOCTL_SET_RANGE, {2, 0, 8000, 96000, 8, 24, 1, 6}, STATUS_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DriverTest::Control(c.code, c.words), c.status) << std::hex << c.code;
    MiniportWave* w = Wave(0);
    EXPECT_TRUE(w->volume_control_);
    EXPECT_EQ(w->ms_per_int_, 5u);
    EXPECT_EQ(w->format_limiting_, 2u);
    EXPECT_EQ(w->max_rate_, 96000u);
    for (const std::string& key : {Cable(1), ParamsCable(1)}) {
        EXPECT_EQ(portcls::registry::GetDword(key, "Volume control"), 1u);
        EXPECT_EQ(portcls::registry::GetDword(key, "Milliseconds per interrupt"), 5u);
        EXPECT_EQ(portcls::registry::GetDword(key, "Maximum sampling rate"), 96000u);
        EXPECT_EQ(portcls::registry::GetDword(key, "Maximum number of channels"), 6u);
        EXPECT_EQ(portcls::registry::GetDword(key, "Stream format limiting"), 2u);
    }
    EXPECT_EQ(Info().ControlRestartNeeded, 0);
}

TEST_F(Control, EveryBrokenRangeRuleIsRefusedAndChangesNothing) {
    // Starting point: a valid range, stored; each row breaks exactly one rule of it.
    const std::vector<uint32_t> stored = {8000, 96000, 8, 24, 1, 6};
    auto request = [](std::vector<uint32_t> range) {
        range.insert(range.begin(), {2, 0});
        return range;
    };
    ASSERT_EQ(DriverTest::Control(LPW_IOCTL_SET_RANGE, request(stored)), STATUS_SUCCESS);
    const struct {
        const char* broken;
        std::vector<uint32_t> range;
    } cases[] = {
        {"minimum rate below 200", {199, 48000, 8, 16, 1, 2}},
        {"maximum rate above 1000000", {8000, 1000001, 8, 16, 1, 2}},
        {"maximum rate below minimum", {48000, 44100, 8, 16, 1, 2}},
        {"minimum bits below 8", {8000, 48000, 7, 16, 1, 2}},
        {"maximum bits above 32", {8000, 48000, 8, 33, 1, 2}},
        {"maximum bits below minimum", {8000, 48000, 24, 16, 1, 2}},
        {"minimum channels below 1", {8000, 48000, 8, 16, 0, 2}},
        {"maximum channels above 8", {8000, 48000, 8, 16, 1, 9}},
        {"maximum channels below minimum", {8000, 48000, 8, 16, 2, 1}},
    };
    MiniportWave* w = Wave(0);
    auto configured = [w] {
        return std::vector<uint32_t>{w->min_rate_, w->max_rate_,     w->min_bits_,
                                     w->max_bits_, w->min_channels_, w->max_channels_};
    };
    const char* const names[] = {"Minimum sampling rate",      "Maximum sampling rate",
                                 "Minimum bits per sample",    "Maximum bits per sample",
                                 "Minimum number of channels", "Maximum number of channels"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broken);
        EXPECT_EQ(DriverTest::Control(LPW_IOCTL_SET_RANGE, request(c.range)),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(configured(), stored);
        for (const std::string& key : {Cable(1), ParamsCable(1)})
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(portcls::registry::GetDword(key, names[i]), stored[i]) << names[i];
    }
    // The bounds themselves, and equal minimum and maximum, are accepted.
    for (const std::vector<uint32_t>& ok : {std::vector<uint32_t>{200, 1000000, 8, 32, 1, 8},
                                            std::vector<uint32_t>{44100, 44100, 16, 16, 2, 2}}) {
        EXPECT_EQ(DriverTest::Control(LPW_IOCTL_SET_RANGE, request(ok)), STATUS_SUCCESS);
        EXPECT_EQ(configured(), ok);
    }
}

TEST_F(Control, CableCountAndMaximumInstancesNeedARestart) {
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_SET_CABLE_COUNT, {2, 0}), STATUS_SUCCESS);
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_SET_CABLE_COUNT, {2, 257}), STATUS_SUCCESS);
    EXPECT_EQ(Info().ControlRestartNeeded, 0);
    EXPECT_EQ(portcls::registry::GetDword(kProduct, "Number of cables"), 2u);
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_SET_MAX_INSTANCES, {2, 1, 101}),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Info().ControlRestartNeeded, 1);
    EXPECT_FALSE(portcls::registry::GetDword(Cable(2), "Maximum instances").has_value());
    EXPECT_EQ(DriverTest::Control(LPW_IOCTL_SET_CABLE_COUNT, {2, 3}), STATUS_SUCCESS);
    EXPECT_EQ(portcls::registry::GetDword(kParams, "Number of cables"), 3u);
    portcls::UnloadDriver();
    Load();
    EXPECT_EQ(Info().NumberOfCables, 3u);
    EXPECT_EQ(Info().ControlRestartNeeded, 0);
}

TEST_F(DriverTest, InvalidStoredRangeLeavesTheFullRangeAndIsWrittenBack) {
    portcls::registry::SetDword(Cable(1), "Minimum sampling rate", 100);
    // A value only in the service key is used and copied to the product key.
    portcls::registry::SetDword(ParamsCable(1), "Milliseconds per interrupt", 4);
    Load();
    MiniportWave* w = Wave();
    EXPECT_EQ(w->min_rate_, 200u);
    EXPECT_EQ(w->max_rate_, 1000000u);
    EXPECT_EQ(w->max_bits_, 32u);
    EXPECT_EQ(w->max_channels_, 8u);
    EXPECT_EQ(portcls::registry::GetDword(ParamsCable(1), "Minimum sampling rate"), 100u);
    EXPECT_EQ(w->ms_per_int_, 4u);
    EXPECT_EQ(portcls::registry::GetDword(Cable(1), "Milliseconds per interrupt"), 4u);
}

TEST_F(DriverTest, RegistryFailuresOtherThanAbsence) {
    portcls::registry::SetDword(kProduct, "Number of cables", 1);
    portcls::registry::SetDword(Cable(1), "Maximum instances", 5);
    portcls::registry::FailQueriesOf("Number of cables", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(portcls::LoadDriver(DriverEntry, testing::kService), STATUS_INSUFFICIENT_RESOURCES);
    portcls::registry::FailQueriesOf("Maximum instances", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(portcls::LoadDriver(DriverEntry, testing::kService), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_Adapter, nullptr);
    portcls::registry::FailQueriesOf("Maximum instances", 0);
    Load();
}

TEST_F(DriverTest, AllocationFailuresWhileStartingUndoEverything) {
    for (uint64_t after = 0; after < 40; ++after) {
        FailPoolAllocations(after, 1);
        NTSTATUS s = portcls::LoadDriver(DriverEntry, testing::kService);
        FailPoolAllocations(0, 0);
        if (NT_SUCCESS(s)) {
            portcls::UnloadDriver();
            continue;
        }
        EXPECT_EQ(g_Adapter, nullptr) << after;
        EXPECT_FALSE(portcls::DriverLoaded()) << after;
    }
    Load();
}

// A save that fails (here: its folder is missing) must leave the values unsaved, so that
// the next save writes them instead of finding nothing changed.
TEST(ParameterStore, AFailedSaveIsWrittenByTheNextOne) {
    testsupport::TempDir dir("lwcable-store");
    const std::string store = (dir / "registry").string();
    portcls::registry::Reset();
    portcls::registry::SetDword(kProduct, "Number of cables", 3);
    common::Status failed = portcls::registry::Save((dir / "missing" / "registry").string());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("missing/registry.tmp: No such file or directory"),
              std::string::npos)
        << failed.error().message;
    ASSERT_TRUE(portcls::registry::Save(store));
    ASSERT_TRUE(portcls::registry::Load(store));
    EXPECT_EQ(portcls::registry::GetDword(kProduct, "Number of cables"), 3u);
    portcls::registry::Reset();
}

// What an interrupted save left behind is not written through: the store comes out a new file
// of the user's only, and a link there does not lead the save elsewhere.
TEST(ParameterStore, ALeftoverTemporaryFileDoesNotShapeTheStore) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir("lwcable-store");
    const fs::path store = dir / "registry", tmp = dir / "registry.tmp", other = dir / "other";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file of mode 0644");
        fs::remove(store);
        dir.Write("other", "not the store\n");
        if (link) {
            fs::create_symlink(other, tmp);
        } else {
            dir.Write("registry.tmp", "half a store");
            fs::permissions(tmp, fs::perms(0644));
        }
        portcls::registry::Reset();
        portcls::registry::SetDword(kProduct, "Number of cables", 3);
        ASSERT_TRUE(portcls::registry::Save(store.string()));
        EXPECT_FALSE(fs::is_symlink(store));
        EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms(0600));
        EXPECT_EQ(testsupport::ReadFile(other), "not the store\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        ASSERT_TRUE(portcls::registry::Load(store.string()));
        EXPECT_EQ(portcls::registry::GetDword(kProduct, "Number of cables"), 3u);
    }
    portcls::registry::Reset();
}

}  // namespace
}  // namespace lwcable
