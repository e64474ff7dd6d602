// Keypad tones and chat bodies routed into number, PIN and menu entry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "skype/key_routing.h"
#include "skype/shared_state.h"
#include "skype/skype_parser.h"

namespace {

struct Modes {
    bool number, pin, key;
};

void Enter(Modes m) {
    ResetSharedState();
    g_bWaitNumber = m.number;
    g_bWaitPin = m.pin;
    g_bWaitKey = m.key;
}

void Keys(const std::string& keys) {
    for (char k : keys) RouteKeypadTone(k);
}

}  // namespace

TEST(KeyRouting, KeypadTones) {
    struct Case {
        Modes modes;
        std::string keys;
        std::string dial, pin;
        int key;
        bool number_left, pin_left;
    } cases[] = {
        // Number entry: star and letters are not appended, pound ends without being appended.
        {{true, false, false}, "12*A3#", "123", "", 0, false, false},
        {{true, false, false}, "0099", "0099", "", 0, true, false},
        // PIN entry ends after the fourth digit; the fifth goes to the menu.
        {{false, true, true}, "12345", "", "1234", 5, false, false},
        {{false, true, false}, "1*2#3D4", "", "1234", 0, false, false},
        // Number entry comes first; the pound key ends it, then digits reach the PIN.
        {{true, true, false}, "7#12", "7", "12", 0, false, true},
        // Menu choice: star 10, pound 11, digit 0 selects nothing, letters change nothing.
        {{false, false, true}, "*", "", "", 10, false, false},
        {{false, false, true}, "#", "", "", 11, false, false},
        {{false, false, true}, "80", "", "", 0, false, false},
        {{false, false, true}, "9B", "", "", 9, false, false},
        // Star falls through number entry to the menu.
        {{true, false, true}, "*", "", "", 10, true, false},
    };
    for (const auto& c : cases) {
        Enter(c.modes);
        Keys(c.keys);
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(g_szDialNumber.Get(), c.dial);
        EXPECT_EQ(g_szPinEntered.Get(), c.pin);
        EXPECT_EQ(g_nKey, c.key);
        EXPECT_EQ(g_bWaitNumber != 0, c.number_left);
        EXPECT_EQ(g_bWaitPin != 0, c.pin_left);
        EXPECT_EQ(g_bKeyPressed, 1);
    }
}

TEST(KeyRouting, KeyPressedEvenWhenNoModeTakesTheKey) {
    Enter({false, false, false});
    RouteKeypadTone('A');
    EXPECT_EQ(g_bKeyPressed, 1);
}

TEST(KeyRouting, NumberEntryIsCutAtCapacity) {
    Enter({true, false, false});
    Keys(std::string(200, '5'));
    EXPECT_EQ(g_szDialNumber.Get(), std::string(127, '5'));
}

TEST(KeyRouting, ChatInput) {
    struct Case {
        Modes modes;
        const char* body;
        std::string dial, pin;
        int key;
    } cases[] = {
        {{true, true, true}, "5551234", "5551234", "", -1},  // whole body, no pound needed
        {{false, true, true}, "12", "", "12", -1},           // any length ends PIN entry
        {{false, false, true}, "0", "", "", 0},
        {{false, false, true}, "#", "", "", 11},
        {{false, false, true}, "*", "", "", 10},
        {{false, false, true}, "7 please", "", "", 7},
        {{false, false, true}, "abc", "", "", 0},
        {{false, false, true}, "9", "", "", 9},
        {{false, false, true}, "10", "", "", -1},  // just past the keypad: unchanged
        {{false, false, true}, "12", "", "", -1},  // out of range: unchanged
        {{false, false, true}, "-3", "", "", -1},
        {{false, false, true}, "99999999999999999999999", "", "", -1},
    };
    for (const auto& c : cases) {
        Enter(c.modes);
        g_nKey = -1;
        RouteChatInput(c.body);
        SCOPED_TRACE(c.body);
        EXPECT_EQ(g_szDialNumber.Get(), c.dial);
        EXPECT_EQ(g_szPinEntered.Get(), c.pin);
        EXPECT_EQ(g_nKey, c.key);
        EXPECT_EQ(g_bKeyPressed, 0);
    }
    Enter({true, false, false});
    RouteChatInput("123");
    EXPECT_EQ(g_bWaitNumber, 0);
}

// Reports as "<source><key>@<ms>": D from the detector, N from the client's notification.
TEST(KeyRouting, OneKeyOnePress) {
    struct Case {
        const char* name;
        std::vector<std::tuple<char, char, int>> reports;  // source, key, ms
        std::string taken;                                 // keys counted as presses
    } cases[] = {
        {"PIN reported both ways, audio late",
         {{'N', '1', 0},
          {'D', '1', 60},
          {'N', '3', 240},
          {'D', '3', 300},
          {'N', '5', 480},
          {'D', '5', 540},
          {'N', '7', 720},
          {'D', '7', 780}},
         "1357"},
        {"audio first, notification late", {{'D', '2', 0}, {'N', '2', 120}}, "2"},
        {"a key pressed twice, both ways",
         {{'N', '1', 0}, {'D', '1', 60}, {'N', '1', 240}, {'D', '1', 300}},
         "11"},
        {"twice, the second report of each before the first of the next",
         {{'D', '4', 0}, {'N', '4', 100}, {'D', '4', 200}, {'N', '4', 290}},
         "44"},
        {"twice, by the detector only", {{'D', '9', 0}, {'D', '9', 100}}, "99"},
        {"twice, by notifications only", {{'N', '9', 0}, {'N', '9', 100}}, "99"},
        {"keys interleaved across sources",
         {{'N', '1', 0}, {'N', '2', 100}, {'D', '1', 150}, {'D', '2', 250}},
         "12"},
        {"the other source at the window's edge is the same press",
         {{'N', '6', 0}, {'D', '6', 300}},
         "6"},
        {"the other source too late is a new press", {{'N', '6', 0}, {'D', '6', 301}}, "66"},
    };
    for (const auto& c : cases) {
        ResetKeyPresses();
        auto t0 = std::chrono::steady_clock::now();
        std::string taken;
        for (auto [source, key, ms] : c.reports)
            if (TakeKeyReport(key, source == 'D' ? KeySource::kDetector : KeySource::kNotification,
                              t0 + std::chrono::milliseconds(ms))
                    .bNew)
                taken += key;
        EXPECT_EQ(taken, c.taken) << c.name;
    }
}

// The two routes into the dialogue: the detector's OnDtmfKey and the DTMF notification.
TEST(KeyRouting, APinKeyedOnARealClientIsTakenOnceAndStaysMasked) {
    Enter({false, true, true});
    ResetKeyPresses();
    for (char k : std::string("1357")) {
        ParseSkypeMessage(("CALL 12 DTMF " + std::string(1, k)).c_str());
        // The notification of the last digit ends PIN entry; the detector's report of that same
        // press, printed before it is taken, is still the PIN's.
        EXPECT_NE(g_szPendingPinKeys.Get().find(k), std::string::npos) << k;
        OnDtmfKey(k);
    }
    EXPECT_EQ(g_szPinEntered.Get(), "1357");
    EXPECT_EQ(g_bWaitPin, 0);
    EXPECT_EQ(g_nKey, 0);                     // the second 7 did not reach the menu
    EXPECT_EQ(g_szPendingPinKeys.Get(), "");  // every press came both ways
}

// The second report of a PIN key stays masked after PIN entry has ended; a new press is masked
// by the mode now.
TEST(KeyRouting, SecondReportOfAPinKeyStaysMasked) {
    Enter({false, true, false});
    ResetKeyPresses();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TakeKeyReport('7', KeySource::kNotification, t0).bMasked, 1);
    g_bWaitPin = 0;
    KeyPress late = TakeKeyReport('7', KeySource::kDetector, t0 + std::chrono::milliseconds(50));
    EXPECT_EQ(late.bNew, 0);
    EXPECT_EQ(late.bMasked, 1);
    EXPECT_EQ(TakeKeyReport('8', KeySource::kDetector, t0 + std::chrono::milliseconds(60)).bMasked,
              0);
    ResetKeyPresses();
}
