// The attendant's end of the Skype desktop API: the hidden API window and its
// thread, discovery, sending commands and waiting for replies, text conversions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skype/shared_state.h"

using SkypeWnd = std::uint64_t;  // a window (API endpoint) handle; 0 = null

// Window messages handled by ApiWindowProc besides the two registered ones.
inline constexpr unsigned WM_DESTROY = 0x0002;
inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_COPYDATA = 0x004A;

struct COPYDATASTRUCT {
    std::uintptr_t dwData;
    std::uint32_t cbData;  // bytes at lpData, terminating NUL included
    const void* lpData;
};

extern std::atomic<SkypeWnd> g_hSkypeApiWnd;  // Skype's API window; 0 while not attached
extern std::atomic<SkypeWnd> g_hApiWnd;       // our hidden API window; 0 when destroyed
extern std::atomic<int> g_hApiInstance;       // pidfd of this process; -1 when closed
extern SharedText<63> g_szApiClassName;       // "Skype-API-Test-<uuid>"
extern std::atomic<unsigned> g_uMsgApiAttach;
extern std::atomic<unsigned> g_uMsgApiDiscover;
extern SharedFlag g_bApiThreadRunning;
extern SharedFlag g_bReplyArrived;  // initial 1

// Thread bodies. SkypeApiThread returns when discovery failed or StopSkypeApi()
// was called; DiscoverThread is started by it.
void SkypeApiThread();
void DiscoverThread();
std::intptr_t ApiWindowProc(SkypeWnd window, unsigned message, std::uintptr_t wParam,
                            std::intptr_t lParam);

// command: text in the local code page. True when delivered or nothing had to be
// sent; false when Skype's window refused it (then the program is not attached).
bool SendSkypeCommand(const char* command);
// SendSkypeCommand, then wait until a reply has been handled. 1 when it was; 0 when
// nothing was sent, the send failed, Skype went away or no reply came in time.
int SendSkypeCommandWait(const char* command);
// printf-style helpers over the two above.
bool SendSkypeCommandF(const char* format, ...) __attribute__((format(printf, 1, 2)));
int SendSkypeCommandWaitF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Local (Big5) code page <-> UTF-8. Characters the target cannot hold become '?';
// nullopt on failure (then nothing is sent or parsed).
std::optional<std::string> Utf8FromLocal(std::string_view text);
std::optional<std::string> LocalFromUtf8(std::string_view text);

// The discovery thread's work after a successful discover broadcast: the
// Skype-side start-up and the call supervisor. Register it before starting
// SkypeApiThread; until one is registered the thread just waits for StopSkypeApi.
void RegisterCallSupervisor(void (*supervisor)());
// Asks both threads to end (shutdown and tests); a registered supervisor must
// return soon after SkypeApiStopping() becomes true.
void StopSkypeApi();
bool SkypeApiStopping();
// How long SendSkypeCommandWait waits for a reply (default 10 s).
void SetSkypeReplyTimeout(std::chrono::milliseconds timeout);
