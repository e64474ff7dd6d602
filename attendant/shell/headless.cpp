// Headless run: the engine thread with message boxes in the log and on
// standard error, until SIGINT or SIGTERM; SIGUSR1 asks for a test SMS.
#include "headless.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "dialogue/attendant.h"
#include "settings.h"
#include "speech/tts.h"

int RunHeadless() {
    // Chinese texts are Big5 inside the attendant.
    if (std::setlocale(LC_ALL, "zh_TW.BIG5") == nullptr)
        std::fprintf(stderr,
                     "tellbox: locale zh_TW.BIG5 is missing (run scripts/setup); "
                     "Chinese names will not be converted\n");
    // The logs and the speech file live here; an empty folder is a fresh start.
    ::mkdir("log", 0755);
    ::mkdir("audio", 0755);

    // Signals are taken by this thread alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::atomic<bool> done{false};
    std::thread engine([&] {
        EngineThread();
        done = true;
    });
    std::fprintf(stderr, "tellbox: running headless (SIGINT or SIGTERM ends it)\n");
    int got = 0;
    while (!done) {
        timespec one_second{1, 0};
        int sig = sigtimedwait(&signals, nullptr, &one_second);
        if (sig == SIGINT || sig == SIGTERM) {
            got = sig;
            break;
        }
        // The "Test SMS" button of the window.
        if (sig == SIGUSR1) OnTestSmsClicked();
        ReloadSettingsIfChanged();
    }
    StopEngine();
    // The engine's waits poll in short slices; give it a moment to restore
    // Skype's devices and close the link.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) {
        std::fprintf(stderr, "tellbox: the engine did not stop in time\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    engine.join();
    StopTtsThread();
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
    if (got) std::fprintf(stderr, "tellbox: stopped\n");
    return 0;
}
