// skypesim: a simulated Skype client for the attendant, run from a scenario file
// or interactively from a terminal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "client.h"
#include "scenario.h"

namespace {

// Turns the command line into ClientOptions, builds one simulated client and hands it to a
// ScenarioRunner, which runs a script, terminal lines or both against it. A script must pass
// before the prompt or the --stay loop begins. The signal handler sets a flag that the runner, the
// prompt and the --stay loop check, so that control comes back to main, which then stops the
// client. The exit status is 0 for success, 1 when a script cannot be opened or fails or the
// client cannot start, 2 for bad arguments, and 128 plus the signal number after SIGINT or
// SIGTERM.
constexpr const char* kUsage =
    "usage: skypesim [options] [SCENARIO]\n"
    "  -i, --interactive      read commands from the terminal (after SCENARIO, if given)\n"
    "  --name NAME            client name in the API directory (default: skypesim-<pid>)\n"
    "  --authorise MODE       auto (default), manual, refuse or unavailable\n"
    "  --record-dir DIR       where call-<id>.wav recordings go (default: .)\n"
    "  --sms-log FILE         append every SMS sent to FILE\n"
    "  --attendant-log FILE   the attendant's main log, for 'expect log'\n"
    "  --device-dir DIR       WAV files stand in for audio devices that are not cables\n"
    "  --no-cables            never use the loop-back cables\n"
    "  --dtmf-notify          also send keypad tones as DTMF notifications (the default)\n"
    "  --no-dtmf-notify       keypad tones are audio only\n"
    "  --ring-timeout S       seconds until an unanswered call is MISSED (default 60)\n"
    "  --stay                 keep running after the scenario until interrupted\n"
    "  -q, --quiet            do not print the texts exchanged with the application\n";

std::atomic<bool> g_interrupted{false};
// Kept apart from the flag because main needs the number once the client has stopped: SIGINT is 2
// and gives exit status 130. 0 means that no signal came.
volatile sig_atomic_t g_signal = 0;
// Stores two values and nothing more, since a handler can interrupt code that holds a lock or is
// inside printf. The stopping itself is left to main.
void OnSignal(int sig) {
    g_signal = sig;
    g_interrupted = true;
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "skypesim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// A script ends at its first failed line, but the prompt prints the error and reads on, so a
// mistyped command does not cost the running client. main has called EnsureStarted() before the
// first prompt.
void Interactive(skypesim::ScenarioRunner& runner) {
    std::printf("skypesim interactive; 'help' lists the commands, 'quit' ends.\n");
    std::string line;
    while (!g_interrupted) {
        std::printf("skypesim> ");
        std::fflush(stdout);
        // End of input leaves the loop just as "quit" does. The comparison is with the whole line,
        // so " quit" with a leading blank goes to RunLine and is reported as an unknown command.
        if (!std::getline(std::cin, line) || line == "quit" || line == "exit") break;
        if (line == "help") {
            std::printf(
                "world:   user H \"NAME\" | profile FIELD VALUE | version V | contact H \"FULL\" "
                "[\"DISPLAY\"]\n"
                "         person H \"FULL\" | voicemail H \"NAME\" TS STATUS [type T] [sound]\n"
                "         party H answer|refuse|silent|voicemail [after S] [sound]\n"
                "         devices \"IN\" \"OUT\" | log FILE\n"
                "caller:  call H | key DIGITS | say \"TEXT\" [VOICE] [options] | play FILE "
                "[options]\n"
                "         line-noise DB|off | chat [\"from\" H] \"TEXT\" | hangup | party-hangup\n"
                "client:  new-voicemail H \"NAME\" TS [at-search] [type T] [sound] | grant | deny "
                "| "
                "restart\n"
                "         print \"TEXT\" | state\n"
                "waits:   wait S | wait attached [T] | wait status S [T] | wait placed S [T]\n"
                "         wait silence [S] [T]\n"
                "checks:  expect command|log|sms \"TEXT\" [T] | expect no-command \"TEXT\" [S] | "
                "expect status S [T]\n"
                "sound:   say \"TEXT\" [VOICE] | file PATH | keys DIGITS, then any options\n"
                "options: level DB | noise DB | phone [ulaw|alaw] | seed N\n");
            continue;
        }
        if (common::Status ran = runner.RunLine(line); !ran)
            std::printf("error: %s\n", ran.error().message.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    skypesim::ClientOptions options;
    options.name = "skypesim-" + std::to_string(getpid());
    bool interactive = false, stay = false, quiet = false;
    std::string scenario, attendant_log;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it. When none is left it
        // returns false, the && in the option's branch fails, and the chain runs down to the final
        // else, which reports the option as incomplete.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-i" || a == "--interactive") {
            interactive = true;
        } else if (a == "--stay") {
            stay = true;
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a == "--dtmf-notify") {
            options.dtmf_notify = true;
        } else if (a == "--no-dtmf-notify") {
            options.dtmf_notify = false;
        } else if (a == "--no-cables") {
            options.audio.use_cables = false;
        } else if (a == "--name" && value(&v)) {
            // The name becomes part of the socket's file name, "client-<name>.sock", so a slash
            // would point into another folder.
            if (v.empty() || v.find('/') != std::string::npos) return Usage("bad name " + v);
            options.name = v;
        } else if (a == "--authorise" && value(&v)) {
            if (v == "auto")
                options.authorise = skypesim::Authorise::kAuto;
            else if (v == "manual")
                options.authorise = skypesim::Authorise::kManual;
            else if (v == "refuse")
                options.authorise = skypesim::Authorise::kRefuse;
            else if (v == "unavailable")
                options.authorise = skypesim::Authorise::kUnavailable;
            else
                return Usage("--authorise takes auto, manual, refuse or unavailable");
        } else if (a == "--record-dir" && value(&v)) {
            options.record_dir = v;
        } else if (a == "--sms-log" && value(&v)) {
            options.sms_log = v;
        } else if (a == "--attendant-log" && value(&v)) {
            attendant_log = v;
        } else if (a == "--device-dir" && value(&v)) {
            options.audio.device_dir = v;
        } else if (a == "--ring-timeout" && value(&v)) {
            try {
                options.ring_timeout = std::stod(v);
            } catch (...) {
                return Usage("bad --ring-timeout " + v);
            }
        } else if (a == "-h" || a == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else if (!a.empty() && a[0] != '-' && scenario.empty()) {
            // The first word without a dash is the script. A second one finds `scenario` already
            // filled and ends in the error below.
            scenario = a;
        } else {
            return Usage("unknown or incomplete option " + a);
        }
    }
    if (scenario.empty() && !interactive) return Usage("give a SCENARIO file or --interactive");
    if (!std::filesystem::is_directory(options.record_dir))
        return Usage("--record-dir " + options.record_dir + " is not a folder");
    std::ifstream script;
    if (!scenario.empty()) {
        script.open(scenario);
        if (!script) {
            std::fprintf(stderr, "skypesim: cannot open %s\n", scenario.c_str());
            return 1;
        }
    }
    // SimClient has threads of its own besides this one, so trace calls may overlap; the lock
    // keeps a line and its flush together. Being static, it needs no capture in the lambda.
    static std::mutex print_mutex;
    if (!quiet) {
        options.trace = [](const std::string& line) {
            std::lock_guard lock(print_mutex);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    skypesim::SimClient client(options);
    // Relative sound and log paths in scenario lines start from the script's folder: "tests/a.txt"
    // gives "tests", while "a.txt" has an empty parent, which becomes "." below.
    std::string base =
        scenario.empty() ? "." : std::filesystem::path(scenario).parent_path().string();
    if (base.empty()) base = ".";
    skypesim::ScenarioRunner runner(client, base);
    if (!attendant_log.empty()) runner.set_attendant_log(attendant_log);
    runner.set_stop_flag(&g_interrupted);
    int status = 0;
    if (!scenario.empty()) {
        if (common::Status ran = runner.RunScript(script, scenario); !ran) {
            std::fprintf(stderr, "skypesim: %s\n", ran.error().message.c_str());
            status = 1;
        } else if (!quiet) {
            std::printf("skypesim: %s passed\n", scenario.c_str());
        }
    }
    // A failed script has set status to 1 and skips both branches. With both -i and --stay the
    // prompt wins, and leaving it ends the program. A script that passed has already started the
    // client, so EnsureStarted() does its work here when no script was given.
    if (interactive && status == 0) {
        if (common::Status started = runner.EnsureStarted(); !started) {
            std::fprintf(stderr, "skypesim: %s\n", started.error().message.c_str());
            return 1;
        }
        Interactive(runner);
    } else if (stay && status == 0) {
        while (!g_interrupted) pause();
    }
    client.Stop();
    // Killed by a signal: say so in the exit status, as a shell would.
    if (g_signal) return 128 + g_signal;
    return status;
}
