// lexcomp: builds the "-Lexicon" and "-WLookahead" files of a static domain
// from its word list, the dictionary and the compiled network.
#include <cstdio>
#include <sstream>
#include <string>

#include "recognizer/lexwrite.h"
#include "recognizer/recognizer.h"

namespace {

// Asked for (--help): on standard output and a success; else an error.
int Usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: lexcomp --dict DICT.bin --words words.txt --fsn fsn.bin\n"
                 "               --voc2class voc2class.bin -o LEXICON.bin -l LOOKAHEAD.bin\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dict, words, fsn, v2c, out, la;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") return Usage(stdout);
        auto val = [&](std::string* s) {
            if (i + 1 >= argc) return false;
            *s = argv[++i];
            return true;
        };
        bool ok = a == "--dict"        ? val(&dict)
                  : a == "--words"     ? val(&words)
                  : a == "--fsn"       ? val(&fsn)
                  : a == "--voc2class" ? val(&v2c)
                  : a == "-o"          ? val(&out)
                  : a == "-l"          ? val(&la)
                                       : false;
        if (!ok) return Usage();
    }
    if (dict.empty() || words.empty() || fsn.empty() || v2c.empty() || out.empty() || la.empty())
        return Usage();
    if (!LoadDictBin(dict.c_str(), 0)) {
        std::fprintf(stderr, "lexcomp: cannot load the dictionary %s\n", dict.c_str());
        return 1;
    }
    std::string wtext, ftext, vtext;
    if (!recogwrite::ReadFileText(words, &wtext) || !recogwrite::ReadFileText(fsn, &ftext) ||
        !recogwrite::ReadFileText(v2c, &vtext)) {
        std::fprintf(stderr, "lexcomp: cannot read the inputs\n");
        return 1;
    }
    std::vector<std::string> list;
    std::istringstream in(wtext);
    for (std::string w; std::getline(in, w);)
        if (!w.empty()) list.push_back(w);
    recogwrite::Bytes f(ftext.begin(), ftext.end()), v(vtext.begin(), vtext.end()), lex, look;
    int dropped = 0;
    if (common::Status built = recogwrite::CompileLexicon(list, f, v, &lex, &look, &dropped);
        !built) {
        std::fprintf(stderr, "lexcomp: %s\n", built.error().message.c_str());
        return 1;
    }
    if (!recogwrite::WriteFileBytes(out, lex.data(), lex.size()) ||
        !recogwrite::WriteFileBytes(la, look.data(), look.size())) {
        std::fprintf(stderr, "lexcomp: cannot write the outputs\n");
        return 1;
    }
    std::printf("lexcomp: %zu words (%d dropped) -> %s, %s\n", list.size(), dropped, out.c_str(),
                la.c_str());
    return dropped ? 3 : 0;
}
