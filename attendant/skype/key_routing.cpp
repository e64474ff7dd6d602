// Key routing: number entry, PIN entry and menu choice, tried in that order.
#include "skype/key_routing.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

#include "diaglog/diaglog.h"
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

// Reports of each source not yet matched by the other source, newest last.
struct KeyReport {
    char key;
    std::chrono::steady_clock::time_point at;
    int masked;  // taken while the PIN was entered
};
std::mutex g_keyReportLock;  // the detector thread and the Skype API thread both report
std::deque<KeyReport> g_keyReports[2];

std::deque<KeyReport>& Reports(KeySource source) {
    return g_keyReports[source == KeySource::kDetector ? 0 : 1];
}
std::deque<KeyReport>& OtherReports(KeySource source) {
    return g_keyReports[source == KeySource::kDetector ? 1 : 0];
}

// The other source's report of the same press, after dropping reports out of the window.
std::deque<KeyReport>::iterator SamePress(char key, KeySource source,
                                          std::chrono::steady_clock::time_point now) {
    for (auto* list : {&Reports(source), &OtherReports(source)})
        while (!list->empty() && now - list->front().at > kSamePressWindow) list->pop_front();
    auto& other = OtherReports(source);
    auto it = other.begin();
    while (it != other.end() && it->key != key) ++it;
    return it;
}

}  // namespace

// The keys of masked presses still awaited from the other source, for the detector's print.
static void PublishPendingPinKeys() {
    std::string keys;
    for (const auto& list : g_keyReports)
        for (const KeyReport& r : list)
            if (r.masked) keys += r.key;
    g_szPendingPinKeys.Set(keys);
}

KeyPress TakeKeyReport(char key, KeySource source, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(g_keyReportLock);
    auto same = SamePress(key, source, now);
    KeyPress press;
    if (same != OtherReports(source).end()) {
        // The press is now reported both ways; it keeps the masking it was taken with, so a
        // late report of the PIN's last digit shows no more than the first did.
        press = {0, same->masked};
        OtherReports(source).erase(same);
    } else {
        press = {1, g_bWaitPin ? 1 : 0};
        Reports(source).push_back({key, now, press.bMasked});
    }
    PublishPendingPinKeys();
    return press;
}

void ResetKeyPresses() {
    std::lock_guard lock(g_keyReportLock);
    for (auto& list : g_keyReports) list.clear();
    PublishPendingPinKeys();
}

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
    KeyPress press = TakeKeyReport(key, KeySource::kDetector);
    // Keys of the PIN never reach the log, which holds caller ids and numbers too.
    text[6] = press.bMasked ? '*' : key;
    WriteLog(text);
    if (press.bNew) RouteKeypadTone(key);
}
