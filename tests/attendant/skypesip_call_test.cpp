// A real SIP call to the attendant: lwcabled, skypesip with its baresip, tellbox --headless, and
// a second baresip as the caller on 127.0.0.1 keying the PIN as RFC 4733 events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "attendant_call.h"
#include "baresip.h"
#include "sound.h"

namespace {

using namespace attendant_e2e;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

int FreeSipPort() {
    for (int base = 30000 + (getpid() % 500) * 20; base < 60000; base += 20) {
        bool free = true;
        for (int d : {0, 1, 5, 10, 11, 15}) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(base + d));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            free = free && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            close(fd);
        }
        if (free) return base;
    }
    return 30000;
}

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
    skypesim::WriteWav((dir_ / "silence.wav").string(), skypesim::Samples(8000 * 60), 8000);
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
    o.config = "net_interface 127.0.0.1\nsip_listen 127.0.0.1:" + std::to_string(port + 10) +
               "\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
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
    ASSERT_TRUE(bob.Start(o, &error)) << error;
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
        auto rest = skypesim::Silence(30000);
        keys.insert(keys.end(), rest.begin(), rest.end());
        ASSERT_TRUE(skypesim::WriteWav((dir_ / "pin.wav").string(),
                                       skypesim::Resample(keys, skypesim::kRate, 8000), 8000));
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
    std::string dump;
    for (const auto& f : fs::directory_iterator(dir_ / "bob"))
        if (f.path().string().ends_with("-dec.wav")) dump = f.path().string();
    ASSERT_FALSE(dump.empty());
    auto heard = skypesim::ReadWav(dump);
    ASSERT_TRUE(heard) << heard.error().message;
    double loud = 0;
    for (int16_t v : *heard) loud += std::abs(v);
    EXPECT_GT(loud / std::max<size_t>(heard->size(), 1), 100) << "no prompts reached the caller";
    EXPECT_EQ(tellbox_.Stop(15s), 0);
    sip.Stop();
}

}  // namespace
