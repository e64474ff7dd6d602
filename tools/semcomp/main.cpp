// semcomp: compiles a semantic grammar text into the binary "-Grammar" file.
#include <cstdio>
#include <string>

#include "recognizer/writers.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr,
                     "usage: semcomp GRAMMAR.txt OUT.bin\n"
                     "Each line: <name> = symbols | symbols ...\n");
        // Asked for, the usage is an answer; otherwise it reports a wrong command line.
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::string text;
    if (!recogwrite::ReadFileText(argv[1], &text)) {
        std::fprintf(stderr, "semcomp: cannot read %s\n", argv[1]);
        return 1;
    }
    recogwrite::Bytes out;
    if (common::Status built = recogwrite::CompileSemGrammar(text, &out); !built) {
        std::fprintf(stderr, "semcomp: %s: %s\n", argv[1], built.error().message.c_str());
        return 1;
    }
    if (!recogwrite::WriteFileBytes(argv[2], out.data(), out.size())) {
        std::fprintf(stderr, "semcomp: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("semcomp: %zu bytes -> %s\n", out.size(), argv[2]);
    return 0;
}
