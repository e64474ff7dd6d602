// The control panel's side of the cable host.
#include "driver_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "win32_error.h"

namespace lwpanel {

namespace {

constexpr const char* kSystemSocket = "/run/lwcable/socket";

std::vector<std::byte> Words(std::initializer_list<uint32_t> words) {
    std::vector<std::byte> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) std::memcpy(out.data() + 4 * i++, &w, 4);
    return out;
}

Error SysError(int e, const std::string& what) {
    return Error{0, e, what + ": " + std::strerror(e)};
}

}  // namespace

std::vector<std::string> CandidateSockets() {
    if (const char* s = std::getenv("LWCABLE_SOCKET"); s && *s) return {s};
    std::vector<std::string> out;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        out.push_back(std::string(x) + "/lwcable/socket");
    out.push_back(kSystemSocket);
    return out;
}

FindResult FindHost() {
    FindResult r;
    for (const std::string& path : CandidateSockets()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            r.error = {FindFailure::kDetails, kErrorFilenameTooLong};
            return r;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            // A folder we may not search still holds a host; opening it reports the refusal.
            if (errno == EACCES) {
                r.host = FoundHost{path};
                return r;
            }
            r.error = {FindFailure::kInterfaceData, Win32FromErrno(errno)};
            return r;
        }
        if (!S_ISSOCK(st.st_mode)) continue;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            r.error = {FindFailure::kInterfaceData, Win32FromErrno(errno)};
            return r;
        }
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int e = errno;
        close(fd);
        if (rc != 0 && (e == ECONNREFUSED || e == ENOENT)) continue;  // left by a host that died
        r.host = FoundHost{path};
        return r;
    }
    r.error = {FindFailure::kNotLoaded, 0};
    return r;
}

std::string FindMessage(const FindError& error) {
    switch (error.failure) {
        case FindFailure::kNotLoaded:
            return "Driver not loaded";
        case FindFailure::kInterfaceData:
            return "Cannot get interface data (" + ErrorText(error.code) + ")";
        case FindFailure::kDetails:
            return "Cannot get interface details (" + ErrorText(error.code) + ")";
    }
    return "Driver not loaded";
}

Status DriverLink::Open(const std::string& socket_path) {
    auto c = lwcabled::Connection::Connect(socket_path);
    if (!c) return c.error();
    conn_.emplace(std::move(c.value()));
    socket_path_ = socket_path;
    return lwcabled::Ok{};
}

Result<std::vector<std::byte>> DriverLink::Control(uint32_t code, std::span<const std::byte> input,
                                                   uint32_t output_size) {
    if (!conn_) return SysError(EBADF, "the driver is not open");
    auto r = conn_->DeviceControl(code, input, output_size);
    if (!r) return r.error();
    if (static_cast<int32_t>(r->status) < 0)
        return Error{r->status, 0,
                     "the driver refused the request: " + lwcabled::StatusName(r->status)};
    return std::move(r->output);
}

Status DriverLink::Set(uint32_t code, std::span<const std::byte> input) {
    auto r = Control(code, input, 0);
    if (!r) return r.error();
    return lwcabled::Ok{};
}

Result<lwcable::DriverInfo> DriverLink::GetDriverInfo() {
    auto r = Control(lwcable::LPW_IOCTL_GET_DRIVER_INFO, Words({lwcable::kControlVersion}),
                     sizeof(lwcable::DriverInfo));
    if (!r) return r.error();
    if (r->size() < sizeof(lwcable::DriverInfo))
        return Error{0, EPROTO, "short driver information"};
    lwcable::DriverInfo info;
    std::memcpy(&info, r->data(), sizeof info);
    return info;
}

Result<lwcable::CableInfo> DriverLink::GetCableInfo(uint32_t index) {
    auto r = Control(lwcable::LPW_IOCTL_GET_CABLE_INFO, Words({lwcable::kControlVersion, index}),
                     sizeof(lwcable::CableInfo));
    if (!r) return r.error();
    if (r->size() < sizeof(lwcable::CableInfo)) return Error{0, EPROTO, "short cable information"};
    lwcable::CableInfo info;
    std::memcpy(&info, r->data(), sizeof info);
    return info;
}

Status DriverLink::SetCableCount(uint32_t count) {
    return Set(lwcable::LPW_IOCTL_SET_CABLE_COUNT, Words({lwcable::kControlVersion, count}));
}

Status DriverLink::SetVolumeControl(uint32_t index, bool on) {
    // The flag is one byte at offset 8; the request is padded to a whole word.
    return Set(lwcable::LPW_IOCTL_SET_VOLUME_CONTROL,
               Words({lwcable::kControlVersion, index, on ? 1u : 0u}));
}

Status DriverLink::SetMsPerInt(uint32_t index, uint32_t ms) {
    return Set(lwcable::LPW_IOCTL_SET_MS_PER_INT, Words({lwcable::kControlVersion, index, ms}));
}

Status DriverLink::SetRange(uint32_t index, const lwcable::CableRange& r) {
    return Set(lwcable::LPW_IOCTL_SET_RANGE,
               Words({lwcable::kControlVersion, index, r.MinRate, r.MaxRate, r.MinBits, r.MaxBits,
                      r.MinChannels, r.MaxChannels}));
}

Status DriverLink::SetFormatLimiting(uint32_t index, uint32_t mode) {
    return Set(lwcable::LPW_IOCTL_SET_FORMAT_LIMITING,
               Words({lwcable::kControlVersion, index, mode}));
}

Status DriverLink::SetMaxInstances(uint32_t index, uint32_t count) {
    return Set(lwcable::LPW_IOCTL_SET_MAX_INSTANCES,
               Words({lwcable::kControlVersion, index, count}));
}

Status RestartHost(const std::string& socket_path) {
    auto c = lwcabled::Connection::Connect(socket_path);
    if (!c) return c.error();
    return c->Restart(false);
}

bool IsExpectedVersion(const lwcable::DriverInfo& info) {
    return info.MajorVersion == 4 && info.MinorVersion == 4 && info.BetaNumber == 3 &&
           info.Reserved1 == 0;
}

bool MayChangeDriver(uint32_t owner, uint32_t group, uint32_t mode, uint32_t uid,
                     const std::vector<uint32_t>& groups) {
    if (uid == owner) return true;
    return (mode & S_IWGRP) && std::find(groups.begin(), groups.end(), group) != groups.end();
}

PrivilegeResult TestPrivilege(const std::string& socket_path) {
    PrivilegeResult r;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> ids(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 || (n > 0 && getgroups(n, ids.data()) < 0)) {
        r = {PrivilegeFailure::kToken, Win32FromErrno(errno)};
        return r;
    }
    std::vector<uint32_t> groups(ids.begin(), ids.end());
    groups.push_back(getegid());
    struct stat st;
    if (stat(socket_path.c_str(), &st) != 0) {
        r = {PrivilegeFailure::kLookup, Win32FromErrno(errno)};
        return r;
    }
    if (!MayChangeDriver(st.st_uid, st.st_gid, st.st_mode, geteuid(), groups))
        r = {PrivilegeFailure::kNotHeld, kErrorNotAllAssigned};
    return r;
}

InstanceLock AcquireInstanceLock(uint32_t* code) {
    *code = 0;
    std::string dir;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = x;
    } else {
        // No runtime folder: a private one of this user's under /tmp.
        dir = "/tmp/lwpanel-" + std::to_string(geteuid());
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *code = Win32FromErrno(errno);
            return InstanceLock::kFailed;
        }
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077) != 0) {
            *code = kErrorAccessDenied;
            return InstanceLock::kFailed;
        }
    }
    std::string path = dir + "/" + kInstanceMutexName;
    // Kept open for the life of the process: the lock goes when the process does.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *code = Win32FromErrno(errno);
        return InstanceLock::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return InstanceLock::kAlreadyRunning;
        *code = Win32FromErrno(e);
        return InstanceLock::kFailed;
    }
    return InstanceLock::kAcquired;
}

std::optional<uint32_t> ParseEditNumber(std::string_view text) {
    text = text.substr(0, 19);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    for (; i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\t') return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace lwpanel
