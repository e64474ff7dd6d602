// Call supervisor: idle polling, screening, answering, the in-call loop,
// transfer and conference, contact focus and the finish of every call.
#include "skype/supervisor/supervisor.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "audio/dtmf.h"
#include "audio/wave_devices.h"
#include "diaglog/diaglog.h"
#include "skype/skype_api.h"
#include "voicemail.h"

SharedInt g_nAccessTimeLeft{0};
SharedInt g_nCallSerial{0};
SharedFlag g_bDtmfReady{0};

namespace {

constexpr const char* kId = "#KESTA";

enum class Next { kIdle, kResume, kStop };

bool Attached() { return g_hSkypeApiWnd.load() != 0; }
bool StatusIs(const char* s) { return g_szCallStatus.Equals(s); }

// The answered call ended (the end of another call that rang meanwhile is not
// ours), Skype went away, or we stop.
bool CallGone() {
    return (StatusIs("FINISHED") && g_szCallId == g_szAnsweredCallId) || !Attached() ||
           SkypeApiStopping();
}

void FinishCall(const std::string& id, bool wait) {
    if (id.empty()) return;
    if (wait)
        SendSkypeCommandWaitF("%s set call %s status finished", kId, id.c_str());
    else
        SendSkypeCommandF("%s set call %s status finished", kId, id.c_str());
}

void SetAudioIn(const char* device) {
    if (*device) SendSkypeCommandWaitF("%s set audio_in %s", kId, device);
}
void SetAudioOut(const char* device) {
    if (*device) SendSkypeCommandWaitF("%s set audio_out %s", kId, device);
}

// From switching the devices for a call until its Finish.
bool g_in_call = false;

void Finish() {
    g_in_call = false;
    WriteLog("\n=>finished");
    g_bAttendant = 0;
    g_bPlaceCall = 0;
    // Requests of the call that ended must not reach the next one.
    g_bPlayVm = 0;
    g_bDeleteVm = 0;
    g_bTransfer = 0;
    SelectRecordSource("MIC", 0x8000);
    SetMasterMute(0);
    SetMicMute(1);
    SendSkypeCommandF("%s minimize", kId);
    DtmfStop();
    std::string in = g_szSavedAudioIn.Get(), out = g_szSavedAudioOut.Get();
    WriteLog(("Restore audio-in/out device " + in + "/" + out + "... ").c_str());
    SetAudioIn(in.c_str());
    SetAudioOut(out.c_str());
}

// Polls once per second until the call's status is one the caller waits for,
// or any final one.
std::string WaitForAnswer() {
    for (;;) {
        std::string status = g_szCallStatus.Get();
        if (status == "INPROGRESS" || IsFinalCallStatus(status)) return status;
        if (!Attached() || !SupervisorSleep(1000)) return "FINISHED";
    }
}

Next Conference() {
    std::string answered = g_szAnsweredCallId.Get();
    std::string transfer = g_szTransferCallId.Get();
    if (StatusIs("FINISHED")) {
        FinishCall(g_szCallId.Equals(answered) ? transfer : answered, true);
        Finish();
        return Next::kIdle;
    }
    char command[128];
    std::snprintf(command, sizeof command, "%s set call %s join_conference %s", kId,
                  answered.c_str(), transfer.c_str());
    SendSkypeCommandWait(command);
    WriteLog(("\n=>*" + std::string(command) + "\n").c_str());
    std::snprintf(command, sizeof command, "%s set call %s status inprogress", kId,
                  answered.c_str());
    SendSkypeCommandWait(command);
    WriteLog(("\n=>*" + std::string(command) + "\n").c_str());
    if (g_bVmPlaying) {
        // The called party's voicemail greeting plays: let the caller's voice
        // (which Skype plays into cable 1) reach it.
        WriteLog("\ntransfer to a voicemail\n");
        WriteLog((std::string("Set audio-in device: ") + kCable1 + "\n ").c_str());
        SetAudioIn(kCable1);
    }
    WriteLog("\n=>conference");
    g_bConference = 1;
    SelectRecordSource("STEREO MIX", 0x2000);
    SetMasterMute(1);
    SetMicMute(1);
    // Only the end of one of the two joined calls ends the conference; another
    // call that rings meanwhile is refused, and its end is not ours.
    for (;;) {
        std::string id = g_szCallId.Get();
        if (StatusIs("FINISHED") && (id == answered || id == transfer)) break;
        if (!Attached() || !SupervisorSleep(1000)) break;
        if (StatusIs("RINGING")) {
            WriteLog("\n=>refuse another call");
            FinishCall(g_szCallId.Get(), true);
        }
    }
    FinishCall(g_szCallId.Equals(answered) ? transfer : answered, true);
    if (g_bVmPlaying) {
        WriteLog("\nfinish transfering to a voicemail\n");
        WriteLog((std::string("Set audio-in device: ") + kCable2 + "\n ").c_str());
        SetAudioIn(kCable2);
        g_bVmPlaying = 0;
    }
    g_bTransfer = 0;
    Finish();
    return Next::kIdle;
}

void Resume(const std::string& answered) {
    SendSkypeCommandWaitF("%s set call %s status inprogress", kId, answered.c_str());
    WriteLog("\n=>resume");
}

Next Transfer() {
    std::string answered = g_szAnsweredCallId.Get();
    WriteLog("\n=>transfer call");
    if (!SupervisorSleep(1000)) return Next::kStop;
    SendSkypeCommandWaitF("%s set call %s status onhold", kId, answered.c_str());
    g_szTransferCallId.Clear();
    SendSkypeCommandWaitF("%s call %s", kId, g_szTargetHandle.Get().c_str());
    g_bVmPlaying = 0;
    g_nKey = 0;
    g_bCallAbort = 0;
    // Watch the outgoing call, whose id comes with its status notifications.
    // The answered call's own statuses (its hold, a late "in progress") are
    // not the called party's answer.
    std::string status;
    bool caller_gone = false;
    for (int counter = 0;; ++counter) {
        std::string id = g_szCallId.Get();
        status = g_szCallStatus.Get();
        bool ours = id == answered;
        if (!ours && !id.empty()) g_szTransferCallId.Set(id);
        if ((status == "FINISHED" && ours) || !Attached()) {
            caller_gone = true;
            break;
        }
        if (!ours && (status == "INPROGRESS" || IsFinalCallStatus(status))) break;
        if (!SupervisorSleep(1000)) return Next::kStop;
        if (g_nKey == 10 || counter > 30) {
            g_bCallAbort = 1;
            break;
        }
    }
    std::string transfer = g_szTransferCallId.Get();
    if (caller_gone) {
        FinishCall(transfer, true);
        Finish();
        return Next::kIdle;
    }
    if (g_bCallAbort) {
        FinishCall(transfer, true);
        Resume(answered);
        g_bTransfer = 0;
        return Next::kResume;
    }
    if (status == "INPROGRESS") return Conference();
    // Failed, missed, refused, or ended before it was answered.
    SendSkypeCommandWaitF("%s btn_released no", kId);
    Resume(answered);
    g_bCallAbort = 1;
    g_bTransfer = 0;
    return Next::kResume;
}

Next InCall() {
    if (CallGone()) {
        Finish();
        return Next::kIdle;
    }
    for (;;) {
        bool resumed = false;
        if (g_bTransfer) {
            Next next = Transfer();
            if (next != Next::kResume) return next;
            resumed = true;
        } else {
            while (!g_szFocusName.Empty()) FocusContact();
        }
        if (!resumed) {
            if (!g_bAttendant) {
                WriteLog("\n=>hang-up call");
                SupervisorSleep(1000);
                FinishCall(g_szAnsweredCallId.Get(), false);
                Finish();
                return Next::kIdle;
            }
            if (g_bPlayVm) PlayNextVoicemail();
            if (g_bDeleteVm) DeleteVoicemail();
            if (!SupervisorSleep(1000)) return Next::kStop;
        }
        if (SkypeApiStopping()) return Next::kStop;
        if (CallGone()) {
            Finish();
            return Next::kIdle;
        }
    }
}

Next Answering() {
    g_szPartnerName.Clear();
    std::string partner = g_szPartnerHandle.Get();
    SendSkypeCommandWaitF("%s get user %s fullname", kId, partner.c_str());
    if (g_szUserFullName.Empty()) g_szUserFullName.Set(g_szUserHandle.Get());
    RefreshVoicemails();
    SendSkypeCommandWaitF("%s_GET get audio_in", kId);
    SendSkypeCommandWaitF("%s_GET get audio_out", kId);
    WriteLog(("Save audio-in/out device " + g_szSavedAudioIn.Get() + "/" + g_szSavedAudioOut.Get() +
              "... ")
                 .c_str());
    WriteLog((std::string("Set audio-in/out device ") + kCable2 + "/" + kCable1 + "... ").c_str());
    g_in_call = true;
    SetAudioIn(kCable2);
    SetAudioOut(kCable1);
    SetWaveInDevice(kCable1);
    SetWaveOutDevice(kCable2);
    DtmfStart();
    WriteLog("\n=>answer call");
    g_bGreeting = 1;
    g_bTransfer = 0;
    SelectRecordSource("STEREO MIX", 0x2000);
    if (!SupervisorSleep(1000)) return Next::kStop;
    std::string answered = g_szCallId.Get();
    g_szAnsweredCallId.Set(answered);
    SendSkypeCommandWaitF("%s set call %s status inprogress", kId, answered.c_str());
    SendSkypeCommandF("%s open contacts", kId);
    WriteLog("\n=>do auto-attendant job");
    if (WaitForAnswer() != "INPROGRESS") {
        Finish();
        return SkypeApiStopping() ? Next::kStop : Next::kIdle;
    }
    if (!SupervisorSleep(2000)) return Next::kStop;
    g_bConference = 0;
    g_bCallAbort = 0;
    ++g_nCallSerial;
    g_bAttendant = 1;
    SelectRecordSource("STEREO MIX", 0x2000);
    SetMasterMute(0);
    SetMicMute(1);
    return InCall();
}

// True when the ringing call is from an authorised caller (or the window is open).
Next Screening(bool* answer) {
    *answer = false;
    std::string call = g_szCallId.Get();
    if (call.empty()) {
        g_szCallStatus.Clear();
        return Next::kIdle;
    }
    WriteLog("\n=>get call type:");
    g_szCallType.Clear();
    SendSkypeCommandWaitF("%s get call %s type", kId, call.c_str());
    std::string type = g_szCallType.Get();
    WriteLog((type + ".\n").c_str());
    if (type.find("OUTGOING") != std::string::npos) {
        g_szCallStatus.Clear();
        return Next::kIdle;
    }
    WriteLog("\n=>get caller's name:");
    g_szPartnerHandle.Clear();
    SendSkypeCommandWaitF("%s get call %s partner_handle", kId, call.c_str());
    std::string handle = g_szPartnerHandle.Get();
    WriteLog((handle + ".\n").c_str());
    WriteLogFormat("\nAccess time left for unknown caller ID: %d second\n",
                   g_nAccessTimeLeft.load());
    if (g_nAccessTimeLeft != 0 || IsAuthorisedCaller(handle)) {
        *answer = true;
        return Next::kIdle;
    }
    g_nAccessTimeLeft = 60;
    g_szCallStatus.Clear();
    return Next::kIdle;
}

}  // namespace

bool IsAuthorisedCaller(const std::string& szHandle) {
    return !szHandle.empty() &&
           (g_szPhoneDialIn1.Equals(szHandle) || g_szPhoneDialIn2.Equals(szHandle) ||
            g_szPhoneDialIn3.Equals(szHandle));
}

bool SupervisorSleep(int nMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!SkypeApiStopping()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(20)));
    }
    return false;
}

bool IsFinalCallStatus(const std::string& s) {
    return s == "FINISHED" || s == "FAILED" || s == "MISSED" || s == "REFUSED" ||
           s == "CANCELLED" || s == "BUSY" || s == "VM_FAILED";
}

void CallSupervisor() {
    g_nAccessTimeLeft = 0;
    if (!SkypeStartup()) return;
    while (!g_bDtmfReady)
        if (!SupervisorSleep(100)) return;
    while (!SkypeApiStopping()) {
        // The last call's id is not cleared here: a call that rings while the
        // last one is being finished must keep the id that came with its
        // status, and a ringing status always arrives with its own id.
        g_szFocusName.Clear();
        RefreshVoicemails();
        WriteLog("\n=>wait for call in");
        bool ring = false;
        while (!SkypeApiStopping()) {
            if (StatusIs("RINGING") && g_bAnswerCalls) {
                ring = true;
                break;
            }
            if (!SupervisorSleep(1000)) return;
            if (g_nAccessTimeLeft > 0) --g_nAccessTimeLeft;
            if (g_bTestSms) SendTestSms();
            if (g_nNewVoicemails > 0) NotifyNewVoicemails();
        }
        if (!ring) return;
        bool answer = false;
        Screening(&answer);
        if (answer && Answering() == Next::kStop) {
            // Shutting down during a call: end it and give the client its
            // devices back.
            if (g_in_call) {
                FinishCall(g_szAnsweredCallId.Get(), false);
                FinishCall(g_szTransferCallId.Get(), false);
                Finish();
            }
            return;
        }
    }
}

void RequestTransfer(const char* pszHandle) {
    if (g_szPartnerHandle.Equals(pszHandle)) {
        WriteLog("caller call himself\n");
        g_bCallAbort = 1;
        return;
    }
    g_szTargetHandle.Set(pszHandle);
    g_bTransfer = 1;
}

void SetFocusTarget(const char* pszName, const char* pszHandle) {
    g_szTargetHandle.Set(pszHandle);
    g_szFocusName.Set(pszName);
}

bool TypeContactName(const char* pszName) {
    SupervisorSleep(100);
    if (!g_bSkypeUiKeys) return false;
    // The whole name at once: the client's type-ahead after a cleared field.
    std::string name(pszName, FitLocalText(pszName, 128));
    SendSkypeCommandWaitF("%s contacts_key type %s", kId, name.c_str());
    SupervisorSleep(100);
    return g_szFocusedContact == g_szTargetHandle;
}

void FocusContact() {
    WriteLog("\nfocus contact... ");
    SendSkypeCommandF("%s open contacts", kId);
    g_szFocusedContact.Clear();
    std::string name = g_szFocusName.Get();
    if (TypeContactName(name.c_str())) {
        WriteLog("[done2]\n");
        g_szFocusName.Clear();
        return;
    }
    g_szFocusName.Clear();
    // Older clients take no typed names, but their list still moves with the
    // arrow keys. One arrow step; true when the target is now focused, and *end when the
    // list has no entry in that direction.
    auto step = [&](bool down, bool* end) {
        g_szFocusedContact.Clear();
        SendSkypeCommandWaitF("%s contacts_key %s", kId, down ? "down" : "up");
        for (int i = 0; i < 100 && g_szFocusedContact.Empty(); ++i) SupervisorSleep(1);
        if (end) *end = g_szFocusedContact.Empty();
        return g_szFocusedContact == g_szTargetHandle;
    };
    bool found = step(true, nullptr) || step(false, nullptr);
    bool end = false;
    for (int i = 0; !found && i < kMaxContacts + 1; ++i) {
        found = step(true, &end);
        if (end) break;
    }
    end = false;
    for (int i = 0; !found && i < 2 * kMaxContacts + 1; ++i) {
        found = step(false, &end);
        if (end) break;
    }
    if (found) WriteLog("[done]\n");
}
