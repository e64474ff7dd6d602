// lwcable-play: plays a WAV file into a cable's render pin.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "lwcable_common.h"
#include "wav.h"

int main(int argc, char** argv) {
    std::string cable = "Sorvinta Virtual Cable 2", file, socket;
    unsigned long buffer_ms = 200, tone_hz = 0, rate = 48000, channels = 2;
    double seconds = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lwcable-play: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--cable" || a == "-c") {
            cable = next();
        } else if (a == "--buffer-ms") {
            if (!lwcable_tools::ParseUnsigned(next(), 10, 2000, &buffer_ms)) {
                std::fprintf(stderr, "lwcable-play: --buffer-ms must be 10..2000\n");
                return 2;
            }
        } else if (a == "--socket") {
            socket = next();
        } else if (a == "--tone") {
            if (!lwcable_tools::ParseUnsigned(next(), 1, 20000, &tone_hz)) {
                std::fprintf(stderr, "lwcable-play: --tone must be 1..20000 Hz\n");
                return 2;
            }
        } else if (a == "--rate") {
            if (!lwcable_tools::ParseUnsigned(next(), 200, 1000000, &rate)) {
                std::fprintf(stderr, "lwcable-play: --rate must be 200..1000000\n");
                return 2;
            }
        } else if (a == "--channels") {
            if (!lwcable_tools::ParseUnsigned(next(), 1, 8, &channels)) {
                std::fprintf(stderr, "lwcable-play: --channels must be 1..8\n");
                return 2;
            }
        } else if (a == "--seconds") {
            std::string v = next();
            char* end = nullptr;
            seconds = std::strtod(v.c_str(), &end);
            if (!end || *end || seconds <= 0 || seconds > 86400) {
                std::fprintf(stderr, "lwcable-play: --seconds must be a positive number\n");
                return 2;
            }
        } else if (a == "--help" || a == "-h") {
            std::puts(
                "usage: lwcable-play [--cable NAME|N] [--buffer-ms MS] [--socket PATH] FILE.wav\n"
                "       lwcable-play [--cable NAME|N] [--buffer-ms MS] [--socket PATH] --tone HZ\n"
                "                    [--seconds S] [--rate HZ] [--channels N]\n"
                "Plays FILE.wav into the cable (default \"Sorvinta Virtual Cable 2\") in real "
                "time.\n"
                "--tone plays a half-scale 16-bit sine of HZ (1..20000) instead, for S seconds\n"
                "(default 1) at --rate (default 48000) with --channels (default 2).");
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "lwcable-play: unknown option %s\n", a.c_str());
            return 2;
        } else if (file.empty()) {
            file = a;
        } else {
            std::fprintf(stderr, "lwcable-play: one file only\n");
            return 2;
        }
    }
    if (file.empty() == (tone_hz == 0)) {
        std::fprintf(stderr, "usage: lwcable-play [options] FILE.wav | --tone HZ (see --help)\n");
        return 2;
    }
    lwcable_tools::WavInfo info;
    std::vector<uint8_t> data;
    if (tone_hz) {
        info = {static_cast<uint32_t>(rate), 16, static_cast<uint16_t>(channels), 0};
        size_t frames = static_cast<size_t>(seconds * rate);
        data.resize(frames * channels * 2);
        for (size_t f = 0; f < frames; ++f) {
            auto v = static_cast<int16_t>(16383 * std::sin(2 * M_PI * tone_hz * f / rate));
            for (size_t c = 0; c < channels; ++c) std::memcpy(&data[(f * channels + c) * 2], &v, 2);
        }
    } else if (auto wav = lwcable_tools::ReadWav(file); !wav) {
        std::fprintf(stderr, "lwcable-play: %s\n", wav.error().message.c_str());
        return 1;
    } else {
        info = wav->info;
        data = std::move(wav->data);
    }
    auto conn = lwcabled::Connection::Connect(socket);
    if (!conn) {
        std::fprintf(stderr, "lwcable-play: %s\n", conn.error().message.c_str());
        return 1;
    }
    auto index = lwcable_tools::FindCable(*conn, cable);
    if (!index) {
        std::fprintf(stderr, "lwcable-play: %s\n", index.error().message.c_str());
        return 1;
    }
    lwcabled::PcmFormat fmt{info.rate, info.bits, info.channels};
    auto s = conn->Open(index.value(), lwcabled::Pin::kRender, fmt,
                        {.buffer_ms = static_cast<uint32_t>(buffer_ms), .start = true});
    if (!s) {
        std::fprintf(stderr, "lwcable-play: %s\n", s.error().message.c_str());
        return 1;
    }
    auto w = s->Write(std::as_bytes(std::span(data)), true);
    if (!w) {
        std::fprintf(stderr, "lwcable-play: %s\n", w.error().message.c_str());
        return 1;
    }
    auto d = s->Drain(0);
    if (!d) {
        std::fprintf(stderr, "lwcable-play: %s\n", d.error().message.c_str());
        return 1;
    }
    return 0;
}
