// Name dialling: the contacts' run-time vocabulary, the recogniser set-up of
// the attendant loop and the sub-dialogue in which the caller says a name,
// confirms it on the keypad and is connected. Engine thread only.
#pragma once

#include <cstddef>

#include "dialogue_internal.h"
#include "recognizer/recognizer.h"

// 1 once the contact vocabulary is installed in the run-time domain.
extern int g_nGrammar;

// Capacity of the result text (a contact's display name or "JIT").
inline constexpr std::size_t kAsrResultBytes = 256;
// Longest display name kept in the contact table, in bytes.
inline constexpr std::size_t kMaxContactNameChars = 32;

// Fills g_ppszContactPron from the display names (null names become the Skype
// name, long ones are cut to 32 characters); start-up, after g_bSkypeReady.
void BuildContactPron();

// Front-end, recogniser and capture buffer; 1 ready. On 0 everything is
// released again, the name libraries too.
int NameDiallingSetup();
// Releases what NameDiallingSetup prepared (the engine is ending).
void NameDiallingRelease();

// The sub-dialogue, from the domain switch to the call or the next pass.
dialogue::Next NameDialling();
// Whether a g_bPlaceCall set by a failed attempt belongs to the call now served.
bool NameDiallingContinues();
// Answering disabled, or a new call: the attempt counter and the recognised
// flag start anew.
void ResetNameDiallingAttempts();
// The caller left: the result is dealt with.
void ResetNameDiallingRecognised();

// Makes the run-time domain current, with the contact vocabulary installed
// the first time (g_nGrammar = 1); a static first domain is made current.
void SwitchDomain();
// Failed recognitions in a row in the call now served: 0, 1 or 2.
int NameDiallingAttempt();
// No name recognised: counts the attempt, asks again or, at the third, gives
// up and has the supervisor hang up.
void NameNotRecognised();

// Takes the best of `count` hypotheses into result (kAsrResultBytes); leaves
// it unchanged without class information.
void PickBestResult(NBestEntry** entries, int count, char* result);
// The result of one recording: "JIT" when nothing was produced, when the
// confidence rule accepted no hypothesis (`accepted`, from GetRecogNBest) or
// when the best is nothing but the filler; else PickBestResult's.
void TakeRecognitionResult(NBestEntry** entries, int count, int accepted, char* result);
// Shows the contact in the client's list and announces the name; of
// namesakes, the last, as CallContactByName calls that one.
void ConfirmRecognizedName(const char* name);
// Asks for a call to the last contact whose display name is name.
void CallContactByName(const char* name);
