// IRQL, spin locks, critical regions, events and waits, and interlocked lists.
#include "Internal.h"

#include <cstdio>
#include <thread>

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks.
namespace {
// The IRQL simulated for each thread, starting at PASSIVE_LEVEL on every thread.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Spin locks this thread holds, in acquisition order. Used to catch recursive acquires, foreign
// releases and locks still held when a worker returns.
thread_local std::vector<PKSPIN_LOCK> t_heldLocks;
// Nesting count of KeEnterCriticalRegion on this thread.
thread_local int t_criticalDepth = 0;
// Starts at 1, so no thread tag is ever 0. A lock word of 0 means the lock is free.
std::atomic<ULONG_PTR> g_nextThreadTag{1};
thread_local ULONG_PTR t_threadTag = 0;
KSPIN_LOCK g_cancelLock = 0;

// Gives each thread a distinct tag on first use, which then becomes the lock word of any lock it
// holds.
ULONG_PTR ThreadTag() {
    if (t_threadTag == 0) {
        t_threadTag = g_nextThreadTag.fetch_add(1);
    }
    return t_threadTag;
}

bool Holds(PKSPIN_LOCK lock) {
    for (PKSPIN_LOCK held : t_heldLocks) {
        if (held == lock) {
            return true;
        }
    }
    return false;
}

// Takes the lock by swapping its word from 0 to this thread's tag. A recursive acquire is reported
// and skipped, since spinning on one's own lock would never end.
void Acquire(PKSPIN_LOCK lock, const char* routine) {
    if (Holds(lock)) {
        Report(Check::SpinLockMisuse,
               Format("%s: spin lock %p acquired again by the thread that holds it (deadlock)",
                      routine, static_cast<void*>(lock)));
        return;
    }
    ULONG_PTR expected = 0;
    const ULONG_PTR tag = ThreadTag();
    unsigned spins = 0;
    while (!__atomic_compare_exchange_n(lock, &expected, tag, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
        // A failed compare-exchange writes the current owner into expected, so it is reset to 0
        // for the next try.
        expected = 0;
        // After 64 failed tries, each further try yields the thread first.
        if (++spins > 64) {
            std::this_thread::yield();
        }
    }
    t_heldLocks.push_back(lock);
}

// A release by a thread that does not hold the lock is reported, and the lock word is left
// untouched.
void Release(PKSPIN_LOCK lock, const char* routine) {
    if (!Holds(lock)) {
        Report(Check::SpinLockMisuse, Format("%s: spin lock %p released by a thread that does "
                                             "not hold it",
                                             routine, static_cast<void*>(lock)));
        return;
    }
    for (auto it = t_heldLocks.begin(); it != t_heldLocks.end(); ++it) {
        if (*it == lock) {
            t_heldLocks.erase(it);
            break;
        }
    }
    // The list entry is removed first, then the word is cleared with release ordering so writes
    // made under the lock are seen by the next owner.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
} // namespace

KIRQL& Irql() {
    return t_irql;
}
unsigned HeldSpinLocks() {
    return static_cast<unsigned>(t_heldLocks.size());
}
// True only if this thread's own held list contains the cancel lock.
bool CancelLockHeldByMe() {
    return Holds(&g_cancelLock);
}
void ForceReleaseCancelLock() {
    Release(&g_cancelLock, "IoReleaseCancelSpinLock");
}
int& CriticalRegionDepth() {
    return t_criticalDepth;
}

// A single mutex and condition variable serve every event. Each waiter rechecks its own event
// after any wake-up.
std::mutex& DispatcherMutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& DispatcherCondition() {
    static std::condition_variable c;
    return c;
}

// A worker routine must leave the thread as it found it.
void CheckWorkerExit(PDRIVER_OBJECT driver, const char* what) {
    // Reports each piece of thread state a worker left behind and resets it, so later work on the
    // same thread starts at PASSIVE_LEVEL with no locks and no critical region.
    if (t_irql != PASSIVE_LEVEL) {
        Report(Check::IrqlNotRestored,
               Format("%s of %s returned at IRQL %u", what, DriverLabel(driver).c_str(), t_irql));
        t_irql = PASSIVE_LEVEL;
    }
    if (!t_heldLocks.empty()) {
        Report(Check::SpinLockMisuse,
               Format("%s of %s returned holding a spin lock", what, DriverLabel(driver).c_str()));
        // Clearing the list does not write to the lock words themselves.
        t_heldLocks.clear();
    }
    if (t_criticalDepth != 0) {
        Report(Check::IrqlNotRestored, Format("%s of %s returned inside a critical region", what,
                                              DriverLabel(driver).c_str()));
        t_criticalDepth = 0;
    }
}

} // namespace ksim::detail

using namespace ksim;
using namespace ksim::detail;

namespace ksim {

// Runs fn at the given IRQL on this thread, then puts back the IRQL it found.
void RunAtIrql(KIRQL irql, const std::function<void()>& fn) {
    KIRQL saved = t_irql;
    t_irql = irql;
    fn();
    t_irql = saved;
}

} // namespace ksim

// ---------------------------------------------------------------------------------------------
// Kernel routines.
KIRQL NTAPI KeGetCurrentIrql() {
    return t_irql;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    // Raising below the current level is reported, but the new level still takes effect.
    if (NewIrql < t_irql) {
        Report(Check::SpinLockMisuse,
               Format("KeRaiseIrql to %u below the current IRQL %u", NewIrql, t_irql));
    }
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    // Lowering above the current level is reported, but the new level still takes effect.
    if (NewIrql > t_irql) {
        Report(Check::SpinLockMisuse,
               Format("KeLowerIrql to %u above the current IRQL %u", NewIrql, t_irql));
    }
    t_irql = NewIrql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    if (t_irql > DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse, Format("KeAcquireSpinLock at IRQL %u", t_irql));
    }
    *OldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    Acquire(SpinLock, "KeAcquireSpinLock");
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (t_irql != DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse,
               Format("KeReleaseSpinLock(%p) at IRQL %u; a spin lock is held at DISPATCH_LEVEL",
                      static_cast<void*>(SpinLock), t_irql));
    }
    if (NewIrql > DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse, Format("KeReleaseSpinLock to IRQL %u", NewIrql));
    }
    // The lock is released before the IRQL drops to NewIrql.
    Release(SpinLock, "KeReleaseSpinLock");
    t_irql = NewIrql;
}

// Leaves the IRQL unchanged. The caller must already be at DISPATCH_LEVEL.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (t_irql != DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse,
               Format("KeAcquireSpinLockAtDpcLevel at IRQL %u (needs DISPATCH_LEVEL)", t_irql));
    }
    Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (t_irql != DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse,
               Format("KeReleaseSpinLockFromDpcLevel at IRQL %u (needs DISPATCH_LEVEL)", t_irql));
    }
    Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// The cancel lock is one shared spin lock, going through the same checks as any other.
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

// Only counts nesting and has no other effect on this thread.
VOID NTAPI KeEnterCriticalRegion() {
    if (t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh, Format("KeEnterCriticalRegion at IRQL %u", t_irql));
    }
    ++t_criticalDepth;
}

VOID NTAPI KeLeaveCriticalRegion() {
    // An unmatched leave is reported, and the depth stays at 0.
    if (t_criticalDepth == 0) {
        Report(Check::IrpMisuse, "KeLeaveCriticalRegion without KeEnterCriticalRegion");
        return;
    }
    --t_criticalDepth;
}

// Reports pageable code running above APC_LEVEL.
void KsimPagedCode(const char* file, int line) {
    if (t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("pageable code at %s:%d runs at IRQL %u", file, line, t_irql));
    }
}

// ---------------------------------------------------------------------------------------------
// Events and waits.
VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::lock_guard lock(DispatcherMutex());
    // The stored type later decides whether a satisfied wait resets the event.
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Initialized = 1;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

// Returns the previous state. Waiters are notified after the mutex is released. Every waiter
// wakes, but for a synchronization event only the first to retake the mutex consumes the signal
// and the rest wait again.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    if (t_irql > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("KeSetEvent at IRQL %u", t_irql));
    }
    LONG previous;
    {
        std::lock_guard lock(DispatcherMutex());
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    DispatcherCondition().notify_all();
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    std::lock_guard lock(DispatcherMutex());
    Event->Header.SignalState = 0;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    std::lock_guard lock(DispatcherMutex());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard lock(DispatcherMutex());
    return Event->Header.SignalState;
}

// Treats Object as an event. A zero time-out polls without blocking, a non-zero time-out waits up
// to that long, and no time-out waits indefinitely with a hang report.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    // Only a poll is allowed above APC_LEVEL.
    const bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    if (!poll && t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("KeWaitForSingleObject with a non-zero time-out at IRQL %u", t_irql));
    }
    auto* event = static_cast<PRKEVENT>(Object);
    std::unique_lock lock(DispatcherMutex());
    if (event->Header.Initialized != 1) {
        Report(Check::IrpMisuse, "KeWaitForSingleObject on an uninitialised event");
    }
    auto satisfied = [&] { return event->Header.SignalState != 0; };
    // Run under the mutex: a synchronization event resets here, so each signal satisfies only one
    // waiter. A notification event stays signalled.
    auto consume = [&] {
        if (event->Header.Type == SynchronizationEvent) {
            event->Header.SignalState = 0;
        }
        return STATUS_SUCCESS;
    };
    if (poll) {
        return satisfied() ? consume() : STATUS_TIMEOUT;
    }
    if (Timeout != nullptr) {
        // Negative: relative in 100 ns units; positive (absolute) is treated as relative to now.
        LONGLONG units = Timeout->QuadPart < 0 ? -Timeout->QuadPart : Timeout->QuadPart;
        // Dividing by 10 turns 100 ns units into microseconds: -10,000,000 gives 1,000,000 µs, or
        // 1 second.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(units / 10);
        if (!DispatcherCondition().wait_until(lock, until, satisfied)) {
            return STATUS_TIMEOUT;
        }
        return consume();
    }
    // Waits up to kHangReport first. If the event is still not set, the mutex is dropped while
    // reporting, then the wait goes on without a limit.
    if (!DispatcherCondition().wait_for(lock, kHangReport, satisfied)) {
        lock.unlock();
        Report(Check::Hang, Format("KeWaitForSingleObject without time-out has waited %lld s "
                                   "(thread of %s)",
                                   static_cast<long long>(kHangReport.count()),
                                   DriverLabel(Current().driver).c_str()));
        std::fprintf(stderr, "kernel stand-in: a wait without time-out seems to hang\n");
        lock.lock();
        DispatcherCondition().wait(lock, satisfied);
    }
    return consume();
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    if (t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh, Format("KeDelayExecutionThread at IRQL %u", t_irql));
    }
    // The interval's sign is ignored, and it is converted to microseconds as in
    // KeWaitForSingleObject.
    LONGLONG units = Interval->QuadPart < 0 ? -Interval->QuadPart : Interval->QuadPart;
    std::this_thread::sleep_for(std::chrono::microseconds(units / 10));
    return STATUS_SUCCESS;
}

VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    // Sleeps for the time instead of busy-waiting.
    std::this_thread::sleep_for(std::chrono::microseconds(MicroSeconds));
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // 100 ns units since 1601-01-01.
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The clock is read at microsecond precision and multiplied by 10, so the last digit of the
    // result is always 0.
    CurrentTime->QuadPart =
        kEpochDelta + std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10;
}

ULONGLONG NTAPI KeQueryInterruptTime() {
    // Uses steady_clock in 100 ns units, so its origin is steady_clock's own epoch.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10);
}

// ---------------------------------------------------------------------------------------------
// Interlocked lists.
PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock) {
    // Runs under the caller's spin lock, with the IRQL raised and then restored. Returns the old
    // first entry, or null if the list was empty.
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Returns the old last entry, or null if the list was empty.
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Returns null on an empty list. Otherwise it returns the unlinked head entry.
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}
