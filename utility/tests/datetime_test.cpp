// Date and time parsing against strftime-style formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "zul/datetime.h"

namespace {

using zul::datetime::rfc2822_format;
using zul::datetime::strftime_format;

struct DateTime : ::testing::Test {
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);  // a zone with daylight saving, to be honest
        tzset();
        base = {};
        base.tm_year = 100;
        base.tm_mday = 1;
        base.tm_isdst = -1;
    }
    // mktime of the base with the given fields.
    long Expect(int year, int mon, int mday, int hour, int min, int sec) {
        struct tm t = base;
        t.tm_year = year, t.tm_mon = mon, t.tm_mday = mday;
        t.tm_hour = hour, t.tm_min = min, t.tm_sec = sec;
        return static_cast<long>(std::mktime(&t));
    }
    std::string Error(const strftime_format& f, const std::string& text) {
        try {
            f.parse(text, 0);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "(no exception)";
    }
    struct tm base;
};

TEST_F(DateTime, Rfc2822) {
    rfc2822_format rfc;
    struct tm expected = {};
    expected.tm_year = 102, expected.tm_mon = 2, expected.tm_mday = 5;
    expected.tm_hour = 14, expected.tm_min = 3, expected.tm_sec = 9;
    // The parser starts from the current local time, daylight-saving flag included.
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    expected.tm_isdst = local.tm_isdst;
    long gmt = static_cast<long>(std::mktime(&expected));
    EXPECT_EQ(rfc.parse("Tue, 5 Mar 2002 14:03:09 GMT", 0), gmt);
    EXPECT_EQ(rfc.parse(std::string("Tue, 5 Mar 2002 14:03:09 CST"), 0), gmt + 28800);
    EXPECT_EQ(rfc.parse(u"xxTue, 5 Mar 2002 14:03:09 GMT", 2), gmt);
    EXPECT_EQ(rfc.parse(std::u16string(u"xxTue, 05 Mar 2002 14:03:09 UTC"), 2), gmt);
    try {
        rfc.parse("Tue, 5 Mar 2002 14:03:09 +0000", 0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Fail to parse %Z: Tue, 5 Mar 2002 14:03:09 +0000");
    }
}

TEST_F(DateTime, DirectivesAndErrors) {
    strftime_format day("%d/%m", &base);
    EXPECT_EQ(Error(day, "5/03"), "Fail to parse %d: 5/03");
    EXPECT_EQ(day.parse("05/03", 0), Expect(100, 2, 5, 0, 0, 0));
    EXPECT_EQ(Error(day, "05/13"), "Failed to parse %m: 05/13");
    EXPECT_EQ(Error(day, "05-03"), "Cannot parse s: 05-03");
    EXPECT_EQ(Error(day, "0"), "Fail to parse %d: 0");

    strftime_format clock("%H:%M", &base);
    EXPECT_EQ(Error(clock, "24:00"), "Failed to parse %H: 24:00");
    EXPECT_EQ(Error(clock, "2x:00"), "Fail to parse %H: 2x:00");
    EXPECT_EQ(Error(clock, "23:60"), "Failed to parse %M: 23:60");
    EXPECT_EQ(clock.parse("23:59 and more", 0), Expect(100, 0, 1, 23, 59, 0));

    strftime_format ampm("%H %p", &base);
    EXPECT_EQ(ampm.parse("03 PM", 0), Expect(100, 0, 1, 15, 0, 0));
    EXPECT_EQ(ampm.parse("03 am", 0), Expect(100, 0, 1, 3, 0, 0));
    EXPECT_EQ(ampm.parse("12 PM", 0), Expect(100, 0, 1, 12, 0, 0));  // noon
    EXPECT_EQ(ampm.parse("12 AM", 0), Expect(100, 0, 1, 0, 0, 0));   // midnight
    EXPECT_EQ(ampm.parse("11 pm", 0), Expect(100, 0, 1, 23, 0, 0));
    EXPECT_EQ(Error(ampm, "03 XM"), "Fail to parse %p: 03 XM");
    EXPECT_EQ(Error(ampm, "03 P"), "Fail to parse %p: 03 P");

    strftime_format names("%A %B %e %Y%%", &base);
    EXPECT_EQ(names.parse("Monday February  7 2005%", 0), Expect(105, 1, 7, 0, 0, 0));
    EXPECT_EQ(Error(names, "Monday February 07 2005%"),
              "Fail to parse %e: Monday February 07 2005%");
    EXPECT_EQ(Error(names, "Mon February  7 2005%"), "Fail to parse %A: Mon February  7 2005%");
    EXPECT_EQ(Error(names, "Monday February  7 205"), "Fail to parse %Y: Monday February  7 205");
    EXPECT_EQ(Error(names, "Monday February  7 2005"), "Cannot parse s: Monday February  7 2005");

    strftime_format trailing("%H%", &base);
    EXPECT_EQ(Error(trailing, "10"), "Invalid format string: %H%");
    EXPECT_EQ(Error(trailing, "xx"), "Fail to parse %H: xx");

    strftime_format literal_only("no directives", &base);
    EXPECT_EQ(literal_only.parse("anything at all", 0), Expect(100, 0, 1, 0, 0, 0));
    // A position past the end leaves no text to read.
    EXPECT_EQ(Error(clock, "12:00"), "(no exception)");
    try {
        clock.parse("12:00", 40);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Fail to parse %H: 12:00");
    }
    // Numeric fields are normalised by mktime.
    strftime_format big_day("%d", &base);
    EXPECT_EQ(big_day.parse("45", 0), Expect(100, 1, 14, 0, 0, 0));
}

TEST_F(DateTime, CopiesKeepFormatAndBase) {
    strftime_format a("%H", &base), b;
    b = a;
    EXPECT_EQ(b.parse("05", 0), Expect(100, 0, 1, 5, 0, 0));
    strftime_format c("%M", nullptr);
    c.swap(b);
    EXPECT_EQ(c.parse("05", 0), Expect(100, 0, 1, 5, 0, 0));
}

TEST_F(DateTime, UnavailableDirectivesEndTheProcess) {
    EXPECT_EXIT(strftime_format().parse("x", 0), ::testing::ExitedWithCode(10),
                "NOT IMPLEMENTED @ strftime_format\\([0-9]+\\): strftime_format: %c is not "
                "implemented.");
    EXPECT_EXIT(strftime_format("%q", &base).parse("x", 0), ::testing::ExitedWithCode(10),
                "strftime_format: \\(unknown format\\) not implementedm.");
}

}  // namespace
