// Definitions of the process-wide shared state.
#include "skype/shared_state.h"

std::size_t FitLocalText(std::string_view text, std::size_t capacity) {
    if (text.size() <= capacity) return text.size();
    std::size_t i = 0;
    while (i < capacity) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t step = (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) ? 2 : 1;
        if (i + step > capacity) break;  // keep a Big5 pair whole or drop it
        i += step;
    }
    return i;
}

SharedText<15> g_szCallId;
SharedText<15> g_szCallStatus;
SharedText<19> g_szCallType;
SharedText<127> g_szPartnerHandle;
SharedText<127> g_szPartnerName;
SharedText<15> g_szAnsweredCallId;
SharedText<15> g_szTransferCallId;
SharedText<127> g_szTargetHandle;
SharedText<127> g_szFocusName;
SharedText<127> g_szFocusedContact;

SharedText<127> g_szUserHandle;
SharedText<127> g_szUserFullName;
SharedText<127> g_szPhoneHome;
SharedText<127> g_szPhoneOffice;
SharedText<127> g_szPhoneMobile;
SharedText<255> g_szMoodGreeting;
SharedText<15> g_szTimezone;
SharedFlag g_bSkypeUiKeys{0};
SharedFlag g_bSkypeSms{1};
SharedText<127> g_szSavedAudioIn;
SharedText<127> g_szSavedAudioOut;

SharedName g_ppszContactHandle[kMaxContacts];
SharedInt g_nContactHandles{0};
SharedName g_ppszContactName[kMaxContacts];
SharedInt g_nContacts{0};
SharedName g_ppszContactPron[kMaxContacts];

SharedText<15> g_aszVmId[kMaxVoicemails];
SharedText<15> g_aszVmStatus[kMaxVoicemails];
SharedInt g_nVoicemails{0};
SharedInt g_nUnplayed{0};
SharedText<19> g_szVmReplyId;
SharedText<15> g_szVmReplyStatus;
SharedText<127> g_szVmType;
SharedText<127> g_szVmPartnerHandle;
SharedText<127> g_szVmPartnerName;
SharedText<15> g_szVmTimestamp;
SharedText<15> g_aszNewVmId[kMaxVoicemails];
SharedInt g_nNewVoicemails{0};
SharedText<15> g_aszSmsVmId[kMaxVoicemails];
SharedInt g_nSmsVmIds{0};
SharedFlag g_bVmPlaying{0};
SharedText<15> g_szSmsId;
SharedText<15> g_szSmsStatus;

SharedText<15> g_szChatMsgId;
SharedText<127> g_szChatSender;
SharedText<999> g_szChatBody;

SharedFlag g_bWaitNumber{0};
SharedText<127> g_szDialNumber;
SharedFlag g_bWaitPin{0};
SharedText<127> g_szPinEntered;
SharedText<31> g_szPendingPinKeys;
SharedFlag g_bWaitKey{0};
SharedInt g_nKey{0};
SharedFlag g_bKeyPressed{0};
SharedFlag g_bBargeIn{0};

SharedFlag g_bAttendant{0};
SharedFlag g_bTransfer{0};
SharedFlag g_bCallAbort{0};
SharedFlag g_bConference{0};
SharedFlag g_bPlayVm{0};
SharedFlag g_bNoMoreVm{0};
SharedFlag g_bDeleteVm{0};
SharedFlag g_bPlaceCall{0};
SharedFlag g_bGreeting{1};

SharedFlag g_bSmsNotify{0};
SharedFlag g_bSkypeIn{0};
SharedText<71> g_szPhoneSkypeIn;
SharedText<127> g_szPhoneDialIn1;
SharedText<127> g_szPhoneDialIn2;
SharedText<127> g_szPhoneDialIn3;
SharedText<127> g_szPin;
SharedFlag g_bSettingsLoaded{0};
SharedFlag g_bTestSms{0};
SharedFlag g_bSkypeReady{0};
SharedInt g_bAnswerCalls{1};

void ResetSharedState() {
    for (auto* t :
         {&g_szCallId, &g_szCallStatus, &g_szAnsweredCallId, &g_szTransferCallId, &g_szTimezone,
          &g_szVmReplyStatus, &g_szVmTimestamp, &g_szSmsId, &g_szSmsStatus, &g_szChatMsgId})
        t->Clear();
    g_szCallType.Clear();
    g_szVmReplyId.Clear();
    for (auto* t : {&g_szPartnerHandle,  &g_szPartnerName,
                    &g_szTargetHandle,   &g_szFocusName,
                    &g_szFocusedContact, &g_szUserHandle,
                    &g_szUserFullName,   &g_szPhoneHome,
                    &g_szPhoneOffice,    &g_szPhoneMobile,
                    &g_szSavedAudioIn,   &g_szSavedAudioOut,
                    &g_szVmType,         &g_szVmPartnerHandle,
                    &g_szVmPartnerName,  &g_szChatSender,
                    &g_szDialNumber,     &g_szPinEntered,
                    &g_szPhoneDialIn1,   &g_szPhoneDialIn2,
                    &g_szPhoneDialIn3,   &g_szPin})
        t->Clear();
    g_szMoodGreeting.Clear();
    g_szPendingPinKeys.Clear();
    g_szChatBody.Clear();
    g_szPhoneSkypeIn.Clear();
    for (int i = 0; i < kMaxContacts; ++i) {
        g_ppszContactHandle[i].Reset();
        g_ppszContactName[i].Reset();
        g_ppszContactPron[i].Reset();
    }
    for (int i = 0; i < kMaxVoicemails; ++i) {
        g_aszVmId[i].Clear();
        g_aszVmStatus[i].Clear();
        g_aszNewVmId[i].Clear();
        g_aszSmsVmId[i].Clear();
    }
    for (auto* n : {&g_nContactHandles, &g_nContacts, &g_nVoicemails, &g_nUnplayed,
                    &g_nNewVoicemails, &g_nSmsVmIds, &g_nKey})
        *n = 0;
    g_bAnswerCalls = 1;
    for (auto* f :
         {&g_bSkypeUiKeys, &g_bVmPlaying, &g_bWaitNumber,     &g_bWaitPin,  &g_bWaitKey,
          &g_bKeyPressed,  &g_bBargeIn,   &g_bAttendant,      &g_bTransfer, &g_bCallAbort,
          &g_bConference,  &g_bPlayVm,    &g_bNoMoreVm,       &g_bDeleteVm, &g_bPlaceCall,
          &g_bSmsNotify,   &g_bSkypeIn,   &g_bSettingsLoaded, &g_bTestSms,  &g_bSkypeReady})
        *f = 0;
    g_bSkypeSms = 1;
    g_bGreeting = 1;
}
