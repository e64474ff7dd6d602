// Soak: one tellbox --headless serves call after call for a bounded time while
// the world around it fails: the simulated client is killed mid-call or
// restarts, the cable host is killed mid-prompt and restarted, other cable
// clients are killed mid-stream. Every call must end with the devices
// restored, tellbox must stop cleanly at the end (no thread hangs), and its
// descriptors, threads and memory must stay flat.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "attendant_call.h"

namespace attendant_e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeader = R"(user anna "Anna Andersen"
profile phone_mobile +49170333
wait attached 30
)";

// What the caller does in each kind of round.
constexpr const char* kCall = R"(call +49170333
expect log "Please enter your four digit P I N number.=>" 60
key 1357
expect log "Hello Anna Andersen.=>" 40
hangup
expect log "=>finished" 30
)";
constexpr const char* kCallThenWait = R"(call +49170333
expect log "Please enter your four digit P I N number.=>" 60
wait 120
)";
constexpr const char* kRestartMidCall = R"(call +49170333
expect log "Please enter your four digit P I N number.=>" 60
restart
wait attached 30
hangup
expect log "=>finished" 30
call +49170333
expect log "Please enter your four digit P I N number.=>" 60
key 1357
expect log "Hello Anna Andersen.=>" 40
hangup
expect log "=>finished" 30
)";
constexpr const char* kHostDies = R"(call +49170333
expect log "the call is ended" 60
wait status FINISHED 30
expect log "=>finished" 30
)";

enum class Round { kCall, kClientKilled, kClientRestarts, kHostKilled, kCableClientsKilled };
constexpr Round kRounds[] = {Round::kCall, Round::kClientKilled, Round::kClientRestarts,
                             Round::kHostKilled, Round::kCableClientsKilled};
const char* Name(Round r) {
    switch (r) {
        case Round::kCall:
            return "a plain call";
        case Round::kClientKilled:
            return "the client killed mid-call";
        case Round::kClientRestarts:
            return "the client restarting mid-call";
        case Round::kHostKilled:
            return "the cable host killed mid-prompt";
        case Round::kCableClientsKilled:
            return "other cable clients killed mid-stream";
    }
    return "?";
}

// What a process holds, from /proc.
struct Usage {
    int fds = 0;
    int threads = 0;
    long rss_kb = 0;
};
Usage Measure(pid_t pid) {
    Usage u;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* d = ::opendir((base + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++u.fds;
        ::closedir(d);
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
    }
    return u;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Soak : public AttendantCall {
  protected:
    // Runs one round's scenario with a fresh skypesim; `during` acts on the world.
    int RunRound(int number, const std::string& scenario,
                 const std::function<void(Process&)>& during) {
        const fs::path file = dir_ / ("round" + std::to_string(number) + ".scn");
        std::ofstream(file) << kHeader << scenario;
        Process sim;
        EXPECT_TRUE(
            sim.Start({SKYPESIM_BIN, "--name", "sim", "--record-dir", (dir_ / "rec").string(),
                       "--attendant-log", log_.string(), file.string()},
                      Options("skypesim.out")))
            << sim.error();
        if (during) during(sim);
        const int status = sim.Wait(240s);
        if (status == -1) sim.Kill();
        return status;
    }
    // Moves the round's log aside (tellbox opens the file for every write, so it
    // starts a new one) and keeps it whole in `log_all_`.
    std::string TakeLog(int number) {
        const fs::path kept = dir_ / ("log.round" + std::to_string(number));
        std::error_code ec;
        fs::rename(log_, kept, ec);
        std::string text = ReadFile(kept);
        log_all_ += text;
        return text;
    }
    std::string log_all_;
};

TEST_F(Soak, CallsSurviveKilledClientsRestartsAndAHostThatDies) {
    const char* env = std::getenv("TELLBOX_SOAK_SECONDS");
    const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 100;
    Set({"PIN=1357"});
    log_ = dir_ / "run" / "log" / "log(anna).txt";
    ASSERT_TRUE(tellbox_.Start({TELLBOX_BIN, "--headless", "--workdir", (dir_ / "run").string()},
                               Options("tellbox.out")))
        << tellbox_.error();
    const auto start = std::chrono::steady_clock::now();
    // What tellbox holds after the first round of each kind; later rounds of the
    // same kind must not hold more. Nor may a round of any kind hold more than the first
    // plain call left: between rounds tellbox is idle, and a round whose client is gone
    // leaves it holding less (no API connection), never more. So even the short run,
    // with about one round of each kind, compares every round with something.
    std::map<Round, Usage> first;
    Usage after_first_call;
    Usage last;
    int rounds = 0;
    for (; rounds < 5 || std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds);
         ++rounds) {
        const Round kind = kRounds[rounds % 5];
        SCOPED_TRACE(std::string("round ") + std::to_string(rounds) + ": " + Name(kind));
        int status = -1;
        switch (kind) {
            case Round::kCall:
                status = RunRound(rounds, kCall, {});
                break;
            case Round::kClientKilled:
                status = RunRound(rounds, kCallThenWait, [&](Process& sim) {
                    EXPECT_TRUE(WaitForText(log_, "Please enter your four digit P I N", 90s));
                    // The caller's client dies with the call up.
                    std::this_thread::sleep_for(500ms);
                    if (sim.pid() > 0) ::kill(sim.pid(), SIGKILL);
                });
                break;
            case Round::kClientRestarts:
                status = RunRound(rounds, kRestartMidCall, {});
                break;
            case Round::kHostKilled:
                status = RunRound(rounds, kHostDies, [&](Process&) {
                    EXPECT_TRUE(WaitForText(log_, "\ng_bPlaceCall = 0", 90s));
                    std::this_thread::sleep_for(1500ms);
                    if (host_->pid() > 0) ::kill(host_->pid(), SIGKILL);
                    std::this_thread::sleep_for(500ms);
                    auto back = host_->Restart();
                    EXPECT_TRUE(back.ok()) << back.error().message;
                });
                break;
            case Round::kCableClientsKilled: {
                std::vector<std::unique_ptr<Process>> recorders;
                status = RunRound(rounds, kCall, [&](Process&) {
                    for (const char* cable : {"1", "2"}) {
                        auto p = std::make_unique<Process>();
                        EXPECT_TRUE(
                            p->Start({LWCABLE_REC, "--cable", cable, "--seconds", "60",
                                      (dir_ / ("side" + std::string(cable) + ".wav")).string()},
                                     Options("rec.out")));
                        recorders.push_back(std::move(p));
                    }
                    EXPECT_TRUE(WaitForText(log_, "Please enter your four digit P I N", 90s));
                    for (auto& p : recorders)
                        if (p->pid() > 0) ::kill(p->pid(), SIGKILL);
                });
                break;
            }
        }
        if (kind != Round::kClientKilled) {
            EXPECT_EQ(status, 0) << ReadFile(dir_ / "skypesim.out") << "\ntellbox:\n"
                                 << ReadFile(dir_ / "tellbox.out");
        }
        // Every call answered in the round has ended with the devices restored.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                const std::string text = ReadFile(log_);
                return Count(text, "\n=>answer call") == Count(text, "\n=>finished") &&
                       Count(text, "\n=>finished") == Count(text, "Restore audio-in/out device");
            },
            60s))
            << ReadFile(log_);
        const std::string text = TakeLog(rounds);
        EXPECT_GE(Count(text, "\n=>finished"), 1u) << text;
        if (kind == Round::kHostKilled) {
            EXPECT_NE(text.find("the call is ended"), std::string::npos) << text;
        }
        last = Measure(tellbox_.pid());
        auto flat = [&](const Usage& base, const char* against) {
            EXPECT_LE(last.fds, base.fds + 2) << "descriptors grew since " << against;
            EXPECT_LE(last.threads, base.threads + 1) << "threads grew since " << against;
#ifndef __SANITIZE_ADDRESS__
            // Under AddressSanitizer freed memory waits in its quarantine (up to 256 MB),
            // so the resident size grows without a leak; LeakSanitizer checks leaks there.
            EXPECT_LE(last.rss_kb, base.rss_kb + base.rss_kb / 4 + 16 * 1024)
                << "memory grew since " << against;
#endif
        };
        if (rounds == 0)
            after_first_call = last;
        else
            flat(after_first_call, "the first plain call");
        if (auto [it, fresh] = first.emplace(kind, last); !fresh)
            flat(it->second, "the first round of this kind");
        std::printf(
            "soak: round %d (%s) done at %lld s: tellbox %d descriptors, %d threads, %ld kB\n",
            rounds, Name(kind),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()),
            last.fds, last.threads, last.rss_kb);
        std::fflush(stdout);
        if (HasFailure()) break;
    }
    // No thread hangs: the engine stops within the time tellbox gives it.
    EXPECT_EQ(tellbox_.Stop(30s), 0) << ReadFile(dir_ / "tellbox.out");
    EXPECT_EQ(Count(log_all_, "\n=>answer call"), Count(log_all_, "\n=>finished"));
    std::printf("soak: %d rounds in %lld s\n", rounds,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
}

}  // namespace
}  // namespace attendant_e2e
