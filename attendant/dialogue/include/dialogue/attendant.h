// The engine thread and the keypad dialogue with the caller of every call the
// supervisor answered.
#pragma once

#include <string>

#include "skype/shared_state.h"

// Fixed start-up values of the engine.
extern const char* const g_szSoundCfg;
extern const char* const g_szMasterCfg;
extern const int g_nNBest;
extern const int g_nRecordMs;

// Thread body: prompts, Skype link, DTMF detector, then the attendant loop.
// Returns when StopEngine() was called (or start-up failed).
void EngineThread();
// The dialogue for the rest of the run; returns when the engine is stopping.
void AttendantLoop();

// 1 when the engine ended because no Skype client could be reached.
extern SharedFlag g_bEngineFailed;
// g_bEngineFailed when the name libraries or their data did not load.
constexpr std::uint8_t kEngineNameLibsFailed = 2;
// g_bEngineFailed when the recogniser, its front-end or the capture buffer did not start.
constexpr std::uint8_t kEngineRecognizerFailed = 3;

// Asks the engine, its Skype link and the attendant loop to end.
void StopEngine();
bool EngineStopping();

// Whether a keyed-in number reads as a decimal number greater than 0; such a
// number is called with a leading "+".
bool NumberIsPositive(const char* pszNumber);
// The handle a keyed-in or chatted number is called as: "+" and the number when it
// reads as greater than 0, except that a number already starting with "+" is called
// as typed (another "+" would make a call that can only fail).
std::string DialTarget(const std::string& szNumber);
