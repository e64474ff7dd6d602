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

}  // namespace
