// The simulated Skype client: profile, contacts, calls, voicemails, SMS and chat,
// driven over the desktop API by an attached application and by a scenario or a
// terminal on the other side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "skypeapi/skypeapi.h"

namespace skypesim {

struct Contact {
    std::string handle, fullname, displayname;
};

struct Voicemail {
    int id = 0;
    std::string partner, dispname;
    std::string type = "INCOMING";
    long long timestamp = 0;
    std::string status = "UNPLAYED";
    Samples audio;
};

struct Call {
    int id = 0;
    std::string partner;
    bool incoming = true;
    std::string status;
    int conference = 0;  // conference id, 0 when none
};

// How a called party reacts to a call placed by the attendant.
struct Party {
    enum class Reaction { kAnswer, kRefuse, kSilent, kVoicemail } reaction = Reaction::kAnswer;
    double after = 2.0;  // seconds of ringing before the reaction
    Samples voice;       // what the party says when it answers
};

struct Sms {
    int id = 0;
    std::string to, body, status;
};

enum class Authorise { kAuto, kManual, kRefuse, kUnavailable };

// Real telephony behind the client (skypesip): the API and the client's world stay here, the
// calls go out through these calls, and their progress comes back through the Remote* calls.
// Unset, calls are simulated. Each is called with the client's state locked; false refuses.
struct Telephony {
    std::function<bool(int call, const std::string& from, const std::string& to)> set_status;
    std::function<bool(int call, const std::string& target)> place;
    std::function<bool(int call, int other)> join;
    std::function<bool(const std::string& number, const std::string& body)> send_sms;
    std::function<void(bool input, const std::string& device)> set_device;
    std::function<bool(int call, const Samples& audio)> play_into_call;
    explicit operator bool() const { return static_cast<bool>(set_status); }
};

struct ClientOptions {
    std::string name = "skypesim";  // socket "client-<name>.sock"
    std::string record_dir = ".";   // call-<id>.wav
    std::string sms_log;            // one line per SMS sent ("" = none)
    Authorise authorise = Authorise::kAuto;
    bool dtmf_notify = true;   // keypad tones also as DTMF notifications, as a real client sends
    double ring_timeout = 60;  // an unanswered call becomes MISSED
    AudioConfig audio;
    std::function<void(const std::string&)> trace;  // every text in and out
    Telephony telephony;
};

class SimClient {
  public:
    explicit SimClient(ClientOptions options);
    ~SimClient();

    // The world before the client starts (or while it runs; every call locks).
    void SetUser(const std::string& handle, const std::string& fullname);
    void SetProfile(const std::string& field, const std::string& value);  // PHONE_HOME ...
    void SetVersion(const std::string& version);
    void AddContact(Contact contact);
    void SetFullName(const std::string& handle, const std::string& fullname);
    int AddVoicemail(Voicemail vm, bool announce);
    // The voicemail comes in while the application lists voicemails: the next
    // "search voicemails" reply holds it and its notification follows that reply.
    void AddVoicemailAtNextSearch(Voicemail vm);
    void SetParty(const std::string& handle, Party party);
    void SetAudioDevices(const std::string& in, const std::string& out);

    // Opens the client's socket, announces itself to waiting applications.
    common::Status Start();
    void Stop();

    // Caller-side actions on the current incoming call. `before_ringing` gets the new call's id
    // under the client's lock, before any application can learn of the call.
    int IncomingCall(const std::string& handle,
                     const std::function<void(int)>& before_ringing = {});
    bool Hangup();       // the caller hangs up
    bool PartyHangup();  // the called party of the transfer hangs up
    bool Keys(const std::string& keys);
    bool PlayIntoCall(Samples samples);
    void Chat(const std::string& sender, const std::string& body);
    void Authorise(bool grant);
    // Progress of a real call (see Telephony): the far end answered, hung up or failed.
    void RemoteStatus(int call, const std::string& status);
    // A keypad event of the far end (RFC 4733): a DTMF notification.
    void RemoteKey(int call, char key);
    // The call's partner and status, for the telephony side.
    std::optional<Call> FindCall(int call) const;
    void Restart();  // the client goes away and announces itself again

    // Observations.
    bool attached() const;
    std::string CallStatus(int id) const;
    int current_call() const;
    int placed_call() const;                    // the last call the application placed, 0 when none
    std::vector<std::string> Commands() const;  // every command received, in order
    // Every status change of every call, in order: (call id, new status).
    std::vector<std::pair<int, std::string>> StatusChanges() const;
    std::vector<Sms> SentSms() const;
    std::string Describe() const;
    AudioEngine& audio() { return *audio_; }
    // Waits until `pred` (called under the state lock) holds or `timeout` passes.
    bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  private:
    std::int64_t Handle(const skypeapi::Message& m);
    std::string Execute(const std::string& command);
    void Notify(const std::string& text);
    void SendText(skypeapi::PeerId to, const std::string& text);
    void After(double seconds, std::function<void()> task);
    void TimerLoop();
    void SetCallStatus(Call& call, const std::string& status, bool notify);
    void PlaceCall(Call& call);
    void PlayVoicemail(int id);
    std::string Trace(const std::string& line) const;

    // command handlers; each returns the reply without the command id
    std::string GetCommand(const std::vector<std::string>& w, const std::string& rest);
    std::string SetCommand(const std::vector<std::string>& w, const std::string& rest);

    ClientOptions options_;
    std::unique_ptr<skypeapi::Endpoint> ep_;
    std::thread loop_;
    std::unique_ptr<AudioEngine> audio_;

    mutable std::recursive_mutex mutex_;  // all state below
    std::condition_variable_any changed_;
    std::string user_ = "echo123", user_fullname_ = "Echo User", version_ = "2.5.0.82";
    std::map<std::string, std::string> profile_;
    std::vector<Contact> contacts_;
    std::map<std::string, std::string> fullnames_;
    std::map<int, Voicemail> voicemails_;
    std::vector<Voicemail> at_next_search_;
    std::map<int, Call> calls_;
    std::map<std::string, Party> parties_;
    std::map<int, Sms> sms_;
    std::map<int, std::pair<std::string, std::string>> chats_;  // id -> sender, body
    std::string audio_in_ = "Default Microphone", audio_out_ = "Default Speakers";
    bool aec_ = true;
    int next_id_ = 100, next_conference_ = 1;
    int current_call_ = 0, transfer_call_ = 0, recording_call_ = 0;
    std::set<skypeapi::PeerId> attached_;  // every connection given attach status 0
    skypeapi::PeerId pending_app_ = 0;
    int verdict_ahead_ = -1;  // an answer given before the application asked: 0 or 2
    std::vector<std::string> commands_;
    std::vector<std::pair<int, std::string>> status_changes_;
    int focus_index_ = -1;
    std::string typed_;  // what was typed into the contact list since the last backspace

    std::mutex timer_mutex_;
    std::condition_variable timer_cv_;
    using Timed = std::pair<std::chrono::steady_clock::time_point, std::function<void()>>;
    struct Later {
        bool operator()(const Timed& a, const Timed& b) const { return a.first > b.first; }
    };
    std::priority_queue<Timed, std::vector<Timed>, Later> timers_;
    bool timer_stop_ = false;
    std::thread timer_;
};

}  // namespace skypesim
