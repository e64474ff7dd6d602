// Shared by the window tests: a private X display with a tray, a cable host,
// per-test user folders and a working directory with the build's data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lwcabled_fixture.h"
#include "x_display.h"

namespace window_test {

namespace fs = std::filesystem;

// The folders, the display and the cable host of one test.
class Desk {
  public:
    // Starts everything; a failure is reported through gtest and leaves ok() false.
    void Start(const std::string& test_name) {
        std::string error;
        x_ = desktop::testing::XDisplay::Start(true, &error);
        ASSERT_TRUE(x_) << error;
        auto host = lwcabled::testing::TestHost::Start();
        ASSERT_TRUE(host.ok()) << host.error().message;
        host_ = std::move(host.value());
        dir_ = fs::path(host_->dir()) / "desk";
        for (const char* d : {"config", "data", "run/log", "run/audio", "rec", "bin"})
            fs::create_directories(dir_ / d);
        const fs::path data = TELLBOX_RUN_DIR;
        for (const char* shared : {"lex", "config", "cfgSound-10ms.txt"})
            if (fs::exists(data / shared)) fs::create_symlink(data / shared, dir_ / "run" / shared);
        for (const char* sound : {"beep.wav", "warning.wav"})
            if (fs::exists(data / "audio" / sound))
                fs::create_symlink(data / "audio" / sound, dir_ / "run" / "audio" / sound);
        env_ = host_->Environment();
        env_.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        env_.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env_.push_back("HOME=" + dir_.string());
        env_.push_back(x_->EnvironmentLine());
        std::string path = (dir_ / "bin").string();
        if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
        env_.push_back("PATH=" + path);
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
        shots_ = desktop::testing::ScreenshotDir() / test_name;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // Makes this process's environment the one the children get.
    void Adopt() const {
        for (const auto& line : env_) {
            auto eq = line.find('=');
            ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
    void Shot(const std::string& name) const {
        fs::path png = shots_ / (name + ".png");
        EXPECT_TRUE(x_->Screenshot(png)) << png;
        std::printf("screenshot: %s\n", png.c_str());
    }

    const fs::path& dir() const { return dir_; }
    fs::path run() const { return dir_ / "run"; }
    const std::vector<std::string>& env() const { return env_; }
    desktop::testing::XDisplay& x() const { return *x_; }

  private:
    std::unique_ptr<desktop::testing::XDisplay> x_;
    std::unique_ptr<lwcabled::testing::TestHost> host_;
    fs::path dir_, shots_;
    std::vector<std::string> env_;
    bool ok_ = false;
};

}  // namespace window_test

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace window_test {

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process with the desk's environment and its output in a file.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(); }

    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& out, const fs::path& workdir = {}) {
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
        int rc = posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // Exit status, or -1 when it did not end within `limit`.
    int Wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (Running()) {
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    int Stop(std::chrono::milliseconds limit) {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return Wait(limit);
    }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace window_test
