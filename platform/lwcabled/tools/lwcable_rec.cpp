// lwcable-rec: records from a cable's capture pin into a WAV file.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "lwcable_common.h"
#include "wav.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
    std::string cable = "Sorvinta Virtual Cable 1", file, socket;
    unsigned long rate = 16000, bits = 16, channels = 1, buffer_ms = 200;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lwcable-rec: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](unsigned long lo, unsigned long hi, unsigned long* v) {
            std::string s = next();
            if (!lwcable_tools::ParseUnsigned(s, lo, hi, v)) {
                std::fprintf(stderr, "lwcable-rec: %s must be %lu..%lu\n", a.c_str(), lo, hi);
                std::exit(2);
            }
        };
        if (a == "--cable" || a == "-c") {
            cable = next();
        } else if (a == "--rate" || a == "-r") {
            number(200, 1000000, &rate);
        } else if (a == "--bits" || a == "-b") {
            number(8, 32, &bits);
        } else if (a == "--channels") {
            number(1, 8, &channels);
        } else if (a == "--buffer-ms") {
            number(10, 2000, &buffer_ms);
        } else if (a == "--seconds" || a == "-d") {
            std::string s = next();
            char* end = nullptr;
            seconds = std::strtod(s.c_str(), &end);
            if (!end || *end || seconds <= 0 || seconds > 86400) {
                std::fprintf(stderr, "lwcable-rec: --seconds must be a positive number\n");
                return 2;
            }
        } else if (a == "--socket") {
            socket = next();
        } else if (a == "--help" || a == "-h") {
            std::puts(
                "usage: lwcable-rec [--cable NAME|N] [--rate HZ] [--bits N] [--channels N]\n"
                "                   [--seconds S] [--buffer-ms MS] [--socket PATH] FILE.wav\n"
                "Records from the cable (default \"Sorvinta Virtual Cable 1\") until S seconds\n"
                "have been recorded or SIGINT/SIGTERM.");
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "lwcable-rec: unknown option %s\n", a.c_str());
            return 2;
        } else if (file.empty()) {
            file = a;
        } else {
            std::fprintf(stderr, "lwcable-rec: one file only\n");
            return 2;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: lwcable-rec [options] FILE.wav (see --help)\n");
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    auto conn = lwcabled::Connection::Connect(socket);
    if (!conn) {
        std::fprintf(stderr, "lwcable-rec: %s\n", conn.error().message.c_str());
        return 1;
    }
    auto index = lwcable_tools::FindCable(*conn, cable);
    if (!index) {
        std::fprintf(stderr, "lwcable-rec: %s\n", index.error().message.c_str());
        return 1;
    }
    lwcabled::PcmFormat fmt{static_cast<uint32_t>(rate), static_cast<uint16_t>(bits),
                            static_cast<uint16_t>(channels)};
    auto s = conn->Open(index.value(), lwcabled::Pin::kCapture, fmt,
                        {.buffer_ms = static_cast<uint32_t>(buffer_ms), .start = true});
    if (!s) {
        std::fprintf(stderr, "lwcable-rec: %s\n", s.error().message.c_str());
        return 1;
    }
    lwcable_tools::WavWriter out;
    if (auto opened = out.Open(file, {fmt.rate, fmt.bits, fmt.channels, 0}); !opened) {
        std::fprintf(stderr, "lwcable-rec: %s\n", opened.error().message.c_str());
        return 1;
    }
    uint64_t want =
        seconds > 0 ? static_cast<uint64_t>(seconds * fmt.rate) * fmt.BlockAlign() : ~0ull;
    uint64_t got = 0;
    // Blocks of a quarter of the ring: few wake-ups, and the ring never overflows.
    std::vector<std::byte> block(std::max<size_t>(
        fmt.BlockAlign(), s->buffer_bytes() / 4 / fmt.BlockAlign() * fmt.BlockAlign()));
    while (got < want && !g_stop) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), want - got));
        auto r = s->Read(std::span(block.data(), n), true);
        if (!r) {
            std::fprintf(stderr, "lwcable-rec: %s\n", r.error().message.c_str());
            break;
        }
        if (auto written = out.Write(block.data(), r.value()); !written) {
            std::fprintf(stderr, "lwcable-rec: %s\n", written.error().message.c_str());
            return 1;
        }
        got += r.value();
    }
    if (auto closed = out.Close(); !closed) {
        std::fprintf(stderr, "lwcable-rec: %s\n", closed.error().message.c_str());
        return 1;
    }
    return 0;
}
