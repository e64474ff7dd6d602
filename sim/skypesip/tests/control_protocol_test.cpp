// The control connection's framing and JSON reading, on the texts baresip sends and on broken ones.
#include <gtest/gtest.h>

#include "baresip.h"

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

}  // namespace
