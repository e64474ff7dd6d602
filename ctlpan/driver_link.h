// The control panel's side of the cable host: finding a running lwcabled, its control
// requests (version word 2), the restart, the privilege test and the single-instance lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lwcable_control.h"
#include "lwcabled/client.h"

namespace lwpanel {

using lwcabled::Error;
using lwcabled::Result;
using lwcabled::Status;

// Where a host may serve: $LWCABLE_SOCKET when set (the user's explicit choice), otherwise the
// user-mode socket under $XDG_RUNTIME_DIR, then the system-mode socket.
std::vector<std::string> CandidateSockets();

// The first candidate with a host behind it. A socket nobody listens on is a host that is gone.
struct FoundHost {
    std::string socket_path;
};
enum class FindFailure {
    kNotLoaded,      // no host answers
    kInterfaceData,  // a candidate could not be examined
    kDetails,        // a candidate's path cannot be used for a socket
};
struct FindError {
    FindFailure failure = FindFailure::kNotLoaded;
    uint32_t code = 0;  // Win32 code for the last two
};
struct FindResult {
    std::optional<FoundHost> host;
    FindError error;
};
FindResult FindHost();
// The start-up message of a failed search, "(%s)" filled in.
std::string FindMessage(const FindError& error);

// One open control channel to the driver.
class DriverLink {
  public:
    Status Open(const std::string& socket_path);
    void Close() { conn_.reset(); }
    bool is_open() const { return conn_.has_value(); }
    const std::string& socket_path() const { return socket_path_; }

    Result<lwcable::DriverInfo> GetDriverInfo();
    Result<lwcable::CableInfo> GetCableInfo(uint32_t index);
    Status SetCableCount(uint32_t count);
    Status SetVolumeControl(uint32_t index, bool on);
    Status SetMsPerInt(uint32_t index, uint32_t ms);
    Status SetRange(uint32_t index, const lwcable::CableRange& range);
    Status SetFormatLimiting(uint32_t index, uint32_t mode);
    Status SetMaxInstances(uint32_t index, uint32_t count);

  private:
    Result<std::vector<std::byte>> Control(uint32_t code, std::span<const std::byte> input,
                                           uint32_t output_size);
    Status Set(uint32_t code, std::span<const std::byte> input);

    std::optional<lwcabled::Connection> conn_;
    std::string socket_path_;
};

// Asks the host at `socket_path` to stop and reload the driver; refused while streams are open.
Status RestartHost(const std::string& socket_path);

// The version this panel was made for: 4.04 beta 3.
bool IsExpectedVersion(const lwcable::DriverInfo& info);

// May this user change driver-wide settings? For a user-mode host its owner; for a
// system-mode host root or a member of the group the host serves (the socket's group with
// write access). The failure step names the message to show; kNotHeld fails silently.
enum class PrivilegeFailure { kNone, kToken, kLookup, kNotHeld };
struct PrivilegeResult {
    PrivilegeFailure failure = PrivilegeFailure::kNone;
    uint32_t code = 0;
    bool held() const { return failure == PrivilegeFailure::kNone; }
};
PrivilegeResult TestPrivilege(const std::string& socket_path);
// The rule itself, for a socket owned by `owner`:`group` with permission bits `mode`.
bool MayChangeDriver(uint32_t owner, uint32_t group, uint32_t mode, uint32_t uid,
                     const std::vector<uint32_t>& groups);

// The per-user single-instance lock standing for the instance mutex: a lock file of that name
// in the user's runtime folder, held until the process ends.
inline constexpr const char* kInstanceMutexName = "Loopwire 4.04 Instance Mutex";
enum class InstanceLock { kAcquired, kAlreadyRunning, kFailed };
InstanceLock AcquireInstanceLock(uint32_t* code);

// An edit's text as the panel reads it: at most 19 characters, an unsigned decimal number;
// anything after the digits other than spaces and tabs makes it invalid. No digits reads as 0.
std::optional<uint32_t> ParseEditNumber(std::string_view text);

}  // namespace lwpanel
