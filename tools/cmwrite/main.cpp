// cmwrite: writes a "-CM" per-word confidence threshold file.
#include <cstdio>
#include <sstream>
#include <string>

#include "recognizer/writers.h"

// Turns a word list and a text of thresholds into a binary confidence file. Both inputs are read
// and compiled before the output is written, so a bad input leaves an existing output file as it
// was.
int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr,
                     "usage: cmwrite words.txt THRESHOLDS.txt OUT.cm\n"
                     "THRESHOLDS.txt lines: WORD THRESHOLD [TARGET]\n");
        // Asked for, the usage is an answer; otherwise it reports a wrong command line.
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::string wtext, text;
    if (!recogwrite::ReadFileText(argv[1], &wtext) || !recogwrite::ReadFileText(argv[2], &text)) {
        std::fprintf(stderr, "cmwrite: cannot read the inputs\n");
        return 1;
    }
    std::vector<std::string> words;
    std::istringstream in(wtext);
    // Words keep their order in the file, and empty lines take no place in the list. Nothing is
    // trimmed, so spaces around a word stay part of it.
    for (std::string w; std::getline(in, w);)
        if (!w.empty()) words.push_back(w);
    recogwrite::Bytes out;
    if (common::Status built = recogwrite::CompileCm(text, words, &out); !built) {
        std::fprintf(stderr, "cmwrite: %s: %s\n", argv[2], built.error().message.c_str());
        return 1;
    }
    if (!recogwrite::WriteFileBytes(argv[3], out.data(), out.size())) {
        std::fprintf(stderr, "cmwrite: cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("cmwrite: %zu words -> %s\n", words.size() + 1, argv[3]);
    return 0;
}
