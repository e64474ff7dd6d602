// Command handling and call progress of the simulated client. All state sits
// under one lock; texts to the application leave from the API loop thread, so
// replies and notifications keep their order.
#include "client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace skypesim {

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// The text after the first `n` words.
std::string RestAfter(const std::string& s, int n) {
    std::size_t i = 0;
    for (int k = 0; k < n; ++k) {
        while (i < s.size() && s[i] == ' ') ++i;
        while (i < s.size() && s[i] != ' ') ++i;
    }
    if (i < s.size() && s[i] == ' ') ++i;
    return i < s.size() ? s.substr(i) : std::string();
}

int ToId(const std::string& s) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) return -1;
    return std::stoi(s);
}

bool IsFinal(const std::string& status) {
    return status == "FINISHED" || status == "FAILED" || status == "MISSED" || status == "REFUSED";
}

bool IsPstn(const std::string& handle) {
    return !handle.empty() &&
           (handle[0] == '+' || std::isdigit(static_cast<unsigned char>(handle[0])));
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

}  // namespace

SimClient::SimClient(ClientOptions options) : options_(std::move(options)) {
    profile_ = {{"PHONE_HOME", ""},
                {"PHONE_OFFICE", ""},
                {"PHONE_MOBILE", ""},
                {"MOOD_TEXT", ""},
                {"TIMEZONE", "86400"}};
    audio_ = std::make_unique<AudioEngine>(options_.audio);
    audio_->SetInputDevice(audio_in_);
    audio_->SetOutputDevice(audio_out_);
    timer_ = std::thread([this] { TimerLoop(); });
}

SimClient::~SimClient() {
    Stop();
    {
        std::lock_guard lock(timer_mutex_);
        timer_stop_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
    std::lock_guard lock(mutex_);
    if (recording_call_ != 0) audio_->StopRecording();
}

std::string SimClient::Trace(const std::string& line) const {
    if (options_.trace) options_.trace(line);
    return line;
}

void SimClient::SetUser(const std::string& handle, const std::string& fullname) {
    std::lock_guard lock(mutex_);
    user_ = handle;
    user_fullname_ = fullname;
}
void SimClient::SetProfile(const std::string& field, const std::string& value) {
    std::lock_guard lock(mutex_);
    profile_[Upper(field)] = value;
}
void SimClient::SetVersion(const std::string& version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}
void SimClient::AddContact(Contact contact) {
    std::lock_guard lock(mutex_);
    fullnames_[contact.handle] = contact.fullname;
    contacts_.push_back(std::move(contact));
}
void SimClient::SetFullName(const std::string& handle, const std::string& fullname) {
    std::lock_guard lock(mutex_);
    fullnames_[handle] = fullname;
}
void SimClient::SetParty(const std::string& handle, Party party) {
    std::lock_guard lock(mutex_);
    parties_[handle] = std::move(party);
}
void SimClient::SetAudioDevices(const std::string& in, const std::string& out) {
    std::lock_guard lock(mutex_);
    audio_in_ = in;
    audio_out_ = out;
    audio_->SetInputDevice(in);
    audio_->SetOutputDevice(out);
}

int SimClient::AddVoicemail(Voicemail vm, bool announce) {
    std::lock_guard lock(mutex_);
    vm.id = next_id_++;
    int id = vm.id;
    std::string status = vm.status;
    voicemails_[id] = std::move(vm);
    if (announce) Notify("VOICEMAIL " + std::to_string(id) + " STATUS " + status);
    changed_.notify_all();
    return id;
}

void SimClient::AddVoicemailAtNextSearch(Voicemail vm) {
    std::lock_guard lock(mutex_);
    at_next_search_.push_back(std::move(vm));
}

common::Status SimClient::Start() {
    auto made = skypeapi::Endpoint::Create(skypeapi::Role::kClient, options_.name);
    if (!made) return made.error();
    ep_ = std::move(*made);
    ep_->SetOnTrouble(
        [](const std::string& what) { std::fprintf(stderr, "skypesim: %s\n", what.c_str()); });
    ep_->SetOnClosed([this](skypeapi::PeerId peer) {
        std::lock_guard lock(mutex_);
        attached_.erase(peer);
        changed_.notify_all();
    });
    loop_ = std::thread([this] { ep_->Run([this](const auto& m) { return Handle(m); }); });
    // Applications that started first learn that a client is there now.
    ep_->Broadcast(skypeapi::Kind::kAttach, 0x8001, {});
    return common::Ok{};
}

void SimClient::Stop() {
    if (!loop_.joinable()) return;
    ep_->Quit();
    loop_.join();
    std::lock_guard lock(mutex_);
    ep_.reset();
    attached_.clear();
}

void SimClient::SendText(skypeapi::PeerId to, const std::string& text) {
    Trace("=> " + text);
    if (ep_) ep_->Send(to, skypeapi::Kind::kCopyData, 0, text + '\0');
}

void SimClient::Notify(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (attached_.empty() || !ep_) {
        Trace("(not attached) " + text);
        return;
    }
    // Every attached connection hears it; an application listens to one of them.
    std::vector<skypeapi::PeerId> to(attached_.begin(), attached_.end());
    auto send = [this, to, text] {
        Trace("=> " + text);
        for (auto peer : to)
            if (ep_) ep_->Send(peer, skypeapi::Kind::kCopyData, 0, text + '\0');
    };
    if (ep_->OnLoopThread())
        send();
    else
        ep_->Post(send);
}

void SimClient::After(double seconds, std::function<void()> task) {
    auto due = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    {
        std::lock_guard lock(timer_mutex_);
        timers_.push({due, std::move(task)});
    }
    timer_cv_.notify_all();
}

void SimClient::TimerLoop() {
    std::unique_lock lock(timer_mutex_);
    while (!timer_stop_) {
        if (timers_.empty()) {
            timer_cv_.wait(lock);
            continue;
        }
        auto due = timers_.top().first;
        if (timer_cv_.wait_until(lock, due) == std::cv_status::no_timeout &&
            std::chrono::steady_clock::now() < due)
            continue;
        if (timers_.empty() || timers_.top().first > std::chrono::steady_clock::now()) continue;
        auto task = timers_.top().second;
        timers_.pop();
        lock.unlock();
        {
            std::lock_guard state(mutex_);
            task();
        }
        lock.lock();
    }
}

std::int64_t SimClient::Handle(const skypeapi::Message& m) {
    std::lock_guard lock(mutex_);
    switch (m.kind) {
        case skypeapi::Kind::kDiscover: {
            Trace("<= (discover)");
            pending_app_ = m.from;
            auto attach = [this](skypeapi::PeerId peer, std::uint32_t status) {
                Trace("=> (attach " + std::to_string(status) + ")");
                if (ep_) ep_->Send(peer, skypeapi::Kind::kAttach, status, {});
                if (status == 0) attached_.insert(peer);
                changed_.notify_all();
            };
            switch (options_.authorise) {
                case Authorise::kAuto:
                    attach(m.from, 1);
                    attach(m.from, 0);
                    break;
                case Authorise::kManual:
                    attach(m.from, 1);
                    if (verdict_ahead_ >= 0) {
                        attach(m.from, static_cast<std::uint32_t>(verdict_ahead_));
                        verdict_ahead_ = -1;
                        pending_app_ = 0;
                    }
                    break;
                case Authorise::kRefuse:
                    attach(m.from, 2);
                    break;
                case Authorise::kUnavailable:
                    attach(m.from, 3);
                    break;
            }
            return 1;
        }
        case skypeapi::Kind::kCopyData: {
            if (!attached_.count(m.from)) return 0;  // only attached applications are served
            std::string text(m.payload.c_str());
            Trace("<= " + text);
            commands_.push_back(text);
            changed_.notify_all();
            std::string id, command = text;
            if (!text.empty() && text[0] == '#') {
                std::size_t blank = text.find(' ');
                id = text.substr(0, blank);
                command = blank == std::string::npos ? "" : text.substr(blank + 1);
            }
            std::string reply = Execute(command);
            SendText(m.from, id.empty() ? reply : id + " " + reply);
            return 1;
        }
        default:
            return 0;
    }
}

std::string SimClient::Execute(const std::string& command) {
    auto w = Words(command);
    if (w.empty()) return "ERROR 1 Empty command";
    std::string verb = Lower(w[0]);
    auto arg = [&](std::size_t i) { return i < w.size() ? Lower(w[i]) : std::string(); };
    if (verb == "get") return GetCommand(w, command);
    if (verb == "set") return SetCommand(w, command);
    if (verb == "search" && arg(1) == "friends") {
        std::vector<std::string> handles;
        for (const auto& c : contacts_) handles.push_back(c.handle);
        return "USERS " + Join(handles);
    }
    if (verb == "search" && arg(1) == "voicemails") {
        for (Voicemail& vm : at_next_search_) {
            vm.id = next_id_++;
            std::string text = "VOICEMAIL " + std::to_string(vm.id) + " STATUS " + vm.status;
            voicemails_[vm.id] = std::move(vm);
            // Runs on the loop after this reply has gone out.
            if (ep_) ep_->Post([this, text] { Notify(text); });
        }
        at_next_search_.clear();
        std::vector<std::string> ids;
        for (const auto& [id, vm] : voicemails_) ids.push_back(std::to_string(id));
        return "VOICEMAILS " + Join(ids);
    }
    if (verb == "call" && w.size() == 2) {
        Call call{next_id_++, w[1], false, "ROUTING", 0};
        int id = call.id;
        calls_[id] = call;
        transfer_call_ = id;
        PlaceCall(calls_[id]);
        return "CALL " + std::to_string(id) + " STATUS ROUTING";
    }
    if (verb == "open" && arg(1) == "contacts") {
        focus_index_ = -1;
        typed_.clear();
        return "OPEN CONTACTS";
    }
    if (verb == "open" && arg(1) == "voicemail" && w.size() == 3) {
        int id = ToId(w[2]);
        if (!voicemails_.count(id)) return "ERROR 7 Invalid voicemail id";
        PlayVoicemail(id);
        return "OPEN VOICEMAIL " + w[2];
    }
    if (verb == "minimize") return "MINIMIZE";
    if (verb == "btn_released") return "BTN_RELEASED " + RestAfter(command, 1);
    if (verb == "alter" && arg(1) == "voicemail" && arg(3) == "delete") {
        int id = ToId(w[2]);
        if (voicemails_.erase(id) == 0) return "ERROR 7 Invalid voicemail id";
        return "ALTER VOICEMAIL " + w[2] + " DELETE";
    }
    if (verb == "create" && arg(1) == "sms" && arg(2) == "outgoing" && w.size() >= 4) {
        Sms sms{next_id_++, RestAfter(command, 3), "", "COMPOSING"};
        sms_[sms.id] = sms;
        return "SMS " + std::to_string(sms.id) + " STATUS COMPOSING";
    }
    if (verb == "alter" && arg(1) == "sms" && arg(3) == "send") {
        auto it = sms_.find(ToId(w[2]));
        if (it == sms_.end()) return "ERROR 7 Invalid SMS id";
        if (options_.telephony.send_sms &&
            !options_.telephony.send_sms(it->second.to, it->second.body)) {
            it->second.status = "FAILED";
            Notify("SMS " + w[2] + " STATUS FAILED");
            return "ALTER SMS " + w[2] + " SEND";
        }
        it->second.status = "SENT";
        if (!options_.sms_log.empty()) {
            std::ofstream log(options_.sms_log, std::ios::app);
            log << it->second.to << '\t' << it->second.body << '\n';
        }
        Trace("(SMS to " + it->second.to + ": " + it->second.body + ")");
        Notify("SMS " + w[2] + " STATUS SENT");
        changed_.notify_all();
        return "ALTER SMS " + w[2] + " SEND";
    }
    // Keyboard stand-in for typing into the contact list (see docs/skypesim.md).
    if (verb == "contacts_key" && w.size() >= 2) {
        std::string key = Lower(w[1]);
        int n = static_cast<int>(contacts_.size());
        auto select_typed = [&] {
            std::string prefix = Lower(typed_);
            focus_index_ = n;  // nothing matches: past the end
            for (int i = 0; i < n; ++i) {
                const auto& c = contacts_[i];
                std::string shown = Lower(c.displayname.empty() ? c.fullname : c.displayname);
                if (shown.starts_with(prefix) || Lower(c.handle).starts_with(prefix)) {
                    focus_index_ = i;
                    break;
                }
            }
        };
        if (key == "down") {
            focus_index_ = std::min(focus_index_ + 1, n);
        } else if (key == "up") {
            focus_index_ = std::max(focus_index_ - 1, -1);
        } else if (key == "backspace") {
            typed_.clear();
        } else if (key == "char" && w.size() == 3) {
            typed_ += w[2];
            select_typed();
        } else if (key == "type" && w.size() >= 3) {
            typed_ = RestAfter(command, 2);
            select_typed();
        } else {
            return "ERROR 16 Unknown key";
        }
        if (key != "backspace") {
            std::string focused =
                focus_index_ >= 0 && focus_index_ < n ? contacts_[focus_index_].handle : "";
            Notify("CONTACTS FOCUSED " + focused);
        }
        return "CONTACTS_KEY " + key;
    }
    return "ERROR 2 Unknown command";
}

std::string SimClient::GetCommand(const std::vector<std::string>& w, const std::string& rest) {
    auto arg = [&](std::size_t i) { return i < w.size() ? Lower(w[i]) : std::string(); };
    std::string what = arg(1);
    if (what == "profile" && w.size() == 3) {
        std::string field = Upper(w[2]);
        if (field == "FULLNAME") return "PROFILE FULLNAME " + user_fullname_;
        auto it = profile_.find(field);
        if (it == profile_.end()) return "ERROR 8 Invalid profile property";
        return "PROFILE " + field + " " + it->second;
    }
    if (what == "currentuserhandle") return "CURRENTUSERHANDLE " + user_;
    if (what == "skypeversion") return "SKYPEVERSION " + version_;
    if (what == "audio_in") return "AUDIO_IN " + audio_in_;
    if (what == "audio_out") return "AUDIO_OUT " + audio_out_;
    if (what == "user" && w.size() == 4) {
        const std::string& handle = w[2];
        std::string prop = Upper(w[3]);
        std::string value;
        if (prop == "FULLNAME") {
            if (handle == user_) {
                value = user_fullname_;
            } else if (auto it = fullnames_.find(handle); it != fullnames_.end()) {
                value = it->second;
            }
        } else if (prop == "DISPLAYNAME") {
            for (const auto& c : contacts_)
                if (c.handle == handle) value = c.displayname;
        } else {
            return "ERROR 10 Invalid user property";
        }
        return "USER " + handle + " " + prop + " " + value;
    }
    if (what == "call" && w.size() == 4) {
        auto it = calls_.find(ToId(w[2]));
        if (it == calls_.end()) return "ERROR 11 Invalid call id";
        const Call& c = it->second;
        std::string prop = Upper(w[3]);
        std::string prefix = "CALL " + w[2] + " ";
        if (prop == "TYPE")
            return prefix + "TYPE " + (c.incoming ? "INCOMING_" : "OUTGOING_") +
                   (IsPstn(c.partner) ? "PSTN" : "P2P");
        if (prop == "PARTNER_HANDLE") return prefix + "PARTNER_HANDLE " + c.partner;
        if (prop == "STATUS") return prefix + "STATUS " + c.status;
        return "ERROR 12 Invalid call property";
    }
    if (what == "voicemail" && w.size() == 4) {
        auto it = voicemails_.find(ToId(w[2]));
        if (it == voicemails_.end()) return "ERROR 7 Invalid voicemail id";
        const Voicemail& vm = it->second;
        std::string prop = Upper(w[3]);
        std::string prefix = "VOICEMAIL " + w[2] + " ";
        if (prop == "STATUS") return prefix + "STATUS " + vm.status;
        if (prop == "TYPE") return prefix + "TYPE " + vm.type;
        if (prop == "PARTNER_HANDLE") return prefix + "PARTNER_HANDLE " + vm.partner;
        if (prop == "PARTNER_DISPNAME") return prefix + "PARTNER_DISPNAME " + vm.dispname;
        if (prop == "TIMESTAMP") return prefix + "TIMESTAMP " + std::to_string(vm.timestamp);
        return "ERROR 13 Invalid voicemail property";
    }
    if (what == "message" && w.size() == 4) {
        auto it = chats_.find(ToId(w[2]));
        if (it == chats_.end()) return "ERROR 14 Invalid message id";
        std::string prop = Upper(w[3]);
        if (prop == "PARTNER_HANDLE")
            return "MESSAGE " + w[2] + " PARTNER_HANDLE " + it->second.first;
        if (prop == "BODY") return "MESSAGE " + w[2] + " BODY " + it->second.second;
        return "ERROR 15 Invalid message property";
    }
    (void)rest;
    return "ERROR 2 Unknown command";
}

std::string SimClient::SetCommand(const std::vector<std::string>& w, const std::string& rest) {
    auto arg = [&](std::size_t i) { return i < w.size() ? Lower(w[i]) : std::string(); };
    std::string what = arg(1);
    if (what == "audio_in" || what == "audio_out") {
        std::string device = RestAfter(rest, 2);
        if (options_.telephony.set_device)
            options_.telephony.set_device(what == "audio_in", device);
        if (what == "audio_in") {
            audio_in_ = device;
            audio_->SetInputDevice(device);
            return "AUDIO_IN " + device;
        }
        audio_out_ = device;
        audio_->SetOutputDevice(device);
        return "AUDIO_OUT " + device;
    }
    if (what == "aec" && (arg(2) == "on" || arg(2) == "off")) {
        aec_ = arg(2) == "on";
        return "AEC " + Upper(arg(2));
    }
    if (what == "sms" && arg(3) == "body" && w.size() >= 4) {
        auto it = sms_.find(ToId(w[2]));
        if (it == sms_.end()) return "ERROR 7 Invalid SMS id";
        it->second.body = RestAfter(rest, 4);
        return "SMS " + w[2] + " BODY " + it->second.body;
    }
    if (what == "call" && w.size() >= 5) {
        auto it = calls_.find(ToId(w[2]));
        if (it == calls_.end()) return "ERROR 11 Invalid call id";
        Call& call = it->second;
        std::string prefix = "CALL " + w[2] + " ";
        if (arg(3) == "status") {
            std::string target = Upper(arg(4));
            if (IsFinal(call.status)) return "ERROR 24 Cannot alter a finished call";
            if (target == "INPROGRESS") {
                if (call.status != "RINGING" && call.status != "ONHOLD" &&
                    call.status != "INPROGRESS")
                    return "ERROR 24 Cannot answer or resume this call";
            } else if (target != "ONHOLD" && target != "FINISHED") {
                return "ERROR 25 Invalid call status";
            }
            if (options_.telephony && call.status != target &&
                !options_.telephony.set_status(call.id, call.status, target))
                return "ERROR 24 The call cannot be changed now";
            SetCallStatus(call, target, true);
            return prefix + "STATUS " + target;
        }
        if (arg(3) == "join_conference") {
            auto other = calls_.find(ToId(w[4]));
            if (other == calls_.end()) return "ERROR 11 Invalid call id";
            if (options_.telephony && !options_.telephony.join(call.id, other->second.id))
                return "ERROR 26 Cannot join these calls";
            int conf = call.conference ? call.conference : next_conference_++;
            call.conference = other->second.conference = conf;
            // In the conference the caller hears the called party directly.
            for (const Call* c : {&call, &other->second})
                if (!c->incoming)
                    if (auto p = parties_.find(c->partner); p != parties_.end())
                        audio_->MixIntoRecording(p->second.voice);
            Trace("(conference " + std::to_string(conf) + ": calls " + w[2] + " and " + w[4] + ")");
            return prefix + "CONF_ID " + std::to_string(conf);
        }
    }
    return "ERROR 2 Unknown command";
}

void SimClient::SetCallStatus(Call& call, const std::string& status, bool notify) {
    if (call.status == status) {
        if (notify) Notify("CALL " + std::to_string(call.id) + " STATUS " + status);
        return;
    }
    call.status = status;
    status_changes_.emplace_back(call.id, status);
    if (call.incoming && call.id == current_call_) {
        if (status == "INPROGRESS" && recording_call_ == 0) {
            recording_call_ = call.id;
            audio_->StartRecording(options_.record_dir + "/call-" + std::to_string(call.id) +
                                   ".wav");
        }
        if (IsFinal(status)) {
            audio_->StopPlayback();
            if (recording_call_ == call.id) {
                audio_->StopRecording();
                recording_call_ = 0;
            }
        }
    }
    if (notify) Notify("CALL " + std::to_string(call.id) + " STATUS " + status);
    changed_.notify_all();
}

void SimClient::PlaceCall(Call& call) {
    int id = call.id;
    if (options_.telephony) {
        if (!options_.telephony.place(id, call.partner))
            After(0.1, [this, id] {
                auto it = calls_.find(id);
                if (it != calls_.end() && !IsFinal(it->second.status))
                    SetCallStatus(it->second, "FAILED", true);
            });
        return;
    }
    Party party;
    if (auto it = parties_.find(call.partner); it != parties_.end()) party = it->second;
    auto still = [this, id](const char* status) {
        auto it = calls_.find(id);
        return it != calls_.end() && it->second.status == status;
    };
    After(0.3, [this, id, still] {
        if (still("ROUTING")) SetCallStatus(calls_[id], "RINGING", true);
    });
    double at = 0.3 + party.after;
    switch (party.reaction) {
        case Party::Reaction::kAnswer:
            After(at, [this, id, still, party] {
                if (!still("RINGING")) return;
                SetCallStatus(calls_[id], "INPROGRESS", true);
                if (!party.voice.empty()) audio_->Play(party.voice);
            });
            break;
        case Party::Reaction::kVoicemail:
            After(at, [this, id, still] {
                if (!still("RINGING")) return;
                int vm = next_id_++;
                Notify("VOICEMAIL " + std::to_string(vm) + " STATUS PLAYING");
                SetCallStatus(calls_[id], "INPROGRESS", true);
            });
            break;
        case Party::Reaction::kRefuse:
            After(at, [this, id, still] {
                if (still("RINGING")) SetCallStatus(calls_[id], "FAILED", true);
            });
            break;
        case Party::Reaction::kSilent:
            After(0.3 + options_.ring_timeout, [this, id, still] {
                if (still("RINGING")) SetCallStatus(calls_[id], "MISSED", true);
            });
            break;
    }
}

void SimClient::PlayVoicemail(int id) {
    Voicemail& vm = voicemails_[id];
    if (vm.audio.empty()) {
        auto spoken =
            Speak("Voice message from " + (vm.dispname.empty() ? vm.partner : vm.dispname), "en");
        vm.audio = spoken ? *spoken : KeypadTone('5', 800, 200);
    }
    vm.status = "PLAYING";
    Notify("VOICEMAIL " + std::to_string(id) + " STATUS PLAYING");
    if (options_.telephony.play_into_call)
        options_.telephony.play_into_call(current_call_, vm.audio);
    else
        audio_->Play(vm.audio);
    double seconds = static_cast<double>(vm.audio.size()) / kRate + 0.2;
    After(seconds, [this, id] {
        auto it = voicemails_.find(id);
        if (it == voicemails_.end()) return;
        it->second.status = "PLAYED";
        Notify("VOICEMAIL " + std::to_string(id) + " STATUS PLAYED");
        changed_.notify_all();
    });
}

int SimClient::IncomingCall(const std::string& handle,
                            const std::function<void(int)>& before_ringing) {
    std::lock_guard lock(mutex_);
    Call call{next_id_++, handle, true, "", 0};
    int id = call.id;
    calls_[id] = call;
    current_call_ = id;
    if (before_ringing) before_ringing(id);
    SetCallStatus(calls_[id], "RINGING", true);
    After(options_.ring_timeout, [this, id] {
        auto it = calls_.find(id);
        if (it != calls_.end() && it->second.status == "RINGING")
            SetCallStatus(it->second, "MISSED", true);
    });
    return id;
}

bool SimClient::Hangup() {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(current_call_);
    if (it == calls_.end() || IsFinal(it->second.status)) return false;
    SetCallStatus(it->second, "FINISHED", true);
    return true;
}

bool SimClient::PartyHangup() {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(transfer_call_);
    if (it == calls_.end() || IsFinal(it->second.status)) return false;
    SetCallStatus(it->second, "FINISHED", true);
    return true;
}

bool SimClient::Keys(const std::string& keys) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(current_call_);
    if (it == calls_.end() || IsFinal(it->second.status)) return false;
    double offset = audio_->QueuedSeconds();
    for (char k : keys) {
        Samples tone = KeypadTone(k);
        if (tone.empty()) continue;
        audio_->Play(tone);
        if (options_.dtmf_notify) {
            int id = current_call_;
            After(offset, [this, id, k] { Notify("CALL " + std::to_string(id) + " DTMF " + k); });
        }
        offset += static_cast<double>(tone.size()) / kRate;
    }
    return true;
}

bool SimClient::PlayIntoCall(Samples samples) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(current_call_);
    if (it == calls_.end() || IsFinal(it->second.status)) return false;
    audio_->Play(std::move(samples));
    return true;
}

void SimClient::Chat(const std::string& sender, const std::string& body) {
    std::lock_guard lock(mutex_);
    int id = next_id_++;
    chats_[id] = {sender, body};
    Notify("MESSAGE " + std::to_string(id) + " STATUS READ");
}

void SimClient::Authorise(bool grant) {
    std::lock_guard lock(mutex_);
    std::uint32_t status = grant ? 0 : 2;
    if (pending_app_ == 0) {  // nobody asks yet: answer the next request at once
        verdict_ahead_ = static_cast<int>(status);
        return;
    }
    if (!ep_) return;
    Trace("=> (attach " + std::to_string(status) + ")");
    skypeapi::PeerId peer = pending_app_;
    pending_app_ = 0;
    ep_->Post([this, peer, status] {
        ep_->Send(peer, skypeapi::Kind::kAttach, status, {});
        std::lock_guard state(mutex_);
        if (status == 0) attached_.insert(peer);
        changed_.notify_all();
    });
}

void SimClient::RemoteStatus(int call, const std::string& status) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    if (it == calls_.end() || IsFinal(it->second.status)) return;
    SetCallStatus(it->second, status, true);
}

void SimClient::RemoteKey(int call, char key) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    if (it == calls_.end() || IsFinal(it->second.status)) return;
    Notify("CALL " + std::to_string(call) + " DTMF " + std::string(1, key));
}

std::optional<Call> SimClient::FindCall(int call) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    if (it == calls_.end()) return std::nullopt;
    return it->second;
}

void SimClient::Restart() {
    std::set<skypeapi::PeerId> apps;
    {
        std::lock_guard lock(mutex_);
        apps.swap(attached_);
        pending_app_ = 0;
    }
    Trace("(client restarts)");
    for (auto peer : apps)
        if (ep_) ep_->Close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (ep_) ep_->Broadcast(skypeapi::Kind::kAttach, 0x8001, {});
}

bool SimClient::attached() const {
    std::lock_guard lock(mutex_);
    return !attached_.empty();
}

std::string SimClient::CallStatus(int id) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    return it == calls_.end() ? "" : it->second.status;
}

int SimClient::current_call() const {
    std::lock_guard lock(mutex_);
    return current_call_;
}

int SimClient::placed_call() const {
    std::lock_guard lock(mutex_);
    return transfer_call_;
}

std::vector<std::string> SimClient::Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::pair<int, std::string>> SimClient::StatusChanges() const {
    std::lock_guard lock(mutex_);
    return status_changes_;
}

std::vector<Sms> SimClient::SentSms() const {
    std::lock_guard lock(mutex_);
    std::vector<Sms> out;
    for (const auto& [id, s] : sms_)
        if (s.status == "SENT") out.push_back(s);
    return out;
}

std::string SimClient::Describe() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "user " << user_ << " (" << user_fullname_ << "), version " << version_ << ", "
        << (attached_.empty() ? "not attached" : "attached") << "\n"
        << audio_->Describe() << ", AEC " << (aec_ ? "on" : "off") << "\n";
    for (const auto& [id, c] : calls_)
        out << "call " << id << " " << (c.incoming ? "from " : "to ") << c.partner << " "
            << c.status << (c.conference ? " (conference)" : "") << "\n";
    for (const auto& [id, vm] : voicemails_)
        out << "voicemail " << id << " from " << vm.partner << " " << vm.status << "\n";
    for (const auto& [id, s] : sms_)
        out << "sms " << id << " to " << s.to << " " << s.status << "\n";
    return out.str();
}

bool SimClient::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return pred();
    }
    return true;
}

}  // namespace skypesim
