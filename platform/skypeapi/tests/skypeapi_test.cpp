// Two endpoints in one process, talking over real sockets in a private runtime dir.
#include "skypeapi/skypeapi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

using namespace skypeapi;
using namespace std::chrono_literals;

namespace {

class SkypeApiTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1); }
    testsupport::TempDir tmp_{"skypeapi"};
    const std::filesystem::path dir_ = tmp_.path();
};

// Runs an endpoint's loop on its own thread for the lifetime of the object.
struct Running {
    std::unique_ptr<Endpoint> ep;
    std::thread thread;
    Running(Role role, const char* name, Handler h) {
        auto made = Endpoint::Create(role, name);
        EXPECT_TRUE(made) << made.error().message;
        if (made) ep = std::move(*made);
        thread = std::thread([this, h] { ep->Run(h); });
    }
    ~Running() { Stop(); }
    void Stop() {
        if (thread.joinable()) {
            ep->Quit();
            thread.join();
        }
    }
};

}  // namespace

TEST_F(SkypeApiTest, DiscoverAttachAndSynchronousSend) {
    std::promise<PeerId> app_seen_attach;
    std::atomic<int> discovers{0};
    Running* client_ptr = nullptr;
    Running client(Role::kClient, "1", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kDiscover) {
            ++discovers;
            client_ptr->ep->Send(m.from, Kind::kAttach, 0, {});
            return 1;
        }
        return m.payload == std::string("ping", 5) ? 7 : 0;
    });
    client_ptr = &client;
    Running app(Role::kApplication, "a", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kAttach && m.value == 0) app_seen_attach.set_value(m.from);
        return 1;
    });
    EXPECT_EQ(app.ep->Broadcast(Kind::kDiscover, 0, {}), 1);
    auto fut = app_seen_attach.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    PeerId skype = fut.get();
    EXPECT_EQ(discovers, 1);
    EXPECT_EQ(app.ep->Send(skype, Kind::kCopyData, 0, std::string("ping", 5)), 7);
    EXPECT_EQ(app.ep->Send(skype, Kind::kCopyData, 0, std::string("other", 6)), 0);
    EXPECT_EQ(app.ep->Send(skype, Kind::kCopyData, 0, std::string(kMaxPayload + 1, 'x')), 0);

    // The client goes away: the connection is dropped and sends are refused at once.
    client.Stop();
    client.ep.reset();
    for (int i = 0; i < 500 && app.ep->IsConnected(skype); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(app.ep->IsConnected(skype));
    EXPECT_EQ(app.ep->Send(skype, Kind::kCopyData, 0, "x"), 0);
    EXPECT_EQ(app.ep->Broadcast(Kind::kDiscover, 0, {}), 0);
}

TEST_F(SkypeApiTest, ClientAnnouncesItselfToWaitingApplications) {
    std::promise<std::uint32_t> status;
    Running app(Role::kApplication, "b", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kAttach) status.set_value(m.value);
        return 1;
    });
    Running client(Role::kClient, "2", [](const Message&) -> std::int64_t { return 1; });
    EXPECT_EQ(client.ep->Broadcast(Kind::kAttach, 0x8001, {}), 1);
    auto fut = status.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0x8001u);
}

TEST_F(SkypeApiTest, UnansweredSendTimesOut) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<PeerId> attached;
    Running* client_ptr = nullptr;
    Running client(Role::kClient, "3", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kDiscover) {
            client_ptr->ep->Send(m.from, Kind::kAttach, 0, {});
            return 1;
        }
        released.wait();  // a client that hangs while handling a command
        return 1;
    });
    client_ptr = &client;
    Running app(Role::kApplication, "c", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kAttach) attached.set_value(m.from);
        return 1;
    });
    app.ep->Broadcast(Kind::kDiscover, 0, {});
    auto fut = attached.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(app.ep->Send(fut.get(), Kind::kCopyData, 0, "x", 100ms), 0);
    release.set_value();
}

TEST(SkypeApiSetup, MissingRuntimeDirIsReported) {
    unsetenv("XDG_RUNTIME_DIR");
    auto made = Endpoint::Create(Role::kClient, "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "XDG_RUNTIME_DIR is not set");
}

TEST_F(SkypeApiTest, LoopsFloodingEachOtherNeverStall) {
    // Each side answers every text from its loop thread; the peers' queues hold only
    // a few packets, so blocking writes would stall both loops.
    constexpr int kTexts = 2000;
    std::atomic<int> at_client{0}, at_app{0};
    Running* client_ptr = nullptr;
    Running* app_ptr = nullptr;
    Running client(Role::kClient, "f1", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kDiscover) {
            client_ptr->ep->Send(m.from, Kind::kAttach, 0, {});
            for (int i = 0; i < kTexts; ++i) client_ptr->ep->Send(m.from, Kind::kCopyData, 0, "n");
        } else if (m.kind == Kind::kCopyData) {
            ++at_client;
        }
        return 1;
    });
    client_ptr = &client;
    Running app(Role::kApplication, "f2", [&](const Message& m) -> std::int64_t {
        if (m.kind == Kind::kCopyData) {
            ++at_app;
            app_ptr->ep->Send(m.from, Kind::kCopyData, 0, "r");
        }
        return 1;
    });
    app_ptr = &app;
    ASSERT_EQ(app.ep->Broadcast(Kind::kDiscover, 0, {}), 1);
    for (int i = 0; i < 5000 && (at_app < kTexts || at_client < kTexts); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(at_app, kTexts);
    EXPECT_EQ(at_client, kTexts);
}

TEST_F(SkypeApiTest, AtTheDescriptorLimitNewPeersAreRefusedWithoutSpinning) {
    std::vector<std::string> trouble;
    std::mutex trouble_mutex;
    std::promise<PeerId> attached;
    Running client(Role::kClient, "1", [&](const Message& m) -> std::int64_t {
        return m.payload == std::string("ping", 5) ? 7 : 1;
    });
    // The application side is the one held at the limit.
    auto made = Endpoint::Create(Role::kApplication, "a");
    ASSERT_TRUE(made) << made.error().message;
    std::unique_ptr<Endpoint> app = std::move(*made);
    app->SetOnTrouble([&](const std::string& what) {
        std::lock_guard lock(trouble_mutex);
        trouble.push_back(what);
    });
    std::thread loop([&] {
        app->Run([&](const Message& m) -> std::int64_t {
            if (m.kind == Kind::kAttach) attached.set_value(m.from);
            return 1;
        });
    });
    client.ep->Broadcast(Kind::kAttach, 0x8001, {});
    auto fut = attached.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    const PeerId skype = fut.get();

    // No descriptor left in this process: the lowest free one becomes the limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    // Another process knocks thirty times on the application's socket.
    const std::string path = app->path();
    pid_t knocker = ::fork();
    if (knocker == 0) {
        rlimit open{};
        open.rlim_cur = open.rlim_max = saved.rlim_cur;
        setrlimit(RLIMIT_NOFILE, &open);
        std::vector<int> fds;
        for (int i = 0; i < 30; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fds.push_back(fd);
        }
        ::sleep(3);
        ::_exit(0);
    }
    ASSERT_GT(knocker, 0);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1500ms);
    // The open connection is served on meanwhile.
    EXPECT_EQ(app->Send(skype, Kind::kCopyData, 0, std::string("ping", 5)), 7);
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    // A loop woken again and again by the unaccepted peers would burn the whole 1.5 s.
    EXPECT_LT(cpu(after) - cpu(before), 0.5);
    ::kill(knocker, SIGKILL);
    ::waitpid(knocker, nullptr, 0);
    {
        std::lock_guard lock(trouble_mutex);
        ASSERT_EQ(trouble.size(), 1u);
        EXPECT_NE(trouble[0].find("Too many open files"), std::string::npos) << trouble[0];
    }
    app->Quit();
    loop.join();
}

namespace {

TEST_F(SkypeApiTest, APeerOfAnotherUserIsNeverHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::atomic<int> heard{0};
    Running app(Role::kApplication, "s", [&](const Message&) -> std::int64_t {
        ++heard;
        return 1;
    });
    // Folders and socket open to everybody, as a careless administrator might leave
    // them: the credentials check alone must turn the stranger away.
    const std::string socket = (dir_ / "skypeapi" / "app-s.sock").string();
    for (const auto& p : {dir_, dir_ / "skypeapi"}) ::chmod(p.c_str(), 0755);
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
    int verdict[2];
    ASSERT_EQ(::pipe(verdict), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        // A copy-data text that asks for an answer: kind, 3 reserved, sequence 1, value 0.
        unsigned char packet[12 + 5] = {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g', 0};
        ::send(fd, packet, sizeof packet, MSG_NOSIGNAL);
        unsigned char reply[64];
        char seen = ::recv(fd, reply, sizeof reply, 0) > 0 ? 'a' : 'r';  // an answer, or closed
        [[maybe_unused]] ssize_t n = ::write(verdict[1], &seen, 1);
        ::_exit(0);
    }
    char seen = 0;
    ASSERT_EQ(::read(verdict[0], &seen, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, 'r');
    EXPECT_EQ(heard, 0);
}

}  // namespace
