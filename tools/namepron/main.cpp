// namepron: shows how contact names are pronounced for name dialling: the
// pronunciation text of each name and the vocabulary entry built from its
// four variants. Run it from the attendant's working directory (lex/).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "pronunciation/name_libs.h"
#include "pronunciation/name_pron.h"

namespace {

// True when the text is well-formed UTF-8 with at least one non-ASCII byte.
bool LooksUtf8(std::string_view s) {
    bool wide = false;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        wide |= len > 1;
        i += len;
    }
    return wide;
}

// While alive, the libraries' own console messages (lookups that missed,
// dictionary warnings, force-list rules) go to /dev/null instead of standard
// output and standard error.
class QuietConsole {
  public:
    explicit QuietConsole(bool quiet) {
        if (!quiet) return;
        std::fflush(stdout);
        std::fflush(stderr);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0) return;
        for (int i = 0; i < 2; ++i) {
            saved_[i] = dup(kFds[i]);
            if (saved_[i] >= 0) dup2(null_fd, kFds[i]);
        }
        close(null_fd);
    }
    ~QuietConsole() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] < 0) continue;
            dup2(saved_[i], kFds[i]);
            close(saved_[i]);
        }
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

  private:
    static constexpr int kFds[2] = {STDOUT_FILENO, STDERR_FILENO};
    int saved_[2] = {-1, -1};
};

// Asked for (--help): on standard output and a success; else an error.
int Usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: namepron [--big5] [--trace] [NAME...]\n"
                 "Prints the pronunciation text, the vocabulary entry and the recogniser's\n"
                 "entry (word gaps marked \"__\") of each name (names\n"
                 "from the arguments, else one per line from standard input; UTF-8 or Big5,\n"
                 "--big5 to take every name as Big5). --trace also shows the libraries' own\n"
                 "messages (bank keys not found, dictionary warnings). Run it where lex/ holds\n"
                 "the data (the build's run/ folder).\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool force_big5 = false, trace = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--big5") {
            force_big5 = true;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "-h" || a == "--help") {
            return Usage(stdout);
        } else if (a.starts_with("--") && a.size() > 2) {
            return Usage();
        } else {
            names.emplace_back(a);
        }
    }
    if (names.empty()) {
        for (std::string line; std::getline(std::cin, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) names.push_back(line);
        }
    }
    int ready;
    {
        QuietConsole quiet(!trace);
        ready = InitNameLibs();
        LoadLexBanks();
    }
    if (!ready) {
        std::fprintf(stderr,
                     "namepron: the name libraries did not all initialise (libphonify with "
                     "lex/labels.en.t2p and lex/tree.en.t2p, lex/eng_dict.bin, libsegpin with "
                     "lex/lexicon.bin...); run it from the build's run/ folder\n");
        return 1;
    }
    for (const std::string& raw : names) {
        const std::string big5 = (!force_big5 && LooksUtf8(raw)) ? NameLibs::Utf8ToBig5(raw) : raw;
        std::string pron, entry, recog;
        {
            QuietConsole quiet(!trace);
            pron = BuildNamePron(big5.c_str());
            entry = ContactPronEntry(big5.c_str());
            recog = ContactRecogEntry(big5.c_str());
        }
        std::printf("%s\n  pronunciation: %s\n  vocabulary entry: %s\n  recogniser entry: %s\n",
                    NameLibs::Big5ToUtf8(big5).c_str(), NameLibs::Big5ToUtf8(pron).c_str(),
                    NameLibs::Big5ToUtf8(entry).c_str(), NameLibs::Big5ToUtf8(recog).c_str());
    }
    QuietConsole quiet(!trace);
    FreeLexBanks();
    ReleaseNameLibs();
    return 0;
}
