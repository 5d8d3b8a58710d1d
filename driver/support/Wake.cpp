// Device capabilities, wait-wake and the "PowerSettings" registry value.
#include "support/Support.h"

namespace {

// Marks Device as a state the device can wake from.
VOID MarkWakeState(DEVICE_CAPABILITIES* Caps, DEVICE_POWER_STATE Device) {
    // Only D0 to D3 are recorded, and any other value falls through untouched. Marking D1 or D2 as
    // a wake state also marks that state as supported.
    switch (Device) {
    case PowerDeviceD0:
        Caps->WakeFromD0 = TRUE;
        break;
    case PowerDeviceD1:
        Caps->WakeFromD1 = TRUE;
        Caps->DeviceD1 = TRUE;
        break;
    case PowerDeviceD2:
        Caps->WakeFromD2 = TRUE;
        Caps->DeviceD2 = TRUE;
        break;
    case PowerDeviceD3:
        Caps->WakeFromD3 = TRUE;
        break;
    default:
        break;
    }
}

// Makes the supported-state, wake-state and wake-level fields agree. Order matters: the WakeFromDx
// flags must be final before DeviceWake is recomputed from them, and DeviceWake must be final
// before SystemWake is derived from it.
VOID NormaliseCapabilities(DEVICE_CAPABILITIES* Caps) {
    Caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Covers S1 through S4. A sleep state mapped to D1 or D2 means the device supports that D
    // state.
    for (int s = PowerSystemSleeping1; s <= PowerSystemHibernate; ++s) {
        if (Caps->DeviceState[s] == PowerDeviceD1) {
            Caps->DeviceD1 = TRUE;
        } else if (Caps->DeviceState[s] == PowerDeviceD2) {
            Caps->DeviceD2 = TRUE;
        }
    }

    // The reported DeviceWake and the D state the device takes in SystemWake both count as wake
    // states, on top of any WakeFromDx flags set below.
    MarkWakeState(Caps, Caps->DeviceWake);
    // A bus may report any value here; only real system states index the table.
    if (Caps->SystemWake > PowerSystemUnspecified && Caps->SystemWake < PowerSystemMaximum) {
        MarkWakeState(Caps, Caps->DeviceState[Caps->SystemWake]);
    }

    Caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;

    // DeviceWake becomes the deepest D state the device can wake from. For example, WakeFromD1 and
    // WakeFromD2 set with WakeFromD3 clear gives D2, and no flag set gives PowerDeviceUnspecified.
    if (Caps->WakeFromD3) {
        Caps->DeviceWake = PowerDeviceD3;
    } else if (Caps->WakeFromD2) {
        Caps->DeviceWake = PowerDeviceD2;
    } else if (Caps->WakeFromD1) {
        Caps->DeviceWake = PowerDeviceD1;
    } else if (Caps->WakeFromD0) {
        Caps->DeviceWake = PowerDeviceD0;
    } else {
        Caps->DeviceWake = PowerDeviceUnspecified;
    }

    // With no SystemWake given, the deepest of S3, S2, S1 and S0 is taken whose D state is known
    // and no deeper than DeviceWake. For example, DeviceWake D2 with S3 mapped to D3 and S2 to D2
    // skips S3 and picks S2.
    if (Caps->SystemWake == PowerSystemUnspecified && Caps->DeviceWake != PowerDeviceUnspecified &&
        Caps->DeviceWake != PowerDeviceD0) {
        static const SYSTEM_POWER_STATE candidates[] = {PowerSystemSleeping3, PowerSystemSleeping2,
                                                        PowerSystemSleeping1, PowerSystemWorking};
        for (SYSTEM_POWER_STATE s : candidates) {
            DEVICE_POWER_STATE d = Caps->DeviceState[s];
            if (d != PowerDeviceUnspecified && d <= Caps->DeviceWake) {
                Caps->SystemWake = s;
                break;
            }
        }
    }
}

// Arms only while the device is in D0 and the system state is no deeper than SystemWake. An
// unspecified DeviceWake compares below D0, so a device with no wake state is refused here.
NTSTATUS ArmWaitWake(SupportExtension* Support) {
    // Does nothing if a copy is already cached or the IRQL is raised. In those cases the checks
    // below use whatever Capabilities holds.
    QueryCapabilities(Support);
    const DEVICE_CAPABILITIES& caps = Support->Capabilities;
    if (Support->DevicePowerState > caps.DeviceWake ||
        Support->SystemPowerState > caps.SystemWake || Support->DevicePowerState != PowerDeviceD0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Arming is idempotent: while an IRP is outstanding, a second call reports success without
    // requesting another.
    if (InterlockedExchange(&Support->WaitWakePending, 1) != 0) {
        return STATUS_SUCCESS;
    }
    // Reset before the new IRP exists, so its cancel handshake starts fresh. A leftover 1 would
    // make WaitWakeCompletion and CancelWaitWake each think the other had finished.
    InterlockedExchange(&Support->WaitWakeCancelling, 0);

    POWER_STATE state;
    // Shutdown or any higher value is replaced by Working.
    state.SystemState =
        caps.SystemWake > PowerSystemHibernate ? PowerSystemWorking : caps.SystemWake;
    NTSTATUS status = PoRequestPowerIrp(Support->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state,
                                        WakeCallback, Support, &Support->WaitWakeIrp);
    // Wake is turned off and the pending flag dropped, so only a later WakeEnable tries again.
    if (!NT_SUCCESS(status)) {
        Support->WakeEnabled = FALSE;
        InterlockedExchange(&Support->WaitWakePending, 0);
        return status;
    }
    return STATUS_SUCCESS;
}

// Swapping WaitWakeIrp to NULL claims the IRP. Whichever of this routine and WaitWakeCompletion
// swaps first decides the handshake. NULL means there is nothing outstanding, or completion has
// already claimed it.
VOID CancelWaitWake(SupportExtension* Support) {
    PIRP irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Support->WaitWakeIrp), NULL));
    if (irp == NULL) {
        return;
    }
    IoCancelIrp(irp);
    // The completion routine may have run already and left the IRP to us.
    if (InterlockedExchange(&Support->WaitWakeCancelling, 1) != 0) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

} // namespace

// The query goes down first. On the way up the filled structure is normalised, cached in Support,
// and used to re-evaluate arming. A structure below version 1 is passed on uncached.
NTSTATUS HandleQueryCapabilities(SupportExtension* Support, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    if (caps->Version < 1) {
        return PassDown(Support, Irp);
    }

    NTSTATUS status = ForwardAndWait(Support, Irp);
    if (NT_SUCCESS(status)) {
        if ((Support->Flags & SF_SURPRISE_OK) != 0) {
            caps->SurpriseRemovalOK = TRUE;
        }
        NormaliseCapabilities(caps);
        // CapabilitiesValid makes QueryCapabilities skip its own query, so the arm below does not
        // recurse into another query.
        Support->Capabilities = *caps;
        Support->CapabilitiesValid = TRUE;
        // Arms if wake is enabled and cancels otherwise, so new capabilities take effect at once.
        WakeControl(Support, WakeArm);
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// The buffer is freed unread here. Support->Capabilities is filled only by HandleQueryCapabilities
// when it sees this request. If the IRP cannot be built, nothing is cached and a later call
// retries.
VOID QueryCapabilities(SupportExtension* Support) {
    // The wait and the paged pool both need PASSIVE_LEVEL.
    if (Support->CapabilitiesValid || KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return;
    }
    PDEVICE_CAPABILITIES caps = static_cast<PDEVICE_CAPABILITIES>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_CAPABILITIES), SupportPoolTag));
    if (caps == NULL) {
        return;
    }
    RtlZeroMemory(caps, sizeof(*caps));
    caps->Size = sizeof(*caps);
    caps->Version = 1;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Support->PhysicalDeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, NULL, 0, NULL, &event, &ioStatus);
    if (irp != NULL) {
        // A PnP request starts as "not supported" until a driver handles it.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        stack->Parameters.DeviceCapabilities.Capabilities = caps;
        // The event and status block live on this stack frame, so a pending request must be waited
        // for before they go out of scope and before caps is freed.
        if (IoCallDriver(top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        }
    }
    ObDereferenceObject(top);
    ExFreePoolWithTag(caps, SupportPoolTag);
}

// Enable and Disable set WakeEnabled, then recurse once into Arm or Cancel. Arm itself turns into
// Cancel when wake is disabled. Unknown values return STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WakeControl(SupportExtension* Support, WakeRequest Request) {
    switch (Request) {
    case WakeEnable:
        Support->WakeEnabled = TRUE;
        return WakeControl(Support, WakeArm);
    case WakeDisable:
        Support->WakeEnabled = FALSE;
        return WakeControl(Support, WakeCancel);
    case WakeArm:
        if (!Support->WakeEnabled) {
            return WakeControl(Support, WakeCancel);
        }
        return ArmWaitWake(Support);
    case WakeCancel:
        CancelWaitWake(Support);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The completion half of the handshake with CancelWaitWake. It uses the same two fields in the
// same order: WaitWakeIrp first, then WaitWakeCancelling.
NTSTATUS NTAPI WaitWakeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    SupportExtension* support = static_cast<SupportExtension*>(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&support->WaitWakeIrp),
                                   NULL) != NULL) {
        return STATUS_SUCCESS; // no canceller holds it
    }
    if (InterlockedExchange(&support->WaitWakeCancelling, 1) != 0) {
        return STATUS_SUCCESS; // the canceller is done with IoCancelIrp
    }
    return STATUS_MORE_PROCESSING_REQUIRED; // the canceller completes it
}

// A successful wake requests D0. Any other status, cancellation included, only clears the pending
// flag so a later arm can request again.
VOID NTAPI WakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE State,
                        PVOID Context, PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(State);
    SupportExtension* support = static_cast<SupportExtension*>(Context);
    // A removal waiting for this wait-wake to end frees the extension as soon
    // as the flag drops: nothing of it may be touched afterwards.
    PDEVICE_OBJECT pdo = support->PhysicalDeviceObject;
    InterlockedExchange(&support->WaitWakePending, 0);
    if (NT_SUCCESS(IoStatus->Status)) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, NULL, NULL, NULL);
    }
}

// Two queries: a one-byte probe learns the size, then the full read fetches the value. For
// example, nine bytes 30,0,0,0,60,0,0,0,1 give idle times 30 and 60 with WakeFlag 1. Eight bytes
// give WakeFlag 0, and fewer fail.
NTSTATUS ReadPowerSettings(SupportExtension* Support, PowerSettings* Settings) {
    PAGED_CODE();
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(Support->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE,
                                              KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"PowerSettings");
    UCHAR probe = 0;
    ULONG size = 0;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &probe, sizeof(probe), &size);
    // A missing value keeps its not-found status, and a success with no size becomes
    // STATUS_UNSUCCESSFUL. Any other probe status goes on to the full read.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || size == 0) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
    } else {
        PKEY_VALUE_PARTIAL_INFORMATION info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
            ExAllocatePoolWithTag(PagedPool, size, SupportPoolTag));
        if (info == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            ULONG returned = 0;
            status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &returned);
            if (NT_SUCCESS(status)) {
                const ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
                ULONG length = info->DataLength;
                // The header must fit, DataLength must fit behind it, and at least two ULONGs must
                // be present. The first test keeps size - header from underflowing.
                if (size < header || length > size - header || length < 2 * sizeof(ULONG)) {
                    status = STATUS_UNSUCCESSFUL;
                } else {
                    // A byte-wise copy, so Data need not be aligned.
                    RtlCopyMemory(&Settings->ConservationIdleTime, info->Data, sizeof(ULONG));
                    RtlCopyMemory(&Settings->PerformanceIdleTime, info->Data + sizeof(ULONG),
                                  sizeof(ULONG));
                    Settings->WakeFlag = length > 2 * sizeof(ULONG) ? info->Data[8] : 0;
                    status = STATUS_SUCCESS;
                }
            }
            ExFreePoolWithTag(info, SupportPoolTag);
        }
    }
    // The key is closed on every path after a successful open.
    ZwClose(key);
    return status;
}

// A nonzero WakeFlag enables wake, which arms at once if ArmWaitWake's checks pass. Zero disables
// wake and cancels any outstanding request.
VOID ApplyPowerSettings(SupportExtension* Support, const PowerSettings* Settings) {
    PAGED_CODE();
    WakeControl(Support, Settings->WakeFlag != 0 ? WakeEnable : WakeDisable);
}
