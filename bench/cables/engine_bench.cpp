// The cable engine's own work per 10 ms tick, in-process on a test-driven clock: mixing
// and converting for one player and one recorder, in the cable's format and converted.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "miniport_wave.h"
#include "portcls/host.h"
#include "portcls/pin_ring.h"
#include "portcls/registry_store.h"

namespace {

using namespace lwcable;

WAVEFORMATEXTENSIBLE Wfx(ULONG rate, USHORT bits, USHORT channels) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.cbSize = 22;
    w.wValidBitsPerSample = bits;
    w.dwChannelMask = (1u << channels) - 1;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return w;
}

struct Pin {
    std::unique_ptr<portcls::SharedRing> ring;
    PinRing pr;
    FILE_OBJECT* file = nullptr;
};

std::unique_ptr<Pin> Open(ULONG pin, const WAVEFORMATEXTENSIBLE& w) {
    auto p = std::make_unique<Pin>();
    p->ring = std::move(
        portcls::SharedRing::Create(w.Format.nAvgBytesPerSec, w.Format.nBlockAlign, pin == 0)
            .value());
    p->pr = {p->ring.get(),
             portcls::MappingBytesFor(pin == 0, p->ring->size(), w.Format.nBlockAlign,
                                      w.Format.nAvgBytesPerSec)};
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE df{};
    df.DataFormat.FormatSize = sizeof df;
    df.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    df.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    df.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    df.WaveFormatExt = w;
    PIN_CONNECT c;
    c.PinId = pin;
    c.DataFormat = &df.DataFormat;
    c.DataFormatSize = sizeof df;
    c.Ring = &p->pr;
    if (!NT_SUCCESS(portcls::CreateFile("\\Wave1\\pin", &c, &p->file))) return nullptr;
    KSPROPERTY sp{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    uint32_t run = KSSTATE_RUN;
    ULONGLONG info;
    portcls::KsProperty(p->file, &sp, sizeof sp, &run, 4, &info);
    return p;
}

// One tick of 10 ms with a player and a recorder; the player's ring is kept full and the
// recorder's drained, as real clients do.
void Tick(benchmark::State& state, WAVEFORMATEXTENSIBLE play_format,
          WAVEFORMATEXTENSIBLE rec_format) {
    portcls::registry::Reset();
    portcls::registry::SetDword("\\Registry\\Machine\\Software\\Halvorn\\Loopwire\\4\\Cable 1",
                                "Minimum sampling rate", 8000);
    ULONGLONG now = 1'000'000'000;
    SetInterruptTimeForTests(now);
    HoldClockForTests(true);
    portcls::LoadDriver(DriverEntry,
                        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lwcable");
    auto rec = Open(0, rec_format);
    auto play = Open(2, play_format);
    MiniportWave* wave = g_Adapter->FindCable(0)->wave;
    for (auto _ : state) {
        auto* h = play->ring->header();
        h->write_pos.store(h->read_pos.load() + play->ring->size());
        auto* r = rec->ring->header();
        r->read_pos.store(r->write_pos.load());
        now += 100000;
        SetInterruptTimeForTests(now);
        RunTimerDpcForTests(const_cast<KTIMER*>(&wave->timer()));
    }
    portcls::CloseFile(play->file);
    portcls::CloseFile(rec->file);
    portcls::UnloadDriver();
    HoldClockForTests(false);
    SetInterruptTimeForTests(0);
}

void SameFormat(benchmark::State& s) { Tick(s, Wfx(48000, 16, 2), Wfx(48000, 16, 2)); }
void Converted(benchmark::State& s) { Tick(s, Wfx(48000, 16, 2), Wfx(8000, 16, 1)); }
void Resampled(benchmark::State& s) { Tick(s, Wfx(44100, 16, 2), Wfx(48000, 16, 2)); }

BENCHMARK(SameFormat);
BENCHMARK(Converted);
BENCHMARK(Resampled);

}  // namespace

BENCHMARK_MAIN();
