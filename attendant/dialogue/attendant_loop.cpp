// The keypad dialogue: PIN, main menu, voicemail, call back, number dialling
// and exit. Asks the supervisor through the shared request flags and polls
// once per second for the outcome.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>

#include "diaglog/diaglog.h"
#include "dialogue/attendant.h"
#include "dialogue_internal.h"
#include "name_dialling.h"
#include "prompts.h"
#include "skype/key_routing.h"
#include "skype/supervisor/supervisor.h"
#include "speech/tts.h"

namespace dialogue {

namespace {

// Serial of the call the dialogue serves: a wait that outlives its call must
// never go on with the next caller, who has not keyed the PIN.
int g_session = -1;

// Wrong PINs keyed in the call now served. Barge-in lets a caller try about
// forty a minute; after the third the call ends, and one who mistyped calls again.
constexpr int kMaxPinAttempts = 3;
int g_nPinFailures = 0;

}  // namespace

bool CallOn() { return g_bAttendant && g_nCallSerial == g_session && !EngineStopping(); }

void BeginSession() {
    if (g_session == g_nCallSerial) return;  // back at the top within the same call
    g_session = g_nCallSerial;
    g_nPinFailures = 0;
    // A new caller starts with the shortest recording, and a key report of the
    // last call within the pairing window is no report of this caller's press.
    ResetNameDiallingAttempts();
    ResetKeyPresses();
}

void Sleep1s() {
    for (int i = 0; i < 50 && !EngineStopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

namespace {

void SetBarge(Barge barge) {
    if (barge == Barge::kKeep) return;
    g_bKeyPressed = 0;
    g_bBargeIn = barge == Barge::kIn ? 1 : 0;
}

}  // namespace

void Say(const char* text, Barge barge) {
    if (EngineStopping()) return;
    SetBarge(barge);
    TTSChtEng(text);
}

void SayRun(const char* text, Barge barge) {
    if (EngineStopping()) return;
    SetBarge(barge);
    TTSEng(text);
}

int MenuWait(std::initializer_list<int> accepted, bool main_menu) {
    for (int passes = 0;;) {
        int key = g_nKey;
        if (main_menu) WriteLogFormat("\nOption : %d\n", key);
        if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) return key;
        if (main_menu) {
            if (!CallOn()) return kHangUp;
            if (++passes >= 12) return kTimeout;
            Sleep1s();
        } else {
            Sleep1s();
            if (!CallOn()) return kHangUp;
            if (++passes >= 12) return kTimeout;
        }
    }
}

// Polls once per second until the supervisor cleared the flag; false when
// the call ended first.
bool WaitCleared(SharedFlag& flag) {
    while (flag) {
        Sleep1s();
        if (!CallOn()) return false;
    }
    return true;
}

const char* AbortPrompt() { return g_nKey == 10 ? kP14Star : kP14; }

// After a transfer request: the conference took over, or the call did not take
// place (then the apology).
bool TransferTookPlace(bool* ended) {
    *ended = false;
    if (g_bTransfer && !WaitCleared(g_bTransfer)) {
        *ended = true;
        return false;
    }
    return g_bConference;
}

}  // namespace dialogue

namespace {

using namespace dialogue;

enum class State {
    kTop,
    kPin,
    kMainMenu,
    kListen,
    kListenMenu,
    kDelete,
    kCallBack,
    kPlaceCall,
    kDialNumber,
    kReturnMain,
    kExit,
    kNameDialling,
};

State Top() {
    while (!g_bAnswerCalls && !EngineStopping()) {
        Sleep1s();
        ResetNameDiallingAttempts();
    }
    if (!g_bAttendant || g_bTransfer) {
        Sleep1s();
        return State::kTop;
    }
    BeginSession();
    WriteLogFormat("\ng_bPlaceCall = %d\n", g_bPlaceCall.load());
    // A failed recognition asks for another name within its own call only:
    // the next caller has not keyed the PIN.
    if (g_bPlaceCall && NameDiallingContinues()) return State::kNameDialling;
    g_bPlaceCall = 0;
    return State::kPin;
}

State FromNameDialling(Next next) {
    switch (next) {
        case Next::kReturnMain:
            return State::kReturnMain;
        case Next::kPlaceCall:
            return State::kPlaceCall;
        case Next::kTop:
            break;
    }
    return State::kTop;
}

State Pin() {
    g_szPinEntered.Clear();
    g_bWaitKey = 0;
    g_bWaitPin = 1;
    Say(kP1, Barge::kIn);
    for (int seconds = 0; g_bWaitPin;) {
        Sleep1s();
        if (!CallOn()) {
            g_bWaitPin = 0;
            return State::kTop;
        }
        if (++seconds >= 12) {
            g_szPinEntered.Clear();
            Say(kP1, Barge::kIn);
            seconds = 0;
        }
    }
    g_bKeyPressed = 0;
    // No PIN in force (one stored but unreadable) lets nobody in, not even an
    // empty chat message.
    if (g_szPin.Empty() || !(g_szPinEntered == g_szPin)) {
        ++g_nPinFailures;
        WriteLogFormat("\nWrong PIN (%d of %d)\n", g_nPinFailures, kMaxPinAttempts);
        if (g_nPinFailures >= kMaxPinAttempts) return State::kExit;
        Say(kP2);
        return State::kTop;
    }
    Say(Format(kP3, g_szUserFullName.Get().c_str()).c_str(), Barge::kIn);
    int total = g_nVoicemails, unplayed = g_nUnplayed;
    if (total == 0)
        SayRun(kP4None);
    else
        SayRun(Format(kP4, unplayed, total - unplayed).c_str());
    return State::kMainMenu;
}

State MainMenu() {
    for (;;) {
        g_bWaitKey = 1;
        g_nKey = 0;
        Say(g_nVoicemails > 0 ? kP5 : kP5NoVoicemail, Barge::kIn);
        switch (MenuWait({1, 2, 11}, true)) {
            case 1:
                return State::kListen;
            case 2:
                return State::kPlaceCall;
            case 11:
                return State::kExit;
            case kHangUp:
                return State::kTop;
            default:
                Say(kP6);
        }
    }
}

State Listen() {
    g_bKeyPressed = 0;
    g_bBargeIn = 0;
    g_bPlayVm = 1;
    if (!WaitCleared(g_bPlayVm)) return State::kTop;
    g_nKey = 0;
    return State::kListenMenu;
}

State ListenMenu() {
    for (;;) {
        bool last = g_bNoMoreVm;
        Say(last ? kP7Last : kP7, Barge::kIn);
        int key = last ? MenuWait({4}) : MenuWait({1, 2, 3, 4});
        switch (key) {
            case 1:
                return State::kCallBack;
            case 2:
                return State::kListen;
            case 3:
                return State::kDelete;
            case 4:
                return State::kReturnMain;
            case kHangUp:
                return State::kTop;
            default:
                Say(kP8);
        }
    }
}

State Delete() {
    if (g_nVoicemails == 0) {
        Say(kP12, Barge::kNone);
        return State::kMainMenu;
    }
    Say(kP9, Barge::kNone);
    g_bDeleteVm = 1;
    if (!WaitCleared(g_bDeleteVm)) return State::kTop;
    return State::kListen;
}

State CallBack() {
    for (;;) {
        Say(Format(kP10, g_szVmPartnerName.Get().c_str()).c_str(), Barge::kNone);
        g_nKey = 0;
        Say(kP11, Barge::kIn);
        switch (MenuWait({1, 2, 4})) {
            case 1: {
                std::string handle = g_szVmPartnerHandle.Get();
                if (handle.empty()) {
                    Say(kP12, Barge::kNone);
                    return State::kMainMenu;
                }
                Say(kP13, Barge::kNone);
                g_bConference = 0;
                RequestTransfer(handle.c_str());
                bool ended;
                if (TransferTookPlace(&ended) || ended) return State::kTop;
                Say(AbortPrompt());
                Say(kP12, Barge::kNone);
                g_bCallAbort = 0;
                return State::kMainMenu;
            }
            case 2:
                return State::kDialNumber;
            case 4:
                return State::kReturnMain;
            case kHangUp:
                return State::kTop;
            default:
                break;
        }
    }
}

State PlaceCall() {
    for (;;) {
        g_nKey = 0;
        Say(kP15, Barge::kIn);
        switch (MenuWait({1, 2, 4})) {
            case 1:
                g_bKeyPressed = 0;
                g_bBargeIn = 0;
                return State::kNameDialling;
            case 2:
                return State::kDialNumber;
            case 4:
                return State::kReturnMain;
            case kHangUp:
                return State::kTop;
            default:
                Say(kP16);
        }
    }
}

State DialNumber() {
    for (;;) {
        g_szDialNumber.Clear();
        g_bWaitNumber = 1;
        Say(kP17, Barge::kIn);
        while (g_bWaitNumber) {
            Sleep1s();
            if (!CallOn()) {
                g_bWaitNumber = 0;
                return State::kTop;
            }
        }
        std::string number = g_szDialNumber.Get();
        WriteLog(("\ncall number:" + number + ".\n").c_str());
        if (number.empty()) {
            Say(kP12, Barge::kNone);
            return State::kMainMenu;
        }
        int key;
        do {
            Say(Format(kP10, number.c_str()).c_str(), Barge::kNone);
            g_nKey = 0;
            Say(kP11, Barge::kIn);
            key = MenuWait({1, 2, 4});
        } while (key == kTimeout);
        if (key == kHangUp) return State::kTop;
        if (key == 4) return State::kReturnMain;
        if (key == 2) continue;
        Say(kP18, Barge::kNone);
        g_szTargetHandle.Set(DialTarget(number));
        g_bConference = 0;
        g_bTransfer = 1;
        bool ended;
        if (TransferTookPlace(&ended) || ended) return State::kTop;
        Say(AbortPrompt());
        Say(kP19);
        g_bCallAbort = 0;
        return State::kPlaceCall;
    }
}

State Exit() {
    Say(kP20, Barge::kNone);
    g_bAttendant = 0;
    ResetNameDiallingRecognised();
    g_bGreeting = 1;
    return State::kTop;
}

}  // namespace

bool NumberIsPositive(const char* pszNumber) {
    const char* p = pszNumber;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+') ++p;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (*p != '0') return true;
    return false;
}

std::string DialTarget(const std::string& szNumber) {
    if (!szNumber.empty() && szNumber[0] == '+') return szNumber;
    return NumberIsPositive(szNumber.c_str()) ? "+" + szNumber : szNumber;
}

void AttendantLoop() {
    if (!NameDiallingSetup()) {
        g_bEngineFailed = kEngineRecognizerFailed;
        return;
    }
    State state = State::kTop;
    while (!EngineStopping()) {
        switch (state) {
            case State::kTop:
                state = Top();
                break;
            case State::kPin:
                state = Pin();
                break;
            case State::kMainMenu:
                state = MainMenu();
                break;
            case State::kListen:
                state = Listen();
                break;
            case State::kListenMenu:
                state = ListenMenu();
                break;
            case State::kDelete:
                state = Delete();
                break;
            case State::kCallBack:
                state = CallBack();
                break;
            case State::kPlaceCall:
                state = PlaceCall();
                break;
            case State::kDialNumber:
                state = DialNumber();
                break;
            case State::kReturnMain:
                Say(kP12, Barge::kNone);
                state = State::kMainMenu;
                break;
            case State::kExit:
                state = Exit();
                break;
            case State::kNameDialling:
                state = FromNameDialling(NameDialling());
                break;
        }
    }
    NameDiallingRelease();
}
