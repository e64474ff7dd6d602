// Calls of the simulated client carried by baresip. Lock order: the client's state lock (held
// by the hooks), then this phone's lock; UA events take only this phone's lock and release it
// before they report to the client.
#include "sip_phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "lwcabled/client.h"
#include "sound.h"

namespace skypesip {

namespace {

constexpr int kSipRate = 8000;  // G.711, the codec the UA offers

// Two free TCP ports on the loopback interface for the UA's control and console sockets, apart
// from each other and from `sip_port` and the port above it (TLS); false when there are none.
bool FreeLoopbackPorts(int sip_port, int* first, int* second) {
    std::vector<int> held;  // bound until both are chosen, so the two differ
    std::vector<int> found;
    for (int tries = 0; tries < 20 && found.size() < 2; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        held.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            continue;
        int port = ntohs(sa.sin_port);
        if (port != sip_port && port != sip_port + 1) found.push_back(port);
    }
    for (int fd : held) close(fd);
    if (found.size() < 2) return false;
    *first = found[0];
    *second = found[1];
    return true;
}

bool IsFinal(const std::string& status) {
    return status == "FINISHED" || status == "FAILED" || status == "MISSED" || status == "REFUSED";
}

}  // namespace

std::string CableDevice(const std::string& name) {
    const std::string prefix = "Sorvinta Virtual Cable ";
    if (!name.starts_with(prefix)) return "";
    std::string n = name.substr(prefix.size());
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return "alsa,lwcable" + n;
}

std::string SipUser(const std::string& uri) {
    std::string u = uri;
    if (auto lt = u.find('<'); lt != std::string::npos) u = u.substr(lt + 1);
    if (auto gt = u.find('>'); gt != std::string::npos) u = u.substr(0, gt);
    if (u.starts_with("sip:")) u = u.substr(4);
    if (u.starts_with("sips:")) u = u.substr(5);
    auto at = u.find('@');
    if (at == std::string::npos || at == 0) return uri;
    return u.substr(0, at);
}

SipPhone::SipPhone(PhoneSettings settings) : s_(std::move(settings)) {
    in_dev_ = s_.default_in;
    out_dev_ = s_.default_out;
    ua_ = std::make_unique<BaresipUa>([this](const JsonObject& e) { OnEvent(e); },
                                      [this] { OnExit(); });
    ticker_ = std::thread([this] {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

SipPhone::~SipPhone() {
    Stop();
    // The events still queued and the ticker use the UA: both end before it goes (a reset
    // empties ua_ before the UA's destructor waits for its events).
    ua_->EndEvents();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    ticker_.join();
    ua_.reset();
}

skypesim::Telephony SipPhone::Hooks() {
    skypesim::Telephony t;
    t.set_status = [this](int id, const std::string& from, const std::string& to) {
        return SetStatus(id, from, to);
    };
    t.place = [this](int id, const std::string& target) { return Place(id, target); };
    t.join = [this](int a, int b) { return Join(a, b); };
    t.send_sms = [this](const std::string& n, const std::string& b) { return SendSms(n, b); };
    t.set_device = [this](bool input, const std::string& d) { SetDevice(input, d); };
    t.play_into_call = [this](int id, const skypesim::Samples& a) { return PlayIntoCall(id, a); };
    return t;
}

std::string SipPhone::UaConfig() const {
    std::string c;
    c += "# written by skypesip; every socket on " + s_.net_interface + "\n";
    c += "poll_method epoll\n";
    c += "net_interface " + s_.net_interface + "\n";
    c += "sip_listen " + s_.sip_listen + "\n";
    c += "module_path /usr/lib/baresip/modules\n";
    c += "module g711.so\nmodule alsa.so\nmodule aufile.so\nmodule aubridge.so\n";
    c += "module sndfile.so\n";
    c += "module cons.so\ncons_listen " + console_listen_ + "\n";
    c += "snd_path " + s_.work_dir + "/dumps\n";
    c += "module_app account.so\nmodule_app contact.so\nmodule_app menu.so\n";
    c += "module_app ctrl_tcp.so\n";
    c += "ctrl_tcp_listen " + ctrl_listen_ + "\n";
    c += "audio_player " + out_dev_ + "\naudio_source " + in_dev_ + "\n";
    c += "audio_alert aubridge,alert\n";  // ring tones stay off the cables
    // The codec's own rate end to end, so the cables carry what the caller sent.
    c += "ausrc_srate 8000\nauplay_srate 8000\nausrc_channels 1\nauplay_channels 1\n";
    c += "answermode manual\n";
    return c;
}

std::string SipPhone::Uri(const std::string& target) const {
    if (target.starts_with("sip:") || target.starts_with("sips:")) return target;
    if (target.find('@') != std::string::npos) return "sip:" + target;
    return "sip:" + target + "@" + s_.domain;
}

common::Status SipPhone::Start() {
    // Calls are recorded here and the UA's accounts may hold a password: the user's only.
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const std::string& dir : {s_.work_dir, s_.work_dir + "/dumps"}) {
        fs::create_directories(dir, ec);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return common::Error{"cannot make the private folder " + dir + ": " + ec.message()};
    }
    int port = -1, console = -1;
    const int sip_port = std::atoi(s_.sip_listen.substr(s_.sip_listen.rfind(':') + 1).c_str());
    if (!FreeLoopbackPorts(sip_port, &port, &console))
        return common::Error{"no free loopback ports for the user agent's control sockets"};
    ctrl_listen_ = "127.0.0.1:" + std::to_string(port);
    console_listen_ = "127.0.0.1:" + std::to_string(console);
    UaOptions o;
    o.binary = s_.baresip;
    o.dir = s_.work_dir + "/ua";
    o.config = UaConfig();
    o.accounts = s_.account + "\n";
    for (const auto& n : s_.sms_numbers) o.contacts += "\"" + n + "\" <" + Uri(n) + ">\n";
    o.ctrl_listen = ctrl_listen_;
    o.console_listen = console_listen_;
    o.environment = s_.environment;
    return ua_->Start(o);
}

void SipPhone::Stop() {
    {
        // A restart under way ends first; none starts after this.
        std::lock_guard restart(restart_mutex_);
        stopping_ = true;
    }
    StopBridge();
    if (ua_) ua_->Stop();
}

void SipPhone::RemoveFiles() {
    // What the UA and this client wrote, and nothing else (the folder may be the user's): the
    // UA's folder (its accounts may hold a password), its dumps, the greeting, files played
    // into calls, the client's call recordings. The messages stay.
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> written = {s_.work_dir + "/ua", s_.work_dir + "/dumps",
                                     s_.work_dir + "/greeting.wav"};
    for (const auto& f : fs::directory_iterator(s_.work_dir, ec)) {
        std::string name = f.path().filename().string();
        if ((name.starts_with("play-") || name.starts_with("call-")) && name.ends_with(".wav"))
            written.push_back(f.path());
    }
    for (const auto& p : written) fs::remove_all(p, ec);
}

void SipPhone::ClearDumps() {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(s_.work_dir + "/dumps", ec))
        std::filesystem::remove(f.path(), ec);
}

void SipPhone::ClaimDumps() {
    std::vector<std::pair<unsigned, int>> waiting;  // audio_no, call id
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : calls_)
            if (c.established && c.dump.empty()) waiting.emplace_back(c.audio_no, id);
    }
    std::sort(waiting.begin(), waiting.end());
    for (const auto& [no, id] : waiting) {
        std::string dump =
            skypesip::ClaimDumps(s_.work_dir + "/dumps", "call" + std::to_string(id));
        if (dump.empty()) return;
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) it->second.dump = dump;
    }
}

void SipPhone::Idle() {
    std::string in, out;
    {
        std::lock_guard lock(mutex_);
        if (!calls_.empty()) return;
        in = in_dev_;
        out = out_dev_;
    }
    // Dumps are named by second, not by call: they go once no call runs.
    ClearDumps();
    // A switch without a call sets the devices the next call starts on (a voicemail's greeting
    // would be the next caller's).
    ua_->Command("ausrc", in);
    ua_->Command("auplay", out);
}

namespace {
// "alsa,lwcable3" -> 2 (0-based cable index); -1 for any other device.
int CableIndex(const std::string& device) {
    const std::string prefix = "alsa,lwcable";
    if (!device.starts_with(prefix)) return -1;
    std::string n = device.substr(prefix.size());
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(n) - 1;
}
}  // namespace

bool SipPhone::StartBridge(const std::string& from_device, const std::string& to_device) {
    StopBridge();
    int from = CableIndex(from_device), to = CableIndex(to_device);
    if (from < 0 || to < 0 || from == to) return false;
    auto conn = lwcabled::Connection::Connect();
    if (!conn) return false;
    const lwcabled::PcmFormat f{kSipRate, 16, 1};
    auto rec =
        conn->Open(static_cast<uint32_t>(from), lwcabled::Pin::kCapture, f, {.buffer_ms = 200});
    auto play =
        conn->Open(static_cast<uint32_t>(to), lwcabled::Pin::kRender, f, {.buffer_ms = 100});
    if (!rec || !play) return false;
    bridge_stop_ = false;
    bridge_ = std::thread([this, conn = std::move(conn.value()), rec = std::move(rec.value()),
                           play = std::move(play.value())]() mutable {
        std::vector<int16_t> block(kSipRate / 50);  // 20 ms
        while (!bridge_stop_) {
            auto r = rec.Read(std::span(block), false);
            if (!r) break;
            if (r.value() == 0) {
                rec.WaitTick(50);
                continue;
            }
            if (!play.Write(std::span<const int16_t>(block.data(), r.value()), false)) break;
        }
    });
    return true;
}

void SipPhone::StopBridge() {
    bridge_stop_ = true;
    if (bridge_.joinable()) bridge_.join();
}

bool SipPhone::Select(const std::string& ua_id) {
    return !ua_id.empty() && ua_->Command("callfind", ua_id).ok;
}

bool SipPhone::SetStatus(int id, const std::string& from, const std::string& to) {
    std::string ua_id;
    bool incoming;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return false;
        ua_id = it->second.ua_id;
        incoming = it->second.incoming;
    }
    if (!Select(ua_id)) {
        if (to == "INPROGRESS" && from == "RINGING" && incoming) EndUnanswerable(id, false);
        return false;
    }
    if (to == "FINISHED") return ua_->Command("hangup").ok;
    if (to == "ONHOLD" || (to == "INPROGRESS" && from == "ONHOLD")) {
        bool hold = to == "ONHOLD";
        if (!ua_->Command(hold ? "hold" : "resume").ok) return false;
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) it->second.held = hold;
        return true;
    }
    // The devices follow once the call's audio runs (CALL_ESTABLISHED).
    if (to == "INPROGRESS" && from == "RINGING" && incoming) {
        if (ua_->Command("accept").ok) return true;
        // A call the UA cannot answer is ended rather than left ringing.
        EndUnanswerable(id, true);
    }
    return false;
}

void SipPhone::EndUnanswerable(int id, bool selected) {
    {
        std::lock_guard lock(mutex_);
        calls_.erase(id);
    }
    // Only the call selected: a plain hangup ends the UA's current call, whichever it is.
    if (selected) ua_->Command("hangup");
    // Not from here: the hooks run under the client's lock.
    Later(0, [this, id] {
        if (client_) client_->RemoteStatus(id, "MISSED");
    });
}

bool SipPhone::Place(int id, const std::string& target) {
    std::string uri = Uri(target);
    {
        std::lock_guard lock(mutex_);
        SipCall c;
        c.id = id;
        c.uri = uri;
        c.incoming = false;
        c.since = std::chrono::steady_clock::now();
        calls_[id] = c;
    }
    if (ua_->Command("dial", uri).ok) return true;
    std::lock_guard lock(mutex_);
    calls_.erase(id);
    return false;
}

bool SipPhone::Join(int a, int b) {
    std::string ua_a, ua_b;
    {
        std::lock_guard lock(mutex_);
        auto ia = calls_.find(a), ib = calls_.find(b);
        if (ia == calls_.end() || ib == calls_.end()) return false;
        ua_a = ia->second.ua_id;
        ua_b = ib->second.ua_id;
    }
    // A call on hold is resumed first; its re-INVITE restarts its audio, so the devices are
    // switched only once that exchange is over.
    for (int id : {a, b}) {
        std::unique_lock lock(mutex_);
        SipCall& c = calls_[id];
        if (!c.held) continue;
        int answers = c.sdp_answers;
        std::string ua_id = c.ua_id;
        lock.unlock();
        if (!Select(ua_id) || !ua_->Command("resume").ok) return false;
        lock.lock();
        changed_.wait_for(lock, std::chrono::seconds(3), [&] {
            auto it = calls_.find(id);
            return it == calls_.end() || it->second.sdp_answers > answers;
        });
        if (auto it = calls_.find(id); it != calls_.end()) it->second.held = false;
    }
    // The UA plays every call into the speaker cable and records every call from the microphone
    // cable, so the two calls hear each other once the speaker cable loops back into the
    // microphone cable.
    std::string in, out;
    {
        std::lock_guard lock(mutex_);
        in = in_dev_;
        out = out_dev_;
    }
    if (!StartBridge(out, in)) return false;
    std::lock_guard lock(mutex_);
    calls_[a].joined = b;
    calls_[b].joined = a;
    return true;
}

bool SipPhone::SendSms(const std::string& number, const std::string& body) {
    // The UA sends a MESSAGE to its current contact: step through the contacts to the number.
    std::string uri = Uri(number);
    for (size_t i = 0; i <= s_.sms_numbers.size(); ++i) {
        UaReply r = ua_->Command("contact_next");
        if (!r.ok) return false;
        if (r.data.find(uri) != std::string::npos) return ua_->Command("message", body).ok;
    }
    return false;
}

void SipPhone::SetDevice(bool input, const std::string& device) {
    std::string dev = CableDevice(device);
    {
        std::lock_guard lock(mutex_);
        if (dev.empty()) dev = input ? s_.default_in : s_.default_out;
        (input ? in_dev_ : out_dev_) = dev;
    }
    // Calls that run now switch; new calls start on the defaults and switch when they run. A
    // message played into a call keeps its source until it ends.
    std::lock_guard devices(devices_mutex_);
    std::vector<std::string> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : calls_)
            if (c.established && !c.voicemail && !c.joined && !(input && !c.message.empty()))
                running.push_back(c.ua_id);
    }
    for (const auto& ua_id : running)
        if (Select(ua_id)) ua_->Command(input ? "ausrc" : "auplay", dev);
}

bool SipPhone::PlayIntoCall(int id, const skypesim::Samples& audio) {
    std::string path = s_.work_dir + "/play-" + std::to_string(id) + ".wav";
    // The UA hangs up when its file source ends: silence after the message, well past the
    // moment the call's own source comes back.
    skypesim::Samples padded = skypesim::Resample(audio, skypesim::kRate, kSipRate);
    padded.resize(padded.size() + 3 * kSipRate, 0);
    if (!skypesim::WriteWav(path, padded, kSipRate)) return false;
    const std::string message = "aufile," + path;
    const double seconds = static_cast<double>(audio.size()) / skypesim::kRate + 0.3;
    std::lock_guard devices(devices_mutex_);
    std::string ua_id;
    int no = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return false;
        SipCall& c = it->second;
        c.message = message;
        c.message_seconds = seconds;
        c.message_started = c.established;
        no = ++c.message_no;
        // A call answered a moment ago may not run its audio yet: the message starts with it
        // (UseDevices), or the call's own source would replace it there.
        if (!c.established) return true;
        ua_id = c.ua_id;
    }
    if (!Select(ua_id) || !ua_->Command("ausrc", message).ok) return false;
    EndMessage(id, no, seconds);
    return true;
}

void SipPhone::EndMessage(int id, int message_no, double seconds) {
    Later(seconds, [this, id, message_no] {
        std::lock_guard devices(devices_mutex_);
        std::string ua_id, in;
        {
            std::lock_guard lock(mutex_);
            auto it = calls_.find(id);
            // A later message into the same call ends on its own time.
            if (it == calls_.end() || it->second.message_no != message_no) return;
            it->second.message.clear();
            ua_id = it->second.ua_id;
            in = in_dev_;
        }
        if (Select(ua_id)) ua_->Command("ausrc", in);
    });
}

void SipPhone::Later(double seconds, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    later_.emplace_back(std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(static_cast<long>(seconds * 1000)),
                        std::move(task));
}

void SipPhone::Tick() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> due;
    std::vector<int> ringing, overlong, unreported;
    {
        std::lock_guard lock(mutex_);
        for (auto it = later_.begin(); it != later_.end();) {
            if (it->first <= now) {
                due.push_back(std::move(it->second));
                it = later_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = calls_.begin(); it != calls_.end();) {
            // A placed call the UA never reported on: it did not get out.
            auto& c = it->second;
            double age = std::chrono::duration<double>(now - c.since).count();
            if (!c.incoming && c.ua_id.empty() && age >= s_.ring_timeout) {
                unreported.push_back(it->first);
                it = calls_.erase(it);
                continue;
            }
            ++it;
        }
        for (auto& [id, c] : calls_) {
            double age = std::chrono::duration<double>(now - c.since).count();
            if (c.incoming && !c.voicemail && !c.ua_id.empty() && age >= s_.voicemail_after)
                ringing.push_back(id);
            if (c.voicemail && age >= s_.voicemail_max) overlong.push_back(id);
            if (!c.incoming && !c.established && age >= s_.ring_timeout) overlong.push_back(id);
        }
    }
    for (auto& task : due) task();
    ClaimDumps();
    for (int id : unreported)
        if (client_) client_->RemoteStatus(id, "FAILED");
    for (int id : ringing) {
        auto call = client_ ? client_->FindCall(id) : std::nullopt;
        if (call && call->status == "RINGING") {
            AnswerForVoicemail(id);
        } else {
            std::lock_guard lock(mutex_);
            if (auto it = calls_.find(id); it != calls_.end())
                it->second.since = now + std::chrono::hours(24 * 365);
        }
    }
    for (int id : overlong) {
        std::string ua_id;
        {
            std::lock_guard lock(mutex_);
            ua_id = calls_[id].ua_id;
            calls_[id].since = now + std::chrono::hours(24 * 365);
        }
        if (Select(ua_id)) ua_->Command("hangup");
    }
}

void SipPhone::AnswerForVoicemail(int id) {
    std::string ua_id, out_dev;
    {
        std::lock_guard lock(mutex_);
        auto& c = calls_[id];
        c.voicemail = true;
        c.since = std::chrono::steady_clock::now();
        c.voicemail_start = std::chrono::system_clock::now();
        ua_id = c.ua_id;
    }
    auto spoken = skypesim::Speak(s_.greeting, "en");
    skypesim::Samples greeting = spoken ? *spoken : skypesim::Samples{};
    // The tone after the greeting: 1 kHz for half a second.
    for (int i = 0; i < skypesim::kRate / 2; ++i)
        greeting.push_back(
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / skypesim::kRate)));
    // The UA hangs up when its file source ends: silence after the tone, past the longest
    // message.
    greeting.resize(greeting.size() + static_cast<size_t>((s_.voicemail_max + 2) * skypesim::kRate),
                    0);
    std::string path = s_.work_dir + "/greeting.wav";
    skypesim::WriteWav(path, skypesim::Resample(greeting, skypesim::kRate, kSipRate), kSipRate);
    // The caller is no longer ringing the user: the client has taken the call.
    if (client_) client_->RemoteStatus(id, "MISSED");
    if (Select(ua_id)) ua_->Command("accept");
    // The greeting and the recorder take over once the call's audio runs (UseDevices).
}

void SipPhone::UseDevices(const SipCall& call) {
    std::lock_guard devices(devices_mutex_);
    std::string in, out, message;
    double message_seconds = 0;
    int message_no = 0;
    bool playing = false;  // a message already runs in the call: the source stays
    {
        std::lock_guard lock(mutex_);
        in = in_dev_;
        out = out_dev_;
        if (auto it = calls_.find(call.id); it != calls_.end() && !it->second.message.empty()) {
            message = it->second.message;
            message_seconds = it->second.message_seconds;
            message_no = it->second.message_no;
            playing = it->second.message_started;
            it->second.message_started = true;
        }
    }
    if (call.voicemail) {
        // Nothing of the message goes to the cables: the caller is heard by the recorder only.
        in = "aufile," + s_.work_dir + "/greeting.wav";
        out = "aubridge,voicemail" + std::to_string(call.id);
    } else if (!message.empty()) {
        in = message;
    }
    // Switching a call's device also makes it the UA's device for the calls after it, so every
    // call sets both: a call after a voicemail would otherwise start on its greeting.
    if (!Select(call.ua_id)) return;
    ua_->Command("auplay", out);
    if (playing) return;
    ua_->Command("ausrc", in);
    if (!message.empty() && !call.voicemail) EndMessage(call.id, message_no, message_seconds);
}

void SipPhone::FinishVoicemail(const SipCall& call) {
    // The UA's dump of what it received on this call is the message; it goes to the call now
    // if it came after the last look.
    std::string best = call.dump;
    if (best.empty())
        best = skypesip::ClaimDumps(s_.work_dir + "/dumps", "call" + std::to_string(call.id));
    skypesim::Voicemail vm;
    vm.partner = SipUser(call.uri);
    vm.dispname = vm.partner;
    vm.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(call.voicemail_start.time_since_epoch())
            .count();
    // The UA completes the file's header when it closes the call's audio, just after the event.
    for (int i = 0; i < 40 && !best.empty() && vm.audio.empty(); ++i) {
        if (auto audio = skypesim::ReadWav(best)) vm.audio = std::move(*audio);
        if (vm.audio.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string keep = s_.work_dir + "/voicemail-" + std::to_string(call.id) + ".wav";
    skypesim::WriteWav(keep, vm.audio);
    if (client_) client_->AddVoicemail(std::move(vm), true);
}

void SipPhone::OnEvent(const JsonObject& event) {
    JsonObject e = event;
    const std::string type = e["type"], ua_id = e["id"];
    const bool incoming = e["direction"] == "incoming";
    if (type == "(message)") {
        // A SIP MESSAGE is a chat message from its sender, as a client shows an SMS or chat.
        if (client_) client_->Chat(SipUser(e["peeruri"]), e["body"]);
        return;
    }
    if (ua_id.empty()) return;
    int id = 0;
    SipCall call;
    {
        std::lock_guard lock(mutex_);
        for (auto& [cid, c] : calls_)
            if (c.ua_id == ua_id) id = cid;
        if (!id && !incoming) {
            // A call the application placed: its first event names it.
            for (auto& [cid, c] : calls_)
                if (!c.incoming && c.ua_id.empty() && c.uri == e["peeruri"]) {
                    c.ua_id = ua_id;
                    id = cid;
                    break;
                }
        }
        if (id) call = calls_[id];
    }
    if (type == "CALL_INCOMING" && !id) {
        if (!client_) return;
        int cid = client_->IncomingCall(SipUser(e["peeruri"]));
        std::lock_guard lock(mutex_);
        SipCall c;
        c.id = cid;
        c.ua_id = ua_id;
        c.uri = e["peeruri"];
        c.since = std::chrono::steady_clock::now();
        calls_[cid] = c;
        return;
    }
    if (!id || !client_) return;
    if (type == "CALL_REMOTE_SDP" && e["param"] == "answer") {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) ++it->second.sdp_answers;
        changed_.notify_all();
    } else if (type == "CALL_RINGING" && !incoming) {
        client_->RemoteStatus(id, "RINGING");
    } else if (type == "CALL_ESTABLISHED" && incoming) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = calls_.find(id); it != calls_.end()) {
                it->second.established = true;
                it->second.audio_no = ++audio_started_;
            }
        }
        UseDevices(call);
    } else if (type == "CALL_ESTABLISHED" && !incoming) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = calls_.find(id); it != calls_.end()) {
                it->second.established = true;
                it->second.audio_no = ++audio_started_;
            }
        }
        UseDevices(call);
        client_->RemoteStatus(id, "INPROGRESS");
    } else if (type == "CALL_DTMF_START" && !e["param"].empty()) {
        client_->RemoteKey(id, e["param"][0]);
    } else if (type == "CALL_CLOSED") {
        {
            std::lock_guard lock(mutex_);
            calls_.erase(id);
        }
        // Out of the way of the next call's.
        if (!call.voicemail && call.established && call.dump.empty())
            skypesip::ClaimDumps(s_.work_dir + "/dumps", "call" + std::to_string(id));
        if (call.voicemail) {
            FinishVoicemail(call);
            Idle();
            return;
        }
        auto now = client_->FindCall(id);
        std::string status = "FINISHED";
        if (now && (now->status == "RINGING" || now->status == "ROUTING"))
            status = incoming ? "MISSED" : "FAILED";
        client_->RemoteStatus(id, status);
        // Either side of a conference hanging up ends the other.
        if (call.joined) {
            StopBridge();
            std::string other;
            {
                std::lock_guard lock(mutex_);
                if (auto it = calls_.find(call.joined); it != calls_.end())
                    other = it->second.ua_id;
            }
            if (Select(other)) ua_->Command("hangup");
        }
        Idle();
    }
}

void SipPhone::OnExit() {
    // Held throughout: Stop waits for this to end, and the client outlives Stop.
    std::lock_guard restart(restart_mutex_);
    if (stopping_ || (s_.quitting && s_.quitting())) return;
    // The UA went away: every call it carried is over; a new UA takes the next calls.
    std::map<int, SipCall> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(calls_);
    }
    for (auto& [id, c] : calls) {
        if (!client_) break;
        auto now = client_->FindCall(id);
        if (!now || IsFinal(now->status)) continue;
        bool early = now->status == "RINGING" || now->status == "ROUTING";
        client_->RemoteStatus(id, early ? (c.incoming ? "MISSED" : "FAILED") : "FINISHED");
    }
    ua_->Stop();
    const std::string ended = ua_->ended().empty() ? "" : " (" + ua_->ended() + ")";
    ClearDumps();
    if (auto started = Start(); started) {
        std::printf("skypesip: the user agent went away%s and was started again\n", ended.c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "skypesip: the user agent went away%s and cannot be restarted: %s\n",
                     ended.c_str(), started.error().message.c_str());
    }
}

}  // namespace skypesip
