// amwrite: writes an "hcmb" acoustic model from its text form.
#include <cstdio>
#include <string>

#include "recognizer/writers.h"

namespace {

// A flat start over the shared phone set: every state the same unit
// Gaussian, the filler last. Training starts from such a model.
std::string FlatModel() {
    std::string t = "dim 36\ngroup 1.0 1\n";
    for (auto& p : recogwrite::DefaultPhoneSet()) {
        t += "model " + p + "\n";
        for (int s = 0; s < 3; ++s) {
            t += "state -0.3 -1.4\ngauss 1 0";
            for (int d = 0; d < 36; ++d) t += " 0";
            for (int d = 0; d < 36; ++d) t += " 1";
            t += "\n";
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr,
                     "usage: amwrite MODEL.txt|--flat OUT.hcmb\n"
                     "Writes the acoustic model given as text (see docs/recognizer.md);\n"
                     "--flat writes a flat start over the shared phone set.\n");
        // Asked for, the usage is an answer; otherwise it reports a wrong command line.
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::string text;
    if (std::string(argv[1]) == "--flat") {
        text = FlatModel();
    } else if (!recogwrite::ReadFileText(argv[1], &text)) {
        std::fprintf(stderr, "amwrite: cannot read %s\n", argv[1]);
        return 1;
    }
    recogwrite::Bytes out;
    recogwrite::AmInfo info;
    if (common::Status built = recogwrite::CompileAcousticModel(text, &out, &info); !built) {
        std::fprintf(stderr, "amwrite: %s: %s\n", argv[1], built.error().message.c_str());
        return 1;
    }
    if (!recogwrite::WriteFileBytes(argv[2], out.data(), out.size())) {
        std::fprintf(stderr, "amwrite: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("amwrite: %zu models, %zu bytes -> %s\n", info.modelNames.size(), out.size(),
                argv[2]);
    return 0;
}
