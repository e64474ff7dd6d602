// The data tools as a build script or a user runs them: a wrong command line or a bad file
// ends with a message that says what is wrong and a non-zero status, so a build step that
// feeds them bad input stops instead of going on with a broken file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string Bin(const char* tool) { return std::string(TOOLS_DIR) + "/" + tool; }

TEST(ToolCommandLines, BadInputGivesAMessageAndANonZeroStatus) {
    testsupport::TempDir dir("tools-cli");
    const std::string text = dir.Write("garbage.txt", "garbage\n").string();
    const std::string dict = dir.Write("words.dict", "HELLO\n").string();
    const std::string folder = dir.path().string();
    // Half a second of silence, 8 kHz mono 16-bit: long enough to track.
    std::string silence = std::string("RIFF\xa4\x3e\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
    silence += std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\x80\x3e\0\0", 20);
    silence += std::string(16000, '\0');
    const std::string wav = dir.Write("silence.wav", silence).string();
    struct Case {
        std::vector<std::string> argv;
        int status;
        const char* message;
    } cases[] = {
        {{Bin("tonewrite")}, 2, "usage: tonewrite"},
        {{Bin("tonewrite"), text}, 2, "usage: tonewrite"},
        {{Bin("tonewrite"), text, dir / "tone.bin"}, 1, "must start with 'tonemodel'"},
        {{Bin("tonewrite"), "/nonexistent", dir / "tone.bin"}, 1, "cannot open /nonexistent"},
        {{Bin("zulmd5"), folder}, 1, "Is a directory"},
        {{Bin("zulmd5"), "/nonexistent"}, 1, "/nonexistent: No such file or directory"},
        {{Bin("pitchtrack")}, 2, "usage: pitchtrack"},
        {{Bin("pitchtrack"), "--bogus", text}, 2, "pitchtrack: unknown option --bogus"},
        // After "--" a name that looks like an option is a file.
        {{Bin("pitchtrack"), "--", "--bogus"}, 1, "pitchtrack: --bogus: cannot open"},
        {{Bin("pitchtrack"), wav, "/dev/full"}, 1, "pitchtrack: error writing the track"},
        {{Bin("pitchtrack"), folder}, 1, "is a directory, not a WAV file"},
        {{Bin("pitchtrack"), text}, 1, "not a RIFF/WAVE file"},
        {{Bin("namepron"), "--bogus"}, 2, "usage: namepron"},
        {{Bin("t2ptrain")}, 2, "usage: t2ptrain"},
        {{Bin("t2ptrain"), "--dict", dict, "--labels", dir / "l", "--tree", dir / "t"},
         1,
         "words.dict:1: word without phones"},
        {{Bin("t2ptrain"), "--dict", dict, "--labels", dir / "l", "--tree", dir / "t",
          "--holdout-every", "1", "--holdout-file", dir / "h"},
         2,
         "--holdout-every needs a number of at least 2"},
        {{Bin("segdata"), "--bogus"}, 2, "--bogus needs a value"},
        {{Bin("segdata"), "--cedict", "/nonexistent", "--freq", text, "--out", dir / "out"},
         1,
         "cannot open /nonexistent"},
        {{Bin("segdata"), "--cedict", text, "--freq", text, "--out", dir / "out"},
         1,
         "does not look like CC-CEDICT"},
        {{Bin("dictbuild"), "--cmudict", "/nonexistent", "-o", dir / "d.bin"},
         1,
         "cannot read /nonexistent"},
        {{Bin("dictbuild"), "-o"}, 2, "usage: dictbuild"},
        {{Bin("dictbuild"), "--no-cmudict", "--english", dict, "-o", dir / "d.bin"},
         1,
         "words.dict: no pronunciations (1 skipped)"},
        // Refused before any work: with the dictionary missing too, an option let through
        // ends with "cannot read" instead of a training run.
        {{Bin("amtrain"), "--mix", "3", "--cmudict", "/nonexistent", "-o", dir / "am.hcmb"},
         2,
         "usage: amtrain"},
        {{Bin("amtrain"), "--english", "x", "--cmudict", "/nonexistent", "-o", dir / "am.hcmb"},
         2,
         "usage: amtrain"},
        {{Bin("amtrain"), "--mix", "8", "--cmudict", "/nonexistent", "-o", dir / "am.hcmb"},
         1,
         "cannot read /nonexistent"},
        {{Bin("amtrain"), "--filler-mix", "24", "--cmudict", "/nonexistent", "-o", dir / "am.hcmb"},
         2,
         "usage: amtrain"},
        // A filler of more mixtures than the phones may have, and a list it cannot read.
        {{Bin("amtrain"), "--filler-mix", "32", "--filler-sounds", dir / "none.tsv", "-o",
          dir / "am.hcmb"},
         1,
         "none.tsv"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.argv) line += " " + a;
        auto r = testsupport::RunProgram(c.argv, {.cwd = dir.path()}, 60s);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << line << "\n" << r.output;
    }
}

TEST(ToolCommandLines, HelpPrintsTheUsageAndSucceeds) {
    for (const char* tool : {"pitchtrack", "namepron", "t2ptrain", "lexcomp", "amtrain"}) {
        for (const char* flag : {"--help", "-h"}) {
            auto r = testsupport::RunProgram({Bin(tool), flag});
            EXPECT_EQ(r.status, 0) << tool << " " << flag << "\n" << r.output;
            EXPECT_EQ(r.output.rfind(std::string("usage: ") + tool, 0), 0u) << r.output;
        }
    }
}

TEST(ToolCommandLines, Md5SumsInTheFormatOfMd5sum) {
    testsupport::TempDir dir("tools-cli");
    const std::string abc = dir.Write("abc", "abc").string();
    auto r = testsupport::RunProgram({Bin("zulmd5"), abc, "-"}, {.input = "a"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "900150983cd24fb0d6963f7d28e17f72  " + abc +
                            "\n0cc175b9c0f1b6a831c399e269772661  -\n");
    // One file that cannot be read fails the run, the others are still summed.
    r = testsupport::RunProgram({Bin("zulmd5"), "/nonexistent", abc});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("900150983cd24fb0d6963f7d28e17f72  " + abc), std::string::npos)
        << r.output;
}

}  // namespace
