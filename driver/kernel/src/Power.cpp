// The power manager's routines for drivers: requesting power IRPs, PoStartNextPowerIrp
// accounting and the reported power state.
#include "Internal.h"

using namespace ksim;
using namespace ksim::detail;

namespace ksim::detail {

// Called when a power IRP enters a device's dispatch routine. It adds that device to the IRP's
// powerStarts list with a call count of 0. A device is added at most once per IRP. IrpMutex is
// held because PoStartNextPowerIrp and CheckPowerStarts work on the same vector.
void PowerDispatchEntered(const std::shared_ptr<IrpRecord>& record, PDEVICE_OBJECT device) {
    std::lock_guard lock(IrpMutex());
    for (auto& entry : record->powerStarts) {
        if (entry.first == device) {
            return; // the same IRP passing the same device again (a reused IRP)
        }
    }
    record->powerStarts.emplace_back(device, 0);
}

// Swaps an empty vector into the record under the lock, so the record's list is left empty and a
// second call on the same record reports nothing. Labels are built under the lock, but reports are
// issued after it is released. Each device whose count is still 0 gets one report: with A at 1 and
// B at 0, only B is named.
void CheckPowerStarts(const std::shared_ptr<IrpRecord>& record) {
    std::vector<std::pair<PDEVICE_OBJECT, int>> starts;
    std::string label;
    {
        std::lock_guard lock(IrpMutex());
        starts.swap(record->powerStarts);
        label = RecordLabel(*record);
    }
    for (const auto& [device, count] : starts) {
        if (count == 0) {
            Report(Check::PowerIrpStartNext,
                   Format("%s completed without PoStartNextPowerIrp from %s", label.c_str(),
                          DeviceLabel(device).c_str()));
        }
    }
}

} // namespace ksim::detail

// Finds which powerStarts entry of the IRP this call belongs to and raises its count. An IRP with
// no live record, or one that is not IRP_MJ_POWER, is reported and left unchanged.
VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    auto record = FindIrp(Irp);
    if (record == nullptr) {
        Report(Check::PowerIrpStartNext, "PoStartNextPowerIrp on an IRP that is not live");
        return;
    }
    // A call above DISPATCH_LEVEL is reported, but the accounting still goes ahead.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("PoStartNextPowerIrp at IRQL %u", KeGetCurrentIrql()));
    }
    // Which driver calls: the device whose routine runs on this thread when it handles this
    // IRP, else the device at the IRP's current location.
    PDEVICE_OBJECT caller = Current().device;
    // Held to the end, because the major code and powerStarts are read and changed here.
    std::lock_guard lock(IrpMutex());
    if (record->major != IRP_MJ_POWER) {
        Report(Check::PowerIrpStartNext,
               Format("PoStartNextPowerIrp on %s, which is not a power IRP",
                      RecordLabel(*record).c_str()));
        return;
    }
    auto find = [&](PDEVICE_OBJECT device) -> std::pair<PDEVICE_OBJECT, int>* {
        for (auto& entry : record->powerStarts) {
            if (entry.first == device) {
                return &entry;
            }
        }
        return nullptr;
    };
    auto* entry = caller != nullptr ? find(caller) : nullptr;
    // The current stack location is read only while CurrentLocation lies within StackCount, so the
    // location is one of this IRP's own.
    if (entry == nullptr && Irp->CurrentLocation <= Irp->StackCount) {
        entry = find(IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
    }
    // Last resort: credit the first device that has not called yet. With A at 1 and B at 0, an
    // unattributed call counts for B.
    if (entry == nullptr) {
        for (auto& candidate : record->powerStarts) {
            if (candidate.second == 0) {
                entry = &candidate;
                break;
            }
        }
    }
    // Reached when every entry already has a call, or no device has entered a dispatch routine for
    // this IRP.
    if (entry == nullptr) {
        Report(Check::PowerIrpStartNext,
               Format("PoStartNextPowerIrp on %s by a driver that already called it for this IRP",
                      RecordLabel(*record).c_str()));
        return;
    }
    // The first call takes the count from 0 to 1 and is silent. A second call by the same device
    // reports a count of 2.
    if (++entry->second > 1) {
        Report(Check::PowerIrpStartNext,
               Format("PoStartNextPowerIrp called %d times on %s by %s", entry->second,
                      RecordLabel(*record).c_str(), DeviceLabel(entry->first).c_str()));
    }
}

// Stores the state in the device extension and returns the value it replaces. Any Type other than
// DevicePowerState is handled as the system state.
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("PoSetPowerState at IRQL %u", KeGetCurrentIrql()));
    }
    std::lock_guard lock(IrpMutex());
    KsimDeviceState* state = DeviceObject->DeviceObjectExtension;
    POWER_STATE previous{};
    if (Type == DevicePowerState) {
        previous.DeviceState = state->reportedPower;
        state->reportedPower = State.DeviceState;
    } else {
        previous.SystemState = state->reportedSystemPower;
        state->reportedSystemPower = State.SystemState;
    }
    return previous;
}

// Builds a power IRP sized for the top of the device's stack and sends it there. Once sent, it
// always returns STATUS_PENDING. The result arrives only through CompletionFunction.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP* Irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("PoRequestPowerIrp at IRQL %u", KeGetCurrentIrql()));
    }
    // Any other minor code is rejected before anything is allocated.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (ShouldFail(Resource::PowerIrp)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Takes a reference on the top device. Both the allocation-failure path and the normal path
    // after sending drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = NewIrp(top->StackSize, IrpOrigin::Power);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A stack that completes the IRP without setting a status reports STATUS_NOT_SUPPORTED to the
    // requester.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // A wait-wake request carries a system state. Set and query requests always go out with Type
    // DevicePowerState.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    SetTopCompletion(
        irp, [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
            // The status block is copied because the IRP is deleted after the callback, and the
            // callback gets a pointer to this copy.
            IO_STATUS_BLOCK iosb = done->IoStatus;
            if (CompletionFunction != nullptr) {
                PDRIVER_OBJECT driver = nullptr;
                auto record = FindIrp(done);
                if (record != nullptr) {
                    driver = record->owner;
                }
                // The callback runs in the scope of the driver that owns the IRP record, or of no
                // driver if no record is found.
                DriverScope scope(driver, nullptr);
                CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &iosb);
            }
            // The IRP is freed whether or not a callback was given.
            DeleteIrp(done);
        });
    // The pointer is stored before sending. After completion, the IRP it names has been deleted.
    if (Irp != nullptr) {
        *Irp = irp;
    }
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}
