// Starts and stops a private lwcabled for tests.
#include "lwcabled_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifndef LWCABLED_BINARY
#define LWCABLED_BINARY "lwcabled"
#endif

namespace lwcabled::testing {

namespace {

// Hosts die with their test process (PR_SET_PDEATHSIG), but that signal fires
// when the *thread* that forked the child ends, and tests restart hosts from
// short-lived threads. So every host is forked by one thread that lives as
// long as the process.
class Forker {
  public:
    // Never destroyed: its thread must outlive every host it started.
    static Forker& Get() {
        static Forker* forker = new Forker;
        return *forker;
    }

    // Runs in_child in the new process (it must exec or _exit); returns the pid
    // or -1 with errno set.
    pid_t Fork(const std::function<void()>& in_child) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return job_ == nullptr; });
        job_ = &in_child;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_; });
        const pid_t pid = pid_;
        const int error = error_;
        job_ = nullptr;
        done_ = false;
        changed_.notify_all();
        errno = error;
        return pid;
    }

  private:
    Forker() {
        std::thread([this] { Run(); }).detach();
    }

    void Run() {
        std::unique_lock lock(m_);
        for (;;) {
            changed_.wait(lock, [&] { return job_ != nullptr && !done_; });
            pid_ = fork();
            if (pid_ == 0) {
                (*job_)();
                _exit(127);
            }
            error_ = errno;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;  // the request being served
    bool done_ = false;                           // pid_ holds its answer
    pid_t pid_ = -1;
    int error_ = 0;
};

}  // namespace

std::string HostBinary() {
    if (const char* p = std::getenv("LWCABLED"); p && *p) return p;
    return LWCABLED_BINARY;
}

Result<std::unique_ptr<TestHost>> TestHost::Start(const HostOptions& options) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lwcabled-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return Error{0, errno, std::string("mkdtemp: ") + std::strerror(errno)};
    std::unique_ptr<TestHost> h(new TestHost);
    h->options_ = options;
    h->dir_ = buf.data();
    h->runtime_dir_ = h->dir_ + "/run";
    h->state_dir_ = h->dir_ + "/state";
    h->socket_path_ = h->runtime_dir_ + "/lwcable/socket";
    Status s = h->Launch();
    if (!s) return s.error();
    return h;
}

Status TestHost::Launch() {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return Error{0, errno, "pipe"};
    std::vector<std::string> args = {HostBinary(),
                                     "--runtime-dir",
                                     runtime_dir_,
                                     "--state-dir",
                                     state_dir_,
                                     "--cables",
                                     std::to_string(options_.cables),
                                     "--ready-fd",
                                     std::to_string(pipefd[1])};
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int ready_fd = pipefd[1];
    pid_t pid = Forker::Get().Fork([&] {
        // A test killed by its time limit takes its host with it instead of leaving it
        // running (and holding the test's output pipe open).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The child keeps the write end across exec.
        fcntl(ready_fd, F_SETFD, 0);
        execv(argv[0], argv.data());
    });
    if (pid < 0) {
        const int error = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        return Error{0, error, "fork"};
    }
    close(pipefd[1]);
    pid_ = pid;
    char line[16] = {};
    pollfd p{pipefd[0], POLLIN, 0};
    ssize_t n = 0;
    if (poll(&p, 1, 10000) > 0) n = read(pipefd[0], line, sizeof line - 1);
    close(pipefd[0]);
    if (n <= 0 || std::strncmp(line, "ready", 5) != 0) {
        int status = Stop();
        return Error{0, 0,
                     "lwcabled did not become ready (" + HostBinary() + ", status " +
                         std::to_string(status) + ")"};
    }
    return Ok{};
}

int TestHost::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + grace;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
        // A host that ignores the request would hold the test (and its output) for ever.
        std::fprintf(stderr, "lwcabled (pid %d) did not stop within %lld ms of SIGTERM: killed\n",
                     static_cast<int>(pid_), static_cast<long long>(grace.count()));
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    return status;
}

Status TestHost::Restart() {
    Stop();
    return Launch();
}

std::vector<std::string> TestHost::Environment() const {
    return {"LWCABLE_SOCKET=" + socket_path_, "XDG_RUNTIME_DIR=" + runtime_dir_};
}

TestHost::~TestHost() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace lwcabled::testing
