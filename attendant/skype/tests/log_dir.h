// Test fixture: a private working directory with a log/ folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "diaglog/diaglog.h"
#include "skype/shared_state.h"
#include "testsupport/temp_dir.h"

class LogDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cwd_.emplace(dir_);
        std::filesystem::create_directory("log");
        ResetSharedState();
        ResetDiagLog();
        g_szUserHandle.Set("alice");
    }
    void TearDown() override { cwd_.reset(); }
    std::string Log() const { return testsupport::ReadFile(dir_ / "log/log(alice).txt"); }
    testsupport::TempDir tmp_{"skypetest"};
    const std::filesystem::path dir_ = tmp_.path();
    std::optional<testsupport::ScopedCwd> cwd_;
};
