// Name dialling: the best-hypothesis rule, namesakes, the vocabulary switch
// and what a new call starts with. Runs with the build's recogniser data.
#include "name_dialling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "custom_prompts.h"
#include "diaglog/diaglog.h"
#include "dialogue/attendant.h"
#include "recognizer/recognizer.h"
#include "recognizer/tone/tone_rerank.h"
#include "skype/key_routing.h"
#include "skype/supervisor/supervisor.h"

namespace {

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void SetContacts(const std::vector<std::pair<const char*, const char*>>& contacts) {
    g_nContacts = static_cast<int>(contacts.size());
    for (size_t i = 0; i < contacts.size(); ++i) {
        g_ppszContactHandle[i].Set(contacts[i].first);
        g_ppszContactName[i].Set(contacts[i].second);
    }
    BuildContactPron();
}

class NameDiallingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_szUserHandle.Clear();  // the log stays in the pending buffer
        g_szPartnerHandle.Set("caller");
        SetContacts({{"bob", "Bob Berg"},
                     {"ann1", "Ann Lee"},
                     {"carl", "Carl Clausen"},
                     {"ann2", "Ann Lee"}});
        ResetDiagLog();
    }
    void TearDown() override {
        g_bTransfer = 0;
        g_bPlaceCall = 0;
        g_szTargetHandle.Clear();
    }
};

class NameDiallingWithRecogniser : public NameDiallingTest {
  protected:
    void SetUp() override {
        NameDiallingTest::SetUp();
        InstallToneRescoring();  // as the attendant does: the shipped configuration has a tone
                                 // model
        ASSERT_TRUE(InitFsnRecognizer(g_szMasterCfg, kRecogFeatureDim)) << "run from build/*/run";
        g_nGrammar = 0;
    }
    void TearDown() override {
        ReleaseFsnRecognizer();
        g_nGrammar = 0;
        NameDiallingTest::TearDown();
    }
};

TEST_F(NameDiallingWithRecogniser, InstallsTheContactsOnceAndKeepsTheDomain) {
    SwitchDomain();
    SwitchDomain();
    SwitchDomain();
    const std::string log = g_szPendingLog;
    EXPECT_EQ(Count(log, "Switch to JIT domain... "), 3);
    EXPECT_EQ(Count(log, "4 contact names installed"), 1) << log;
    EXPECT_EQ(g_nGrammar, 1);
    EXPECT_TRUE(HasClassInfo());
    EXPECT_GT(GetVocSize(), 4);  // the names' alternatives and the filler
}

// A contact's words as the recogniser has them, in vocabulary order.
std::vector<std::string> InstalledWords() {
    g_nGrammar = 0;
    SwitchDomain();
    EXPECT_EQ(g_nGrammar, 1);
    std::vector<std::string> words;
    for (int w = 0; w < GetVocSize(); ++w)
        if (!IsFillerWord(w)) words.push_back(GetWordText(w));
    return words;
}

// A name's pauses come with the entry built from its stored pronunciation;
// a pronunciation stored after start-up is taken as it is.
TEST_F(NameDiallingWithRecogniser, AStoredPronunciationChangedAfterStartUpIsInstalledAsItIs) {
    SetContacts({{"carl", "Carl Clausen"}});
    const std::vector<std::string> carl = InstalledWords();
    SetContacts({{"bob", "Bob Berg"}, {"carl", "Carl Clausen"}});
    g_ppszContactPron[0].Set(g_ppszContactPron[1].Get().value_or(""));
    const std::vector<std::string> words = InstalledWords();
    // Bob's entry: Carl's stored words, without the pauses his own entry has.
    ASSERT_GT(words.size(), carl.size());
    const std::vector<std::string> bob(words.begin(), words.end() - carl.size());
    EXPECT_LT(bob.size(), carl.size());
    for (const auto& w : bob) EXPECT_NE(std::find(carl.begin(), carl.end(), w), carl.end()) << w;
    EXPECT_EQ(std::vector<std::string>(words.end() - carl.size(), words.end()), carl);
}

// The shipped decoys go in beside the contacts, but not one a phone from a
// contact's name: it would take that contact's own callers.
TEST_F(NameDiallingWithRecogniser, LeavesOutTheDecoyAPhoneFromAContactsName) {
    SetContacts({{"lisa", "Lisa"}, {"bob", "Bob Berg"}});
    ResetDiagLog();
    SwitchDomain();
    ASSERT_EQ(g_nGrammar, 1);
    const std::string log = g_szPendingLog;
    const std::size_t at = log.find("Decoys:");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at) + " ";
    EXPECT_EQ(line.find(" pisa "), std::string::npos) << line;  // Lisa with /p/ for /l/
    for (const char* kept : {" tibia ", " krista ", " bloem "})
        EXPECT_NE(line.find(kept), std::string::npos) << line;
}

TEST_F(NameDiallingWithRecogniser, PickBestResultTakesTheLastCountingWordAboveTheFloor) {
    SwitchDomain();
    ASSERT_EQ(g_nGrammar, 1);
    // An utterance of 40 frames, so that the rule divides by a known count.
    std::vector<float> frame(kFeatureFrameSize, 0.0f);
    const float* frames[] = {frame.data()};
    for (int t = 0; t < 40; ++t) ViteFsnTxCnBmA(frames, 1, t == 0);
    const int n_frames = GetUttFrameNum();
    ASSERT_GT(n_frames, 0);
    const int filler = GetVocSize() - 1;

    char bob[] = "Bob Berg", carl[] = "Carl Clausen", hash[] = "#", empty[] = "";
    struct Word {
        int id;
        char* label;
    };
    struct Case {
        const char* what;
        std::vector<Word> words;  // word 0 is the last spoken
        std::vector<int> sem;     // counting words, in spoken order
        float per_frame;
        const char* expected;
    } cases[] = {
        {"one name", {{0, bob}}, {0}, -3.0f, "Bob Berg"},
        {"the last counting word, not the first nor word 0",
         {{filler, hash}, {2, carl}, {0, bob}},
         {2, 1},
         -3.0f,
         "Carl Clausen"},
        {"no counting word: word 0", {{2, carl}, {0, bob}}, {}, -3.0f, "Carl Clausen"},
        // The rule itself takes the filler's label; the dialogue refuses it.
        {"nothing but the filler", {{filler, hash}}, {}, -3.0f, "#"},
        {"just above the floor", {{0, bob}}, {0}, -9.9f, "Bob Berg"},
        {"on the floor", {{0, bob}}, {0}, -10.0f, "JIT"},
        {"below the floor", {{0, bob}}, {0}, -25.0f, "JIT"},
        {"an empty label", {{0, empty}}, {0}, -3.0f, "JIT"},
        {"no label", {{0, nullptr}}, {0}, -3.0f, "JIT"},
    };
    for (const auto& c : cases) {
        NBestEntry h{};
        h.score = c.per_frame * static_cast<float>(n_frames);
        h.nW = static_cast<uint16_t>(c.words.size());
        for (size_t k = 0; k < c.words.size(); ++k) {
            h.word[k] = static_cast<uint16_t>(c.words[k].id);
            h.label[k] = c.words[k].label;
        }
        h.nSem = static_cast<uint16_t>(c.sem.size());
        for (size_t k = 0; k < c.sem.size(); ++k) h.semIdx[k] = static_cast<uint16_t>(c.sem[k]);
        NBestEntry* entries[] = {&h};
        char result[kAsrResultBytes] = "previous";
        ResetDiagLog();
        PickBestResult(entries, 1, result);
        EXPECT_STREQ(result, c.expected) << c.what;
        const std::string log = g_szPendingLog;
        EXPECT_NE(log.find("******* Top0("), std::string::npos) << c.what;
        EXPECT_EQ(log.find("******* <"), std::strcmp(c.expected, "JIT") == 0
                                             ? std::string::npos
                                             : log.find(std::string("******* <") + c.expected))
            << c.what;
    }
}

TEST_F(NameDiallingWithRecogniser, ARecordingNamesNobodyWhenRefusedOrOnlyTheFiller) {
    SwitchDomain();
    ASSERT_EQ(g_nGrammar, 1);
    const int filler = GetVocSize() - 1;
    char bob[] = "Bob Berg", hash[] = "#";
    NBestEntry name{}, noise{};
    name.nW = 1;
    name.label[0] = bob;
    name.nSem = 1;
    noise.nW = 1;
    noise.word[0] = static_cast<uint16_t>(filler);
    noise.label[0] = hash;
    struct Case {
        const char* what;
        NBestEntry* best;
        int count, accepted;
        const char* expected;
    } cases[] = {
        {"accepted", &name, 1, 1, "Bob Berg"},
        {"refused by the confidence rule", &name, 1, 0, "JIT"},
        {"no hypothesis", &name, 0, 0, "JIT"},
        {"nothing but the filler", &noise, 1, 1, "JIT"},
    };
    for (const auto& c : cases) {
        NBestEntry* entries[] = {c.best};
        char result[kAsrResultBytes] = "Carl Clausen";  // the previous recording's
        TakeRecognitionResult(entries, c.count, c.accepted, result);
        EXPECT_STREQ(result, c.expected) << c.what;
    }
}

TEST_F(NameDiallingTest, EveryContactWithANameGetsItsVocabularyText) {
    const std::string forty(40, 'x');
    g_nContacts = 3;
    g_ppszContactHandle[0].Set("nameless");
    g_ppszContactName[0].Reset();
    g_ppszContactHandle[1].Set("blank");
    g_ppszContactName[1].Set("");
    g_ppszContactPron[1].Reset();
    g_ppszContactHandle[2].Set("long");
    g_ppszContactName[2].Set(forty);
    ResetDiagLog();
    BuildContactPron();
    // No full or display name: the Skype name stands in.
    EXPECT_EQ(g_ppszContactName[0].Get(), "nameless");
    ASSERT_TRUE(g_ppszContactPron[0].Get().has_value());
    EXPECT_EQ(g_ppszContactPron[0].Get()->front(), '(');
    // An empty name gets no text.
    EXPECT_TRUE(g_ppszContactPron[1].IsNull());
    // A long name is cut in the table itself.
    EXPECT_EQ(g_ppszContactName[2].Get(), forty.substr(0, 32));
    const std::string log = g_szPendingLog;
    EXPECT_NE(log.find("nameless<" + *g_ppszContactPron[0].Get() + ">: nameless\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nnMaxContactName: 32\nnMaxContactNamePhone: "), std::string::npos) << log;
    EXPECT_EQ(log.find("blank"), std::string::npos) << log;
}

TEST_F(NameDiallingTest, PickBestResultLeavesTheResultWithoutClassInformation) {
    ASSERT_FALSE(HasClassInfo());  // no recogniser loaded
    NBestEntry h{};
    char bob[] = "Bob Berg";
    h.nW = 1;
    h.label[0] = bob;
    NBestEntry* entries[] = {&h};
    char result[kAsrResultBytes] = "previous";
    PickBestResult(entries, 1, result);
    EXPECT_STREQ(result, "previous");
    EXPECT_NE(std::string(g_szPendingLog).find("No class info\n"), std::string::npos);
}

TEST_F(NameDiallingTest, NamesakesAreShownAndCalledAsTheSameContact) {
    ConfirmRecognizedName("Ann Lee");
    EXPECT_EQ(g_szFocusName.Get(), "Ann Lee");
    EXPECT_EQ(g_szTargetHandle.Get(), "ann2");
    g_szTargetHandle.Clear();
    CallContactByName("Ann Lee");
    EXPECT_EQ(g_szTargetHandle.Get(), "ann2");
    EXPECT_EQ(g_bTransfer, 1);
}

// What is said after a recognition (no speech thread: each prompt is logged
// as "\n<text>=>").
TEST_F(NameDiallingTest, ARecognisedNameIsAnnouncedAsWrittenOrInTheUsersWords) {
    struct Case {
        const char* what;
        const char* name;
        const char* custom;  // <Prompt_NameRecognized>, or none
        const char* said;    // nullptr: nothing
    } cases[] = {
        {"a contact", "Carl Clausen", nullptr, "\nCarl Clausen=>"},
        {"nobody's name", "Zed", nullptr, nullptr},
        {"custom, a contact", "Carl Clausen", "Calling %RECOGNIZED%.", "\nCalling Carl Clausen.=>"},
        {"custom, nobody's name", "Zed", "Calling %RECOGNIZED%.", "\nCalling Zed.=>"},
    };
    for (const auto& c : cases) {
        g_bCustomPrompts = c.custom ? 1 : 0;
        g_aCustomPrompts[kPromptNameRecognized] =
            c.custom ? std::optional<std::string>(c.custom) : std::nullopt;
        g_szFocusName.Clear();
        ResetDiagLog();
        ConfirmRecognizedName(c.name);
        const std::string log = g_szPendingLog;
        if (c.said)
            EXPECT_NE(log.find(c.said), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log.find("=>"), std::string::npos) << c.what << ": " << log;
        // Only a contact is shown in the client's list.
        EXPECT_EQ(g_szFocusName.Get(), std::strcmp(c.name, "Zed") ? c.name : "") << c.what;
    }
    g_bCustomPrompts = 0;
    g_aCustomPrompts[kPromptNameRecognized].reset();
}

TEST_F(NameDiallingTest, TheCallLogNamesEveryNamesakeAndTheOneCalled) {
    CallContactByName("Ann Lee");
    const std::string log = g_szPendingLog;
    EXPECT_NE(log.find("<Ann Lee>: ann1"), std::string::npos) << log;
    EXPECT_NE(log.find("<Ann Lee>: ann2"), std::string::npos) << log;
    EXPECT_NE(log.find("calling ann2"), std::string::npos) << log;
    EXPECT_EQ(log.find("bob"), std::string::npos) << log;
}

TEST_F(NameDiallingTest, ANewCallStartsWithTheFirstAttempt) {
    g_nCallSerial = 7;
    dialogue::BeginSession();
    NameNotRecognised();
    ASSERT_EQ(NameDiallingAttempt(), 1);
    dialogue::BeginSession();  // back at the top within the same call: the count goes on
    EXPECT_EQ(NameDiallingAttempt(), 1);
    g_nCallSerial = 8;
    dialogue::BeginSession();
    EXPECT_EQ(NameDiallingAttempt(), 0);
}

TEST_F(NameDiallingTest, ANewCallPairsNoKeyWithAReportOfTheLastCall) {
    const auto t0 = std::chrono::steady_clock::now();
    g_nCallSerial = 11;
    dialogue::BeginSession();
    EXPECT_EQ(TakeKeyReport('5', KeySource::kDetector, t0).bNew, 1);
    g_nCallSerial = 12;
    dialogue::BeginSession();
    // Within the pairing window, but the new caller's own press.
    EXPECT_EQ(
        TakeKeyReport('5', KeySource::kNotification, t0 + std::chrono::milliseconds(100)).bNew, 1);
    ResetKeyPresses();
}

}  // namespace
