// Request queue: starts requests one at a time and lets Plug and Play and the
// power state machine stall, restart and abort it. Ownership of a waiting IRP
// against the cancel path is decided by exchanging its cancel routine with NULL.
#include "support/Support.h"

namespace {

PIRP IrpFromEntry(PLIST_ENTRY Entry) {
    return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
}

// The cancel routine is set only while an IRP waits in the list, and whoever swaps it to NULL
// first owns the IRP. A NULL result means the I/O manager already took it for the cancel routine,
// which will unlink and complete it.
BOOLEAN ClaimIrp(PIRP Irp) {
    return IoSetCancelRoutine(Irp, NULL) != NULL;
}

// Called with Lock held at DISPATCH_LEVEL. Makes Irp current and starts it
// without the lock, then returns to the caller's IRQL.
VOID StartCurrentAndUnlock(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                           KIRQL OldIrql) {
    Queue->CurrentIrp = Irp;
    // This keeps DISPATCH_LEVEL, so StartIo runs unlocked but still raised; only after it returns
    // does KeLowerIrql go back to OldIrql.
    KeReleaseSpinLockFromDpcLevel(&Queue->Lock);
    Queue->StartIo(DeviceObject, Irp);
    KeLowerIrql(OldIrql);
}

// Each busy queue calls this once when it drains, and only the call that brings Remaining to 0
// frees the join and calls the shared callback. With three busy queues, Remaining starts at 3 and
// the third call sees 0. Callback and context are copied out first because the join is freed
// before the call.
VOID NotifyJoinRoutine(PVOID Context) {
    NotifyJoin* join = static_cast<NotifyJoin*>(Context);
    if (InterlockedDecrement(&join->Remaining) > 0) {
        return;
    }
    QueueNotifyRoutine callback = join->Callback;
    PVOID callbackContext = join->Context;
    ExFreePoolWithTag(join, SupportPoolTag);
    callback(callbackContext);
}

} // namespace

VOID QueueInitialize(RequestQueue* Queue, QueueStartIoRoutine StartIo) {
    InitializeListHead(&Queue->Head);
    KeInitializeSpinLock(&Queue->Lock);
    Queue->StartIo = StartIo;
    // Starts stalled at 1, so requests wait until the first QueueRestart brings it to 0.
    Queue->StallCount = 1;
    Queue->CurrentIrp = NULL;
    KeInitializeEvent(&Queue->IdleEvent, NotificationEvent, FALSE);
    Queue->Notify = NULL;
    Queue->NotifyContext = NULL;
    Queue->AbortStatus = STATUS_SUCCESS;
}

VOID QueueStartRequest(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                       PDRIVER_CANCEL CancelRoutine) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);

    NTSTATUS abortStatus = Queue->AbortStatus;
    // Once QueueAbort sets a status, every new request is completed at once with it, until
    // QueueAllow resets it.
    if (abortStatus != STATUS_SUCCESS) {
        KeReleaseSpinLock(&Queue->Lock, oldIrql);
        Irp->IoStatus.Status = abortStatus;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }

    // A request starts straight away only when nothing is running and nobody has stalled the
    // queue; otherwise it waits in the list.
    if (Queue->CurrentIrp == NULL && ReadInterlocked(&Queue->StallCount) == 0) {
        StartCurrentAndUnlock(Queue, DeviceObject, Irp, oldIrql);
        return;
    }

    // The cancel routine finds its queue here; set it before the routine can run.
    Irp->Tail.Overlay.DriverContext[0] = Queue;
    IoSetCancelRoutine(Irp, CancelRoutine);
    // If the IRP was cancelled before the routine was set, claiming it back here completes it as
    // cancelled. If the claim fails, the cancel routine is already running and blocks on
    // Queue->Lock, so the IRP is still inserted for it to find.
    if (Irp->Cancel && ClaimIrp(Irp)) {
        KeReleaseSpinLock(&Queue->Lock, oldIrql);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    InsertTailList(&Queue->Head, &Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
}

// Runs when the current request finishes. It clears CurrentIrp, signals IdleEvent, and starts the
// next claimable IRP unless the queue is stalled or aborted. It returns the request that was
// current, or NULL.
PIRP QueueStartNext(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);

    PIRP previous = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Queue->CurrentIrp), NULL));
    if (previous != NULL) {
        KeSetEvent(&Queue->IdleEvent, IO_NO_INCREMENT, FALSE);
    }

    // The notification is taken and cleared under the lock so it fires once; it is called only
    // after the lock is dropped.
    QueueNotifyRoutine notify = Queue->Notify;
    PVOID notifyContext = Queue->NotifyContext;
    Queue->Notify = NULL;

    if (ReadInterlocked(&Queue->StallCount) == 0) {
        while (Queue->AbortStatus == STATUS_SUCCESS && !IsListEmpty(&Queue->Head)) {
            PLIST_ENTRY entry = RemoveHeadList(&Queue->Head);
            PIRP next = IrpFromEntry(entry);
            if (ClaimIrp(next)) {
                StartCurrentAndUnlock(Queue, DeviceObject, next, oldIrql);
                return previous;
            }
            // Its cancel routine owns it and will unlink it: make that harmless.
            InitializeListHead(entry);
            // QueueStall raises StallCount without the lock, so it is read again before taking
            // another IRP.
            if (ReadInterlocked(&Queue->StallCount) != 0) {
                break;
            }
        }
    }

    KeReleaseSpinLock(&Queue->Lock, oldIrql);
    if (notify != NULL) {
        notify(notifyContext);
    }
    return previous;
}

VOID QueueStall(RequestQueue* Queue) {
    InterlockedIncrement(&Queue->StallCount);
}

// Locks every queue in array order at DISPATCH_LEVEL, so the stall and the busy check happen
// together across all of them. It returns STATUS_SUCCESS when none was busy, and STATUS_PENDING
// when Callback will run after the busy ones drain. It returns STATUS_INVALID_DEVICE_REQUEST when
// a notification is already armed, and each failure takes back the stalls it added.
NTSTATUS QueueStallAndNotify(RequestQueue** Queues, ULONG Count, QueueNotifyRoutine Callback,
                             PVOID Context) {
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    for (ULONG i = 0; i < Count; ++i) {
        KeAcquireSpinLockAtDpcLevel(&Queues[i]->Lock);
    }

    NTSTATUS status;
    ULONG stalled = 0;
    ULONG busy = 0;
    BOOLEAN armed = FALSE;
    for (; stalled < Count; ++stalled) {
        RequestQueue* queue = Queues[stalled];
        if (queue->Notify != NULL) {
            armed = TRUE;
            break;
        }
        InterlockedIncrement(&queue->StallCount);
        if (queue->CurrentIrp != NULL) {
            ++busy;
        }
    }

    if (armed) {
        for (ULONG i = 0; i < stalled; ++i) {
            InterlockedDecrement(&Queues[i]->StallCount);
        }
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (busy == 0) {
        status = STATUS_SUCCESS;
    } else if (busy == 1) {
        for (ULONG i = 0; i < Count; ++i) {
            if (Queues[i]->CurrentIrp != NULL) {
                Queues[i]->Notify = Callback;
                Queues[i]->NotifyContext = Context;
            }
        }
        status = STATUS_PENDING;
    } else {
        NotifyJoin* join = static_cast<NotifyJoin*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(NotifyJoin), SupportPoolTag));
        if (join == NULL) {
            for (ULONG i = 0; i < Count; ++i) {
                InterlockedDecrement(&Queues[i]->StallCount);
            }
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            join->Callback = Callback;
            join->Context = Context;
            join->Remaining = static_cast<LONG>(busy);
            for (ULONG i = 0; i < Count; ++i) {
                if (Queues[i]->CurrentIrp != NULL) {
                    Queues[i]->Notify = NotifyJoinRoutine;
                    Queues[i]->NotifyContext = join;
                }
            }
            status = STATUS_PENDING;
        }
    }

    // Locks are released in the reverse of the order they were taken.
    for (ULONG i = Count; i > 0; --i) {
        KeReleaseSpinLockFromDpcLevel(&Queues[i - 1]->Lock);
    }
    KeLowerIrql(oldIrql);
    return status;
}

// Each stall needs one restart, and only the one that brings StallCount to 0 starts waiting
// requests. After QueueInitialize (1) and a QueueStall (2), the first restart leaves 1 and
// returns; the second reaches 0.
VOID QueueRestart(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    if (InterlockedDecrement(&Queue->StallCount) > 0) {
        KeReleaseSpinLock(&Queue->Lock, oldIrql);
        return;
    }

    while (ReadInterlocked(&Queue->StallCount) == 0 && Queue->CurrentIrp == NULL &&
           Queue->AbortStatus == STATUS_SUCCESS && !IsListEmpty(&Queue->Head)) {
        PLIST_ENTRY entry = RemoveHeadList(&Queue->Head);
        PIRP next = IrpFromEntry(entry);
        if (ClaimIrp(next)) {
            StartCurrentAndUnlock(Queue, DeviceObject, next, oldIrql);
            return;
        }
        // The cancel routine owns this IRP and will call RemoveEntryList on it; a self-linked
        // entry makes that a no-op.
        InitializeListHead(entry);
    }
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
}

VOID QueueAbort(RequestQueue* Queue, NTSTATUS Status) {
    // Written under the lock so that no request slips in between the check
    // in QueueStartRequest and the sweep below.
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    Queue->AbortStatus = Status;
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
    // A NULL file object makes QueueCleanup complete every claimable waiting IRP with Status; a
    // running request is left alone.
    QueueCleanup(Queue, NULL, Status);
}

VOID QueueAllow(RequestQueue* Queue) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    Queue->AbortStatus = STATUS_SUCCESS;
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
}

VOID QueueWaitIdle(RequestQueue* Queue) {
    // Clearing before CurrentIrp is read means a QueueStartNext that finishes the request after
    // the check still sets the event, so the wait returns. An idle queue returns at once.
    KeClearEvent(&Queue->IdleEvent);
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    BOOLEAN busy = Queue->CurrentIrp != NULL;
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
    if (busy) {
        KeWaitForSingleObject(&Queue->IdleEvent, Executive, KernelMode, FALSE, NULL);
    }
}

// A NULL FileObject matches every IRP. Claimed IRPs move to a private list under the lock and are
// completed only after it is released; IRPs whose cancel routine already runs are left for it.
VOID QueueCleanup(RequestQueue* Queue, PFILE_OBJECT FileObject, NTSTATUS Status) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);

    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    PLIST_ENTRY entry = Queue->Head.Flink;
    while (entry != &Queue->Head) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = IrpFromEntry(entry);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if ((FileObject == NULL || stack->FileObject == FileObject) && ClaimIrp(irp)) {
            RemoveEntryList(entry);
            InsertTailList(&taken, entry);
        }
        entry = next;
    }
    KeReleaseSpinLock(&Queue->Lock, oldIrql);

    while (!IsListEmpty(&taken)) {
        PIRP irp = IrpFromEntry(RemoveHeadList(&taken));
        irp->IoStatus.Status = Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Drops the cancel spin lock but stays at DISPATCH_LEVEL to take the queue lock, and returns to
// CancelIrql on release. The queue comes from DriverContext[0], which QueueStartRequest set before
// arming the routine.
VOID NTAPI QueueCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL oldIrql = Irp->CancelIrql;
    IoReleaseCancelSpinLock(DISPATCH_LEVEL);

    RequestQueue* queue = static_cast<RequestQueue*>(Irp->Tail.Overlay.DriverContext[0]);
    KeAcquireSpinLockAtDpcLevel(&queue->Lock);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&queue->Lock, oldIrql);

    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}
