// Remove lock: a usage count that removal drains before the device goes away.
#include "support/Support.h"

// UsageCount starts at 1, so it reaches 0 only after RemoveLockReleaseAndWait drops that initial
// count and every acquisition has been released.
VOID RemoveLockInitialize(RemoveLock* Lock) {
    Lock->UsageCount = 1;
    Lock->Removing = FALSE;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

// Counts first, then checks Removing. If removal has begun, it takes the count back and, when that
// was the last one, wakes the waiting remover, so a request racing removal never holds the lock.
NTSTATUS RemoveLockAcquire(RemoveLock* Lock, PVOID Tag) {
    UNREFERENCED_PARAMETER(Tag);
    InterlockedIncrement(&Lock->UsageCount);
    if (Lock->Removing) {
        if (InterlockedDecrement(&Lock->UsageCount) == 0) {
            KeSetEvent(&Lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID RemoveLockRelease(RemoveLock* Lock, PVOID Tag) {
    UNREFERENCED_PARAMETER(Tag);
    if (InterlockedDecrement(&Lock->UsageCount) == 0) {
        KeSetEvent(&Lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

// The caller must hold one acquisition. Dropping it and the initial count reaches zero once all
// other holders release, and the wait then returns.
VOID RemoveLockReleaseAndWait(RemoveLock* Lock, PVOID Tag) {
    PAGED_CODE();
    Lock->Removing = TRUE;
    RemoveLockRelease(Lock, Tag); // the caller's own acquisition
    RemoveLockRelease(Lock, Tag); // the initial count
    KeWaitForSingleObject(&Lock->RemoveEvent, Executive, KernelMode, FALSE, NULL);
}
