// Device objects and device stacks, object references, and the WDM version the I/O manager
// reports.
#include "Internal.h"

#include <cstdlib>

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Device objects.
namespace {
// Source of generated device names. Each call takes the next value, and "%05u" pads it to five
// digits, so the value 7 yields "Device00007".
std::atomic<unsigned> g_deviceNumber{0};

// Fails the IRP with STATUS_INVALID_DEVICE_REQUEST and no information, then completes it without a
// priority boost. After this returns, the caller must not touch the IRP.
void DefaultDispatch(PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// InitializeDriverObject puts this routine in every MajorFunction slot. It returns the same status
// it stores in the IRP, so the caller's return value matches the completed IRP.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    // The I/O manager's handler for major codes a driver does not serve; power IRPs must still
    // release the next one.
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        // This runs before DefaultDispatch because completing the IRP can hand it back to its
        // owner, which may free it (FinishSyncRequest deletes built IRPs).
        PoStartNextPowerIrp(Irp);
    }
    DefaultDispatch(Irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// A deleted device object's memory goes once nothing refers to it: no object reference, and no
// device attached above it (during removal a lower driver deletes its device before the driver
// above has detached from it). Called with the IRP mutex held.
bool Releasable(PDEVICE_OBJECT device) {
    // The references count can be at most zero here because DereferenceDevice clamps an unmatched
    // decrement back to zero.
    const KsimDeviceState* state = device->DeviceObjectExtension;
    return state->deletePending && state->references <= 0 && device->AttachedDevice == nullptr;
}

// The device extension sits inside the same calloc block, directly after the DEVICE_OBJECT, so one
// free releases both. The KsimDeviceState was allocated with new and needs its own delete.
void FreeDevice(PDEVICE_OBJECT device) {
    delete device->DeviceObjectExtension;
    std::free(device);
}

// Walks the driver's singly linked NextDevice list through a pointer to each link, so removing the
// head and removing a middle entry take the same step. A device that is not on the list leaves the
// list unchanged.
void UnlinkFromDriver(PDEVICE_OBJECT device) {
    PDRIVER_OBJECT driver = device->DriverObject;
    PDEVICE_OBJECT* link = &driver->DeviceObject;
    while (*link != nullptr) {
        if (*link == device) {
            *link = device->NextDevice;
            return;
        }
        link = &(*link)->NextDevice;
    }
}
} // namespace

namespace ksim::detail {

// The name is copied into a buffer this object owns. Length leaves out the terminator and
// MaximumLength counts it, so a 6-character name gives Length 12 and MaximumLength 14.
void InitializeDriverObject(PDRIVER_OBJECT driver, const std::wstring& name) {
    std::memset(driver, 0, sizeof *driver);
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    // Filling every slot means a major code the driver never sets fails the request instead of
    // calling through a null pointer.
    for (auto& routine : driver->MajorFunction) {
        routine = InvalidDeviceRequest;
    }
    auto* copy = new wchar_t[name.size() + 1];
    std::wcscpy(copy, name.c_str());
    driver->DriverName.Buffer = copy;
    driver->DriverName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
}

PDEVICE_OBJECT CreateDeviceObject(PDRIVER_OBJECT driver, ULONG extensionSize, DEVICE_TYPE type,
                                  ULONG characteristics, const std::string& name) {
    size_t bytes = sizeof(DEVICE_OBJECT) + extensionSize;
    // The device object and its extension come from one zeroed block, so both the extension and
    // every unset field start at zero.
    void* memory = std::calloc(1, bytes + 16);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(memory);
    device->Type = 3;
    // Size is a USHORT, so it is capped. An extension of 0x10000 bytes gives a Size of 0xFFFF, not
    // the true total.
    device->Size = static_cast<USHORT>(std::min<size_t>(bytes, 0xFFFF));
    device->DriverObject = driver;
    device->DeviceType = type;
    device->Characteristics = characteristics;
    // An unattached device needs one stack location. IoAttachDeviceToDeviceStack raises this when
    // the device sits above others.
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->DeviceExtension = extensionSize != 0 ? static_cast<PVOID>(device + 1) : nullptr;
    device->DeviceObjectExtension = new KsimDeviceState{};
    device->DeviceObjectExtension->name =
        name.empty() ? Format("Device%05u", g_deviceNumber.fetch_add(1)) : name;
    // New devices go at the head of the driver's list, so the list runs newest first.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    return device;
}

// The decrement and the release test happen under IrpMutex, so the count cannot race with
// reference, delete or detach. The memory is freed after the lock is dropped. An unmatched
// dereference is reported and clamped to zero so later reference pairs stay balanced.
void DereferenceDevice(PDEVICE_OBJECT device) {
    bool free = false;
    {
        std::lock_guard lock(IrpMutex());
        LONG& references = device->DeviceObjectExtension->references;
        if (--references < 0) {
            Report(Check::IrpMisuse, Format("ObDereferenceObject on %s without a reference",
                                            DeviceLabel(device).c_str()));
            references = 0;
        }
        free = Releasable(device);
    }
    if (free) {
        FreeDevice(device);
    }
}

// Performs the same teardown as IoDeleteDevice but skips its IRQL, outstanding-IRP and attachment
// reports and its double-delete guard.
void DeleteDeviceQuietly(PDEVICE_OBJECT device) {
    ForgetDevice(device);
    UnlinkFromDriver(device);
    bool free = false;
    {
        std::lock_guard lock(IrpMutex());
        device->DeviceObjectExtension->deletePending = true;
        free = Releasable(device);
    }
    if (free) {
        FreeDevice(device);
    }
}

} // namespace ksim::detail

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
    (void)Exclusive;
    *DeviceObject = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoCreateDevice at IRQL %u", KeGetCurrentIrql()));
    }
    // An injected pool failure returns before anything is allocated or linked.
    if (ShouldFail(Resource::Pool)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::string name;
    if (DeviceName != nullptr && DeviceName->Buffer != nullptr) {
        // Length is in bytes and the buffer need not be terminated, so a Length of 20 gives 10
        // characters. An absent or empty name makes CreateDeviceObject generate one.
        name = Narrow(std::wstring(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR)));
    }
    PDEVICE_OBJECT device = CreateDeviceObject(DriverObject, DeviceExtensionSize, DeviceType,
                                               DeviceCharacteristics, name);
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoDeleteDevice at IRQL %u", KeGetCurrentIrql()));
    }
    KsimDeviceState* state = DeviceObject->DeviceObjectExtension;
    // A second delete is the only check that stops the call. The reports below are made, but the
    // device is still deleted.
    if (state->deletePending) {
        Report(Check::IrpMisuse,
               Format("IoDeleteDevice twice on %s", DeviceLabel(DeviceObject).c_str()));
        return;
    }
    // LiveIrps returns a snapshot, so the lock is taken once per record. Each in-driver IRP whose
    // stack locations include this device is reported once, because break stops at the first
    // match.
    for (auto& record : LiveIrps()) {
        std::lock_guard lock(IrpMutex());
        if (record->state != IrpState::InFlight && record->state != IrpState::Completing) {
            continue;
        }
        for (const auto& location : record->locations) {
            if (location.device == DeviceObject) {
                Report(Check::DeleteWithIrpsOutstanding,
                       Format("IoDeleteDevice(%s) while %s is outstanding in it",
                              DeviceLabel(DeviceObject).c_str(), RecordLabel(*record).c_str()));
                break;
            }
        }
    }
    if (state->attachedTo != nullptr) {
        Report(Check::RemoveIncomplete, Format("IoDeleteDevice(%s) while still attached; "
                                               "IoDetachDevice comes first",
                                               DeviceLabel(DeviceObject).c_str()));
    }
    // Only removal tears a stack down from below: the driver above detaches when the removal
    // request comes back to it.
    if (DeviceObject->AttachedDevice != nullptr && !NodeRemoving(state->node)) {
        Report(Check::RemoveIncomplete, Format("IoDeleteDevice(%s) while %s is attached above it",
                                               DeviceLabel(DeviceObject).c_str(),
                                               DeviceLabel(DeviceObject->AttachedDevice).c_str()));
    }
    // Once the device is unlinked, its memory stays only while references or a device above it
    // remain. DereferenceDevice or IoDetachDevice frees it when the last of these goes.
    ForgetDevice(DeviceObject);
    UnlinkFromDriver(DeviceObject);
    bool free = false;
    {
        std::lock_guard lock(IrpMutex());
        state->deletePending = true;
        free = Releasable(DeviceObject);
    }
    if (free) {
        FreeDevice(DeviceObject);
    }
}

// Returns the topmost device of the stack, or the argument itself when nothing is attached. No
// reference is taken.
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard lock(IrpMutex());
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    return top;
}

// The source is attached to the current top of the target's stack, which may not be the target
// itself. The device actually attached to is returned, and the caller forwards requests to it.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
    // A null target or a target already deleted gets no attachment.
    if (TargetDevice == nullptr || TargetDevice->DeviceObjectExtension->deletePending) {
        return nullptr;
    }
    // Attaching fails when the stack below is being torn down; a test provokes it on demand.
    if (ShouldFail(Resource::Attach)) {
        return nullptr;
    }
    std::lock_guard lock(IrpMutex());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->attachedTo = top;
    // The new device needs one location more than the device below it. A top device with StackSize
    // 2 gives the source a StackSize of 3.
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    // Sharing the node means IoDeleteDevice's NodeRemoving check sees the same node for every
    // device in the stack.
    SourceDevice->DeviceObjectExtension->node = top->DeviceObjectExtension->node;
    return top;
}

// Takes the lower device and clears the link in both directions. A lower device that was deleted
// during removal, with no references left, is freed here.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard lock(IrpMutex());
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == nullptr) {
        Report(Check::IrpMisuse, Format("IoDetachDevice(%s): nothing is attached to it",
                                        DeviceLabel(TargetDevice).c_str()));
        return;
    }
    TargetDevice->AttachedDevice = nullptr;
    upper->DeviceObjectExtension->attachedTo = nullptr;
    if (Releasable(TargetDevice)) {
        FreeDevice(TargetDevice); // deleted during removal while the upper device sat on it
    }
}

// The reference is taken after IoGetAttachedDevice has released the lock. The caller must balance
// it with ObDereferenceObject.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Every object is treated as a device object, so only device reference counts are kept.
VOID NTAPI ObReferenceObject(PVOID Object) {
    auto* device = static_cast<PDEVICE_OBJECT>(Object);
    std::lock_guard lock(IrpMutex());
    ++device->DeviceObjectExtension->references;
}

VOID NTAPI ObDereferenceObject(PVOID Object) {
    DereferenceDevice(static_cast<PDEVICE_OBJECT>(Object));
}

// ---------------------------------------------------------------------------------------------
namespace {
// Holds the version packed as major << 8 | minor. 0x0600 is major 6, minor 0.
std::atomic<unsigned> g_wdmVersion{0x0600};
}

BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    unsigned available = g_wdmVersion.load();
    // Packing both parts the same way makes a single comparison order major first, then minor.
    // Asking for 6.0 gives 0x0600, which passes; asking for 6.1 gives 0x0601, which fails.
    unsigned asked = (static_cast<unsigned>(MajorVersion) << 8) | MinorVersion;
    return asked <= available ? TRUE : FALSE;
}

void ksim::SetWdmVersion(UCHAR major, UCHAR minor) {
    // Uses the same packing as IoIsWdmVersionAvailable. The atomic store means readers never see
    // half an update.
    g_wdmVersion.store((static_cast<unsigned>(major) << 8) | minor);
}
