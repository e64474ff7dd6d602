// Voicemail date texts at the listed dates and around year ends.
#include <gtest/gtest.h>

#include "timestamp.h"

namespace {

std::string Format(long long t, int spoken) {
    char out[64];
    FormatTimestamp(t, out, sizeof out, spoken);
    return out;
}

TEST(FormatTimestamp, DatesAndTimes) {
    struct Case {
        long long t;
        const char* spoken;
        const char* written;
    } cases[] = {
        {1159996000 + 3560, "22:6, October 4, 2006", "22:06, October 4, 2006"},
        {946684800, "0:0, January 1, 2000", "0:00, January 1, 2000"},
        {951782400, "0:0, Feburary 29, 2000", "0:00, Feburary 29, 2000"},
        {2145916800, "0:0, January 1, 2038", "0:00, January 1, 2038"},
        {978220800, "0:0, December 31, 2000", "0:00, December 31, 2000"},
        {978307199, "23:59, December 31, 2000", "23:59, December 31, 2000"},
        {978307200, "0:0, January 1, 2001", "0:00, January 1, 2001"},
        {1072828800, "0:0, December 31, 2003", "0:00, December 31, 2003"},
        {1104451200, "0:0, December 31, 2004", "0:00, December 31, 2004"},
        {1078012800, "0:0, Feburary 29, 2004", "0:00, Feburary 29, 2004"},
        {2145916799, "23:59, December 31, 2037", "23:59, December 31, 2037"},
        {2145916801, "later than 2038.1.1", "later than 2038.1.1"},
        {946684799, "earlier than 2000.1.1", "earlier than 2000.1.1"},
        {-5, "earlier than 2000.1.1", "earlier than 2000.1.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.t, 1), c.spoken) << c.t;
        EXPECT_EQ(Format(c.t, 0), c.written) << c.t;
    }
}

TEST(FormatTimestamp, CutsToTheBuffer) {
    char small[8];
    FormatTimestamp(1159999560, small, sizeof small, 1);
    EXPECT_STREQ(small, "22:6, O");
}

}  // namespace
