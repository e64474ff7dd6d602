// The single-instance rule between real sockets: the newer instance ends the
// older one and waits for it; left-overs and foreign files are handled.
#include "desktop/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Instance : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/instance-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::unique_ptr<desktop::SingleInstance> Take(std::function<void()> on_replaced = {},
                                                  std::chrono::milliseconds limit = 10s) {
        auto taken = desktop::SingleInstance::Take("app", std::move(on_replaced), limit);
        EXPECT_TRUE(taken) << taken.error().message;
        return taken ? std::move(*taken) : nullptr;
    }
    fs::path dir_;
};

TEST_F(Instance, TheNewerEndsTheOlderAndWaitsForIt) {
    std::atomic<int> asked{0};
    auto older = Take([&] { ++asked; });
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->replaced_older());
    struct stat st;
    ASSERT_EQ(::stat(older->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::atomic<bool> newer_running{false};
    std::unique_ptr<desktop::SingleInstance> newer;
    std::thread starter([&] {
        newer = Take();
        newer_running = true;
    });
    // The older one is asked once and the newer one waits until it has ended.
    for (int i = 0; i < 200 && asked == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(asked, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(newer_running);
    older.reset();
    starter.join();
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->replaced_older());
    // The ended instance left the name to the newer one.
    EXPECT_TRUE(fs::exists(newer->path()));
    newer.reset();
    EXPECT_FALSE(fs::exists(dir_ / "app.instance"));
}

TEST_F(Instance, AnOlderThatDoesNotEndIsGivenUpOnAfterTheLimit) {
    std::atomic<int> asked{0};
    auto older = Take([&] { ++asked; });
    auto start = std::chrono::steady_clock::now();
    // The older one was asked but hangs: the newer one goes on after the limit.
    auto newer = Take({}, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    ASSERT_TRUE(newer);
    EXPECT_FALSE(newer->replaced_older());
    EXPECT_EQ(asked, 1);
    // The hung one ending late leaves the newer one's name alone.
    older.reset();
    EXPECT_TRUE(fs::exists(newer->path()));
}

TEST_F(Instance, LeftOversAndForeignFiles) {
    // A socket file nobody listens on (an instance that crashed).
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (dir_ / "app.instance").string();
        strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto taken = Take();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->replaced_older());
    taken.reset();

    // A plain file under the name is not ours to remove.
    std::ofstream(dir_ / "app.instance") << "keep";
    auto refused = desktop::SingleInstance::Take("app", {}, 1s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("not a socket"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(fs::exists(dir_ / "app.instance"));

    ::unsetenv("XDG_RUNTIME_DIR");
    refused = desktop::SingleInstance::Take("app", {}, 1s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("XDG_RUNTIME_DIR"), std::string::npos);
}

}  // namespace
