// Kernel services of the stand-in: IRQL bookkeeping, locks, pool, clock, timers and DPCs.
#include "portcls/kernel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local char t_thread_marker;

std::atomic<uint64_t> g_alloc_count{0};
std::atomic<uint64_t> g_fail_after{0};
std::atomic<uint64_t> g_fail_count{0};
std::atomic<int> g_resolution_requests{0};
std::atomic<uint64_t> g_virtual_time{0};
std::atomic<bool> g_clock_held{false};

}  // namespace

std::string NtStatusName(NTSTATUS status) {
    struct Name {
        NTSTATUS s;
        const char* n;
    };
    static const Name kNames[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
        {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_IMAGE_ALREADY_LOADED, "STATUS_IMAGE_ALREADY_LOADED"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
        {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
        {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY"},
    };
    for (const Name& n : kNames) {
        if (n.s == status) return n.n;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(status));
    return buf;
}

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
    *old_irql = t_irql;
    if (new_irql < t_irql) {
        std::fprintf(stderr, "portcls: KeRaiseIrql to a lower level\n");
        std::abort();
    }
    t_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) { t_irql = new_irql; }

void* KeGetCurrentThread() { return &t_thread_marker; }

void KeInitializeSpinLock(KSPIN_LOCK*) {}

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    lock->m.lock();
    return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql) {
    lock->m.unlock();
    KeLowerIrql(old_irql);
}

void KeInitializeMutex(KMUTEX*, ULONG) {}

NTSTATUS KeWaitForSingleObject(KMUTEX* mutex, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LONGLONG*) {
    if (t_irql != PASSIVE_LEVEL) {
        std::fprintf(stderr, "portcls: waiting for a mutex above PASSIVE_LEVEL\n");
        std::abort();
    }
    mutex->m.lock();
    return STATUS_SUCCESS;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN) {
    mutex->m.unlock();
    return 0;
}

LONG InterlockedIncrement(std::atomic<LONG>* v) { return ++*v; }
LONG InterlockedDecrement(std::atomic<LONG>* v) { return --*v; }

void* ExAllocatePoolWithTag(POOL_TYPE, size_t bytes, ULONG) {
    uint64_t n = g_alloc_count++;
    uint64_t count = g_fail_count.load();
    if (count != 0) {
        uint64_t after = g_fail_after.load();
        if (n >= after && n < after + count) return nullptr;
    }
    return std::calloc(1, bytes ? bytes : 1);
}

void ExFreePool(void* p) { std::free(p); }

void FailPoolAllocations(uint64_t after, uint64_t count) {
    g_fail_count = 0;
    g_fail_after = g_alloc_count.load() + after;
    g_fail_count = count;
}

ULONGLONG KeQueryInterruptTime() {
    if (uint64_t v = g_virtual_time.load()) return v;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
           static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

ULONG ExSetTimerResolution(ULONG desired_time, BOOLEAN set_resolution) {
    // The monotonic clock needs no raised resolution; the requests are counted for tests.
    if (set_resolution) {
        ++g_resolution_requests;
        return desired_time;
    }
    if (g_resolution_requests > 0) --g_resolution_requests;
    return 10000;
}

int TimerResolutionRequests() { return g_resolution_requests.load(); }

// ---------------------------------------------------------------- the clock thread
namespace {

struct TimerOrder {
    bool operator()(const KTIMER* a, const KTIMER* b) const {
        return a->due != b->due ? a->due < b->due : a < b;
    }
};

class ClockThread {
  public:
    static ClockThread& Get() {
        static ClockThread c;
        return c;
    }

    BOOLEAN Set(KTIMER* t, LONGLONG due_time, LONG period_ms, KDPC* dpc) {
        std::lock_guard<std::mutex> lock(m_);
        StartLocked();
        BOOLEAN was = t->queued;
        if (t->queued) queue_.erase(t);
        uint64_t now = KeQueryInterruptTime();
        t->due = due_time < 0 ? now + static_cast<uint64_t>(-due_time)
                              : std::max<uint64_t>(static_cast<uint64_t>(due_time), now);
        t->period = static_cast<uint32_t>(std::max<LONG>(period_ms, 0));
        if (dpc) t->dpc = dpc;
        t->queued = true;
        queue_.insert(t);
        cv_.notify_all();
        return was;
    }

    BOOLEAN Cancel(KTIMER* t) {
        std::lock_guard<std::mutex> lock(m_);
        BOOLEAN was = t->queued;
        if (t->queued) queue_.erase(t);
        t->queued = false;
        return was;
    }

    void Flush() {
        std::unique_lock<std::mutex> lock(m_);
        idle_.wait(lock, [&] { return running_ == 0; });
    }

    ClockStats Stats() {
        std::lock_guard<std::mutex> lock(m_);
        return stats_;
    }
    void ResetStats() {
        std::lock_guard<std::mutex> lock(m_);
        stats_ = {};
        stats_.priority = priority_;
    }

    ~ClockThread() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void StartLocked() {
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }

    // The clock paces every stream: on a busy machine a thread of ordinary
    // priority wakes up late and the cables run dry, so it asks for real-time
    // scheduling, or failing that a higher priority, where the user may have it.
    static ClockPriority RaisePriority() {
        // -1: no real-time class here; a priority of -1 would only be refused.
        const int max = sched_get_priority_max(SCHED_FIFO);
        if (max >= 1) {
            sched_param param{};
            param.sched_priority = std::min(10, max);
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
                return ClockPriority::kRealtime;
        }
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11) == 0)
            return ClockPriority::kRaised;
        return ClockPriority::kNormal;
    }

    void Run() {
        prctl(PR_SET_TIMERSLACK, 1UL);
        const ClockPriority priority = RaisePriority();
        KIRQL old;
        std::unique_lock<std::mutex> lock(m_);
        priority_ = priority;
        stats_.priority = priority_;
        while (!stop_) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (g_clock_held) {
                cv_.wait_for(lock, std::chrono::milliseconds(5));
                continue;
            }
            KTIMER* t = *queue_.begin();
            uint64_t now = KeQueryInterruptTime();
            if (t->due > now) {
                uint64_t wait = t->due - now;
                cv_.wait_for(lock, std::chrono::nanoseconds(wait * 100));
                continue;
            }
            queue_.erase(queue_.begin());
            uint64_t late = now - t->due;
            uint64_t period = static_cast<uint64_t>(t->period) * 10000;
            if (period) {
                uint64_t next = t->due + period;
                while (next <= now) next += period;
                t->due = next;
                queue_.insert(t);
            } else {
                t->queued = false;
            }
            ++stats_.dpcs;
            if (late > std::max<uint64_t>(period, 10000)) ++stats_.late_dpcs;
            stats_.max_late = std::max(stats_.max_late, late);
            t->fired++;
            if (late > t->max_late) t->max_late = late;
            KDPC* dpc = t->dpc;
            ++running_;
            lock.unlock();
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            if (dpc && dpc->routine) dpc->routine(dpc, dpc->context, nullptr, nullptr);
            KeLowerIrql(old);
            lock.lock();
            if (--running_ == 0) idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::set<KTIMER*, TimerOrder> queue_;
    std::thread thread_;
    int running_ = 0;
    bool stop_ = false;
    ClockPriority priority_ = ClockPriority::kNormal;
    ClockStats stats_;
};

}  // namespace

void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE) {
    timer->due = 0;
    timer->period = 0;
    timer->dpc = nullptr;
    timer->queued = false;
}

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    dpc->routine = routine;
    dpc->context = context;
}

BOOLEAN KeSetTimerEx(KTIMER* timer, LONGLONG due_time, LONG period_ms, KDPC* dpc) {
    return ClockThread::Get().Set(timer, due_time, period_ms, dpc);
}

BOOLEAN KeCancelTimer(KTIMER* timer) { return ClockThread::Get().Cancel(timer); }

void KeFlushQueuedDpcs() { ClockThread::Get().Flush(); }

ClockStats GetClockStats() { return ClockThread::Get().Stats(); }

const char* ClockPriorityName(ClockPriority priority) {
    switch (priority) {
        case ClockPriority::kRealtime:
            return "real-time";
        case ClockPriority::kRaised:
            return "raised";
        case ClockPriority::kNormal:
            break;
    }
    return "normal";
}

void SetInterruptTimeForTests(ULONGLONG time) { g_virtual_time = time; }
void HoldClockForTests(bool hold) { g_clock_held = hold; }

void RunTimerDpcForTests(KTIMER* timer) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (timer->dpc && timer->dpc->routine)
        timer->dpc->routine(timer->dpc, timer->dpc->context, nullptr, nullptr);
    KeLowerIrql(old);
}
void ResetClockStats() { ClockThread::Get().ResetStats(); }
