// The shared test helpers against real directories and real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST(TempDir, IsPrivateAndGoesAwayWithEverythingInIt) {
    fs::path where;
    {
        TempDir dir("support-test");
        where = dir.path();
        EXPECT_TRUE(fs::is_directory(where));
        EXPECT_EQ(fs::status(where).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_NE(where.filename().string().find("support-test-"), std::string::npos);
        fs::path f = dir.Write("a/b/c.txt", "hello");
        EXPECT_EQ(f, where / "a/b/c.txt");
        EXPECT_EQ(dir.Read("a/b/c.txt"), "hello");
        fs::permissions(where / "a", fs::perms::owner_read | fs::perms::owner_exec);
        // A name with shell meaning in it is removed like any other.
        dir.Write("x; touch y", "");
        TempDir moved = std::move(dir);
        EXPECT_TRUE(dir.path().empty());
        fs::permissions(where / "a", fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(where));
}

TEST(Wait, ReturnsAsSoonAsTheConditionHoldsAndFalseAtTheDeadline) {
    std::atomic<bool> flag{false};
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        flag = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return flag.load(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    t.join();
    int calls = 0;
    EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 30ms));
    EXPECT_GT(calls, 1);
    // A condition that becomes true exactly at the deadline still counts.
    auto end = std::chrono::steady_clock::now() + 40ms;
    EXPECT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= end; }, 40ms, 100ms));
}

TEST(Process, CapturesOutputStatusEnvironmentDirectoryAndInput) {
    TempDir dir;
    setenv("SUPPORT_TEST_GONE", "1", 1);
    Process p;
    ASSERT_TRUE(p.Start(
        {"/bin/sh", "-c",
         "echo out; echo err >&2; echo \"$GREETING${SUPPORT_TEST_GONE-unset}\"; "
         "pwd; cat; exit 7"},
        {.env = {"GREETING=hi", "SUPPORT_TEST_GONE"}, .cwd = dir.path(), .input = "typed\n"}))
        << p.error();
    EXPECT_EQ(p.Wait(), 7);
    EXPECT_EQ(p.Output(), "out\nerr\nhiunset\n" + dir.path().string() + "\ntyped\n");
    EXPECT_FALSE(p.Running());
    unsetenv("SUPPORT_TEST_GONE");

    auto r =
        RunProgram({"/bin/sh", "-c", "echo to-file; kill -USR1 $$"}, {.output = dir / "out.txt"});
    EXPECT_EQ(r.status, 128 + SIGUSR1);
    EXPECT_EQ(r.output, "to-file\n");
    EXPECT_EQ(dir.Read("out.txt"), "to-file\n");
}

TEST(Process, ReportsAProgramThatCannotStart) {
    Process p;
    EXPECT_FALSE(p.Start({"/nonexistent/program"}));
    EXPECT_NE(p.error().find("/nonexistent/program"), std::string::npos);
    EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, -1);
}

TEST(Process, StopEndsAStubbornProcessAndEverythingItStarted) {
    TempDir dir;
    Process p;
    // The shell ignores SIGTERM and leaves a grandchild that would outlive it.
    ASSERT_TRUE(p.Start({"/bin/sh", "-c",
                         "trap '' TERM; sleep 300 & echo $! > " + (dir / "child").string() +
                             "; echo started; wait"}));
    ASSERT_TRUE(WaitUntil([&] { return p.Output() == "started\n"; }));
    EXPECT_EQ(p.Wait(50ms), -1);
    EXPECT_TRUE(p.Running());
    pid_t grandchild = std::stoi(dir.Read("child"));
    EXPECT_EQ(p.Stop(200ms), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return ::kill(grandchild, 0) != 0; }, 5s));
}

TEST(Process, IsKilledWhenItGoesOutOfScope) {
    pid_t pid;
    {
        Process p;
        ASSERT_TRUE(p.Start({"/bin/sleep", "300"}));
        pid = p.pid();
        Process moved = std::move(p);
        EXPECT_EQ(p.pid(), -1);
        EXPECT_TRUE(moved.Running());
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
