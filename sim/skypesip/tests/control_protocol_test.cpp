// The control connection's framing and JSON reading, on the texts baresip sends and on broken ones.
#include <gtest/gtest.h>

#include <fstream>

#include "baresip.h"
#include "sip_phone.h"
#include "testsupport/temp_dir.h"

namespace {

using skypesip::ParseJsonObject;
using skypesip::TakeNetstring;

TEST(ControlProtocol, NetstringsAreTakenWholeOrRefused) {
    struct Case {
        std::string in;
        int result;
        std::string frame, left;
    } cases[] = {
        {"5:hello,rest", 1, "hello", "rest"},
        {"0:,", 1, "", ""},
        {"5:hel", 0, "", "5:hel"},         // incomplete: wait for more
        {"12", 0, "", "12"},               // length still arriving
        {"5:helloX", -1, "", "5:helloX"},  // no comma where the frame ends
        {"x:abc,", -1, "", "x:abc,"},      // not a length
        {":abc,", -1, "", ":abc,"},
        {"9999999999:a", -1, "", "9999999999:a"},  // absurd length
    };
    for (const auto& c : cases) {
        std::string buffer = c.in, frame;
        EXPECT_EQ(TakeNetstring(&buffer, &frame), c.result) << c.in;
        if (c.result == 1) {
            EXPECT_EQ(frame, c.frame) << c.in;
        }
        EXPECT_EQ(buffer, c.left) << c.in;
    }
}

// After a framing error the stream goes on from the next frame, not from text inside the bad one.
TEST(ControlProtocol, AfterAFramingErrorTheNextFrameIsFound) {
    struct Case {
        std::string in, left;
    } cases[] = {
        {"5:{bad}X", ""},                                    // nothing after it
        {"5:{bad}X11:{\"event\":1},", "11:{\"event\":1},"},  // the next frame right after it
        {"5:{a1:b}X3:{}},", "3:{}},"},  // digits and colon but no object inside the bad one
        {"5:{bad}X1", "1"},             // a length still arriving
        {"5:{bad}X12:", "12:"},         // its colon just arrived
        {"5:{bad}X12:x", ""},           // a length but no object
        {"5:{bad}X12345678901:{", ""},  // no frame is that long
    };
    for (const auto& c : cases) {
        std::string buffer = c.in, frame;
        ASSERT_EQ(TakeNetstring(&buffer, &frame), -1) << c.in;
        skypesip::SkipToNextNetstring(&buffer);
        EXPECT_EQ(buffer, c.left) << c.in;
    }
    std::string buffer = "5:{bad}X11:{\"event\":1},", frame;
    ASSERT_EQ(TakeNetstring(&buffer, &frame), -1);
    skypesip::SkipToNextNetstring(&buffer);
    ASSERT_EQ(TakeNetstring(&buffer, &frame), 1);
    EXPECT_EQ(frame, "{\"event\":1}");
}

// Two sockets of the UA on one port are refused before any UA starts, saying which two.
TEST(ControlProtocol, AUserAgentWithTwoSocketsOnOnePortIsRefused) {
    struct Case {
        std::string ctrl, console, sip, error;
    } cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000", "127.0.0.1:7010", "control port and console port"},
        {"127.0.0.1:7010", "127.0.0.1:7001", "127.0.0.1:7010", "control port and SIP port"},
        {"127.0.0.1:7000", "127.0.0.1:7011", "127.0.0.1:7010", "console port and SIP TLS port"},
        {"127.0.0.1", "", "127.0.0.1:7010", "bad control address"},
        // Apart: the start goes on and fails only for want of a UA.
        {"127.0.0.1:7000", "127.0.0.1:7001", "127.0.0.1:7010", "exited at start"},
        {"127.0.0.1:7000", "", "127.0.0.1:7010", "exited at start"},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        skypesip::BaresipUa ua(nullptr, nullptr);
        skypesip::UaOptions o;
        o.binary = "/bin/false";
        o.dir = (dir.path() / "ua").string();
        o.ctrl_listen = c.ctrl;
        o.console_listen = c.console;
        o.config = "net_interface 127.0.0.1\nsip_listen " + c.sip + "\n";
        common::Status started = ua.Start(o);
        ASSERT_FALSE(started) << c.ctrl << " " << c.console << " " << c.sip;
        EXPECT_NE(started.error().message.find(c.error), std::string::npos)
            << started.error().message;
    }
}

// A call's dumps are taken out of the UA's naming by the second, oldest first, while the UA still
// writes them: a call starting in the same second then writes files of its own.
TEST(ControlProtocol, EachCallTakesItsOwnDumps) {
    testsupport::TempDir dir;
    const std::string folder = dir.path().string();
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder + "/" + name) << text;
    };
    auto read = [&](const std::string& name) { return testsupport::ReadFile(folder + "/" + name); };
    write("dump-2027-01-04-10-20-31-dec.wav", "second");
    write("dump-2027-01-04-10-20-31-enc.wav", "second sent");
    write("dump-2027-01-04-10-20-30-dec.wav", "first");
    write("dump-2027-01-04-10-20-30-enc.wav", "first sent");
    write("call7-dec.wav", "taken");
    // The UA has the first call's file open.
    std::ofstream open_by_ua(folder + "/dump-2027-01-04-10-20-30-dec.wav", std::ios::app);
    EXPECT_EQ(skypesip::ClaimDumps(folder, "call1"), folder + "/call1-dec.wav");
    open_by_ua << " and more" << std::flush;
    // The next call's audio starts in the same second: a new file, not the first call's.
    write("dump-2027-01-04-10-20-30-dec.wav", "third");
    EXPECT_EQ(read("call1-dec.wav"), "first and more");
    EXPECT_EQ(read("call1-enc.wav"), "first sent");
    EXPECT_EQ(skypesip::ClaimDumps(folder, "call2"), folder + "/call2-dec.wav");
    EXPECT_EQ(read("call2-dec.wav"), "third");
    EXPECT_EQ(skypesip::ClaimDumps(folder, "call3"), folder + "/call3-dec.wav");
    EXPECT_EQ(read("call3-dec.wav"), "second");
    EXPECT_EQ(read("call3-enc.wav"), "second sent");
    EXPECT_EQ(skypesip::ClaimDumps(folder, "call4"), "");  // none left; call7's is not one
    EXPECT_EQ(read("call7-dec.wav"), "taken");
}

TEST(ControlProtocol, EventsAndResponsesGiveTheirTopLevelMembers) {
    auto e = ParseJsonObject(
        R"({"event":true,"type":"CALL_DTMF_START","id":"a1","param":"5","rtcp":{"rx":{"lost":0}},)"
        R"("list":[1,{"x":"}"}],"n":-1.5})");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["event"], "true");
    EXPECT_EQ((*e)["type"], "CALL_DTMF_START");
    EXPECT_EQ((*e)["param"], "5");
    EXPECT_EQ((*e)["n"], "-1.5");
    auto r =
        ParseJsonObject(R"({"response":true,"ok":false,"data":"a \"b\"\n\u00e9\/","token":"t1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], "false");
    EXPECT_EQ((*r)["data"], "a \"b\"\n\xc3\xa9/");
    for (const char* bad : {"", "[]", "{", R"({"a")", R"({"a":})", R"({"a":"x")", R"({"a":1} x)",
                            R"({"a":{"b":1})", R"({a:1})"})
        EXPECT_FALSE(ParseJsonObject(bad)) << bad;
    EXPECT_EQ(skypesip::JsonQuote("a\"b\\\n"), R"("a\"b\\\n")");
}

// What the UA's console carries: the menu's other text, and a SIP MESSAGE as
// `\rsip:PEER: "BODY"\n`, arriving in pieces.
TEST(ControlProtocol, ConsoleTextGivesTheSipMessagesInIt) {
    skypesip::ConsoleMessages console;
    std::vector<skypesip::ConsoleMessages::Message> got;
    auto feed = [&](std::string_view chunk) {
        for (auto& m : console.Feed(chunk)) got.push_back(m);
    };
    feed("\rIncoming call from: bob sip:bob@h -- (press 'a' to accept)\n");
    feed("\rsip:bob@127.0.0.1:5070: \"Hel");
    EXPECT_TRUE(got.empty()) << "a message before its line ends";
    feed("lo there\"\n\rsips:+4798@pbx: \"two\nlines and \"quotes\"\"\n");
    feed("sip:x: \"no closing quote yet\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].peer, "sip:bob@127.0.0.1:5070");
    EXPECT_EQ(got[0].body, "Hello there");
    EXPECT_EQ(got[1].peer, "sips:+4798@pbx");
    EXPECT_EQ(got[1].body, "two\nlines and \"quotes\"");
    feed("\"\n");  // its closing quote on a line of its own
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].body, "no closing quote yet\n");
    // Lines that only look like one: no URI first, a blank inside the peer.
    feed("call: \"x\"\nsip:a b: \"y\"\n\rsip:ok@h: \"\"\n");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].peer, "sip:ok@h");
    EXPECT_EQ(got[3].body, "");
}

// The console's text is bounded at 64 KiB a line and a message: past that, text is dropped, and
// the messages after it still come.
TEST(ControlProtocol, OverlongConsoleTextIsDroppedAndTheNextMessageStillComes) {
    skypesip::ConsoleMessages console;
    std::vector<skypesip::ConsoleMessages::Message> got;
    auto feed = [&](std::string_view chunk) {
        for (auto& m : console.Feed(chunk)) got.push_back(m);
    };
    const std::string kib64(64 * 1024, 'x');
    // A message just within the bound, in one line and over several.
    feed("sip:a@h: \"" + kib64.substr(0, 64 * 1024 - 12) + "\"\n");
    feed("sip:b@h: \"" + kib64.substr(0, 30000) + "\n" + kib64.substr(0, 30000) + "\"\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body.size(), 64u * 1024 - 12);
    EXPECT_EQ(got[1].body.size(), 60001u);
    // A line past the bound loses its end (here its closing quote), and a message that has not
    // closed within the bound is given up; neither holds back the next one.
    feed("sip:c@h: \"" + kib64 + "\"\n");
    feed("sip:d@h: \"open\n");
    for (int i = 0; i < 3; ++i) feed(kib64.substr(0, 30000) + "\n");
    feed("sip:e@h: \"after\"\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].peer, "sip:e@h");
    EXPECT_EQ(got[2].body, "after");
}

// A placed call's UA keeps the identity and its options but must never register: the
// registrar would then send the client's calls to it.
TEST(PlacedCallAccount, KeepsTheOptionsAndNeverRegisters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<sip:anna@127.0.0.1:5060>;regint=0", "<sip:anna@127.0.0.1:5060>;regint=0"},
        {"<sip:200@pbx>;auth_user=200;regint=600;auth_pass=x",
         "<sip:200@pbx>;auth_user=200;auth_pass=x;regint=0"},
        {"<sip:200@pbx>", "<sip:200@pbx>;regint=0"},
        // A quoted value keeps its ';', and a parameter inside the address stays.
        {"<sip:200@pbx;transport=tcp>;outbound=\"sip:pbx;transport=udp\";regint=3600",
         "<sip:200@pbx;transport=tcp>;outbound=\"sip:pbx;transport=udp\";regint=0"},
        {"<sip:200@pbx>;outbound=\"sip:p;regint=5\"",
         "<sip:200@pbx>;outbound=\"sip:p;regint=5\";regint=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(skypesip::UnregisteredAccount(c.in), c.out) << c.in;
}

}  // namespace
