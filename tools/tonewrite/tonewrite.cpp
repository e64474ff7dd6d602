// tonewrite: compiles a tone model from its text form to the binary file.
#include <cstdio>
#include <string>

#include "recognizer/tone/tone_model_text.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs(
            "usage: tonewrite model.txt tone.bin\n  Compiles a tone model text (see "
            "docs/frontend.md).\n",
            stderr);
        return 2;
    }
    const std::string err = CompileToneModel(argv[1], argv[2]);
    if (!err.empty()) {
        std::fprintf(stderr, "tonewrite: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
