// Call audio through the cables: skypesim plays the caller's keypad tones into
// the device named by audio_out and records what arrives on audio_in.
#include <cmath>

#include "lwcabled_fixture.h"
#include "sim_process.h"

namespace {

double Rms(const std::vector<std::int16_t>& s) {
    double sum = 0;
    for (auto v : s) sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// Samples of a PCM WAV file written by skypesim (44-byte header).
std::vector<std::int16_t> WavSamples(const fs::path& p) {
    std::string bytes = ReadAll(p);
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

}  // namespace

TEST_F(SkypeLinkE2E, CallerAudioAndAttendantPromptsTravelThroughTheCables) {
    auto host = lwcabled::testing::TestHost::Start({.cables = 2, .extra_args = {}});
    ASSERT_TRUE(host.ok()) << host.error().message;
    setenv("LWCABLE_SOCKET", (*host)->socket_path().c_str(), 1);
    auto conn = (*host)->Connect();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    // The attendant's side: records the caller from cable 1, speaks into cable 2.
    auto caller = conn->Open("Sorvinta Virtual Cable 1", lwcabled::Pin::kCapture,
                             {.rate = 8000, .bits = 16, .channels = 1});
    ASSERT_TRUE(caller.ok()) << caller.error().message;
    auto prompt = conn->Open("Sorvinta Virtual Cable 2", lwcabled::Pin::kRender,
                             {.rate = 16000, .bits = 16, .channels = 1});
    ASSERT_TRUE(prompt.ok()) << prompt.error().message;

    use_cables_ = true;
    StartSim(R"(wait attached
call +4798765432
wait status INPROGRESS
wait 0.5
key 5
wait silence 0.5 10
hangup
)");
    StartApi();
    ASSERT_TRUE(Attached()) << SimOutput();
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("RINGING"); })) << SimOutput();
    std::string call = g_szCallId.Get();
    SendSkypeCommandWait("#KESTA set audio_in Sorvinta Virtual Cable 2");
    SendSkypeCommandWait("#KESTA set audio_out Sorvinta Virtual Cable 1");
    SendSkypeCommandWaitF("#KESTA set call %s status inprogress", call.c_str());

    // The keypad tone arrives on cable 1 (the loop ends as soon as it does; the
    // limit only stops a test whose tone never comes).
    double loudest = 0;
    std::vector<std::int16_t> block(800);  // 100 ms at 8000 Hz
    for (int i = 0; i < 300 && loudest < 1000; ++i) {
        ASSERT_TRUE(caller->Read(std::span(block)).ok());
        loudest = std::max(loudest, Rms(block));
    }
    EXPECT_GT(loudest, 1000) << SimOutput();

    // One second of prompt, then silence: skypesim hears it, waits for the
    // silence and hangs up.
    std::vector<std::int16_t> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    ASSERT_TRUE(prompt->Write(std::span<const std::int16_t>(tone)).ok());
    ASSERT_TRUE(prompt->Drain(5000).ok());
    ASSERT_TRUE(Eventually([] { return g_szCallStatus.Equals("FINISHED"); }, 20s)) << SimOutput();
    EXPECT_EQ(SimExit(), 0) << SimOutput();
    auto recorded = WavSamples(dir_ / ("call-" + call + ".wav"));
    EXPECT_GT(recorded.size(), 16000u);
    EXPECT_GT(Rms(recorded), 500) << "the prompt is in the call's recording";
}
