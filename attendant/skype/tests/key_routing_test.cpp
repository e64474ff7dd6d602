// Keypad tones and chat bodies routed into number, PIN and menu entry.
#include <gtest/gtest.h>

#include <string>

#include "skype/key_routing.h"
#include "skype/shared_state.h"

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
