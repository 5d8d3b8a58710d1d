// IoCallDriver, IRP completion and cancellation.
#include "Internal.h"

using namespace ksim;
using namespace ksim::detail;

namespace {

// Pending bookkeeping: a location whose dispatch routine returned STATUS_PENDING must carry
// SL_PENDING_RETURNED when completion leaves it, and one that carries it must have returned
// STATUS_PENDING. Whichever of the two events comes second checks.
void CheckPendingPair(const IrpRecord& record, int index, const LocationRecord& rec) {
    // A negative leftMark means completion has not yet left this location, so only the dispatch
    // side is known and the check waits for IoCompleteRequest to call again.
    if (rec.leftMark < 0) {
        return;
    }
    // If completion leaves first, both returned flags are still false and nothing is reported; the
    // check fires when CallDriver records the return.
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

// Shared body of IoCallDriver and PoCallDriver; routine only names the caller in reports. It
// checks the IRP, steps one stack location down, resets the bookkeeping for that location, runs
// the device's dispatch routine inside a DriverScope, then records whether it returned
// STATUS_PENDING.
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
    // A fresh IRP starts at StackCount + 1. With StackCount 2, the first call moves to location 2,
    // the second to 1, and a third is refused here because location 0 does not exist.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow,
               Format("%s(%s, %s): no stack location left (NO_MORE_IRP_STACK_LOCATIONS)", routine,
                      DeviceLabel(DeviceObject).c_str(), IrpLabel(Irp).c_str()));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Only reported; the call still goes on to the dispatch routine.
    if (DeviceObject->DeviceObjectExtension->deletePending) {
        Report(Check::IrpMisuse, Format("%s(%s): the device object has been deleted", routine,
                                        DeviceLabel(DeviceObject).c_str()));
    }
    // Counter and pointer move together because IoGetCurrentIrpStackLocation reads the pointer,
    // while the counter indexes record->locations and drives the completion loop.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    const int index = Irp->CurrentLocation;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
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
        // Reset so flags or a leftMark from an earlier trip through this location are not paired
        // with this dispatch.
        rec = LocationRecord{};
        rec.device = DeviceObject;
    }
    if (major == IRP_MJ_POWER) {
        PowerDispatchEntered(record, DeviceObject);
    }
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    const KIRQL irql = KeGetCurrentIrql();
    NTSTATUS status;
    {
        DriverScope scope(DeviceObject->DriverObject, DeviceObject);
        status = dispatch(DeviceObject, Irp);
    }
    // After reporting, IRQL is forced back to the caller's level so later checks see the expected
    // value.
    if (KeGetCurrentIrql() != irql) {
        Report(Check::IrqlNotRestored,
               Format("dispatch routine of %s for %s returned at IRQL %u, called at %u",
                      DeviceLabel(DeviceObject).c_str(), MajorName(major), KeGetCurrentIrql(),
                      irql));
        Irql() = irql;
    }
    {
        std::lock_guard lock(IrpMutex());
        // Looked up again by index. If the dispatch routine completed the IRP synchronously,
        // completion has already cleared rec.device, so it is restored here for labels.
        LocationRecord& rec = record->locations[static_cast<size_t>(index)];
        if (status == STATUS_PENDING) {
            rec.returnedPending = true;
        } else {
            rec.returnedOther = true;
        }
        if (rec.device == nullptr) {
            rec.device = DeviceObject;
        }
        // If completion already left this location, leftMark is set and the pair is checked now;
        // otherwise completion checks it later.
        CheckPendingPair(*record, index, rec);
    }
    return status;
}

} // namespace

NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CallDriver(DeviceObject, Irp, "IoCallDriver");
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CallDriver(DeviceObject, Irp, "PoCallDriver");
}

// Walks the stack upward from the current location, running each completion routine whose
// SL_INVOKE_* bits match the status or cancel flag. It stops when a routine returns
// STATUS_MORE_PROCESSING_REQUIRED. Past the top, it hands the IRP to the originator's top
// callback.
VOID NTAPI IoCompleteRequest(PIRP Irp, CHAR PriorityBoost) {
    (void)PriorityBoost;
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
        // InFlight and Reclaimed are normal completions. Completing is allowed only from inside a
        // completion routine, which the depth test below decides.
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
        // Completing with depth 0 means no completion routine is running, so this is a second
        // completion of the same request.
        if (record->state == IrpState::Completing && record->completionDepth == 0) {
            Report(Check::DoubleCompletion,
                   Format("IoCompleteRequest(%s): completed twice", IrpLabel(Irp).c_str()));
            return;
        }
        record->state = IrpState::Completing;
        // Counting calls lets a completion routine's own IoCompleteRequest be detected by
        // comparing the count before and after the routine.
        record->completeCalls++;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Report(Check::IrpMisuse,
               Format("IoCompleteRequest(%s) with status STATUS_PENDING", IrpLabel(Irp).c_str()));
    }
    // Atomic, like IoSetCancelRoutine, because IoCancelIrp may exchange the routine concurrently.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        Report(
            Check::CompletedWithCancelRoutine,
            Format("IoCompleteRequest(%s) with a cancel routine still set", IrpLabel(Irp).c_str()));
        __atomic_store_n(&Irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
    }

    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        const int index = Irp->CurrentLocation;
        // Read from the location being left, before its Control is cleared below.
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        const UCHAR control = location->Control;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        {
            std::lock_guard lock(IrpMutex());
            LocationRecord& rec = record->locations[static_cast<size_t>(index)];
            // Records that completion left this location and whether it was marked, then checks it
            // against what dispatch returned.
            rec.leftMark = Irp->PendingReturned ? 1 : 0;
            CheckPendingPair(*record, index, rec);
            rec.device = nullptr;
        }
        // Leave the location; the upper one becomes current.
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        const bool atTop = Irp->CurrentLocation > Irp->StackCount;
        // The completion routine was set in the location just left, but it runs with the upper
        // location's device. At the top there is no upper location, so the device is null.
        PDEVICE_OBJECT upper = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        const NTSTATUS status = Irp->IoStatus.Status;
        // Example: a failing status with only SL_INVOKE_ON_SUCCESS set skips the routine, unless
        // Irp->Cancel is set and SL_INVOKE_ON_CANCEL is present.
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
                record->completionDepth++;
                callsBefore = record->completeCalls;
            }
            {
                // With no upper device, the scope falls back to the driver that owns the IRP
                // record.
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
                // A changed count means the routine called IoCompleteRequest itself while it ran.
                nested = record->completeCalls != callsBefore;
            }
            bool freed;
            {
                std::lock_guard lock(IrpMutex());
                freed = record->freed;
            }
            // If the IRP was freed and completion would go on, the walk stops here, because it
            // would otherwise touch freed stack locations.
            if (freed && result != STATUS_MORE_PROCESSING_REQUIRED) {
                Report(Check::IrpMisuse,
                       Format("%s was freed in a completion routine that let completion go on",
                              RecordLabel(*record).c_str()));
                return;
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard lock(IrpMutex());
                // Reclaimed lets the owner send the IRP again or complete it later. It is not set
                // when a nested completion or free already changed the record.
                if (!nested && !record->freed) {
                    record->state = IrpState::Reclaimed;
                }
                return;
            }
            // A nested completion already walked the remaining locations, so continuing would run
            // them twice.
            if (nested) {
                Report(Check::DoubleCompletion,
                       Format("a completion routine completed %s again and then let completion "
                              "go on",
                              IrpLabel(Irp).c_str()));
                return;
            }
        } else if (Irp->PendingReturned && !atTop) {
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
        // Allocated IRPs return to Idle so they can be reused, and others become Done so a later
        // completion is reported as double.
        record->state = origin == IrpOrigin::Allocated ? IrpState::Idle : IrpState::Done;
    }
    CheckPowerStarts(record);
    // An IoAllocateIrp IRP has no originator part, so the top callback is not run.
    if (origin == IrpOrigin::Allocated) {
        Report(Check::IrpMisuse,
               Format("%s from IoAllocateIrp was completed past its top location; its owner "
                      "must stop completion with STATUS_MORE_PROCESSING_REQUIRED",
                      IrpLabel(Irp).c_str()));
        return;
    }
    if (top) {
        top(Irp);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation.
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    // The exchange hands back the previous routine, so completion and IoCancelIrp cannot both
    // obtain the same routine.
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoCancelIrp at IRQL %u", KeGetCurrentIrql()));
    }
    KIRQL irql;
    // Cancel is set and the routine taken under the cancel spin lock. If a routine is found, the
    // lock stays held and that routine is expected to release it.
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Saved so the cancel routine can pass it to IoReleaseCancelSpinLock.
    Irp->CancelIrql = irql;
    // If the IRP has not been sent down, there is no current location, so the routine gets a null
    // device.
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    {
        DriverScope scope(device != nullptr ? device->DriverObject : nullptr, device);
        routine(device, Irp);
    }
    // A lock still held after the routine returns is released here, and IRQL is set back to the
    // level saved on acquire.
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
