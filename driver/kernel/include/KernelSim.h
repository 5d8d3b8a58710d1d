// The test side of the user-mode kernel: the verifier, low-resource simulation, drivers and
// device nodes (PnP and power managers), the simulated USB reader, and a user-mode client.
#pragma once

#include "KernelUsb.h"
#include "KernelWdm.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ksim {

// ---------------------------------------------------------------------------------------------
// Verifier. Every rule a driver breaks is recorded with a readable report; the test fixture
// (KernelTest.h) fails the test at TearDown unless the test consumed the violation it expected.
enum class Check {
    DoubleCompletion, // completed twice, or after it was freed
    CompletedWithCancelRoutine,
    LostIrp,                   // sent and never completed, or allocated and never freed
    PendingNotMarked,          // STATUS_PENDING without IoMarkIrpPending (or the reverse)
    IrqlTooHigh,               // wait, paged pool, PAGED_CODE or a passive-only call above its IRQL
    SpinLockMisuse,            // wrong IRQL at release, not owner, recursion, cancel lock kept
    IrqlNotRestored,           // a routine returned at another IRQL than it was called at
    PoolLeak,                  // pool left under a tag when its driver unloads
    PoolMisuse,                // freeing unknown pool, tag mismatch
    PowerIrpStartNext,         // PoStartNextPowerIrp not exactly once per driver and power IRP
    DeleteWithIrpsOutstanding, // IoDeleteDevice while an IRP is in the device
    StackOverflow,             // IoCallDriver past the last stack location
    IrpMisuse,                 // other IRP rule: free while in flight, own IRP reaching the top...
    MdlMisuse,        // partial MDL too small, mapping unlocked pages, mapping must not fail
    RemoveIncomplete, // REMOVE_DEVICE returned with the driver's device still there
    HandleLeak,       // registry key handles left open
    Hang,             // a wait that never ended
};
const char* CheckName(Check check);

struct Violation {
    Check check;
    std::string message;
};

std::vector<Violation> TakeViolations(); // returns and clears every pending violation
size_t ViolationCount(Check check);      // pending violations of one kind (not consumed)
bool ConsumeViolation(Check check);      // removes the first pending violation of that kind
std::string ViolationReport();           // every pending violation, one per line

// ---------------------------------------------------------------------------------------------
// Low-resource simulation. Only allocations made by code of a loaded test driver count, so a
// sweep over N reaches every allocation the driver makes and nothing else. Attach counts the
// driver's IoAttachDeviceToDeviceStack calls; a failing one returns NULL, as when the stack
// below is being torn down.
enum class Resource { Pool, Irp, Mdl, WorkItem, PowerIrp, Mapping, Attach };
void FailAllocation(Resource resource,
                    unsigned nth);           // the nth from now fails (1 = next), 0 disarms
unsigned AllocationCount(Resource resource); // driver allocations since ResetWorld
bool AllocationFailed(Resource resource);    // the armed failure has happened

// ---------------------------------------------------------------------------------------------
// The world.
void ResetWorld(); // fresh verifier, counters, registry and version for the next test
// Removes every device node still present, drains work items and device threads and checks
// for lost IRPs and leaked handles. Idempotent; violations stay pending for the caller.
void EndOfTest();
void WaitIdle(); // until the work queues are empty and no work item runs
void SetWdmVersion(UCHAR major, UCHAR minor); // what IoIsWdmVersionAvailable answers

// Runs fn at the given IRQL on the calling thread (restores the IRQL afterwards).
void RunAtIrql(KIRQL irql, const std::function<void()>& fn);
// Runs fn as code of the driver: its allocations count, are attributed and may be failed.
void RunInDriver(PDRIVER_OBJECT driver, const std::function<void()>& fn);

// ---------------------------------------------------------------------------------------------
// A driver image: its DriverEntry and name. The PnP manager loads it at its first AddDevice
// and unloads it (DriverUnload, then the pool check) when its last device is removed.
class Driver {
public:
    Driver(std::wstring name, PDRIVER_INITIALIZE entry);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    NTSTATUS Load(); // DriverEntry, unless loaded
    void Unload();   // DriverUnload and the pool check, when no device remains
    bool Loaded() const;
    PDRIVER_OBJECT Object() const; // NULL while not loaded
    const std::wstring& Name() const { return name_; }
    unsigned LoadCount() const { return loads_; }

private:
    std::wstring name_;
    PDRIVER_INITIALIZE entry_;
    struct Image;
    std::unique_ptr<Image> image_;
    unsigned loads_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The simulated reader behind the USB bus driver's PDO: one interface, endpoints bulk OUT 0x01,
// bulk IN 0x82, interrupt IN 0x83 (64-byte packets).
//
// Bulk protocol (BulkMode::Protocol): a request is cmd, len, len payload bytes; the answer on
// bulk IN is cmd|0x80, status, len, payload. Commands: 0x01 echo, 0x02 identify ("RDR-SIM 1.0"),
// 0x10 find card (status 0 and the 4-byte UID, or status 1 when no card), 0x20 beep (payload
// count, duration in 10 ms). Unknown commands answer status 0xFF.
// Interrupt packets: card arrival 5, 0x01, UID[4]; card removal 1, 0x02.
// Vendor requests: device request 0x21 (IN) returns VendorInData; interface request 0x22 (OUT)
// switches the buzzer (Value non-zero: on). Other vendor or class requests stall.
enum class Pipe { BulkOut, BulkIn, Interrupt, Control };
enum class BulkMode { Protocol, Loopback, Sink };

struct ReaderIdentity {
    USHORT vendorId = 0x1FC9;
    USHORT productId = 0x0312;
    USHORT bcdDevice = 0x0100;
    bool wakeCapable = true;                       // capabilities offer wake from D2
    DEVICE_POWER_STATE deviceWake = PowerDeviceD2; // as reported by the bus
    SYSTEM_POWER_STATE systemWake = PowerSystemSleeping3;
    bool surpriseRemovalOk = false;
};

struct VendorRequest {
    USHORT function; // URB_FUNCTION_VENDOR_DEVICE ...
    UCHAR requestTypeReservedBits;
    UCHAR request;
    USHORT value;
    USHORT index;
    bool in;
    std::vector<uint8_t> data; // bytes sent (OUT) or returned (IN)
};

class UsbReader {
public:
    // Card and data.
    void PresentCard(std::array<uint8_t, 4> uid); // also sends the arrival packet
    void RemoveCard();
    void QueueInterruptPacket(std::vector<uint8_t> packet);
    void QueueBulkIn(std::vector<uint8_t> data);
    std::vector<uint8_t> TakeBulkOut(); // every byte written on bulk OUT since the last call
    void SetBulkMode(BulkMode mode);
    void SetVendorInData(std::vector<uint8_t> data);
    bool BuzzerOn() const;
    unsigned BuzzerSwitches() const;
    std::vector<VendorRequest> VendorRequests() const;
    unsigned Beeps() const;

    // Faults.
    void StallPipe(Pipe pipe); // halts the endpoint until a reset pipe
    bool Stalled(Pipe pipe) const;
    void FailNextTransfer(Pipe pipe, USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING);
    void SetDelay(std::chrono::milliseconds delay); // before each transfer completes
    void Disconnect(); // the port reports nothing connected; transfers fail
    bool Connected() const;

    // Power and wake.
    bool SignalWake(); // completes the held IRP_MN_WAIT_WAKE; FALSE when none is held
    bool WaitWakeHeld() const;
    DEVICE_POWER_STATE PowerState() const;

    // Observation.
    bool Configured() const;
    unsigned PendingTransfers(Pipe pipe) const;
    bool WaitPendingTransfers(Pipe pipe, unsigned count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    unsigned TransferCount(Pipe pipe) const;
    unsigned AbortPipeCount() const;
    unsigned ResetPipeCount() const;
    unsigned ResetPortCount() const;
    ULONG LastMaximumTransferSize(Pipe pipe) const;

    struct State;
    explicit UsbReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// A device node: the bus PDO with its reader, the drivers stacked on it, and the PnP and
// power requests the managers send to the top of the stack (waiting for each to complete).
class DeviceNode {
public:
    explicit DeviceNode(const ReaderIdentity& identity = {});
    ~DeviceNode(); // removes the stack if the test did not
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    // Loads the driver if needed and calls its AddDevice with the PDO; call in stack order
    // (lower filters, function driver, upper filters).
    NTSTATUS AddDriver(Driver& driver);

    PDEVICE_OBJECT Pdo() const;
    PDEVICE_OBJECT Top() const; // top of the stack (not referenced)
    UsbReader Reader() const;

    // Plug and Play. Start failing makes the PnP manager remove the stack, as a real one does.
    NTSTATUS Start(PCM_RESOURCE_LIST raw = nullptr, PCM_RESOURCE_LIST translated = nullptr);
    NTSTATUS QueryStop();
    NTSTATUS CancelStop();
    NTSTATUS Stop();
    NTSTATUS QueryRemove();
    NTSTATUS CancelRemove();
    // Sends REMOVE_DEVICE, checks that the drivers left, unloads drivers without devices. After
    // a surprise removal with handles still open it is deferred to the last close (returns
    // STATUS_PENDING).
    NTSTATUS Remove();
    NTSTATUS SurpriseRemove(); // disconnects the reader and sends SURPRISE_REMOVAL
    NTSTATUS QueryCapabilities(DEVICE_CAPABILITIES* caps);
    NTSTATUS UsageNotification(DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath);
    NTSTATUS QueryPnpDeviceState(PNP_DEVICE_STATE* state);
    // Any PnP minor code; fill may set parameters; information receives IoStatus.Information.
    NTSTATUS SendPnp(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {},
                     ULONG_PTR* information = nullptr);
    bool Removed() const; // REMOVE_DEVICE has been sent
    bool Started() const;

    // Power manager: system power IRPs to the top of the stack.
    NTSTATUS QuerySystemPower(SYSTEM_POWER_STATE state);
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    NTSTATUS Sleep(SYSTEM_POWER_STATE state);          // query, then set (S1-S5)
    NTSTATUS Wake();                                   // set PowerSystemWorking
    NTSTATUS SetDevicePower(DEVICE_POWER_STATE state); // as PoRequestPowerIrp from outside
    // Last state the device object reported with PoSetPowerState.
    static DEVICE_POWER_STATE ReportedDevicePower(PDEVICE_OBJECT device);

    // Registry: values of the device's hardware key (PLUGPLAY_REGKEY_DEVICE).
    void SetHardwareValue(const std::wstring& name, ULONG type, std::vector<uint8_t> data);

    struct Node;

private:
    std::shared_ptr<Node> node_;
};

// Sends a system power request to every device node present (query first when sleeping).
NTSTATUS SystemSleep(SYSTEM_POWER_STATE state);
NTSTATUS SystemWake();

// ---------------------------------------------------------------------------------------------
// The user-mode client: what the reader library does through the I/O manager.
class Request {
public:
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)); // true: completed
    bool Done() const;
    BOOLEAN Cancel(); // IoCancelIrp on the request while it is outstanding
    NTSTATUS Status() const;
    ULONG_PTR Information() const;

    struct State;
    explicit Request(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class File {
public:
    File() = default;
    ~File(); // closes
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Symbolic links of the enabled interfaces of a class, in registration order.
    static std::vector<std::wstring> Interfaces(const GUID& interfaceClass);
    // Opens the index-th enabled interface of the class (IRP_MJ_CREATE to the stack's top).
    NTSTATUS Open(const GUID& interfaceClass, unsigned index = 0);
    NTSTATUS Close(); // IRP_MJ_CLEANUP and IRP_MJ_CLOSE
    bool IsOpen() const { return file_ != nullptr; }

    // Synchronous forms wait for completion (10 s, then report a hang).
    NTSTATUS Read(void* buffer, ULONG length, ULONG* transferred = nullptr);
    NTSTATUS Write(const void* buffer, ULONG length, ULONG* transferred = nullptr);
    NTSTATUS Ioctl(ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength, ULONG* returned = nullptr);
    // Asynchronous forms: the buffers must outlive the request. As with overlapped I/O, the
    // dispatch routines run on the calling thread and the call returns when they do: a request
    // that blocks in its dispatch routine needs a thread of its own.
    Request ReadAsync(void* buffer, ULONG length);
    Request WriteAsync(const void* buffer, ULONG length);
    Request IoctlAsync(ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength);

    struct Handle;

private:
    Request Submit(UCHAR major, ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength);
    std::shared_ptr<Handle> file_;
};

} // namespace ksim
