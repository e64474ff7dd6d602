// Key routing: number entry, PIN entry and menu choice, tried in that order.
#include "key_routing.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "audio/diaglog/diaglog.h"
#include "skype/shared_state.h"

namespace {

bool IsDigitKey(char key) { return key >= '0' && key <= '9'; }

// Decimal value of the body's leading digits (after blanks and a sign), 0 when
// there are none; saturates instead of overflowing.
long LeadingInteger(const char* s) {
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    long value = 0;
    for (; IsDigitKey(*s); ++s) {
        if (value < LONG_MAX / 10) value = value * 10 + (*s - '0');
    }
    return negative ? -value : value;
}

}  // namespace

void RouteKeypadTone(char key) {
    if (g_bWaitNumber) {
        if (key == '#') {
            g_bWaitNumber = 0;
            g_bKeyPressed = 1;
            return;
        }
        if (IsDigitKey(key)) {
            g_szDialNumber.Append(std::string_view(&key, 1));
            g_bKeyPressed = 1;
            return;
        }
    }
    if (g_bWaitPin && IsDigitKey(key)) {
        g_szPinEntered.Append(std::string_view(&key, 1));
        if (g_szPinEntered.Length() >= 4) g_bWaitPin = 0;
        g_bKeyPressed = 1;
        return;
    }
    if (g_bWaitKey) {
        if (key == '*')
            g_nKey = 10;
        else if (key == '#')
            g_nKey = 11;
        else if (IsDigitKey(key))
            g_nKey = key - '0';
    }
    g_bKeyPressed = 1;
}

void RouteChatInput(const char* body) {
    if (body == nullptr) return;
    if (g_bWaitNumber) {
        g_szDialNumber.Append(body);
        g_bWaitNumber = 0;
        return;
    }
    if (g_bWaitPin) {
        g_szPinEntered.Append(body);
        g_bWaitPin = 0;
        return;
    }
    if (g_bWaitKey) {
        if (std::strcmp(body, "*") == 0) {
            g_nKey = 10;
        } else if (std::strcmp(body, "#") == 0) {
            g_nKey = 11;
        } else {
            long value = LeadingInteger(body);
            if (value >= 0 && value <= 9) g_nKey = static_cast<int>(value);
        }
    }
}

std::string MaskedWhilePinEntry(std::string_view text) {
    if (!g_bWaitPin) return std::string(text);
    return std::string(text.size(), '*');
}

void OnDtmfKey(char key) {
    char text[] = " DTMF ?";
    // Keys of the PIN never reach the log, which holds caller ids and numbers too.
    text[6] = g_bWaitPin ? '*' : key;
    WriteLog(text);
    RouteKeypadTone(key);
}
