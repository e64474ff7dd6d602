// A private working directory with log/ and a signed-in user, so that each test
// reads its own main log; the null device is listed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "diaglog/diaglog.h"
#include "skype/shared_state.h"
#include "testsupport/temp_dir.h"

class AudioDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TELLBOX_WAVE_NULL", "1", 1);
        std::filesystem::create_directories(dir_ / "log");
        // No cable host unless a test starts its own.
        setenv("LWCABLE_SOCKET", (dir_ / "no-host").c_str(), 1);
        cwd_.emplace(dir_);
        ResetDiagLog();
        g_szUserHandle.Set("tester");
    }
    void TearDown() override {
        g_szUserHandle.Clear();
        cwd_.reset();
    }
    std::string Log() const { return testsupport::ReadFile(dir_ / "log" / "log(tester).txt"); }
    void ClearLog() const { std::filesystem::remove(dir_ / "log" / "log(tester).txt"); }
    testsupport::TempDir tmp_{"tellbox-audio"};
    const std::filesystem::path dir_ = tmp_.path();

  private:
    std::optional<testsupport::ScopedCwd> cwd_;
};
