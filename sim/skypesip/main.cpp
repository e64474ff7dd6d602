// skypesip: a Skype-API client whose telephony is a real SIP user agent (baresip), for the
// attendant and real phones. The client's world (user, profile, contacts) comes from a file.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "client.h"
#include "scenario.h"
#include "sip_phone.h"

namespace {

// Turns the command line and CONFIG into options for two objects, a phone and a client, and wires
// them together: the client calls the phone through hooks, the phone reports back through the
// attached client. ReadConfig keeps the phone's settings and passes the world lines on as text,
// which main runs against the client before either is started. The phone starts first, then the
// client. After that main sleeps until a signal sets g_stop, then stops the client, stops and
// destroys the phone, and removes the work folder if it made it.
constexpr const char* kUsage =
    "usage: skypesip [options] CONFIG\n"
    "  --name NAME        client name in the API directory (default: skypesip-<pid>)\n"
    "  --work-dir DIR     the UA's configuration, recordings and voicemails (default:\n"
    "                     $XDG_RUNTIME_DIR/skypesip-<pid>)\n"
    "  --baresip PATH     the baresip binary (default: baresip on PATH)\n"
    "  --sms-log FILE     append every SMS sent to FILE\n"
    "  -q, --quiet        do not print the texts exchanged with the application\n"
    "CONFIG: see docs/skypesip.md\n";

// Set in the signal handler and read both by main's wait loop and by settings.quitting, which the
// phone calls from its own threads.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// Exit status 2 means a bad command line; configuration and start-up failures return 1.
int Usage(const std::string& why) {
    std::fprintf(stderr, "skypesip: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The whole string must be the number: for "10s" strtod stops at the 's' and the value is refused.
// Both bounds are inclusive, and *out is written only on success, so a refused value leaves the
// default in place.
bool ParseNumber(const std::string& s, double lo, double hi, double* out) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || !end || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The SIP settings of CONFIG; the world lines go to `world` for the client.
common::Status ReadConfig(const std::string& path, skypesip::PhoneSettings* s,
                          std::vector<std::string>* world) {
    std::ifstream in(path);
    if (!in) return common::Error{path + ": cannot open"};
    static const std::set<std::string> kWorld = {"user",    "profile", "version",
                                                 "contact", "person",  "voicemail"};
    std::string line;
    int n = 0;
    // Lines apply in file order: a repeated setting overwrites the earlier one, while SMS numbers
    // add up. The first bad line ends the reading with what came before it already stored.
    while (std::getline(in, line)) {
        ++n;
        auto fail = [&](const std::string& m) {
            return common::Error{path + ":" + std::to_string(n) + ": " + m};
        };
        auto words = skypesim::Tokenize(line);
        if (!words) return fail(words.error().message);
        const std::vector<std::string>& w = *words;
        // Comments are recognised only after tokenizing, so a comment line that Tokenize refuses
        // is still an error.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string& k = w[0];
        if (kWorld.count(k)) {
            // Kept as raw text and not checked here; a mistake in it shows only when main runs it.
            world->push_back(line);
            // The user's own mobile number also becomes a contact of the UA, because SendSms can
            // reach only numbers that are among those contacts.
            if (k == "profile" && w.size() >= 3 && w[1] == "phone_mobile")
                s->sms_numbers.push_back(w[2]);
            continue;
        }
        // Every branch below relies on this check when it reads w[1].
        if (w.size() < 2) return fail(k + " needs a value");
        if (k == "sip_listen") {
            // The UA takes the port and the one above it (TLS).
            const int port = skypesip::ListenPort(w[1]);
            // With 65535 the port above would be 65536, out of range. The rfind test refuses a
            // value such as ":5060", which has no address before its colon.
            if (port < 0 || port > 65534 || w[1].rfind(':') == 0)
                return fail("sip_listen must be ADDR:PORT with a port of 1..65534");
            s->sip_listen = w[1];
        } else if (k == "account") {
            s->account = w[1];
        } else if (k == "domain") {
            s->domain = w[1];
        } else if (k == "interface") {
            s->net_interface = w[1];
        } else if (k == "voicemail_after") {
            if (!ParseNumber(w[1], 1, 3600, &s->voicemail_after))
                return fail("voicemail_after must be 1..3600 seconds");
        } else if (k == "voicemail_max") {
            if (!ParseNumber(w[1], 1, 3600, &s->voicemail_max))
                return fail("voicemail_max must be 1..3600 seconds");
        } else if (k == "ring_timeout") {
            if (!ParseNumber(w[1], 1, 3600, &s->ring_timeout))
                return fail("ring_timeout must be 1..3600 seconds");
        } else if (k == "greeting") {
            s->greeting = w[1];
        } else if (k == "sms_number") {
            s->sms_numbers.push_back(w[1]);
        } else if (k == "default_devices" && w.size() == 3) {
            s->default_in = w[1];
            s->default_out = w[2];
        } else if (k == "conference_devices" && w.size() == 3) {
            // Any other device would leave a conference to the shared mix at every join.
            const int a = skypesip::CableIndex(w[1]), b = skypesip::CableIndex(w[2]);
            if (a < 0 || b < 0)
                return fail(
                    "conference_devices must be two cables (alsa,lwcableN or "
                    "alsa,plug:lwcableN)");
            // Compares cable indices, not names: alsa,lwcable2 and alsa,plug:lwcable2 both give 1
            // and are refused. In a conference each party plays into the cable the other records,
            // so one cable cannot serve both directions.
            if (a == b) return fail("conference_devices needs two different cables");
            s->conference_a = w[1];
            s->conference_b = w[2];
        } else {
            // Also reached by default_devices and conference_devices when they do not have exactly
            // two values.
            return fail("unknown setting " + k);
        }
    }
    // Checked after the loop because the account line may stand anywhere in the file.
    if (s->account.empty())
        return common::Error{path + ": no account line (the SIP identity of the client)"};
    return common::Ok{};
}

}  // namespace

int main(int argc, char** argv) {
    skypesim::ClientOptions options;
    options.name = "skypesip-" + std::to_string(getpid());
    skypesip::PhoneSettings settings;
    std::string config;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        // Moves i only when an argument follows. An option left without its value therefore falls
        // through to the '-' branch and is reported as incomplete. The value may itself begin with
        // a dash: "--name -q" names the client "-q".
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a == "--name" && value(&v)) {
            if (v.empty() || v.find('/') != std::string::npos) return Usage("bad name " + v);
            options.name = v;
        } else if (a == "--work-dir" && value(&v)) {
            settings.work_dir = v;
        } else if (a == "--baresip" && value(&v)) {
            settings.baresip = v;
        } else if (a == "--sms-log" && value(&v)) {
            options.sms_log = v;
        } else if (a == "-h" || a == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown or incomplete option " + a);
        } else if (config.empty()) {
            config = a;
        } else {
            return Usage("one configuration file only");
        }
    }
    if (config.empty()) return Usage("no configuration file");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        std::fprintf(stderr, "skypesip: XDG_RUNTIME_DIR is not set\n");
        return 1;
    }
    // A folder of our own making goes at exit with everything in it; one the user named keeps
    // its voicemails.
    const bool own_work_dir = settings.work_dir.empty();
    if (own_work_dir)
        settings.work_dir = std::string(runtime) + "/skypesip-" + std::to_string(getpid());
    std::vector<std::string> world;
    std::string error;
    if (auto read = ReadConfig(config, &settings, &world); !read) {
        std::fprintf(stderr, "skypesip: %s\n", read.error().message.c_str());
        return 1;
    }

    std::mutex print_mutex;
    if (!quiet)
        options.trace = [&](const std::string& line) {
            // Keeps lines whole when several threads trace at once. The mutex is declared before
            // the client, so it outlives it.
            std::lock_guard lock(print_mutex);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
    options.audio.use_cables = false;  // the UA carries the call audio
    // Large enough to play no part: the phone's Tick applies voicemail_after to incoming calls and
    // settings.ring_timeout to placed ones.
    options.ring_timeout = 1e9;        // the client answers for voicemail instead
    options.record_dir = settings.work_dir;
    // The stop signal may still wait for its handler when the UA it also reached has gone.
    settings.quitting = [] {
        sigset_t pending;
        // Asked by OnExit and StartLeg. A terminal sends Ctrl-C to the whole foreground process
        // group, so the UA may exit first; a yes here keeps the phone from starting it again.
        return g_stop || (sigpending(&pending) == 0 &&
                          (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)));
    };
    // The phone takes its own copy of the settings, so they must be complete by now, quitting
    // included.
    auto phone = std::make_unique<skypesip::SipPhone>(settings);
    options.telephony = phone->Hooks();
    skypesim::SimClient client(options);
    // Has to come before phone->Start: OnEvent drops an incoming call when there is no client to
    // report it to.
    phone->Attach(&client);
    skypesim::ScenarioRunner world_runner(client,
                                          std::filesystem::path(config).parent_path().string());
    for (const auto& line : world) {
        if (common::Status ran = world_runner.RunLine(line); !ran) {
            // Only the text of the world lines was kept, so the message names the file but not the
            // place in it.
            std::fprintf(stderr, "skypesip: %s: %s\n", config.c_str(), ran.error().message.c_str());
            return 1;
        }
    }
    if (auto started = phone->Start(); !started) {
        std::fprintf(stderr, "skypesip: %s\n", started.error().message.c_str());
        return 1;
    }
    if (common::Status started = client.Start(); !started) {
        std::fprintf(stderr, "skypesip: %s\n", started.error().message.c_str());
        phone->Stop();
        // Reset by hand because locals are destroyed in reverse order, which would take the client
        // away before the phone that reports into it.
        phone.reset();
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // Writing to a peer that has closed its end then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    std::printf("skypesip: ready (client %s, SIP %s)\n", options.name.c_str(),
                settings.sip_listen.c_str());
    // Into a pipe stdout is fully buffered; without the flush a script waiting for the ready line
    // would not see it.
    std::fflush(stdout);
    while (!g_stop) pause();
    // No hook is called once the client has stopped. The phone goes before the client: its UAs'
    // threads may still report into the client until they have ended.
    client.Stop();
    // Waits for a UA restart under way and prevents another, then stops the main UA and those of
    // placed calls.
    phone->Stop();
    // Comes after Stop, so that the UAs are no longer writing into the folders it deletes.
    // Voicemail files are left.
    phone->RemoveFiles();
    phone.reset();
    if (own_work_dir) {
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not change the exit status.
        std::error_code ec;
        std::filesystem::remove_all(settings.work_dir, ec);
    }
    return 0;
}
