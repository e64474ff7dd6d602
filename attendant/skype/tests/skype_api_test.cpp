// The attendant's API window against a scripted client endpoint over real sockets.
#include "skype/skype_api.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "log_dir.h"
#include "skype/skype_parser.h"
#include "skypeapi/skypeapi.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;
using skypeapi::Kind;

namespace {

template <typename Pred>
bool Eventually(Pred pred) {
    return testsupport::WaitUntil(pred, 5s, 2ms);
}

// A client endpoint whose answers the test writes by hand.
class ScriptedClient {
  public:
    // refuse: every text is answered with 0, as a window that will not take it.
    explicit ScriptedClient(const char* name, bool auto_reply = false, bool refuse = false)
        : auto_reply_(auto_reply), refuse_(refuse) {
        auto made = skypeapi::Endpoint::Create(skypeapi::Role::kClient, name);
        EXPECT_TRUE(made) << made.error().message;
        if (made) ep_ = std::move(*made);
        thread_ = std::thread([this] { ep_->Run([this](const auto& m) { return Handle(m); }); });
    }
    ~ScriptedClient() { Stop(); }
    void Stop() {
        if (thread_.joinable()) {
            ep_->Quit();
            thread_.join();
            ep_.reset();
        }
    }
    std::int64_t Attach(std::uint32_t status) { return ep_->Send(app_, Kind::kAttach, status, {}); }
    std::int64_t Notify(const std::string& utf8) {
        return ep_->Send(app_, Kind::kCopyData, 0, utf8 + '\0');
    }
    // Next command received, "" after 5 s.
    std::string NextCommand(std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, wait, [&] { return !commands_.empty(); });
        if (commands_.empty()) return {};
        std::string c = commands_.front();
        commands_.pop_front();
        return c;
    }
    int discovers() {
        std::lock_guard lock(mutex_);
        return discovers_;
    }
    skypeapi::Endpoint& ep() { return *ep_; }
    skypeapi::PeerId app() const { return app_; }

  private:
    std::int64_t Handle(const skypeapi::Message& m) {
        std::lock_guard lock(mutex_);
        if (m.kind == Kind::kDiscover) {
            app_ = m.from;
            ++discovers_;
        } else if (m.kind == Kind::kCopyData) {
            std::string text(m.payload.c_str());
            commands_.push_back(text);
            if (auto_reply_) ep_->Send(m.from, Kind::kCopyData, 0, text + " OK" + '\0');
            if (refuse_) {
                cv_.notify_all();
                return 0;
            }
        }
        cv_.notify_all();
        return 1;
    }
    bool auto_reply_;
    bool refuse_;
    std::unique_ptr<skypeapi::Endpoint> ep_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> commands_;
    skypeapi::PeerId app_ = 0;
    int discovers_ = 0;
};

class SkypeApiThreadTest : public LogDirTest {
  protected:
    void SetUp() override {
        LogDirTest::SetUp();
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        SetSkypeReplyTimeout(10s);
    }
    void Start(ScriptedClient& client) {
        api_ = std::thread(SkypeApiThread);
        ASSERT_TRUE(Eventually([&] { return client.discovers() == 1; }));
    }
    void TearDown() override {
        if (api_.joinable()) {
            StopSkypeApi();
            api_.join();
        }
        EXPECT_EQ(g_hApiWnd, 0u);
        LogDirTest::TearDown();
    }
    std::thread api_;
};

}  // namespace

TEST_F(SkypeApiThreadTest, AttachStatusesAndCommands) {
    ScriptedClient skype("s1");
    Start(skype);
    EXPECT_TRUE(g_szApiClassName.Get().starts_with("Skype-API-Test-"));
    EXPECT_EQ(g_szApiClassName.Length(), 15u + 36u);

    // Not attached yet: nothing is sent, the reply flag stays down, a wait gives up.
    EXPECT_TRUE(SendSkypeCommand("#KESTA get skypeversion"));
    EXPECT_EQ(g_bReplyArrived, 0);
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get skypeversion"), 0);
    EXPECT_EQ(skype.NextCommand(50ms), "");

    for (std::uint32_t status : {1u, 2u, 3u, 7u}) EXPECT_EQ(skype.Attach(status), 1);
    EXPECT_EQ(g_hSkypeApiWnd, 0u);
    EXPECT_EQ(skype.Attach(0), 1);
    EXPECT_NE(g_hSkypeApiWnd, 0u);
    EXPECT_TRUE(Eventually([&] {
        return Log().find("!!! Connection refused\n!!! Skype API not available\n") !=
               std::string::npos;
    }));

    // Empty commands send nothing.
    EXPECT_TRUE(SendSkypeCommand(""));
    EXPECT_TRUE(SendSkypeCommand("#KESTA get user \xa4\xa4\xa4\xe5 fullname"));
    EXPECT_EQ(skype.NextCommand(), "#KESTA get user \xe4\xb8\xad\xe6\x96\x87 fullname");

    // A Big5 name comes back as UTF-8 and is stored unchanged.
    g_szPartnerHandle.Set("+886");
    EXPECT_EQ(skype.Notify("#KESTA USER +886 FULLNAME \xe4\xb8\xad\xe6\x96\x87"), 1);
    EXPECT_EQ(g_szPartnerName.Get(), "\xa4\xa4\xa4\xe5");

    // Client available again: a new discover broadcast each time.
    skype.Attach(0x8001);
    EXPECT_TRUE(Eventually([&] { return skype.discovers() == 2; }));
    skype.Attach(0x8001);
    EXPECT_TRUE(Eventually([&] { return skype.discovers() == 3; }));
    EXPECT_NE(Log().find("\nSkype available now... \n"), std::string::npos);
}

TEST_F(SkypeApiThreadTest, OnlyTheAttachedWindowIsHeard) {
    ScriptedClient skype("s2");
    Start(skype);
    skype.Attach(0);
    ASSERT_NE(g_hSkypeApiWnd, 0u);

    // Another client of the same user reaches our window but is not parsed.
    ScriptedClient stranger("s3");
    ASSERT_EQ(stranger.ep().Broadcast(Kind::kAttach, 1, {}), 1);
    EXPECT_TRUE(Eventually([&] { return stranger.ep().IsConnected(1); }));
    EXPECT_EQ(stranger.ep().Send(1, Kind::kCopyData, 0, std::string("CALL 9 STATUS RINGING", 22)),
              0);
    EXPECT_TRUE(g_szCallId.Empty());
    EXPECT_EQ(skype.Notify("CALL 8 STATUS RINGING"), 1);
    EXPECT_EQ(g_szCallId.Get(), "8");
}

TEST_F(SkypeApiThreadTest, RepliesEndTheWaitAndParserSendsChatRequests) {
    ScriptedClient skype("s4", /*auto_reply=*/true);
    Start(skype);
    skype.Attach(0);
    EXPECT_EQ(SendSkypeCommandWait("#KESTA CURRENTUSERHANDLE carol"), 1);
    EXPECT_EQ(g_szUserHandle.Get(), "carol OK");
    skype.NextCommand();

    // A read chat message makes the parser ask for its sender on the API thread.
    EXPECT_EQ(skype.Notify("MESSAGE 31 STATUS READ"), 1);
    EXPECT_EQ(skype.NextCommand(), "#KESTA get message 31 partner_handle");
}

TEST_F(SkypeApiThreadTest, WaitsAreBoundedWhenNoReplyComes) {
    ScriptedClient skype("s5");
    Start(skype);
    skype.Attach(0);
    SetSkypeReplyTimeout(200ms);
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get profile phone_home"), 0);
    EXPECT_NE(Log().find("!!! No reply from Skype to: #KESTA get profile phone_home\n"),
              std::string::npos);
    EXPECT_NE(g_hSkypeApiWnd, 0u);  // a slow client is not a lost one

    // The client closes during a wait: the wait ends and the window is forgotten.
    SetSkypeReplyTimeout(30s);
    std::thread closer([&] {
        skype.NextCommand();
        skype.NextCommand();
        skype.Stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get profile phone_office"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    closer.join();
    EXPECT_EQ(g_hSkypeApiWnd, 0u);
    EXPECT_EQ(SendSkypeCommandWait("#KESTA get profile phone_mobile"), 0);
}

TEST_F(SkypeApiThreadTest, ARefusedSendForgetsSkypesWindowUntilItAttachesAgain) {
    ScriptedClient skype("s6", /*auto_reply=*/false, /*refuse=*/true);
    Start(skype);
    skype.Attach(0);
    ASSERT_NE(g_hSkypeApiWnd, 0u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SendSkypeCommand("#KESTA get skypeversion"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "!!! Disconnected\n");
    EXPECT_EQ(g_hSkypeApiWnd, 0u);
    EXPECT_EQ(skype.NextCommand(), "#KESTA get skypeversion");
    // Not attached now: nothing is sent, and that is no failure.
    EXPECT_TRUE(SendSkypeCommand("#KESTA get profile phone_home"));
    EXPECT_EQ(skype.NextCommand(50ms), "");
    EXPECT_EQ(skype.Attach(0), 1);
    EXPECT_NE(g_hSkypeApiWnd, 0u);
}
