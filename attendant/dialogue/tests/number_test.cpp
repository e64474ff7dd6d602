// Which keyed-in numbers are called with a leading plus sign.
#include <gtest/gtest.h>

#include "dialogue/attendant.h"

TEST(NumberIsPositive, ReadsTheNumberAsDecimal) {
    struct Case {
        const char* number;
        bool positive;
    } cases[] = {
        {"0049301234", true}, {"4930111", true}, {"1", true},
        {"000", false},       {"0", false},      {"", false},
        {"abc", false},       {"0a1", false},    {"00000000000000000000001", true},
    };
    for (const auto& c : cases) EXPECT_EQ(NumberIsPositive(c.number), c.positive) << c.number;
}

TEST(DialTarget, AddsAPlusOnlyWhereNoneIsTyped) {
    struct Case {
        const char* number;
        const char* target;
    } cases[] = {
        {"+4930111", "+4930111"},       // chatted with its plus sign: called as typed
        {"0049301234", "+0049301234"},  // zeros kept behind the added plus
        {"4930111", "+4930111"},
        {"000", "000"},  // reads as 0: as typed
        {"+000", "+000"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DialTarget(c.number), c.target) << c.number;
}
