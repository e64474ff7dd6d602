// Process-wide state shared by the Skype link, the call supervisor, the attendant
// dialogue and the keypad tone detector. Flags and counters are atomics; texts are
// fixed-capacity arrays that are always written and read whole under their own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Size of the contact and voicemail tables.
inline constexpr int kMaxContacts = 1000;
inline constexpr int kMaxVoicemails = 1000;

using SharedFlag = std::atomic<std::uint8_t>;  // a "byte" flag: 0 or 1
using SharedInt = std::atomic<int>;

// Length of the longest prefix of `text` that fits in `capacity` bytes without
// splitting a double-byte character of the local (Big5) code page.
std::size_t FitLocalText(std::string_view text, std::size_t capacity);

// A text of at most kCapacity characters (terminator excluded). Longer values are
// cut, never overrun. Each access copies the whole text under the text's lock, so a
// reader sees the old or the new value, never a mixture.
template <std::size_t kCapacity>
class SharedText {
  public:
    static constexpr std::size_t capacity = kCapacity;

    SharedText() { buf_[0] = '\0'; }
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    void Set(std::string_view value) {
        std::lock_guard lock(mutex_);
        SetLocked(value);
    }
    void Clear() { Set({}); }
    // Appends, cutting what does not fit.
    void Append(std::string_view value) {
        std::lock_guard lock(mutex_);
        std::string joined(buf_.data());
        joined.append(value);
        SetLocked(joined);
    }
    std::string Get() const {
        std::lock_guard lock(mutex_);
        return std::string(buf_.data());
    }
    // Copies into a caller buffer of `size` bytes (cut to fit, always terminated).
    void CopyTo(char* out, std::size_t size) const {
        if (size == 0) return;
        std::lock_guard lock(mutex_);
        std::size_t n = FitLocalText(buf_.data(), size - 1);
        std::memcpy(out, buf_.data(), n);
        out[n] = '\0';
    }
    bool Empty() const {
        std::lock_guard lock(mutex_);
        return buf_[0] == '\0';
    }
    bool Equals(std::string_view other) const {
        std::lock_guard lock(mutex_);
        return std::string_view(buf_.data()) == other;
    }
    std::size_t Length() const {
        std::lock_guard lock(mutex_);
        return std::strlen(buf_.data());
    }

  private:
    void SetLocked(std::string_view value) {
        std::size_t n = FitLocalText(value, kCapacity);
        if (n) std::memcpy(buf_.data(), value.data(), n);  // an empty view may have no data
        buf_[n] = '\0';
    }

    mutable std::mutex mutex_;
    std::array<char, kCapacity + 1> buf_;
};

template <std::size_t kA, std::size_t kB>
bool operator==(const SharedText<kA>& a, const SharedText<kB>& b) {
    return a.Get() == b.Get();
}

// An owned text of any length that may also be null (no value).
class SharedName {
  public:
    void Set(std::string_view value) {
        std::lock_guard lock(mutex_);
        value_.emplace(value);
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }
    std::optional<std::string> Get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool IsNull() const {
        std::lock_guard lock(mutex_);
        return !value_.has_value();
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

// Call.
extern SharedText<15> g_szCallId;
extern SharedText<15> g_szCallStatus;
extern SharedText<19> g_szCallType;
extern SharedText<127> g_szPartnerHandle;
extern SharedText<127> g_szPartnerName;
extern SharedText<15> g_szAnsweredCallId;
extern SharedText<15> g_szTransferCallId;
extern SharedText<127> g_szTargetHandle;
extern SharedText<127> g_szFocusName;
extern SharedText<127> g_szFocusedContact;

// Signed-in user and client.
extern SharedText<127> g_szUserHandle;
extern SharedText<127> g_szUserFullName;
extern SharedText<127> g_szPhoneHome;
extern SharedText<127> g_szPhoneOffice;
extern SharedText<127> g_szPhoneMobile;
extern SharedText<255> g_szMoodGreeting;
extern SharedText<15> g_szTimezone;
extern SharedFlag g_bSkypeUiKeys;  // initial 0
extern SharedFlag g_bSkypeSms;     // initial 1
extern SharedText<127> g_szSavedAudioIn;
extern SharedText<127> g_szSavedAudioOut;

// Contacts (filled at start-up).
extern SharedName g_ppszContactHandle[kMaxContacts];
extern SharedInt g_nContactHandles;
extern SharedName g_ppszContactName[kMaxContacts];  // null when no full or display name
extern SharedInt g_nContacts;
extern SharedName g_ppszContactPron[kMaxContacts];

// Voicemail and SMS.
extern SharedText<15> g_aszVmId[kMaxVoicemails];
extern SharedText<15> g_aszVmStatus[kMaxVoicemails];
extern SharedInt g_nVoicemails;
extern SharedInt g_nUnplayed;
extern SharedText<19> g_szVmReplyId;
extern SharedText<15> g_szVmReplyStatus;
extern SharedText<127> g_szVmType;
extern SharedText<127> g_szVmPartnerHandle;
extern SharedText<127> g_szVmPartnerName;
extern SharedText<15> g_szVmTimestamp;
extern SharedText<15> g_aszNewVmId[kMaxVoicemails];
extern SharedInt g_nNewVoicemails;
// Every id ever queued for SMS (the last kMaxVoicemails, by g_nSmsVmIds modulo
// the size): a repeat of its status before the next refresh lists it is no news.
extern SharedText<15> g_aszSmsVmId[kMaxVoicemails];
extern SharedInt g_nSmsVmIds;
extern SharedFlag g_bVmPlaying;
extern SharedText<15> g_szSmsId;
extern SharedText<15> g_szSmsStatus;

// Chat input.
extern SharedText<15> g_szChatMsgId;
extern SharedText<127> g_szChatSender;
extern SharedText<999> g_szChatBody;

// Input modes and keys.
extern SharedFlag g_bWaitNumber;
extern SharedText<127> g_szDialNumber;
extern SharedFlag g_bWaitPin;
extern SharedText<127> g_szPinEntered;
// Keys of PIN presses that one source has reported and the other is still expected to (key
// routing takes each press once); what the detector prints of such a key stays masked.
extern SharedText<31> g_szPendingPinKeys;
extern SharedFlag g_bWaitKey;
extern SharedInt g_nKey;  // 0 nothing, 1..9 digits, 10 star, 11 pound
extern SharedFlag g_bKeyPressed;
extern SharedFlag g_bBargeIn;

// Handshake between the call supervisor and the attendant.
extern SharedFlag g_bAttendant;
extern SharedFlag g_bTransfer;
extern SharedFlag g_bCallAbort;
extern SharedFlag g_bConference;
extern SharedFlag g_bPlayVm;
extern SharedFlag g_bNoMoreVm;
extern SharedFlag g_bDeleteVm;
extern SharedFlag g_bPlaceCall;
extern SharedFlag g_bGreeting;  // initial 1

// Settings and start-up flags.
extern SharedFlag g_bSmsNotify;
extern SharedFlag g_bSkypeIn;
extern SharedText<71> g_szPhoneSkypeIn;
extern SharedText<127> g_szPhoneDialIn1;
extern SharedText<127> g_szPhoneDialIn2;
extern SharedText<127> g_szPhoneDialIn3;
extern SharedText<127> g_szPin;
extern SharedFlag g_bSettingsLoaded;
extern SharedFlag g_bTestSms;
extern SharedFlag g_bSkypeReady;
extern SharedInt g_bAnswerCalls;  // initial 1

// Puts every variable above back to its initial value (tests, and a fresh start).
void ResetSharedState();
