// The USB bus driver's PDO: its PnP, power and internal device control handling, and the
// life of the reader behind it.
#include "UsbBusInternal.h"

using namespace ksim;
using namespace ksim::detail;

namespace {

// Runs with the cancel spin lock held, so it releases that lock first. It clears the slot only if
// the slot still holds this IRP, which leaves a newer wait-wake untouched. It completes outside
// the mutex.
VOID NTAPI CancelWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    State& s = *ReaderOf(DeviceObject);
    {
        std::lock_guard lock(s.mutex);
        if (s.waitWake == Irp) {
            s.waitWake = nullptr;
        }
    }
    CompleteAtDispatch(Irp, STATUS_CANCELLED, 0);
}

// ---------------------------------------------------------------------------------------------
// The PDO's own PnP and power handling.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    // Returns the status it completed with, so dispatch paths can write `return CompleteWith(...)`
    // and report the same status they completed with.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The queued IRPs, incoming ones included, are taken under the mutex. The wait-wake IRP is taken
// only if its cancel routine could still be cleared; a null result means CancelWaitWake owns and
// completes it. Completion happens outside the lock. Afterwards busy drops by the number taken and
// observe is signalled, which is what ReaderGone waits on.
void FailEverything(State& s, NTSTATUS status, USBD_STATUS usbd) {
    std::vector<PIRP> irps;
    PIRP wake = nullptr;
    {
        std::lock_guard lock(s.mutex);
        irps = TakeAll(s, true);
        if (s.waitWake != nullptr && IoSetCancelRoutine(s.waitWake, nullptr) != nullptr) {
            wake = s.waitWake;
            s.waitWake = nullptr;
        }
    }
    for (PIRP irp : irps) {
        CompleteUrb(irp, status, usbd);
    }
    if (wake != nullptr) {
        CompleteAtDispatch(wake, status, 0);
    }
    std::lock_guard lock(s.mutex);
    s.busy -= static_cast<unsigned>(irps.size());
    s.observe.notify_all();
}

// Start, stop and remove queries change no reader state here and simply succeed.
NTSTATUS BusPnp(State& s, PIRP irp) {
    PIO_STACK_LOCATION loc = Loc(irp);
    switch (loc->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        // Whatever the removed drivers left at the bus ends now.
        FailEverything(s, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
        {
            // The pipes are moved to the graveyard rather than destroyed, so every PipeState stays
            // allocated after the configuration ends.
            std::lock_guard lock(s.mutex);
            s.configured = false;
            for (auto& pipe : s.pipes) {
                s.graveyard.push_back(std::move(pipe));
            }
            s.pipes.clear();
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = loc->Parameters.DeviceCapabilities.Capabilities;
        // Rejects a missing structure, a Version below 1, or a Size smaller than
        // DEVICE_CAPABILITIES, without touching it.
        if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        }
        const ReaderIdentity& id = s.id;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Maps S1 through S3 to D2 when the reader can wake and to D3 otherwise. Example:
        // wakeCapable with deviceWake D3 gives D2 for S1..S3, WakeFromD2 = 0, WakeFromD3 = 1 and
        // DeviceWake D3.
        for (int sleep = PowerSystemSleeping1; sleep <= PowerSystemSleeping3; ++sleep) {
            caps->DeviceState[sleep] = id.wakeCapable ? PowerDeviceD2 : PowerDeviceD3;
        }
        caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        caps->DeviceD1 = 0;
        caps->DeviceD2 = 1;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = id.surpriseRemovalOk ? 1 : 0;
        caps->WakeFromD0 = 0;
        caps->WakeFromD1 = 0;
        // Exactly one wake flag is set, the one matching id.deviceWake. Without wake capability
        // both flags are 0 and DeviceWake and SystemWake stay Unspecified.
        caps->WakeFromD2 = id.wakeCapable && id.deviceWake == PowerDeviceD2 ? 1 : 0;
        caps->WakeFromD3 = id.wakeCapable && id.deviceWake == PowerDeviceD3 ? 1 : 0;
        caps->DeviceWake = id.wakeCapable ? id.deviceWake : PowerDeviceUnspecified;
        caps->SystemWake = id.wakeCapable ? id.systemWake : PowerSystemUnspecified;
        caps->Address = 1;
        caps->UINumber = 1;
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        // A USB reader holds no paging, hibernation or dump file.
        return CompleteWith(irp, loc->Parameters.UsageNotification.Type == DeviceUsageTypeUndefined
                                     ? STATUS_SUCCESS
                                     : STATUS_UNSUCCESSFUL);
    // ORs PNP_DEVICE_REMOVED into whatever Information an upper driver left. A status still at
    // STATUS_NOT_SUPPORTED (nobody handled it) becomes success; any other status is kept.
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (!s.connected) {
            irp->IoStatus.Information |= PNP_DEVICE_REMOVED;
        }
        return CompleteWith(irp,
                            irp->IoStatus.Status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS
                                                                         : irp->IoStatus.Status,
                            irp->IoStatus.Information);
    default: {
        // Minor codes the bus does not handle keep the status they came with.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

// PoStartNextPowerIrp is called before the switch, so it runs on every path, the pending wait-wake
// included.
NTSTATUS BusPower(State& s, PIRP irp) {
    PIO_STACK_LOCATION loc = Loc(irp);
    PoStartNextPowerIrp(irp);
    switch (loc->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only device power changes are recorded. The device thread is woken so it sees the new
        // state, and the power manager is told afterwards. System power sets just succeed.
        if (loc->Parameters.Power.Type == DevicePowerState) {
            {
                std::lock_guard lock(s.mutex);
                s.power = loc->Parameters.Power.State.DeviceState;
            }
            s.work.notify_all();
            PoSetPowerState(s.pdo, DevicePowerState, loc->Parameters.Power.State);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE: {
        if (!s.id.wakeCapable) {
            return CompleteWith(irp, STATUS_NOT_SUPPORTED);
        }
        // A larger SYSTEM_POWER_STATE value is a deeper sleep, so a request deeper than
        // id.systemWake is refused.
        if (loc->Parameters.WaitWake.PowerState > s.id.systemWake) {
            return CompleteWith(irp, STATUS_INVALID_DEVICE_STATE);
        }
        std::unique_lock lock(s.mutex);
        // Only one wait-wake may be pending at a time; a second one gets STATUS_DEVICE_BUSY.
        if (s.waitWake != nullptr) {
            lock.unlock();
            return CompleteWith(irp, STATUS_DEVICE_BUSY);
        }
        if (!s.connected) {
            lock.unlock();
            return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        }
        // The IRP is marked pending and published before the cancel routine is set. If it was
        // cancelled before that and the routine can be cleared again, it is completed here. If
        // clearing fails, CancelWaitWake completes it. Both cases return STATUS_PENDING, as the
        // IRP is marked pending.
        IoMarkIrpPending(irp);
        s.waitWake = irp;
        IoSetCancelRoutine(irp, CancelWaitWake);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            s.waitWake = nullptr;
            lock.unlock();
            CompleteWith(irp, STATUS_CANCELLED);
        }
        return STATUS_PENDING;
    }
    default: {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS BusInternalControl(State& s, PIRP irp) {
    PIO_STACK_LOCATION loc = Loc(irp);
    switch (loc->Parameters.DeviceIoControl.IoControlCode) {
    // The device thread takes the URB from incoming and completes it later, so the dispatch always
    // returns pending.
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        IoMarkIrpPending(irp);
        {
            std::lock_guard lock(s.mutex);
            s.incoming.push_back(irp);
        }
        s.work.notify_all();
        return STATUS_PENDING;
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        // A wrong IRQL is reported, but the request is still served.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            Report(Check::IrqlTooHigh, "IOCTL_INTERNAL_USB_GET_PORT_STATUS above PASSIVE_LEVEL");
        }
        auto* status = static_cast<PULONG>(loc->Parameters.Others.Argument1);
        if (status == nullptr) {
            return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        }
        std::lock_guard lock(s.mutex);
        *status = s.connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        // The goto leaves the block, so lock_guard releases the mutex before the label completes
        // the IRP. The label returns STATUS_SUCCESS, and only this case reaches it.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        // Complete outside the lock: completion routines may submit again.
        goto complete;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            Report(Check::IrqlTooHigh, "IOCTL_INTERNAL_USB_RESET_PORT above PASSIVE_LEVEL");
        }
        bool connected;
        {
            std::lock_guard lock(s.mutex);
            connected = s.connected;
            // The reset is counted and all four halted flags are cleared only while connected. A
            // disconnected port gets STATUS_NO_SUCH_DEVICE and no state changes.
            if (connected) {
                ++s.resetPortCount;
                for (bool& h : s.halted) {
                    h = false;
                }
            }
        }
        return CompleteWith(irp, connected ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    }
    default:
        return CompleteWith(irp, STATUS_NOT_SUPPORTED);
    }
complete:
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI BusDispatchRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    State& s = *ReaderOf(DeviceObject);
    switch (Loc(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return BusPnp(s, Irp);
    case IRP_MJ_POWER:
        return BusPower(s, Irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return BusInternalControl(s, Irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return CompleteWith(Irp, STATUS_SUCCESS);
    // System control is not handled and keeps the status it arrived with.
    case IRP_MJ_SYSTEM_CONTROL: {
        NTSTATUS status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    default:
        return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

namespace ksim::detail {

// The function-local static builds the driver object once, on first call, and never frees it.
// Every major function slot points at BusDispatchRoutine.
PDRIVER_OBJECT BusDriver() {
    static DRIVER_OBJECT* driver = [] {
        auto* d = new DRIVER_OBJECT{};
        InitializeDriverObject(d, L"\\Driver\\usbhub-sim");
        for (auto& routine : d->MajorFunction) {
            routine = BusDispatchRoutine;
        }
        return d;
    }();
    return driver;
}

NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    return BusDispatchRoutine(pdo, irp);
}

// The descriptors and DeviceExtension are set before the thread starts, so neither the thread nor
// dispatch sees a half-built State. threadRunning is set first so StopReader knows to join. The
// PDO holds only a raw pointer; the returned shared_ptr owns the State.
std::shared_ptr<UsbReader::State> CreateReader(const ReaderIdentity& identity, PDEVICE_OBJECT pdo) {
    auto state = std::make_shared<UsbReader::State>();
    state->id = identity;
    state->pdo = pdo;
    BuildDescriptors(*state);
    pdo->DeviceExtension = state.get();
    state->threadRunning = true;
    state->thread = std::thread(DeviceThread, state.get());
    return state;
}

void StopReader(UsbReader::State& s) {
    {
        std::lock_guard lock(s.mutex);
        // A second call finds threadRunning false and returns, so stopping happens once.
        if (!s.threadRunning) {
            return;
        }
        s.threadRunning = false;
        s.stop = true;
        // What is still parked here belongs to drivers that left without it: it stays lost
        // (and reported), never completed into freed device objects.
        for (auto& list : s.waiting) {
            for (PIRP irp : list) {
                // Clearing the cancel routines keeps a later cancel from reaching CancelWaiting or
                // CancelWaitWake through this State.
                IoSetCancelRoutine(irp, nullptr);
            }
            list.clear();
        }
        if (s.waitWake != nullptr) {
            IoSetCancelRoutine(s.waitWake, nullptr);
            s.waitWake = nullptr;
        }
        s.incoming.clear();
        s.cancelled.clear();
    }
    // The thread is joined after the mutex is released, so a thread still waiting on that mutex
    // can reach its stop check.
    s.work.notify_all();
    if (s.thread.joinable()) {
        s.thread.join();
    }
}

void ReaderGone(UsbReader::State& s) {
    {
        std::lock_guard lock(s.mutex);
        // Marked disconnected first, so from here port status reads 0, port resets and new
        // wait-wakes fail, and PnP state queries report removal.
        s.connected = false;
    }
    FailEverything(s, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    // Let the device thread finish what it holds before it stops.
    {
        // The wait also covers URBs submitted after FailEverything emptied the lists. The device
        // thread must finish them, leaving busy at 0 and incoming and cancelled empty, before the
        // thread is stopped.
        std::unique_lock lock(s.mutex);
        s.observe.wait(lock,
                       [&] { return s.busy == 0 && s.incoming.empty() && s.cancelled.empty(); });
    }
    StopReader(s);
}

} // namespace ksim::detail
