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
#include <tuple>

#include "lwcabled/client.h"
#include "sound.h"

namespace skypesip {

namespace {

constexpr int kSipRate = 8000;  // G.711, the codec the UA offers

// Two free ports on the loopback interface for the UA's control and console sockets, apart
// from each other and from `sip_port` and the port above it (TLS); false when there are none.
// Free for UDP too: the console listens on both.
bool FreeLoopbackPorts(int sip_port, int* first, int* second) {
    std::vector<int> held;  // bound until both are chosen, so the two differ
    std::vector<int> found;
    for (int tries = 0; tries < 20 && found.size() < 2; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || udp < 0) {
            if (fd >= 0) close(fd);
            if (udp >= 0) close(udp);
            break;
        }
        held.push_back(fd);
        held.push_back(udp);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
            bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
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

bool PortFree(const std::string& address, int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// A SIP port for a UA of a placed call: the UA takes it for UDP and TCP, and the port above it
// for TLS. The kernel's choice of a free UDP port, tried until the other three are free too.
int FreeSipPort(const std::string& address) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        socklen_t len = sizeof sa;
        int port = -1;
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
            bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        close(fd);
        if (port < 0) return -1;
        if (port < 65535 && PortFree(address, SOCK_STREAM, port) &&
            PortFree(address, SOCK_DGRAM, port + 1) && PortFree(address, SOCK_STREAM, port + 1))
            return port;
    }
    return -1;
}

// A conference is known by the lower id of its two calls.
int ConferenceOf(int a, int b) { return std::min(a, b); }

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

std::string UnregisteredAccount(const std::string& account) {
    // The options follow the address's closing '>'; a quoted value may hold ';'.
    size_t gt = account.find('>');
    if (gt == std::string::npos) return account + ";regint=0";
    std::string out = account.substr(0, gt + 1), option;
    auto flush = [&] {
        if (!option.empty() && !option.starts_with("regint=") && option != "regint")
            out += ";" + option;
        option.clear();
    };
    bool quoted = false;
    for (size_t i = gt + 1; i < account.size(); ++i) {
        char c = account[i];
        if (c == '"' && account[i - 1] != '\\') quoted = !quoted;
        if (c == ';' && !quoted)
            flush();
        else
            option += c;
    }
    flush();
    return out + ";regint=0";
}

SipPhone::SipPhone(PhoneSettings settings) : s_(std::move(settings)) {
    in_dev_ = s_.default_in;
    out_dev_ = s_.default_out;
    ua_ = std::make_shared<BaresipUa>([this](const JsonObject& e) { OnEvent(e, 0); },
                                      [this] { OnExit(0); });
    ticker_ = std::thread([this] {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            Tick();
            DestroyRetired();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

SipPhone::~SipPhone() {
    Stop();
    // Every placed call's UA ends its events before the state they report into goes; then the
    // main UA's events still queued and the ticker end before it goes (a reset empties ua_
    // before the UA's destructor waits for its events).
    for (int i = 0; i < 500; ++i) {
        DestroyRetired();
        std::lock_guard lock(mutex_);
        if (retired_.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

std::string SipPhone::UaConfig(const std::string& sip_listen, const std::string& ctrl,
                               const std::string& console, const std::string& in,
                               const std::string& out) const {
    std::string c;
    c += "# written by skypesip; every socket on " + s_.net_interface + "\n";
    c += "poll_method epoll\n";
    c += "net_interface " + s_.net_interface + "\n";
    c += "sip_listen " + sip_listen + "\n";
    c += RtpPortsLine();
    c += "module_path /usr/lib/baresip/modules\n";
    c += "module g711.so\nmodule alsa.so\nmodule aufile.so\nmodule aubridge.so\n";
    if (!console.empty()) {
        c += "module sndfile.so\n";
        c += "module cons.so\ncons_listen " + console + "\n";
        c += "snd_path " + s_.work_dir + "/dumps\n";
        c += "module_app contact.so\n";
    }
    c += "module_app account.so\nmodule_app menu.so\n";
    c += "module_app ctrl_tcp.so\n";
    c += "ctrl_tcp_listen " + ctrl + "\n";
    c += "audio_player " + out + "\naudio_source " + in + "\n";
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
    return StartMain();
}

common::Status SipPhone::StartMain() {
    int port = -1, console = -1;
    if (!FreeLoopbackPorts(ListenPort(s_.sip_listen), &port, &console))
        return common::Error{"no free loopback ports for the user agent's control sockets"};
    UaOptions o = Options(s_.work_dir + "/ua", s_.sip_listen, port, console);
    o.accounts = s_.account + "\n";
    for (const auto& n : s_.sms_numbers) o.contacts += "\"" + n + "\" <" + Uri(n) + ">\n";
    return ua_->Start(o);
}

UaOptions SipPhone::Options(const std::string& dir, const std::string& sip_listen, int ctrl,
                            int console) {
    std::string in, out;
    {
        // A UA starts on the client's devices.
        std::lock_guard lock(mutex_);
        in = in_dev_;
        out = out_dev_;
    }
    UaOptions o;
    o.binary = s_.baresip;
    o.dir = dir;
    o.ctrl_listen = "127.0.0.1:" + std::to_string(ctrl);
    if (console > 0) o.console_listen = "127.0.0.1:" + std::to_string(console);
    o.config = UaConfig(sip_listen, o.ctrl_listen, o.console_listen, in, out);
    o.environment = s_.environment;
    return o;
}

std::shared_ptr<BaresipUa> SipPhone::UaOf(int leg) {
    if (!leg) return ua_;
    std::lock_guard lock(mutex_);
    auto it = legs_.find(leg);
    return it == legs_.end() ? nullptr : it->second.ua;
}

std::shared_ptr<BaresipUa> SipPhone::Selected(int leg, const std::string& ua_id) {
    auto ua = UaOf(leg);
    if (!ua || ua_id.empty() || !ua->Command("callfind", ua_id).ok) return nullptr;
    return ua;
}

void SipPhone::RetireLeg(int leg) {
    std::lock_guard lock(mutex_);
    auto it = legs_.find(leg);
    if (it == legs_.end()) return;
    retired_.push_back(std::move(it->second));
    legs_.erase(it);
}

void SipPhone::DestroyRetired() {
    std::vector<Leg> done;
    {
        // Copies of a UA are only made under this lock: one left here is the last.
        std::lock_guard lock(mutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (it->ua.use_count() == 1) {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::error_code ec;
    for (auto& leg : done) {
        leg.ua.reset();
        std::filesystem::remove_all(leg.dir, ec);  // its accounts file may hold a password
    }
}

void SipPhone::Stop() {
    {
        // A restart under way ends first; none starts after this.
        std::lock_guard restart(restart_mutex_);
        stopping_ = true;
    }
    StopMixes();
    if (ua_) ua_->Stop();
    std::vector<std::shared_ptr<BaresipUa>> legs;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, leg] : legs_) {
            legs.push_back(leg.ua);
            retired_.push_back(std::move(leg));
        }
        legs_.clear();
    }
    for (auto& ua : legs) ua->Stop();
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
        if (name.starts_with("ua-") && f.is_directory(ec)) written.push_back(f.path());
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
        // A placed call's UA dumps nothing.
        for (const auto& [id, c] : calls_)
            if (!c.leg && c.established && c.dump.empty()) waiting.emplace_back(c.audio_no, id);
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
        for (const auto& [id, c] : calls_)
            if (!c.leg) return;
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

int CableIndex(const std::string& device) {
    std::string prefix = device.starts_with("alsa,plug:") ? "alsa,plug:lwcable" : "alsa,lwcable";
    if (!device.starts_with(prefix)) return -1;
    std::string n = device.substr(prefix.size());
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(n) - 1;
}

bool SipPhone::StartMix(int conference, const std::string& from_device,
                        const std::string& to_device) {
    int from = CableIndex(from_device), to = CableIndex(to_device);
    if (from < 0 || to < 0 || from == to) return false;
    std::lock_guard lock(mixes_mutex_);
    if (auto it = mixes_.find({from, to}); it != mixes_.end()) {
        // A second copy of the same cables would double what is heard; a copy
        // that ended on a cable error is started again for all of them.
        it->second.conferences.insert(conference);
        if (!it->second.ended) return true;
        it->second.copy.join();
        std::set<int> conferences = std::move(it->second.conferences);
        mixes_.erase(it);
        return StartCopy(from, to, std::move(conferences));
    }
    return StartCopy(from, to, {conference});
}

bool SipPhone::StartCopy(int from, int to, std::set<int> conferences) {
    auto conn = lwcabled::Connection::Connect();
    if (!conn) return false;
    const lwcabled::PcmFormat f{kSipRate, 16, 1};
    auto rec =
        conn->Open(static_cast<uint32_t>(from), lwcabled::Pin::kCapture, f, {.buffer_ms = 200});
    auto play =
        conn->Open(static_cast<uint32_t>(to), lwcabled::Pin::kRender, f, {.buffer_ms = 100});
    if (!rec || !play) return false;
    Mix& mix = mixes_[{from, to}];
    mix.conferences = std::move(conferences);
    mix.copy =
        std::thread([stop = &mix.stop, ended = &mix.ended, conn = std::move(conn.value()),
                     rec = std::move(rec.value()), play = std::move(play.value())]() mutable {
            std::vector<int16_t> block(kSipRate / 50);  // 20 ms
            while (!*stop) {
                auto r = rec.Read(std::span(block), false);
                if (!r) break;
                if (r.value() == 0) {
                    rec.WaitTick(50);
                    continue;
                }
                if (!play.Write(std::span<const int16_t>(block.data(), r.value()), false)) break;
            }
            *ended = true;
        });
    return true;
}

void SipPhone::StopMix(int conference) {
    std::lock_guard lock(mixes_mutex_);
    for (auto it = mixes_.begin(); it != mixes_.end();) {
        Mix& mix = it->second;
        if (mix.conferences.erase(conference) && mix.conferences.empty()) {
            mix.stop = true;
            mix.copy.join();
            it = mixes_.erase(it);
        } else {
            ++it;
        }
    }
}

void SipPhone::StopMixes() {
    std::lock_guard lock(mixes_mutex_);
    for (auto& [cables, mix] : mixes_) mix.stop = true;
    for (auto& [cables, mix] : mixes_) mix.copy.join();
    mixes_.clear();
}

bool SipPhone::SetStatus(int id, const std::string& from, const std::string& to) {
    SipCall call;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return false;
        call = it->second;
    }
    if (to == "FINISHED" && call.leg && call.ua_id.empty()) {
        // A placed call its UA has not named yet (the UA may still be starting): its UA goes
        // with it, and with the UA the dial.
        {
            std::lock_guard lock(mutex_);
            calls_.erase(id);
        }
        RetireLeg(call.leg);
        return true;
    }
    auto ua = Selected(call.leg, call.ua_id);
    if (!ua) {
        if (to == "INPROGRESS" && from == "RINGING" && call.incoming) EndUnanswerable(id, false);
        return false;
    }
    if (to == "FINISHED") return ua->Command("hangup").ok;
    if (to == "ONHOLD" || (to == "INPROGRESS" && from == "ONHOLD")) {
        bool hold = to == "ONHOLD";
        if (!ua->Command(hold ? "hold" : "resume").ok) return false;
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) it->second.held = hold;
        return true;
    }
    // The devices follow once the call's audio runs (CALL_ESTABLISHED).
    if (to == "INPROGRESS" && from == "RINGING" && call.incoming) {
        if (Answer(id, call.ua_id)) return true;
        // A call the UA cannot answer is ended rather than left ringing.
        EndUnanswerable(id, true);
    }
    return false;
}

bool SipPhone::Answer(int id, const std::string& ua_id) {
    // baresip's accept holds the UA's other calls first. With another call ringing, that accept
    // answers nothing, and the next one does: the answer shows as the call's SDP before the
    // reply.
    struct Other {
        int id;
        std::string ua_id;
        bool established;
        int sdp_answers;
    };
    std::vector<Other> others;  // those the application has not held
    bool others_ringing = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [cid, c] : calls_) {
            if (c.leg || cid == id || c.ua_id.empty()) continue;
            others_ringing = others_ringing || !c.established;
            if (!c.held) others.push_back({cid, c.ua_id, c.established, c.sdp_answers});
        }
    }
    auto answered = [&](const UaReply& r) {
        return std::any_of(r.events.begin(), r.events.end(), [&](const JsonObject& e) {
            auto type = e.find("type"), call = e.find("id");
            return type != e.end() && call != e.end() && call->second == ua_id &&
                   (type->second == "CALL_LOCAL_SDP" || type->second == "CALL_ESTABLISHED");
        });
    };
    auto ua = Selected(0, ua_id);
    if (!ua) return false;
    UaReply r = ua->Command("accept");
    if (!r.ok) return false;
    if (others_ringing && !answered(r)) {
        if (!Selected(0, ua_id)) return false;
        r = ua->Command("accept");
        if (!r.ok || !answered(r)) return false;
    }
    if (others.empty()) return true;
    {
        // A running call's hold is a re-INVITE: the resume waits until it is over, or it would
        // be refused.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(3), [&] {
            return std::all_of(others.begin(), others.end(), [&](const Other& o) {
                auto it = calls_.find(o.id);
                return !o.established || it == calls_.end() ||
                       it->second.sdp_answers > o.sdp_answers;
            });
        });
    }
    // The other calls go on. A ringing one answers the resume with an error, but is no longer
    // held when it is answered. Not while the answered call's devices are chosen: each selects
    // its call for the next command.
    std::lock_guard devices(devices_mutex_);
    for (const auto& o : others)
        if (auto held = Selected(0, o.ua_id)) held->Command("resume");
    return true;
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
    // The hooks run under the client's lock, and a UA takes a while to start: the ticker starts
    // it, and a call that cannot be placed fails from there.
    {
        std::lock_guard lock(mutex_);
        SipCall c;
        c.id = id;
        c.leg = id;
        c.uri = Uri(target);
        c.incoming = false;
        c.since = std::chrono::steady_clock::now();
        calls_[id] = c;
    }
    Later(0, [this, id] { StartLeg(id); });
    return true;
}

void SipPhone::StartLeg(int id) {
    auto fail = [this, id] {
        {
            std::lock_guard lock(mutex_);
            calls_.erase(id);
        }
        RetireLeg(id);
        if (client_) client_->RemoteStatus(id, "FAILED");
    };
    auto quitting = [this] {
        std::lock_guard restart(restart_mutex_);
        return stopping_ || (s_.quitting && s_.quitting());
    };
    std::string uri;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return;
        uri = it->second.uri;
    }
    if (quitting()) return fail();
    // A UA of its own: its devices are then this call's alone. It has the client's identity on
    // ports of its own and never registers, so incoming calls keep going to the main UA. The
    // ports are free when chosen, but another process may take one before the UA binds it:
    // then with new ones.
    const std::string dir = s_.work_dir + "/ua-" + std::to_string(id);
    std::shared_ptr<BaresipUa> ua;
    for (int attempt = 0; attempt < 3 && !ua; ++attempt) {
        int sip = FreeSipPort(s_.net_interface), ctrl = -1, spare = -1;
        if (sip < 0 || !FreeLoopbackPorts(sip, &ctrl, &spare)) {
            std::fprintf(stderr, "skypesip: no free port for the user agent of call %d\n", id);
            break;
        }
        UaOptions o = Options(dir, s_.net_interface + ":" + std::to_string(sip), ctrl, 0);
        o.accounts = UnregisteredAccount(s_.account) + "\n";
        auto made = std::make_shared<BaresipUa>([this, id](const JsonObject& e) { OnEvent(e, id); },
                                                [this, id] { OnExit(id); });
        if (auto started = made->Start(o); !started) {
            // Its folder keeps the UA's log until exit.
            std::fprintf(stderr, "skypesip: call %d: %s\n", id, started.error().message.c_str());
            continue;
        }
        ua = std::move(made);
    }
    if (!ua) return fail();
    bool kept = false;
    {
        // Stop takes the UAs it finds: one started while it ran is stopped here.
        std::lock_guard restart(restart_mutex_);
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); !stopping_ && it != calls_.end()) {
            legs_[id] = {ua, dir};
            it->second.since = std::chrono::steady_clock::now();  // it rings from the dial on
            kept = true;
        }
    }
    if (!kept || !ua->Command("dial", uri).ok) fail();
}

bool SipPhone::Join(int a, int b) {
    {
        std::lock_guard lock(mutex_);
        if (a == b || !calls_.count(a) || !calls_.count(b)) return false;
    }
    // A call on hold is resumed first; its re-INVITE restarts its audio, so the devices are
    // switched only once that exchange is over.
    for (int id : {a, b}) {
        std::unique_lock lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return false;  // it ended meanwhile
        SipCall& c = it->second;
        if (!c.held) continue;
        int answers = c.sdp_answers;
        std::string ua_id = c.ua_id;
        int leg = c.leg;
        lock.unlock();
        auto ua = Selected(leg, ua_id);
        if (!ua || !ua->Command("resume").ok) return false;
        lock.lock();
        changed_.wait_for(lock, std::chrono::seconds(3), [&] {
            auto it = calls_.find(id);
            return it == calls_.end() || it->second.sdp_answers > answers;
        });
        if (auto it = calls_.find(id); it != calls_.end()) it->second.held = false;
    }
    SipCall ca, cb;
    std::string in, out;
    {
        std::lock_guard lock(mutex_);
        auto ia = calls_.find(a), ib = calls_.find(b);
        if (ia == calls_.end() || ib == calls_.end()) return false;
        ca = ia->second;
        cb = ib->second;
        in = in_dev_;
        out = out_dev_;
    }
    const bool on_cables = JoinOnConferenceCables(ca, cb);
    if (!on_cables) {
        // Two calls of one UA share its devices (two incoming calls), the conference cables
        // are taken or missing: the UA's speaker cable loops back into its microphone cable,
        // and each party also hears itself.
        std::printf("skypesip: calls %d and %d share one mix: each party hears itself too\n", a, b);
        std::fflush(stdout);
        if (!StartMix(ConferenceOf(a, b), out, in)) return false;
    }
    {
        std::lock_guard lock(mutex_);
        auto ia = calls_.find(a), ib = calls_.find(b);
        if (ia != calls_.end() && ib != calls_.end()) {
            ia->second.joined = b;
            ib->second.joined = a;
            return true;
        }
        // One ended meanwhile: it found no partner to end with it. The cables are another
        // conference's when this one did not get them.
        if (on_cables && conference_on_cables_ == ConferenceOf(a, b)) conference_on_cables_ = 0;
    }
    // Nor does the copy of the shared mix stop with it: it stops here.
    if (!on_cables) StopMix(ConferenceOf(a, b));
    return false;
}

bool SipPhone::JoinOnConferenceCables(const SipCall& a, const SipCall& b) {
    const std::string& x = s_.conference_a;
    const std::string& y = s_.conference_b;
    {
        std::lock_guard lock(mutex_);
        if (a.leg == b.leg || conference_on_cables_) return false;
    }
    // The host must have both cables, or the UAs would stay silent on them.
    int need = std::max(CableIndex(x), CableIndex(y));
    auto conn = lwcabled::Connection::Connect();
    if (!conn) return false;
    auto cables = conn->ListCables();
    if (!cables || CableIndex(x) < 0 || CableIndex(y) < 0 || CableIndex(x) == CableIndex(y) ||
        cables.value().size() <= static_cast<size_t>(need))
        return false;
    // A plays into x, which B records, and B into y, which A records: a mix minus each one.
    std::lock_guard devices(devices_mutex_);
    struct Running {
        int leg;
        std::string ua_id, play, record;
        bool message;  // a message plays into it
    };
    std::vector<Running> running;
    {
        std::lock_guard lock(mutex_);
        if (!calls_.count(a.id) || !calls_.count(b.id)) return false;
        conference_on_cables_ = ConferenceOf(a.id, b.id);
        for (const auto& [id, play, record] : {std::tuple{a.id, x, y}, std::tuple{b.id, y, x}}) {
            SipCall& c = calls_[id];
            c.conference_out = play;
            c.conference_in = record;
            // One not running yet takes them when it starts (UseDevices).
            if (c.established)
                running.push_back({c.leg, c.ua_id, play, record, !c.message.empty()});
        }
    }
    for (const auto& [leg, ua_id, play, record, message] : running) {
        auto ua = Selected(leg, ua_id);
        if (!ua) continue;
        ua->Command("auplay", play);
        if (!message) ua->Command("ausrc", record);  // a message goes on; the cable after it
    }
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
    std::vector<std::pair<int, std::string>> running;  // leg, UA call id
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : calls_)
            if (c.established && !c.voicemail && !c.joined && !(input && !c.message.empty()))
                running.emplace_back(c.leg, c.ua_id);
    }
    for (const auto& [leg, ua_id] : running)
        if (auto ua = Selected(leg, ua_id)) ua->Command(input ? "ausrc" : "auplay", dev);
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
    int no = 0, leg = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return false;
        SipCall& c = it->second;
        leg = c.leg;
        c.message = message;
        c.message_seconds = seconds;
        c.message_started = c.established;
        no = ++c.message_no;
        // A call answered a moment ago may not run its audio yet: the message starts with it
        // (UseDevices), or the call's own source would replace it there.
        if (!c.established) return true;
        ua_id = c.ua_id;
    }
    auto ua = Selected(leg, ua_id);
    if (!ua || !ua->Command("ausrc", message).ok) return false;
    EndMessage(id, no, seconds);
    return true;
}

void SipPhone::EndMessage(int id, int message_no, double seconds) {
    Later(seconds, [this, id, message_no] {
        std::lock_guard devices(devices_mutex_);
        std::string ua_id, in;
        int leg = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = calls_.find(id);
            // A later message into the same call ends on its own time.
            if (it == calls_.end() || it->second.message_no != message_no) return;
            it->second.message.clear();
            ua_id = it->second.ua_id;
            leg = it->second.leg;
            in = it->second.conference_in.empty() ? in_dev_ : it->second.conference_in;
        }
        if (auto ua = Selected(leg, ua_id)) ua->Command("ausrc", in);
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
    for (int id : unreported) {
        RetireLeg(id);
        if (client_) client_->RemoteStatus(id, "FAILED");
    }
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
        SipCall c;
        {
            std::lock_guard lock(mutex_);
            auto it = calls_.find(id);
            if (it == calls_.end()) continue;  // it ended meanwhile
            it->second.since = now + std::chrono::hours(24 * 365);
            c = it->second;
        }
        if (auto ua = Selected(c.leg, c.ua_id)) ua->Command("hangup");
    }
}

void SipPhone::AnswerForVoicemail(int id) {
    std::string ua_id, out_dev;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return;  // the caller hung up meanwhile
        auto& c = it->second;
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
    Answer(id, ua_id);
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
        auto it = calls_.find(call.id);
        if (it != calls_.end() && !it->second.conference_out.empty()) {
            in = it->second.conference_in;
            out = it->second.conference_out;
        }
        if (it != calls_.end() && !it->second.message.empty()) {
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
    auto ua = Selected(call.leg, call.ua_id);
    if (!ua) return;
    ua->Command("auplay", out);
    if (playing) return;
    ua->Command("ausrc", in);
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

void SipPhone::OnEvent(const JsonObject& event, int leg) {
    JsonObject e = event;
    const std::string type = e["type"], ua_id = e["id"];
    const bool incoming = e["direction"] == "incoming";
    if (type == "(message)") {
        // A SIP MESSAGE is a chat message from its sender, as a client shows an SMS or chat.
        if (client_) client_->Chat(SipUser(e["peeruri"]), e["body"]);
        return;
    }
    if (ua_id.empty()) return;
    if (leg && incoming) {
        // A placed call's UA does not register, but its port is open: it takes no calls.
        if (type == "CALL_INCOMING")
            if (auto ua = Selected(leg, ua_id)) ua->Command("hangup");
        return;
    }
    int id = 0;
    SipCall call;
    {
        std::lock_guard lock(mutex_);
        if (leg) {
            // The UA's one call; its first event names it.
            auto it = calls_.find(leg);
            if (it == calls_.end()) return;
            if (it->second.ua_id.empty()) it->second.ua_id = ua_id;
            if (it->second.ua_id != ua_id) return;
            id = leg;
        } else {
            for (auto& [cid, c] : calls_)
                if (!c.leg && c.ua_id == ua_id) id = cid;
        }
        if (id) call = calls_[id];
    }
    if (type == "CALL_INCOMING" && !id) {
        if (!client_) return;
        // Known here before it rings: the application may answer it at once.
        client_->IncomingCall(SipUser(e["peeruri"]), [&](int cid) {
            std::lock_guard lock(mutex_);
            SipCall c;
            c.id = cid;
            c.ua_id = ua_id;
            c.uri = e["peeruri"];
            c.since = std::chrono::steady_clock::now();
            calls_[cid] = c;
        });
        return;
    }
    if (!id || !client_) return;
    if (type == "CALL_REMOTE_SDP" && e["param"] == "answer") {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) ++it->second.sdp_answers;
        changed_.notify_all();
    } else if (type == "CALL_RINGING" && !incoming) {
        client_->RemoteStatus(id, "RINGING");
    } else if (type == "CALL_ESTABLISHED") {
        {
            std::lock_guard lock(mutex_);
            if (auto it = calls_.find(id); it != calls_.end()) {
                it->second.established = true;
                it->second.audio_no = ++audio_started_;
            }
        }
        UseDevices(call);
        if (!incoming) client_->RemoteStatus(id, "INPROGRESS");
    } else if (type == "CALL_DTMF_START" && !e["param"].empty()) {
        client_->RemoteKey(id, e["param"][0]);
    } else if (type == "CALL_CLOSED") {
        {
            std::lock_guard lock(mutex_);
            calls_.erase(id);
        }
        if (leg) RetireLeg(leg);
        // Out of the way of the next call's.
        if (!leg && !call.voicemail && call.established && call.dump.empty())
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
        EndConference(call);
        Idle();
    }
}

void SipPhone::EndConference(const SipCall& call) {
    // Either side of a conference hanging up ends the other.
    if (!call.joined) return;
    SipCall other;
    {
        std::lock_guard lock(mutex_);
        // Both calls' ends come here: the second must not free cables another conference took
        // meanwhile.
        if (!call.conference_out.empty() &&
            conference_on_cables_ == ConferenceOf(call.id, call.joined))
            conference_on_cables_ = 0;
        auto it = calls_.find(call.joined);
        if (it != calls_.end()) other = it->second;
    }
    if (call.conference_out.empty()) StopMix(ConferenceOf(call.id, call.joined));
    if (auto ua = Selected(other.leg, other.ua_id)) ua->Command("hangup");
}

void SipPhone::OnExit(int leg) {
    // Held throughout: Stop waits for this to end, and the client outlives Stop.
    std::lock_guard restart(restart_mutex_);
    if (stopping_ || (s_.quitting && s_.quitting())) return;
    // The UA went away: every call it carried is over. A placed call's UA goes with its call; a
    // new main UA takes the next incoming calls.
    std::map<int, SipCall> calls;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->second.leg == leg) {
                calls.insert(*it);
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (leg) RetireLeg(leg);
    for (auto& [id, c] : calls) {
        if (!client_) break;
        auto now = client_->FindCall(id);
        if (!now || IsFinal(now->status)) continue;
        bool early = now->status == "RINGING" || now->status == "ROUTING";
        client_->RemoteStatus(id, early ? (c.incoming ? "MISSED" : "FAILED") : "FINISHED");
    }
    for (auto& [id, c] : calls) EndConference(c);
    if (leg) return;
    ua_->Stop();
    const std::string ended = ua_->ended().empty() ? "" : " (" + ua_->ended() + ")";
    ClearDumps();
    if (auto started = StartMain(); started) {
        std::printf("skypesip: the user agent went away%s and was started again\n", ended.c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "skypesip: the user agent went away%s and cannot be restarted: %s\n",
                     ended.c_str(), started.error().message.c_str());
    }
}

}  // namespace skypesip
