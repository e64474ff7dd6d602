// Headless run: the engine thread with message boxes in the log and on
// standard error, until SIGINT or SIGTERM (or a newer instance); SIGUSR1 asks
// for a test SMS.
#include "headless.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "desktop/instance.h"
#include "shell/run.h"
#include "shell/settings.h"

int RunHeadless() {
    PrepareRun();

    // Signals are taken by this thread alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // A newer tellbox, windowed or not, ends this one as SIGTERM would.
    auto instance = desktop::SingleInstance::Take(
        "tellbox", [] { ::kill(::getpid(), SIGTERM); }, std::chrono::seconds(15));
    if (!instance)
        std::fprintf(stderr, "tellbox: single instance not enforced: %s\n",
                     instance.error().message.c_str());

    if (!StartEngineThread()) {
        std::fprintf(stderr, "tellbox: Initialize Asr Thread failed!\n");
        return 1;
    }
    std::fprintf(stderr, "tellbox: running headless (SIGINT or SIGTERM ends it)\n");
    int got = 0;
    while (!EngineThreadDone()) {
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
    if (!StopEngineThread(std::chrono::seconds(10))) {
        std::fprintf(stderr, "tellbox: the engine did not stop in time\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (int rc = EngineExitCode()) return rc;
    if (got) std::fprintf(stderr, "tellbox: stopped\n");
    return 0;
}
