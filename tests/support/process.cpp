// Child processes for tests, through posix_spawn in a process group of their own.
#include "testsupport/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "testsupport/wait.h"

// Starts a child with its standard streams redirected to files, then polls, signals and reaps it
// through its process id. A positive pid_ means a child not yet reaped; once it is reaped or lost,
// pid_ turns to -1 and status_ holds the answer that later calls return. Wait does the
// non-blocking reaping, and Stop, Kill and Running build on it, so the check for an ended child
// comes before any signal. Output goes to files rather than pipes, so a child never blocks on an
// unread pipe and its text stays readable after it has ended.
extern char** environ;

namespace testsupport {

namespace {

// The child's environment: ours (or none) with the options' changes applied.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    if (!options.clean_env)
        for (char** e = environ; *e; ++e) {
            std::string_view line(*e);
            size_t eq = line.find('=');
            if (eq != std::string_view::npos)
                vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
        }
    // Changes apply in order, so the last one for a name wins. Only the first '=' splits: "A=b=c"
    // sets A to "b=c", and "A=" sets an empty value where "A" alone removes the variable.
    for (const std::string& change : options.env) {
        size_t eq = change.find('=');
        if (eq == std::string::npos)
            vars.erase(change);
        else
            vars[change.substr(0, eq)] = change.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// Sole owner of a descriptor, so every early return in Start closes what was opened; release()
// hands it on and leaves -1, which the destructor ignores.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

Process::~Process() { Kill(); }

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// this object.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      error_fd_(std::exchange(other.error_fd_, -1)),
      status_(other.status_),
      error_(std::move(other.error_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Must come before Reset, which forgets the pid without ending the child.
        Kill();
        Reset();
        pid_ = std::exchange(other.pid_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        error_fd_ = std::exchange(other.error_fd_, -1);
        status_ = other.status_;
        error_ = std::move(other.error_);
    }
    return *this;
}

void Process::Reset() noexcept {
    if (output_fd_ >= 0) ::close(output_fd_);
    if (error_fd_ >= 0) ::close(error_fd_);
    output_fd_ = -1;
    error_fd_ = -1;
    pid_ = -1;
    status_ = -1;
}

// An object can be started again: the earlier child is killed and its captured output dropped
// first.
bool Process::Start(std::vector<std::string> argv, ProcessOptions options) {
    Kill();
    Reset();
    error_.clear();
    if (argv.empty()) {
        error_ = "no program given";
        return false;
    }
    Fd out(options.output.empty()
               ? ::memfd_create("test-output", MFD_CLOEXEC)
               : ::open(options.output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd in(options.input.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                                : ::memfd_create("test-input", MFD_CLOEXEC));
    Fd err(options.separate_errors ? ::memfd_create("test-errors", MFD_CLOEXEC) : -1);
    if (out.get() < 0 || in.get() < 0 || (options.separate_errors && err.get() < 0)) {
        error_ = std::string("cannot open the child's standard files: ") + std::strerror(errno);
        return false;
    }
    if (!options.input.empty()) {
        // The write leaves the file offset at the end and the child inherits that offset, so
        // without the rewind it would read nothing.
        if (::write(in.get(), options.input.data(), options.input.size()) !=
                static_cast<ssize_t>(options.input.size()) ||
            ::lseek(in.get(), 0, SEEK_SET) != 0) {
            error_ = "cannot prepare the child's input";
            return false;
        }
    }
    std::vector<std::string> env = ChildEnvironment(options);
    std::vector<char*> args, envp;
    // These arrays only point into argv and env, so both vectors must stay alive and unchanged
    // until the spawn call returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    // Sharing one open file also shares its write position, so the two streams follow each other
    // instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, err.get() >= 0 ? err.get() : out.get(), 2);
    // The output file was opened before this, so a relative path for it counts from the parent's
    // directory, not from cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that stopping it also reaches whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    // A blocked signal mask and ignored signals would survive the exec; clearing both lets Stop's
    // SIGTERM reach a child even if the test program blocks or ignores it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Each attribute takes effect only with its flag. Group 0 makes the child's pid its group id,
    // which is why -pid_ addresses the whole group.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // A bare name is looked up in PATH, as a shell would.
    const bool bare = argv[0].find('/') == std::string::npos;
    int rc = bare ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data())
                  : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The spawn functions return the error number instead of setting errno.
    if (rc != 0) {
        error_ = argv[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    output_fd_ = out.release();
    error_fd_ = err.release();
    return true;
}

int Process::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    int status = 0;
    int wait_error = 0;
    // With a limit of 0ms this makes a single check without sleeping, which Stop, Kill and Running
    // rely on.
    bool ended = WaitUntil(
        [&] {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r < 0 && errno != EINTR) wait_error = errno;
            return r == pid_ || wait_error != 0;
        },
        limit, 5ms);
    // pid_ is kept, so the caller can wait again or stop the child.
    if (!ended) return -1;
    if (wait_error != 0) {
        // Reaped by someone else (or never ours): its status is lost, and its group id
        // may already belong to another process, so nothing is signalled.
        error_ =
            "cannot wait for process " + std::to_string(pid_) + ": " + std::strerror(wait_error);
        pid_ = -1;
        status_ = kLost;
        return status_;
    }
    // Whatever it left running in its group goes with it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return status_;
    // A child that has already ended keeps its own exit status and gets no SIGTERM.
    if (int now = Wait(0ms); now != -1) return now;
    ::kill(-pid_, SIGTERM);
    int status = Wait(grace);
    if (status != -1) return status;
    Kill();
    return status_;
}

void Process::Kill() {
    if (pid_ <= 0) return;
    // Only a child not yet reaped may be signalled: a reaped one's group id can be reused.
    if (Wait(0ms) != -1) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t r;
    // Blocking is fine here, as SIGKILL cannot be caught or ignored; only an interrupted wait is
    // repeated.
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        error_ = "cannot wait for process " + std::to_string(pid_) + ": " + std::strerror(errno);
        status_ = kLost;
    } else {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = -1;
}

// Not a pure query: finding the child ended also reaps it and stores its status.
bool Process::Running() { return pid_ > 0 && Wait(0ms) == -1; }

namespace {

// The whole of a memory or output file, whatever has been read of it before.
std::string ReadAll(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        // Reads at an explicit offset, because the descriptor shares its file position with the
        // child, and a plain read would move where the child writes next.
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace

std::string Process::Output() const { return ReadAll(output_fd_); }

std::string Process::ErrorOutput() const { return ReadAll(error_fd_); }

std::filesystem::path FindProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // For "/a:/b" the first pass takes "/a" and leaves "/b"; the last entry has no colon and
        // leaves nothing, which ends the loop.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        // Directories usually pass the X_OK test too, so they are ruled out separately.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate;
    }
    return {};
}

RunResult RunProgram(std::vector<std::string> argv, ProcessOptions options,
                     std::chrono::milliseconds limit) {
    Process p;
    RunResult r;
    if (!p.Start(std::move(argv), std::move(options))) {
        // A failed start is reported as status -1 with the reason in place of the output.
        r.output = p.error();
        return r;
    }
    r.status = p.Wait(limit);
    // On a timeout r.status stays -1, not the 137 that Kill records, so callers can tell it from a
    // child that was killed by a signal.
    if (r.status < 0) p.Kill();
    r.output = p.Output();
    r.errors = p.ErrorOutput();
    return r;
}

}  // namespace testsupport
