// The hidden API window over the platform's seqpacket transport: discovery,
// attach statuses, received texts handed to the parser, commands sent to Skype.
#include "skype/skype_api.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/event.h"
#include "diaglog/diaglog.h"
#include "skype/skype_parser.h"
#include "skypeapi/skypeapi.h"

std::atomic<SkypeWnd> g_hSkypeApiWnd{0};
std::atomic<SkypeWnd> g_hApiWnd{0};
std::atomic<int> g_hApiInstance{-1};
SharedText<63> g_szApiClassName;
std::atomic<unsigned> g_uMsgApiAttach{0};
std::atomic<unsigned> g_uMsgApiDiscover{0};
SharedFlag g_bApiThreadRunning{0};
SharedFlag g_bReplyArrived{1};

namespace {

std::mutex g_api_mutex;  // guards the four below
std::shared_ptr<skypeapi::Endpoint> g_endpoint;
std::shared_ptr<common::Event> g_hApiThreadDone;  // manual-reset
void (*g_supervisor)() = nullptr;
std::chrono::milliseconds g_reply_timeout{10000};

std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
std::atomic<bool> g_stopping{false};

std::shared_ptr<skypeapi::Endpoint> CurrentEndpoint() {
    std::lock_guard lock(g_api_mutex);
    return g_endpoint;
}

// Registered window messages get ids in the range the system uses for them.
unsigned RegisterWindowMessage(std::string_view name) {
    if (name == "SkypeControlAPIAttach") return 0xC1A0;
    if (name == "SkypeControlAPIDiscover") return 0xC1A1;
    return 0;
}

void ForgetSkypeWindow(SkypeWnd window) {
    if (g_hSkypeApiWnd.compare_exchange_strong(window, 0)) {
        std::printf("!!! Disconnected\n");
        std::fflush(stdout);
    }
}

int BroadcastDiscover() {
    auto ep = CurrentEndpoint();
    if (!ep) return 0;
    return ep->Broadcast(skypeapi::Kind::kDiscover, 0, {}) >= 0 ? 1 : 0;
}

std::int64_t DispatchMessage(const skypeapi::Message& m) {
    SkypeWnd self = g_hApiWnd;
    switch (m.kind) {
        case skypeapi::Kind::kCopyData: {
            COPYDATASTRUCT cds{m.value, static_cast<std::uint32_t>(m.payload.size()),
                               m.payload.data()};
            return ApiWindowProc(self, WM_COPYDATA, m.from, reinterpret_cast<std::intptr_t>(&cds));
        }
        case skypeapi::Kind::kAttach:
            return ApiWindowProc(self, g_uMsgApiAttach, m.from, m.value);
        case skypeapi::Kind::kDiscover:
            return ApiWindowProc(self, g_uMsgApiDiscover, m.from, 0);
        default:
            return 0;
    }
}

enum class SendOutcome { kSent, kNothingSent, kRefused };

SendOutcome Send(const char* command) {
    g_bReplyArrived = 0;
    SkypeWnd window = g_hSkypeApiWnd;
    if (window == 0) return SendOutcome::kNothingSent;
    auto utf8 = Utf8FromLocal(command ? command : "");
    if (!utf8 || utf8->empty()) return SendOutcome::kNothingSent;
    utf8->push_back('\0');
    auto ep = CurrentEndpoint();
    if (!ep || ep->Send(window, skypeapi::Kind::kCopyData, 0, *utf8) == 0) {
        ForgetSkypeWindow(window);
        return SendOutcome::kRefused;
    }
    return SendOutcome::kSent;
}

std::string Format(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

}  // namespace

std::intptr_t ApiWindowProc(SkypeWnd window, unsigned message, std::uintptr_t wParam,
                            std::intptr_t lParam) {
    if (message == WM_DESTROY) {
        g_hApiWnd = 0;
        if (auto ep = CurrentEndpoint()) ep->Quit();
        return 0;
    }
    if (message == WM_CLOSE) {  // what the default procedure does: destroy the window
        return ApiWindowProc(window, WM_DESTROY, 0, 0);
    }
    if (message == WM_COPYDATA) {
        if (wParam == 0 || wParam != g_hSkypeApiWnd) return 0;
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        auto* data = static_cast<const char*>(cds->lpData);
        std::string_view utf8(data, strnlen(data, cds->cbData));
        auto local = LocalFromUtf8(utf8);
        if (!local) return 1;  // the reason is already on standard error
        ParseSkypeMessage(local->c_str());
        return 1;
    }
    if (message != 0 && message == g_uMsgApiAttach) {
        switch (lParam) {
            case 0:
                g_hSkypeApiWnd = wParam;
                break;
            case 2:
                WriteLog("!!! Connection refused\n");
                break;
            case 3:
                WriteLog("!!! Skype API not available\n");
                break;
            case 0x8001:
                WriteLog("\nSkype available now... \n");
                BroadcastDiscover();
                break;
            default:
                break;
        }
        return 1;
    }
    return 0;
}

void DiscoverThread() {
    if (BroadcastDiscover() != 0) {
        void (*supervisor)();
        {
            std::lock_guard lock(g_api_mutex);
            supervisor = g_supervisor;
        }
        if (supervisor != nullptr) {
            supervisor();
        } else {
            std::unique_lock lock(g_stop_mutex);
            g_stop_cv.wait(lock, [] { return g_stopping.load(); });
        }
        // Only a stop request brings the supervisor back; the loop may be gone already.
    }
    if (auto ep = CurrentEndpoint()) ep->Post([] { ApiWindowProc(g_hApiWnd, WM_CLOSE, 0, 0); });
    std::shared_ptr<common::Event> done;
    {
        std::lock_guard lock(g_api_mutex);
        done = g_hApiThreadDone;
    }
    if (done) done->Set();
    g_bApiThreadRunning = 0;
}

void SkypeApiThread() {
    g_hSkypeApiWnd = 0;
    g_bApiThreadRunning = 1;
    g_uMsgApiAttach = RegisterWindowMessage("SkypeControlAPIAttach");
    g_uMsgApiDiscover = RegisterWindowMessage("SkypeControlAPIDiscover");
    if (g_uMsgApiAttach == 0 || g_uMsgApiDiscover == 0) return;

    uuid_t uuid;
    uuid_generate(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    int instance = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (instance < 0) return;
    g_hApiInstance = instance;
    g_szApiClassName.Set(std::string("Skype-API-Test-") + text);

    auto made = skypeapi::Endpoint::Create(skypeapi::Role::kApplication, g_szApiClassName.Get());
    if (made) {
        std::shared_ptr<skypeapi::Endpoint> ep = std::move(*made);
        static std::atomic<SkypeWnd> next_window{0x10000};
        g_hApiWnd = ++next_window;
        auto done = std::make_shared<common::Event>(true);
        {
            std::lock_guard lock(g_api_mutex);
            g_endpoint = ep;
            g_hApiThreadDone = done;
        }
        // Skype's window is gone with its connection: sends to it could only fail.
        ep->SetOnClosed([](skypeapi::PeerId peer) { ForgetSkypeWindow(peer); });
        ep->SetOnTrouble([](const std::string& what) { WriteLog(("!!! " + what + "\n").c_str()); });
        std::thread discover(DiscoverThread);
        ep->Run(DispatchMessage);
        done->Wait(-1);
        discover.join();
        std::lock_guard lock(g_api_mutex);
        g_hApiThreadDone.reset();
        g_endpoint.reset();
    }
    g_hApiWnd = 0;
    g_hSkypeApiWnd = 0;
    ::close(g_hApiInstance.exchange(-1));
    g_stopping = false;  // the thread may be started again
}

bool SendSkypeCommand(const char* command) { return Send(command) != SendOutcome::kRefused; }

int SendSkypeCommandWait(const char* command) {
    if (Send(command) != SendOutcome::kSent) return 0;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(g_api_mutex);
        timeout = g_reply_timeout;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!g_bReplyArrived) {
        SkypeWnd window = g_hSkypeApiWnd;
        auto ep = CurrentEndpoint();
        if (window == 0 || g_stopping) return 0;
        if (!ep || !ep->IsConnected(window)) {  // Skype closed during the wait
            ForgetSkypeWindow(window);
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            WriteLogFormat("!!! No reply from Skype to: %s\n", command);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

bool SendSkypeCommandF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string command = Format(format, args);
    va_end(args);
    return SendSkypeCommand(command.c_str());
}

int SendSkypeCommandWaitF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string command = Format(format, args);
    va_end(args);
    return SendSkypeCommandWait(command.c_str());
}

void RegisterCallSupervisor(void (*supervisor)()) {
    std::lock_guard lock(g_api_mutex);
    g_supervisor = supervisor;
}

void StopSkypeApi() {
    {
        std::lock_guard lock(g_stop_mutex);
        g_stopping = true;
    }
    g_stop_cv.notify_all();
}

bool SkypeApiStopping() { return g_stopping; }

void SetSkypeReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(g_api_mutex);
    g_reply_timeout = timeout;
}
