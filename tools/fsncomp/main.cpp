// fsncomp: compiles a grammar of word classes into "fsn.bin",
// "voc2class.bin", the class file and the word list.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recognizer/writers.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: fsncomp [--arc-width 16|32] [--arc-bits N] GRAMMAR.txt OUTDIR\n"
                 "Writes OUTDIR/fsn.bin, voc2class.bin, class.txt and words.txt.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    recogwrite::GrammarOptions opt;
    std::string in, dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--arc-width" || a == "--arc-bits") && i + 1 < argc) {
            // A number, whole: "x" or "16k" must not quietly become the default.
            const char* text = argv[++i];
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(text, &end, 10);
            if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 64) {
                std::fprintf(stderr, "fsncomp: %s takes a number, not '%s'\n", a.c_str(), text);
                return 2;
            }
            (a == "--arc-width" ? opt.arcWidth : opt.arcBits) = int(v);
        } else if (a == "--help") {
            Usage();
            return 0;
        } else if (in.empty()) {
            in = a;
        } else if (dir.empty()) {
            dir = a;
        } else {
            return Usage();
        }
    }
    if (dir.empty()) return Usage();
    std::string text;
    if (!recogwrite::ReadFileText(in, &text)) {
        std::fprintf(stderr, "fsncomp: cannot read %s\n", in.c_str());
        return 1;
    }
    recogwrite::GrammarOut g;
    if (common::Status built = recogwrite::CompileGrammar(text, opt, &g); !built) {
        std::fprintf(stderr, "fsncomp: %s: %s\n", in.c_str(), built.error().message.c_str());
        return 1;
    }
    std::string words;
    for (auto& w : g.words) words += w + "\n";
    struct {
        const char* name;
        const void* p;
        size_t n;
    } files[] = {
        {"fsn.bin", g.fsn.data(), g.fsn.size()},
        {"voc2class.bin", g.voc2class.data(), g.voc2class.size()},
        {"class.txt", g.classText.data(), g.classText.size()},
        {"words.txt", words.data(), words.size()},
    };
    for (auto& f : files) {
        std::string path = dir + "/" + f.name;
        if (!recogwrite::WriteFileBytes(path, f.p, f.n)) {
            std::fprintf(stderr, "fsncomp: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::printf("fsncomp: %d nodes, %d arcs, %d classes, %zu words -> %s\n", g.nNodes, g.nArcs,
                g.nClasses, g.words.size(), dir.c_str());
    return 0;
}
