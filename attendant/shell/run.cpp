// Engine start and stop for both ways of running tellbox.
#include "shell/run.h"

#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <system_error>
#include <thread>

#include "diaglog/diaglog.h"
#include "dialogue/attendant.h"
#include "speech/tts.h"

namespace {
std::thread g_engine;
std::atomic<bool> g_done{false};
}  // namespace

void PrepareRun() {
    // Chinese texts are Big5 inside the attendant.
    if (std::setlocale(LC_ALL, "zh_TW.BIG5") == nullptr)
        std::fprintf(stderr,
                     "tellbox: locale zh_TW.BIG5 is missing (run scripts/setup); "
                     "Chinese names will not be converted\n");
    // The logs and the speech file live here; an empty folder is a fresh start.
    // The logs hold caller ids and numbers: the user's alone.
    if (!PrepareLogFolder())
        std::fprintf(stderr, "tellbox: the log folder \"log\" cannot be made private\n");
    ::mkdir("audio", 0755);
}

bool StartEngineThread() {
    g_done = false;
    try {
        g_engine = std::thread([] {
            EngineThread();
            g_done = true;
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool EngineThreadDone() { return g_done; }

bool StopEngineThread(std::chrono::seconds limit) {
    if (!g_engine.joinable()) return true;
    StopEngine();
    // The engine's waits poll in short slices; give it a moment to restore
    // Skype's devices and close the link.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!g_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!g_done) return false;
    g_engine.join();
    StopTtsThread();
    return true;
}

int EngineExitCode() {
    if (g_bEngineFailed == kEngineNameLibsFailed) {
        std::fprintf(stderr,
                     "tellbox: init dll failed: libphonify, libsegpin or their data under lex/ "
                     "could not be loaded (run tellbox where lex/ holds the built data)\n");
        return 1;
    }
    if (g_bEngineFailed == kEngineRecognizerFailed) {
        std::fprintf(stderr,
                     "tellbox: the speech recogniser could not start: see \"Load ASR\" in the "
                     "log and the recogniser's error log (run tellbox where config/ holds the "
                     "built models)\n");
        return 1;
    }
    if (g_bEngineFailed) {
        std::fprintf(stderr,
                     "tellbox: the Skype link ended without reaching a client (is "
                     "$XDG_RUNTIME_DIR set, private and short enough for socket paths?)\n");
        return 1;
    }
    return 0;
}
