// The shared test helpers against real directories and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

    r = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 2"}, {.separate_errors = true});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.errors, "err\n");
}

TEST(Process, ReportsAProgramThatCannotStart) {
    Process p;
    EXPECT_FALSE(p.Start({"/nonexistent/program"}));
    EXPECT_NE(p.error().find("/nonexistent/program"), std::string::npos);
    EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, -1);
    EXPECT_EQ(RunProgram({"no-such-program-anywhere"}).status, -1);
}

TEST(Process, FindsABareNameInPath) {
    auto r = RunProgram({"sh", "-c", "echo found"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "found\n");
    TempDir dir;
    dir.Write("bin/tool", "");
    dir.Write("bin/sub/.keep", "");
    fs::permissions(dir / "bin/tool", fs::perms::owner_all);
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ("/nonexistent:" + (dir / "bin").string()).c_str(), 1);
    EXPECT_EQ(FindProgram("tool"), dir / "bin/tool");
    EXPECT_EQ(FindProgram("sub"), fs::path());  // a folder is no program
    EXPECT_EQ(FindProgram("no-such-program-anywhere"), fs::path());
    setenv("PATH", saved.c_str(), 1);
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

// Running, not a zombie waiting for a parent that is gone to reap it.
bool Alive(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(Process, AChildReapedElsewhereIsReportedAndItsGroupLeftAlone) {
    TempDir dir;
    // The leader leaves a member of its group behind and ends; the test reaps it itself, as
    // a stray waitpid(-1) or SIGCHLD handler would.
    for (const std::string how : {"Wait", "Stop", "Kill"}) {
        SCOPED_TRACE(how);
        Process p;
        ASSERT_TRUE(p.Start(
            {"/bin/sh", "-c", "sleep 300 & echo $! > " + (dir / "member").string() + "; exit 3"}));
        int status = 0;
        ASSERT_EQ(::waitpid(p.pid(), &status, 0), p.pid());
        ASSERT_EQ(WEXITSTATUS(status), 3);
        pid_t member = std::stoi(dir.Read("member"));
        if (how == "Kill") {
            p.Kill();
            EXPECT_EQ(p.Wait(0ms), Process::kLost);
        } else {
            EXPECT_EQ(how == "Stop" ? p.Stop(100ms) : p.Wait(100ms), Process::kLost);
        }
        EXPECT_NE(p.error().find("cannot wait"), std::string::npos) << p.error();
        EXPECT_FALSE(p.Running());
        p.Kill();
        // Still alive a while later: nothing was sent to the group of a process that was not
        // ours to reap (a signal takes a moment to land).
        EXPECT_FALSE(WaitUntil([&] { return !Alive(member); }, 200ms));
        ::kill(member, SIGKILL);
    }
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
