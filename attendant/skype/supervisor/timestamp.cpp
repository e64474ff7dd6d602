// Calendar arithmetic for voicemail times: 365-day years counted from 2000,
// with a leap year every fourth year (exact within 2000-2038).
#include "timestamp.h"

#include <cstdio>

#include "diaglog/diaglog.h"

namespace {

constexpr long long kYear2000 = 946684800;
constexpr long long kYear2038 = 2145916800;
constexpr long long kSecondsPerYear = 31536000;
constexpr long long kSecondsPerDay = 86400;
// The spelling of February is what users of this attendant have always heard.
constexpr const char* kMonthNames[12] = {"January",   "Feburary", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

}  // namespace

void FormatTimestamp(long long nLocalTime, char* pszOut, std::size_t nSize, int bSpoken) {
    if (pszOut == nullptr || nSize == 0) return;
    WriteLogFormat("\nTimestamp:%lld=>", nLocalTime);
    if (nLocalTime > kYear2038) {
        std::snprintf(pszOut, nSize, "later than 2038.1.1");
        return;
    }
    if (nLocalTime < kYear2000) {
        std::snprintf(pszOut, nSize, "earlier than 2000.1.1");
        return;
    }
    long long s = nLocalTime - kYear2000;
    long long years = s / kSecondsPerYear;
    long long day = (s % kSecondsPerYear) / kSecondsPerDay + 1;
    if (years > 0) day -= (years - 1) / 4 + 1;
    if (day <= 0) {
        --years;
        day += years % 4 == 0 ? 366 : 365;
    }
    int lengths[12] = {31, years % 4 == 0 ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 11 && day > lengths[month]) day -= lengths[month++];
    long long in_day = s % kSecondsPerDay;
    int hour = static_cast<int>(in_day / 3600);
    int minute = static_cast<int>(in_day % 3600 / 60);
    std::snprintf(pszOut, nSize, bSpoken ? "%d:%d, %s %d, %d" : "%d:%02d, %s %d, %d", hour, minute,
                  kMonthNames[month], static_cast<int>(day), static_cast<int>(2000 + years));
    WriteLog(pszOut);
    WriteLog("\n");
}
