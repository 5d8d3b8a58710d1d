// Held requests: a request parked in a caller-owned slot until an event takes
// it out. Same ownership rule as the queue: whoever clears the cancel routine
// owns the IRP.
#include "support/Support.h"

namespace {

// Recovers the IRP from the list link inside it, the link HeldList is built from.
PIRP IrpFromEntry(PLIST_ENTRY Entry) {
    return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
}

} // namespace

// Returns STATUS_PENDING when parked, STATUS_UNSUCCESSFUL if the slot is taken, the abort status
// after an abort, or STATUS_CANCELLED if the IRP was already cancelled; on anything but
// STATUS_PENDING the caller completes the IRP.
NTSTATUS HoldRequest(SupportExtension* Support, PIRP Irp, PIRP* Slot) {
    // Without the facility nothing would ever abort a parked request.
    if ((Support->Flags & SF_HELD_REQUESTS) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    NTSTATUS status;
    KIRQL oldIrql;
    KeAcquireSpinLock(&Support->HeldLock, &oldIrql);
    // Read under HeldLock. An abort sets this before taking the lock, so a request parked before
    // the abort is swept by it and any later request sees the status. For example, after removal
    // new waits get STATUS_DELETE_PENDING.
    NTSTATUS abortStatus = ReadInterlocked(&Support->HeldAbortStatus);
    if (*Slot != NULL) {
        status = STATUS_UNSUCCESSFUL;
    } else if (abortStatus != STATUS_SUCCESS) {
        status = abortStatus;
    } else {
        // The cancel routine finds the slot and support extension here, because it receives only
        // the IRP.
        Irp->Tail.Overlay.DriverContext[0] = Slot;
        Irp->Tail.Overlay.DriverContext[1] = Support;
        IoSetCancelRoutine(Irp, HeldCancelRoutine);
        // The routine is set before Cancel is read. If clearing it again returns non-NULL the
        // cancel has not reached it yet and this path reclaims the IRP; if it returns NULL the
        // cancel routine is already running and will unlink the IRP, so the IRP is still parked
        // for it to find.
        if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
            status = STATUS_CANCELLED;
        } else {
            *Slot = Irp;
            // Marked before STATUS_PENDING is returned and before the lock drops, since completion
            // can follow as soon as it does.
            IoMarkIrpPending(Irp);
            InsertTailList(&Support->HeldList, &Irp->Tail.Overlay.ListEntry);
            status = STATUS_PENDING;
        }
    }
    KeReleaseSpinLock(&Support->HeldLock, oldIrql);
    return status;
}

// Empties the slot and returns the IRP only if clearing its cancel routine wins; otherwise it
// returns NULL and the cancel routine completes the IRP.
PIRP TakeHeldRequest(SupportExtension* Support, PIRP* Slot) {
    if ((Support->Flags & SF_HELD_REQUESTS) == 0) {
        return NULL;
    }

    KIRQL oldIrql;
    KeAcquireSpinLock(&Support->HeldLock, &oldIrql);
    PIRP irp = *Slot;
    *Slot = NULL;
    if (irp != NULL) {
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        } else {
            irp = NULL; // its cancel routine completes it
        }
    }
    KeReleaseSpinLock(&Support->HeldLock, oldIrql);
    return irp;
}

// Entered holding the cancel spin lock. The lock is released while staying at DISPATCH_LEVEL so
// HeldLock can be taken at DPC level, and the final release drops back to the IRQL saved in the
// IRP.
VOID NTAPI HeldCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL oldIrql = Irp->CancelIrql;
    IoReleaseCancelSpinLock(DISPATCH_LEVEL);

    PIRP* slot = static_cast<PIRP*>(Irp->Tail.Overlay.DriverContext[0]);
    SupportExtension* support = static_cast<SupportExtension*>(Irp->Tail.Overlay.DriverContext[1]);
    KeAcquireSpinLockAtDpcLevel(&support->HeldLock);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    // TakeHeldRequest clears the slot even when it loses this race, and a new request may already
    // be parked there, so the slot is cleared only if it still holds this IRP.
    if (*slot == Irp) {
        *slot = NULL;
    }
    KeReleaseSpinLock(&support->HeldLock, oldIrql);

    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Claims every parked IRP whose cancel routine can still be cleared and completes them after
// HeldLock is dropped; IRPs already being cancelled are left to their cancel routine.
VOID AbortHeldRequests(SupportExtension* Support, NTSTATUS Status) {
    if ((Support->Flags & SF_HELD_REQUESTS) == 0) {
        return;
    }
    InterlockedExchange(&Support->HeldAbortStatus, Status);

    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL oldIrql;
    KeAcquireSpinLock(&Support->HeldLock, &oldIrql);
    PLIST_ENTRY entry = Support->HeldList.Flink;
    while (entry != &Support->HeldList) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = IrpFromEntry(entry);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            *static_cast<PIRP*>(irp->Tail.Overlay.DriverContext[0]) = NULL;
            InsertTailList(&taken, entry);
        }
        entry = next;
    }
    KeReleaseSpinLock(&Support->HeldLock, oldIrql);

    // Each claimed IRP completes with STATUS_CANCELLED; Status only decides what later HoldRequest
    // calls return.
    while (!IsListEmpty(&taken)) {
        PIRP irp = IrpFromEntry(RemoveHeadList(&taken));
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
