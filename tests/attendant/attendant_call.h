// Whole calls through real processes: a private cable host, the simulated
// Skype client running a scenario (the caller keys tones and speaks into
// cable 1 and records what the attendant plays into cable 2), and
// tellbox --headless. Shared by the end-to-end tests of the attendant.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attendant_home.h"
#include "lwcabled_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace attendant_e2e {

namespace fs = std::filesystem;

using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::ReadFile;
using testsupport::WaitForText;

// Mean absolute sample value of a 16-bit mono WAV file's data, per second.
std::vector<double> LoudnessPerSecond(const fs::path& wav, int* rate) {
    std::string bytes = ReadFile(wav);
    std::vector<double> out;
    if (bytes.size() < 44) return out;
    std::memcpy(rate, bytes.data() + 24, 4);
    std::size_t n = (bytes.size() - 44) / 2;
    const auto* s = reinterpret_cast<const int16_t*>(bytes.data() + 44);
    for (std::size_t i = 0; i + *rate <= n; i += *rate) {
        double sum = 0;
        for (int k = 0; k < *rate; ++k) sum += std::abs(s[i + k]);
        out.push_back(sum / *rate);
    }
    return out;
}

class AttendantCall : public ::testing::Test {
  protected:
    void SetUp() override {
        auto host = lwcabled::testing::TestHost::Start();
        ASSERT_TRUE(host.ok()) << host.error().message;
        host_ = std::move(host.value());
        dir_ = fs::path(host_->dir()) / "call";
        env_ = attendant_test::MakeAttendantHome(dir_, TELLBOX_RUN_DIR, host_->Environment());
    }

    // The children's environment is env_ alone; their output goes to dir_/out.
    ProcessOptions Options(const char* out) const {
        return {.env = env_, .clean_env = true, .output = dir_ / out};
    }

    // Stores settings as the user would, with tellbox --set.
    void Set(const std::vector<std::string>& assignments) {
        std::vector<std::string> argv = {TELLBOX_BIN};
        for (auto& a : assignments) {
            argv.push_back("--set");
            argv.push_back(a);
        }
        Process p;
        ASSERT_TRUE(p.Start(argv, Options("set.out"))) << p.error();
        ASSERT_EQ(p.Wait(std::chrono::seconds(20)), 0) << ReadFile(dir_ / "set.out");
    }

    // Runs the scenario (of the scenario folder, or a whole path) to its end
    // with the attendant answering; true when every expectation of the
    // scenario held.
    // `during` runs on its own thread while the scenario runs.
    // `sim_options` go to skypesim before the scenario.
    void RunScenario(const std::string& name, std::function<void()> during = {},
                     const std::string& user = "anna", std::vector<std::string> sim_options = {}) {
        log_ = dir_ / "run" / "log" / ("log(" + user + ").txt");
        std::vector<std::string> argv = {SKYPESIM_BIN,
                                         "--name",
                                         "sim",
                                         "--record-dir",
                                         (dir_ / "rec").string(),
                                         "--sms-log",
                                         (dir_ / "sms.txt").string(),
                                         "--attendant-log",
                                         log_.string()};
        argv.insert(argv.end(), sim_options.begin(), sim_options.end());
        argv.push_back(name.starts_with("/") ? name : std::string(SCENARIO_DIR) + "/" + name);
        ASSERT_TRUE(sim_.Start(argv, Options("skypesim.out"))) << sim_.error();
        ASSERT_TRUE(
            tellbox_.Start({TELLBOX_BIN, "--headless", "--workdir", (dir_ / "run").string()},
                           Options("tellbox.out")))
            << tellbox_.error();
        std::thread side;
        if (during) side = std::thread(during);
        int sim = sim_.Wait(std::chrono::seconds(300));
        if (side.joinable()) side.join();
        int tb = tellbox_.Stop(std::chrono::seconds(15));
        EXPECT_EQ(sim, 0) << "skypesim:\n"
                          << ReadFile(dir_ / "skypesim.out") << "\ntellbox:\n"
                          << ReadFile(dir_ / "tellbox.out") << "\nlog:\n"
                          << ReadFile(log_);
        EXPECT_EQ(tb, 0) << ReadFile(dir_ / "tellbox.out");
    }

    // Starts skypesim with `sim_argv` and then tellbox --headless, without
    // waiting for either (for runs that are not calls to the end).
    void StartSimAndTellbox(const std::vector<std::string>& sim_argv) {
        ASSERT_TRUE(sim_.Start(sim_argv, Options("skypesim.out"))) << sim_.error();
        ASSERT_TRUE(
            tellbox_.Start({TELLBOX_BIN, "--headless", "--workdir", (dir_ / "run").string()},
                           Options("tellbox.out")))
            << tellbox_.error();
    }

    std::string Log() { return ReadFile(log_); }
    std::string Sms() { return ReadFile(dir_ / "sms.txt"); }
    std::vector<fs::path> Recordings() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir_ / "rec"))
            if (e.path().extension() == ".wav") out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Seconds of a recording in which the attendant was audibly speaking.
    int SpokenSeconds(const fs::path& wav) {
        int rate = 0, spoken = 0;
        for (double level : LoudnessPerSecond(wav, &rate))
            if (level > 200) ++spoken;
        return spoken;
    }

    std::unique_ptr<lwcabled::testing::TestHost> host_;
    fs::path dir_, log_;
    std::vector<std::string> env_;
    Process sim_, tellbox_;
};

}  // namespace attendant_e2e
