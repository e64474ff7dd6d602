// Test fixture: a private runtime folder, the attendant's API thread in this
// process and a skypesim process running a scenario.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "diaglog/diaglog.h"
#include "skype/shared_state.h"
#include "skype/skype_api.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::ReadFile;

// Waits for a condition of the attendant's link (20 s unless told).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    return testsupport::WaitUntil(pred, limit);
}

inline std::string ReadAll(const fs::path& p) { return ReadFile(p); }

class SkypeLinkE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        cwd_.emplace(dir_);
        fs::create_directory("log");
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ResetSharedState();
        ResetDiagLog();
        SetSkypeReplyTimeout(30s);  // generous: these tests share the machine with others
    }
    void TearDown() override {
        StopApi();
        sim_.Stop();
        cwd_.reset();
    }
    // Starts skypesim on `scenario` with extra options.
    void StartSim(const std::string& scenario, std::vector<std::string> extra = {}) {
        std::ofstream(dir_ / "scenario.txt") << scenario;
        std::vector<std::string> args = {SKYPESIM_BIN, "--record-dir", dir_.string(), "--sms-log",
                                         (dir_ / "sms.txt").string()};
        if (!use_cables_) args.push_back("--no-cables");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir_ / "scenario.txt").string());
        ASSERT_TRUE(sim_.Start(std::move(args))) << sim_.error();
    }
    // Exit status of skypesim (-1 when it has not ended within the limit).
    int SimExit(std::chrono::milliseconds limit = 30s) { return sim_.Wait(limit); }
    std::string SimOutput() const { return sim_.Output(); }
    void StartApi() { api_ = std::thread(SkypeApiThread); }
    void StopApi() {
        if (api_.joinable()) {
            StopSkypeApi();
            api_.join();
        }
    }
    bool Attached() {
        return Eventually([] { return g_hSkypeApiWnd != 0; });
    }

    testsupport::TempDir tmp_{"skypelink"};
    const fs::path dir_ = tmp_.path();
    std::optional<testsupport::ScopedCwd> cwd_;
    bool use_cables_ = false;
    testsupport::Process sim_;
    std::thread api_;
};

}  // namespace
