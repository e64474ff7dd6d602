// Real SIP calls to the attendant: lwcabled, skypesip with its baresip, tellbox --headless, and
// more baresip instances on 127.0.0.1: the caller keying the PIN, an unknown caller, the party
// the caller is joined with, and the phone that SMS notifications go to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "attendant_call.h"
#include "baresip.h"
#include "sound.h"

namespace {

using namespace attendant_e2e;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

int FreeSipPort() {
    // Blocks of 40: the offsets below, and tests of this file run side by side.
    // Below the kernel's ephemeral ports (32768 up), which any TCP connection may take; the
    // tests of skypesip alone take 20000 to 26400.
    for (int base = 26400 + (getpid() % 150) * 40; base < 32760 - 40; base += 40) {
        bool free = true;
        for (int d : {0, 1, 5, 10, 11, 15, 20, 21, 25, 26}) {
            // SIP takes both; the control and console sockets TCP.
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                int fd = socket(AF_INET, type, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(static_cast<uint16_t>(base + d));
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                free = free && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
                close(fd);
            }
        }
        if (free) return base;
    }
    return 30000;
}

// A phone hangs up when its microphone's file ends: the files outlast any test.
constexpr int kPhoneSeconds = TEST_TIMEOUT_SECONDS;

class SkypesipCall : public AttendantCall {
  protected:
    // in_band: the PIN as tones in Bob's audio, else as RFC 4733 events.
    void Call(bool in_band);
};

TEST_F(SkypesipCall, TheCallerKeysThePinOnARealPhoneAndHearsTheAttendant) { Call(false); }
TEST_F(SkypesipCall, ThePinKeyedInBandReachesTheDetectorThroughTheCables) { Call(true); }

void SkypesipCall::Call(bool in_band) {
    Set({"PIN=1357"});
    const int port = FreeSipPort();
    std::ofstream(dir_ / "skypesip.conf")
        << "account \"<sip:anna@127.0.0.1:" << port << ">;regint=0\"\n"
        << "sip_listen 127.0.0.1:" << port << "\n"
        << "voicemail_after 60\nuser anna \"Anna Andersen\"\nprofile phone_mobile bob\n";
    auto env = env_;
    env.push_back(std::string("ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:") + LWCABLE_ALSA_CONF);
    Process sip;
    ASSERT_TRUE(sip.Start(
        {SKYPESIP_BIN, "--work-dir", (dir_ / "sip").string(), (dir_ / "skypesip.conf").string()},
        {.env = env, .clean_env = true, .output = dir_ / "skypesip.out"}))
        << sip.error();
    ASSERT_TRUE(WaitForText(dir_ / "skypesip.out", "skypesip: ready", 20s));
    ASSERT_TRUE(tellbox_.Start({TELLBOX_BIN, "--headless", "--workdir", (dir_ / "run").string()},
                               Options("tellbox.out")))
        << tellbox_.error();
    ASSERT_TRUE(WaitForText(dir_ / "skypesip.out", "search friends", 60s))
        << ReadFile(dir_ / "skypesip.out");

    // Bob's phone: a silent microphone, what he hears dumped to a WAV file.
    skypesim::WriteWav((dir_ / "silence.wav").string(), skypesim::Samples(8000 * kPhoneSeconds),
                       8000);
    std::mutex m;
    std::vector<std::string> events;
    skypesip::BaresipUa bob(
        [&](const skypesip::JsonObject& e) {
            std::lock_guard lock(m);
            events.push_back(e.at("type"));
        },
        [] {});
    skypesip::UaOptions o;
    o.dir = (dir_ / "bob").string();
    o.ctrl_listen = "127.0.0.1:" + std::to_string(port + 15);
    o.config = "net_interface 127.0.0.1\nsip_listen 127.0.0.1:" + std::to_string(port + 10) + "\n" +
               skypesip::RtpPortsLine() +
               "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
               "module alsa.so\nmodule sndfile.so\nsnd_path " +
               (dir_ / "bob").string() +
               "\nmodule_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
               "ctrl_tcp_listen " +
               o.ctrl_listen + "\naudio_player alsa,null\naudio_source aufile," +
               (dir_ / "silence.wav").string() + "\n";
    o.accounts = "<sip:bob@127.0.0.1:" + std::to_string(port + 10) + ">;regint=0\n";
    o.environment = {std::string("ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:") +
                     LWCABLE_ALSA_CONF};
    std::string error;
    auto started = bob.Start(o);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(bob.Command("dial", "sip:anna@127.0.0.1:" + std::to_string(port)).ok);
    log_ = dir_ / "run" / "log" / "log(anna).txt";
    ASSERT_TRUE(WaitForText(log_, "Please enter your four digit P I N number.=>", 60s))
        << ReadFile(dir_ / "skypesip.out") << ReadFile(dir_ / "tellbox.out");
    if (in_band) {
        skypesim::Samples keys = skypesim::Silence(300);
        for (char k : std::string("1357")) {
            auto tone = skypesim::KeypadTone(k, 150, 200);
            keys.insert(keys.end(), tone.begin(), tone.end());
        }
        // The silence that keeps the phone's file going is made at the file's
        // own rate: resampling minutes of it took longer than the prompt's
        // 12 s reminder under the sanitizers.
        skypesim::Samples pin = skypesim::Resample(keys, skypesim::kRate, 8000);
        pin.resize(pin.size() + size_t(8000) * kPhoneSeconds, 0);
        ASSERT_TRUE(skypesim::WriteWav((dir_ / "pin.wav").string(), pin, 8000));
        ASSERT_TRUE(bob.Command("ausrc", "aufile," + (dir_ / "pin.wav").string()).ok);
    } else {
        for (const char* k : {"1", "3", "5", "7"}) {
            ASSERT_TRUE(bob.Command("sndcode", k).ok);
            std::this_thread::sleep_for(300ms);  // a person's pace between keys
        }
    }
    EXPECT_TRUE(WaitForText(log_, "Hello Anna Andersen.=>", 30s)) << Log();
    EXPECT_TRUE(WaitForText(log_, "No Skype voice messages.=>", 30s)) << Log();  // the count
    // Each key came once (by one route only: events, or tones in otherwise silent audio).
    EXPECT_NE(Log().find(" DTMF * DTMF * DTMF * DTMF *"), std::string::npos) << Log();
    EXPECT_TRUE(WaitForText(log_, "Press pound key to Exit.=>", 60s)) << Log();
    ASSERT_TRUE(bob.Command("sndcode", "#").ok);  // in both cases the way out is an event
    EXPECT_TRUE(WaitForText(log_, "Good-bye.=>", 30s)) << Log();
    bob.Command("hangup");
    bob.Stop();
    // What the attendant said reached Bob's phone.
    std::string dump = skypesip::NewestReceivedDump(dir_ / "bob");
    ASSERT_FALSE(dump.empty());
    auto heard = skypesim::ReadWav(dump);
    ASSERT_TRUE(heard) << heard.error().message;
    double loud = 0;
    for (int16_t v : *heard) loud += std::abs(v);
    EXPECT_GT(loud / std::max<size_t>(heard->size(), 1), 100) << "no prompts reached the caller";
    EXPECT_EQ(tellbox_.Stop(15s), 0);
    sip.Stop();
}

// The far phones' speaker rate: cables past the attendant's two start at a higher rate than
// the codec's.
constexpr int kSpeakerRate = 48000;

// A SIP phone of the far end: a baresip with one account per user (the first places its calls),
// its microphone a WAV file, its speaker an ALSA device, what it receives dumped to WAV files,
// and the SIP MESSAGEs it receives read off its console.
class FarPhone {
  public:
    FarPhone(const fs::path& dir, std::vector<std::string> users, int port, const fs::path& mic,
             const std::string& speaker, bool auto_answer, std::vector<std::string> env)
        : dir_(dir), ua_([this](const skypesip::JsonObject& e) { Event(e); }, [] {}) {
        o_.environment = std::move(env);
        fs::create_directories(dir / "dumps");
        o_.dir = (dir / "ua").string();
        o_.ctrl_listen = "127.0.0.1:" + std::to_string(port + 5);
        o_.console_listen = "127.0.0.1:" + std::to_string(port + 6);
        o_.config = "net_interface 127.0.0.1\nsip_listen 127.0.0.1:" + std::to_string(port) + "\n" +
                    skypesip::RtpPortsLine() +
                    "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                    "module alsa.so\nmodule sndfile.so\nsnd_path " +
                    (dir / "dumps").string() + "\nmodule cons.so\ncons_listen " +
                    o_.console_listen +
                    "\nmodule_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                    "ctrl_tcp_listen " +
                    o_.ctrl_listen + "\naudio_player " + speaker + "\naudio_source aufile," +
                    mic.string() + "\nausrc_srate 8000\nauplay_srate " +
                    std::to_string(kSpeakerRate) + "\nausrc_channels 1\nauplay_channels 1\n";
        for (const auto& u : users)
            o_.accounts += "<sip:" + u + "@127.0.0.1:" + std::to_string(port) + ">;regint=0" +
                           (auto_answer ? ";answermode=auto" : "") + "\n";
    }
    void Start() {
        auto started = ua_.Start(o_);
        ASSERT_TRUE(started) << started.error().message;
    }
    skypesip::UaReply Do(const std::string& c, const std::string& p = {}) {
        return ua_.Command(c, p);
    }
    // How often it saw an event of this type.
    int Saw(const std::string& type) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), type));
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // What it received on its last call, 8 kHz.
    skypesim::Samples Heard() const {
        std::string last = skypesip::NewestReceivedDump(dir_ / "dumps");
        if (last.empty()) return {};
        auto s = skypesim::ReadWav(last);
        return s ? *s : skypesim::Samples{};
    }
    std::string Log() const { return ReadFile(dir_ / "ua" / "baresip.log"); }

  private:
    void Event(const skypesip::JsonObject& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e.at("type"));
        if (e.at("type") == "(message)") messages_.push_back(e.at("body"));
    }
    fs::path dir_;
    skypesip::UaOptions o_;
    std::mutex mutex_;
    std::vector<std::string> events_, messages_;
    skypesip::BaresipUa ua_;  // last: its event thread ends before the members it fills
};

// The amplitude of frequency `hz` in samples[from, to) at `rate` (Goertzel).
double ToneAmplitude(const skypesim::Samples& s, size_t from, size_t to, int rate, double hz) {
    to = std::min(to, s.size());
    if (to <= from) return 0;
    double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

// A steady tone, 8 kHz as the codec carries it.
void WriteTone(const fs::path& path, double hz, int seconds) {
    skypesim::Samples tone(8000 * seconds);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * hz * i / 8000));
    ASSERT_TRUE(skypesim::WriteWav(path.string(), tone, 8000));
}

// The attendant's world over SIP: Anna's attendant at `port`; Bob (an authorised caller) on
// port + 10; the far phone on port + 20, the domain where skypesip dials and sends SMS, with
// the accounts of Mallory (unknown to the attendant) and +4711 (Anna's mobile, and a number
// she dials). Bob's microphone is silent until he talks to the far end (440 Hz); the far phone's
// microphone is 2 kHz: neither is a keypad tone.
class SkypesipWorld : public AttendantCall {
  protected:
    static constexpr double kBobHz = 440, kFarHz = 2000;

    void SetUp() override {
        // Cables 3 and 4 carry the conference; the fifth is Bob's speaker: the test hears what
        // he hears there.
        lwcabled::testing::HostOptions five;
        five.cables = 5;
        auto host = lwcabled::testing::TestHost::Start(five);
        ASSERT_TRUE(host.ok()) << host.error().message;
        host_ = std::move(host.value());
        dir_ = fs::path(host_->dir()) / "call";
        env_ = attendant_test::MakeAttendantHome(dir_, TELLBOX_RUN_DIR, host_->Environment());
        Set({"PIN=1357", "PhoneDialIn1=bob", "PhoneMobile=+4711", "SmsNotify=1"});
        port_ = FreeSipPort();
        ASSERT_TRUE(skypesim::WriteWav((dir_ / "silence.wav").string(),
                                       skypesim::Samples(8000 * kPhoneSeconds), 8000));
        WriteTone(dir_ / "bob-voice.wav", kBobHz, kPhoneSeconds);
        WriteTone(dir_ / "far-voice.wav", kFarHz, kPhoneSeconds);
        std::ofstream(dir_ / "skypesip.conf")
            << "account \"<sip:anna@127.0.0.1:" << port_ << ">;regint=0\"\n"
            << "sip_listen 127.0.0.1:" << port_ << "\ndomain 127.0.0.1:" << port_ + 20 << "\n"
            << "voicemail_after 3\nuser anna \"Anna Andersen\"\nsms_number +4711\n";
        env_.push_back(std::string("ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:") +
                       LWCABLE_ALSA_CONF);
        ASSERT_TRUE(sip_.Start({SKYPESIP_BIN, "--work-dir", (dir_ / "sip").string(),
                                (dir_ / "skypesip.conf").string()},
                               Options("skypesip.out")))
            << sip_.error();
        ASSERT_TRUE(WaitForText(dir_ / "skypesip.out", "skypesip: ready", 20s))
            << ReadFile(dir_ / "skypesip.out");
        ASSERT_TRUE(
            tellbox_.Start({TELLBOX_BIN, "--headless", "--workdir", (dir_ / "run").string()},
                           Options("tellbox.out")))
            << tellbox_.error();
        log_ = dir_ / "run" / "log" / "log(anna).txt";
        ASSERT_TRUE(WaitForText(log_, "Init DTMF detetor...", 60s)) << Out();
        bob_ = std::make_unique<FarPhone>(dir_ / "bob", std::vector<std::string>{"bob"}, port_ + 10,
                                          dir_ / "silence.wav", "alsa,lwcable5", false, env_);
        far_ =
            std::make_unique<FarPhone>(dir_ / "far", std::vector<std::string>{"mallory", "+4711"},
                                       port_ + 20, dir_ / "far-voice.wav", "alsa,null", true, env_);
        bob_->Start();
        far_->Start();
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << Out() << "--- attendant log\n"
                      << Log() << "--- bob\n"
                      << (bob_ ? bob_->Log() : "") << "--- far\n"
                      << (far_ ? far_->Log() : "");
        bob_.reset();
        far_.reset();
        (void)tellbox_.Stop(15s);
        (void)sip_.Stop(10s);
    }
    std::string Out() const {
        return "--- skypesip\n" + ReadFile(dir_ / "skypesip.out") + "--- its baresip\n" +
               ReadFile(dir_ / "sip" / "ua" / "baresip.log") + "--- tellbox\n" +
               ReadFile(dir_ / "tellbox.out");
    }
    std::string Anna() const { return "sip:anna@127.0.0.1:" + std::to_string(port_); }
    // Keys as RFC 4733 events, at a person's pace.
    void Keys(const std::string& keys) {
        for (char k : keys) {
            ASSERT_TRUE(bob_->Do("sndcode", std::string(1, k)).ok);
            std::this_thread::sleep_for(300ms);
        }
    }
    // Bob calls and keys the PIN; the main menu is offered.
    void BobCallsIn() {
        ASSERT_TRUE(bob_->Do("dial", Anna()).ok);
        ASSERT_TRUE(WaitForText(log_, "Please enter your four digit P I N number.=>", 60s))
            << Log();
        Keys("1357");
        ASSERT_TRUE(WaitForText(log_, "Press pound key to Exit.=>", 60s)) << Log();
    }
    // Bob and the far end are joined and the attendant has stepped out: each hears the other.
    // Bob speaks once they are joined; what he hears comes from his speaker cable.
    void TheyTalk() {
        ASSERT_TRUE(WaitForText(log_, "=>conference", 30s)) << Log();
        ASSERT_TRUE(bob_->Do("ausrc", "aufile," + (dir_ / "bob-voice.wav").string()).ok);
        auto conn = host_->Connect();
        ASSERT_TRUE(conn.ok()) << conn.error().message;
        auto speaker =
            conn->Open("Sorvinta Virtual Cable 5", lwcabled::Pin::kCapture, {kSpeakerRate, 16, 1});
        ASSERT_TRUE(speaker.ok()) << speaker.error().message;
        // The first two seconds: switching, and Bob's voice on its way through both UAs, which
        // took about two seconds on a loaded machine.
        std::vector<int16_t> settle(kSpeakerRate * 2);
        ASSERT_TRUE(speaker->Read(std::span(settle)).ok());
        bob_heard_.assign(kSpeakerRate * 2, 0);
        ASSERT_TRUE(speaker->Read(std::span(bob_heard_)).ok());
    }
    // The last seconds of the far end's recording (16 kHz) are the conference. Each hears the
    // other, and not himself: neither phone has an echo, so the own tone would come back only
    // through the mix.
    void CheckTheyHeardEachOther() {
        // The far phone writes the end of its dump after its call has ended: the dump is taken
        // once it stops growing, or its end would be an earlier moment of the call.
        skypesim::Samples far;
        (void)WaitUntil(
            [&] {
                auto now = far_->Heard();
                bool same = !now.empty() && now.size() == far.size();
                far = std::move(now);
                return same;
            },
            5s, 300ms);
        const size_t second = skypesim::kRate, n = far.size();
        auto at_far = [&](double hz) {
            return n < 3 * second ? 0
                                  : ToneAmplitude(far, n - 3 * second, n - second / 2, second, hz);
        };
        auto at_bob = [&](double hz) {
            return ToneAmplitude(bob_heard_, 0, bob_heard_.size(), kSpeakerRate, hz);
        };
        const double bob_at_far = at_far(kBobHz), far_at_far = at_far(kFarHz);
        const double far_at_bob = at_bob(kFarHz), bob_at_bob = at_bob(kBobHz);
        std::cerr << "conference: far end hears Bob " << bob_at_far << ", itself " << far_at_far
                  << "; Bob hears the far end " << far_at_bob << ", himself " << bob_at_bob << "\n";
        EXPECT_GT(bob_at_far, 300) << "the far end did not hear Bob";
        EXPECT_GT(far_at_bob, 300) << "Bob did not hear the far end";
        EXPECT_LT(far_at_far, 30) << "the far end heard itself";
        EXPECT_LT(bob_at_bob, 30) << "Bob heard himself";
    }
    // They talk, then `who` hangs up: the other's call ends, and so does the attendant's.
    void TalkThenHangUp(FarPhone& who, FarPhone& other) {
        TheyTalk();
        ASSERT_TRUE(who.Do("hangup").ok);
        EXPECT_TRUE(WaitUntil([&] { return other.Saw("CALL_CLOSED") > 0; }, 15s)) << Out();
        EXPECT_TRUE(WaitForText(log_, "=>finished", 30s)) << Log();
        CheckTheyHeardEachOther();
    }
    // skypesip printed `text` (any case: the attendant's commands are upper case).
    bool SipSaid(const std::string& text, std::chrono::milliseconds limit) {
        auto lower = [](std::string t) {
            for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        return WaitUntil(
            [&] {
                return lower(ReadFile(dir_ / "skypesip.out")).find(lower(text)) !=
                       std::string::npos;
            },
            limit);
    }

    int port_ = 0;
    Process sip_;
    std::unique_ptr<FarPhone> bob_, far_;
    skypesim::Samples bob_heard_;  // from his speaker in the conference
};

TEST_F(SkypesipWorld, AMissedUnknownCallerLeavesAVoicemailThatIsNotifiedAndCalledBack) {
    const auto before = std::chrono::system_clock::now();
    // Mallory is not authorised: the attendant lets the call ring, the client takes a message.
    ASSERT_TRUE(far_->Do("dial", Anna()).ok);
    ASSERT_TRUE(WaitForText(log_, "=>get caller's name:mallory.", 30s)) << Log();
    EXPECT_TRUE(WaitForText(log_, "Access time left for unknown caller ID: 0 second", 10s));
    ASSERT_TRUE(WaitUntil([&] { return far_->Saw("CALL_ESTABLISHED") > 0; }, 20s)) << Out();
    std::this_thread::sleep_for(5s);  // the greeting and tone, then Mallory's message
    ASSERT_TRUE(far_->Do("hangup").ok);
    // The attendant never answered it (the client did, for the message).
    EXPECT_FALSE(SipSaid("status inprogress", 0ms)) << Out();
    // The message is listed with its sender and the time it was left...
    ASSERT_TRUE(WaitForText(dir_ / "skypesip.out", "PARTNER_HANDLE mallory", 30s)) << Out();
    ASSERT_TRUE(WaitForText(dir_ / "skypesip.out", " TIMESTAMP ", 10s)) << Out();
    std::smatch m;
    std::string out = ReadFile(dir_ / "skypesip.out");
    ASSERT_TRUE(std::regex_search(out, m, std::regex("VOICEMAIL \\d+ TIMESTAMP (\\d+)"))) << out;
    const auto at = std::chrono::system_clock::from_time_t(std::stoll(m[1]));
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_LE(at, std::chrono::system_clock::now());
    // ...holds Mallory's voice, and reaches Anna's mobile as a SIP MESSAGE.
    ASSERT_TRUE(WaitUntil([&] { return !far_->Messages().empty(); }, 60s)) << Out() << Log();
    EXPECT_TRUE(far_->Messages()[0].starts_with("Tellbox: New voicemail from mallory at "))
        << far_->Messages()[0];
    fs::path kept;
    for (const auto& f : fs::directory_iterator(dir_ / "sip"))
        if (f.path().filename().string().starts_with("voicemail-")) kept = f.path();
    auto message = skypesim::ReadWav(kept.string());
    ASSERT_TRUE(message) << message.error().message;
    EXPECT_GT(
        ToneAmplitude(*message, message->size() / 2, message->size(), skypesim::kRate, kFarHz),
        1000);

    // Bob listens to it and calls Mallory back: they are joined.
    BobCallsIn();
    EXPECT_TRUE(WaitForText(log_, "You have 1 new Skype voice messages", 5s)) << Log();
    Keys("1");
    ASSERT_TRUE(WaitForText(log_, "New message from mallory=>", 30s)) << Log();
    ASSERT_TRUE(WaitForText(log_, "Press four to return to the main menu.=>", 60s)) << Log();
    Keys("1");
    ASSERT_TRUE(WaitForText(log_, "Press four to return to main menu.=>", 30s)) << Log();
    Keys("1");
    ASSERT_TRUE(SipSaid("call mallory", 30s)) << Out();
    // Mallory hangs up: Bob's call ends too.
    TalkThenHangUp(*far_, *bob_);
}

TEST_F(SkypesipWorld, TheCallerDialsANumberIsJoinedAndHisHangUpEndsBoth) {
    BobCallsIn();
    Keys("2");
    ASSERT_TRUE(WaitForText(log_, "Press four to return to the main menu.=>", 30s)) << Log();
    Keys("2");
    ASSERT_TRUE(WaitForText(log_, "and end with a pound key.=>", 30s)) << Log();
    Keys("4711#");  // the attendant dials it as +4711
    ASSERT_TRUE(WaitForText(log_, "Press four to return to main menu.=>", 30s)) << Log();
    Keys("1");
    ASSERT_TRUE(SipSaid("call +4711", 30s)) << Out();
    TalkThenHangUp(*bob_, *far_);
}

}  // namespace
