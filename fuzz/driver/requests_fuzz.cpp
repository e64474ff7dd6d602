// Fuzzes what reaches the driver from outside: control requests, data formats of pin opens
// and format changes, property requests, and the converter with arbitrary format pairs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adapter.h"
#include "format_converter.h"
#include "miniport_wave.h"
#include "portcls/host.h"
#include "portcls/pin_ring.h"
#include "portcls/registry_store.h"

namespace {

// Unloads the driver when the fuzzer exits, so that only real leaks are reported.
struct Unloader {
    ~Unloader() { portcls::UnloadDriver(); }
};

bool Loaded() {
    static bool ok = [] {
        portcls::registry::SetDword("\\Registry\\Machine\\Software\\Halvorn\\Loopwire\\4",
                                    "Number of cables", 2);
        return NT_SUCCESS(portcls::LoadDriver(
            lwcable::DriverEntry,
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lwcable"));
    }();
    static Unloader unloader;  // made after the framework, so destroyed before it
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || !Loaded()) return 0;
    const uint8_t kind = data[0] % 4;
    data++;
    size--;
    if (kind == 0) {
        // A control request: code selector, output size, input bytes.
        static const uint32_t kCodes[] = {0x222004, 0x222008, 0x22200C, 0x222010, 0x222014,
                                          0x222018, 0x22201C, 0x222020, 0x222024, 0};
        uint32_t code = kCodes[data[0] % 10];
        uint32_t out_len = size > 1 ? data[1] : 0;
        FILE_OBJECT* f = nullptr;
        if (NT_SUCCESS(
                portcls::CreateFile("\\0d13c528-a6fc-47f1-8fee-c5dd46f1fbb1", nullptr, &f))) {
            std::vector<uint8_t> out(out_len);
            ULONGLONG info;
            // Keep the cable count as it is, so the fuzzer does not grow the device.
            portcls::DeviceIoControl(f, code, size > 2 ? data + 2 : nullptr,
                                     static_cast<ULONG>(size > 2 ? size - 2 : 0), out.data(),
                                     out_len, &info);
            portcls::CloseFile(f);
        }
    } else if (kind == 1) {
        // A pin open with these format bytes, then a property request and a format change.
        std::vector<uint8_t> format(data, data + size);
        if (format.size() < sizeof(KSDATAFORMAT)) return 0;
        uint32_t declared;
        std::memcpy(&declared, format.data(), 4);
        if (declared > format.size()) return 0;  // the framework checks this before the driver
        auto created = portcls::SharedRing::Create(4096, 4, false);
        if (!created) return 0;
        auto ring = std::move(created.value());
        PinRing pr{ring.get(), 1024};
        PIN_CONNECT c;
        c.PinId = data[0] % 4;
        c.DataFormat = reinterpret_cast<const KSDATAFORMAT*>(format.data());
        c.DataFormatSize = static_cast<ULONG>(format.size());
        c.Ring = &pr;
        FILE_OBJECT* f = nullptr;
        if (NT_SUCCESS(portcls::CreateFile("\\Wave1\\pin", &c, &f))) {
            std::vector<uint8_t> prop(sizeof(KSNODEPROPERTY) + 8, 0);
            KSNODEPROPERTY np{
                {KSPROPSETID_Audio, data[0] % 40u, (data[0] & 1) ? 1u : 2u | 0x10000000u},
                data[0] % 8u,
                0};
            std::memcpy(prop.data(), &np, sizeof np);
            std::vector<uint8_t> value(size % 80);
            ULONGLONG info;
            portcls::KsProperty(f, prop.data(), static_cast<ULONG>(prop.size()), value.data(),
                                static_cast<ULONG>(value.size()), &info);
            KSPROPERTY fp{KSPROPSETID_Connection, 3, KSPROPERTY_TYPE_SET};
            portcls::KsProperty(f, &fp, sizeof fp, format.data(), static_cast<ULONG>(format.size()),
                                &info);
            KSPROPERTY sp{KSPROPSETID_Connection, 0, KSPROPERTY_TYPE_SET};
            uint32_t state = data[0] % 4;
            portcls::KsProperty(f, &sp, sizeof sp, &state, 4, &info);
            portcls::CloseFile(f);
        }
    } else if (kind == 2) {
        // The converter with two formats from the input and the rest as audio.
        if (size < 2 * sizeof(WAVEFORMATEXTENSIBLE)) return 0;
        WAVEFORMATEXTENSIBLE a, b;
        std::memcpy(&a, data, sizeof a);
        std::memcpy(&b, data + sizeof a, sizeof b);
        a.SubFormat = b.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        a.Format.wFormatTag = b.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        lwcable::FormatConverter c;
        if (!c.Setup(a, b)) return 0;
        const uint8_t* in = data + 2 * sizeof a;
        ULONG n = static_cast<ULONG>(size - 2 * sizeof a);
        n -= n % a.Format.nBlockAlign;
        std::vector<uint8_t> out(b.Format.nBlockAlign * 64u);
        lwcable::GainRatio g[8];
        for (auto& x : g) x = {3, 7};
        while (n > 0) {
            auto r = c.Convert(in, n, (size & 1) ? g : nullptr, out.data(),
                               static_cast<ULONG>(out.size()));
            if (r.Consumed == 0 && r.Produced == 0) break;
            in += r.Consumed;
            n -= r.Consumed;
        }
    } else {
        WAVEFORMATEXTENSIBLE w;
        std::vector<uint8_t> df(data, data + size);
        if (df.size() < sizeof(KSDATAFORMAT)) return 0;
        uint32_t declared = static_cast<uint32_t>(df.size());
        std::memcpy(df.data(), &declared, 4);
        lwcable::ParseDataFormat(reinterpret_cast<const KSDATAFORMAT*>(df.data()), &w);
    }
    return 0;
}
