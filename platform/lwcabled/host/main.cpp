// lwcabled: the host of the loop-back cables.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server.h"

namespace {

void Usage(FILE* f) {
    std::fputs(
        "usage: lwcabled [--runtime-dir DIR] [--state-dir DIR] [--system] [--group NAME]\n"
        "                [--cables N] [--ready-fd FD] [--stats] [--verbose]\n"
        "Hosts the loop-back cable driver and serves its cables on a Unix socket.\n",
        f);
}

// Accepts a decimal number only if it takes up the whole string and lies in lo..hi, both ends
// included. "12x" fails because end stops at the x, and "" fails because end never leaves s. On
// failure *out keeps its old value.
bool ParseNumber(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number fail here.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || !end || *end || end == s || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    lwcabled::HostOptions o;
    std::string group_name = "audio";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference and moves it onto the value, so the loop does not read that
        // value as an option. Whatever follows is taken as it stands: "--group --stats" makes
        // "--stats" the group name. With nothing left, the process exits with status 1 instead of
        // returning.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lwcabled: %s needs a value\n", what);
                std::exit(1);
            }
            return argv[++i];
        };
        // The bounds given to ParseNumber keep n within the target type, so the narrowing casts
        // below lose nothing.
        long n = 0;
        if (a == "--runtime-dir") {
            o.runtime_dir = value("--runtime-dir");
        } else if (a == "--state-dir") {
            o.state_dir = value("--state-dir");
        } else if (a == "--system") {
            o.system_mode = true;
        } else if (a == "--group") {
            group_name = value("--group");
        } else if (a == "--cables") {
            if (!ParseNumber(value("--cables"), 1, 256, &n)) {
                std::fprintf(stderr, "lwcabled: --cables must be 1..256\n");
                return 1;
            }
            o.fresh_cables = static_cast<uint32_t>(n);
        } else if (a == "--ready-fd") {
            // Only the range is checked here, 0 to 1048576; whether the descriptor is open is not.
            if (!ParseNumber(value("--ready-fd"), 0, 1 << 20, &n)) {
                std::fprintf(stderr, "lwcabled: --ready-fd needs a descriptor number\n");
                return 1;
            }
            o.ready_fd = static_cast<int>(n);
        } else if (a == "--report-beta") {
            // Test only: clients see this beta number in the driver information.
            if (!ParseNumber(value("--report-beta"), 0, 0x7FFFFFFF, &n)) {
                std::fprintf(stderr, "lwcabled: --report-beta needs a number\n");
                return 1;
            }
            o.report_beta = static_cast<int>(n);
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "lwcabled: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 1;
        }
    }
    // Defaults are filled in after the whole command line is read, so the order of options does
    // not matter and a directory given explicitly wins.
    if (o.system_mode) {
        if (geteuid() != 0) {
            std::fprintf(stderr, "lwcabled: --system needs root\n");
            return 1;
        }
        // The group name is looked up only in system mode; otherwise --group is accepted but has
        // no effect.
        group* g = getgrnam(group_name.c_str());
        if (!g) {
            std::fprintf(stderr, "lwcabled: no group %s\n", group_name.c_str());
            return 1;
        }
        o.group = g->gr_gid;
        if (o.runtime_dir.empty()) o.runtime_dir = "/run";
        if (o.state_dir.empty()) o.state_dir = "/var/lib/lwcabled";
    } else {
        if (o.runtime_dir.empty()) {
            const char* x = std::getenv("XDG_RUNTIME_DIR");
            // An empty variable counts as unset. Unlike the state directory, this one has no
            // further fallback.
            if (!x || !*x) {
                std::fprintf(stderr,
                             "lwcabled: XDG_RUNTIME_DIR is not set; use --runtime-dir DIR\n");
                return 1;
            }
            o.runtime_dir = x;
        }
        // The first non-empty source wins: --state-dir, XDG_CONFIG_HOME, HOME, then the password
        // entry. With only HOME=/home/u set, the result is /home/u/.config/lwcabled.
        if (o.state_dir.empty()) {
            const char* c = std::getenv("XDG_CONFIG_HOME");
            if (c && *c) {
                o.state_dir = std::string(c) + "/lwcabled";
            } else {
                const char* home = std::getenv("HOME");
                if (!home || !*home) {
                    // pw_dir points into storage that a later getpwuid call may overwrite, so it
                    // is copied into a string below.
                    passwd* pw = getpwuid(getuid());
                    home = pw ? pw->pw_dir : nullptr;
                }
                if (!home) {
                    std::fprintf(stderr, "lwcabled: no home directory; use --state-dir DIR\n");
                    return 1;
                }
                o.state_dir = std::string(home) + "/.config/lwcabled";
            }
        }
    }
    lwcabled::Server server(o);
    // Run is reached only after a successful Start, and its result becomes the exit status.
    if (auto started = server.Start(); !started) {
        std::fprintf(stderr, "lwcabled: %s\n", started.error().message.c_str());
        return 1;
    }
    return server.Run();
}
