// Calling a contact by name, end to end: the caller speaks into cable 1 with
// voices no model was trained on, tellbox recognises the name, asks for the
// keypad confirmation and has the simulated client call the contact.
#include "attendant_call.h"

namespace {

using namespace attendant_e2e;

// Lengths in seconds of the utterance recordings the attendant logged.
std::vector<double> LoggedRecordingSeconds(const fs::path& log_dir) {
    std::vector<fs::path> wavs;
    for (auto& e : fs::directory_iterator(log_dir))
        if (e.path().extension() == ".wav") wavs.push_back(e.path());
    std::sort(wavs.begin(), wavs.end());
    std::vector<double> out;
    for (auto& w : wavs) out.push_back((fs::file_size(w) - 44) / 16000.0);
    return out;
}

TEST_F(AttendantCall, ANameRefusedAndAnotherAcceptedIsCalled) {
    RunScenario("name_confirm.scn");
    const std::string log = Log();
    // The vocabulary was built at start-up and the result came with its scores.
    EXPECT_NE(log.find("Carl Clausen<(/k/"), std::string::npos);
    EXPECT_NE(log.find("******* Top0("), std::string::npos);
    // A confirmed name needs no recording kept.
    EXPECT_TRUE(LoggedRecordingSeconds(dir_ / "run" / "log").empty());
}

}  // namespace
