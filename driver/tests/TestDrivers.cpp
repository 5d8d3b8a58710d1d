/*
 * Builds two test drivers for the simulated kernel. The first is a lower filter that passes every
 * request down. It counts PnP minors, URBs, unconfigure requests and wait-wakes, and its settings
 * can make it fail a chosen URB, rewrite capabilities or URB results in completion routines, or
 * hold back a cancelled wait-wake. The second is a rig device whose control codes drive two
 * RequestQueues and SupportInitialize, recording each StartIo call. Both keep their settings in
 * heap objects reached through Filter() and Rig(), which the Reset functions replace. Each
 * AddDevice attaches to the PDO and stores the lower device in the extension that every dispatch
 * routine reads.
 */
#include "TestDrivers.h"

#include <cstddef>

namespace vtest {
namespace {

// Heap pointers so ResetFilter and ResetRig can swap in a fresh object; a reference from Filter()
// or Rig() dies with the reset.
FilterKnobs* filterKnobs = new FilterKnobs;
RigKnobs* rigKnobs = new RigKnobs;

// ------------------------------------------------------------------ filter

struct FilterExtension {
    PDEVICE_OBJECT Lower;
};

// Lower is written by FilterAddDevice before DO_DEVICE_INITIALIZING is cleared, so it is set for
// every dispatch.
PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device) {
    return static_cast<FilterExtension*>(device->DeviceExtension)->Lower;
}

// Skipping reuses this stack location, so the lower driver sees the same parameters and no
// completion routine of this driver runs.
NTSTATUS NTAPI FilterPassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(LowerOf(device), irp);
}

// Runs after the bus has filled the capabilities buffer, so patchCaps overrides what the bus
// answered before Vorlink's completion routine sees it. Returning STATUS_SUCCESS lets completion
// continue upward.
NTSTATUS NTAPI CapsPatched(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (NT_SUCCESS(irp->IoStatus.Status) && Filter().patchCaps) {
        Filter().patchCaps(
            *IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities);
    }
    return STATUS_SUCCESS;
}

// Same scheme as CapsPatched, applied to the URB after the bus answered it.
NTSTATUS NTAPI UrbPatched(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (NT_SUCCESS(irp->IoStatus.Status) && Filter().patchUrb) {
        Filter().patchUrb(
            static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1));
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FilterInternal(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // Counts every submitted URB, including the one failed below.
        Filter().urbCount++;
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
            urb->UrbSelectConfiguration.ConfigurationDescriptor == NULL) {
            Filter().unconfigureCount++;
        }
        // Loads first so a zero setting is never decremented. fetch_sub returns the old value, so
        // only the call that sees 1 fails. With failUrbAt 2, the first URB leaves it at 1 and
        // passes, and the second fails and leaves 0.
        int at = Filter().failUrbAt.load();
        if (at > 0 && Filter().failUrbAt.fetch_sub(1) == 1) {
            NTSTATUS status = Filter().failStatus.load();
            irp->IoStatus.Status = status;
            // The URB is completed here and never reaches the bus; the returned status matches the
            // IRP's.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        if (Filter().patchUrb) {
            // Copied instead of skipped because a completion routine needs the next stack
            // location. The three TRUEs run it on success, error and cancel.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, UrbPatched, NULL, TRUE, TRUE, TRUE);
            return IoCallDriver(LowerOf(device), irp);
        }
    }
    return FilterPassDown(device, irp);
}

// Carries the work item and the held IRP to the worker; FinishDeferred frees it.
struct Deferred {
    PIO_WORKITEM item;
    PIRP irp;
};

// Runs on a worker thread. The relative delay of -500000 units of 100 ns (50 ms) lets the
// canceller finish first. The item and context are freed before IoCompleteRequest, which resumes
// completion into the routines above this driver.
VOID NTAPI FinishDeferred(PDEVICE_OBJECT, PVOID context) {
    Deferred* deferred = static_cast<Deferred*>(context);
    LARGE_INTEGER delay;
    delay.QuadPart = -50 * 10000LL; // 50 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    PIRP irp = deferred->irp;
    IoFreeWorkItem(deferred->item);
    delete deferred;
    Filter().deferredWaitWakes++;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Defers only a cancelled IRP, and only when the setting is on; otherwise, or if no work item can
// be allocated, completion goes on normally. STATUS_MORE_PROCESSING_REQUIRED stops completion, and
// the IRP belongs to the work item until FinishDeferred completes it.
NTSTATUS NTAPI WaitWakeDeferred(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (!irp->Cancel || !Filter().deferCancelledWaitWake) {
        return STATUS_SUCCESS;
    }
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    if (item == NULL) {
        return STATUS_SUCCESS;
    }
    IoQueueWorkItem(item, FinishDeferred, DelayedWorkQueue, new Deferred{item, irp});
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI FilterPower(PDEVICE_OBJECT device, PIRP irp) {
    // Only wait-wake gets a completion routine, so a cancelled one can be held back; other power
    // IRPs are skipped down.
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_WAIT_WAKE) {
        Filter().waitWakeSeen++;
        PoStartNextPowerIrp(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WaitWakeDeferred, NULL, TRUE, TRUE, TRUE);
        return PoCallDriver(LowerOf(device), irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(LowerOf(device), irp);
}

NTSTATUS NTAPI FilterPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    // minorSeen has 0x20 slots, so higher minors are left uncounted.
    if (minor < 0x20) {
        Filter().minorSeen[minor]++;
    }
    if (minor == IRP_MN_DEVICE_USAGE_NOTIFICATION) {
        Filter().usageSeen++;
    }
    // Needs a completion routine so patchCaps runs on the bus's answer rather than on the request.
    if (minor == IRP_MN_QUERY_CAPABILITIES) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, CapsPatched, NULL, TRUE, TRUE, TRUE);
        return IoCallDriver(LowerOf(device), irp);
    }
    if (minor == IRP_MN_REMOVE_DEVICE) {
        // Lower is kept in a local because IoDeleteDevice frees the extension that holds it.
        PDEVICE_OBJECT lower = LowerOf(device);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        // The function driver above detaches from this device when the
        // removal comes back to it.
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    return FilterPassDown(device, irp);
}

// On attach failure the new device is deleted, so AddDevice leaves nothing behind. Clearing
// DO_DEVICE_INITIALIZING last allows Vorlink to attach above.
NTSTATUS NTAPI FilterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), NULL, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (lower == NULL) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    static_cast<FilterExtension*>(device->DeviceExtension)->Lower = lower;
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ rig

struct RigExtension {
    PDEVICE_OBJECT Lower;
    // Indexed by queue number: RigControl picks a queue by the low bit of its input.
    RequestQueue Queues[2];
    KSPIN_LOCK ActiveLock;
    // Each slot holds the IRP StartIo made current on that queue, until RigFinish or removal takes
    // it out under ActiveLock.
    PIRP Active[2];
    UNICODE_STRING Link;
    // Tells RigControl and RigPnp whether Support must be uninitialized before reuse or deletion.
    BOOLEAN SupportReady;
    SupportExtension Support;
};

// Placeholder callbacks so SupportConfig has its start, stop and remove routines filled.
NTSTATUS DummyStart(PDEVICE_OBJECT, PCM_PARTIAL_RESOURCE_LIST, PCM_PARTIAL_RESOURCE_LIST) {
    return STATUS_SUCCESS;
}
VOID DummyStop(PDEVICE_OBJECT, BOOLEAN) {}
VOID DummyRemove(PDEVICE_OBJECT) {}

RigExtension* RigOf(PDEVICE_OBJECT device) {
    return static_cast<RigExtension*>(device->DeviceExtension);
}

// Returns the status so dispatch routines can return it directly; the IRP must not be touched
// afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Records the RigItem from the buffered input, with the IRQL, under Rig().mutex, then makes the
// IRP current for its queue. It stays pending until RigFinish or removal completes it.
VOID RigStartIo(PDEVICE_OBJECT device, PIRP irp) {
    const RigItem* item = static_cast<const RigItem*>(irp->AssociatedIrp.SystemBuffer);
    {
        std::lock_guard<std::mutex> guard(Rig().mutex);
        Rig().started.push_back({item->queue, item->thread, item->seq, KeGetCurrentIrql()});
    }
    RigExtension* rig = RigOf(device);
    KIRQL old;
    KeAcquireSpinLock(&rig->ActiveLock, &old);
    rig->Active[item->queue] = irp;
    KeReleaseSpinLock(&rig->ActiveLock, old);
}

// Passed to QueueStallAndNotify as the callback. It counts a call as busy when either queue still
// has a current request.
VOID RigNotify(PVOID context) {
    RigExtension* rig = static_cast<RigExtension*>(context);
    KIRQL old;
    KeAcquireSpinLock(&rig->ActiveLock, &old);
    if (rig->Active[0] != NULL || rig->Active[1] != NULL) {
        Rig().notifyWhileBusy++;
    }
    KeReleaseSpinLock(&rig->ActiveLock, old);
    Rig().notifyCalls++;
}

NTSTATUS NTAPI RigControl(PDEVICE_OBJECT device, PIRP irp) {
    RigExtension* rig = RigOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG* in = static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer);
    // Every code needs one ULONG. Except for SupportInit, in[0] must be at most 3; 0 and 2 select
    // queue 0, 1 and 3 queue 1, and for StallNotify it is a two-bit mask.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
        (code != RigSupportInit && in[0] > 3)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    RequestQueue* queue = &rig->Queues[in[0] & 1];
    switch (code) {
    case RigQueued:
        // Marked pending before queueing because StartIo may run at once and the IRP is finished
        // later from another request.
        IoMarkIrpPending(irp);
        QueueStartRequest(queue, device, irp, QueueCancelRoutine);
        return STATUS_PENDING;
    case RigFinish: {
        KIRQL old;
        // Taking and clearing the slot under the lock means RigFinish and removal never both
        // complete the same IRP.
        KeAcquireSpinLock(&rig->ActiveLock, &old);
        PIRP current = rig->Active[in[0] & 1];
        rig->Active[in[0] & 1] = NULL;
        KeReleaseSpinLock(&rig->ActiveLock, old);
        if (current == NULL) {
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        // Completed with the caller's status and Information 1, then the queue is allowed to start
        // its next request.
        Complete(current, static_cast<NTSTATUS>(in[1]), 1);
        QueueStartNext(queue, device);
        return Complete(irp, STATUS_SUCCESS);
    }
    case RigStall:
        // These five cases complete with STATUS_SUCCESS after the switch.
        QueueStall(queue);
        break;
    case RigRestart:
        QueueRestart(queue, device);
        break;
    case RigAbort:
        QueueAbort(queue, static_cast<NTSTATUS>(in[1]));
        break;
    case RigAllow:
        QueueAllow(queue);
        break;
    case RigWaitIdle:
        QueueWaitIdle(queue);
        break;
    case RigStallNotify: {
        RequestQueue* queues[2];
        ULONG count = 0;
        // Mask bits become an array: mask 2 gives only Queues[1] with count 1, and mask 0 gives
        // count 0.
        for (ULONG i = 0; i < 2; ++i) {
            if (in[0] & (1u << i)) {
                queues[count++] = &rig->Queues[i];
            }
        }
        NTSTATUS result = QueueStallAndNotify(queues, count, RigNotify, rig);
        *static_cast<NTSTATUS*>(irp->AssociatedIrp.SystemBuffer) = result;
        return Complete(irp, STATUS_SUCCESS, sizeof(NTSTATUS));
    }
    case RigSupportInit: {
        // Repeating SupportInit tears down the previous initialization first.
        if (rig->SupportReady) {
            SupportUninitialize(&rig->Support);
            rig->SupportReady = FALSE;
        }
        // Static storage starts zero-filled, and this code never calls QueueInitialize on it.
        static RequestQueue scratchQueue;
        SupportConfig config;
        // Zeroing leaves every field the variant does not set zero or NULL, including DriverName.
        RtlZeroMemory(&config, sizeof(config));
        config.Size = sizeof(config);
        config.DeviceObject = device;
        config.PhysicalDeviceObject = rig->Lower;
        config.LowerDeviceObject = rig->Lower;
        config.StartDevice = DummyStart;
        config.StopDevice = DummyStop;
        config.RemoveDevice = DummyRemove;
        config.Flags = SF_HELD_REQUESTS;
        // 101 WCHARs: 100 letters cycling a to z, plus the zero terminator that static storage
        // supplies for RtlInitUnicodeString.
        static WCHAR longName[101];
        switch (in[0]) {
        case ConfigEmptyName:
            break;
        case ConfigLongName:
            for (int i = 0; i < 100; ++i) {
                longName[i] = static_cast<WCHAR>(L'a' + i % 26);
            }
            RtlInitUnicodeString(&config.DriverName, longName);
            break;
        case ConfigTooSmall:
            config.Size = offsetof(SupportConfig, DriverName);
            break;
        case ConfigNoStartDevice:
            config.StartDevice = NULL;
            break;
        case ConfigQueueNoStartIo:
            config.Queue = &scratchQueue;
            break;
        case ConfigSizeToName:
            config.Size = offsetof(SupportConfig, DriverName) + sizeof(UNICODE_STRING);
            break;
        }
        // out overlays the input buffer; in[0] is no longer read, so zeroing it after
        // SupportInitialize is harmless.
        RigSupportResult* out = static_cast<RigSupportResult*>(irp->AssociatedIrp.SystemBuffer);
        NTSTATUS result = SupportInitialize(&rig->Support, &config);
        RtlZeroMemory(out, sizeof(*out));
        out->status = result;
        if (NT_SUCCESS(result)) {
            rig->SupportReady = TRUE;
            out->flags = rig->Support.Flags;
            RtlCopyMemory(out->name, rig->Support.DriverName, sizeof(out->name));
        }
        // Information is sizeof(RigSupportResult): 4 + 4 + 64 = 72 bytes.
        return Complete(irp, STATUS_SUCCESS, sizeof(*out));
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI RigCreateClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI RigPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(RigOf(device)->Lower, irp);
}

NTSTATUS NTAPI RigPnp(PDEVICE_OBJECT device, PIRP irp) {
    RigExtension* rig = RigOf(device);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Opens the interface from RigAddDevice only once the device starts.
    if (minor == IRP_MN_START_DEVICE) {
        IoSetDeviceInterfaceState(&rig->Link, TRUE);
    }
    // On removal each queue is aborted with STATUS_DELETE_PENDING and its current IRP is taken
    // under the lock and completed, so no request stays pending on a vanishing device.
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        IoSetDeviceInterfaceState(&rig->Link, FALSE);
        for (ULONG i = 0; i < 2; ++i) {
            QueueAbort(&rig->Queues[i], STATUS_DELETE_PENDING);
            KIRQL old;
            KeAcquireSpinLock(&rig->ActiveLock, &old);
            PIRP current = rig->Active[i];
            rig->Active[i] = NULL;
            KeReleaseSpinLock(&rig->ActiveLock, old);
            if (current != NULL) {
                Complete(current, STATUS_DELETE_PENDING);
            }
        }
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    PDEVICE_OBJECT lower = rig->Lower;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // Cleanup waits until the lower driver has handled the removal. lower is held in a local
    // because IoDeleteDevice frees the extension.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        RtlFreeUnicodeString(&rig->Link);
        if (rig->SupportReady) {
            SupportUninitialize(&rig->Support);
        }
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS NTAPI RigAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(driver, sizeof(RigExtension), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RigExtension* rig = RigOf(device);
    // Zeroing gives SupportReady FALSE and empty Active slots before any IRP arrives.
    RtlZeroMemory(rig, sizeof(*rig));
    rig->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    QueueInitialize(&rig->Queues[0], RigStartIo);
    QueueInitialize(&rig->Queues[1], RigStartIo);
    KeInitializeSpinLock(&rig->ActiveLock);
    IoRegisterDeviceInterface(pdo, &RigInterface, NULL, &rig->Link);
    // DO_BUFFERED_IO makes AssociatedIrp.SystemBuffer the shared input and output buffer that
    // RigControl and RigStartIo read.
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace

FilterKnobs& Filter() {
    return *filterKnobs;
}

void ResetFilter() {
    // Discards every count and patch function, giving each test a fresh filter state.
    delete filterKnobs;
    filterKnobs = new FilterKnobs;
}

NTSTATUS NTAPI FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function defaults to pass-down; the three below replace it.
    for (auto& major : driver->MajorFunction) {
        major = FilterPassDown;
    }
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FilterInternal;
    driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
    driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    driver->DriverExtension->AddDevice = FilterAddDevice;
    return STATUS_SUCCESS;
}

RigKnobs& Rig() {
    return *rigKnobs;
}

void ResetRig() {
    delete rigKnobs;
    rigKnobs = new RigKnobs;
}

NTSTATUS NTAPI RigEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Create, close and cleanup succeed immediately; major functions not listed here are left
    // unset by this routine.
    driver->MajorFunction[IRP_MJ_CREATE] = RigCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = RigCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = RigCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RigControl;
    driver->MajorFunction[IRP_MJ_POWER] = RigPower;
    driver->MajorFunction[IRP_MJ_PNP] = RigPnp;
    driver->DriverExtension->AddDevice = RigAddDevice;
    return STATUS_SUCCESS;
}

} // namespace vtest
