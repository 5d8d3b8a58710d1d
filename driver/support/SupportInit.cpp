// The support extension: set-up from the reader's SupportConfig, device
// interfaces, and the two ways of handing an IRP to the lower driver.
#include "support/Support.h"

#include <stddef.h>

// Rewritten by each SupportInitialize from IoIsWdmVersionAvailable.
BOOLEAN LegacyWdm = FALSE;

namespace {

// Registered for every device beside the reader's own class.
constexpr GUID SupportInterfaceClass = {
    0x894A7461, 0xA033, 0x11D2, {0x82, 0x1E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Offset of the support extension inside the device extension; the same for
// every device of the driver. Lets the dispatch routines find their state.
LONG SupportOffset = 0;

// Entries beyond the Size the caller built count as absent.
#define CONFIG_HAS(Config, Field)                                                                  \
    ((Config)->Size >= offsetof(SupportConfig, Field) + sizeof((Config)->Field))

// Compares all 16 bytes of the two GUIDs field by field.
BOOLEAN SameGuid(const GUID* A, const GUID* B) {
    if (A->Data1 != B->Data1 || A->Data2 != B->Data2 || A->Data3 != B->Data3) {
        return FALSE;
    }
    for (int i = 0; i < 8; ++i) {
        if (A->Data4[i] != B->Data4[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

VOID SetGenericName(SupportExtension* Support) {
    static const char generic[] = "GENERIC";
    // The copy includes the terminating NUL.
    RtlCopyMemory(Support->DriverName, generic, sizeof(generic));
}

// Fills DriverName with at most 63 ANSI characters from the front of Name plus a NUL. An empty or
// missing name, a failed conversion or an empty result gives "GENERIC". A 100-character name is
// cut to its first 63 before conversion.
VOID ConvertDriverName(SupportExtension* Support, const UNICODE_STRING* Name) {
    RtlZeroMemory(Support->DriverName, sizeof(Support->DriverName));
    if (Name->Length == 0 || Name->Buffer == NULL) {
        SetGenericName(Support);
        return;
    }
    const USHORT maxChars = sizeof(Support->DriverName) - 1;
    UNICODE_STRING source = *Name;
    if (source.Length / sizeof(WCHAR) > maxChars) {
        source.Length = maxChars * sizeof(WCHAR);
    }
    ANSI_STRING target;
    target.Length = 0;
    target.MaximumLength = sizeof(Support->DriverName); // room for the NUL
    target.Buffer = Support->DriverName;
    NTSTATUS status = RtlUnicodeStringToAnsiString(&target, &source, FALSE);
    if (!NT_SUCCESS(status) || target.Length == 0) {
        RtlZeroMemory(Support->DriverName, sizeof(Support->DriverName));
        SetGenericName(Support);
        return;
    }
    // Capped at 63 so the NUL stays inside the 64-byte buffer.
    Support->DriverName[target.Length < maxChars ? target.Length : maxChars] = '\0';
}

NTSTATUS NTAPI ForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // This stops completion, so ForwardAndWait, blocked on the event, still owns the IRP
    // afterwards.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

ULONG SupportExtensionSize() {
    return sizeof(SupportExtension);
}

// Adds the offset recorded by the most recent SupportInitialize, so it relies on the support
// extension sitting at the same place in every device extension.
SupportExtension* SupportFromDevice(PDEVICE_OBJECT DeviceObject) {
    return reinterpret_cast<SupportExtension*>(static_cast<PUCHAR>(DeviceObject->DeviceExtension) +
                                               ReadInterlocked(&SupportOffset));
}

// Requires the fields up to DriverName, the three device objects and the start, stop and remove
// routines; a queue also needs a StartIo. Optional fields beyond the caller's Size keep the NULL
// or 0 left by the zeroing below.
NTSTATUS SupportInitialize(SupportExtension* Support, const SupportConfig* Config) {
    PAGED_CODE();
    if (!CONFIG_HAS(Config, DriverName) || Config->DeviceObject == NULL ||
        Config->PhysicalDeviceObject == NULL || Config->LowerDeviceObject == NULL ||
        Config->StartDevice == NULL || Config->StopDevice == NULL || Config->RemoveDevice == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RemoveLock* lock = CONFIG_HAS(Config, Lock) ? Config->Lock : NULL;
    RequestQueue* queue = CONFIG_HAS(Config, Queue) ? Config->Queue : NULL;
    QueueStartIoRoutine startIo = CONFIG_HAS(Config, StartIo) ? Config->StartIo : NULL;
    if (queue != NULL && startIo == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    // Zeroing first is what leaves hooks NULL when CONFIG_HAS is false.
    RtlZeroMemory(Support, sizeof(*Support));
    Support->DeviceObject = Config->DeviceObject;
    Support->LowerDeviceObject = Config->LowerDeviceObject;
    Support->PhysicalDeviceObject = Config->PhysicalDeviceObject;
    Support->StartDevice = Config->StartDevice;
    Support->StopDevice = Config->StopDevice;
    Support->RemoveDevice = Config->RemoveDevice;
    if (CONFIG_HAS(Config, BeforePowerDown)) {
        Support->BeforePowerDown = Config->BeforePowerDown;
    }
    if (CONFIG_HAS(Config, AfterPowerUp)) {
        Support->AfterPowerUp = Config->AfterPowerUp;
    }
    if (CONFIG_HAS(Config, DeviceStateHook)) {
        Support->DeviceStateHook = Config->DeviceStateHook;
    }

    if (lock != NULL) {
        Support->Lock = lock;
        RemoveLockInitialize(lock);
    }

    Support->PnpState = PnpStopped;
    Support->PreviousPnpState = PnpStopped;
    Support->DevicePowerState = PowerDeviceD0;
    Support->SystemPowerState = PowerSystemWorking;
    POWER_STATE powerState;
    powerState.DeviceState = PowerDeviceD0;
    // Reports D0 to the power manager to match DevicePowerState.
    PoSetPowerState(Config->DeviceObject, DevicePowerState, powerState);

    if (queue != NULL) {
        // The single queue from the config goes into a one-entry array, the form
        // QueueStallAndNotify takes.
        Support->Queues = static_cast<RequestQueue**>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(RequestQueue*), SupportPoolTag));
        if (Support->Queues == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Support->QueueCount = 1;
        Support->Queues[0] = queue;
        QueueInitialize(queue, startIo);
    }

    ConvertDriverName(Support, &Config->DriverName);

    Support->Flags = CONFIG_HAS(Config, Flags) ? Config->Flags : 0;
    InitializeListHead(&Support->HeldList);
    KeInitializeSpinLock(&Support->HeldLock);
    Support->HeldAbortStatus = STATUS_SUCCESS;
    // A synchronization event that starts signalled acts as a mutex: one waiter gets it and it
    // resets, and KeSetEvent in the interface routines releases it.
    KeInitializeEvent(&Support->InterfaceMutex, SynchronizationEvent, TRUE);
    InitializeListHead(&Support->Interfaces);

    // Marks the device so its power IRPs may be handled at PASSIVE_LEVEL.
    Config->DeviceObject->Flags |= DO_POWER_PAGABLE;
    InterlockedExchange(
        &SupportOffset,
        static_cast<LONG>(reinterpret_cast<PUCHAR>(Support) -
                          static_cast<PUCHAR>(Config->DeviceObject->DeviceExtension)));

    // Registered disabled at the head of Interfaces; EnableInterfaces turns it on.
    RegisterInterface(Support, &SupportInterfaceClass);

    LegacyWdm = !IoIsWdmVersionAvailable(1, 0x10);
    return STATUS_SUCCESS;
}

// Frees the interface entries and the queue array; the queue and the remove lock themselves belong
// to the caller.
VOID SupportUninitialize(SupportExtension* Support) {
    PAGED_CODE();
    DeregisterInterfaces(Support);
    if (Support->Queues != NULL) {
        ExFreePoolWithTag(Support->Queues, SupportPoolTag);
        Support->Queues = NULL;
    }
    Support->QueueCount = 0;
}

// Each interface class may be registered once per device, and a repeat gets
// STATUS_INVALID_PARAMETER. The mutex is held inside a critical region so kernel APCs cannot
// suspend its holder.
NTSTATUS RegisterInterface(SupportExtension* Support, const GUID* InterfaceClass) {
    PAGED_CODE();
    KeEnterCriticalRegion();
    KeWaitForSingleObject(&Support->InterfaceMutex, Executive, KernelMode, FALSE, NULL);

    NTSTATUS status = STATUS_SUCCESS;
    for (PLIST_ENTRY entry = Support->Interfaces.Flink; entry != &Support->Interfaces;
         entry = entry->Flink) {
        InterfaceEntry* existing = CONTAINING_RECORD(entry, InterfaceEntry, Links);
        if (SameGuid(&existing->InterfaceClass, InterfaceClass)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }

    if (NT_SUCCESS(status)) {
        InterfaceEntry* added = static_cast<InterfaceEntry*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(InterfaceEntry), SupportPoolTag));
        if (added == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(added, sizeof(*added));
            status = IoRegisterDeviceInterface(Support->PhysicalDeviceObject, InterfaceClass, NULL,
                                               &added->SymbolicLinkName);
            if (!NT_SUCCESS(status)) {
                ExFreePoolWithTag(added, SupportPoolTag);
            } else {
                added->InterfaceClass = *InterfaceClass;
                added->Enabled = FALSE;
                InsertHeadList(&Support->Interfaces, &added->Links);
            }
        }
    }

    KeSetEvent(&Support->InterfaceMutex, 1, FALSE);
    KeLeaveCriticalRegion();
    return status;
}

// Calls IoSetDeviceInterfaceState only when an entry's state differs, so repeating the same Enable
// does nothing.
VOID EnableInterfaces(SupportExtension* Support, BOOLEAN Enable) {
    PAGED_CODE();
    for (PLIST_ENTRY entry = Support->Interfaces.Flink; entry != &Support->Interfaces;
         entry = entry->Flink) {
        InterfaceEntry* item = CONTAINING_RECORD(entry, InterfaceEntry, Links);
        if (item->Enabled != Enable) {
            IoSetDeviceInterfaceState(&item->SymbolicLinkName, Enable);
        }
        item->Enabled = Enable;
    }
}

// Disables each enabled interface before freeing the symbolic link name that
// IoRegisterDeviceInterface allocated.
VOID DeregisterInterfaces(SupportExtension* Support) {
    PAGED_CODE();
    KeEnterCriticalRegion();
    KeWaitForSingleObject(&Support->InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    while (!IsListEmpty(&Support->Interfaces)) {
        PLIST_ENTRY entry = RemoveHeadList(&Support->Interfaces);
        InterfaceEntry* item = CONTAINING_RECORD(entry, InterfaceEntry, Links);
        if (item->Enabled) {
            IoSetDeviceInterfaceState(&item->SymbolicLinkName, FALSE);
        }
        RtlFreeUnicodeString(&item->SymbolicLinkName);
        ExFreePoolWithTag(item, SupportPoolTag);
    }
    KeSetEvent(&Support->InterfaceMutex, 1, FALSE);
    KeLeaveCriticalRegion();
}

// Skipping the stack location hands the lower driver these parameters and sets no completion
// routine here, so the IRP belongs to the lower driver after the call.
NTSTATUS PassDown(SupportExtension* Support, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Support->LowerDeviceObject, Irp);
}

// Waits on the local event even when the lower driver returns STATUS_PENDING, so it must run at
// PASSIVE_LEVEL. Because ForwardCompletion halts completion, the caller still owns the IRP and
// must complete it.
NTSTATUS ForwardAndWait(SupportExtension* Support, PIRP Irp) {
    PAGED_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, ForwardCompletion, &event, TRUE, TRUE, TRUE);
    IoCallDriver(Support->LowerDeviceObject, Irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}
