// Shared state of the user-mode kernel's parts.
#pragma once

#include "KernelSim.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ksim::detail {

// ---- Reporting
void Report(Check check, std::string message);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Narrow(const std::wstring& text);
std::string DriverLabel(PDRIVER_OBJECT driver);
std::string DeviceLabel(PDEVICE_OBJECT device);
std::string IrpLabel(PIRP irp);

// ---- Driver context of the calling thread: set while driver code runs, so allocations can be
// attributed and counted, and PoStartNextPowerIrp knows which driver calls.
struct ThreadContext {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
};
ThreadContext& Current();

class DriverScope {
public:
    DriverScope(PDRIVER_OBJECT driver, PDEVICE_OBJECT device);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    ThreadContext saved_;
};

// Is the driver one of the test's drivers (not the stand-in's bus driver)?
bool IsTestDriver(PDRIVER_OBJECT driver);
void RegisterTestDriver(PDRIVER_OBJECT driver, bool add);

// Counting and failing allocations: true means the allocation must fail.
bool ShouldFail(Resource resource);

// ---- IRQL and locks
KIRQL& Irql();
unsigned HeldSpinLocks();
bool CancelLockHeldByMe();
void ForceReleaseCancelLock();
int& CriticalRegionDepth();
// Reports and repairs IRQL, spin locks or a critical region a worker routine left behind.
void CheckWorkerExit(PDRIVER_OBJECT driver, const char* what);

// Dispatcher objects share one mutex and condition, which keeps waits simple and race free.
std::mutex& DispatcherMutex();
std::condition_variable& DispatcherCondition();

// ---- Pool without counting (the stand-in's own allocations handed to drivers are counted as
// the driver's when a driver is running).
PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool counted);
void PoolFree(PVOID p, const ULONG* tag);
void CheckPoolAtUnload(PDRIVER_OBJECT driver);
void ResetPool();
void ResetFaults();
void CheckMdls();
void ForgetMdls(PMDL chain); // drops a chain from the bookkeeping without freeing it

// ---- Work queue
void QueueWork(std::function<void()> work);
void DrainWork();
void StopWorkers();

} // namespace ksim::detail

// The stand-in's bookkeeping of a device object (DEVICE_OBJECT::DeviceObjectExtension).
struct KsimDeviceState {
    PDEVICE_OBJECT attachedTo = nullptr; // the device below, after IoAttachDeviceToDeviceStack
    bool deletePending = false;
    bool isPdo = false;
    // Object references (ObReferenceObject, a PDO's node, an open handle). Kept apart from
    // DEVICE_OBJECT::ReferenceCount, which counts open handles only, as drivers read it.
    LONG references = 0;
    void* node = nullptr; // DeviceNode::Node of a PDO
    DEVICE_POWER_STATE reportedPower = PowerDeviceD0;
    SYSTEM_POWER_STATE reportedSystemPower = PowerSystemWorking;
    std::string name;
};

namespace ksim::detail {

enum class IrpState { Idle, InFlight, Completing, Reclaimed, Done };
enum class IrpOrigin { Allocated, BuiltSync, Client, Power, Manager };

struct LocationRecord {
    bool returnedPending = false;
    bool returnedOther = false;
    int leftMark = -1; // -1: completion has not left it; 0/1: SL_PENDING_RETURNED when it did
    PDEVICE_OBJECT device = nullptr;
};

// Called when completion passes the top of the IRP (the originator's part).
using TopCompletion = std::function<void(PIRP)>;

struct IrpRecord {
    PIRP irp = nullptr;
    IrpOrigin origin = IrpOrigin::Allocated;
    IrpState state = IrpState::Idle;
    PDRIVER_OBJECT owner = nullptr;        // the driver that allocated it
    std::vector<LocationRecord> locations; // index 1..StackCount
    TopCompletion top;
    unsigned completeCalls = 0;
    int completionDepth = 0;
    UCHAR major = 0xFF; // of the last location the IRP was sent to
    UCHAR minor = 0;
    // Power IRPs: PoStartNextPowerIrp calls per device that dispatched it.
    std::vector<std::pair<PDEVICE_OBJECT, int>> powerStarts;
    bool freed = false;
};

std::mutex& IrpMutex();
std::shared_ptr<IrpRecord> FindIrp(PIRP irp);     // NULL when the IRP is not live
std::string RecordLabel(const IrpRecord& record); // without touching the IRP's memory
PIRP NewIrp(CHAR stackSize, IrpOrigin origin);
void DeleteIrp(PIRP irp); // frees memory and record, no checks
std::vector<std::shared_ptr<IrpRecord>> LiveIrps();
void CheckLostIrps();
const char* MajorName(UCHAR major);

// Client-side and manager IRP helpers.
void SetTopCompletion(PIRP irp, TopCompletion top);

// Device objects.
PDEVICE_OBJECT CreateDeviceObject(PDRIVER_OBJECT driver, ULONG extensionSize, DEVICE_TYPE type,
                                  ULONG characteristics, const std::string& name);
void DereferenceDevice(PDEVICE_OBJECT device);
void DeleteDeviceQuietly(PDEVICE_OBJECT device); // the stand-in's own PDOs
PDRIVER_OBJECT BusDriver();
void InitializeDriverObject(PDRIVER_OBJECT driver, const std::wstring& name);

// Registry and interfaces.
void SetHardwareValue(PDEVICE_OBJECT pdo, const std::wstring& name, ULONG type,
                      std::vector<uint8_t> data);
void ForgetDevice(PDEVICE_OBJECT pdo); // registry values and interfaces of a PDO
void ResetRegistry();
void CheckHandles();
PDEVICE_OBJECT InterfaceTarget(const GUID& cls, unsigned index);
std::vector<std::wstring> EnabledInterfaces(const GUID& cls);

// Power.
void PowerDispatchEntered(const std::shared_ptr<IrpRecord>& record, PDEVICE_OBJECT device);
void CheckPowerStarts(const std::shared_ptr<IrpRecord>& record);

// Waiting for an IRP sent by the managers or the client.
NTSTATUS SendAndWait(PDEVICE_OBJECT target, PIRP irp, IO_STATUS_BLOCK* iosb, const char* what);

// USB bus.
NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp);
std::shared_ptr<UsbReader::State> CreateReader(const ReaderIdentity& identity, PDEVICE_OBJECT pdo);
void ReaderGone(UsbReader::State& reader); // PDO deleted: fail what is pending, stop the thread
void StopReader(UsbReader::State& reader);

// Device nodes.
void EndNodes(); // removes every live node
void NodeHandleClosed(void* node);
void NodeHandleOpened(void* node);
// IRP_MN_REMOVE_DEVICE is going through the node's stack: lower drivers may delete their
// devices while the drivers above are still attached.
bool NodeRemoving(void* node);

// The thread-wide stand-in for an infinite wait: reports a hang once after this long.
constexpr auto kHangReport = std::chrono::seconds(20);

} // namespace ksim::detail
