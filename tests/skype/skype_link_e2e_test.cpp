// The attendant's Skype link (API thread, parser, commands and waits) against a
// skypesim process running a scenario, each test in a private runtime folder.
#include "sim_process.h"
#include "skype/supervisor/supervisor.h"

TEST_F(SkypeLinkE2E, StartUpQueriesFillProfileContactsAndVersion) {
    StartSim(R"(user alice "Alice Andersen"
profile phone_home +4722000000
profile mood_text "Out Tellbox:1234567Welcome to my phone"
contact bob "Bob Berg" "Bobby"
contact wang "王小明"
contact eve ""
version 10.0
wait attached
expect command "get skypeversion"
)");
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get currentuserhandle"), 1) << SimOutput();
    EXPECT_EQ(g_szUserHandle.Get(), "alice");
    SendSkypeCommandWait("#KESTA get user alice fullname");
    SendSkypeCommandWait("#KESTA get profile phone_home");
    SendSkypeCommandWait("#KESTA get profile mood_text");
    EXPECT_EQ(g_szUserFullName.Get(), "Alice Andersen");
    EXPECT_EQ(g_szPhoneHome.Get(), "+4722000000");
    EXPECT_EQ(g_szMoodGreeting.Get(), "Welcome to my phone");
    ASSERT_EQ(SendSkypeCommandWait("#KESTA_CONTACT search friends"), 1);
    ASSERT_EQ(g_nContactHandles, 3);
    for (int pass = 0; pass < 2; ++pass) {
        g_nContacts = 0;
        for (int i = 0; i < g_nContactHandles; ++i)
            SendSkypeCommandWaitF("#KESTA_NAME get user %s %s",
                                  g_ppszContactHandle[i].Get()->c_str(),
                                  pass == 0 ? "fullname" : "displayname");
    }
    EXPECT_EQ(g_nContacts, 3);
    EXPECT_EQ(g_ppszContactName[0].Get(), "Bobby");
    EXPECT_EQ(g_ppszContactName[1].Get(), "\xa4\xfd\xa4\x70\xa9\xfa");  // Big5 of the UTF-8 name
    EXPECT_TRUE(g_ppszContactName[2].IsNull());
    // The contact list's keyboard stand-in reports the focused contact before its reply.
    SendSkypeCommand("#KESTA open contacts");
    EXPECT_EQ(SendSkypeCommandWait("#KESTA contacts_key type BOB"), 1);
    EXPECT_EQ(g_szFocusedContact.Get(), "bob");
    SendSkypeCommandWait("#KESTA contacts_key down");
    EXPECT_EQ(g_szFocusedContact.Get(), "wang");
    SendSkypeCommandWait("#KESTA contacts_key down");
    EXPECT_EQ(g_szFocusedContact.Get(), "eve");
    g_szFocusedContact.Clear();
    SendSkypeCommandWait("#KESTA contacts_key down");
    EXPECT_TRUE(g_szFocusedContact.Empty());  // past the end of the list
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get skypeversion"), 1);
    EXPECT_EQ(g_bSkypeUiKeys, 1);
    EXPECT_EQ(g_bSkypeSms, 1);  // 10.0 is newer than 2.5
    EXPECT_EQ(SimExit(), 0) << SimOutput();
    EXPECT_NE(ReadAll("log/log(alice).txt").find(" SKYPEVERSION 10.0 "), std::string::npos);
}

TEST_F(SkypeLinkE2E, CallKeysChatVoicemailAndSms) {
    StartSim(R"(user alice "Alice"
voicemail bob "Bob Berg" 1159996000 UNPLAYED keys 1
voicemail carl "" 1159990000 PLAYED keys 2
wait attached
call +4798765432
wait status INPROGRESS
chat "7"
expect command "get message"
expect command "body"
wait 1
key 5
chat from eve "3"
expect command "partner_handle"
expect no-command "get message" 1
expect command "alter SMS"
expect sms "+4790000000 Tellbox: test"
hangup
)",
             {"--dtmf-notify"});
    g_bWaitKey = 1;
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    SendSkypeCommandWait("#KESTA get currentuserhandle");
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("RINGING"); })) << SimOutput();
    std::string call = g_szCallId.Get();
    SendSkypeCommandWaitF("#KESTA get call %s type", call.c_str());
    EXPECT_EQ(g_szCallType.Get(), "INCOMING_PSTN");
    SendSkypeCommandWaitF("#KESTA get call %s partner_handle", call.c_str());
    EXPECT_EQ(g_szPartnerHandle.Get(), "+4798765432");
    SendSkypeCommandWait("#KESTA_GET get audio_in");
    SendSkypeCommandWait("#KESTA_GET get audio_out");
    EXPECT_EQ(g_szSavedAudioIn.Get(), "Default Microphone");
    EXPECT_EQ(g_szSavedAudioOut.Get(), "Default Speakers");
    SendSkypeCommandWait("#KESTA set audio_in Sorvinta Virtual Cable 2");
    SendSkypeCommandWaitF("#KESTA set call %s status inprogress", call.c_str());
    EXPECT_EQ(g_szCallStatus.Get(), "INPROGRESS");

    // The caller's chat message "7" reaches the menu through its two follow-up replies.
    ASSERT_TRUE(Eventually([] { return g_nKey == 7; })) << SimOutput();
    // A keypad tone also arrives as a DTMF notification.
    ASSERT_TRUE(Eventually([] { return g_nKey == 5; })) << SimOutput();

    g_nVoicemails = 0;
    ASSERT_EQ(SendSkypeCommandWait("#KESTA_VM_SEARCH search voicemails"), 1);
    ASSERT_EQ(g_nVoicemails, 2);
    for (int i = 0; i < 2; ++i)
        SendSkypeCommandWaitF("#KESTA_VM_STATUS get voicemail %s status",
                              g_aszVmId[i].Get().c_str());
    EXPECT_EQ(g_aszVmStatus[0].Get(), "UNPLAYED");
    EXPECT_EQ(g_aszVmStatus[1].Get(), "PLAYED");
    std::string vm = g_aszVmId[0].Get();
    SendSkypeCommandWaitF("#KESTA_VM_PARTNER_DISPNAME get voicemail %s partner_dispname",
                          vm.c_str());
    SendSkypeCommandWaitF("#KESTA_VM_TIMESTAMP get voicemail %s timestamp", vm.c_str());
    EXPECT_EQ(g_szVmPartnerName.Get(), "Bob Berg");
    EXPECT_EQ(g_szVmTimestamp.Get(), "1159996000");
    SendSkypeCommandWaitF("#KESTA open voicemail %s ", vm.c_str());
    ASSERT_TRUE(Eventually([] { return g_aszVmStatus[0].Equals("PLAYED"); })) << SimOutput();
    EXPECT_EQ(g_bVmPlaying, 1);

    g_szPhoneMobile.Set("+4790000000");
    SendSkypeCommandWait("#KESTA_VM_SMS create SMS outgoing +4790000000");
    std::string sms = g_szSmsId.Get();
    EXPECT_EQ(g_szSmsStatus.Get(), "COMPOSING");
    SendSkypeCommandWaitF("#KESTA_VM_SMS set SMS %s body Tellbox: test", sms.c_str());
    SendSkypeCommandWaitF("#KESTA_VM_SMS alter SMS %s send", sms.c_str());

    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("FINISHED"); })) << SimOutput();
    EXPECT_EQ(SimExit(), 0) << SimOutput();
    EXPECT_EQ(ReadAll(dir_ / "sms.txt"), "+4790000000\tTellbox: test\n");
    EXPECT_EQ(g_nKey, 5);  // a chat message from someone else is never input
    EXPECT_TRUE(fs::exists(dir_ / ("call-" + call + ".wav")));
}

TEST_F(SkypeLinkE2E, ApplicationWaitsForAuthorisationAndSurvivesAClientRestart) {
    StartSim(R"(wait 0.3
grant
wait attached
wait 1
restart
grant
wait attached
expect command "after restart"
wait 1
)",
             {"--authorise", "manual"});
    StartApi();
    // Status 1 (waiting for the user) leaves the program unattached until granted.
    ASSERT_TRUE(Attached()) << SimOutput();
    SkypeWnd first = g_hSkypeApiWnd;
    // The client goes away (its window is forgotten) and "client available" re-attaches.
    ASSERT_TRUE(Eventually([&] {
        SendSkypeCommand("#KESTA after restart");
        return g_hSkypeApiWnd != 0 && g_hSkypeApiWnd != first;
    })) << SimOutput();
    EXPECT_EQ(SimExit(), 0) << SimOutput();
    // Its exit closes the connection: the window is forgotten without a send.
    EXPECT_TRUE(Eventually([] { return g_hSkypeApiWnd == 0; }));
}

TEST_F(SkypeLinkE2E, WaitEndsWhenTheClientExitsAndAFailedScenarioIsReported) {
    StartSim("wait attached\nexpect command \"never sent\" 1\n");
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    SetSkypeReplyTimeout(60s);
    // skypesim exits (its expectation fails) while we wait for a reply that never comes.
    EXPECT_EQ(SendSkypeCommandWait("#KESTA_UNKNOWN_ID wait for me"), 1);  // ERROR reply
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SimExit(), 1);
    EXPECT_NE(SimOutput().find("scenario.txt:2: no command containing \"never sent\""),
              std::string::npos);
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get skypeversion"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(g_hSkypeApiWnd, 0u);
}

TEST_F(SkypeLinkE2E, PlacedCallsRingAnswerRefuseAndJoinTheCaller) {
    StartSim(R"(party bob answer after 0.5 keys 9
party carl refuse after 0.3
wait attached
call +4798765432
wait status INPROGRESS
wait status ONHOLD
expect command "call carl"
expect command "call bob"
wait placed INPROGRESS 10
expect command "join_conference $placed"
expect command "set call $call status inprogress"
wait 0.3
party-hangup
expect command "set call $call status finished"
)");
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("RINGING"); })) << SimOutput();
    std::string answered = g_szCallId.Get();
    SendSkypeCommandWaitF("#KESTA set call %s status inprogress", answered.c_str());
    SendSkypeCommandWaitF("#KESTA set call %s status onhold", answered.c_str());
    EXPECT_EQ(g_szCallStatus.Get(), "ONHOLD");

    // A refusing party: the placed call fails.
    SendSkypeCommandWait("#KESTA call carl");
    std::string refused = g_szCallId.Get();
    EXPECT_NE(refused, answered);
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("FAILED"); })) << SimOutput();
    EXPECT_EQ(g_szCallId.Get(), refused);

    // An answering party rings first, then answers; the caller is joined to it.
    // The ringing lasts only 0.5 s, so it is checked in the client's record of
    // notifications: a busy machine may not let us look at the status in time.
    SendSkypeCommandWait("#KESTA call bob");
    std::string placed = g_szCallId.Get();
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("INPROGRESS"); })) << SimOutput();
    {
        const std::string out = SimOutput();
        const size_t ringing = out.find("\n=> CALL " + placed + " STATUS RINGING\n");
        EXPECT_NE(ringing, std::string::npos) << out;
        EXPECT_LT(ringing, out.find("\n=> CALL " + placed + " STATUS INPROGRESS\n")) << out;
    }
    SendSkypeCommandWaitF("#KESTA set call %s join_conference %s", answered.c_str(),
                          placed.c_str());
    SendSkypeCommandWaitF("#KESTA set call %s status inprogress", answered.c_str());
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("FINISHED"); })) << SimOutput();
    EXPECT_EQ(g_szCallId.Get(), placed);  // the called party hung up
    SendSkypeCommandWaitF("#KESTA set call %s status finished", answered.c_str());
    EXPECT_EQ(SimExit(), 0) << SimOutput();
    // Answering, holding, resuming and ending also come as notifications, not only
    // as the command's reply.
    for (const char* status : {"INPROGRESS", "ONHOLD", "FINISHED"})
        EXPECT_NE(SimOutput().find("\n=> CALL " + answered + " STATUS " + status + "\n"),
                  std::string::npos)
            << status << "\n"
            << SimOutput();
}

TEST_F(SkypeLinkE2E, AStatusWaitCountsAStatusThatWasPassedBeforeItsLine) {
    // The hold and the resume both happen while the scenario is still sleeping.
    StartSim(R"(wait attached
call +4798765432
wait 1.5
wait status ONHOLD 3
wait status INPROGRESS 3
)");
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("RINGING"); })) << SimOutput();
    std::string call = g_szCallId.Get();
    for (const char* status : {"inprogress", "onhold", "inprogress"})
        SendSkypeCommandWaitF("#KESTA set call %s status %s", call.c_str(), status);
    EXPECT_EQ(SimExit(), 0) << SimOutput();
}

TEST_F(SkypeLinkE2E, ASignalEndsEveryKindOfScenarioWaitAtOnce) {
    const std::pair<const char*, int> cases[] = {
        {"wait 60", SIGTERM},
        {"wait attached 60", SIGINT},
        {"wait status INPROGRESS 60", SIGTERM},
        {"wait silence 1 60", SIGTERM},
        {"expect no-command \"zz\" 60", SIGINT},
        {"expect command \"zz\" 60", SIGTERM},
    };
    for (const auto& [wait, sig] : cases) {
        StartSim(std::string("print ready\n") + wait + "\nprint done\n");
        ASSERT_TRUE(Eventually([&] { return SimOutput().find("ready") != std::string::npos; }))
            << wait;
        ::kill(sim_.pid(), sig);
        EXPECT_EQ(SimExit(5s), 128 + sig) << wait << "\n" << SimOutput();
        EXPECT_NE(SimOutput().find("interrupted"), std::string::npos) << wait;
        EXPECT_EQ(SimOutput().find("done"), std::string::npos) << wait;
        sim_.Kill();
    }
}

// Selecting a contact in the client's list: by its typed name where the client
// takes typing, else (and when typing finds nobody) by walking the list down,
// then up, until the target or both ends of the list.
TEST_F(SkypeLinkE2E, FocusContactTypesTheNameOrWalksTheListBothWays) {
    StartSim(R"(contact bob "Bob Berg"
contact carl "Carl Clausen"
contact dina "Dina Dahl"
wait attached
expect command "focusing done" 60
)");
    g_szUserHandle.Set("alice");
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    struct Case {
        int ui_keys;
        const char *name, *handle;
        const char* done;  // what the log says, nullptr when nobody was found
        int typed, arrows;
    } cases[] = {
        {1, "Dina Dahl", "dina", "[done2]\n", 1, 0},
        // A client older than 2.0 takes no typing; each search starts above
        // the list's top (the list was just opened): down, up, then down again.
        {0, "Bob Berg", "bob", "[done]\n", 0, 1},
        {0, "Carl Clausen", "carl", "[done]\n", 0, 4},
        // Typing finds nobody and leaves the selection past the end: down,
        // up, down to the end, then up to the target...
        {1, "Robert", "carl", "[done]\n", 1, 5},
        // ...or up past the top, where the search gives up.
        {1, "Zed", "zed", nullptr, 1, 7},
    };
    const std::string log_path = "log/log(alice).txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_bSkypeUiKeys = c.ui_keys;
        SetFocusTarget(c.name, c.handle);
        const std::size_t log_from = ReadAll(log_path).size();
        const std::size_t out_from = SimOutput().size();
        FocusContact();
        EXPECT_TRUE(g_szFocusName.Empty());
        const std::string log = ReadAll(log_path).substr(log_from);
        const std::string out = SimOutput().substr(out_from);
        auto count = [&](const std::string& what) {
            int n = 0;
            for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_NE(log.find("\nfocus contact... "), std::string::npos) << log;
        if (c.done) {
            EXPECT_NE(log.find(c.done), std::string::npos) << log;
            EXPECT_EQ(g_szFocusedContact.Get(), c.handle);
        } else {
            EXPECT_EQ(log.find("[done"), std::string::npos) << log;
        }
        EXPECT_EQ(count("<= #KESTA contacts_key type"), c.typed) << out;
        EXPECT_EQ(count("<= #KESTA contacts_key down") + count("<= #KESTA contacts_key up"),
                  c.arrows)
            << out;
    }
    SendSkypeCommand("#KESTA focusing done");
    EXPECT_EQ(SimExit(), 0) << SimOutput();
}
