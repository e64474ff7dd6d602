// The call supervisor: screens incoming calls, answers authorised callers
// through the two cables, carries out the attendant's requests (voicemail,
// transfer and conference, contact focus, hang-up) and restores everything
// when the call ends. Runs on the discovery thread of the Skype link.
#pragma once

#include <string>

#include "skype/shared_state.h"

// Cable product names: Skype's microphone is cable 2, its speaker cable 1.
inline constexpr const char* kCable1 = "Sorvinta Virtual Cable 1";
inline constexpr const char* kCable2 = "Sorvinta Virtual Cable 2";

// Seconds left during which a call from any caller is answered.
extern SharedInt g_nAccessTimeLeft;
// Counts the calls handed to the attendant; the attendant notes it when a call
// starts, so that a wait never carries on into the next caller's call.
extern SharedInt g_nCallSerial;

// Set by the engine once the keypad-tone detector is initialised; no call is
// answered before, so that the initialisation never tears down a running detector.
extern SharedFlag g_bDtmfReady;

// Thread body after a successful discovery: the Skype-side start-up, then
// calls for as long as the Skype link runs (returns once it is stopping).
void CallSupervisor();

// Whether a caller id is one of the three authorised dial-in ids. An unknown caller
// id (withheld, or no reply) matches none, not even an empty slot.
bool IsAuthorisedCaller(const std::string& szHandle);

// The attendant asks for a call to handle; calling the caller himself is refused.
void RequestTransfer(const char* pszHandle);
// The attendant asks to show a contact in Skype's contact list.
void SetFocusTarget(const char* pszName, const char* pszHandle);

// Selects g_szFocusName in Skype's contact list by typing and arrow keys,
// sent to the client as its contact-list keyboard commands ("contacts_key").
void FocusContact();
bool TypeContactName(const char* pszName);

// Shared helpers of the supervisor's steps.
// Sleeps in short slices; false when the Skype link is stopping.
bool SupervisorSleep(int nMs);
// A status after which a call does not go on.
bool IsFinalCallStatus(const std::string& status);
