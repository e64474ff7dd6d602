// Scenario commands: set-up of the simulated world, caller actions, waits and
// expectations about what the attendant sends, logs and says.
#include "scenario.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace skypesim {

namespace {

using namespace std::chrono;

// Turns lines of text into operations on the simulated client and reports each as passed or
// failed. RunLine splits a line with Tokenize, fills in call ids and offers the words to Setup;
// what Setup does not take goes to Action, which starts the client before anything else. Sounds in
// both are built by LoadSound and ParseChannel. Waits and expectations poll the client or a log
// file until a deadline or an interruption. Separate cursors into the status changes, commands,
// SMS and log make successive expectations match in order.
bool ParseLong(const std::string& s, long long* out) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(s, &used);
        // stoll stops at the first character it cannot use: "12x" reads as 12 with `used` 2 of 3
        // and is refused. Empty or overflowing text throws, which the catch also turns into false.
        if (used != s.size()) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// A decimal number: "nan", "inf" and hexadecimal forms, which stod also reads,
// are refused (a NaN would pass every range check).
bool ParseNumber(const std::string& s, double* out) {
    if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    try {
        std::size_t used = 0;
        double v = std::stod(s, &used);
        // The character filter lets misplaced signs through: "1-2" reads as 1 with `used` 1 of 3
        // and is refused here. "1e999" is out of range and throws.
        if (used != s.size()) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// The limit is one day, which keeps the result of Ms() and the deadlines built from it far from
// overflow.
bool ParseSeconds(const std::string& s, double* out) {
    double v = 0;
    if (!ParseNumber(s, &v) || v < 0 || v > 86400) return false;
    *out = v;
    return true;
}

// Truncates to whole milliseconds: 1.5 gives 1500, 0.0004 gives 0.
milliseconds Ms(double seconds) { return milliseconds(static_cast<long long>(seconds * 1000)); }

constexpr double kDefaultTimeout = 20;

}  // namespace

// Inside quotes blanks are kept and a backslash takes the next character as it is. A quote opens a
// quoted word only at its start, so ab"c d" gives the two words ab"c and d". An empty pair of
// quotes still gives a word, so an argument can be empty; a blank line gives no words at all.
common::Result<std::vector<std::string>> Tokenize(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // The carriage return counts as a blank, or a script with Windows line ends would carry it
        // into the last word of each line.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Later in a line # is data, so that "key 12#" can press the pound key.
        if (c == '#' && words.empty()) break;  // a comment line
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '\\' && i < line.size()) {
                    word += line[i++];
                } else if (d == '"') {
                    closed = true;
                    break;
                } else {
                    word += d;
                }
            }
            if (!closed) return common::Error{"unterminated quote"};
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        words.push_back(word);
    }
    return words;
}

ScenarioRunner::ScenarioRunner(SimClient& client, std::string base_dir)
    : client_(client), base_dir_(std::move(base_dir)) {}

// The flag is set after Start() has succeeded, so a failed start is tried again at the next call
// and a running client is not started twice.
common::Status ScenarioRunner::EnsureStarted() {
    if (started_) return common::Ok{};
    if (common::Status s = client_.Start(); !s) return s;
    started_ = true;
    return common::Ok{};
}

namespace {

// Lets LoadSound tell a voice from an option: in say "Hi" noise -40 the word after the text is no
// voice, and "en" stays. An option added to ParseChannel must be added here too.
bool IsChannelWord(const std::string& w) {
    return w == "level" || w == "noise" || w == "phone" || w == "seed";
}

// [level DB] [noise DB] [phone [ulaw|alaw]] [seed N], in any order, from w[at] on.
common::Result<Channel> ParseChannel(const std::vector<std::string>& w, std::size_t at) {
    Channel channel;
    // A missing value becomes an empty word, which ParseNumber refuses. After success the caller
    // can therefore step over two words without checking the length.
    auto decibels = [&](std::size_t i, std::optional<double>* out) -> common::Status {
        double v = 0;
        const std::string word = i < w.size() ? w[i] : std::string();
        if (!ParseNumber(word, &v) || v > 0 || v < -120)
            return common::Error{"a level is dBFS from -120 to 0, not \"" + word + "\""};
        *out = v;
        return common::Ok{};
    };
    while (at < w.size()) {
        const std::string& k = w[at];
        if (k == "level" || k == "noise") {
            if (common::Status s =
                    decibels(at + 1, k == "level" ? &channel.level_db : &channel.noise_db);
                !s)
                return s.error();
            at += 2;
        } else if (k == "phone") {
            channel.phone = true;
            ++at;
            // The codec word is optional: in "phone seed 7" the word "seed" is left for the next
            // round of the loop.
            if (at < w.size() && (w[at] == "ulaw" || w[at] == "alaw"))
                channel.alaw = w[at++] == "alaw";
        } else if (k == "seed") {
            // The generator takes 32 bits: a larger seed would stand for a smaller one.
            long long v = 0;
            const std::string word = at + 1 < w.size() ? w[at + 1] : std::string();
            if (!ParseLong(word, &v) || v < 0 || v > 0xffffffffLL)
                return common::Error{"a seed is a whole number from 0 to 4294967295, not \"" +
                                     word + "\""};
            channel.seed = static_cast<unsigned>(v);
            at += 2;
        } else {
            return common::Error{"unknown sound option \"" + k + "\" (level, noise, phone, seed)"};
        }
    }
    return channel;
}

}  // namespace

// Reads one sound from w[at] to the end of the line, so nothing but sound options may follow it.
// The options are parsed before the sound is made, and a bad one fails before any speech is
// produced or file read. The channel is applied last, to the finished samples.
common::Result<Samples> ScenarioRunner::LoadSound(const std::vector<std::string>& w,
                                                  std::size_t at) {
    // A word that names no kind needs no argument to pass the length check, so it is reported
    // below as unknown and not as missing.
    const bool named = at < w.size() && (w[at] == "say" || w[at] == "file" || w[at] == "keys");
    if (at >= w.size() || (named && at + 1 >= w.size()))
        return common::Error{"missing sound (say \"text\" [voice] | file PATH | keys DIGITS)"};
    const std::string& kind = w[at];
    std::size_t options = at + 2;
    std::string voice = "en";
    if (kind == "say" && options < w.size() && !IsChannelWord(w[options])) voice = w[options++];
    common::Result<Channel> channel = ParseChannel(w, options);
    if (!channel) return channel.error();
    common::Result<Samples> sound = Samples{};
    if (kind == "say") {
        sound = Speak(w[at + 1], voice);
    } else if (kind == "file") {
        std::string path = w[at + 1];
        if (!path.starts_with("/")) path = base_dir_ + "/" + path;
        sound = ReadWav(path);
    } else if (kind == "keys") {
        // The tones are joined in the order of the keys. An empty tone marks a character that is
        // no key, and one such character fails the whole sound.
        for (char k : w[at + 1]) {
            Samples t = KeypadTone(k);
            if (t.empty()) return common::Error{std::string("not a keypad key: ") + k};
            sound->insert(sound->end(), t.begin(), t.end());
        }
    } else {
        return common::Error{"unknown sound \"" + kind + "\" (say, file or keys)"};
    }
    if (!sound) return sound;
    return ApplyChannel(*sound, *channel);
}

// Returns true when the line was handled, false when its verb and word count fit no form here, so
// that RunLine tries Action, and an error when the form fits but a value is bad. Apart from
// new-voicemail nothing here starts the client, so lines ahead of the first action shape the world
// before an application can see it.
common::Result<bool> ScenarioRunner::Setup(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    std::size_t n = w.size();
    if (verb == "user" && (n == 2 || n == 3)) {
        client_.SetUser(w[1], n == 3 ? w[2] : "");
    } else if (verb == "profile" && n == 3) {
        client_.SetProfile(w[1], w[2]);
    } else if (verb == "version" && n == 2) {
        client_.SetVersion(w[1]);
    } else if (verb == "contact" && (n == 3 || n == 4)) {
        client_.AddContact({w[1], w[2], n == 4 ? w[3] : ""});
    } else if (verb == "person" && n == 3) {
        client_.SetFullName(w[1], w[2]);
    } else if (verb == "devices" && n == 3) {
        client_.SetAudioDevices(w[1], w[2]);
    } else if (verb == "log" && n == 2) {
        attendant_log_ = w[1].starts_with("/") ? w[1] : base_dir_ + "/" + w[1];
    } else if ((verb == "voicemail" && n >= 5) || (verb == "new-voicemail" && n >= 4)) {
        // voicemail HANDLE "NAME" TIMESTAMP STATUS [sound] / new-voicemail HANDLE "NAME" TIMESTAMP
        // [sound]
        Voicemail vm;
        vm.partner = w[1];
        vm.dispname = w[2];
        if (!ParseLong(w[3], &vm.timestamp)) return common::Error{"bad timestamp " + w[3]};
        // `at` walks over the optional parts in a fixed order. In voicemail bob "Bob" 1000 PLAYED
        // type INCOMING file a.wav the status is w[4], the type pair moves `at` from 5 to 7, and
        // the sound starts there. new-voicemail has no status word, so its options start at 4.
        std::size_t at = 4;
        if (verb == "voicemail") vm.status = w[at++];
        bool at_search = verb == "new-voicemail" && at < n && w[at] == "at-search";
        if (at_search) ++at;
        if (at < n && w[at] == "type" && at + 1 < n) {
            vm.type = w[at + 1];
            at += 2;
        }
        if (at < n) {
            common::Result<Samples> sound = LoadSound(w, at);
            if (!sound) return sound.error();
            vm.audio = std::move(*sound);
        }
        // Comes after the parsing, so a bad sound is reported without starting the client.
        if (verb == "new-voicemail") {
            if (common::Status s = EnsureStarted(); !s) return s.error();
            vm.status = "UNPLAYED";
        }
        if (at_search)
            client_.AddVoicemailAtNextSearch(std::move(vm));
        else
            client_.AddVoicemail(std::move(vm), verb == "new-voicemail");
    } else if (verb == "party" && n >= 3) {
        Party party;
        const std::string& r = w[2];
        if (r == "answer")
            party.reaction = Party::Reaction::kAnswer;
        else if (r == "refuse")
            party.reaction = Party::Reaction::kRefuse;
        else if (r == "silent")
            party.reaction = Party::Reaction::kSilent;
        else if (r == "voicemail")
            party.reaction = Party::Reaction::kVoicemail;
        else
            return common::Error{"party reaction must be answer, refuse, silent or voicemail"};
        // In party bob answer after 5 say "Hello" the delay moves `at` from 3 to 5, where the
        // sound starts. Without "after", Party's default of 2 seconds stays.
        std::size_t at = 3;
        if (at + 1 < n && w[at] == "after") {
            if (!ParseSeconds(w[at + 1], &party.after))
                return common::Error{"bad seconds " + w[at + 1]};
            at += 2;
        }
        if (at < n) {
            common::Result<Samples> sound = LoadSound(w, at);
            if (!sound) return sound.error();
            party.voice = std::move(*sound);
        }
        client_.SetParty(w[1], std::move(party));
    } else {
        return false;
    }
    return true;
}

// A branch is chosen by verb and word count, and a line that fits none reaches the error at the
// end. A known verb with the wrong number of words is thus reported like an unknown one.
common::Status ScenarioRunner::Action(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    std::size_t n = w.size();
    if (common::Status s = EnsureStarted(); !s) return s;
    // A missing timeout word gives the default and true; a malformed one gives false, so the
    // caller can report it.
    auto timeout_at = [&](std::size_t i, double def, double* out) {
        *out = def;
        return i >= n || ParseSeconds(w[i], out);
    };
    if (verb == "call" && n == 2) {
        // Kept so that a later chat without "from" speaks as this caller, even after the call has
        // ended.
        last_partner_ = w[1];
        client_.IncomingCall(w[1]);
        return common::Ok{};
    }
    if (verb == "hangup" && n == 1) {
        if (!client_.Hangup()) return common::Error{"no call to hang up"};
        return common::Ok{};
    }
    if (verb == "party-hangup" && n == 1) {
        if (!client_.PartyHangup()) return common::Error{"no transfer call to hang up"};
        return common::Ok{};
    }
    if (verb == "key" && n == 2) {
        // All keys are checked before the first is sent: "12x" fails without playing 1 and 2.
        for (char k : w[1])
            if (KeypadTone(k).empty()) return common::Error{std::string("not a keypad key: ") + k};
        if (!client_.Keys(w[1])) return common::Error{"no call for keypad tones"};
        return common::Ok{};
    }
    if (verb == "say" || verb == "play") {
        // "play FILE" is rewritten as "file FILE", so both verbs share the parsing, path rules and
        // options of LoadSound.
        std::vector<std::string> words = w;
        words[0] = verb == "say" ? "say" : "file";
        common::Result<Samples> sound = LoadSound(words, 0);
        if (!sound) return sound.error();
        if (!client_.PlayIntoCall(std::move(*sound))) return common::Error{"no call to speak into"};
        return common::Ok{};
    }
    if (verb == "line-noise" && n == 2) {
        if (w[1] == "off") {
            client_.audio().SetLineNoise(std::nullopt);
            return common::Ok{};
        }
        double v = 0;
        if (!ParseNumber(w[1], &v) || v > 0 || v < -120)
            return common::Error{"line-noise takes dBFS from -120 to 0 or off, not \"" + w[1] +
                                 "\""};
        client_.audio().SetLineNoise(v);
        return common::Ok{};
    }
    if (verb == "chat" && (n == 2 || n == 4)) {
        std::string sender = last_partner_;
        if (n == 4) {
            if (w[1] != "from") return common::Error{"usage: chat [from HANDLE] \"text\""};
            sender = w[2];
        }
        if (sender.empty())
            return common::Error{"no caller to chat as: call first or chat from HANDLE \"text\""};
        client_.Chat(sender, w[n - 1]);
        return common::Ok{};
    }
    if ((verb == "grant" || verb == "deny") && n == 1) {
        client_.Authorise(verb == "grant");
        return common::Ok{};
    }
    if (verb == "restart" && n == 1) {
        client_.Restart();
        return common::Ok{};
    }
    if (verb == "print" && n == 2) {
        std::printf("%s\n", w[1].c_str());
        std::fflush(stdout);  // scripts and tests watch for these lines
        return common::Ok{};
    }
    if (verb == "state" && n == 1) {
        std::printf("%s", client_.Describe().c_str());
        return common::Ok{};
    }
    // "attached" and "silence" are complete with two words as well, so they are kept out here and
    // reach their own branches.
    if (verb == "wait" && n == 2 && w[1] != "attached" && w[1] != "silence") {
        double s;
        if (!ParseSeconds(w[1], &s)) return common::Error{"bad seconds " + w[1]};
        // An interrupted nap still returns Ok here; RunScript notices the stop by checking
        // Stopped() after the line.
        Nap(Ms(s));
        return common::Ok{};
    }
    if (verb == "wait" && n >= 2 && w[1] == "attached") {
        double t;
        if (!timeout_at(2, kDefaultTimeout, &t)) return common::Error{"bad timeout"};
        if (!Until([&] { return client_.attached(); }, Ms(t)))
            return common::Error{"no application attached within " + std::to_string(int(t)) + " s"};
        return common::Ok{};
    }
    if ((verb == "wait" || verb == "expect") && n >= 3 && (w[1] == "status" || w[1] == "placed")) {
        double t;
        if (!timeout_at(3, kDefaultTimeout, &t)) return common::Error{"bad timeout"};
        bool placed = w[1] == "placed";
        // Looked up at each check and not once, because the call may not exist yet when the wait
        // begins.
        auto which = [&] { return placed ? client_.placed_call() : client_.current_call(); };
        int call = 0;
        // A status the call passed through since the last such wait counts too: the
        // application may move on before this line is reached.
        if (!Until(
                [&] {
                    call = which();
                    // The predicate runs with the client's state locked. Its accessors can lock
                    // again because that mutex is recursive.
                    auto changes = client_.StatusChanges();
                    if (client_.CallStatus(call) == w[2]) {
                        // The status holds right now, so all changes up to this point count as
                        // seen. The cursor is shared by "status" and "placed" waits.
                        status_cursor_ = changes.size();
                        return true;
                    }
                    for (std::size_t i = status_cursor_; i < changes.size(); ++i)
                        if (changes[i].first == call && changes[i].second == w[2]) {
                            // Moves just past the match. With RINGING, INPROGRESS, FINISHED
                            // recorded and the cursor at 1, a wait for INPROGRESS matches index 1
                            // and sets the cursor to 2, leaving FINISHED for a later wait.
                            status_cursor_ = i + 1;
                            return true;
                        }
                    return false;
                },
                Ms(t)))
            return common::Error{"call " + std::to_string(call) + " is " +
                                 client_.CallStatus(call) + ", not " + w[2] + ", after " +
                                 std::to_string(int(t)) + " s"};
        return common::Ok{};
    }
    if (verb == "wait" && n >= 2 && w[1] == "silence") {
        // The attendant has spoken since the wait began and then kept quiet.
        double quiet = 1.0, t;
        if (n >= 3 && !ParseSeconds(w[2], &quiet)) return common::Error{"bad seconds " + w[2]};
        if (!timeout_at(3, kDefaultTimeout, &t)) return common::Error{"bad timeout"};
        // Sound from before this moment does not count, hence `last > begin` below. With "wait
        // silence 1 10", a last sound 3 s in ends the wait about 4 s in; speech that goes on until
        // 9.5 s meets the deadline first and the line fails.
        auto begin = steady_clock::now();
        auto deadline = begin + Ms(t);
        while (steady_clock::now() < deadline && !Stopped()) {
            auto last = client_.audio().LastSound();
            if (last > begin && steady_clock::now() - last >= Ms(quiet) &&
                !client_.audio().Playing())
                return common::Ok{};
            std::this_thread::sleep_for(milliseconds(20));
        }
        return common::Error{"the attendant did not speak and fall silent within " +
                             std::to_string(int(t)) + " s"};
    }
    if ((verb == "expect" || verb == "wait") && n >= 3 && w[1] == "command") {
        double t;
        if (!timeout_at(3, kDefaultTimeout, &t)) return common::Error{"bad timeout"};
        std::size_t found = 0;
        bool ok = Until(
            [&] {
                auto cmds = client_.Commands();
                // Starts at the cursor, so expectations must follow the order of arrival. With
                // commands A, B, C a match on B sets the cursor to 2: the next expectation can see
                // C but no longer A. After a timeout the cursor stays where it was.
                for (std::size_t i = command_cursor_; i < cmds.size(); ++i)
                    if (cmds[i].find(w[2]) != std::string::npos) {
                        found = i + 1;
                        return true;
                    }
                return false;
            },
            Ms(t));
        if (!ok)
            return common::Error{"no command containing \"" + w[2] + "\" within " +
                                 std::to_string(int(t)) + " s"};
        command_cursor_ = found;
        return common::Ok{};
    }
    if (verb == "expect" && n >= 3 && w[1] == "no-command") {
        double t = 3;
        if (n >= 4 && !ParseSeconds(w[3], &t)) return common::Error{"bad seconds"};
        // Counts from now on, whatever the cursor says. The cursor is not moved either, so a later
        // "expect command" can still match what arrives during the nap.
        std::size_t from = client_.Commands().size();
        // A nap cut short has not watched for the full time, so it must not pass as "no command
        // came".
        if (!Nap(Ms(t))) return common::Error{"interrupted"};
        auto cmds = client_.Commands();
        for (std::size_t i = from; i < cmds.size(); ++i)
            if (cmds[i].find(w[2]) != std::string::npos)
                return common::Error{"unexpected command \"" + cmds[i] + "\""};
        return common::Ok{};
    }
    if (verb == "expect" && n >= 3 && w[1] == "log") {
        if (attendant_log_.empty())
            return common::Error{"no attendant log named (log FILE or --attendant-log)"};
        double t;
        if (!timeout_at(3, kDefaultTimeout, &t)) return common::Error{"bad timeout"};
        auto deadline = steady_clock::now() + Ms(t);
        do {
            // The whole file is read again in each round to pick up what was appended. A file that
            // does not exist yet reads as empty text, and the wait goes on. The loop tests its
            // deadline at the end, so a timeout of 0 still gets one look.
            std::ifstream in(attendant_log_, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            std::string text = s.str();
            std::size_t at =
                log_cursor_ <= text.size() ? text.find(w[2], log_cursor_) : std::string::npos;
            if (at != std::string::npos) {
                // Continues behind the matched text: 5 bytes found at 100 set the cursor to 105,
                // so one occurrence cannot satisfy two expectations.
                log_cursor_ = at + w[2].size();
                return common::Ok{};
            }
        } while (Nap(milliseconds(50)) && steady_clock::now() < deadline);
        return common::Error{"the attendant's log " + attendant_log_ + " has no \"" + w[2] +
                             "\" within " + std::to_string(int(t)) + " s"};
    }
    if (verb == "expect" && n >= 3 && w[1] == "sms") {
        double t;
        if (!timeout_at(3, kDefaultTimeout, &t)) return common::Error{"bad timeout"};
        std::size_t found = 0;
        bool ok = Until(
            [&] {
                auto sent = client_.SentSms();
                // Number and body are joined by a blank, so the expected text may come from either
                // or span both, as in "123 hello".
                for (std::size_t i = sms_cursor_; i < sent.size(); ++i)
                    if ((sent[i].to + " " + sent[i].body).find(w[2]) != std::string::npos) {
                        found = i + 1;
                        return true;
                    }
                return false;
            },
            Ms(t));
        if (!ok)
            return common::Error{"no SMS containing \"" + w[2] + "\" within " +
                                 std::to_string(int(t)) + " s"};
        sms_cursor_ = found;
        return common::Ok{};
    }
    return common::Error{"unknown command or wrong arguments: " + verb};
}

common::Status ScenarioRunner::RunLine(const std::string& line) {
    common::Result<std::vector<std::string>> words = Tokenize(line);
    if (!words) return words.error();
    std::vector<std::string>& w = *words;
    if (w.empty()) return common::Ok{};
    // $call and $placed stand for the ids of the current call and of the last
    // call the application placed.
    for (auto& word : w) {
        // Works on quoted words too, and before the verb is looked at. The ids are those at the
        // start of the line and do not follow a call that begins during its wait. The inserted
        // text is a plain number, so the search for the name comes to an end.
        for (auto [name, id] : {std::pair<const char*, int>{"$call", client_.current_call()},
                                {"$placed", client_.placed_call()}}) {
            std::size_t at;
            while ((at = word.find(name)) != std::string::npos)
                word.replace(at, std::strlen(name), std::to_string(id));
        }
    }
    common::Result<bool> handled = Setup(w);
    if (!handled) return handled.error();
    if (*handled) return common::Ok{};
    return Action(w);
}

// Sleeps in steps of at most 20 ms so that a stop is noticed soon: 50 ms becomes roughly 20, 20
// and 10. Returns false once stopped, even if the time has also run out.
bool ScenarioRunner::Nap(milliseconds duration) const {
    const auto end = steady_clock::now() + duration;
    for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
        if (Stopped()) return false;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(20)));
    }
    return !Stopped();
}

// A stop satisfies the predicate, which ends the wait, and the second test then turns the result
// into false, so an interruption does not read as success.
bool ScenarioRunner::Until(const std::function<bool()>& pred, milliseconds timeout) {
    return client_.WaitUntil([&] { return Stopped() || pred(); }, timeout) && !Stopped();
}

common::Status ScenarioRunner::RunScript(std::istream& in, const std::string& name) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted as well, so the number in a message like "a.txt:12:
        // no call to hang up" is the line's place in the file.
        ++number;
        common::Status ran = Stopped() ? common::Status(common::Error{}) : RunLine(line);
        // Stopped() is tested again after the line has run, because a line such as "wait 5"
        // returns Ok when interrupted. It also takes precedence over the line's own error, which
        // may be just a wait cut short.
        if (!ran || Stopped()) {
            std::string why = Stopped() ? "interrupted" : ran.error().message;
            return common::Error{name + ":" + std::to_string(number) + ": " + why};
        }
    }
    // A script made up of set-up lines alone has not started the client yet; this brings it up for
    // the prompt or for --stay.
    return EnsureStarted();
}

}  // namespace skypesim
