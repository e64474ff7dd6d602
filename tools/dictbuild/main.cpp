// dictbuild: builds a binary pronunciation dictionary ("-Dict", or the
// English "lex/eng_dict.bin") over the shared phone set.
#include <cstdio>
#include <sstream>
#include <string>

#include "recognizer/writers.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: dictbuild [options] -o OUT.bin\n"
                 "  --cmudict FILE   English words in CMU form (default %s)\n"
                 "  --english FILE   more English words in CMU form (repeatable)\n"
                 "  --no-cmudict     leave the Debian CMU dictionary out\n"
                 "  --chinese FILE   more Mandarin entries \"zhang1 /zh-/ /-ang/\" (repeatable)\n"
                 "  --no-mandarin    leave the built-in syllable table out\n"
                 "  --english-only   one English dictionary only (for lex/eng_dict.bin)\n"
                 "  --phones FILE    phone set, one name per line (default: the shared set)\n"
                 "  --list-phones    print the phone set with model indexes and stop\n",
                 recogwrite::kDebianCmuDict);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    recogwrite::DictBuildOptions opt;
    std::string out, cmudict = recogwrite::kDebianCmuDict, phones;
    bool useCmu = true, list = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&](std::string* s) {
            if (i + 1 >= argc) return false;
            *s = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-o") {
            if (!val(&out)) return Usage();
        } else if (a == "--cmudict") {
            if (!val(&cmudict)) return Usage();
        } else if (a == "--english") {
            if (!val(&v)) return Usage();
            opt.englishFiles.push_back(v);
        } else if (a == "--chinese") {
            if (!val(&v)) return Usage();
            opt.chineseFiles.push_back(v);
        } else if (a == "--phones") {
            if (!val(&phones)) return Usage();
        } else if (a == "--no-cmudict") {
            useCmu = false;
        } else if (a == "--no-mandarin") {
            opt.mandarin = false;
        } else if (a == "--english-only") {
            opt.englishOnly = true;
        } else if (a == "--list-phones") {
            list = true;
        } else if (a == "--help") {
            Usage();
            return 0;
        } else {
            return Usage();
        }
    }
    if (!phones.empty()) {
        std::string text;
        if (!recogwrite::ReadFileText(phones, &text)) {
            std::fprintf(stderr, "dictbuild: cannot read %s\n", phones.c_str());
            return 1;
        }
        std::istringstream in(text);
        for (std::string p; in >> p;) opt.phones.push_back(p);
    }
    if (list) {
        auto set = opt.phones.empty() ? recogwrite::DefaultPhoneSet() : opt.phones;
        for (size_t i = 0; i < set.size(); ++i) std::printf("%zu %s\n", i, set[i].c_str());
        std::printf("%zu %s\n", set.size(), recogwrite::kFillerCopyName);
        return 0;
    }
    if (out.empty()) return Usage();
    if (useCmu) opt.englishFiles.insert(opt.englishFiles.begin(), cmudict);
    recogwrite::Bytes bytes;
    if (common::Status built = recogwrite::BuildDictionary(opt, &bytes, stdout); !built) {
        std::fprintf(stderr, "dictbuild: %s\n", built.error().message.c_str());
        return 1;
    }
    if (!recogwrite::WriteFileBytes(out, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "dictbuild: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("dictbuild: -> %s\n", out.c_str());
    return 0;
}
