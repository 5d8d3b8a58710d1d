// Plug and Play: the device's state machine around the reader's StartDevice,
// StopDevice and RemoveDevice callbacks.
#include "support/Support.h"

namespace {

// These helpers cover Queues[0] to Queues[QueueCount-1]; after HandleRemove sets QueueCount to 0
// they do nothing.
VOID StallAll(SupportExtension* Support) {
    for (ULONG i = 0; i < Support->QueueCount; ++i) {
        QueueStall(Support->Queues[i]);
    }
}

VOID WaitIdleAll(SupportExtension* Support) {
    for (ULONG i = 0; i < Support->QueueCount; ++i) {
        QueueWaitIdle(Support->Queues[i]);
    }
}

VOID RestartAll(SupportExtension* Support) {
    for (ULONG i = 0; i < Support->QueueCount; ++i) {
        QueueRestart(Support->Queues[i], Support->DeviceObject);
    }
}

VOID AllowAll(SupportExtension* Support) {
    for (ULONG i = 0; i < Support->QueueCount; ++i) {
        QueueAllow(Support->Queues[i]);
    }
}

// The queues are aborted first, then the held requests, with the same status.
VOID AbortAll(SupportExtension* Support, NTSTATUS Status) {
    for (ULONG i = 0; i < Support->QueueCount; ++i) {
        QueueAbort(Support->Queues[i], Status);
    }
    AbortHeldRequests(Support, Status);
}

// Information is left as it is; callers that need it zeroed set it first.
NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The reader's deconfiguration; touches the device only when it was started.
VOID StopStep(SupportExtension* Support) {
    // The device is touched only if it was started, and Started is cleared first. So after a stop,
    // a later removal's StopStep passes FALSE and does not unconfigure again.
    WakeControl(Support, WakeCancel);
    BOOLEAN touch = Support->Started;
    Support->Started = FALSE;
    Support->StopDevice(Support->DeviceObject, touch);
}

// Returns NULL when no list, or an empty list, came with the start request.
PCM_PARTIAL_RESOURCE_LIST FirstPartialList(PCM_RESOURCE_LIST List) {
    if (List == NULL || List->Count == 0) {
        return NULL;
    }
    return &List->List[0].PartialResourceList;
}

// The lower drivers must start first. Only then is the device recorded in D0 and the reader's
// StartDevice run; if the reader fails, the request completes with its status and Started stays
// FALSE.
NTSTATUS HandleStart(SupportExtension* Support, PIRP Irp) {
    NTSTATUS status = ForwardAndWait(Support, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteWith(Irp, status);
    }

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PCM_PARTIAL_RESOURCE_LIST raw =
        FirstPartialList(stack->Parameters.StartDevice.AllocatedResources);
    PCM_PARTIAL_RESOURCE_LIST translated =
        FirstPartialList(stack->Parameters.StartDevice.AllocatedResourcesTranslated);

    // Recorded as D0 before StartDevice, because the reader sends URBs to the device during start.
    Support->DevicePowerState = PowerDeviceD0;
    Support->SystemPowerState = PowerSystemWorking;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(Support->PhysicalDeviceObject, DevicePowerState, d0);

    status = Support->StartDevice(Support->DeviceObject, raw, translated);
    if (NT_SUCCESS(status)) {
        Support->Started = TRUE;
        PowerSettings settings;
        // Zeroed first; if reading the settings fails they are not applied.
        RtlZeroMemory(&settings, sizeof(settings));
        if (NT_SUCCESS(ReadPowerSettings(Support, &settings))) {
            ApplyPowerSettings(Support, &settings);
        }
        EnableInterfaces(Support, TRUE);
        Support->PnpState = PnpWorking;
        // The queues accept requests again, then restart to balance the stall taken by a
        // query-stop, stop or query-remove.
        AllowAll(Support);
        RestartAll(Support);
        WakeControl(Support, WakeArm);
    }
    return CompleteWith(Irp, status);
}

// Only a working device stalls its queues, waits for them to go idle and becomes pending-stop; in
// any other state the query is just passed down with success.
NTSTATUS HandleQueryStop(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Support->PnpState == PnpWorking) {
        StallAll(Support);
        WaitIdleAll(Support);
        WakeControl(Support, WakeDisable);
        Support->PnpState = PnpPendingStop;
    }
    return PassDown(Support, Irp);
}

// Lower drivers handle the cancel first; the queues restart only when they succeed.
NTSTATUS HandleCancelStop(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Support->PnpState != PnpPendingStop) {
        return PassDown(Support, Irp);
    }
    NTSTATUS status = ForwardAndWait(Support, Irp);
    if (NT_SUCCESS(status)) {
        Support->PnpState = PnpWorking;
        RestartAll(Support);
        WakeControl(Support, WakeArm);
    }
    return CompleteWith(Irp, status);
}

// Coming from pending-stop, the queues were already stalled and idled, and queued requests stay
// for the next start. From any other state they are aborted with STATUS_DELETE_PENDING.
NTSTATUS HandleStop(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Support->PnpState != PnpPendingStop) {
        // A stop straight from the working state also takes the stall that a
        // query would have taken, so that the next start's restart is matched.
        if (Support->PnpState == PnpWorking) {
            StallAll(Support);
        }
        AbortAll(Support, STATUS_DELETE_PENDING);
    }
    WakeControl(Support, WakeCancel);
    StopStep(Support);
    Support->PnpState = PnpStopped;
    return PassDown(Support, Irp);
}

// Only from the working state are the queues stalled and idled. The prior state is saved so a
// cancelled removal can return to it.
NTSTATUS HandleQueryRemove(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Support->PnpState == PnpWorking) {
        // In legacy WDM mode a device with a nonzero reference count refuses the query, and the
        // request is completed here without going down.
        if (LegacyWdm && Support->DeviceObject->ReferenceCount != 0) {
            return CompleteWith(Irp, STATUS_DEVICE_BUSY);
        }
        StallAll(Support);
        WaitIdleAll(Support);
        WakeControl(Support, WakeCancel);
    }
    Support->PreviousPnpState = Support->PnpState;
    Support->PnpState = PnpPendingRemove;
    return PassDown(Support, Irp);
}

NTSTATUS HandleCancelRemove(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Support->PnpState != PnpPendingRemove) {
        return PassDown(Support, Irp);
    }
    NTSTATUS status = ForwardAndWait(Support, Irp);
    if (NT_SUCCESS(status)) {
        // Restores the state saved by the query, for example pending-stop if the query came while
        // a stop was pending.
        Support->PnpState = Support->PreviousPnpState;
        // Only a query in the working state stalled the queues.
        if (Support->PreviousPnpState == PnpWorking) {
            RestartAll(Support);
        }
        WakeControl(Support, WakeArm);
    }
    return CompleteWith(Irp, status);
}

// The device is already gone, so StopDevice never touches hardware. Started is cleared so the
// later removal does not either.
NTSTATUS HandleSurpriseRemoval(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    AbortAll(Support, STATUS_DELETE_PENDING);
    WakeControl(Support, WakeDisable);
    Support->PnpState = PnpSurpriseRemoved;
    EnableInterfaces(Support, FALSE);
    WakeControl(Support, WakeCancel);
    Support->Started = FALSE;
    Support->StopDevice(Support->DeviceObject, FALSE);
    return PassDown(Support, Irp);
}

// A cancelled wait-wake may come back from the bus later; its completion
// routine and callback use the support extension, which RemoveDevice frees.
VOID WaitForWaitWakeEnd(SupportExtension* Support) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10 * 1000; // 1 ms
    // Polls every millisecond at PASSIVE_LEVEL until no wait-wake remains outstanding.
    while (ReadInterlocked(&Support->WaitWakePending) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

// Releases the remove lock itself and ends with the device object deleted.
NTSTATUS HandleRemove(SupportExtension* Support, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    AbortAll(Support, STATUS_DELETE_PENDING);
    WakeControl(Support, WakeDisable);
    DeregisterInterfaces(Support);
    StopStep(Support);
    WaitForWaitWakeEnd(Support);
    Support->PnpState = PnpRemoved;
    // The status is kept to return because the extension is gone after RemoveDevice.
    NTSTATUS status = PassDown(Support, Irp);
    if (Support->Lock != NULL) {
        // Releases this request's hold and waits for every other holder to finish.
        RemoveLockReleaseAndWait(Support->Lock, Irp);
    }
    // The queue array lives in pool rather than in the device object, so it is freed before the
    // device is deleted.
    if (Support->Queues != NULL) {
        ExFreePoolWithTag(Support->Queues, SupportPoolTag);
        Support->Queues = NULL;
    }
    Support->QueueCount = 0;
    Support->RemoveDevice(Support->DeviceObject);
    return status;
}

// Paging, hibernation and crash-dump notifications fail here without reaching the lower drivers;
// every other usage goes down unchanged.
NTSTATUS HandleUsageNotification(SupportExtension* Support, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->Parameters.UsageNotification.Type) {
    case DeviceUsageTypePaging:
    case DeviceUsageTypeHibernation:
    case DeviceUsageTypeDumpFile:
        // The reader is never on a paging, hibernation or crash-dump path.
        return CompleteWith(Irp, STATUS_UNSUCCESSFUL);
    default:
        IoCopyCurrentIrpStackLocationToNext(Irp);
        return IoCallDriver(Support->LowerDeviceObject, Irp);
    }
}

} // namespace

// The remove lock, if the device has one, is held around every minor function except removal. A
// failed acquire completes the request with zero information.
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    SupportExtension* support = SupportFromDevice(DeviceObject);
    RemoveLock* lock = support->Lock;
    if (lock != NULL) {
        NTSTATUS status = RemoveLockAcquire(lock, Irp);
        if (!NT_SUCCESS(status)) {
            Irp->IoStatus.Information = 0;
            return CompleteWith(Irp, status);
        }
    }

    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = HandleStart(support, Irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = HandleQueryRemove(support, Irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        // Returns at once: HandleRemove has released the lock and the device may already be
        // deleted.
        return HandleRemove(support, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = HandleCancelRemove(support, Irp);
        break;
    case IRP_MN_STOP_DEVICE:
        status = HandleStop(support, Irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        status = HandleQueryStop(support, Irp);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = HandleCancelStop(support, Irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = HandleQueryCapabilities(support, Irp);
        break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = HandleUsageNotification(support, Irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        status = HandleSurpriseRemoval(support, Irp);
        break;
    default:
        // Minor functions without a case pass down unchanged.
        status = PassDown(support, Irp);
        break;
    }

    if (lock != NULL) {
        RemoveLockRelease(lock, Irp);
    }
    return status;
}
