// The telephony of skypesip: the simulated client's calls, SMS and audio devices carried out
// by a baresip user agent, and the UA's events turned back into the client's call progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "baresip.h"
#include "client.h"

namespace skypesip {

struct PhoneSettings {
    std::string baresip = "baresip";
    std::string work_dir;  // UA configuration, recordings, voicemails
    std::string sip_listen = "127.0.0.1:5060";
    std::string account;               // accounts line, "<sip:user@host>;regint=0"
    std::string domain = "127.0.0.1";  // where a plain handle or number is dialled
    std::string net_interface = "127.0.0.1";
    // The UA's microphone and speaker when a call starts: the attendant's cables 2 and 1.
    std::string default_in = "alsa,lwcable2", default_out = "alsa,lwcable1";
    // A conference's two cables: each joined call plays into one and records from the other,
    // so neither party hears itself. Through ALSA's rate converter: cables past the attendant's
    // two do not take the codec's rate.
    std::string conference_a = "alsa,plug:lwcable3", conference_b = "alsa,plug:lwcable4";
    double voicemail_after = 20;  // seconds of ringing before the client answers
    double voicemail_max = 60;    // longest recording
    double ring_timeout = 60;     // a placed call not answered by then fails
    std::string greeting = "Please leave a message after the tone.";
    std::vector<std::string> sms_numbers;  // numbers that SMS may go to
    std::vector<std::string> environment;  // for the UA (ALSA_CONFIG_PATH, LWCABLE_SOCKET)
    // Whether the process is asked to stop: a signal to the process group ends the UA as well,
    // and a UA gone then is not started again.
    std::function<bool()> quitting;
};

// "Sorvinta Virtual Cable 3" -> "alsa,lwcable3"; anything else -> "".
std::string CableDevice(const std::string& product_name);
// "alsa,lwcable3" (or "alsa,plug:lwcable3") -> 2 (0-based cable index); -1 for any other
// device.
int CableIndex(const std::string& device);
// "sip:bob@127.0.0.1:5070" or "<sip:bob@h>" -> "bob"; the URI itself when it has no user.
std::string SipUser(const std::string& uri);
// The account line for a UA that only places calls: the same identity and options, but it
// never registers (a registration would let the registrar send it the client's calls).
std::string UnregisteredAccount(const std::string& account);

class SipPhone {
  public:
    SipPhone(PhoneSettings settings);
    ~SipPhone();
    // The hooks for the client; the phone must outlive the client's use of them.
    skypesim::Telephony Hooks();
    void Attach(skypesim::SimClient* client) { client_ = client; }
    // Writes the UA's configuration into the work folder (the user's only) and starts the UA.
    [[nodiscard]] common::Status Start();
    void Stop();
    // Removes what the UA and the client wrote into the work folder, but the voicemails; after
    // Stop.
    void RemoveFiles();

  private:
    struct SipCall {
        int id = 0;         // the client's call id
        int leg = 0;        // the UA of its own that carries it (a placed call), 0 = the main UA
        std::string ua_id;  // baresip's call id ("" until its first event)
        std::string uri;    // the far end
        bool incoming = true;
        bool voicemail = false;  // answered by the client itself
        bool established = false;
        bool held = false;
        int sdp_answers = 0;  // offer/answer exchanges completed (re-INVITEs of hold, resume)
        std::chrono::steady_clock::time_point since{};
        std::chrono::system_clock::time_point voicemail_start{};
        int joined = 0;  // the call it is in conference with
        // Its place among the calls whose audio started, and its dump of the audio received
        // once taken ("" until then).
        unsigned audio_no = 0;
        std::string dump;
        // Its devices in a conference on the conference cables ("" = the client's devices).
        std::string conference_in, conference_out;
        // A message played into the call in place of the microphone ("" = none), its length in
        // seconds, whether it has been switched in (it waits for the call's audio), and which
        // of the call's messages it is (a second one replaces the first).
        std::string message;
        double message_seconds = 0;
        bool message_started = false;
        int message_no = 0;
    };

    // A placed call's own UA, retired once the call is over; destroyed by the ticker once no
    // thread uses it (never on its own event thread).
    struct Leg {
        std::shared_ptr<BaresipUa> ua;
        std::string dir;
    };
    // The UA carrying `leg` (0: the main UA); null when it is gone.
    std::shared_ptr<BaresipUa> UaOf(int leg);
    // The UA with the call `ua_id` selected for the next command; null when that fails.
    std::shared_ptr<BaresipUa> Selected(int leg, const std::string& ua_id);
    [[nodiscard]] common::Status StartMain();
    void RetireLeg(int leg);
    void DestroyRetired();
    // Ends the calls given (the UA that carried them went away) and their conference partners.
    // A conference call is over: the cables are free again and the other call ends too.
    void EndConference(const SipCall& call);
    bool JoinOnConferenceCables(const SipCall& a, const SipCall& b);
    bool SetStatus(int id, const std::string& from, const std::string& to);
    // Answers the main UA's ringing call `id` (`ua_id` there); its other calls are not held by it.
    bool Answer(int id, const std::string& ua_id);
    // Drops a ringing call the UA failed to answer (hanging it up when it is the UA's
    // selected call) and reports it missed.
    void EndUnanswerable(int id, bool selected);
    bool Place(int id, const std::string& target);
    // Starts a placed call's UA and dials; on the ticker.
    void StartLeg(int id);
    bool Join(int a, int b);
    bool SendSms(const std::string& number, const std::string& body);
    void SetDevice(bool input, const std::string& device);
    bool PlayIntoCall(int id, const skypesim::Samples& audio);
    void OnEvent(const JsonObject& e, int leg);
    void OnExit(int leg);
    void Tick();
    // The shared mix of a conference (keyed by its lower call id): the speaker cable copied
    // into the microphone cable, one copy for every conference on that pair of cables.
    bool StartMix(int conference, const std::string& from_device, const std::string& to_device);
    // The copy of cable `from` into `to` for these conferences; under mixes_mutex_.
    bool StartCopy(int from, int to, std::set<int> conferences);
    // The copy stops with the last conference that uses it; a conference released twice (both
    // its calls end) counts once.
    void StopMix(int conference);
    void StopMixes();
    void AnswerForVoicemail(int id);
    void UseDevices(const SipCall& call);
    // The source the call goes back to once its message is over (its own source after that).
    void EndMessage(int id, int message_no, double seconds);
    void FinishVoicemail(const SipCall& call);
    // When no call runs: removes the UA's dumps and sets its devices for the next call.
    void Idle();
    // Empties the dumps folder: the UA names its dumps by the second a call's audio started.
    void ClearDumps();
    // Gives the calls whose audio runs their dumps, in the order their audio started.
    void ClaimDumps();
    std::string UaConfig() const;
    // `console` and `dumps` only for the main UA: SIP MESSAGEs and voicemail are its own.
    std::string UaConfig(const std::string& sip_listen, const std::string& ctrl,
                         const std::string& console, const std::string& in,
                         const std::string& out) const;
    // A UA's options but its accounts and contacts; `console` 0 = none.
    UaOptions Options(const std::string& dir, const std::string& sip_listen, int ctrl, int console);
    std::string Uri(const std::string& target) const;
    void Later(double seconds, std::function<void()> task);

    PhoneSettings s_;
    skypesim::SimClient* client_ = nullptr;
    // Listens for SIP: incoming calls, voicemail and SMS. Each placed call has a UA of its own,
    // since a UA's devices are those of all its calls.
    std::shared_ptr<BaresipUa> ua_;

    // Held from choosing a call's devices until the UA has them: the call's audio starting and
    // a message played into it would otherwise overwrite each other in either order.
    std::mutex devices_mutex_;
    std::mutex mutex_;  // the state below; never held while calling the client
    std::condition_variable changed_;
    std::map<int, SipCall> calls_;
    std::string in_dev_, out_dev_;
    unsigned audio_started_ = 0;
    std::map<int, Leg> legs_;  // by call id
    std::vector<Leg> retired_;
    int conference_on_cables_ = 0;  // its lower call id; 0 = the cables are free
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> later_;
    bool stop_ = false;
    std::thread ticker_;
    struct Mix {
        std::thread copy;
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};  // the copy stopped on a cable error
        std::set<int> conferences;
    };
    std::mutex mixes_mutex_;
    std::map<std::pair<int, int>, Mix> mixes_;  // by speaker and microphone cable
    std::mutex restart_mutex_;                  // a restart of the UA against Stop
    bool stopping_ = false;                     // under restart_mutex_
};

}  // namespace skypesip
