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

// The lines of a log that hold `needle`, to show what happened instead.
std::string LinesWith(const std::string& log, const std::string& needle) {
    std::string out, line;
    for (std::istringstream in(log); std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out += line + "\n";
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

// A caller who pauses between the first and the last name: "Nora", 0.3 s of
// silence, "Hill", in a voice no model was trained on, among contacts whose
// names also have two words.
TEST_F(AttendantCall, ANameSaidWithAPauseBetweenItsWordsIsRecognised) {
    fs::create_directories(dir_ / "paused");
    const fs::path wav = dir_ / "paused" / "nora-hill.wav";
    std::vector<std::vector<std::string>> steps = {
        {"espeak-ng", "-v", "en+m3", "-w", (dir_ / "paused" / "first.wav").string(), "Nora"},
        {"espeak-ng", "-v", "en+m3", "-w", (dir_ / "paused" / "last.wav").string(), "Hill"},
        {"sox", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16",
         (dir_ / "paused" / "gap.wav").string(), "trim", "0", "0.3"},
        {"sox", "-R", (dir_ / "paused" / "first.wav").string(),
         (dir_ / "paused" / "gap.wav").string(), (dir_ / "paused" / "last.wav").string(), "-r",
         "8000", wav.string()},
    };
    for (const auto& argv : steps) {
        Process p;
        ASSERT_TRUE(p.Start(argv, Options("paused.out"))) << p.error();
        ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0)
            << argv[0] << ": " << ReadFile(dir_ / "paused.out");
    }
    std::ofstream(dir_ / "paused" / "name.scn") << R"(user anna "Anna Andersen"
profile phone_mobile +49170333
contact bob "Bob Berg"
contact carl "Carl Clausen"
contact maria "Maria Gonzales"
contact john "John Smith"
contact anna "Anna Lee"
contact mark "Mark Taylor"
contact nora "Nora Hill"
contact paul "Paul Young"
contact peter "Peter Miller"
contact susan "Susan Brown"
contact david "David Clark"
contact linda "Linda Wood"
party nora answer after 2 say "Hello, Nora speaking."
line-noise -66
wait attached 30
call +49170333
expect log "Please enter your four digit P I N number.=>" 30
key 4926
expect log "Press pound key to Exit.=>" 30
key 2
expect log "Press four to return to the main menu.=>" 30
key 1
expect log "for example: =>" 30
expect log "LPW Selected" 10
play nora-hill.wav level -20
expect log "******* <Nora Hill>" 20
expect log "Press four to return to main menu.=>" 30
key 1
expect command "call nora" 30
hangup
)";
    RunScenario((dir_ / "paused" / "name.scn").string());
    // The recogniser got the name with its word gap marked; the log keeps the stored text.
    EXPECT_NE(Log().find("Nora Hill<(/n/_/ao/_/r/_/ah/_/hh/"), std::string::npos);
}

TEST_F(AttendantCall, AWordThatFitsADecoyIsNotRecognisedAndTheCallerIsAskedAgain) {
    RunScenario("name_decoy.scn");
    const std::string log = Log();
    EXPECT_NE(LinesWith(log, "Decoys:").find(" favors"), std::string::npos)
        << LinesWith(log, "ecoy");
    // The best hypothesis passed the confidence rule, and it names nobody.
    const std::size_t top = log.find("******* Top0(");
    ASSERT_NE(top, std::string::npos) << LinesWith(log, "*******");
    EXPECT_EQ(log.find("rejected", top), std::string::npos) << LinesWith(log, "*******");
    EXPECT_EQ(log.find("******* <"), std::string::npos) << LinesWith(log, "*******");
    EXPECT_EQ(log.find("Press one to accept."), std::string::npos);
}

TEST_F(AttendantCall, SilenceThreeTimesEndsTheCallAfterRecordingsOf4_6And8Seconds) {
    RunScenario("name_silence.scn");
    auto seconds = LoggedRecordingSeconds(dir_ / "run" / "log");
    ASSERT_EQ(seconds.size(), 3u);
    EXPECT_NEAR(seconds[0], 4.0, 0.05);
    EXPECT_NEAR(seconds[1], 6.0, 0.05);
    EXPECT_NEAR(seconds[2], 8.0, 0.05);
    // Each failed attempt is in the recognition log with the contacts it was among.
    std::string asr = ReadFile(dir_ / "run" / "log" / "logASR(anna).txt");
    EXPECT_EQ(std::count(asr.begin(), asr.end(), '\n'), 3) << asr;
    EXPECT_NE(asr.find(".wav JIT\t(Bob Berg)"), std::string::npos) << asr;
}

TEST_F(AttendantCall, HangingUpWhileAskedForANameCallsNobodyAndTheNextCallAsksForThePin) {
    RunScenario("name_hangup.scn");
}

TEST_F(AttendantCall, NamesakesNamelessLongDigitAndChineseContacts) {
    RunScenario("name_contacts.scn");
    const std::string log = Log();
    // Listed under its Skype name, cut to 32 characters, digits read as words.
    EXPECT_NE(log.find("(nameless)\t"), std::string::npos);
    EXPECT_NE(log.find("(Alexandra Catherine Wilhelmina F)\t"), std::string::npos);
    EXPECT_EQ(log.find("Fitzgeral"), std::string::npos);
    const std::size_t room = log.find("Room 101<(");
    ASSERT_NE(room, std::string::npos);
    EXPECT_NE(log.substr(room, log.find('\n', room) - room).find("/w/_/ah/_/n/"),
              std::string::npos);
    // The Chinese name (Big5 in the log) keeps its characters and was recognised.
    EXPECT_NE(log.find("\xa4\xfd\xa4\x70\xa9\xfa<(wang2_xiao3_ming2"), std::string::npos)
        << LinesWith(log, "<(");
    EXPECT_NE(log.find("******* <\xa4\xfd\xa4\x70\xa9\xfa>"), std::string::npos)
        << LinesWith(log, "*******");
}

TEST_F(AttendantCall, CustomPromptsCarryTheUserTheExampleAndTheRecognisedName) {
    const char* const kTags[] = {
        "<MainGreeting>Hi %USERNAME%, who is it, %EXAMPLE% perhaps?",
        "<Prompt_NameRecognized>Calling %RECOGNIZED% for you.",
        "<Prompt_NameNotRecognized_1>Once more please.",
        "<Prompt_NameNotRecognized_2>And again please.",
        "<Prompt_NameNotRecognized_3>Sorry, good-bye.",
        "<Prompt_ConfirmOkRecognized>",
        "<Prompt_ConfirmCancelRecognized>",
        "<Prompt_ConfirmRetryRecognized>",
        "<Prompt_ConfirmNotRecognized_1>",
        "<Prompt_ConfirmNotRecognized_2>",
        "<Prompt_ConfirmNotRecognized_3>",
        "<Prompt_CallTransferNotAnswered>Nobody there.",
        "<PIN_NUMBER>",
    };
    std::ofstream prompts(dir_ / "run" / "cfgTellbox.txt", std::ios::binary);
    for (const char* t : kTags) prompts << t << "#####\n";
    prompts.close();
    RunScenario("name_custom.scn");
    EXPECT_NE(Log().find("Load customized voice prompt..."), std::string::npos);
}

TEST_F(AttendantCall, WithoutContactsTheExampleIsEmptyAndNothingIsRecognised) {
    RunScenario("name_no_contacts.scn");
    const std::string log = Log();
    // The second part of the greeting is empty.
    EXPECT_NE(log.find("for example: =>(ENG:Please say the name that you want to speak to, for "
                       "example: )\n\n=>\n"),
              std::string::npos)
        << LinesWith(log, "example");
    // The recogniser's own sample names are nobody to call.
    EXPECT_EQ(log.find("Press one to accept."), std::string::npos);
}

TEST_F(AttendantCall, ARecordingThatCannotBeMadeCallsNobody) {
    RunScenario("name_record_fails.scn", [this] {
        // Recording starts right after the record-source line that follows the greeting.
        ASSERT_TRUE(WaitForText(log_, "Bob Berg=>"));
        ASSERT_TRUE(WaitForText(log_, "Bob Berg=>(ENG:Bob Berg)\n\nLPW Selected"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(host_->pid(), SIGKILL);
    });
    const std::string log = Log();
    EXPECT_NE(log.find("ActiveRecord() failed: no recording of 4000 ms could be made"),
              std::string::npos)
        << LinesWith(log, "ActiveRecord");
    EXPECT_EQ(log.find("=>transfer call"), std::string::npos);
}

TEST_F(AttendantCall, NamesWithoutPronunciationAreNeverOffered) {
    RunScenario("name_unbuildable.scn");
    const std::string log = Log();
    EXPECT_NE(log.find("!!!<()>: bang"), std::string::npos) << LinesWith(log, "<(");
    EXPECT_EQ(log.find("Press one to accept."), std::string::npos);
}

TEST_F(AttendantCall, ADamagedAcousticModelStopsTheAttendantWithAClearMessage) {
    // The working directory's config/ with a model cut short.
    const fs::path data = TELLBOX_RUN_DIR;
    const fs::path config = dir_ / "run" / "config";
    fs::remove(config);
    fs::copy(data / "config", config, fs::copy_options::recursive);
    const fs::path model = config / "recog" / "am.hcmb";
    fs::resize_file(model, fs::file_size(model) / 2);
    log_ = dir_ / "run" / "log" / "log(anna).txt";
    StartSimAndTellbox({SKYPESIM_BIN, "--name", "sim", "--attendant-log", log_.string(),
                        std::string(SCENARIO_DIR) + "/name_bad_model.scn"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(tellbox_.Wait(std::chrono::seconds(60)), 1) << ReadFile(dir_ / "tellbox.out");
    EXPECT_EQ(sim_.Wait(std::chrono::seconds(60)), 0) << ReadFile(dir_ / "skypesim.out");
    EXPECT_NE(ReadFile(dir_ / "tellbox.out").find("the speech recogniser could not start"),
              std::string::npos);
    EXPECT_NE(Log().find("Name dialling cannot start: the recogniser cannot load"),
              std::string::npos)
        << Log();
}

}  // namespace
