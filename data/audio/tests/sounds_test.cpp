// The shipped sound files hold the prompt format behind a 44-byte header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/recorder.h"
#include "wav_io.h"

TEST(AudioSounds, BeepAndWarningAreInThePromptFormat) {
    for (const char* name : {"audio/beep.wav", "audio/warning.wav"}) {
        std::ifstream in(name, std::ios::binary);
        char header[44];
        ASSERT_TRUE(in.read(header, 44)) << name;
        EXPECT_EQ(std::string(header + 36, 4), "data") << name;
        common::Result<dtmftool::Audio> read = dtmftool::ReadWav(name);
        ASSERT_TRUE(read) << read.error().message;
        const dtmftool::Audio& audio = *read;
        EXPECT_EQ(audio.rate, 16000u);
        EXPECT_EQ(std::filesystem::file_size(name), 44 + 2 * audio.samples.size());
        EXPECT_GT(audio.samples.size(), 16000u / 10);
    }
}

TEST(AudioSounds, ShippedCaptureConfigurationGivesTenMsSlices) {
    ASSERT_EQ(InitRecorder("cfgSound-10ms.txt"), 1);
    EXPECT_EQ(g_RecConfig.nRingSegN, 25);
    EXPECT_EQ(g_RecConfig.nSliceSamples, 80);
    EXPECT_EQ(g_RecConfig.nUnitBytes, 160);
}
