// The PnP and power managers: driver images, device nodes, the requests sent to a device
// stack, and the start and end of each test's world.
#include "Internal.h"

#include <algorithm>
#include <atomic>

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Driver images.
struct Driver::Image {
    // The driver object and its extension live inside the image, so their addresses stay fixed for
    // the life of the Driver.
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    // Owns the characters that registryString and the extension's ServiceKeyName point into, so it
    // must outlive the driver object's use of them.
    std::wstring registryPath;
    UNICODE_STRING registryString{};
    // This is true only from a successful DriverEntry until Unload completes. A failed Load leaves
    // it false.
    bool loaded = false;
};

namespace {
// g_worldMutex guards g_images and g_nodes. g_images lets EndOfTest unload every live Driver.
// g_nodes holds shared pointers, so snapshots taken by SystemSleep and EndNodes keep the nodes
// alive while requests are sent without the lock.
std::mutex g_worldMutex;
std::set<Driver*> g_images;
std::vector<std::shared_ptr<DeviceNode::Node>> g_nodes;
} // namespace

Driver::Driver(std::wstring name, PDRIVER_INITIALIZE entry)
    : name_(std::move(name)), entry_(entry), image_(std::make_unique<Image>()) {
    std::lock_guard lock(g_worldMutex);
    g_images.insert(this);
}

// The destructor unloads only a loaded driver with no devices left. A driver still owning devices
// stays loaded without the report Unload would make.
Driver::~Driver() {
    if (Loaded() && image_->object.DeviceObject == nullptr) {
        Unload();
    }
    std::lock_guard lock(g_worldMutex);
    g_images.erase(this);
}

bool Driver::Loaded() const {
    return image_->loaded;
}

PDRIVER_OBJECT Driver::Object() const {
    return image_->loaded ? &image_->object : nullptr;
}

// Calling it again on a loaded driver returns success without running DriverEntry a second time.
NTSTATUS Driver::Load() {
    if (image_->loaded) {
        return STATUS_SUCCESS;
    }
    PDRIVER_OBJECT object = &image_->object;
    InitializeDriverObject(object, L"\\Driver\\" + name_);
    image_->extension = DRIVER_EXTENSION{};
    image_->extension.DriverObject = object;
    object->DriverExtension = &image_->extension;
    object->DriverInit = entry_;
    // The service key path is built from the driver's name. registryString is initialised over it
    // and handed to DriverEntry and the extension.
    image_->registryPath = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name_;
    RtlInitUnicodeString(&image_->registryString, image_->registryPath.c_str());
    image_->extension.ServiceKeyName = image_->registryString;
    // Registered before DriverEntry runs. The failure path and Unload both undo this.
    RegisterTestDriver(object, true);
    NTSTATUS status;
    {
        DriverScope scope(object, nullptr);
        status = entry_(object, &image_->registryString);
    }
    // The IRQL is reset after the report, so a driver that leaves it raised does not break the
    // checks that follow.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlNotRestored, "DriverEntry returned above PASSIVE_LEVEL");
        Irql() = PASSIVE_LEVEL;
    }
    // On failure, the pool the entry still owns is reported and freed. The driver is deregistered
    // and its name buffer released. loaded stays false and loads_ is not counted.
    if (!NT_SUCCESS(status)) {
        // A driver whose entry fails is unloaded without DriverUnload; whatever it allocated
        // must already be gone.
        CheckPoolAtUnload(object);
        RegisterTestDriver(object, false);
        delete[] object->DriverName.Buffer;
        object->DriverName.Buffer = nullptr;
        return status;
    }
    image_->loaded = true;
    ++loads_;
    return status;
}

// Unload is refused while the driver owns a device; the report is made and the driver stays
// loaded. Pending work is drained before DriverUnload, so no queued item runs after the driver's
// unload routine.
void Driver::Unload() {
    if (!image_->loaded) {
        return;
    }
    PDRIVER_OBJECT object = &image_->object;
    if (object->DeviceObject != nullptr) {
        Report(Check::RemoveIncomplete,
               Format("%s cannot unload: %s still exists", DriverLabel(object).c_str(),
                      DeviceLabel(object->DeviceObject).c_str()));
        return;
    }
    DrainWork();
    if (object->DriverUnload != nullptr) {
        DriverScope scope(object, nullptr);
        object->DriverUnload(object);
    }
    // Runs after DriverUnload, so only blocks the driver failed to free are reported.
    CheckPoolAtUnload(object);
    RegisterTestDriver(object, false);
    delete[] object->DriverName.Buffer;
    object->DriverName.Buffer = nullptr;
    image_->loaded = false;
}

// ---------------------------------------------------------------------------------------------
// Device nodes.
struct DeviceNode::Node {
    // One device node: the PDO, the simulated reader behind it, and the drivers whose AddDevice
    // has run on it, each listed once. The flags track its place in the PnP lifecycle. ended makes
    // teardown happen only once.
    PDEVICE_OBJECT pdo = nullptr;
    std::shared_ptr<UsbReader::State> reader;
    std::vector<Driver*> drivers;
    bool started = false;
    bool removed = false;
    bool surpriseRemoved = false;
    bool removePending = false;
    bool pdoDeleted = false;
    bool ended = false;
    std::atomic<bool> removing{false}; // REMOVE_DEVICE on its way through the stack
    // Counts open handles. With removePending it defers a removal asked for after surprise removal
    // until the last handle closes.
    int openHandles = 0;
};

namespace {

std::mutex g_nodeMutex; // guards openHandles and removePending

PDEVICE_OBJECT StackTop(PDEVICE_OBJECT pdo) {
    return IoGetAttachedDevice(pdo);
}

// Builds an IRP sized for the top device's stack, with the major and minor codes in the first
// driver's location. Status starts as STATUS_NOT_SUPPORTED, so a request that is passed down
// without any driver setting a status ends with that value.
PIRP ManagerIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor) {
    PIRP irp = NewIrp(top->StackSize, IrpOrigin::Manager);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    return irp;
}

NTSTATUS SendPnpTo(PDEVICE_OBJECT pdo, UCHAR minor,
                   const std::function<void(IO_STACK_LOCATION&)>& fill, ULONG_PTR* information) {
    // The top device is referenced for the whole send, so it cannot be deleted while the IRP is in
    // flight.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = ManagerIrp(top, IRP_MJ_PNP, minor);
    // fill lets the caller set the minor code's Parameters in the location the top driver will
    // read.
    if (fill) {
        fill(*IoGetNextIrpStackLocation(irp));
    }
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = SendAndWait(top, irp, &iosb, "PnP request");
    ObDereferenceObject(top);
    // On a timeout iosb stays zeroed, so the caller receives 0 as Information.
    if (information != nullptr) {
        *information = iosb.Information;
    }
    return status;
}

NTSTATUS SendPowerTo(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = ManagerIrp(top, IRP_MJ_POWER, minor);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State = state;
    if (type == SystemPowerState) {
        SYSTEM_POWER_STATE s = state.SystemState;
        // The shutdown type is derived from the target state by the enum order: PowerSystemWorking
        // gives PowerActionNone, PowerSystemSleeping1 through PowerSystemSleeping3 give
        // PowerActionSleep, PowerSystemHibernate gives PowerActionHibernate, and
        // PowerSystemShutdown gives PowerActionShutdown.
        next->Parameters.Power.ShutdownType = s == PowerSystemWorking     ? PowerActionNone
                                              : s <= PowerSystemSleeping3 ? PowerActionSleep
                                              : s == PowerSystemHibernate ? PowerActionHibernate
                                                                          : PowerActionShutdown;
    }
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = SendAndWait(top, irp, &iosb, "power request");
    ObDereferenceObject(top);
    return status;
}

// Only drivers with no device left are unloaded. Drivers that still own devices stay loaded, but
// the list is cleared either way, so the node no longer tracks them.
void UnloadIdleDrivers(DeviceNode::Node& node) {
    for (Driver* driver : node.drivers) {
        if (driver->Loaded() && driver->Object()->DeviceObject == nullptr) {
            driver->Unload();
        }
    }
    node.drivers.clear();
}

// pdoDeleted is set first, so a second call does nothing. completePending chooses ReaderGone, used
// after a remove, over StopReader, used at teardown.
void DeletePdo(DeviceNode::Node& node, bool completePending) {
    if (node.pdoDeleted) {
        return;
    }
    node.pdoDeleted = true;
    if (completePending) {
        ReaderGone(*node.reader);
    } else {
        StopReader(*node.reader);
    }
    PDEVICE_OBJECT pdo = node.pdo;
    if (pdo->AttachedDevice != nullptr) {
        // pdoDeleted stays true, so this PDO is never deleted later. It stays alive for the device
        // still attached.
        return; // a driver never left; its device keeps the PDO (already reported)
    }
    DeleteDeviceQuietly(pdo);
    // Drops the reference the constructor gave the node.
    DereferenceDevice(pdo); // the node's own reference
}

// Devices the node's drivers still have in this node's stack.
std::string LeftDevices(DeviceNode::Node& node) {
    std::string left;
    for (Driver* driver : node.drivers) {
        if (!driver->Loaded()) {
            continue;
        }
        for (PDEVICE_OBJECT d = driver->Object()->DeviceObject; d != nullptr; d = d->NextDevice) {
            if (d->DeviceObjectExtension->node == &node) {
                left += (left.empty() ? "" : ", ") + DeviceLabel(d);
            }
        }
    }
    return left;
}

// removing is true only while the REMOVE_DEVICE IRP travels the stack, which NodeRemoving exposes.
// Work is drained before looking for leftover devices, so deletions that drivers queued have run.
NTSTATUS DoRemove(DeviceNode::Node& node) {
    node.removing = true;
    NTSTATUS status = SendPnpTo(node.pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
    node.removing = false;
    DrainWork();
    node.removed = true;
    node.started = false;
    // Every driver detaches and deletes its device, the lower ones possibly first; a device
    // still there or still attached to the PDO never left.
    std::string left = LeftDevices(node);
    // Leftover devices are reported first. The PDO's attachment is checked only when none are
    // left, so one fault gives one report.
    if (!left.empty()) {
        Report(Check::RemoveIncomplete,
               Format("after IRP_MN_REMOVE_DEVICE %s still exist(s)", left.c_str()));
    } else if (node.pdo->AttachedDevice != nullptr) {
        Report(Check::RemoveIncomplete,
               Format("after IRP_MN_REMOVE_DEVICE %s is still attached to the PDO",
                      DeviceLabel(node.pdo->AttachedDevice).c_str()));
    }
    UnloadIdleDrivers(node);
    // The PDO is deleted only after surprise removal or when the reader is gone or disconnected. A
    // still-connected reader keeps the PDO, so AddDriver can build a new stack on it.
    if (node.surpriseRemoved || !node.reader || !UsbReader(node.reader).Connected()) {
        DeletePdo(node, true);
    }
    return status;
}

} // namespace

namespace ksim::detail {

// The completion callback copies the status, wakes the waiter and deletes the IRP. done is shared,
// so the callback can still run safely after a timeout has returned.
NTSTATUS SendAndWait(PDEVICE_OBJECT target, PIRP irp, IO_STATUS_BLOCK* iosb, const char* what) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        IO_STATUS_BLOCK iosb{};
    };
    auto done = std::make_shared<Done>();
    SetTopCompletion(irp, [done](PIRP finished) {
        {
            std::lock_guard lock(done->mutex);
            done->iosb = finished->IoStatus;
            done->done = true;
        }
        done->cv.notify_all();
        DeleteIrp(finished);
    });
    // The label is taken before sending because completion may delete the IRP before IoCallDriver
    // returns.
    std::string label = IrpLabel(irp);
    {
        // The request is sent at PASSIVE_LEVEL whatever the caller's IRQL, and the caller's level
        // is restored afterwards.
        KIRQL saved = Irql();
        Irql() = PASSIVE_LEVEL;
        IoCallDriver(target, irp);
        Irql() = saved;
    }
    std::unique_lock lock(done->mutex);
    // The wait is capped at 10 seconds. On a timeout a Hang is reported, STATUS_IO_TIMEOUT is
    // returned and *iosb is left unwritten.
    if (!done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->done; })) {
        Report(Check::Hang, Format("%s %s sent to %s did not complete within 10 s", what,
                                   label.c_str(), DeviceLabel(target).c_str()));
        return STATUS_IO_TIMEOUT;
    }
    *iosb = done->iosb;
    return done->iosb.Status;
}

bool NodeRemoving(void* node) {
    // A null node is never removing.
    return node != nullptr && static_cast<DeviceNode::Node*>(node)->removing;
}

void NodeHandleOpened(void* node) {
    std::lock_guard lock(g_nodeMutex);
    static_cast<DeviceNode::Node*>(node)->openHandles++;
}

void NodeHandleClosed(void* node) {
    auto* n = static_cast<DeviceNode::Node*>(node);
    bool removeNow = false;
    {
        std::lock_guard lock(g_nodeMutex);
        // removePending is cleared under the lock, so only the close that drops the count to zero
        // runs the deferred removal. DoRemove then runs outside the lock.
        removeNow = --n->openHandles == 0 && n->removePending;
        if (removeNow) {
            n->removePending = false;
        }
    }
    if (removeNow) {
        DoRemove(*n);
    }
}

// Swapping empties g_nodes, so later DeviceNode destructors find nothing to erase. ended then
// keeps them from tearing a node down twice.
void EndNodes() {
    std::vector<std::shared_ptr<DeviceNode::Node>> nodes;
    {
        std::lock_guard lock(g_worldMutex);
        nodes.swap(g_nodes);
    }
    for (auto& node : nodes) {
        if (node->ended) {
            continue;
        }
        node->ended = true;
        // REMOVE_DEVICE is sent only when the node was not already removed and a driver is still
        // attached. The PDO is then deleted with StopReader rather than ReaderGone.
        if (!node->removed && node->pdo->AttachedDevice != nullptr) {
            DoRemove(*node);
        }
        DeletePdo(*node, false);
        UnloadIdleDrivers(*node);
    }
}

} // namespace ksim::detail

// The PDO belongs to the bus driver and is marked bus-enumerated and power-pageable. Its single
// reference is the node's, dropped in DeletePdo.
DeviceNode::DeviceNode(const ReaderIdentity& identity) : node_(std::make_shared<Node>()) {
    PDEVICE_OBJECT pdo =
        CreateDeviceObject(BusDriver(), 0, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, "");
    pdo->DeviceObjectExtension->name = "USB PDO " + pdo->DeviceObjectExtension->name;
    pdo->DeviceObjectExtension->isPdo = true;
    pdo->DeviceObjectExtension->node = node_.get();
    pdo->Flags = DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->DeviceObjectExtension->references = 1; // the node's
    node_->pdo = pdo;
    node_->reader = CreateReader(identity, pdo);
    std::lock_guard lock(g_worldMutex);
    g_nodes.push_back(node_);
}

// Does the same teardown as EndNodes, then removes the node from g_nodes. If EndNodes already
// ended the node, it returns at once.
DeviceNode::~DeviceNode() {
    if (node_->ended) {
        return;
    }
    node_->ended = true;
    if (!node_->removed && node_->pdo->AttachedDevice != nullptr) {
        DoRemove(*node_);
    }
    DeletePdo(*node_, false);
    UnloadIdleDrivers(*node_);
    std::lock_guard lock(g_worldMutex);
    g_nodes.erase(std::remove(g_nodes.begin(), g_nodes.end(), node_), g_nodes.end());
}

// removed is cleared so a node removed earlier can take drivers again, as long as its PDO still
// exists. A driver without AddDevice is loaded but gets STATUS_NOT_SUPPORTED.
NTSTATUS DeviceNode::AddDriver(Driver& driver) {
    if (node_->pdoDeleted) {
        return STATUS_NO_SUCH_DEVICE;
    }
    node_->removed = false;
    NTSTATUS status = driver.Load();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDRIVER_OBJECT object = driver.Object();
    if (object->DriverExtension->AddDevice == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    PDEVICE_OBJECT before = StackTop(node_->pdo);
    {
        DriverScope scope(object, nullptr);
        status = object->DriverExtension->AddDevice(object, node_->pdo);
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlNotRestored, "AddDevice returned above PASSIVE_LEVEL");
        Irql() = PASSIVE_LEVEL;
    }
    // The driver is listed even when AddDevice fails, so teardown still considers it. It is listed
    // only once however many times it is added.
    if (std::find(node_->drivers.begin(), node_->drivers.end(), &driver) == node_->drivers.end()) {
        node_->drivers.push_back(&driver);
    }
    if (!NT_SUCCESS(status)) {
        // Comparing the stack top with the one before AddDevice shows whether the failed call left
        // a device attached.
        if (StackTop(node_->pdo) != before) {
            Report(Check::RemoveIncomplete,
                   Format("AddDevice of %s failed but left its device attached",
                          DriverLabel(object).c_str()));
        }
        // A driver whose AddDevice failed and that owns no device is unloaded at once.
        if (object->DeviceObject == nullptr) {
            driver.Unload();
        }
        return status;
    }
    PDEVICE_OBJECT top = StackTop(node_->pdo);
    // Only a device this call put on top is checked; an unchanged stack top is not.
    if (top != before && (top->Flags & DO_DEVICE_INITIALIZING) != 0) {
        Report(Check::IrpMisuse, Format("AddDevice of %s left DO_DEVICE_INITIALIZING set on %s",
                                        DriverLabel(object).c_str(), DeviceLabel(top).c_str()));
    }
    return status;
}

PDEVICE_OBJECT DeviceNode::Pdo() const {
    return node_->pdo;
}

PDEVICE_OBJECT DeviceNode::Top() const {
    return StackTop(node_->pdo);
}

UsbReader DeviceNode::Reader() const {
    return UsbReader(node_->reader);
}

NTSTATUS DeviceNode::SendPnp(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill,
                             ULONG_PTR* information) {
    if (node_->pdoDeleted) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return SendPnpTo(node_->pdo, minor, fill, information);
}

NTSTATUS DeviceNode::Start(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated) {
    // The resource lists are passed as they are, and the caller keeps ownership of them.
    NTSTATUS status = SendPnp(IRP_MN_START_DEVICE, [&](IO_STACK_LOCATION& location) {
        location.Parameters.StartDevice.AllocatedResources = raw;
        location.Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
    if (NT_SUCCESS(status)) {
        node_->started = true;
        return status;
    }
    // A failed start is followed by REMOVE_DEVICE, which tears the stack down and may delete the
    // PDO.
    if (!node_->pdoDeleted) {
        DoRemove(*node_);
    }
    return status;
}

NTSTATUS DeviceNode::QueryStop() {
    return SendPnp(IRP_MN_QUERY_STOP_DEVICE);
}
NTSTATUS DeviceNode::CancelStop() {
    return SendPnp(IRP_MN_CANCEL_STOP_DEVICE);
}

NTSTATUS DeviceNode::Stop() {
    NTSTATUS status = SendPnp(IRP_MN_STOP_DEVICE);
    // started is cleared even when the stop request fails.
    node_->started = false;
    return status;
}

NTSTATUS DeviceNode::QueryRemove() {
    return SendPnp(IRP_MN_QUERY_REMOVE_DEVICE);
}
NTSTATUS DeviceNode::CancelRemove() {
    return SendPnp(IRP_MN_CANCEL_REMOVE_DEVICE);
}

NTSTATUS DeviceNode::Remove() {
    if (node_->pdoDeleted || node_->removed) {
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        std::lock_guard lock(g_nodeMutex);
        // After surprise removal with handles still open, removal waits and STATUS_PENDING is
        // returned. NodeHandleClosed runs it when the last handle closes.
        if (node_->surpriseRemoved && node_->openHandles > 0) {
            node_->removePending = true;
            return STATUS_PENDING;
        }
    }
    return DoRemove(*node_);
}

NTSTATUS DeviceNode::SurpriseRemove() {
    if (node_->pdoDeleted) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The reader is disconnected before the IRP is sent, so drivers handling it see the device
    // already gone.
    Reader().Disconnect();
    node_->surpriseRemoved = true;
    node_->started = false;
    return SendPnp(IRP_MN_SURPRISE_REMOVAL);
}

NTSTATUS DeviceNode::QueryCapabilities(DEVICE_CAPABILITIES* caps) {
    // The structure is zeroed and its size, version and the Address and UINumber fields are preset
    // before the stack fills it.
    std::memset(caps, 0, sizeof *caps);
    caps->Size = sizeof *caps;
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    return SendPnp(IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& location) {
        location.Parameters.DeviceCapabilities.Capabilities = caps;
    });
}

NTSTATUS DeviceNode::UsageNotification(DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath) {
    return SendPnp(IRP_MN_DEVICE_USAGE_NOTIFICATION, [&](IO_STACK_LOCATION& location) {
        location.Parameters.UsageNotification.InPath = inPath ? TRUE : FALSE;
        location.Parameters.UsageNotification.Type = type;
    });
}

NTSTATUS DeviceNode::QueryPnpDeviceState(PNP_DEVICE_STATE* state) {
    ULONG_PTR information = 0;
    NTSTATUS status = SendPnp(IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &information);
    *state = static_cast<PNP_DEVICE_STATE>(information);
    return status;
}

bool DeviceNode::Removed() const {
    return node_->removed;
}
bool DeviceNode::Started() const {
    return node_->started;
}

NTSTATUS DeviceNode::QuerySystemPower(SYSTEM_POWER_STATE state) {
    if (node_->pdoDeleted) {
        return STATUS_NO_SUCH_DEVICE;
    }
    POWER_STATE s{};
    s.SystemState = state;
    return SendPowerTo(node_->pdo, IRP_MN_QUERY_POWER, SystemPowerState, s);
}

NTSTATUS DeviceNode::SetSystemPower(SYSTEM_POWER_STATE state) {
    if (node_->pdoDeleted) {
        return STATUS_NO_SUCH_DEVICE;
    }
    POWER_STATE s{};
    s.SystemState = state;
    NTSTATUS status = SendPowerTo(node_->pdo, IRP_MN_SET_POWER, SystemPowerState, s);
    // The device IRPs a policy owner requests finish on other threads; let them settle.
    DrainWork();
    return status;
}

NTSTATUS DeviceNode::Sleep(SYSTEM_POWER_STATE state) {
    // The set request is sent only if every driver accepted the query.
    NTSTATUS status = QuerySystemPower(state);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return SetSystemPower(state);
}

NTSTATUS DeviceNode::Wake() {
    return SetSystemPower(PowerSystemWorking);
}

NTSTATUS DeviceNode::SetDevicePower(DEVICE_POWER_STATE state) {
    if (node_->pdoDeleted) {
        return STATUS_NO_SUCH_DEVICE;
    }
    POWER_STATE s{};
    s.DeviceState = state;
    return SendPowerTo(node_->pdo, IRP_MN_SET_POWER, DevicePowerState, s);
}

DEVICE_POWER_STATE DeviceNode::ReportedDevicePower(PDEVICE_OBJECT device) {
    // The reported power state is read under IrpMutex().
    std::lock_guard lock(IrpMutex());
    return device->DeviceObjectExtension->reportedPower;
}

void DeviceNode::SetHardwareValue(const std::wstring& name, ULONG type, std::vector<uint8_t> data) {
    detail::SetHardwareValue(node_->pdo, name, type, std::move(data));
}

namespace ksim {

NTSTATUS SystemSleep(SYSTEM_POWER_STATE state) {
    std::vector<std::shared_ptr<DeviceNode::Node>> nodes;
    {
        std::lock_guard lock(g_worldMutex);
        // The nodes are copied so that power IRPs go out without holding g_worldMutex. Nodes
        // removed or with a deleted PDO are skipped.
        nodes = g_nodes;
    }
    POWER_STATE s{};
    s.SystemState = state;
    for (auto& node : nodes) {
        if (node->pdoDeleted || node->removed) {
            continue;
        }
        NTSTATUS status = SendPowerTo(node->pdo, IRP_MN_QUERY_POWER, SystemPowerState, s);
        // The first refused query stops the sleep before any set request is sent, so no node
        // changes state.
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    for (auto& node : nodes) {
        if (!node->pdoDeleted && !node->removed) {
            // Failures of the set requests are ignored. Once every query has passed, the result is
            // always STATUS_SUCCESS.
            SendPowerTo(node->pdo, IRP_MN_SET_POWER, SystemPowerState, s);
        }
    }
    DrainWork();
    return STATUS_SUCCESS;
}

NTSTATUS SystemWake() {
    std::vector<std::shared_ptr<DeviceNode::Node>> nodes;
    {
        std::lock_guard lock(g_worldMutex);
        nodes = g_nodes;
    }
    POWER_STATE s{};
    s.SystemState = PowerSystemWorking;
    NTSTATUS result = STATUS_SUCCESS;
    // Every live node is woken even if one fails. The result is the last failing status, or
    // success if none failed.
    for (auto& node : nodes) {
        if (!node->pdoDeleted && !node->removed) {
            NTSTATUS status = SendPowerTo(node->pdo, IRP_MN_SET_POWER, SystemPowerState, s);
            if (!NT_SUCCESS(status)) {
                result = status;
            }
        }
    }
    DrainWork();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The world of one test.
void ResetWorld() {
    // Queued work runs before anything is reset. Pool blocks from earlier tests are kept but lose
    // their owner, so later unload checks do not count them.
    DrainWork();
    TakeViolations();
    ResetFaults();
    ResetRegistry();
    ResetPool();
    SetWdmVersion(6, 0);
    Irql() = PASSIVE_LEVEL;
}

void EndOfTest() {
    // Nodes are torn down first so their devices are deleted, and remaining work is drained. Then
    // each loaded driver is unloaded, though Unload refuses any that still own devices. After
    // that, lost IRPs, MDLs and handles are checked, and finally the IRQL.
    EndNodes();
    DrainWork();
    std::vector<Driver*> images;
    {
        std::lock_guard lock(g_worldMutex);
        // Copied so that the drivers can be unloaded without holding g_worldMutex.
        images.assign(g_images.begin(), g_images.end());
    }
    for (Driver* image : images) {
        if (image->Loaded()) {
            image->Unload();
        }
    }
    CheckLostIrps();
    CheckMdls();
    CheckHandles();
    if (Irql() != PASSIVE_LEVEL) {
        Report(Check::IrqlNotRestored, Format("the test ends at IRQL %u", Irql()));
        Irql() = PASSIVE_LEVEL;
    }
}

} // namespace ksim
