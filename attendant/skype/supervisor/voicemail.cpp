// Skype-side start-up, the voicemail steps of a call and SMS notification.
#include "voicemail.h"

#include <cstdlib>
#include <string>

#include "diaglog/diaglog.h"
#include "shell/message_box.h"
#include "shell/settings.h"
#include "skype/skype_api.h"
#include "skype/supervisor/supervisor.h"
#include "speech/tts.h"
#include "timestamp.h"

namespace {

constexpr const char* kId = "#KESTA";

// The voicemail played last in this call, the one a delete request means. The
// last voicemail notification may name another one (a message left meanwhile).
std::string g_szPlayedVmId;

bool WaitAttached() {
    while (g_hSkypeApiWnd.load() == 0)
        if (!SupervisorSleep(100)) return false;
    return true;
}

long long ParseDecimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Fetches partner handle, display name (falling back to the handle) and
// timestamp of a voicemail; returns its local time.
long long FetchVoicemailDetails(const std::string& id) {
    g_szVmPartnerHandle.Clear();
    g_szVmPartnerName.Clear();
    g_szVmTimestamp.Clear();
    SendSkypeCommandWaitF("%s_VM_PARTNER_HANDLE get voicemail %s partner_handle", kId, id.c_str());
    SendSkypeCommandWaitF("%s_VM_PARTNER_DISPNAME get voicemail %s partner_dispname", kId,
                          id.c_str());
    if (g_szVmPartnerName.Empty()) g_szVmPartnerName.Set(g_szVmPartnerHandle.Get());
    SendSkypeCommandWaitF("%s_VM_TIMESTAMP get voicemail %s timestamp", kId, id.c_str());
    // Skype's time zone is the offset from UTC plus one day.
    return ParseDecimal(g_szVmTimestamp.Get()) + ParseDecimal(g_szTimezone.Get()) - 86400;
}

void SendLogged(const char* command) {
    WriteLog((std::string("\n=>") + command).c_str());
    SendSkypeCommandWait(command);
}

void SendSmsWithBody(const std::string& body_command) {
    char command[1200];
    std::snprintf(command, sizeof command, "%s_VM_SMS create SMS outgoing %s", kId,
                  g_szPhoneMobile.Get().c_str());
    g_szSmsId.Clear();
    SendLogged(command);
    std::string sms = g_szSmsId.Get();
    // Without an SMS object there is nothing to fill in or send.
    if (sms.empty()) {
        WriteLog("\nSMS not created\n");
        return;
    }
    std::snprintf(command, sizeof command, body_command.c_str(), kId, sms.c_str());
    SendLogged(command);
    std::snprintf(command, sizeof command, "%s_VM_SMS alter SMS %s send", kId, sms.c_str());
    SendLogged(command);
}

// A body text goes into a format as data: its "%" must not be read as a directive.
std::string EscapePercent(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

int SkypeStartup() {
    if (!WaitAttached()) return 0;
    WriteLog("access Skype successfully... ");
    WriteLog("\nGet profile phone_home:");
    SendSkypeCommandWaitF("%s get profile phone_home", kId);
    WriteLog(g_szPhoneHome.Get().c_str());
    WriteLog(".\nGet profile phone_office:");
    SendSkypeCommandWaitF("%s get profile phone_office", kId);
    WriteLog(g_szPhoneOffice.Get().c_str());
    WriteLog(".\nGet profile phone_mobile:");
    SendSkypeCommandWaitF("%s get profile phone_mobile", kId);
    WriteLog(g_szPhoneMobile.Get().c_str());
    WriteLog(".\n");
    WriteLog("Get profile mood_text... ");
    SendSkypeCommandWaitF("%s get profile mood_text", kId);
    WriteLog("Get profile timezone... ");
    SendSkypeCommandWaitF("%s get profile timezone", kId);
    WriteLog("Get current user handle... ");
    SendSkypeCommandWaitF("%s get currentuserhandle", kId);
    WriteLog("Get current user fullname... ");
    SendSkypeCommandWaitF("%s get user %s fullname", kId, g_szUserHandle.Get().c_str());
    SendSkypeCommandWaitF("%s_CONTACT search friends", kId);
    int handles = std::min(g_nContactHandles.load(), kMaxContacts);
    // Each reply is stored at g_nContacts; setting it before every request
    // keeps a reply that never came from shifting the names of later contacts.
    for (const char* field : {"fullname", "displayname"}) {
        for (int i = 0; i < handles && !SkypeApiStopping(); ++i) {
            auto handle = g_ppszContactHandle[i].Get();
            g_nContacts = i;
            SendSkypeCommandWaitF("%s_NAME get user %s %s", kId, handle ? handle->c_str() : "",
                                  field);
        }
    }
    g_nContacts = handles;
    SendSkypeCommandWaitF("%s get skypeversion", kId);
    if (SkypeApiStopping()) return 0;
    StartTtsThread();
    LoadSettings();
    if (!g_bSkypeSms) {
        g_bSmsNotify = 0;
        ShowMessageBox("Skype 2.5 is required to enable Tellbox SMS notification.",
                       "Tellbox - SMS Notification");
    }
    g_bSkypeReady = 1;
    return 1;
}

void RefreshVoicemails() {
    if (!WaitAttached()) return;
    WriteLog("\naccess Skype voicemail... ");
    g_szPlayedVmId.clear();
    g_nVoicemails = 0;
    SendSkypeCommandWaitF("%s_VM_SEARCH search voicemails", kId);
    int count = std::min(g_nVoicemails.load(), kMaxVoicemails);
    for (int i = 0; i < count; ++i) {
        g_aszVmStatus[i].Clear();
        SendSkypeCommandWaitF("%s_VM_STATUS get voicemail %s status", kId,
                              g_aszVmId[i].Get().c_str());
    }
    WriteLog("\n\nUNPLAYED: ");
    int unplayed = 0;
    for (int i = 0; i < count; ++i) {
        if (!g_aszVmStatus[i].Equals("UNPLAYED")) continue;
        ++unplayed;
        WriteLog((g_aszVmId[i].Get() + " ").c_str());
    }
    g_nUnplayed = unplayed;
    WriteLogFormat("\nTotal %d unplayed voicemails\n", unplayed);
}

void PlayNextVoicemail() {
    g_bNoMoreVm = 0;
    int count = std::min(g_nVoicemails.load(), kMaxVoicemails);
    int chosen = -1;
    bool is_new = true;
    for (int i = 0; i < count && chosen < 0; ++i)
        if (g_aszVmStatus[i].Equals("UNPLAYED")) chosen = i;
    for (int i = 0; i < count && chosen < 0; ++i)
        if (g_aszVmStatus[i].Equals("PLAYED")) chosen = i, is_new = false;
    if (chosen < 0) {
        TTSChtEng("No more voice messages");
        g_bNoMoreVm = 1;
        g_bPlayVm = 0;
        return;
    }
    std::string id = g_aszVmId[chosen].Get();
    WriteLog(((is_new ? "\nPlaying new voicemail " : "\nPlaying old voicemail ") + id + " ...\n")
                 .c_str());
    long long local = FetchVoicemailDetails(id);
    SupervisorSleep(1000);
    char when[64];
    FormatTimestamp(local, when, sizeof when, 1);
    std::string from =
        (is_new ? "New message from " : "Old message from ") + g_szVmPartnerName.Get();
    TTSChtEng(from.c_str());
    TTSEng((std::string("at ") + when).c_str());
    SupervisorSleep(1000);
    WriteLog((std::string("Set audio-in device: ") + kCable1 + "\n ").c_str());
    SendSkypeCommandWaitF("%s set audio_in %s", kId, kCable1);
    SendSkypeCommandWaitF("%s set AEC off", kId);
    SendSkypeCommandWaitF("%s open voicemail %s ", kId, id.c_str());
    // Until Skype reports it played, or the call (or the link) is gone.
    std::string answered = g_szAnsweredCallId.Get();
    for (;;) {
        if (!SupervisorSleep(1000)) break;
        if (g_aszVmStatus[chosen].Equals("PLAYED")) break;
        if (g_szCallStatus.Equals("FINISHED") && g_szCallId.Equals(answered)) break;
        if (g_hSkypeApiWnd.load() == 0) break;
    }
    WriteLog((std::string("Set audio-in device: ") + kCable2 + "\n ").c_str());
    SendSkypeCommandWaitF("%s set audio_in %s", kId, kCable2);
    SendSkypeCommandWaitF("%s set AEC on", kId);
    g_aszVmStatus[chosen].Set("PLAY_FINISHED");
    g_szPlayedVmId = id;
    g_bPlayVm = 0;
}

void DeleteVoicemail() {
    std::string id = g_szPlayedVmId;
    g_szPlayedVmId.clear();
    WriteLog(("\nDelete voicemail " + id + " ...\n").c_str());
    if (!id.empty()) SendSkypeCommandF("%s alter voicemail %s delete", kId, id.c_str());
    g_bDeleteVm = 0;
}

void SendSms(const char* pszText) {
    SendSmsWithBody(std::string("%s_VM_SMS set SMS %s body ") + EscapePercent(pszText));
}

void SendTestSms() {
    g_bTestSms = 0;
    SendSmsWithBody(
        "%s_VM_SMS set SMS %s body SMS test from Tellbox was successful :) You can now receive "
        "Tellbox SMS notification of new Skype voice messages.");
    ShowMessageBox(
        "A test SMS message has been sent. Please check your mobile phone to verify delivery. "
        "Please correct your mobile phone number if you do not receive the test message from "
        "Tellbox.",
        "Tellbox - Test SMS");
}

void NotifyNewVoicemails() {
    WriteLogFormat("\n%d new voicemail incoming\n", g_nNewVoicemails.load());
    // Voicemails queued while these are sent are sent too, never dropped.
    int done = 0;
    for (;;) {
        int queued = std::min(g_nNewVoicemails.load(), kMaxVoicemails);
        for (; done < queued; ++done) {
            std::string id = g_aszNewVmId[done].Get();
            g_szVmType.Clear();
            SendSkypeCommandWaitF("%s_VM_TYPE get voicemail %s type", kId, id.c_str());
            if (!g_szVmType.Equals("INCOMING")) continue;
            long long local = FetchVoicemailDetails(id);
            char when[64];
            FormatTimestamp(local, when, sizeof when, 0);
            SupervisorSleep(1000);
            std::string name = g_szVmPartnerName.Get();
            char text[600];
            if (g_bSkypeIn)
                std::snprintf(text, sizeof text,
                              "Tellbox: New voicemail from %s at %s. Please call %s and press 1 "
                              "to listen to this voicemail.",
                              name.c_str(), when, g_szPhoneSkypeIn.Get().c_str());
            else
                std::snprintf(text, sizeof text, "Tellbox: New voicemail from %s at %s.",
                              name.c_str(), when);
            SendSms(text);
        }
        int expected = queued;
        if (g_nNewVoicemails.compare_exchange_strong(expected, 0)) return;
        if (expected >= kMaxVoicemails && done >= kMaxVoicemails) {
            g_nNewVoicemails = 0;
            return;
        }
    }
}
