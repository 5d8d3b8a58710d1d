// Small drivers the tests stack beside Vorlink on the user-mode kernel:
// a lower filter that can fail or rewrite what the bus answers, and a rig
// that exposes the request queue primitives through control codes.
#pragma once

#include "KernelSim.h"
#include "reader/Reader.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace vtest {

// ---- Lower filter between Vorlink and the bus.
struct FilterKnobs {
    std::atomic<int> failUrbAt{0}; // fail the n-th URB from now (1 = next), 0: none
    std::atomic<NTSTATUS> failStatus{STATUS_UNSUCCESSFUL};
    std::atomic<int> urbCount{0};
    std::atomic<int> unconfigureCount{0}; // select-configuration without a descriptor
    std::atomic<int> minorSeen[0x20] = {};
    std::atomic<int> usageSeen{0};
    std::atomic<int> waitWakeSeen{0};
    // A cancelled wait-wake reaches Vorlink's completion routine only later,
    // from a work item, after its canceller has finished.
    std::atomic<bool> deferCancelledWaitWake{false};
    std::atomic<int> deferredWaitWakes{0};
    // Applied to what the bus answers; set before the request, read in completion.
    std::function<void(DEVICE_CAPABILITIES&)> patchCaps;
    std::function<void(PURB)> patchUrb;
};
FilterKnobs& Filter();
void ResetFilter();
NTSTATUS NTAPI FilterEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// ---- Queue rig: one device with two request queues driven by control codes.
constexpr GUID RigInterface = {
    0x5A1E0C3B, 0x2D4F, 0x4E61, {0x9B, 0x7A, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA}};

#define RIG_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
constexpr ULONG RigQueued = RIG_CODE(0);      // in RigItem; queued, finished by RigFinish
constexpr ULONG RigFinish = RIG_CODE(1);      // in {queue, status}; completes the current one
constexpr ULONG RigStall = RIG_CODE(2);       // in {queue}
constexpr ULONG RigRestart = RIG_CODE(3);     // in {queue}
constexpr ULONG RigAbort = RIG_CODE(4);       // in {queue, status}
constexpr ULONG RigAllow = RIG_CODE(5);       // in {queue}
constexpr ULONG RigWaitIdle = RIG_CODE(6);    // in {queue}
constexpr ULONG RigStallNotify = RIG_CODE(7); // in {mask of queues}; out NTSTATUS
constexpr ULONG RigSupportInit = RIG_CODE(8); // in {variant}; out RigSupportResult

// Variants of the SupportConfig the rig hands to SupportInitialize.
enum RigConfigVariant : ULONG {
    ConfigEmptyName,
    ConfigLongName,
    ConfigTooSmall, // Size ends before DriverName
    ConfigNoStartDevice,
    ConfigQueueNoStartIo,
    ConfigSizeToName, // Size ends with DriverName: Flags beyond it count as absent
};

struct RigSupportResult {
    NTSTATUS status;
    ULONG flags;
    CHAR name[64];
};

struct RigItem {
    ULONG queue;
    ULONG thread;
    ULONG seq;
};

struct RigStarted {
    ULONG queue;
    ULONG thread;
    ULONG seq;
    KIRQL irql;
};

struct RigKnobs {
    std::mutex mutex;
    std::vector<RigStarted> started; // every StartIo call, in order
    std::atomic<int> notifyCalls{0};
    std::atomic<int> notifyWhileBusy{0}; // notification seen with a request still current
};
RigKnobs& Rig();
void ResetRig();
NTSTATUS NTAPI RigEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

} // namespace vtest
