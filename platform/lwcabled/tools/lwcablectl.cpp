// lwcablectl: lists the cables and gets or sets every driver and cable setting.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lwcable_common.h"
#include "lwcable_control.h"

namespace {

const char* kUsage =
    "usage: lwcablectl [--socket PATH] COMMAND\n"
    "  list                         cables, their settings and state\n"
    "  driver                       driver version, cable count, open streams, restart needed\n"
    "  set-cables N                 number of cables (1..256; takes effect on restart)\n"
    "  set CABLE volume-control 0|1\n"
    "  set CABLE ms-per-int 1..20\n"
    "  set CABLE range MINRATE MAXRATE MINBITS MAXBITS MINCH MAXCH\n"
    "  set CABLE format-limiting 0|1|2   (none, cable range, cable format)\n"
    "  set CABLE max-instances 1..100    (takes effect on restart)\n"
    "  master CABLE [VOLUME_DB|mute|unmute]   topology master volume and mute\n"
    "  restart [--force]            reload the driver (refused while streams are open)\n"
    "CABLE is a number (1 = \"Sorvinta Virtual Cable 1\") or a product name.\n";

int Fail(const std::string& m) {
    std::fprintf(stderr, "lwcablectl: %s\n", m.c_str());
    return 1;
}

std::vector<std::byte> Words(std::initializer_list<uint32_t> w) {
    std::vector<std::byte> out(w.size() * 4);
    size_t i = 0;
    for (uint32_t v : w) std::memcpy(out.data() + 4 * i++, &v, 4);
    return out;
}

int Control(lwcabled::Connection& c, uint32_t code, std::vector<std::byte> in, const char* what) {
    auto r = c.DeviceControl(code, in, 0);
    if (!r) return Fail(r.error().message);
    if (r->status != 0) return Fail(std::string(what) + ": " + lwcabled::StatusName(r->status));
    return 0;
}

const char* LimitName(uint32_t m) {
    return m == 0 ? "none" : m == 1 ? "cable range" : m == 2 ? "cable format" : "?";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket;
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    auto conn = lwcabled::Connection::Connect(socket);
    if (!conn) return Fail(conn.error().message);
    const std::string& cmd = args[0];
    using lwcable_tools::ParseUnsigned;
    if (cmd == "list") {
        auto cables = conn->ListCables();
        if (!cables) return Fail(cables.error().message);
        for (const auto& c : cables.value()) {
            std::printf("%u  \"%s\"\n", c.index + 1, c.name.c_str());
            std::printf(
                "   range %u..%u Hz, %u..%u bits, %u..%u channels; limiting: %s; tick %u ms;"
                " max instances %u; volume control %s\n",
                c.min_rate, c.max_rate, c.min_bits, c.max_bits, c.min_channels, c.max_channels,
                LimitName(c.format_limiting), c.ms_per_int, c.max_instances,
                c.volume_control ? "on" : "off");
            if (c.cable_format)
                std::printf("   busy: %u Hz %u bits %u ch; %u capture, %u render streams\n",
                            c.cable_format->rate, c.cable_format->bits, c.cable_format->channels,
                            c.capture_streams, c.render_streams);
            else
                std::printf("   idle; %u capture, %u render streams\n", c.capture_streams,
                            c.render_streams);
        }
        return 0;
    }
    if (cmd == "driver") {
        auto r =
            conn->DeviceControl(lwcable::LPW_IOCTL_GET_DRIVER_INFO,
                                Words({lwcable::kControlVersion}), sizeof(lwcable::DriverInfo));
        if (!r) return Fail(r.error().message);
        if (r->status != 0 || r->output.size() < sizeof(lwcable::DriverInfo))
            return Fail("driver info: " + lwcabled::StatusName(r->status));
        lwcable::DriverInfo d;
        std::memcpy(&d, r->output.data(), sizeof d);
        std::printf("driver %u.%02u", d.MajorVersion, d.MinorVersion);
        if (d.BetaNumber) std::printf(" beta %u", d.BetaNumber);
        std::printf("\ncables %u\nopen streams %u\nrestart needed %s\n", d.NumberOfCables,
                    d.OpenStreams, d.ControlRestartNeeded ? "yes" : "no");
        return 0;
    }
    if (cmd == "set-cables" && args.size() == 2) {
        unsigned long n;
        if (!ParseUnsigned(args[1], 1, 256, &n)) return Fail("the number of cables must be 1..256");
        return Control(*conn, lwcable::LPW_IOCTL_SET_CABLE_COUNT,
                       Words({lwcable::kControlVersion, static_cast<uint32_t>(n)}), "set cables");
    }
    if (cmd == "restart") {
        bool force = args.size() == 2 && args[1] == "--force";
        auto s = conn->Restart(force);
        if (!s) return Fail(s.error().message);
        return 0;
    }
    if ((cmd == "set" && args.size() >= 4) || (cmd == "master" && args.size() >= 2)) {
        auto index = lwcable_tools::FindCable(*conn, args[1]);
        if (!index) return Fail(index.error().message);
        const uint32_t idx = index.value();
        if (cmd == "master") {
            if (args.size() == 2) {
                auto v = conn->GetMasterVolume(idx, 0);
                auto m = conn->GetMasterMute(idx, 0);
                if (!v) return Fail(v.error().message);
                if (!m) return Fail(m.error().message);
                std::printf("master volume %.2f dB, %s\n", v.value() / 65536.0,
                            m.value() ? "muted" : "not muted");
                return 0;
            }
            if (args[2] == "mute" || args[2] == "unmute") {
                auto s = conn->SetMasterMute(idx, -1, args[2] == "mute");
                return s ? 0 : Fail(s.error().message);
            }
            char* end = nullptr;
            double db = std::strtod(args[2].c_str(), &end);
            if (!end || *end || db < -100 || db > 0) return Fail("the master volume is -100..0 dB");
            auto s = conn->SetMasterVolume(idx, -1, static_cast<int32_t>(db * 65536));
            return s ? 0 : Fail(s.error().message);
        }
        const std::string& key = args[2];
        unsigned long v;
        if (key == "volume-control" && args.size() == 4) {
            if (!ParseUnsigned(args[3], 0, 1, &v)) return Fail("volume-control is 0 or 1");
            auto in = Words({lwcable::kControlVersion, idx, 0});
            in[8] = static_cast<std::byte>(v);
            return Control(*conn, lwcable::LPW_IOCTL_SET_VOLUME_CONTROL, in, "set volume control");
        }
        if (key == "ms-per-int" && args.size() == 4) {
            if (!ParseUnsigned(args[3], 1, 20, &v)) return Fail("ms-per-int is 1..20");
            return Control(*conn, lwcable::LPW_IOCTL_SET_MS_PER_INT,
                           Words({lwcable::kControlVersion, idx, static_cast<uint32_t>(v)}),
                           "set ms per int");
        }
        if (key == "format-limiting" && args.size() == 4) {
            if (!ParseUnsigned(args[3], 0, 2, &v)) return Fail("format-limiting is 0, 1 or 2");
            return Control(*conn, lwcable::LPW_IOCTL_SET_FORMAT_LIMITING,
                           Words({lwcable::kControlVersion, idx, static_cast<uint32_t>(v)}),
                           "set format limiting");
        }
        if (key == "max-instances" && args.size() == 4) {
            if (!ParseUnsigned(args[3], 1, 100, &v)) return Fail("max-instances is 1..100");
            return Control(*conn, lwcable::LPW_IOCTL_SET_MAX_INSTANCES,
                           Words({lwcable::kControlVersion, idx, static_cast<uint32_t>(v)}),
                           "set max instances");
        }
        if (key == "range" && args.size() == 9) {
            uint32_t r[6];
            const unsigned long lo[6] = {200, 200, 8, 8, 1, 1},
                                hi[6] = {1000000, 1000000, 32, 32, 8, 8};
            for (int i = 0; i < 6; ++i) {
                if (!ParseUnsigned(args[3 + i], lo[i], hi[i], &v))
                    return Fail("range values: rates 200..1000000, bits 8..32, channels 1..8");
                r[i] = static_cast<uint32_t>(v);
            }
            return Control(
                *conn, lwcable::LPW_IOCTL_SET_RANGE,
                Words({lwcable::kControlVersion, idx, r[0], r[1], r[2], r[3], r[4], r[5]}),
                "set range");
        }
    }
    std::fputs(kUsage, stderr);
    return 2;
}
