// tellbox --set, --set-pin and --get as a user runs them: a real process on a
// real store in a temp folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protect.h"
#include "registry.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the real program as a child process and checks its exit status, its output and what it left
// in the store. SetUp points the XDG folders at a temp folder in the test's own environment, so
// the helpers here and the child, which has to inherit that environment, work on the same store.
// Each test changes the store through the program or damages its file directly, then reads it back
// with StoredPin or with a further --get.
class TellboxCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }

    // Runs tellbox with `args`, standard input from `input`.
    testsupport::RunResult Tellbox(std::vector<std::string> args, const std::string& input = "") {
        // args is taken by value, so putting the program's path in front does not change the
        // caller's list.
        args.insert(args.begin(), TELLBOX_BIN);
        return testsupport::RunProgram(std::move(args), {.input = input});
    }

    // The stored bytes go through Unprotect whatever their type, so getting the digits back shows
    // that they were stored sealed.
    std::string StoredPin() {
        auto v = registry::Store(registry::DefaultRoot()).Get("Software\\Tellbox", "PIN");
        if (!v || !v.value()) return "<missing>";
        auto plain = registry::Unprotect((*v)->data);
        return plain ? std::string(plain->begin(), plain->end()) : "<unreadable>";
    }

    // Must stay above dir_: members are initialised in order of declaration, and dir_ takes its
    // path from tmp_.
    testsupport::TempDir tmp_{"tellbox-cli"};
    fs::path dir_ = tmp_.path();
};

TEST_F(TellboxCli, AStoreThatCannotBeReadIsReportedNotPassedOver) {
    ASSERT_EQ(Tellbox({"--set", "PhoneDialIn1=+4930111"}).status, 0);
    auto values = registry::DefaultRoot() / "Software" / "Tellbox" / ".values";
    ASSERT_TRUE(fs::exists(values));
    // The temporary stream closes at the end of the statement, so the damaged text is in the file
    // before the program starts.
    std::ofstream(values) << "not a values file\n";
    // Writing and reading must both fail: a damaged store must be neither overwritten as if it
    // were empty nor shown as "(not set)".
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--set", "SkypeIn=1"},
                                                 {"--set", "PhoneDialIn2=+4930222"},
                                                 {"--set", "PIN=1234"},
                                                 {"--get"},
                                                 {"--get", "SkypeIn"}}) {
        auto r = Tellbox(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args.back() << ": " << r.output;
        EXPECT_NE(r.output.find("the settings store cannot be read"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(values.string()), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("(not set)"), std::string::npos) << r.output;
    }
}

TEST_F(TellboxCli, APinFromTheCommandLineIsExactlyFourDigits) {
    ASSERT_EQ(Tellbox({"--set", "PIN=1357"}).status, 0);
    // "12 4", "123a" and "+123" are four characters long, so a check of the length alone would let
    // them through.
    for (const char* bad : {"", "12", "abcd", "12 4", "12345", "123a", "+123"}) {
        auto r = Tellbox({"--set", std::string("PIN=") + bad});
        EXPECT_EQ(r.status, 1) << "\"" << bad << "\": " << r.output;
        EXPECT_NE(r.output.find("PIN must be exactly four digits"), std::string::npos) << r.output;
        EXPECT_EQ(StoredPin(), "1357") << bad;
    }
    auto shown = Tellbox({"--get", "PIN"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.output, "PIN=(set, protected)\n");
}

TEST_F(TellboxCli, SetPinReadsStandardInputWithTheSameRule) {
    auto r = Tellbox({"--set-pin"}, "2468\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(StoredPin(), "2468");
    // The new PIN must not be echoed in the output.
    EXPECT_EQ(r.output.find("2468"), std::string::npos) << r.output;
    // The empty input stands for standard input that ends before any line arrives.
    for (const char* bad : {"12\n", "", "24680\n"}) {
        r = Tellbox({"--set-pin"}, bad);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(StoredPin(), "2468");
    }
    // A line ended the Windows way still holds four digits.
    EXPECT_EQ(Tellbox({"--set-pin"}, "8642\r\n").status, 0);
    EXPECT_EQ(StoredPin(), "8642");
}

}  // namespace
