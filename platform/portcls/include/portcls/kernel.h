// User-mode stand-in of the kernel services the cable driver uses: statuses, IRQL
// bookkeeping, spin locks, mutexes, pool memory, interrupt time, timers and DPCs, registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

using NTSTATUS = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using BOOLEAN = uint8_t;
using KIRQL = uint8_t;
using ACCESS_MASK = uint32_t;
using HANDLE = void*;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

constexpr NTSTATUS NtStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = NtStatus(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
constexpr NTSTATUS STATUS_IMAGE_ALREADY_LOADED = NtStatus(0xC000010E);
constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
constexpr NTSTATUS STATUS_NO_MATCH = NtStatus(0xC0000272);
constexpr NTSTATUS STATUS_NOT_FOUND = NtStatus(0xC0000225);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NtStatus(0xC00000A3);

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Name of a status ("STATUS_INVALID_PARAMETER"), or its hexadecimal value.
std::string NtStatusName(NTSTATUS status);

// IRQL bookkeeping (per thread). Blocking waits are refused above PASSIVE_LEVEL.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL DISPATCH_LEVEL = 2;
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);
void KeLowerIrql(KIRQL new_irql);
// The current thread object; unique per thread.
void* KeGetCurrentThread();

struct KSPIN_LOCK {
    std::mutex m;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql);

// A kernel mutex: recursive for its owning thread, waited for at PASSIVE_LEVEL only.
struct KMUTEX {
    std::recursive_mutex m;
};
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0 };
void KeInitializeMutex(KMUTEX* mutex, ULONG level);
NTSTATUS KeWaitForSingleObject(KMUTEX* mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, const LONGLONG* timeout);
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);

LONG InterlockedIncrement(std::atomic<LONG>* v);
LONG InterlockedDecrement(std::atomic<LONG>* v);

// Pool memory. Allocation can be made to fail for tests (see FailPoolAllocations).
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePool(void* p);
// Test hook: the next `after` allocations succeed, then `count` fail (count 0 disables).
void FailPoolAllocations(uint64_t after, uint64_t count);

// Objects placed in pool memory: `new (NonPagedPool, tag) T(...)` yields null on failure.
struct PoolObject {
    static void* operator new(size_t bytes, POOL_TYPE type, ULONG tag) noexcept {
        return ExAllocatePoolWithTag(type, bytes, tag);
    }
    static void operator delete(void* p) { ExFreePool(p); }
    static void operator delete(void* p, POOL_TYPE, ULONG) { ExFreePool(p); }
};

// System interrupt time: 100 ns units of the monotonic clock.
ULONGLONG KeQueryInterruptTime();
// Returns the resolution in force (100 ns); records the request for tests.
ULONG ExSetTimerResolution(ULONG desired_time, BOOLEAN set_resolution);
// Number of outstanding raised-resolution requests (tests).
int TimerResolutionRequests();

// Timers and DPCs, run by one clock thread on the monotonic clock at DISPATCH_LEVEL.
struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* arg1, void* arg2);
struct KDPC {
    PKDEFERRED_ROUTINE routine = nullptr;
    void* context = nullptr;
};
struct KTIMER {
    uint64_t due = 0;     // interrupt time of the next expiry
    uint32_t period = 0;  // ms, 0 = one-shot
    KDPC* dpc = nullptr;
    bool queued = false;
    uint64_t generation = 0;
    // Lateness statistics of this timer's DPCs (100 ns units), for benchmarks.
    std::atomic<uint64_t> fired{0};
    std::atomic<uint64_t> max_late{0};
};
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type);
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
// due_time < 0: relative, in 100 ns units. Returns whether the timer was already queued.
BOOLEAN KeSetTimerEx(KTIMER* timer, LONGLONG due_time, LONG period_ms, KDPC* dpc);
BOOLEAN KeCancelTimer(KTIMER* timer);
// Waits until no DPC is running (call after KeCancelTimer before freeing its object).
void KeFlushQueuedDpcs();
// How the clock thread is scheduled: real-time (SCHED_FIFO), at a raised
// priority (nice -11), or as an ordinary thread when neither is allowed.
enum class ClockPriority { kNormal, kRaised, kRealtime };
const char* ClockPriorityName(ClockPriority priority);

// Late-tick statistics over all timers since the last reset (100 ns units).
struct ClockStats {
    uint64_t dpcs = 0;
    uint64_t late_dpcs = 0;  // started more than one period after their due time
    uint64_t max_late = 0;   // 100 ns units
    ClockPriority priority = ClockPriority::kNormal;
};
ClockStats GetClockStats();
void ResetClockStats();
// Tests: a virtual interrupt time (0 = the monotonic clock again), and a held clock thread
// whose DPCs run only when a test runs them.
void SetInterruptTimeForTests(ULONGLONG time);
void HoldClockForTests(bool hold);
void RunTimerDpcForTests(KTIMER* timer);

// Registry: one in-memory tree of keys ("\Registry\Machine\Software\..."; names are
// case-insensitive), persisted by the host (see portcls/registry_store.h).
constexpr ULONG REG_DWORD = 4;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
enum KEY_VALUE_INFORMATION_CLASS { KeyValuePartialInformation = 2 };
NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, const std::string& path);
// Fails with STATUS_OBJECT_NAME_NOT_FOUND when the parent key does not exist.
NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, const std::string& path);
NTSTATUS ZwQueryValueKey(HANDLE key, const std::string& name, KEY_VALUE_INFORMATION_CLASS cls,
                         void* info, ULONG length, ULONG* result_length);
NTSTATUS ZwSetValueKey(HANDLE key, const std::string& name, ULONG type, const void* data,
                       ULONG size);
NTSTATUS ZwClose(HANDLE key);
