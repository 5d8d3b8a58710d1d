// The I/O manager: device objects and stacks, IRPs, IoCallDriver, completion, cancellation,
// synchronous requests and MDLs.
#include "Internal.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

using namespace ksim;
using namespace ksim::detail;

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// IRP records.
namespace {
// Maps each live IRP's address to its bookkeeping record. NewIrp adds entries; DeleteIrp and
// CheckLostIrps remove them. A pointer missing from the table is treated as not live everywhere
// else. Callers must hold IrpMutex while touching the map. The map is a function-local static, so
// it is built on first use.
std::map<PIRP, std::shared_ptr<IrpRecord>>& IrpTable() {
    static std::map<PIRP, std::shared_ptr<IrpRecord>> table;
    return table;
}

// Used only to build labels for reports. Any major code not in the list is labelled plainly "IRP".
const char* MajorName(UCHAR major) {
    switch (major) {
    case IRP_MJ_CREATE:
        return "CREATE";
    case IRP_MJ_CLOSE:
        return "CLOSE";
    case IRP_MJ_READ:
        return "READ";
    case IRP_MJ_WRITE:
        return "WRITE";
    case IRP_MJ_DEVICE_CONTROL:
        return "DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return "INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_CLEANUP:
        return "CLEANUP";
    case IRP_MJ_POWER:
        return "POWER";
    case IRP_MJ_SYSTEM_CONTROL:
        return "SYSTEM_CONTROL";
    case IRP_MJ_PNP:
        return "PNP";
    default:
        return "IRP";
    }
}
} // namespace

// A single plain, non-recursive mutex guards the IRP table, every IrpRecord field, the device
// reference counts, deletePending and the attach links. Code that holds it must not call FindIrp,
// LiveIrps or anything else that locks it again.
std::mutex& IrpMutex() {
    static std::mutex m;
    return m;
}

std::string IrpLabel(PIRP irp) {
    // The major code of the location in use, or of the first one the IRP was sent with.
    if (irp == nullptr) {
        return "IRP (null)";
    }
    // If the IRP has not been sent yet, or completion has moved past its top, CurrentLocation is
    // outside 1..StackCount. The label then falls back to the top location. Example: StackCount 3
    // and CurrentLocation 4 give index 3, which is stack[2].
    int index = irp->CurrentLocation;
    if (index < 1 || index > irp->StackCount) {
        index = irp->StackCount;
    }
    // The stack locations follow the IRP header in the same allocation. Location N (counted from
    // 1) is stack[N-1].
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    const IO_STACK_LOCATION& loc = stack[index - 1];
    return Format("IRP %p (%s minor 0x%02X)", static_cast<void*>(irp), MajorName(loc.MajorFunction),
                  loc.MinorFunction);
}

// Uses the major and minor that CallDriver stored in the record, so it does not read the IRP's
// memory at all. A stored major of 0xFF yields only the pointer.
std::string RecordLabel(const IrpRecord& record) {
    if (record.major == 0xFF) {
        return Format("IRP %p", static_cast<void*>(record.irp));
    }
    return Format("IRP %p (%s minor 0x%02X)", static_cast<void*>(record.irp),
                  MajorName(record.major), record.minor);
}

// Returns a shared_ptr, so the record stays usable after DeleteIrp erases it from the table. The
// result is null for pointers that were never allocated, were freed, or were dropped by
// CheckLostIrps.
std::shared_ptr<IrpRecord> FindIrp(PIRP irp) {
    std::lock_guard lock(IrpMutex());
    auto it = IrpTable().find(irp);
    return it == IrpTable().end() ? nullptr : it->second;
}

// A single zeroed block holds the IRP header followed by stackSize locations. A size below 1 is
// raised to 1.
PIRP NewIrp(CHAR stackSize, IrpOrigin origin) {
    if (stackSize < 1) {
        stackSize = 1;
    }
    size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    void* memory = std::calloc(1, bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* irp = new (memory) IRP{};
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stackSize;
    // The IRP starts one step above its top location. IoGetNextIrpStackLocation then yields the
    // top location, which the sender fills before IoCallDriver steps down into it. Example:
    // stackSize 2 gives CurrentLocation 3 and CurrentStackLocation stack+2, so the next location
    // is stack+1, which is location 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->ThreadListEntry);
    auto record = std::make_shared<IrpRecord>();
    record->irp = irp;
    record->origin = origin;
    // The owner is the driver current when the IRP is made. It is used in lost-IRP reports and for
    // completion routines that run at the top location, where no device exists.
    record->owner = Current().driver;
    // Sized so that every index from 0 to StackCount+1 is valid. CallDriver and IoCompleteRequest
    // index the entries by CurrentLocation.
    record->locations.resize(static_cast<size_t>(stackSize) + 2);
    // A raw back-pointer; the table's shared_ptr keeps the record alive. IoInitializeIrp keeps
    // this link when it rebuilds the IRP.
    irp->Ksim = reinterpret_cast<KsimIrpState*>(record.get());
    std::lock_guard lock(IrpMutex());
    IrpTable()[irp] = std::move(record);
    return irp;
}

void DeleteIrp(PIRP irp) {
    {
        std::lock_guard lock(IrpMutex());
        auto it = IrpTable().find(irp);
        if (it != IrpTable().end()) {
            // Marking the record freed and Done before erasing it matters. Code still holding the
            // shared_ptr, such as IoCompleteRequest after a completion routine freed the IRP, then
            // sees that the IRP is gone.
            it->second->freed = true;
            it->second->state = IrpState::Done;
            IrpTable().erase(it);
        }
    }
    // Only the destructor runs here. The memory itself joins the quarantine below.
    irp->~IRP();
    // Freed IRPs rest a while before their memory goes back: a driver that completes one twice
    // is then reported by the verifier instead of corrupting the heap of the test.
    struct Quarantine {
        std::deque<void*> held;
        ~Quarantine() {
            for (void* p : held) {
                std::free(p);
            }
        }
    };
    // The static quarantine holds up to 4096 blocks. Pushing the 4097th evicts the oldest one,
    // which is freed after the lock is dropped; std::free(nullptr) does nothing when no block is
    // evicted. Blocks still held are freed at static destruction.
    static Quarantine quarantine;
    void* release = nullptr;
    {
        std::lock_guard lock(IrpMutex());
        quarantine.held.push_back(irp);
        if (quarantine.held.size() > 4096) {
            release = quarantine.held.front();
            quarantine.held.pop_front();
        }
    }
    std::free(release);
}

// Copies the records out so callers can walk them without holding the mutex. Callers then lock it
// per record, as CheckLostIrps and IoDeleteDevice do.
std::vector<std::shared_ptr<IrpRecord>> LiveIrps() {
    std::lock_guard lock(IrpMutex());
    std::vector<std::shared_ptr<IrpRecord>> out;
    for (auto& [irp, record] : IrpTable()) {
        out.push_back(record);
    }
    return out;
}

void ForgetMdls(PMDL chain);

// Copies the fields it needs under the lock, then reports without it. IRPs still in a driver, kept
// by a completion routine, or partway through completion count as never completed. An allocated
// IRP that finished but was never freed is reported too. All other records are skipped and left in
// the table.
void CheckLostIrps() {
    for (auto& record : LiveIrps()) {
        IrpState state;
        IrpOrigin origin;
        PDRIVER_OBJECT owner;
        {
            std::lock_guard lock(IrpMutex());
            state = record->state;
            origin = record->origin;
            owner = record->owner;
        }
        if (state == IrpState::InFlight || state == IrpState::Reclaimed ||
            state == IrpState::Completing) {
            Report(Check::LostIrp,
                   Format("%s was never completed (%s)", RecordLabel(*record).c_str(),
                          state == IrpState::Reclaimed ? "a completion routine kept it"
                                                       : "still pending in a driver"));
        } else if (origin == IrpOrigin::Allocated) {
            Report(Check::LostIrp,
                   Format("%s allocated by %s was never freed", RecordLabel(*record).c_str(),
                          DriverLabel(owner).c_str()));
        } else {
            continue;
        }
        // Reported once: the IRP no longer counts as live. Its memory is kept: a driver may
        // still point at it. Its MDLs go with it rather than being reported again.
        ForgetMdls(record->irp->MdlAddress);
        // Holds the memory of every dropped IRP until program exit. At that point each IRP block
        // and its MDL chain are released with std::free.
        struct Lost {
            std::vector<PIRP> irps;
            ~Lost() {
                for (PIRP irp : irps) {
                    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
                        PMDL next = mdl->Next;
                        std::free(mdl);
                        mdl = next;
                    }
                    std::free(irp);
                }
            }
        };
        static Lost lost;
        // Once the entry is erased, a later IoCompleteRequest or IoFreeIrp on this IRP finds it
        // not live.
        std::lock_guard lock(IrpMutex());
        IrpTable().erase(record->irp);
        lost.irps.push_back(record->irp);
    }
}

void SetTopCompletion(PIRP irp, TopCompletion top) {
    // FindIrp takes the mutex itself, so it must run before the lock_guard. The IRP must be live,
    // because the record is used without a null check. The stored callback runs in
    // IoCompleteRequest once completion passes the top location of an IRP that was not allocated
    // with IoAllocateIrp.
    auto record = FindIrp(irp);
    std::lock_guard lock(IrpMutex());
    record->top = std::move(top);
}

} // namespace ksim::detail

// ---------------------------------------------------------------------------------------------
// Device objects.
namespace {
// Counter for generated device names. fetch_add returns the old value, so the first unnamed device
// is called "Device00000".
std::atomic<unsigned> g_deviceNumber{0};

// Fails the request at once with zero Information, which leaves nothing pending.
void DefaultDispatch(PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    // The I/O manager's handler for major codes a driver does not serve; power IRPs must still
    // release the next one.
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(Irp);
    }
    DefaultDispatch(Irp);
    // Returns the same status the IRP was completed with and never marks it pending, so
    // CheckPendingPair finds nothing to report.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// A deleted device object's memory goes once nothing refers to it: no object reference, and no
// device attached above it (during removal a lower driver deletes its device before the driver
// above has detached from it). Called with the IRP mutex held.
bool Releasable(PDEVICE_OBJECT device) {
    const KsimDeviceState* state = device->DeviceObjectExtension;
    // References never drop below zero, because DereferenceDevice clamps them. Whichever of
    // IoDeleteDevice, DereferenceDevice or IoDetachDevice clears the last of these three
    // conditions frees the device.
    return state->deletePending && state->references <= 0 && device->AttachedDevice == nullptr;
}

// The device extension lives in the same calloc block as the device object, so it goes too. After
// this, every pointer to the device or its extension dangles.
void FreeDevice(PDEVICE_OBJECT device) {
    delete device->DeviceObjectExtension;
    std::free(device);
}

// Walks the list through a pointer to each link, so removing the head needs no special case. The
// call does nothing if the device is not in the list.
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

void InitializeDriverObject(PDRIVER_OBJECT driver, const std::wstring& name) {
    // Every major code starts at InvalidDeviceRequest. CallDriver therefore finds a routine for
    // any major the driver leaves unset.
    std::memset(driver, 0, sizeof *driver);
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    for (auto& routine : driver->MajorFunction) {
        routine = InvalidDeviceRequest;
    }
    // The name is copied into a new[] buffer. Length excludes the terminator and MaximumLength
    // includes it; for example, L"Drv" gives Length 6 and MaximumLength 8.
    auto* copy = new wchar_t[name.size() + 1];
    std::wcscpy(copy, name.c_str());
    driver->DriverName.Buffer = copy;
    driver->DriverName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
}

PDEVICE_OBJECT CreateDeviceObject(PDRIVER_OBJECT driver, ULONG extensionSize, DEVICE_TYPE type,
                                  ULONG characteristics, const std::string& name) {
    size_t bytes = sizeof(DEVICE_OBJECT) + extensionSize;
    // One zeroed block holds the device object followed by its extension, plus 16 spare bytes. The
    // extension pointer is the address just past the object, or null when no extension is asked
    // for.
    void* memory = std::calloc(1, bytes + 16);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(memory);
    device->Type = 3;
    // Size is a USHORT, so larger totals are capped at 0xFFFF.
    device->Size = static_cast<USHORT>(std::min<size_t>(bytes, 0xFFFF));
    device->DriverObject = driver;
    device->DeviceType = type;
    device->Characteristics = characteristics;
    // A lone device needs one location. IoAttachDeviceToDeviceStack raises this to one more than
    // the device below.
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->DeviceExtension = extensionSize != 0 ? static_cast<PVOID>(device + 1) : nullptr;
    device->DeviceObjectExtension = new KsimDeviceState{};
    device->DeviceObjectExtension->name =
        name.empty() ? Format("Device%05u", g_deviceNumber.fetch_add(1)) : name;
    // New devices go to the front of the driver's device list.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    return device;
}

void DereferenceDevice(PDEVICE_OBJECT device) {
    bool free = false;
    {
        std::lock_guard lock(IrpMutex());
        LONG& references = device->DeviceObjectExtension->references;
        // A dereference with no reference left is reported, and the count is reset to 0 rather
        // than going negative.
        if (--references < 0) {
            Report(Check::IrpMisuse, Format("ObDereferenceObject on %s without a reference",
                                            DeviceLabel(device).c_str()));
            references = 0;
        }
        free = Releasable(device);
    }
    // The device is freed outside the lock. This happens only if it was already deleted and
    // nothing is attached above it.
    if (free) {
        FreeDevice(device);
    }
}

// Same teardown as IoDeleteDevice: forget, unlink, mark deleted, free if releasable. It skips the
// IRQL, double-delete, outstanding-IRP and attachment reports.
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

// Exclusive is ignored. *DeviceObject is cleared first, so every failure path leaves it null.
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
    (void)Exclusive;
    *DeviceObject = nullptr;
    // The wrong IRQL is reported, but creation goes on.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoCreateDevice at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Pool)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::string name;
    if (DeviceName != nullptr && DeviceName->Buffer != nullptr) {
        // UNICODE_STRING lengths are in bytes and the buffer need not be terminated. The wide
        // string is therefore built from Length / sizeof(WCHAR) characters.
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
    // A second delete is reported and changes nothing.
    if (state->deletePending) {
        Report(Check::IrpMisuse,
               Format("IoDeleteDevice twice on %s", DeviceLabel(DeviceObject).c_str()));
        return;
    }
    // Each outstanding IRP gets its own lock. A location counts only while its record still names
    // this device; IoCompleteRequest clears that name when completion leaves the location. The
    // break limits it to one report per IRP.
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
    // attachedTo is set while this device sits on top of another one.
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
    ForgetDevice(DeviceObject);
    UnlinkFromDriver(DeviceObject);
    bool free = false;
    {
        std::lock_guard lock(IrpMutex());
        state->deletePending = true;
        free = Releasable(DeviceObject);
    }
    // While an upper device is still attached, the memory stays until IoDetachDevice frees it.
    if (free) {
        FreeDevice(DeviceObject);
    }
}

PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    // The walk runs under the mutex because the attach links are changed under it.
    std::lock_guard lock(IrpMutex());
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    return top;
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
    // Attaching to a missing or deleted target fails with null. This check runs before the mutex
    // is taken.
    if (TargetDevice == nullptr || TargetDevice->DeviceObjectExtension->deletePending) {
        return nullptr;
    }
    // Attaching fails when the stack below is being torn down; a test provokes it on demand.
    if (ShouldFail(Resource::Attach)) {
        return nullptr;
    }
    std::lock_guard lock(IrpMutex());
    // The source goes on top of the whole stack, not necessarily on TargetDevice itself. The
    // device returned is the one the caller forwards IRPs to.
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->attachedTo = top;
    // One more location than the device below, so an IRP built for the source has a location for
    // every device beneath it. Example: a top device with StackSize 2 gives the source 3.
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->DeviceObjectExtension->node = top->DeviceObjectExtension->node;
    return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard lock(IrpMutex());
    // TargetDevice is the lower device; whatever sits directly on it is detached.
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == nullptr) {
        Report(Check::IrpMisuse, Format("IoDetachDevice(%s): nothing is attached to it",
                                        DeviceLabel(TargetDevice).c_str()));
        return;
    }
    TargetDevice->AttachedDevice = nullptr;
    upper->DeviceObjectExtension->attachedTo = nullptr;
    // The free happens with the IRP mutex held. FreeDevice does not lock, so this is allowed.
    if (Releasable(TargetDevice)) {
        FreeDevice(TargetDevice); // deleted during removal while the upper device sat on it
    }
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    // The walk and the reference take the mutex separately. The caller drops the reference with
    // ObDereferenceObject.
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObReferenceObject(top);
    return top;
}

VOID NTAPI ObReferenceObject(PVOID Object) {
    // The object is always treated as a device object, so only device objects may be passed here
    // or to ObDereferenceObject.
    auto* device = static_cast<PDEVICE_OBJECT>(Object);
    std::lock_guard lock(IrpMutex());
    ++device->DeviceObjectExtension->references;
}

VOID NTAPI ObDereferenceObject(PVOID Object) {
    DereferenceDevice(static_cast<PDEVICE_OBJECT>(Object));
}

// ---------------------------------------------------------------------------------------------
// IRPs.
PIRP NTAPI IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    // A too-high IRQL is reported, but allocation still happens.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoAllocateIrp at IRQL %u", KeGetCurrentIrql()));
    }
    // An injected failure returns null, the same as a real allocation failure.
    if (ShouldFail(Resource::Irp)) {
        return nullptr;
    }
    // The caller owns an allocated IRP. It must stop completion with
    // STATUS_MORE_PROCESSING_REQUIRED and later free the IRP with IoFreeIrp.
    return NewIrp(StackSize, IrpOrigin::Allocated);
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    auto record = FindIrp(Irp);
    if (record == nullptr) {
        Report(Check::IrpMisuse,
               Format("IoFreeIrp(%p): not a live IRP (freed twice?)", static_cast<void*>(Irp)));
        return;
    }
    {
        std::lock_guard lock(IrpMutex());
        // Freeing from its own completion routine (which then returns
        // STATUS_MORE_PROCESSING_REQUIRED) is the usual end of an IRP a driver allocated.
        const bool inRoutine = record->state == IrpState::Completing && record->completionDepth > 0;
        // IRPs that are Idle or Reclaimed may be freed. An IRP still in a driver, or one being
        // completed outside its own completion routine, may not; this is reported and nothing is
        // freed.
        if (record->state == IrpState::InFlight ||
            (record->state == IrpState::Completing && !inRoutine)) {
            Report(Check::IrpMisuse,
                   Format("IoFreeIrp(%s) while it is still in a driver", IrpLabel(Irp).c_str()));
            return;
        }
        // IRPs built by IoBuild* are freed by FinishSyncRequest at completion, not by drivers.
        if (record->origin != IrpOrigin::Allocated) {
            Report(Check::IrpMisuse,
                   Format("IoFreeIrp(%s) on an IRP the I/O manager owns", IrpLabel(Irp).c_str()));
            return;
        }
    }
    // A leftover cancel routine is reported, but the IRP is freed anyway.
    if (Irp->CancelRoutine != nullptr) {
        Report(Check::CompletedWithCancelRoutine,
               Format("IoFreeIrp(%s) with a cancel routine set", IrpLabel(Irp).c_str()));
    }
    DeleteIrp(Irp);
}

USHORT NTAPI IoSizeOfIrp(CHAR StackSize) {
    // Uses the same formula as NewIrp but does not raise a size of 0 to 1. The result is truncated
    // to USHORT.
    return static_cast<USHORT>(sizeof(IRP) +
                               static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CHAR StackSize) {
    (void)PacketSize;
    // PacketSize is ignored. The IRP is rebuilt in place, and only the link to its record
    // survives. The record's state and location entries are not touched here.
    KsimIrpState* keep = Irp->Ksim;
    Irp->~IRP();
    new (Irp) IRP{};
    std::memset(reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1), 0,
                static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
    Irp->Ksim = keep;
    Irp->Type = 6;
    Irp->Size = IoSizeOfIrp(StackSize);
    Irp->StackCount = StackSize;
    // Same starting position as NewIrp: one step above the top location.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->ThreadListEntry);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    auto record = FindIrp(Irp);
    if (record == nullptr) {
        Report(Check::IrpMisuse, "IoReuseIrp on an IRP that is not live");
        return;
    }
    {
        std::lock_guard lock(IrpMutex());
        // Reuse is refused while the IRP is in a driver or being completed. Otherwise the record
        // goes back to Idle, so IoCompleteRequest will again reject it until it is sent.
        if (record->state == IrpState::InFlight || record->state == IrpState::Completing) {
            Report(Check::IrpMisuse,
                   Format("IoReuseIrp(%s) while it is still in a driver", IrpLabel(Irp).c_str()));
            return;
        }
        record->state = IrpState::Idle;
    }
    // This check must come before IoInitializeIrp. IRP{} value-initialises the cancel routine to
    // null, so afterwards nothing would be left to see.
    if (Irp->CancelRoutine != nullptr) {
        Report(Check::CompletedWithCancelRoutine,
               Format("IoReuseIrp(%s) with a cancel routine set", IrpLabel(Irp).c_str()));
    }
    CHAR stackSize = Irp->StackCount;
    IoInitializeIrp(Irp, Irp->Size, stackSize);
    // Set after reinitialising, because the rebuild zeroes IoStatus.
    Irp->IoStatus.Status = Iostatus;
}

PIO_STACK_LOCATION NTAPI IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION NTAPI IoGetNextIrpStackLocation(PIRP Irp) {
    // The next location is one entry lower in memory. It belongs to the driver below, and
    // IoCallDriver will make it current.
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

VOID NTAPI IoSkipCurrentIrpStackLocation(PIRP Irp) {
    // Refused when no location is current yet. Otherwise the step undoes the one IoCallDriver will
    // take, so the lower driver receives the caller's own location.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Report(Check::StackOverflow,
               Format("IoSkipCurrentIrpStackLocation(%s) above the top location",
                      IrpLabel(Irp).c_str()));
        return;
    }
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

VOID NTAPI IoSetNextIrpStackLocation(PIRP Irp) {
    // At location 1 there is nothing below to move to.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow, Format("IoSetNextIrpStackLocation(%s) past the last location",
                                            IrpLabel(Irp).c_str()));
        return;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    // There is no location below location 1, so nothing is copied.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow, Format("IoCopyCurrentIrpStackLocationToNext(%s): no next "
                                            "location",
                                            IrpLabel(Irp).c_str()));
        return;
    }
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies only the fields that come before CompletionRoutine, so the caller's completion
    // routine and context are not passed down. Control is cleared so the lower driver inherits
    // neither the pending mark nor any invoke bits.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

VOID NTAPI IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow,
               Format("IoSetCompletionRoutine(%s): no next location", IrpLabel(Irp).c_str()));
        return;
    }
    // The routine goes into the lower location. IoCompleteRequest calls it after completion leaves
    // that location, passing the device of the location that set it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Control is reset first, which drops any bits copied into the location earlier.
    next->Control = 0;
    if (InvokeOnSuccess) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (InvokeOnCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

VOID NTAPI IoMarkIrpPending(PIRP Irp) {
    // Before the IRP is sent, no location is current and nothing is marked.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Report(Check::IrpMisuse,
               Format("IoMarkIrpPending(%s) with no current location", IrpLabel(Irp).c_str()));
        return;
    }
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

namespace {

// Pending bookkeeping: a location whose dispatch routine returned STATUS_PENDING must carry
// SL_PENDING_RETURNED when completion leaves it, and one that carries it must have returned
// STATUS_PENDING. Whichever of the two events comes second checks.
void CheckPendingPair(const IrpRecord& record, int index, const LocationRecord& rec) {
    // IoCompleteRequest sets leftMark to 0 or 1 only when it leaves the location. Until then, only
    // the dispatch half is known. Example: a dispatch routine marks pending, completes inline and
    // returns STATUS_SUCCESS. Leaving sets leftMark 1 with no return flag yet; the return sets
    // returnedOther, and the second report fires.
    if (rec.leftMark < 0) {
        return;
    }
    if (rec.returnedPending && rec.leftMark == 0) {
        Report(Check::PendingNotMarked,
               Format("%s: %s returned STATUS_PENDING without IoMarkIrpPending (location %d)",
                      RecordLabel(record).c_str(), DeviceLabel(rec.device).c_str(), index));
    }
    if (rec.returnedOther && rec.leftMark == 1) {
        Report(Check::PendingNotMarked,
               Format("%s: marked pending at location %d, but %s returned a status other than "
                      "STATUS_PENDING",
                      RecordLabel(record).c_str(), index, DeviceLabel(rec.device).c_str()));
    }
}

NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const char* routine) {
    auto record = FindIrp(Irp);
    if (record == nullptr) {
        Report(Check::IrpMisuse,
               Format("%s(%s, %p): not a live IRP", routine, DeviceLabel(DeviceObject).c_str(),
                      static_cast<void*>(Irp)));
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("%s at IRQL %u", routine, KeGetCurrentIrql()));
    }
    // CurrentLocation 1 means the last location is already in use. Example: a new IRP with
    // StackCount 1 starts at 2, so exactly one call can step down, to 1.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow,
               Format("%s(%s, %s): no stack location left (NO_MORE_IRP_STACK_LOCATIONS)", routine,
                      DeviceLabel(DeviceObject).c_str(), IrpLabel(Irp).c_str()));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A deleted target is reported, but its dispatch routine is still called.
    if (DeviceObject->DeviceObjectExtension->deletePending) {
        Report(Check::IrpMisuse, Format("%s(%s): the device object has been deleted", routine,
                                        DeviceLabel(DeviceObject).c_str()));
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    const int index = Irp->CurrentLocation;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    // Completion reads this field to find the upper device for completion routines. IoCancelIrp
    // reads it to choose the device for the cancel routine.
    location->DeviceObject = DeviceObject;
    const UCHAR major = location->MajorFunction;
    {
        std::lock_guard lock(IrpMutex());
        if (record->state == IrpState::Completing && record->completionDepth > 0) {
            // A completion routine sending the IRP on is allowed only after it kept it.
        }
        record->state = IrpState::InFlight;
        record->major = major;
        record->minor = location->MinorFunction;
        LocationRecord& rec = record->locations[static_cast<size_t>(index)];
        // The entry is reset so that a location used again, after reuse or after a completion
        // routine kept the IRP, starts with no flags.
        rec = LocationRecord{};
        rec.device = DeviceObject;
    }
    if (major == IRP_MJ_POWER) {
        PowerDispatchEntered(record, DeviceObject);
    }
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    // The IRQL at entry is saved so it can be checked, and restored if needed, after dispatch.
    const KIRQL irql = KeGetCurrentIrql();
    NTSTATUS status;
    {
        DriverScope scope(DeviceObject->DriverObject, DeviceObject);
        status = dispatch(DeviceObject, Irp);
    }
    if (KeGetCurrentIrql() != irql) {
        Report(Check::IrqlNotRestored,
               Format("dispatch routine of %s for %s returned at IRQL %u, called at %u",
                      DeviceLabel(DeviceObject).c_str(), MajorName(major), KeGetCurrentIrql(),
                      irql));
        // The simulated IRQL is put back so the report does not cascade into later checks.
        Irql() = irql;
    }
    {
        // By now the dispatch routine may have completed and freed the IRP. From here on only the
        // record is used, and the shared_ptr keeps it alive.
        std::lock_guard lock(IrpMutex());
        LocationRecord& rec = record->locations[static_cast<size_t>(index)];
        if (status == STATUS_PENDING) {
            rec.returnedPending = true;
        } else {
            rec.returnedOther = true;
        }
        // Completion that left this location during dispatch cleared the device. It is put back so
        // the report can name the device.
        if (rec.device == nullptr) {
            rec.device = DeviceObject;
        }
        CheckPendingPair(*record, index, rec);
    }
    return status;
}

} // namespace

NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // IoCallDriver and PoCallDriver take the same path; only the name in reports differs.
    return CallDriver(DeviceObject, Irp, "IoCallDriver");
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CallDriver(DeviceObject, Irp, "PoCallDriver");
}

VOID NTAPI IoCompleteRequest(PIRP Irp, CHAR PriorityBoost) {
    (void)PriorityBoost;
    // An unknown pointer is reported as a double completion, the usual way an IRP leaves the
    // table.
    auto record = FindIrp(Irp);
    if (record == nullptr) {
        Report(Check::DoubleCompletion, Format("IoCompleteRequest(%p): the IRP is not live "
                                               "(completed and freed already?)",
                                               static_cast<void*>(Irp)));
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoCompleteRequest at IRQL %u", KeGetCurrentIrql()));
    }
    {
        std::lock_guard lock(IrpMutex());
        // IRPs that are in flight or were kept by a completion routine complete normally. A call
        // made while completion is already running is allowed only from inside a completion
        // routine. Idle and Done IRPs are rejected.
        switch (record->state) {
        case IrpState::InFlight:
        case IrpState::Reclaimed:
            break;
        case IrpState::Completing:
            break;
        case IrpState::Idle:
            Report(Check::IrpMisuse,
                   Format("IoCompleteRequest(%s): the IRP was never sent", IrpLabel(Irp).c_str()));
            return;
        case IrpState::Done:
            Report(Check::DoubleCompletion,
                   Format("IoCompleteRequest(%s): completed twice", IrpLabel(Irp).c_str()));
            return;
        }
        if (record->state == IrpState::Completing && record->completionDepth == 0) {
            Report(Check::DoubleCompletion,
                   Format("IoCompleteRequest(%s): completed twice", IrpLabel(Irp).c_str()));
            return;
        }
        record->state = IrpState::Completing;
        // completeCalls lets the walk tell whether a completion routine it called completed the
        // IRP again.
        record->completeCalls++;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Report(Check::IrpMisuse,
               Format("IoCompleteRequest(%s) with status STATUS_PENDING", IrpLabel(Irp).c_str()));
    }
    // The read is atomic because IoCancelIrp swaps the field concurrently. Clearing it means a
    // later cancel finds no routine to call.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        Report(
            Check::CompletedWithCancelRoutine,
            Format("IoCompleteRequest(%s) with a cancel routine still set", IrpLabel(Irp).c_str()));
        __atomic_store_n(&Irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
    }

    // Each pass leaves one location, from the current one upward, until the walk passes the top or
    // a completion routine stops it.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        const int index = Irp->CurrentLocation;
        // PendingReturned reflects the location being left. That is what the completion routine
        // called below sees.
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        const UCHAR control = location->Control;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        {
            std::lock_guard lock(IrpMutex());
            LocationRecord& rec = record->locations[static_cast<size_t>(index)];
            rec.leftMark = Irp->PendingReturned ? 1 : 0;
            CheckPendingPair(*record, index, rec);
            // A null device marks the location as no longer occupied. IoDeleteDevice relies on
            // this.
            rec.device = nullptr;
        }
        // Leave the location; the upper one becomes current.
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        // When the top location has just been left, upper is null. The routine then runs in the
        // scope of the IRP's owner driver.
        const bool atTop = Irp->CurrentLocation > Irp->StackCount;
        PDEVICE_OBJECT upper = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        const NTSTATUS status = Irp->IoStatus.Status;
        // A routine runs only if one of its invoke bits matches. Example: a routine set with only
        // InvokeOnSuccess is skipped when the status is STATUS_UNSUCCESSFUL and Cancel is false.
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            const KIRQL irql = KeGetCurrentIrql();
            NTSTATUS result;
            unsigned callsBefore;
            {
                std::lock_guard lock(IrpMutex());
                // While completionDepth is above zero, IoFreeIrp may free the IRP and
                // IoCompleteRequest may be called again.
                record->completionDepth++;
                callsBefore = record->completeCalls;
            }
            {
                PDRIVER_OBJECT driver = upper != nullptr ? upper->DriverObject : record->owner;
                DriverScope scope(driver, upper);
                result = routine(upper, Irp, context);
            }
            if (KeGetCurrentIrql() != irql) {
                Report(Check::IrqlNotRestored,
                       Format("completion routine for %s returned at IRQL %u, called at %u",
                              IrpLabel(Irp).c_str(), KeGetCurrentIrql(), irql));
                Irql() = irql;
            }
            bool nested;
            {
                std::lock_guard lock(IrpMutex());
                record->completionDepth--;
                nested = record->completeCalls != callsBefore;
            }
            bool freed;
            {
                std::lock_guard lock(IrpMutex());
                freed = record->freed;
            }
            // The IRP is freed yet completion would go on. The walk stops without touching its
            // memory.
            if (freed && result != STATUS_MORE_PROCESSING_REQUIRED) {
                Report(Check::IrpMisuse,
                       Format("%s was freed in a completion routine that let completion go on",
                              RecordLabel(*record).c_str()));
                return;
            }
            // STATUS_MORE_PROCESSING_REQUIRED stops the walk. The IRP becomes Reclaimed unless an
            // inner completion or a free already settled it. A Reclaimed IRP may be completed
            // again, sent on, or freed.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard lock(IrpMutex());
                if (!nested && !record->freed) {
                    record->state = IrpState::Reclaimed;
                }
                return;
            }
            // Two completions would both walk the remaining locations, so this walk stops.
            if (nested) {
                Report(Check::DoubleCompletion,
                       Format("a completion routine completed %s again and then let completion "
                              "go on",
                              IrpLabel(Irp).c_str()));
                return;
            }
        } else if (Irp->PendingReturned && !atTop) {
            // With no routine run, the pending mark is copied up so the upper location also
            // appears marked. When a routine does run, this walk does not copy the flag.
            IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
        }
    }

    // Past the top: the originator's part.
    TopCompletion top;
    IrpOrigin origin;
    {
        std::lock_guard lock(IrpMutex());
        top = record->top;
        origin = record->origin;
        // An allocated IRP goes back to Idle so its owner can reuse or free it. Any other IRP is
        // Done.
        record->state = origin == IrpOrigin::Allocated ? IrpState::Idle : IrpState::Done;
    }
    CheckPowerStarts(record);
    // An allocated IRP that reaches past its top is reported, and no top callback runs for it.
    if (origin == IrpOrigin::Allocated) {
        Report(Check::IrpMisuse,
               Format("%s from IoAllocateIrp was completed past its top location; its owner "
                      "must stop completion with STATUS_MORE_PROCESSING_REQUIRED",
                      IrpLabel(Irp).c_str()));
        return;
    }
    // For IoBuild* requests the callback is FinishSyncRequest, which frees the IRP.
    if (top) {
        top(Irp);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation.
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    // The exchange returns the previous routine. Only the caller that gets a non-null value goes
    // on to call it.
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoCancelIrp at IRQL %u", KeGetCurrentIrql()));
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set even when no routine is present, so a driver checking Irp->Cancel later still
    // sees it.
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine is entered with the cancel spin lock held. It must release the lock at
    // Irp->CancelIrql with IoReleaseCancelSpinLock.
    Irp->CancelIrql = irql;
    // An IRP that has not been sent has no current location, so its cancel routine gets a null
    // device.
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    {
        DriverScope scope(device != nullptr ? device->DriverObject : nullptr, device);
        routine(device, Irp);
    }
    // A lock the routine did not release is reported, force-released, and the IRQL is restored.
    if (CancelLockHeldByMe()) {
        Report(Check::SpinLockMisuse,
               Format("cancel routine of %s returned without IoReleaseCancelSpinLock",
                      DeviceLabel(device).c_str()));
        ForceReleaseCancelLock();
        Irql() = irql;
    }
    if (KeGetCurrentIrql() != irql) {
        Report(Check::IrqlNotRestored,
               Format("cancel routine of %s returned at IRQL %u instead of %u",
                      DeviceLabel(device).c_str(), KeGetCurrentIrql(), irql));
        Irql() = irql;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Synchronous requests built for drivers.
namespace {

void FinishSyncRequest(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb, void* output,
                       ULONG outputLength, bool copyBack) {
    // Output is copied back only on success and only when a system buffer exists. The amount is
    // the smaller of Information and the caller's length. Example: Information 100 with
    // outputLength 64 copies 64 bytes.
    if (copyBack && NT_SUCCESS(irp->IoStatus.Status) && output != nullptr &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
        size_t n = std::min<size_t>(irp->IoStatus.Information, outputLength);
        std::memcpy(output, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->AssociatedIrp.SystemBuffer != nullptr) {
        PoolFree(irp->AssociatedIrp.SystemBuffer, nullptr);
    }
    if (irp->MdlAddress != nullptr) {
        PMDL mdl = irp->MdlAddress;
        while (mdl != nullptr) {
            PMDL next = mdl->Next;
            // IoFreeMdl also removes each MDL from the allocated set, so CheckMdls does not report
            // it.
            IoFreeMdl(mdl);
            mdl = next;
        }
    }
    *iosb = irp->IoStatus;
    DeleteIrp(irp);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

} // namespace

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("IoBuildDeviceIoControlRequest at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Irp)) {
        return nullptr;
    }
    // The IRP gets one location per device in the target's stack.
    PIRP irp = NewIrp(DeviceObject->StackSize, IrpOrigin::BuiltSync);
    if (irp == nullptr) {
        return nullptr;
    }
    // The IRP is not sent yet, so the next location is its top one, the one the target's dispatch
    // routine will see.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    bool copyBack = false;
    // Buffered requests share one system buffer. Direct requests take the input in a system buffer
    // and describe the output with an MDL. Any other method passes the raw pointers.
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // The buffer is sized for the larger of the two lengths. Example: input 16 and output 64
        // give a 64-byte buffer whose first 16 bytes come from the input.
        ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size != 0) {
            PVOID buffer = PoolAllocate(NonPagedPool, size, 0x66427249 /* "IrBf" */, true);
            if (buffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr) {
                std::memcpy(buffer, InputBuffer, InputBufferLength);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            // Copy-back is needed only when the caller gave an output pointer. With both lengths
            // 0, no buffer exists and nothing is copied.
            copyBack = OutputBuffer != nullptr;
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        if (InputBufferLength != 0) {
            PVOID buffer = PoolAllocate(NonPagedPool, InputBufferLength, 0x66427249, true);
            if (buffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
        }
        if (OutputBufferLength != 0) {
            // Passing the IRP makes this MDL its primary MDL. FinishSyncRequest frees it there.
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                // The failure path undoes the system buffer first. DeleteIrp is used because
                // IoFreeIrp refuses IRPs built here.
                if (irp->AssociatedIrp.SystemBuffer != nullptr) {
                    PoolFree(irp->AssociatedIrp.SystemBuffer, nullptr);
                }
                DeleteIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        }
        break;
    }
    default:
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    // Event and IoStatusBlock are captured as pointers, so both must stay valid until the request
    // completes.
    SetTopCompletion(irp, [Event, IoStatusBlock, OutputBuffer, OutputBufferLength,
                           copyBack](PIRP done) {
        FinishSyncRequest(done, Event, IoStatusBlock, OutputBuffer, OutputBufferLength, copyBack);
    });
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("IoBuildSynchronousFsdRequest at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Irp)) {
        return nullptr;
    }
    PIRP irp = NewIrp(DeviceObject->StackSize, IrpOrigin::BuiltSync);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    // PnP requests start as "not handled", which is what a PnP IRP's status must say.
    irp->IoStatus.Status = MajorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    bool copyBack = false;
    // Only reads and writes get a length, offset and buffer; Write uses the same parameter layout
    // as Read. Any other major gets just the major code and the initial status.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr) {
            next->Parameters.Read.ByteOffset = *StartingOffset;
        }
        if ((DeviceObject->Flags & DO_DIRECT_IO) != 0 && Length != 0) {
            PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            // A read writes into the caller's memory, hence IoWriteAccess; a write only reads it.
            MmProbeAndLockPages(mdl, KernelMode,
                                MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        } else if ((DeviceObject->Flags & DO_BUFFERED_IO) != 0 && Length != 0) {
            PVOID buffer = PoolAllocate(NonPagedPool, Length, 0x66427249, true);
            if (buffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            if (MajorFunction == IRP_MJ_WRITE) {
                std::memcpy(buffer, Buffer, Length);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            // A write's data is copied in now. A read's data is copied out at completion.
            copyBack = MajorFunction == IRP_MJ_READ;
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    SetTopCompletion(irp, [Event, IoStatusBlock, Buffer, Length, copyBack](PIRP done) {
        FinishSyncRequest(done, Event, IoStatusBlock, Buffer, Length, copyBack);
    });
    return irp;
}

// ---------------------------------------------------------------------------------------------
// MDLs.
namespace {
// Records the MDLs from IoAllocateMdl that have not been freed. It has its own mutex, separate
// from the IRP mutex.
std::mutex g_mdlMutex;
std::set<PMDL> g_mdls;

ULONG MdlCapacity(PMDL mdl) {
    // The number of page entries that fit after the header, which reverses the size IoAllocateMdl
    // computes. Example: an MDL allocated for 3 pages reports 3.
    return static_cast<ULONG>((static_cast<size_t>(mdl->Size) - sizeof(MDL)) / sizeof(PFN_NUMBER));
}
} // namespace

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                         BOOLEAN ChargeQuota, PIRP Irp) {
    (void)ChargeQuota;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoAllocateMdl at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Mdl)) {
        return nullptr;
    }
    // Counts every page the range touches. Example: with 4 KiB pages, a start 0xF00 bytes into a
    // page and a length of 0x200 span 2 pages.
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    size_t bytes = sizeof(MDL) + static_cast<size_t>(pages) * sizeof(PFN_NUMBER);
    if (bytes > 0x7FFF) {
        return nullptr; // an MDL describes at most what its SHORT size can hold
    }
    auto* mdl = static_cast<PMDL>(std::calloc(1, bytes));
    if (mdl == nullptr) {
        return nullptr;
    }
    mdl->Size = static_cast<SHORT>(bytes);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    {
        std::lock_guard lock(g_mdlMutex);
        g_mdls.insert(mdl);
    }
    if (Irp != nullptr) {
        // A primary MDL, or a secondary one for an IRP with no MDL yet, becomes MdlAddress.
        // Replacing an existing primary is reported; the old MDL is unlinked but stays registered.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            if (Irp->MdlAddress != nullptr) {
                Report(Check::MdlMisuse, "IoAllocateMdl: the IRP already has a primary MDL");
            }
            Irp->MdlAddress = mdl;
        } else {
            // A secondary MDL is appended at the end of the chain.
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl) {
    {
        std::lock_guard lock(g_mdlMutex);
        // An unknown or already freed MDL is reported and not freed again. Freeing does not unlink
        // the MDL from any IRP.
        if (g_mdls.erase(Mdl) == 0) {
            Report(Check::MdlMisuse, Format("IoFreeMdl(%p): not an allocated MDL (freed twice?)",
                                            static_cast<void*>(Mdl)));
            return;
        }
    }
    std::free(Mdl);
}

VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto* sourceStart = static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
    auto* address = static_cast<PUCHAR>(VirtualAddress);
    // The end address is accepted, which leaves 0 bytes available.
    if (address < sourceStart || address > sourceStart + SourceMdl->ByteCount) {
        Report(Check::MdlMisuse, "IoBuildPartialMdl: the address lies outside the source MDL");
        return;
    }
    ULONG available = static_cast<ULONG>(sourceStart + SourceMdl->ByteCount - address);
    // A length of 0 means the rest of the source. Example: a source of 0x1000 bytes with an
    // address 0x400 bytes in gives 0xC00.
    if (Length == 0) {
        Length = available;
    }
    if (Length > available) {
        Report(Check::MdlMisuse, Format("IoBuildPartialMdl: %u bytes requested, %u left in the "
                                        "source MDL",
                                        Length, available));
        return;
    }
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    if (pages > MdlCapacity(TargetMdl)) {
        Report(Check::MdlMisuse,
               Format("IoBuildPartialMdl: the target MDL holds %u pages, the range spans %u",
                      MdlCapacity(TargetMdl), pages));
        return;
    }
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    // Only the fixed-size flag survives; the target is always marked partial.
    SHORT keep = static_cast<SHORT>(TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE);
    TargetMdl->MdlFlags = static_cast<SHORT>(keep | MDL_PARTIAL);
    if ((SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        TargetMdl->MdlFlags |= MDL_PARENT_MAPPED_SYSTEM_VA;
        // A mapped or nonpaged source lets the target share its system address, shifted by the
        // same offset.
        TargetMdl->MappedSystemVa =
            static_cast<PUCHAR>(SourceMdl->MappedSystemVa) + (address - sourceStart);
    } else {
        TargetMdl->MappedSystemVa = nullptr;
    }
    // Reported after the target is built; the target stays built.
    if ((SourceMdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) ==
        0) {
        Report(Check::MdlMisuse, "IoBuildPartialMdl from an MDL whose pages are not locked");
    }
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    // The buffer's own address serves as its system address.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                               LOCK_OPERATION Operation) {
    (void)AccessMode;
    (void)Operation;
    // Only the locked flag is set; the access mode and operation are ignored.
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        Report(Check::MdlMisuse, "MmUnlockPages on an MDL whose pages are not locked");
    }
    // The flags are cleared even when the unlock was reported.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    (void)AccessMode;
    (void)CacheType;
    (void)BaseAddress;
    (void)Priority;
    PMDL mdl = MemoryDescriptorList;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("mapping an MDL at IRQL %u", KeGetCurrentIrql()));
    }
    // An MDL that already has a system address returns it without any checks. A partial MDL mapped
    // earlier is not covered here, so it is mapped again.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL |
                          MDL_PARENT_MAPPED_SYSTEM_VA)) != 0) {
        return mdl->MappedSystemVa;
    }
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL)) == 0) {
        Report(Check::MdlMisuse, "mapping an MDL whose pages are not locked");
    }
    if (ShouldFail(Resource::Mapping)) {
        // A failure is allowed when the MDL says mapping may fail or the caller asked not to stop
        // on failure. Either way the result is null.
        const bool mayFail = (mdl->MdlFlags & MDL_MAPPING_CAN_FAIL) != 0 || BugCheckOnFailure == 0;
        if (!mayFail) {
            Report(Check::MdlMisuse, "MmMapLockedPages failed without MDL_MAPPING_CAN_FAIL: the "
                                     "system would have stopped");
        }
        return nullptr;
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    // A partial MDL records its mapping under its own flag. This is the flag MmPrepareMdlForReuse
    // clears.
    mdl->MdlFlags |=
        (mdl->MdlFlags & MDL_PARTIAL) ? MDL_PARTIAL_HAS_BEEN_MAPPED : MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    // The old routine stops the system on failure unless the MDL says the mapping may fail.
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        NormalPagePriority);
}

PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    // Unlike MmMapLockedPagesSpecifyCache, this shortcut also accepts a partial MDL mapped
    // earlier.
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL |
                          MDL_PARENT_MAPPED_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED)) != 0) {
        return Mdl->MappedSystemVa;
    }
    // FALSE means an injected failure returns null without a report.
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    (void)BaseAddress;
    // Only the flags change; MappedSystemVa keeps its old value.
    MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

VOID NTAPI MmPrepareMdlForReuse(PMDL Mdl) {
    // Only a partial mapping is undone. Other flags and fields stay as they are.
    if ((Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0) {
        Mdl->MdlFlags &= ~MDL_PARTIAL_HAS_BEEN_MAPPED;
        Mdl->MappedSystemVa = nullptr;
    }
}

namespace ksim::detail {
void ForgetMdls(PMDL chain) {
    std::lock_guard lock(g_mdlMutex);
    // Unregisters the chain without freeing it. The walk stops at the first MDL that is not
    // registered, so any MDL after it stays registered.
    for (PMDL mdl = chain; mdl != nullptr; mdl = mdl->Next) {
        if (g_mdls.erase(mdl) == 0) {
            break;
        }
    }
}

// MDLs still allocated when a test ends.
void CheckMdls() {
    std::lock_guard lock(g_mdlMutex);
    // All leftovers are reported under the lost-IRP check, then freed and cleared, so the next
    // test starts with an empty set.
    if (!g_mdls.empty()) {
        Report(Check::LostIrp, Format("%zu MDL(s) were never freed with IoFreeMdl", g_mdls.size()));
        for (PMDL mdl : g_mdls) {
            std::free(mdl);
        }
        g_mdls.clear();
    }
}
} // namespace ksim::detail

// ---------------------------------------------------------------------------------------------
namespace {
// The version packs the major number above the minor (major << 8 | minor), so 0x0600 is major 6,
// minor 0.
std::atomic<unsigned> g_wdmVersion{0x0600};
}

BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    unsigned available = g_wdmVersion.load();
    // Packing both numbers the same way makes one comparison order by major first, then minor.
    // Example: 1.16 gives 0x0110, which is at most 0x0600, so TRUE; 6.1 gives 0x0601, so FALSE.
    unsigned asked = (static_cast<unsigned>(MajorVersion) << 8) | MinorVersion;
    return asked <= available ? TRUE : FALSE;
}

void ksim::SetWdmVersion(UCHAR major, UCHAR minor) {
    // Stored atomically so that IoIsWdmVersionAvailable on another thread sees the new value.
    g_wdmVersion.store((static_cast<unsigned>(major) << 8) | minor);
}
