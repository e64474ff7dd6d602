// Replies and notifications parsed into the shared state, as tables of cases.
#include <functional>
#include <string>
#include <vector>

#include "log_dir.h"
#include "shell/message_box.h"
#include "skype/key_routing.h"
#include "skype/skype_api.h"
#include "skype/skype_parser.h"

namespace {

using Getter = std::function<std::string()>;

class ParserTest : public LogDirTest {};

std::vector<std::string> g_boxes;
int g_sms_controls_disabled = 0;

void InstallHooks() {
    g_boxes.clear();
    g_sms_controls_disabled = 0;
    SetMessageBoxPresenter([](const char* text, const char* title) {
        g_boxes.push_back(std::string(title) + "|" + text);
        return 1;
    });
    SkypeUiHooks hooks;
    hooks.disable_sms_controls = [] { ++g_sms_controls_disabled; };
    SetSkypeUiHooks(hooks);
}

}  // namespace

TEST_F(ParserTest, SingleValueReplies) {
    struct Case {
        const char* text;
        Getter get;
        std::string expected;
    } cases[] = {
        {"#KESTA PROFILE PHONE_HOME +4712345", [] { return g_szPhoneHome.Get(); }, "+4712345"},
        {"#KESTA PROFILE PHONE_OFFICE 555 12", [] { return g_szPhoneOffice.Get(); }, "555 12"},
        {"#KESTA PROFILE PHONE_MOBILE 999", [] { return g_szPhoneMobile.Get(); }, "999"},
        {"#KESTA PROFILE TIMEZONE 90000", [] { return g_szTimezone.Get(); }, "90000"},
        {"#KESTA CALL 57 STATUS RINGING", [] { return g_szCallId.Get(); }, "57"},
        {"#KESTA CALL 57 STATUS RINGING", [] { return g_szCallStatus.Get(); }, "RINGING"},
        {"#kesta CALL 58 STATUS INPROGRESS", [] { return g_szCallStatus.Get(); }, "INPROGRESS"},
        {"#KESTA CALL 1234567890123456789 STATUS X", [] { return g_szCallId.Get(); },
         "123456789012345"},
        {"#KESTA CALL 57 TYPE INCOMING_PSTN", [] { return g_szCallType.Get(); }, "INCOMING_PSTN"},
        {"#KESTA CALL 57 PARTNER_HANDLE +4798765", [] { return g_szPartnerHandle.Get(); },
         "+4798765"},
        {"#KESTA CURRENTUSERHANDLE bob", [] { return g_szUserHandle.Get(); }, "bob"},
        {"#KESTA CURRENTUSERHANDLE ", [] { return g_szUserHandle.Get(); }, "alice"},
        {"#KESTA_GET AUDIO_IN Built-in Mic", [] { return g_szSavedAudioIn.Get(); }, "Built-in Mic"},
        {"#KESTA_GET AUDIO_OUT ", [] { return g_szSavedAudioOut.Get(); }, "old"},
        {"#KESTA PROFILE MOOD_TEXT Away Tellbox:[greet]Welcome home",
         [] { return g_szMoodGreeting.Get(); }, "Welcome home"},
        {"#KESTA PROFILE MOOD_TEXT Tellbox:", [] { return g_szMoodGreeting.Get(); }, ""},
        {"#KESTA PROFILE MOOD_TEXT Gone fishing", [] { return g_szMoodGreeting.Get(); }, ""},
        {"#KESTA_VM_SMS SMS 77 STATUS COMPOSING", [] { return g_szSmsId.Get(); }, "77"},
        {"#KESTA_VM_SMS SMS 77 STATUS COMPOSING", [] { return g_szSmsStatus.Get(); }, "COMPOSING"},
        {"#KESTA_VM_SMS SMS 78 BODY hi", [] { return g_szSmsId.Get(); }, ""},
        {"CALL 59 STATUS FINISHED", [] { return g_szCallId.Get(); }, "59"},
        {"CALL 59 STATUS FINISHED", [] { return g_szCallStatus.Get(); }, "FINISHED"},
        {"CALLSTATUS", [] { return g_szCallId.Get(); }, ""},
        {"#KESTA CALL STATUS", [] { return g_szCallId.Get(); }, ""},
    };
    for (const auto& c : cases) {
        ResetSharedState();
        g_szUserHandle.Set("alice");
        g_szSavedAudioOut.Set("old");
        g_bReplyArrived = 0;
        ParseSkypeMessage(c.text);
        EXPECT_EQ(c.get(), c.expected) << c.text;
        bool is_reply = std::string(c.text).starts_with("#");
        EXPECT_EQ(g_bReplyArrived, is_reply ? 1 : 0) << c.text;
    }
    ParseSkypeMessage("#KESTA PROFILE MOOD_TEXT x Tellbox:1234567Hi %s");
    EXPECT_NE(Log().find("\nTellbox:Hi %s\n"), std::string::npos);
}

TEST_F(ParserTest, ReplyMatchingNothingStillCountsAsReply) {
    g_bReplyArrived = 0;
    ParseSkypeMessage("#KESTA_VM_TYPE no companion");
    EXPECT_EQ(g_bReplyArrived, 1);
    EXPECT_TRUE(g_szVmType.Empty());
    g_bReplyArrived = 0;
    ParseSkypeMessage("#KEST");  // too short to carry the id: a notification
    EXPECT_EQ(g_bReplyArrived, 0);
}

TEST_F(ParserTest, VersionDecidesUiKeysAndSms) {
    struct Case {
        const char* version;
        int ui_keys, sms;
    } cases[] = {
        {"2.0.0.81", 1, 0},
        {"2.5.0.82", 1, 1},
        {"10.0", 1, 1},
        {"1.4.0.84", 0, 0},
        {"2.10", 1, 1},
        {"", 0, 0},
        {"3", 1, 1},
        // Exactly at each threshold, and just below it.
        {"2.0", 1, 0},
        {"2.5", 1, 1},
        {"1.9.9", 0, 0},
        {"2.4.99", 1, 0},
    };
    for (const auto& c : cases) {
        ResetSharedState();
        g_szUserHandle.Set("alice");
        InstallHooks();
        g_bSmsNotify = 1;
        ParseSkypeMessage((std::string("#KESTA SKYPEVERSION ") + c.version).c_str());
        SCOPED_TRACE(c.version);
        EXPECT_EQ(g_bSkypeUiKeys, c.ui_keys);
        EXPECT_EQ(g_bSkypeSms, c.sms);
        EXPECT_EQ(g_bSmsNotify, c.sms);
        EXPECT_EQ(g_sms_controls_disabled, 1 - c.sms);
    }
    EXPECT_LT(CompareSkypeVersions("2.0", "2.5"), 0);
    EXPECT_EQ(CompareSkypeVersions("2.5", "2.5.0.0"), 0);
    EXPECT_GT(CompareSkypeVersions("10.0", "2.5"), 0);
    EXPECT_GT(CompareSkypeVersions("99999999999999999999.1", "2"), 0);
    EXPECT_NE(Log().find(" SKYPEVERSION 3 "), std::string::npos);
}

TEST_F(ParserTest, ContactsAndTheirNames) {
    InstallHooks();
    ParseSkypeMessage("#KESTA_CONTACT USERS carl, dina,eve  fred");
    ASSERT_EQ(g_nContactHandles, 4);
    EXPECT_EQ(g_ppszContactHandle[2].Get(), "eve");
    g_szPartnerHandle.Set("bob");
    struct Step {
        const char* text;
    } steps[] = {
        {"#KESTA USER alice FULLNAME Alice Smith"},  // the user
        {"#KESTA USER bob FULLNAME "},               // the caller, no name
        {"#KESTA_NAME USER carl FULLNAME Carl \xa4\xa4"},
        {"#KESTA_NAME USER dina FULLNAME "},
        {"#KESTA_NAME USER eve FULLNAME Eve"},
        {"#KESTA_NAME USER fred FULLNAME "},
    };
    for (const auto& s : steps) ParseSkypeMessage(s.text);
    EXPECT_EQ(g_szUserFullName.Get(), "Alice Smith");
    EXPECT_EQ(g_szPartnerName.Get(), "bob");
    EXPECT_EQ(g_nContacts, 4);
    g_nContacts = 0;
    for (const char* t :
         {"#KESTA_NAME USER carl DISPLAYNAME ", "#KESTA_NAME USER dina DISPLAYNAME Di",
          "#KESTA_NAME USER eve DISPLAYNAME Evie", "#KESTA_NAME USER fred DISPLAYNAME "})
        ParseSkypeMessage(t);
    EXPECT_EQ(g_nContacts, 4);
    EXPECT_EQ(g_ppszContactName[0].Get(), "Carl \xa4\xa4");
    EXPECT_EQ(g_ppszContactName[1].Get(), "Di");
    EXPECT_EQ(g_ppszContactName[2].Get(), "Evie");
    EXPECT_TRUE(g_ppszContactName[3].IsNull());  // neither name: null, still counted
    EXPECT_TRUE(g_boxes.empty());
}

TEST_F(ParserTest, ContactTableStopsAtItsCapacity) {
    InstallHooks();
    std::string list = "#KESTA_CONTACT USERS ";
    for (int i = 0; i < 1005; ++i) list += "u" + std::to_string(i) + ",";
    ParseSkypeMessage(list.c_str());
    EXPECT_EQ(g_nContactHandles, 1000);
    EXPECT_EQ(g_ppszContactHandle[999].Get(), "u999");
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0],
              "Message|\xc1\x6e\xb1\xb1\xbc\xb7\xb8\xb9\xb3\x73\xb5\xb8\xa4\x48\xbc\xc6"
              "\xa5\xd8\xa4\x57\xad\xad\xa1\x47"
              "1000");
    // More name replies than table entries never write past its end.
    g_nContacts = 998;
    for (int i = 0; i < 5; ++i) ParseSkypeMessage("#KESTA_NAME USER x FULLNAME X");
    EXPECT_EQ(g_nContacts, 1000);
}

TEST_F(ParserTest, VoicemailRepliesAndNotifications) {
    ParseSkypeMessage("#KESTA_VM_SEARCH VOICEMAILS 11, 12, 13");
    ASSERT_EQ(g_nVoicemails, 3);
    ParseSkypeMessage("#KESTA_VM_STATUS VOICEMAIL 12 STATUS UNPLAYED");
    EXPECT_EQ(g_aszVmStatus[1].Get(), "UNPLAYED");
    ParseSkypeMessage("#KESTA_VM_TYPE VOICEMAIL 12 TYPE INCOMING");
    ParseSkypeMessage("#KESTA_VM_PARTNER_HANDLE VOICEMAIL 12 PARTNER_HANDLE carl");
    ParseSkypeMessage("#KESTA_VM_PARTNER_DISPNAME VOICEMAIL 12 PARTNER_DISPNAME ");
    ParseSkypeMessage("#KESTA_VM_TIMESTAMP VOICEMAIL 12 TIMESTAMP 1159996000");
    EXPECT_EQ(g_szVmReplyId.Get(), "12");
    EXPECT_EQ(g_szVmType.Get(), "INCOMING");
    EXPECT_EQ(g_szVmPartnerHandle.Get(), "carl");
    EXPECT_EQ(g_szVmPartnerName.Get(), "");
    EXPECT_EQ(g_szVmTimestamp.Get(), "1159996000");
    EXPECT_NE(Log().find("\n<=*12:INCOMING(voicemail_type).\n<=*12:carl(voicemail_partner_handle)."
                         "\n<=*12:(voicemail_partner_dispname).\n<=*12:1159996000(voicemail_"
                         "timestamp)."),
              std::string::npos);

    // Notifications: a known id changes its entry; an unknown UNPLAYED one is queued
    // for SMS only while SMS notification is on.
    ParseSkypeMessage("VOICEMAIL 13 STATUS PLAYING");
    EXPECT_EQ(g_aszVmStatus[2].Get(), "PLAYING");
    EXPECT_EQ(g_bVmPlaying, 1);
    EXPECT_EQ(g_nNewVoicemails, 0);
    ParseSkypeMessage("VOICEMAIL 20 STATUS UNPLAYED");
    EXPECT_EQ(g_nNewVoicemails, 0);
    g_bSmsNotify = 1;
    ParseSkypeMessage("VOICEMAIL 21 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 22 STATUS DOWNLOADING");
    ParseSkypeMessage("VOICEMAIL 21 STATUS UNPLAYED");  // repeated: still one SMS
    ASSERT_EQ(g_nNewVoicemails, 1);
    EXPECT_EQ(g_aszNewVmId[0].Get(), "21");
    EXPECT_NE(Log().find("\nnew voicemail: 21\n"), std::string::npos);

    // A voicemail that came in during the refresh is listed before its status is
    // fetched (11); its notification is news. One whose status was fetched is not.
    ParseSkypeMessage("VOICEMAIL 12 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 13 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 11 STATUS UNPLAYED");
    ASSERT_EQ(g_nNewVoicemails, 2);
    EXPECT_EQ(g_aszNewVmId[1].Get(), "11");
    EXPECT_EQ(g_aszVmStatus[0].Get(), "UNPLAYED");

    // Their SMS went (the queue is empty again) and the list is not refreshed
    // yet: a repeat of their status sends no second one; a new voicemail does.
    g_nNewVoicemails = 0;
    ParseSkypeMessage("VOICEMAIL 21 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 11 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 23 STATUS UNPLAYED");
    ASSERT_EQ(g_nNewVoicemails, 1);
    EXPECT_EQ(g_aszNewVmId[0].Get(), "23");
    // The last 1000 ids are kept, across the wrap of their table: after 1000
    // more, the oldest of those and the newest two still send no second SMS.
    for (int i = 100; i < 100 + kMaxVoicemails; ++i) {
        g_nNewVoicemails = 0;
        ParseSkypeMessage(("VOICEMAIL " + std::to_string(i) + " STATUS UNPLAYED").c_str());
        ASSERT_EQ(g_nNewVoicemails, 1) << i;
    }
    g_nNewVoicemails = 0;
    ParseSkypeMessage("VOICEMAIL 100 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 1098 STATUS UNPLAYED");
    ParseSkypeMessage("VOICEMAIL 1099 STATUS UNPLAYED");
    EXPECT_EQ(g_nNewVoicemails, 0);
    // A voicemail that found the queue full is queued when its status repeats
    // after the queue drained.
    g_nNewVoicemails = kMaxVoicemails;
    ParseSkypeMessage("VOICEMAIL 5000 STATUS UNPLAYED");
    g_nNewVoicemails = 0;
    ParseSkypeMessage("VOICEMAIL 5000 STATUS UNPLAYED");
    ASSERT_EQ(g_nNewVoicemails, 1);
    EXPECT_EQ(g_aszNewVmId[0].Get(), "5000");

    // Search results past the table's end are dropped.
    g_nVoicemails = 0;
    std::string list = "#KESTA_VM_SEARCH VOICEMAILS ";
    for (int i = 0; i < 1010; ++i) list += std::to_string(i) + " ";
    ParseSkypeMessage(list.c_str());
    EXPECT_EQ(g_nVoicemails, 1000);
}

TEST_F(ParserTest, PinEntryIsMaskedInTheLogWithTheLineFormatsKept) {
    g_szPartnerHandle.Set("bob");
    g_bWaitPin = 1;
    ParseSkypeMessage("CALL 57 DTMF 5");
    OnDtmfKey('2');
    ParseSkypeMessage("MESSAGE 98 STATUS READ");
    ParseSkypeMessage("#KESTA MESSAGE 98 PARTNER_HANDLE bob");
    ParseSkypeMessage("#KESTA MESSAGE 98 BODY 46");
    EXPECT_EQ(g_szPinEntered.Get(), "5246");  // the keys themselves still count
    EXPECT_EQ(g_bWaitPin, 0);
    // Past the PIN, keys and chat show again.
    g_bWaitKey = 1;
    OnDtmfKey('9');
    ParseSkypeMessage("MESSAGE 97 STATUS READ");
    ParseSkypeMessage("#KESTA MESSAGE 97 PARTNER_HANDLE bob");
    ParseSkypeMessage("#KESTA MESSAGE 97 BODY 1");
    const std::string log = Log();
    EXPECT_NE(log.find(" DTMF * DTMF *"), std::string::npos) << log;
    EXPECT_NE(log.find("<=message_body\t\t**\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" DTMF 9"), std::string::npos) << log;
    EXPECT_NE(log.find("<=message_body\t\t1\n"), std::string::npos) << log;
    for (const char* secret : {"DTMF 5", "DTMF 2", "\t46"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST_F(ParserTest, KeypadFocusAndChatNotifications) {
    g_bWaitKey = 1;
    ParseSkypeMessage("CALL 57 DTMF 5");
    EXPECT_EQ(g_nKey, 5);
    EXPECT_EQ(g_bKeyPressed, 1);
    ParseSkypeMessage("CALL 57 DTMF");  // no key: nothing routed
    EXPECT_EQ(g_nKey, 5);
    OnDtmfKey('#');
    EXPECT_EQ(g_nKey, 11);
    EXPECT_NE(Log().find(" DTMF 5 DTMF DTMF #"), std::string::npos);

    g_szTargetHandle.Set("dina");
    ParseSkypeMessage("CONTACTS FOCUSED dina");
    EXPECT_EQ(g_szFocusedContact.Get(), "dina");
    ParseSkypeMessage("CONTACTS FOCUSED ");
    EXPECT_EQ(g_szFocusedContact.Get(), "dina");
    EXPECT_NE(Log().find("dina <-> dina.\n"), std::string::npos);

    // A chat message from the caller: its id lives until another notification.
    g_szPartnerHandle.Set("bob");
    g_nKey = 0;
    ParseSkypeMessage("MESSAGE 99 STATUS READ");
    EXPECT_EQ(g_szChatMsgId.Get(), "99");
    ParseSkypeMessage("CALL 57 STATUS INPROGRESS");
    EXPECT_EQ(g_szChatMsgId.Get(), "99");
    ParseSkypeMessage("#KESTA MESSAGE 99 PARTNER_HANDLE bob");
    EXPECT_EQ(g_szChatSender.Get(), "bob");
    ParseSkypeMessage("#KESTA MESSAGE 99 BODY 3");
    EXPECT_EQ(g_nKey, 3);
    EXPECT_EQ(g_szChatBody.Get(), "3");
    ParseSkypeMessage(("#KESTA MESSAGE 99 BODY " + std::string(1000, '7')).c_str());
    EXPECT_EQ(g_szChatBody.Get(), "3");  // 1000 characters or more: ignored
    ParseSkypeMessage("CONTACTS FOCUSED x");
    EXPECT_TRUE(g_szChatMsgId.Empty());
    ParseSkypeMessage("#KESTA MESSAGE 99 BODY 4");
    EXPECT_EQ(g_nKey, 3);  // the id is gone, so the body is not used
    EXPECT_NE(Log().find("\n<=message_id\t\t99\n<=message_sender\tbob\n<=message_body\t\t3\n"),
              std::string::npos);
}

// A value may hold another reply's key (a mood text, a name, a chat body); the
// earlier test in the table wins, so these fail when the order changes.
TEST_F(ParserTest, FirstMatchingReplyWins) {
    struct Case {
        const char* text;
        Getter winner;
        std::string expected;
        Getter loser;  // what the later test would have set; stays empty
    } cases[] = {
        {"#KESTA PROFILE MOOD_TEXT CALL 5 STATUS ok Tellbox:1234567Hi",
         [] { return g_szMoodGreeting.Get(); }, "Hi", [] { return g_szCallId.Get(); }},
        {"#KESTA_VM_PARTNER_HANDLE VOICEMAIL 12 PARTNER_HANDLE CALLCENTER",
         [] { return g_szPartnerHandle.Get(); }, "CALLCENTER",
         [] { return g_szVmPartnerHandle.Get(); }},
        {"#KESTA_NAME USER eve DISPLAYNAME FULLNAME fan",
         [] { return g_ppszContactName[0].Get().value_or("null"); }, "fan",
         [] { return std::string(); }},
        {"#KESTA_VM_PARTNER_DISPNAME VOICEMAIL 12 PARTNER_DISPNAME FULLNAME x",
         [] { return g_ppszContactName[0].Get().value_or("null"); }, "x",
         [] { return g_szVmPartnerName.Get(); }},
        {"#KESTA MESSAGE 99 BODY CALL 5 STATUS x", [] { return g_szCallId.Get(); }, "5",
         [] { return g_szChatBody.Get(); }},
        {"#KESTA MESSAGE 99 BODY MESSAGE 99 PARTNER_HANDLE x", [] { return g_szChatSender.Get(); },
         "x", [] { return g_szChatBody.Get(); }},
        {"#KESTA MESSAGE 99 BODY _GET AUDIO_IN mic", [] { return g_szChatBody.Get(); },
         "_GET AUDIO_IN mic", [] { return g_szSavedAudioIn.Get(); }},
        {"#KESTA_VM_SMS SMS 77 STATUS CALL", [] { return g_szCallStatus.Get(); }, "CALL",
         [] { return g_szSmsId.Get(); }},
    };
    for (const auto& c : cases) {
        ResetSharedState();
        g_szUserHandle.Set("alice");
        g_szChatMsgId.Set("99");
        ParseSkypeMessage(c.text);
        EXPECT_EQ(c.winner(), c.expected) << c.text;
        EXPECT_EQ(c.loser(), "") << c.text;
    }
}
