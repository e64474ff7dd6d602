// dtmfdetect: reports the keypad keys in WAV files, as the attendant's
// detector hears them (11025 Hz, 256-sample blocks).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/dtmf.h"
#include "audio/dtmf_analysis.h"
#include "audio/wave_devices.h"
#include "wav_io.h"

namespace {

void Usage(FILE* out) {
    fprintf(out,
            "usage: dtmfdetect [-k] FILE.wav...\n"
            "       dtmfdetect -d DEVICE [-t SECONDS]\n"
            "Reports the keypad keys in each file: one line \"SECONDS KEY\" per key, the time\n"
            "being the end of the block that reported it. -k prints only the keys, one line per\n"
            "file. Files of any rate are resampled to 11025 Hz; channels are mixed.\n"
            "With -d it listens to a capture device (a product name such as \"Sorvinta Virtual\n"
            "Cable 1\", or \"default\") as the attendant does and prints \"DTMF KEY\" for each\n"
            "key, for SECONDS (default: until interrupted).\n");
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Listen(const std::string& device, double seconds) {
    if (device != "default") {
        g_nDeviceInId = -2;
        if (SetWaveInDevice(device.c_str()) < 0) {
            fprintf(stderr, "dtmfdetect: no capture device named \"%s\"\n", device.c_str());
            return 2;
        }
    }
    DtmfInit();
    if (!DtmfStart()) {
        fprintf(stderr, "dtmfdetect: cannot record from \"%s\"\n", device.c_str());
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    DtmfStop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool keys_only = false;
    std::vector<std::string> files;
    std::string device;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-k")) {
            keys_only = true;
        } else if (!strcmp(argv[i], "-d") || !strcmp(argv[i], "-t")) {
            if (i + 1 >= argc) {
                fprintf(stderr, "dtmfdetect: %s needs a value\n", argv[i]);
                return 1;
            }
            if (argv[i][1] == 'd') {
                device = argv[++i];
            } else {
                char* end = nullptr;
                seconds = strtod(argv[++i], &end);
                if (end == argv[i] || *end || seconds < 0) {
                    fprintf(stderr, "dtmfdetect: -t needs seconds, not '%s'\n", argv[i]);
                    return 1;
                }
            }
        } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            Usage(stdout);
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            fprintf(stderr, "dtmfdetect: unknown option %s\n", argv[i]);
            Usage(stderr);
            return 1;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (!device.empty()) {
        if (!files.empty()) {
            fprintf(stderr, "dtmfdetect: -d listens to a device; give no files with it\n");
            return 1;
        }
        return Listen(device, seconds);
    }
    if (files.empty()) {
        Usage(stderr);
        return 1;
    }
    DtmfTables tables;
    DtmfBuildTables(&tables);
    int status = 0;
    for (const std::string& file : files) {
        common::Result<dtmftool::Audio> read = dtmftool::ReadWav(file);
        if (read) read = dtmftool::Resample(*read, kDtmfSampleRate);
        if (!read) {
            fprintf(stderr, "dtmfdetect: %s\n", read.error().message.c_str());
            status = 2;
            continue;
        }
        const dtmftool::Audio& audio = *read;
        if (files.size() > 1 && !keys_only) printf("%s:\n", file.c_str());
        DtmfKeyState state{};
        std::string keys;
        int16_t block[kDtmfBlockSize];
        for (size_t at = 0; at + kDtmfBlockSize <= audio.samples.size(); at += kDtmfBlockSize) {
            memcpy(block, audio.samples.data() + at, sizeof block);
            if (char key = DtmfAnalyseBlock(tables, kDtmfSensitivity, block, &state)) {
                keys += key;
                if (!keys_only)
                    printf("%.3f %c\n", static_cast<double>(at + kDtmfBlockSize) / kDtmfSampleRate,
                           key);
            }
        }
        if (keys_only) printf("%s\n", keys.c_str());
    }
    return status;
}
