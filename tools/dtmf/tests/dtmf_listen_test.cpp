// dtmfdetect -d listening to cable 1 of a private lwcabled while keys are
// played into the cable.
#include <gtest/gtest.h>

#include <string>

#include "../../../attendant/audio/tests/dtmf_signals.h"
#include "lwcabled_fixture.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

TEST(DtmfListen, KeysPlayedIntoACableArePrinted) {
    auto host = lwcabled::testing::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().message;
    testsupport::Process detect;
    ASSERT_TRUE(detect.Start({DTMFDETECT, "-d", "Sorvinta Virtual Cable 1", "-t", "2.5"},
                             {.env = (*host)->Environment()}))
        << detect.error();
    auto conn = (*host)->Connect();
    ASSERT_TRUE(conn.ok());
    // The keys go in once the detector listens.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        auto cables = conn->ListCables();
        return cables.ok() && (*cables)[0].capture_streams == 1;
    })) << detect.Output();
    auto s = conn->Open("Sorvinta Virtual Cable 1", lwcabled::Pin::kRender,
                        {.rate = 16000, .bits = 16, .channels = 1});
    ASSERT_TRUE(s.ok()) << s.error().message;
    std::vector<int16_t> keys;
    for (char k : std::string("7*0")) {
        dtmf_test::AppendKey(&keys, k, 120, 5000, 16000);
        dtmf_test::Append(&keys, {}, 120, 16000);
    }
    ASSERT_TRUE(s->Write(std::span<const int16_t>(keys)).ok());
    ASSERT_TRUE(s->Drain(5000).ok());
    EXPECT_EQ(detect.Wait(), 0) << detect.Output();
    EXPECT_EQ(detect.Output(), "DTMF 7\nDTMF *\nDTMF 0\n");
}

TEST(DtmfListen, UnknownDeviceIsRefused) {
    auto r = testsupport::RunProgram({DTMFDETECT, "-d", "No Such Device", "-t", "1"});
    const std::string& out = r.output;
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(out.find("no capture device named \"No Such Device\""), std::string::npos) << out;
}

}  // namespace
