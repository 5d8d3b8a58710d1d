// Executive and kernel services: verifier reports, driver context, low-resource simulation,
// IRQL, spin locks, events and waits, pool, strings, work queues.
#include "Internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// Verifier records.
namespace {
// Every Report appends here until TakeViolations swaps the list out. Access is guarded by
// g_violationMutex.
std::mutex g_violationMutex;
std::vector<Violation> g_violations;
} // namespace

// Echoes to stderr only when the KSIM_TRACE environment variable is set. The violation is always
// recorded.
void Report(Check check, std::string message) {
    if (std::getenv("KSIM_TRACE") != nullptr) {
        std::fprintf(stderr, "kernel verifier: %s: %s\n", CheckName(check), message.c_str());
    }
    std::lock_guard lock(g_violationMutex);
    g_violations.push_back({check, std::move(message)});
}

// Output longer than 1023 characters is cut short by vsnprintf, which still terminates the buffer.
std::string Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Each character at or above 0x80 becomes '?', so L"Über" gives "?ber".
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += (c < 0x80) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string DriverLabel(PDRIVER_OBJECT driver) {
    if (driver == nullptr) {
        return "(no driver)";
    }
    if (driver->DriverName.Buffer == nullptr) {
        return "(unnamed driver)";
    }
    // Length counts bytes, so it is divided by sizeof(WCHAR). The name need not be terminated.
    return Narrow(
        std::wstring(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
}

std::string DeviceLabel(PDEVICE_OBJECT device) {
    if (device == nullptr) {
        return "(no device)";
    }
    std::string name = device->DeviceObjectExtension != nullptr
                           ? device->DeviceObjectExtension->name
                           : std::string("device");
    return Format("%s %p of %s", name.c_str(), static_cast<void*>(device),
                  DriverLabel(device->DriverObject).c_str());
}

// ---------------------------------------------------------------------------------------------
// Driver context.
namespace {
// Per-thread record of the driver and device whose code is running. DriverScope saves and restores
// it, and ShouldFail and the pool read it.
thread_local ThreadContext t_context;
std::mutex g_driverMutex;
std::set<PDRIVER_OBJECT> g_testDrivers;
} // namespace

ThreadContext& Current() {
    return t_context;
}

// Sets the thread's context and restores the previous one on destruction, so nested scopes unwind
// correctly.
DriverScope::DriverScope(PDRIVER_OBJECT driver, PDEVICE_OBJECT device) : saved_(t_context) {
    t_context.driver = driver;
    t_context.device = device;
}

DriverScope::~DriverScope() {
    t_context = saved_;
}

// Only drivers registered here are subject to fault injection in ShouldFail.
bool IsTestDriver(PDRIVER_OBJECT driver) {
    if (driver == nullptr) {
        return false;
    }
    std::lock_guard lock(g_driverMutex);
    return g_testDrivers.count(driver) != 0;
}

void RegisterTestDriver(PDRIVER_OBJECT driver, bool add) {
    std::lock_guard lock(g_driverMutex);
    if (add) {
        g_testDrivers.insert(driver);
    } else {
        g_testDrivers.erase(driver);
    }
}

// ---------------------------------------------------------------------------------------------
// Low-resource simulation.
namespace {
// The fault arrays are sized up to Resource::Attach, so every Resource passed to the fault
// routines must not exceed it.
constexpr size_t kResources = static_cast<size_t>(Resource::Attach) + 1;
std::mutex g_faultMutex;
std::array<unsigned, kResources> g_counts{};
std::array<unsigned, kResources> g_failAt{}; // absolute count that fails, 0 = none
// Set when an armed failure has fired, and cleared when it is re-armed or reset.
std::array<bool, kResources> g_failed{};
} // namespace

// Counts only calls made while a registered test driver's context is active. It fails exactly when
// the count reaches the armed value. For example, with a count of 5 and FailAllocation(r, 3), the
// 8th call fails and calls 6, 7 and 9 succeed.
bool ShouldFail(Resource resource) {
    if (!IsTestDriver(t_context.driver)) {
        return false;
    }
    auto index = static_cast<size_t>(resource);
    std::lock_guard lock(g_faultMutex);
    ++g_counts[index];
    if (g_failAt[index] != 0 && g_counts[index] == g_failAt[index]) {
        g_failed[index] = true;
        return true;
    }
    return false;
}

void ResetFaults() {
    std::lock_guard lock(g_faultMutex);
    g_counts = {};
    g_failAt = {};
    g_failed = {};
}

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks.
namespace {
// Simulated IRQL for each thread. It changes only through the routines in this file and Irql().
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Spin locks this thread holds. It drives the re-acquire and foreign-release checks and the exit
// checks for workers.
thread_local std::vector<PKSPIN_LOCK> t_heldLocks;
thread_local int t_criticalDepth = 0;
// Tags start at 1 because 0 in a lock word means free.
std::atomic<ULONG_PTR> g_nextThreadTag{1};
thread_local ULONG_PTR t_threadTag = 0;
// The single cancel spin lock used by IoAcquireCancelSpinLock and IoReleaseCancelSpinLock.
KSPIN_LOCK g_cancelLock = 0;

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

// Re-acquiring a lock the thread already holds is reported and returns without waiting. Otherwise
// it spins on a compare-exchange from 0 to this thread's tag. expected is reset after each failure
// because the exchange writes the current value into it. After 64 failed tries, each further try
// yields the CPU.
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
        expected = 0;
        if (++spins > 64) {
            std::this_thread::yield();
        }
    }
    t_heldLocks.push_back(lock);
}

// A release by a thread that does not hold the lock is reported and leaves the lock word alone.
// Otherwise the first matching entry is removed and the word is cleared with release ordering.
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
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
} // namespace

// Returns a reference so callers such as Submit can set the IRQL directly.
KIRQL& Irql() {
    return t_irql;
}
unsigned HeldSpinLocks() {
    return static_cast<unsigned>(t_heldLocks.size());
}
bool CancelLockHeldByMe() {
    return Holds(&g_cancelLock);
}
// Goes through Release, so a release when the lock is not held is still reported. IRQL is not
// changed.
void ForceReleaseCancelLock() {
    Release(&g_cancelLock, "IoReleaseCancelSpinLock");
}
int& CriticalRegionDepth() {
    return t_criticalDepth;
}

// One mutex and condition variable serve every event. Each KeSetEvent wakes all waiters, and each
// rechecks its own event.
std::mutex& DispatcherMutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& DispatcherCondition() {
    static std::condition_variable c;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Pool.
namespace {
// Bookkeeping for each live block, keyed by address. owner is the driver context at allocation
// time, which is what unload leak checks match on.
struct PoolBlock {
    POOL_TYPE type;
    SIZE_T bytes;
    ULONG tag;
    PDRIVER_OBJECT owner;
};
std::mutex g_poolMutex;
std::map<PVOID, PoolBlock> g_pool;

// Reads the tag lowest byte first and shows non-printable bytes as '.'.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}
} // namespace

// Bit 0 of the pool type marks paged pool. IRQL and zero-tag misuse is reported but the allocation
// still goes ahead. A zero-byte request gets a one-byte block so it still has a unique address.
PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool counted) {
    const bool paged = (type & 1) != 0;
    if (paged && t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("paged pool allocation (tag '%s') at IRQL %u", TagText(tag).c_str(), t_irql));
    }
    if (t_irql > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("pool allocation at IRQL %u", t_irql));
    }
    if (tag == 0) {
        Report(Check::PoolMisuse, "pool allocation with a zero tag");
    }
    // Allocations made with counted false neither advance the Pool count nor fail by injection.
    if (counted && ShouldFail(Resource::Pool)) {
        return nullptr;
    }
    // Fresh pool is not zeroed: a pattern makes reliance on zeroes visible.
    PVOID p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        return nullptr;
    }
    std::memset(p, 0xCD, bytes);
    std::lock_guard lock(g_poolMutex);
    g_pool[p] = PoolBlock{type, bytes, tag, t_context.driver};
    return p;
}

// A null pointer or an unknown pointer is reported and not freed. A tag mismatch is reported, but
// the block is still freed. The memory is filled with 0xDD before it goes back to the C heap.
void PoolFree(PVOID p, const ULONG* tag) {
    if (p == nullptr) {
        Report(Check::PoolMisuse, "ExFreePool(NULL)");
        return;
    }
    PoolBlock block{};
    {
        std::lock_guard lock(g_poolMutex);
        auto it = g_pool.find(p);
        if (it == g_pool.end()) {
            Report(Check::PoolMisuse,
                   Format("freeing %p, which is not an allocated pool block (double free?)", p));
            return;
        }
        block = it->second;
        if (tag != nullptr && *tag != block.tag) {
            Report(Check::PoolMisuse, Format("ExFreePoolWithTag(%p, '%s') on a block tagged '%s'",
                                             p, TagText(*tag).c_str(), TagText(block.tag).c_str()));
        }
        g_pool.erase(it);
    }
    // Uses the recorded type, so the paged check does not depend on what the caller passes.
    if ((block.type & 1) != 0 && t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh, Format("paged pool freed at IRQL %u", t_irql));
    }
    std::memset(p, 0xDD, block.bytes);
    std::free(p);
}

// Frees every block still owned by the driver and reports one violation per tag. For example,
// blocks of 16 and 32 bytes under one tag give one report of 2 blocks and 48 bytes.
void CheckPoolAtUnload(PDRIVER_OBJECT driver) {
    std::map<ULONG, std::pair<unsigned, SIZE_T>> byTag;
    {
        std::lock_guard lock(g_poolMutex);
        for (auto it = g_pool.begin(); it != g_pool.end();) {
            if (it->second.owner == driver) {
                auto& entry = byTag[it->second.tag];
                ++entry.first;
                entry.second += it->second.bytes;
                std::free(it->first);
                it = g_pool.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [tag, entry] : byTag) {
        Report(Check::PoolLeak,
               Format("%s unloaded with %u pool block(s), %zu bytes, left under tag '%s'",
                      DriverLabel(driver).c_str(), entry.first, entry.second,
                      TagText(tag).c_str()));
    }
}

void ResetPool() {
    // Blocks of earlier tests stay allocated but no longer belong to any driver.
    std::lock_guard lock(g_poolMutex);
    // Clearing the owner also keeps a later driver object at the same address from being charged
    // with these blocks.
    for (auto& [p, block] : g_pool) {
        block.owner = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Work queue: worker threads at PASSIVE_LEVEL, started on demand so one blocked item never
// starves another.
namespace {
// waiting counts threads idle in Run and busy counts items being executed. idle is signalled when
// nothing is queued and nothing runs, which is what DrainWork waits for.
struct WorkQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> items;
    std::vector<std::thread> threads;
    unsigned waiting = 0;
    unsigned busy = 0;
    bool stopping = false;

    ~WorkQueue() { Stop(); }

    // Workers keep taking items while items remain, even when stopping is set, so the queue is
    // emptied before the threads are joined. stopping is then cleared, so later QueueWork calls
    // start new threads.
    void Stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads.clear();
        std::lock_guard lock(mutex);
        stopping = false;
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++waiting;
            // Counts as waiting only while blocked here. QueueWork compares this count with the
            // queue length.
            wake.wait(lock, [&] { return stopping || !items.empty(); });
            --waiting;
            if (items.empty()) {
                return; // stopping
            }
            auto item = std::move(items.front());
            items.pop_front();
            ++busy;
            lock.unlock();
            // t_irql is per thread, so it is reset before each item in case an earlier one left it
            // raised.
            t_irql = PASSIVE_LEVEL;
            item();
            lock.lock();
            --busy;
            if (busy == 0 && items.empty()) {
                idle.notify_all();
            }
        }
    }
};

WorkQueue& Workers() {
    // Built on first use. Its destructor at program exit stops and joins the threads.
    static WorkQueue queue;
    return queue;
}
} // namespace

void QueueWork(std::function<void()> work) {
    WorkQueue& q = Workers();
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(work));
    // A thread is added when queued items outnumber idle threads, up to 16 threads. For example, 2
    // idle threads and 3 items after the push start a third thread.
    if (q.waiting < q.items.size() && q.threads.size() < 16) {
        q.threads.emplace_back([&q] { q.Run(); });
    }
    q.wake.notify_one();
}

// Returns only when no item is queued and none is running. Items queued by running items keep it
// waiting. Called from a worker item, its own busy count would keep it waiting forever.
void DrainWork() {
    WorkQueue& q = Workers();
    std::unique_lock lock(q.mutex);
    q.idle.wait(lock, [&] { return q.items.empty() && q.busy == 0; });
}

void StopWorkers() {
    Workers().Stop();
}

} // namespace ksim::detail

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Public verifier and fault API.
namespace ksim {

// Values outside the enumeration give "?".
const char* CheckName(Check check) {
    switch (check) {
    case Check::DoubleCompletion:
        return "DoubleCompletion";
    case Check::CompletedWithCancelRoutine:
        return "CompletedWithCancelRoutine";
    case Check::LostIrp:
        return "LostIrp";
    case Check::PendingNotMarked:
        return "PendingNotMarked";
    case Check::IrqlTooHigh:
        return "IrqlTooHigh";
    case Check::SpinLockMisuse:
        return "SpinLockMisuse";
    case Check::IrqlNotRestored:
        return "IrqlNotRestored";
    case Check::PoolLeak:
        return "PoolLeak";
    case Check::PoolMisuse:
        return "PoolMisuse";
    case Check::PowerIrpStartNext:
        return "PowerIrpStartNext";
    case Check::DeleteWithIrpsOutstanding:
        return "DeleteWithIrpsOutstanding";
    case Check::StackOverflow:
        return "StackOverflow";
    case Check::IrpMisuse:
        return "IrpMisuse";
    case Check::MdlMisuse:
        return "MdlMisuse";
    case Check::RemoveIncomplete:
        return "RemoveIncomplete";
    case Check::HandleLeak:
        return "HandleLeak";
    case Check::Hang:
        return "Hang";
    }
    return "?";
}

// Returns every recorded violation and leaves the list empty.
std::vector<Violation> TakeViolations() {
    std::lock_guard lock(g_violationMutex);
    std::vector<Violation> out;
    out.swap(g_violations);
    return out;
}

// Counts without removing anything.
size_t ViolationCount(Check check) {
    std::lock_guard lock(g_violationMutex);
    size_t n = 0;
    for (const auto& v : g_violations) {
        n += v.check == check ? 1 : 0;
    }
    return n;
}

// Removes only the oldest matching violation and reports whether one was found.
bool ConsumeViolation(Check check) {
    std::lock_guard lock(g_violationMutex);
    for (auto it = g_violations.begin(); it != g_violations.end(); ++it) {
        if (it->check == check) {
            g_violations.erase(it);
            return true;
        }
    }
    return false;
}

std::string ViolationReport() {
    std::lock_guard lock(g_violationMutex);
    std::string text;
    for (const auto& v : g_violations) {
        text += std::string(CheckName(v.check)) + ": " + v.message + "\n";
    }
    return text.empty() ? "(none)\n" : text;
}

// nth is relative to the current count, and 0 disarms. For example, with a count of 10, nth 1
// makes the 11th call fail. The fired flag is cleared either way.
void FailAllocation(Resource resource, unsigned nth) {
    auto index = static_cast<size_t>(resource);
    std::lock_guard lock(g_faultMutex);
    g_failAt[index] = nth == 0 ? 0 : g_counts[index] + nth;
    g_failed[index] = false;
}

unsigned AllocationCount(Resource resource) {
    std::lock_guard lock(g_faultMutex);
    return g_counts[static_cast<size_t>(resource)];
}

bool AllocationFailed(Resource resource) {
    std::lock_guard lock(g_faultMutex);
    return g_failed[static_cast<size_t>(resource)];
}

void WaitIdle() {
    DrainWork();
}

// The driver context, without a device, lasts for fn and is restored by the scope on return.
void RunInDriver(PDRIVER_OBJECT driver, const std::function<void()>& fn) {
    DriverScope scope(driver, nullptr);
    fn();
}

// Any IRQL change fn leaves behind is overwritten with the saved value afterwards.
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

// Raising to a lower IRQL is reported under SpinLockMisuse but still applied.
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < t_irql) {
        Report(Check::SpinLockMisuse,
               Format("KeRaiseIrql to %u below the current IRQL %u", NewIrql, t_irql));
    }
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

// Lowering to a higher IRQL is reported but still applied.
VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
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

// IRQL goes to DISPATCH_LEVEL before spinning. The previous value goes to OldIrql for
// KeReleaseSpinLock.
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    if (t_irql > DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse, Format("KeAcquireSpinLock at IRQL %u", t_irql));
    }
    *OldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    Acquire(SpinLock, "KeAcquireSpinLock");
}

// The lock is released before IRQL is lowered to NewIrql. Each misuse is reported, but the release
// still happens.
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (t_irql != DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse,
               Format("KeReleaseSpinLock(%p) at IRQL %u; a spin lock is held at DISPATCH_LEVEL",
                      static_cast<void*>(SpinLock), t_irql));
    }
    if (NewIrql > DISPATCH_LEVEL) {
        Report(Check::SpinLockMisuse, Format("KeReleaseSpinLock to IRQL %u", NewIrql));
    }
    Release(SpinLock, "KeReleaseSpinLock");
    t_irql = NewIrql;
}

// The DPC-level pair checks IRQL but never changes it.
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

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

// Depth is per thread. Leaving more often than entering is reported and the depth stays at 0.
VOID NTAPI KeEnterCriticalRegion() {
    if (t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh, Format("KeEnterCriticalRegion at IRQL %u", t_irql));
    }
    ++t_criticalDepth;
}

VOID NTAPI KeLeaveCriticalRegion() {
    if (t_criticalDepth == 0) {
        Report(Check::IrpMisuse, "KeLeaveCriticalRegion without KeEnterCriticalRegion");
        return;
    }
    --t_criticalDepth;
}

void KsimPagedCode(const char* file, int line) {
    if (t_irql > APC_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("pageable code at %s:%d runs at IRQL %u", file, line, t_irql));
    }
}

void KsimAssertFailed(const char* expression, const char* file, int line) {
    Report(Check::IrpMisuse, Format("ASSERT(%s) failed at %s:%d", expression, file, line));
}

// Prints only when the KSIM_DBGPRINT environment variable is set, and always returns 0.
ULONG DbgPrint(PCSTR Format, ...) {
    if (std::getenv("KSIM_DBGPRINT") != nullptr) {
        va_list args;
        va_start(args, Format);
        std::vfprintf(stderr, Format, args);
        va_end(args);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Events and waits.
VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // Initialized is set to 1 here, and KeWaitForSingleObject checks it.
    std::lock_guard lock(DispatcherMutex());
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Initialized = 1;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

// Returns the previous signal state. The increment and wait arguments are ignored. Every waiter on
// the dispatcher condition is woken.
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

// Same as KeClearEvent but returns the previous state.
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

// Treats Object as an event. A zero time-out polls and is allowed at any IRQL. A satisfied wait
// resets a synchronization event, while a notification event stays signalled. Without a time-out
// the wait is reported as a hang after kHangReport and then continues with no limit.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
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
        // Dividing by 10 turns 100 ns units into microseconds. For example, -10,000,000 gives
        // 1,000,000 µs, or 1 s. Remainders below a microsecond are dropped.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(units / 10);
        if (!DispatcherCondition().wait_until(lock, until, satisfied)) {
            return STATUS_TIMEOUT;
        }
        return consume();
    }
    if (!DispatcherCondition().wait_for(lock, kHangReport, satisfied)) {
        // The dispatcher mutex is released while reporting, so Report and DriverLabel run without
        // it and other threads can signal events meanwhile. The wait then resumes under the lock.
        lock.unlock();
        Report(Check::Hang, Format("KeWaitForSingleObject without time-out has waited %lld s "
                                   "(thread of %s)",
                                   static_cast<long long>(kHangReport.count()),
                                   DriverLabel(t_context.driver).c_str()));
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
    // The sign is ignored, as in the wait time-out, and the same conversion to microseconds
    // applies.
    LONGLONG units = Interval->QuadPart < 0 ? -Interval->QuadPart : Interval->QuadPart;
    std::this_thread::sleep_for(std::chrono::microseconds(units / 10));
    return STATUS_SUCCESS;
}

VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    // Sleeps instead of busy-waiting, so the stall lasts at least the requested time.
    std::this_thread::sleep_for(std::chrono::microseconds(MicroSeconds));
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // 100 ns units since 1601-01-01.
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The clock is read to microsecond precision and scaled by 10 into 100 ns units.
    CurrentTime->QuadPart =
        kEpochDelta + std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10;
}

ULONGLONG NTAPI KeQueryInterruptTime() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Counts 100 ns units from the steady clock's epoch, so it never runs backwards.
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10);
}

// ---------------------------------------------------------------------------------------------
// Pool routines.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // Driver allocations are counted, so fault injection can make them fail.
    return PoolAllocate(PoolType, NumberOfBytes, Tag, true);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    // Supplies a fixed non-zero tag, so the zero-tag check does not fire for untagged allocations.
    return PoolAllocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */, true);
}

VOID NTAPI ExFreePool(PVOID P) {
    PoolFree(P, nullptr);
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    // Passing the tag lets PoolFree report a mismatch.
    PoolFree(P, &Tag);
}

// ---------------------------------------------------------------------------------------------
// Strings.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    // Returns the number of leading bytes that match. For example, "abcx" against "abcy" with
    // Length 4 returns 3, and identical ranges return Length.
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Points at the caller's string without copying. Length excludes the terminator and MaximumLength
// includes it.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = std::wcslen(SourceString) * sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Copies as much as fits and adds a terminator only if room remains. For example, a 10-byte source
// into MaximumLength 8 copies 8 bytes with no terminator. A null source gives an empty string.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memcpy(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// All or nothing: if the text does not fit, nothing is copied. A null source succeeds without
// changes.
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    size_t bytes = std::wcslen(Source) * sizeof(WCHAR);
    if (Destination->Length + bytes > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                              PCUNICODE_STRING Source) {
    // The whole source must fit, or nothing is appended.
    if (Destination->Length + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer,
                Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

// Compares code units, optionally after towupper. When one string is a prefix of the other, the
// shorter sorts first, so "ab" against "abc" gives -1.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(n1, n2); ++i) {
        wchar_t a = String1->Buffer[i];
        wchar_t b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(a)));
            b = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(b)));
        }
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return n1 == n2 ? 0 : (n1 < n2 ? -1 : 1);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
    // Unequal lengths return false without comparing characters.
    return String1->Length == String2->Length &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// With allocation, the buffer holds chars+1 bytes. Characters at or above 0x80 become '?'. When
// the source does not fit, room-1 characters are converted and STATUS_BUFFER_OVERFLOW is returned.
// For example, 10 characters into MaximumLength 6 give Length 5 with a terminator at index 5.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                            PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    size_t chars = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        if (chars + 1 > 0xFFFF) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* buffer = static_cast<PCHAR>(PoolAllocate(PagedPool, chars + 1, 0x74534B53, true));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t room = DestinationString->MaximumLength;
    size_t count = chars;
    if (count >= room) {
        // What fits is converted and the call reports the overflow.
        count = room == 0 ? 0 : room - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < count; ++i) {
        wchar_t c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<CHAR>(c) : '?';
    }
    if (count < room) {
        DestinationString->Buffer[count] = 0;
    }
    DestinationString->Length = static_cast<USHORT>(count);
    return status;
}

// Each byte is widened as an unsigned value. Without allocation the call fails when chars*2
// exceeds MaximumLength. A terminator is added only if room is left, so 5 characters into
// MaximumLength 10 give Length 10 and no terminator.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                            PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    size_t chars = SourceString->Length;
    size_t bytes = (chars + 1) * sizeof(WCHAR);
    if (AllocateDestinationString) {
        if (bytes > 0xFFFF) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* buffer = static_cast<PWSTR>(PoolAllocate(PagedPool, bytes, 0x74534B53, true));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes);
    } else if (chars * sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) {
        DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    }
    DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    if (DestinationString->Length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

// The buffer must come from pool, as the conversion routines allocate it. The fields are zeroed,
// so a second call frees nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        PoolFree(UnicodeString->Buffer, nullptr);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        PoolFree(AnsiString->Buffer, nullptr);
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Formats the GUID in braces into a pool buffer that RtlFreeUnicodeString can release. Length
// excludes the terminator.
NTSTATUS NTAPI RtlStringFromGUID(const GUID& Guid, PUNICODE_STRING GuidString) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(Guid.Data1), Guid.Data2, Guid.Data3, Guid.Data4[0],
                  Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                  Guid.Data4[6], Guid.Data4[7]);
    size_t bytes = (std::wcslen(text) + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(PoolAllocate(PagedPool, bytes, 0x74534B53, true));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(buffer, text, bytes);
    GuidString->Buffer = buffer;
    GuidString->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    GuidString->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Interlocked lists.
PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock) {
    // Inserts under the spin lock, which briefly raises IRQL to DISPATCH_LEVEL. Returns the
    // previous first entry, or null if the list was empty.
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
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

// Returns null for an empty list instead of removing the head.
PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

// ---------------------------------------------------------------------------------------------
// Work items.
namespace {
// Reports and repairs raised IRQL, held locks and an open critical region, so the next item on
// this worker thread starts clean. Only the thread's record of held locks is cleared.
void CheckWorkerExit(PDRIVER_OBJECT driver, const char* what) {
    if (t_irql != PASSIVE_LEVEL) {
        Report(Check::IrqlNotRestored,
               Format("%s of %s returned at IRQL %u", what, DriverLabel(driver).c_str(), t_irql));
        t_irql = PASSIVE_LEVEL;
    }
    if (!t_heldLocks.empty()) {
        Report(Check::SpinLockMisuse,
               Format("%s of %s returned holding a spin lock", what, DriverLabel(driver).c_str()));
        t_heldLocks.clear();
    }
    if (t_criticalDepth != 0) {
        Report(Check::IrqlNotRestored, Format("%s of %s returned inside a critical region", what,
                                              DriverLabel(driver).c_str()));
        t_criticalDepth = 0;
    }
}
} // namespace

// The routine and parameter are read at queue time, so later changes to the item do not affect
// this run. The routine runs in the queuing driver's context.
VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    (void)QueueType;
    if (t_irql > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("ExQueueWorkItem at IRQL %u", t_irql));
    }
    PDRIVER_OBJECT driver = t_context.driver;
    PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
    PVOID parameter = WorkItem->Parameter;
    QueueWork([driver, routine, parameter] {
        {
            DriverScope scope(driver, nullptr);
            routine(parameter);
        }
        CheckWorkerExit(driver, "work item routine");
    });
}

// queued is set by IoQueueWorkItem and cleared just before the routine runs. The routine may
// therefore queue the item again or free it.
struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    std::atomic<bool> queued{false};
};

// Fault injection uses the WorkItem resource, and the pool allocation itself is not counted. The
// object is built with placement new, and IoFreeWorkItem destroys it explicitly.
PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    if (ShouldFail(Resource::WorkItem)) {
        return nullptr;
    }
    auto* item = static_cast<PIO_WORKITEM>(
        PoolAllocate(NonPagedPool, sizeof(IO_WORKITEM), 0x6B774F49 /* "IOwk" */, false));
    if (item == nullptr) {
        return nullptr;
    }
    new (item) IO_WORKITEM{};
    item->device = DeviceObject;
    return item;
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    // Freeing a queued item is reported and refused, so the pending routine still finds it.
    if (IoWorkItem->queued.load()) {
        Report(Check::IrpMisuse, "IoFreeWorkItem on a work item that is still queued");
        return;
    }
    IoWorkItem->~IO_WORKITEM();
    PoolFree(IoWorkItem, nullptr);
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context) {
    (void)QueueType;
    if (t_irql > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoQueueWorkItem at IRQL %u", t_irql));
    }
    // The exchange sets the flag and detects a double queue in one atomic step.
    if (IoWorkItem->queued.exchange(true)) {
        Report(Check::IrpMisuse, "IoQueueWorkItem on a work item that is already queued");
        return;
    }
    PDEVICE_OBJECT device = IoWorkItem->device;
    // The queued item holds the device object, so it cannot go away before the routine ran.
    ObReferenceObject(device);
    QueueWork([IoWorkItem, WorkerRoutine, Context, device] {
        // The driver comes from the device when the item runs, and the scope carries both.
        PDRIVER_OBJECT driver = device->DriverObject;
        IoWorkItem->queued.store(false);
        {
            DriverScope scope(driver, device);
            WorkerRoutine(device, Context);
        }
        CheckWorkerExit(driver, "IO work item routine");
        // Released only after the exit checks, which name the device's driver.
        ObDereferenceObject(device);
    });
}
