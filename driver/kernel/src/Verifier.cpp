// Verifier reports, the driver context of the calling thread, low-resource simulation, and the
// public verifier and fault API.
#include "Internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// Verifier records.
namespace {
// Guards g_violations. Report appends to it from any thread, and the public query functions count,
// erase or swap out its records under the same lock.
std::mutex g_violationMutex;
std::vector<Violation> g_violations;
} // namespace

// Appends one record per call, even when the same check and message were already reported. When
// KSIM_TRACE is set in the environment, it also prints the line to stderr before taking the lock.
void Report(Check check, std::string message) {
    if (std::getenv("KSIM_TRACE") != nullptr) {
        std::fprintf(stderr, "kernel verifier: %s: %s\n", CheckName(check), message.c_str());
    }
    std::lock_guard lock(g_violationMutex);
    g_violations.push_back({check, std::move(message)});
}

// vsnprintf writes at most 1023 characters plus the terminator into the stack buffer, so a longer
// message is cut short instead of grown.
std::string Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Keeps each character below 0x80 and replaces every other one with a single '?', so the result
// has exactly as many characters as the input.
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
    // DriverName.Length counts bytes, not characters, so it is divided by sizeof(WCHAR): a Length
    // of 12 gives six characters, and no terminator is needed in the buffer.
    return Narrow(
        std::wstring(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
}

std::string DeviceLabel(PDEVICE_OBJECT device) {
    if (device == nullptr) {
        return "(no device)";
    }
    // Uses the name kept in the device's extension when there is one, otherwise the word "device",
    // then appends the device address and its driver's label.
    std::string name = device->DeviceObjectExtension != nullptr
                           ? device->DeviceObjectExtension->name
                           : std::string("device");
    return Format("%s %p of %s", name.c_str(), static_cast<void*>(device),
                  DriverLabel(device->DriverObject).c_str());
}

// ---------------------------------------------------------------------------------------------
// Driver context.
namespace {
// Each thread has its own driver and device context, so a DriverScope on one thread never changes
// what another thread sees as current.
thread_local ThreadContext t_context;
std::mutex g_driverMutex;
std::set<PDRIVER_OBJECT> g_testDrivers;
} // namespace

ThreadContext& Current() {
    return t_context;
}

// Saves the whole previous context and restores it in the destructor, so nested scopes unwind in
// reverse order and a work item leaves its worker thread as it found it.
DriverScope::DriverScope(PDRIVER_OBJECT driver, PDEVICE_OBJECT device) : saved_(t_context) {
    t_context.driver = driver;
    t_context.device = device;
}

DriverScope::~DriverScope() {
    t_context = saved_;
}

bool IsTestDriver(PDRIVER_OBJECT driver) {
    if (driver == nullptr) {
        return false;
    }
    std::lock_guard lock(g_driverMutex);
    return g_testDrivers.count(driver) != 0;
}

// std::set holds each pointer at most once, so adding a driver twice or removing one never added
// changes nothing.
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
// The arrays are indexed by the Resource value cast to size_t, so they have one slot for every
// value from 0 up to Resource::Attach.
constexpr size_t kResources = static_cast<size_t>(Resource::Attach) + 1;
std::mutex g_faultMutex;
std::array<unsigned, kResources> g_counts{};
std::array<unsigned, kResources> g_failAt{}; // absolute count that fails, 0 = none
// Set when the armed call fails, and left set until ResetFaults or the next FailAllocation, so a
// test can ask afterwards whether the failure was hit.
std::array<bool, kResources> g_failed{};
} // namespace

// Only calls made while a test driver is current are counted. Each such call adds one, and the
// call fails when the count equals the armed target. Example: with a count of 4,
// FailAllocation(resource, 2) sets the target to 6, so the fifth call succeeds, the sixth fails,
// and the seventh succeeds again because the count has moved past.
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

} // namespace ksim::detail

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Public verifier and fault API.
namespace ksim {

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

// Swapping with an empty vector hands over every record and leaves the global list empty in one
// step under the lock.
std::vector<Violation> TakeViolations() {
    std::lock_guard lock(g_violationMutex);
    std::vector<Violation> out;
    out.swap(g_violations);
    return out;
}

size_t ViolationCount(Check check) {
    std::lock_guard lock(g_violationMutex);
    size_t n = 0;
    for (const auto& v : g_violations) {
        n += v.check == check ? 1 : 0;
    }
    return n;
}

// Removes only the earliest matching record, so two reports of one check need two calls; returns
// false once none is left.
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

// Builds one "Name: message" line per record in report order, or "(none)\n" when nothing is
// recorded. Unlike TakeViolations, it leaves the records in place.
std::string ViolationReport() {
    std::lock_guard lock(g_violationMutex);
    std::string text;
    for (const auto& v : g_violations) {
        text += std::string(CheckName(v.check)) + ": " + v.message + "\n";
    }
    return text.empty() ? "(none)\n" : text;
}

// The target is relative to calls already counted, and an nth of 0 disarms the resource. The
// failed flag is cleared so AllocationFailed reflects only the newly armed failure.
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

// Runs fn on the calling thread with driver as the current driver and no current device; the
// previous context is back once fn returns or throws.
void RunInDriver(PDRIVER_OBJECT driver, const std::function<void()>& fn) {
    DriverScope scope(driver, nullptr);
    fn();
}

} // namespace ksim

// A failed ASSERT is recorded as an IrpMisuse violation, and execution continues past it.
void KsimAssertFailed(const char* expression, const char* file, int line) {
    Report(Check::IrpMisuse, Format("ASSERT(%s) failed at %s:%d", expression, file, line));
}

// Inside this body the parameter named Format hides the Format helper. Output goes to stderr only
// when KSIM_DBGPRINT is set, and the result is always 0.
ULONG DbgPrint(PCSTR Format, ...) {
    if (std::getenv("KSIM_DBGPRINT") != nullptr) {
        va_list args;
        va_start(args, Format);
        std::vfprintf(stderr, Format, args);
        va_end(args);
    }
    return 0;
}
