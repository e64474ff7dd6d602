// Whole calls through real processes: a private cable host, the simulated
// Skype client running a scenario (the caller keys tones into cable 1 and
// records what the attendant plays into cable 2), and tellbox --headless.
#include "attendant_call.h"

namespace {

using namespace attendant_e2e;

TEST_F(AttendantCall, DemoCall) {
    Set({"PIN=1357"});
    RunScenario("demo.scn");
    std::string log = Log();
    // The PIN came as tones through cable 1; its keys are masked in the log and
    // on standard output.
    EXPECT_NE(log.find(" DTMF * DTMF * DTMF * DTMF *"), std::string::npos);
    EXPECT_EQ(log.find(" DTMF 1 DTMF 3 DTMF 5 DTMF 7"), std::string::npos);
    EXPECT_EQ(log.find("1357"), std::string::npos);
    const std::string out = ReadFile(dir_ / "tellbox.out");
    EXPECT_NE(out.find("DTMF *\nDTMF *\nDTMF *\nDTMF *\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("DTMF 1\nDTMF 3\nDTMF 5\nDTMF 7\n"), std::string::npos) << out;
    EXPECT_NE(log.find("=>*#KESTA set call"), std::string::npos);
    // What the attendant said reached the caller through cable 2.
    auto calls = Recordings();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_GE(SpokenSeconds(calls[0]), 40);
    EXPECT_GE(SpokenSeconds(calls[1]), 15);
    EXPECT_GE(SpokenSeconds(calls[2]), 3);
    // The second call: an English name refused, a Mandarin one (Big5 in the log) called.
    EXPECT_NE(log.find("******* <Carl Clausen>"), std::string::npos);
    EXPECT_NE(log.find("******* <\xa4\xfd\xa4\x70\xa9\xfa>"), std::string::npos);
}

TEST_F(AttendantCall, CallerIdMatchesExactlyAndTheWindowLetsTheNextCallIn) {
    RunScenario("caller_id.scn");
    auto calls = Recordings();
    ASSERT_EQ(calls.size(), 1u);  // only the second call was answered
    EXPECT_GE(SpokenSeconds(calls[0]), 5);
}

// skypesim reports every key both as audio and as a DTMF notification, as a real client does:
// each press counts once, and the two zeros of 0049... still count twice.
TEST_F(AttendantCall, NumberEntry) {
    RunScenario("number_entry.scn");
    EXPECT_NE(Log().find("=>transfer call"), std::string::npos);
}

// The same keys heard only in the call audio.
TEST_F(AttendantCall, NumberEntryFromTheAudioAlone) {
    RunScenario("number_entry.scn", {}, "anna", {"--no-dtmf-notify"});
    EXPECT_NE(Log().find("=>transfer call"), std::string::npos);
}

TEST_F(AttendantCall, VoicemailsArePlayedOncePerCall) { RunScenario("voicemails.scn"); }

TEST_F(AttendantCall, HangingUpDuringAVoicemailEndsTheCallAtOnce) {
    RunScenario("voicemail_hangup.scn");
}

TEST_F(AttendantCall, ConferencesEndWithEitherSide) { RunScenario("conference.scn"); }

TEST_F(AttendantCall, AnUnansweredTransferResumesTheCallerAndAConferenceRefusesAnotherCall) {
    RunScenario("transfer.scn");
}

TEST_F(AttendantCall, MenusWithoutAKeyRemindAndAskAgain) { RunScenario("menu_timeouts.scn"); }

TEST_F(AttendantCall, AnUnreadablePinLetsNobodyIn) {
    Set({"PIN=1357"});
    // Another key: the stored PIN can no longer be opened.
    fs::path key = dir_ / "data" / "tellbox" / "protect.key";
    ASSERT_TRUE(fs::exists(key));
    std::string other(ReadFile(key).size(), '\x5a');
    std::ofstream(key, std::ios::binary | std::ios::trunc) << other;
    RunScenario("unreadable_pin.scn");
    EXPECT_EQ(Log().find("Hello "), std::string::npos);
}

TEST_F(AttendantCall, TheThirdWrongPinEndsTheCall) {
    Set({"PIN=1357"});
    RunScenario("pin_attempts.scn");
    std::string log = Log();
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // Two retries in the first call, one in the second; the third failure said good-bye.
    EXPECT_EQ(count("The P I N number is not correct. Please try again.=>"), 3u) << log;
    EXPECT_EQ(count("Wrong PIN ("), 4u) << log;
    EXPECT_EQ(count("Thanks for your call. Good-bye.=>"), 1u) << log;
    // The log folder the fixture made 0755 is the user's alone now, and so is the log.
    auto mode = [](const fs::path& p) {
        return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
    };
    EXPECT_EQ(mode(dir_ / "run" / "log"), 0700u);
    EXPECT_EQ(mode(log_), 0600u);
}

TEST_F(AttendantCall, ACableHostKilledMidPromptEndsTheCallAndTheNextOneIsServed) {
    Set({"PIN=1357"});
    RunScenario("host_restart.scn", [this] {
        // The first prompt starts right after this line; kill the host while it plays.
        ASSERT_TRUE(WaitForText(log_, "\ng_bPlaceCall = 0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(host_->pid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto back = host_->Restart();
        ASSERT_TRUE(back.ok()) << back.error().message;
    });
    std::string log = Log();
    const auto stopped = log.find("Prompt stopped: the playback device failed");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(log.find("Restore audio-in/out device", stopped), std::string::npos) << log;
    EXPECT_NE(log.find("Hello Anna Andersen.=>", stopped), std::string::npos) << log;
}

// One name library that cannot start (libsegpin without its lexicon) ends the
// engine before the Skype link is started: no client ever sees an attach.
TEST_F(AttendantCall, NameLibrariesThatCannotStartEndTheEngineBeforeTheSkypeLink) {
    const fs::path lex = dir_ / "run" / "lex";
    fs::remove(lex);
    fs::create_directory(lex);
    for (auto& e : fs::directory_iterator(fs::path(TELLBOX_RUN_DIR) / "lex"))
        if (e.path().filename() != "lexicon.bin") fs::copy(e.path(), lex / e.path().filename());
    std::ofstream(dir_ / "attach.scn") << "user anna \"Anna Andersen\"\nwait attached 8\n";
    StartSimAndTellbox({SKYPESIM_BIN, "--name", "sim", (dir_ / "attach.scn").string()});
    if (HasFatalFailure()) return;
    EXPECT_EQ(tellbox_.Wait(std::chrono::seconds(60)), 1) << ReadFile(dir_ / "tellbox.out");
    EXPECT_NE(ReadFile(dir_ / "tellbox.out").find("init dll failed"), std::string::npos)
        << ReadFile(dir_ / "tellbox.out");
    EXPECT_NE(sim_.Wait(std::chrono::seconds(60)), 0) << ReadFile(dir_ / "skypesim.out");
    EXPECT_NE(ReadFile(dir_ / "skypesim.out").find("no application attached"), std::string::npos)
        << ReadFile(dir_ / "skypesim.out");
}

TEST_F(AttendantCall, SmsNotificationAndTestSms) {
    Set({"SmsNotify=1"});
    RunScenario("sms.scn", [this] {
        // Once the first SMS is out: the user switches SkypeIn off with
        // tellbox --set and presses "Test SMS".
        ASSERT_TRUE(WaitForText(dir_ / "sms.txt", "Tellbox: New voicemail"));
        Set({"SkypeIn=0"});
        ::kill(tellbox_.pid(), SIGUSR1);
    });
    EXPECT_NE(Sms().find("+49170333"), std::string::npos) << Sms();
}

}  // namespace
