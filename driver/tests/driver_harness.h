// Loads the driver in-process on the framework stand-in with a virtual clock, and opens pin
// instances whose rings the test fills and drains itself.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "lwcable_control.h"
#include "miniport_topology.h"
#include "miniport_wave.h"
#include "portcls/host.h"
#include "portcls/pin_ring.h"
#include "portcls/registry_store.h"

namespace lwcable::testing {

inline constexpr const char* kService =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lwcable";
inline constexpr const char* kParams =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lwcable\\Parameters";
inline constexpr const char* kProduct = "\\Registry\\Machine\\Software\\Halvorn\\Loopwire\\4";

inline WAVEFORMATEXTENSIBLE Wfx(ULONG rate, USHORT bits, USHORT channels, USHORT valid = 0) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = static_cast<USHORT>(channels * ((bits + 7) / 8));
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.cbSize = 22;
    w.wValidBitsPerSample = valid ? valid : bits;
    w.dwChannelMask = (1u << channels) - 1;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return w;
}

// KSDATAFORMAT + WAVEFORMATEXTENSIBLE (104 bytes).
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE DataFormat(const WAVEFORMATEXTENSIBLE& w) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE d{};
    d.DataFormat.FormatSize = sizeof d;
    d.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    d.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    d.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    d.WaveFormatExt = w;
    return d;
}

struct TestPin {
    std::unique_ptr<portcls::SharedRing> ring;
    PinRing pin_ring;
    FILE_OBJECT* file = nullptr;
    WAVEFORMATEXTENSIBLE format{};
    bool capture = false;

    NTSTATUS SetState(KSSTATE s) {
        KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONGLONG info;
        return portcls::KsProperty(file, &p, sizeof p, &s, 4, &info);
    }
    NTSTATUS SetFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& df) {
        KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
        ULONGLONG info;
        auto copy = df;
        return portcls::KsProperty(file, &p, sizeof p, &copy, sizeof copy, &info);
    }
    // Render: appends bytes to the ring.
    void Write(const void* data, size_t n) {
        auto* h = ring->header();
        uint64_t w = h->write_pos.load();
        for (size_t i = 0; i < n; ++i)
            ring->data()[(w + i) % ring->size()] = static_cast<const uint8_t*>(data)[i];
        h->write_pos.store(w + n);
    }
    // Capture: takes everything recorded so far.
    std::vector<uint8_t> Take() {
        auto* h = ring->header();
        uint64_t r = h->read_pos.load(), w = h->write_pos.load();
        std::vector<uint8_t> out;
        for (uint64_t i = r; i < w; ++i) out.push_back(ring->data()[i % ring->size()]);
        h->read_pos.store(w);
        return out;
    }
    uint64_t Position() const { return ring->header()->position.load(); }
};

// One loaded driver per test, with a virtual clock that the test advances.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        portcls::registry::Reset();
        SetInterruptTimeForTests(now_);
        HoldClockForTests(true);
    }
    void TearDown() override {
        for (auto& p : pins_)
            if (p->file) portcls::CloseFile(p->file);
        pins_.clear();
        portcls::UnloadDriver();
        HoldClockForTests(false);
        SetInterruptTimeForTests(0);
        FailPoolAllocations(0, 0);
    }
    void Load() { ASSERT_EQ(portcls::LoadDriver(DriverEntry, kService), STATUS_SUCCESS); }
    Cable* CableAt(ULONG i) { return g_Adapter ? g_Adapter->FindCable(i) : nullptr; }
    MiniportWave* Wave(ULONG i = 0) { return CableAt(i)->wave; }

    // Opens a pin of cable `cable` (0 capture, 2 render) with a ring of `ring_bytes`.
    TestPin* Open(ULONG cable, ULONG pin, const WAVEFORMATEXTENSIBLE& w, NTSTATUS* status = nullptr,
                  uint32_t ring_bytes = 0) {
        auto p = std::make_unique<TestPin>();
        auto ring = portcls::SharedRing::Create(ring_bytes ? ring_bytes : w.Format.nAvgBytesPerSec,
                                                w.Format.nBlockAlign, pin == 0);
        if (!ring) {
            ADD_FAILURE() << ring.error().message;
            return nullptr;
        }
        p->ring = std::move(ring.value());
        p->pin_ring.ring = p->ring.get();
        p->pin_ring.mapping_bytes = portcls::MappingBytesFor(
            pin == 0, p->ring->size(), w.Format.nBlockAlign, w.Format.nAvgBytesPerSec);
        p->format = w;
        p->capture = pin == 0;
        auto df = DataFormat(w);
        PIN_CONNECT c;
        c.PinId = pin;
        c.DataFormat = &df.DataFormat;
        c.DataFormatSize = sizeof df;
        c.Ring = &p->pin_ring;
        NTSTATUS s =
            portcls::CreateFile("\\Wave" + std::to_string(cable + 1) + "\\pin", &c, &p->file);
        if (status) *status = s;
        if (!NT_SUCCESS(s)) return nullptr;
        pins_.push_back(std::move(p));
        return pins_.back().get();
    }
    void Close(TestPin* p) {
        portcls::CloseFile(p->file);
        p->file = nullptr;
    }
    // Advances the virtual clock by `ms` and runs the cable's clock DPC.
    void Advance(ULONG ms, ULONG cable = 0) {
        now_ += static_cast<ULONGLONG>(ms) * 10000;
        SetInterruptTimeForTests(now_);
        RunTimerDpcForTests(const_cast<KTIMER*>(&Wave(cable)->timer()));
    }
    // A control request on a fresh control client.
    NTSTATUS Control(ULONG code, const std::vector<uint32_t>& words, void* out = nullptr,
                     ULONG out_len = 0, ULONG in_len = ~0u) {
        FILE_OBJECT* f = nullptr;
        NTSTATUS s = portcls::CreateFile("\\0d13c528-a6fc-47f1-8fee-c5dd46f1fbb1", nullptr, &f);
        if (!NT_SUCCESS(s)) return s;
        ULONGLONG info = 0;
        ULONG len = in_len == ~0u ? static_cast<ULONG>(words.size() * 4) : in_len;
        s = portcls::DeviceIoControl(f, code, words.data(), len, out, out_len, &info);
        portcls::CloseFile(f);
        return s;
    }

    ULONGLONG now_ = 1'000'000'000;
    std::vector<std::unique_ptr<TestPin>> pins_;
};

}  // namespace lwcable::testing
