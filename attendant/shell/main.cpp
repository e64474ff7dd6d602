// tellbox: the voice attendant. It opens its window (or runs headless), or
// changes and shows settings from the command line.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "desktop/toolkit_leaks.h"
#include "headless.h"
#include "shell/main_window.h"

TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tellbox [--minimized] [--workdir DIR]\n"
                 "       tellbox --headless [--workdir DIR]\n"
                 "       tellbox --set NAME=VALUE [--set NAME=VALUE ...]\n"
                 "       tellbox --set-pin\n"
                 "       tellbox --get [NAME]\n"
                 "\n"
                 "  --minimized     start in the tray, window hidden (the autostart entry)\n"
                 "  --headless      answer calls without a window (message boxes go to the\n"
                 "                  log and standard error)\n"
                 "  --workdir DIR   working directory (config/, audio/, log/, cfgTellbox.txt)\n"
                 "  --set N=V       change a setting as its control would; a PIN given here\n"
                 "                  is exactly four digits and is stored protected\n"
                 "  --set-pin       read the PIN from standard input (no echo on a terminal),\n"
                 "                  so that it never shows in the process list\n"
                 "  --get [NAME]    show the settings (the PIN is never shown)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sets;
    bool headless = false, get = false, set_pin = false, minimized = false;
    std::string get_name, workdir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--minimized") {
            minimized = true;
        } else if (arg == "--set" && i + 1 < argc) {
            sets.push_back(argv[++i]);
        } else if (arg.rfind("--set=", 0) == 0) {
            sets.push_back(arg.substr(6));
        } else if (arg == "--set-pin") {
            set_pin = true;
        } else if (arg == "--get") {
            get = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') get_name = argv[++i];
        } else if (arg == "--workdir" && i + 1 < argc) {
            workdir = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tellbox: unknown or incomplete option \"%s\"\n\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
        std::fprintf(stderr, "tellbox: cannot enter %s: %s\n", workdir.c_str(),
                     std::strerror(errno));
        return 2;
    }
    int rc = 0;
    for (const auto& s : sets) {
        std::string error;
        if (SetSettingFromText(s, &error) != 0) {
            std::fprintf(stderr, "tellbox: %s\n", error.c_str());
            rc = 1;
        }
    }
    if (set_pin) {
        std::string error;
        if (SetPinFromInput(&error) != 0) {
            std::fprintf(stderr, "tellbox: %s\n", error.c_str());
            rc = 1;
        }
    }
    if (get) {
        std::string error;
        if (PrintSettings(get_name, std::cout, &error) != 0) {
            std::fprintf(stderr, "tellbox: %s\n", error.c_str());
            return 1;
        }
    }
    if (headless) return RunHeadless();
    if (sets.empty() && !get && !set_pin) return RunWindow(argc, argv, minimized);
    return rc;
}
