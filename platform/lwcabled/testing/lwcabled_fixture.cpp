// Starts and stops a private lwcabled for tests.
#include "lwcabled_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef LWCABLED_BINARY
#define LWCABLED_BINARY "lwcabled"
#endif

namespace lwcabled::testing {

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
    pid_t pid = fork();
    if (pid < 0) return Error{0, errno, "fork"};
    if (pid == 0) {
        // A test killed by its time limit takes its host with it instead of leaving it
        // running (and holding the test's output pipe open).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The child keeps the write end across exec.
        fcntl(pipefd[1], F_SETFD, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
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

int TestHost::Stop() {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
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
