// The notification parser: replies (texts starting with the command id) and
// unsolicited notifications, tested in a fixed order; the first match wins.
#include "skype/skype_parser.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "diaglog/diaglog.h"
#include "shell/message_box.h"
#include "skype/key_routing.h"
#include "skype/shared_state.h"
#include "skype/skype_api.h"

namespace {

constexpr const char* kCommandId = "#KESTA";
// "聲控撥號連絡人數目上限：%d" in the Big5 code page.
constexpr const char* kContactLimitText =
    "\xc1\x6e\xb1\xb1\xbc\xb7\xb8\xb9\xb3\x73\xb5\xb8\xa4\x48\xbc\xc6"
    "\xa5\xd8\xa4\x57\xad\xad\xa1\x47%d";

std::mutex g_hooks_mutex;
SkypeUiHooks g_hooks;

void DisableSmsControls() {
    void (*fn)();
    {
        std::lock_guard lock(g_hooks_mutex);
        fn = g_hooks.disable_sms_controls;
    }
    if (fn) fn();
}

using sv = std::string_view;
constexpr std::size_t npos = sv::npos;

bool Has(sv text, sv key) { return text.find(key) != npos; }

// Text after the first `key`, skipping `skip` more characters; empty when the
// text ends first.
sv After(sv text, sv key, std::size_t skip = 0) {
    std::size_t at = text.find(key);
    if (at == npos) return {};
    std::size_t from = at + key.size() + skip;
    return from <= text.size() ? text.substr(from) : sv{};
}

// Text from `offset` characters after the first `start` up to the first `end`.
sv Between(sv text, sv start, std::size_t offset, sv end) {
    std::size_t a = text.find(start), b = text.find(end);
    if (a == npos || b == npos || a + offset >= b) return {};
    return text.substr(a + offset, b - (a + offset));
}

template <typename Fn>
void ForEachToken(sv list, Fn fn) {
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t j = list.find_first_of(", ", i);
        if (j == npos) j = list.size();
        if (j > i) {
            if (!fn(list.substr(i, j - i))) return;
        }
        i = j + 1;
    }
}

// Position of id among the first count entries of a voicemail id table, or -1.
int IdIndex(const SharedText<15>* ids, int count, sv id) {
    int n = std::min(count, kMaxVoicemails);
    for (int i = 0; i < n; ++i)
        if (ids[i].Equals(id)) return i;
    return -1;
}

int VmIndex(sv id) { return IdIndex(g_aszVmId, g_nVoicemails, id); }

void SetVmStatusOf(sv id, sv status) {
    if (int i = VmIndex(id); i >= 0) g_aszVmStatus[i].Set(status);
}

std::string VmStatusOf(sv id) {
    int i = VmIndex(id);
    return i < 0 ? std::string() : g_aszVmStatus[i].Get();
}

bool VmIdKnown(sv id) { return VmIndex(id) >= 0; }

// Skype may repeat a status: a voicemail waiting for its SMS, or one whose SMS
// went before the next refresh lists it, gets no second one.
bool VmQueuedForSms(sv id) { return IdIndex(g_aszSmsVmId, g_nSmsVmIds, id) >= 0; }

// "VOICEMAIL <id> <KEYWORD> <value>": stores the id, returns the value; false
// when the companion keyword is missing.
bool VoicemailField(sv text, sv keyword, std::string* value) {
    if (!Has(text, "VOICEMAIL") || !Has(text, keyword)) return false;
    g_szVmReplyId.Set(Between(text, "VOICEMAIL", 10, keyword));
    *value = std::string(After(text, keyword, 1));
    return true;
}

// One field of a voicemail reply, stored and logged as "<=*id:value(what)."
template <std::size_t kCapacity>
void StoreVoicemailField(sv text, sv keyword, SharedText<kCapacity>& target, const char* what) {
    std::string value;
    if (!VoicemailField(text, keyword, &value)) return;
    target.Set(value);
    WriteLogFormat("\n<=*%s:%s(%s).", g_szVmReplyId.Get().c_str(), target.Get().c_str(), what);
}

// A non-empty name (full or display) goes to the contact whose reply is expected.
void AddContactName(sv value) {
    int index = g_nContacts;
    if (!value.empty() && index >= 0 && index < kMaxContacts) g_ppszContactName[index].Set(value);
    if (index < kMaxContacts) g_nContacts = index + 1;
}

// A reply that carries one value for one variable: the text after `after` (the
// rule's key when empty) and `skip` more characters, stored always or only when
// it is not empty.
struct PlainValue {
    sv after;
    std::size_t skip = 0;
    bool only_if_set = false;
    void (*store)(sv value) = nullptr;
};

template <auto& kTarget>
void Store(sv value) {
    kTarget.Set(value);
}

// One test of the reply table: the reply holds `key` (and `also`, when given),
// or, for the chat replies, the key `key_now` makes from the current state.
// The first rule that matches handles the reply, even when it then finds
// nothing to take.
struct ReplyRule {
    sv key;
    sv also;
    std::string (*key_now)() = nullptr;
    PlainValue plain;
    void (*special)(sv text, sv key) = nullptr;
};

constexpr ReplyRule Plain(sv key, sv also, PlainValue value) { return {key, also, nullptr, value}; }
constexpr ReplyRule Special(sv key, sv also, void (*handle)(sv, sv)) {
    return {key, also, nullptr, {}, handle};
}
constexpr ReplyRule Chat(std::string (*key_now)(), void (*handle)(sv, sv)) {
    return {{}, {}, key_now, {}, handle};
}

void MoodText(sv text, sv key) {
    sv mood = After(text, key, 1);
    std::size_t marker = mood.find("Tellbox:");
    if (marker == npos) return;
    // the greeting starts 15 characters after the marker's start
    sv greeting = marker + 15 <= mood.size() ? mood.substr(marker + 15) : sv{};
    if (greeting.size() < 256) {
        g_szMoodGreeting.Set(greeting);
        WriteLog(("\nTellbox:" + std::string(greeting) + "\n").c_str());
    }
}

void CallStatus(sv text, sv) {
    g_szCallId.Set(Between(text, "CALL", 5, " STATUS"));
    g_szCallStatus.Set(After(text, " STATUS "));
}

void ContactUsers(sv text, sv) {
    bool dropped = false;
    ForEachToken(After(text, "_CONTACT USERS "), [&](sv token) {
        int n = g_nContactHandles;
        if (n >= kMaxContacts) {
            dropped = true;
            return false;
        }
        g_ppszContactHandle[n].Set(token);
        g_nContactHandles = n + 1;
        return true;
    });
    if (dropped) {
        char box[64];
        std::snprintf(box, sizeof box, kContactLimitText, kMaxContacts);
        ShowMessageBox(box, "Message");
    }
}

void FullName(sv text, sv key) {
    sv value = After(text, key);
    std::string user = g_szUserHandle.Get(), partner = g_szPartnerHandle.Get();
    if (Has(text, "USER " + user + " FULLNAME ")) {
        if (!value.empty()) g_szUserFullName.Set(value);
    } else if (Has(text, "USER " + partner + " FULLNAME ")) {
        if (!value.empty()) g_szPartnerName.Set(value);
        if (g_szPartnerName.Empty()) g_szPartnerName.Set(partner);
    } else {
        AddContactName(value);
    }
}

void DisplayName(sv text, sv key) { AddContactName(After(text, key)); }

void VoicemailSearch(sv text, sv key) {
    ForEachToken(After(text, key, 1), [](sv token) {
        int n = g_nVoicemails;
        if (n >= kMaxVoicemails) return false;  // dropped silently
        g_aszVmId[n].Set(token);
        g_aszVmStatus[n].Clear();
        g_nVoicemails = n + 1;
        return true;
    });
}

void VoicemailStatus(sv text, sv) {
    std::string status;
    if (!VoicemailField(text, " STATUS", &status)) return;
    g_szVmReplyStatus.Set(status);
    SetVmStatusOf(g_szVmReplyId.Get(), g_szVmReplyStatus.Get());
}

void SmsStatus(sv text, sv) {
    if (!Has(text, " SMS") || !Has(text, " STATUS")) return;
    g_szSmsId.Set(Between(text, " SMS", 5, " STATUS"));
    g_szSmsStatus.Set(After(text, " STATUS "));
    WriteLogFormat("\n<=*%s:%s(SMS).", g_szSmsId.Get().c_str(), g_szSmsStatus.Get().c_str());
}

void SkypeVersion(sv text, sv key) {
    WriteLog((" " + std::string(text.substr(text.find(key))) + " ").c_str());
    sv version = After(text, key);
    if (CompareSkypeVersions(version, "2.0") >= 0) g_bSkypeUiKeys = 1;
    if (CompareSkypeVersions(version, "2.5") < 0) {
        g_bSmsNotify = 0;
        g_bSkypeSms = 0;
        DisableSmsControls();
    }
}

std::string ChatSenderKey() { return "MESSAGE " + g_szChatMsgId.Get() + " PARTNER_HANDLE "; }
std::string ChatBodyKey() { return "MESSAGE " + g_szChatMsgId.Get() + " BODY "; }

void ChatSender(sv text, sv key) {
    g_szChatSender.Set(After(text, key));
    WriteLogFormat("<=message_sender\t%s\n", g_szChatSender.Get().c_str());
    if (g_szChatSender == g_szPartnerHandle)
        SendSkypeCommandF("%s get message %s body", kCommandId, g_szChatMsgId.Get().c_str());
}

void ChatBody(sv text, sv key) {
    sv body = After(text, key);
    if (body.size() >= 1000) return;
    g_szChatBody.Set(body);
    std::string stored = g_szChatBody.Get();
    WriteLogFormat("<=message_body\t\t%s\n", MaskedWhilePinEntry(stored).c_str());
    RouteChatInput(stored.c_str());
}

// The replies in the order they are tested. A value may hold another rule's key
// (a mood text, a name, a chat body), so the order decides what such a reply
// means: keep it.
constexpr ReplyRule kReplyRules[] = {
    Plain("PROFILE PHONE_HOME", {}, {{}, 1, false, Store<g_szPhoneHome>}),
    Plain("PROFILE PHONE_OFFICE", {}, {{}, 1, false, Store<g_szPhoneOffice>}),
    Plain("PROFILE PHONE_MOBILE", {}, {{}, 1, false, Store<g_szPhoneMobile>}),
    Special("PROFILE MOOD_TEXT", {}, MoodText),
    Plain("PROFILE TIMEZONE", {}, {{}, 1, false, Store<g_szTimezone>}),
    Special("CALL", " STATUS", CallStatus),
    Plain("CALL", " TYPE", {" TYPE ", 0, false, Store<g_szCallType>}),
    Plain("CALL", " PARTNER_HANDLE", {" PARTNER_HANDLE ", 0, false, Store<g_szPartnerHandle>}),
    Special("_CONTACT USERS", {}, ContactUsers),
    Special("FULLNAME ", {}, FullName),
    Special("DISPLAYNAME ", {}, DisplayName),
    Special("_VM_SEARCH VOICEMAILS", {}, VoicemailSearch),
    Special("_VM_STATUS ", {}, VoicemailStatus),
    Special("_VM_TYPE ", {},
            [](sv text, sv) { StoreVoicemailField(text, " TYPE", g_szVmType, "voicemail_type"); }),
    Special("_VM_PARTNER_HANDLE ", {},
            [](sv text, sv) {
                StoreVoicemailField(text, " PARTNER_HANDLE", g_szVmPartnerHandle,
                                    "voicemail_partner_handle");
            }),
    Special("_VM_PARTNER_DISPNAME ", {},
            [](sv text, sv) {
                StoreVoicemailField(text, " PARTNER_DISPNAME", g_szVmPartnerName,
                                    "voicemail_partner_dispname");
            }),
    Special("_VM_TIMESTAMP ", {},
            [](sv text, sv) {
                StoreVoicemailField(text, " TIMESTAMP", g_szVmTimestamp, "voicemail_timestamp");
            }),
    Special("_VM_SMS ", {}, SmsStatus),
    Plain("CURRENTUSERHANDLE ", {}, {{}, 0, true, Store<g_szUserHandle>}),
    Special("SKYPEVERSION ", {}, SkypeVersion),
    Chat(ChatSenderKey, ChatSender),
    Chat(ChatBodyKey, ChatBody),
    Plain("_GET AUDIO_IN ", {}, {{}, 0, true, Store<g_szSavedAudioIn>}),
    Plain("_GET AUDIO_OUT ", {}, {{}, 0, true, Store<g_szSavedAudioOut>}),
};

void ParseReply(sv text) {
    for (const ReplyRule& rule : kReplyRules) {
        std::string made;
        sv key = rule.key;
        if (rule.key_now) key = made = rule.key_now();
        if (!Has(text, key) || (!rule.also.empty() && !Has(text, rule.also))) continue;
        if (rule.special) {
            rule.special(text, key);
        } else {
            sv value =
                After(text, rule.plain.after.empty() ? key : rule.plain.after, rule.plain.skip);
            if (!value.empty() || !rule.plain.only_if_set) rule.plain.store(value);
        }
        return;
    }
}

void ParseNotification(sv text) {
    if (Has(text, "CALL") && Has(text, " STATUS")) {
        CallStatus(text, {});
        return;
    }
    g_szChatMsgId.Clear();
    if (Has(text, "MESSAGE") && Has(text, " STATUS READ")) {
        g_szChatMsgId.Set(Between(text, "MESSAGE", 8, " STATUS READ"));
        std::string id = g_szChatMsgId.Get();
        WriteLogFormat("\n<=message_id\t\t%s\n", id.c_str());
        SendSkypeCommandF("%s get message %s partner_handle", kCommandId, id.c_str());
    } else if (Has(text, "CALL") && Has(text, " DTMF")) {
        sv dtmf = text.substr(text.find(" DTMF"));
        const std::size_t head = dtmf.size() < 6 ? dtmf.size() : 6;  // " DTMF " before the key
        sv key = After(text, " DTMF", 1);
        KeyPress press = key.empty() ? KeyPress{0, g_bWaitPin ? 1 : 0}
                                     : TakeKeyReport(key[0], KeySource::kNotification);
        sv shown = dtmf.substr(head);
        WriteLog((std::string(dtmf.substr(0, head)) +
                  (press.bMasked ? std::string(shown.size(), '*') : std::string(shown)))
                     .c_str());
        if (press.bNew) RouteKeypadTone(key[0]);
    } else if (Has(text, "CONTACTS FOCUSED ")) {
        sv value = After(text, "CONTACTS FOCUSED ");
        if (!value.empty()) g_szFocusedContact.Set(value);
        WriteLogFormat("%s <-> %s.\n", g_szTargetHandle.Get().c_str(),
                       g_szFocusedContact.Get().c_str());
    } else if (Has(text, "VOICEMAIL ") && Has(text, " STATUS")) {
        g_szVmReplyId.Set(Between(text, "VOICEMAIL", 10, " STATUS"));
        g_szVmReplyStatus.Set(After(text, " STATUS "));
        std::string id = g_szVmReplyId.Get(), status = g_szVmReplyStatus.Get();
        WriteLogFormat("\n<=*%s:%s(voicemail).", id.c_str(), status.c_str());
        // A voicemail that arrives while the list is being refreshed is listed
        // before its status is fetched: its UNPLAYED notification is still news.
        bool listed = VmIdKnown(id);
        bool arrived = status == "UNPLAYED" && (!listed || VmStatusOf(id).empty());
        if (listed) SetVmStatusOf(id, status);
        if (arrived && g_bSmsNotify && !VmQueuedForSms(id)) {
            int n = g_nNewVoicemails;
            // Noted only when queued: one dropped from a full queue is still
            // news when Skype repeats its status after the queue drained.
            if (n < kMaxVoicemails) {
                g_aszNewVmId[n].Set(id);
                g_nNewVoicemails = n + 1;
                const int noted = g_nSmsVmIds;
                g_aszSmsVmId[noted % kMaxVoicemails].Set(id);
                g_nSmsVmIds = noted + 1;
            }
            WriteLogFormat("\nnew voicemail: %s\n", id.c_str());
        }
        if (status == "PLAYING") g_bVmPlaying = 1;
    }
}

}  // namespace

int CompareSkypeVersions(std::string_view a, std::string_view b) {
    auto next = [](sv& s) -> unsigned long long {
        unsigned long long v = 0;
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (v < 1000000000ULL) v = v * 10 + (s[i] - '0');
        std::size_t dot = s.find('.', i);
        s = dot == npos ? sv{} : s.substr(dot + 1);
        return v;
    };
    while (!a.empty() || !b.empty()) {
        unsigned long long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

void SetSkypeUiHooks(const SkypeUiHooks& hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = hooks;
}

void ParseSkypeMessage(const char* text) {
    if (text == nullptr) return;
    sv message(text);
    if (message.size() >= 6 && strncasecmp(text, kCommandId, 6) == 0) {
        ParseReply(message);
        g_bReplyArrived = 1;  // only after the reply's values are in place
    } else {
        ParseNotification(message);
    }
}
