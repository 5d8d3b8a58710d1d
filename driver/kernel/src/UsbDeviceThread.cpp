// The reader's device thread: URBs are handled in order and completed at DISPATCH_LEVEL, as a
// host controller's DPC would; IN reads wait for data and can be cancelled.
#include "UsbBusInternal.h"

#include <algorithm>

using namespace ksim;
using namespace ksim::detail;

namespace ksim::detail {

// Stores the status and information in the IRP, then raises to DISPATCH_LEVEL only around
// IoCompleteRequest, so completion routines run at the level a host controller's DPC would use.
// The caller's IRQL is restored afterwards. Every caller in these files calls it without holding
// the reader's mutex.
void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

// Writes the USBD status into the URB header when the IRP carries a URB. If it has none, only the
// NTSTATUS is set. Information is always 0.
void CompleteUrb(PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
    PURB urb = UrbOf(irp);
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
    }
    CompleteAtDispatch(irp, status, 0);
}

// ---------------------------------------------------------------------------------------------
// Cancellation of reads waiting for data: the cancel routine hands the IRP to the device thread.
VOID NTAPI CancelWaiting(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The cancel spin lock is dropped at once, and the rest runs under the reader's mutex. The IRP
    // leaves whichever waiting list holds it, with at most one erased, and joins `cancelled`. The
    // device thread completes it there with STATUS_CANCELLED, rather than this routine completing
    // it.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    State& s = *ReaderOf(DeviceObject);
    {
        std::lock_guard lock(s.mutex);
        for (auto& list : s.waiting) {
            auto it = std::find(list.begin(), list.end(), Irp);
            if (it != list.end()) {
                list.erase(it);
                break;
            }
        }
        s.cancelled.push_back(Irp);
    }
    // `work` wakes the device thread to complete the cancelled IRP. `observe` wakes waiters such
    // as WaitPendingTransfers, whose condition depends on the waiting lists' sizes.
    s.work.notify_all();
    s.observe.notify_all();
}

} // namespace ksim::detail

namespace {

// Takes a waiting IRP for completion unless its cancel routine already owns it.
bool TakeWaiting(State& s, std::deque<PIRP>& list, PIRP irp) {
    // Clearing the cancel routine decides who completes the IRP. A non-null previous routine means
    // cancellation has not claimed it, so this thread owns it. Null means IoCancelIrp got there
    // first.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        return false; // the cancel routine runs and moves it to the cancelled list
    }
    // Precondition: `irp` is in `list`. ServeWaiting passes the list's front while holding the
    // mutex.
    list.erase(std::find(list.begin(), list.end(), irp));
    // `busy` counts IRPs being completed outside the lock. ServeWaiting lowers it after
    // completion.
    ++s.busy;
    return true;
}

// Moves every waiting read whose cancel routine it can still clear into `out`; the
// others belong to their cancel routines already.
void ClaimWaiting(std::deque<PIRP>& list, std::vector<PIRP>& out) {
    for (auto it = list.begin(); it != list.end();) {
        // Same ownership rule as TakeWaiting. IRPs left behind are removed by CancelWaiting once
        // it gets the mutex.
        if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
            out.push_back(*it);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

namespace ksim::detail {

// Moves every IRP of the reader out of its lists, for completion or abandonment.
std::vector<PIRP> TakeAll(State& s, bool includeIncoming) {
    std::vector<PIRP> out;
    // Disconnect passes false, so queued incoming URBs stay for the device thread. HandleIncoming
    // then fails them with STATUS_DEVICE_NOT_CONNECTED because `connected` is already false.
    if (includeIncoming) {
        out.insert(out.end(), s.incoming.begin(), s.incoming.end());
        s.incoming.clear();
    }
    for (auto& list : s.waiting)
        ClaimWaiting(list, out);
    out.insert(out.end(), s.cancelled.begin(), s.cancelled.end());
    s.cancelled.clear();
    // The caller must lower `busy` by the same count after completing the returned IRPs, as
    // Disconnect does.
    s.busy += static_cast<unsigned>(out.size());
    return out;
}

} // namespace ksim::detail

namespace {

// Completes what the parked IN reads can now complete. Called with the lock held; unlocks
// around each completion.
bool ServeWaiting(State& s, std::unique_lock<std::mutex>& lock) {
    // Only the front IRP of each list is examined: index 0 is bulk IN, index 1 is interrupt. At
    // most one IRP is completed per call. Returning true makes DeviceThread loop again, so
    // cancelled and incoming IRPs are handled before the next read.
    for (int w = 0; w < 2; ++w) {
        auto& list = s.waiting[w];
        if (list.empty()) {
            continue;
        }
        PIRP irp = list.front();
        PURB urb = UrbOf(irp);
        auto& t = urb->UrbBulkOrInterruptTransfer;
        const Pipe kind = w == 0 ? Pipe::BulkIn : Pipe::Interrupt;
        const int index = PipeIndex(kind);
        Outcome outcome;
        ULONG moved = 0;
        // The read stays parked until the power state returns to D0.
        if (s.power != PowerDeviceD0) {
            continue; // a suspended device moves no data
        }
        // A halt takes precedence over an injected failure. Neither consumes queued data.
        if (s.halted[index]) {
            outcome = Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        } else if (s.failNext[index]) {
            outcome = Fail(STATUS_UNSUCCESSFUL, s.failStatus[index]);
        } else if (kind == Pipe::BulkIn && !s.bulkIn.empty()) {
            // `ok` is not rechecked here because Transfer validated the buffer before parking the
            // IRP. A zero-length buffer gives a null `data` but also `moved` 0, so no copy
            // happens.
            bool ok;
            PUCHAR data =
                TransferData(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &ok);
            const auto& message = s.bulkIn.front();
            size_t left = message.size() - s.bulkInOffset;
            // A message longer than the buffer is split across reads using `bulkInOffset`.
            // Example: a 10-byte message read with 4-byte buffers moves 4, 4, then 2. The last
            // read fails as a short transfer unless USBD_SHORT_TRANSFER_OK is set.
            moved = static_cast<ULONG>(std::min<size_t>(left, t.TransferBufferLength));
            if (moved != 0) {
                std::memcpy(data, message.data() + s.bulkInOffset, moved);
            }
            if (moved < t.TransferBufferLength && (t.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
                outcome = Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER);
            }
        } else if (kind == Pipe::Interrupt && !s.interrupts.empty()) {
            bool ok;
            PUCHAR data =
                TransferData(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &ok);
            const auto& packet = s.interrupts.front();
            // A packet bigger than the buffer fails with DATA_OVERRUN and `moved` stays 0. The
            // packet is still removed from the queue below.
            if (packet.size() > t.TransferBufferLength) {
                outcome = Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN);
            } else {
                moved = static_cast<ULONG>(packet.size());
                std::memcpy(data, packet.data(), moved);
                if (moved < t.TransferBufferLength &&
                    (t.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
                    outcome = Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER);
                }
            }
        } else {
            // Nothing to deliver and no fault, so the read stays parked.
            continue;
        }
        // If cancellation already owns the IRP, nothing is consumed and it is completed from the
        // cancelled list instead.
        if (!TakeWaiting(s, list, irp)) {
            continue;
        }
        // The data is consumed only by a transfer that is really completed.
        if (kind == Pipe::BulkIn && !s.halted[index] && !s.failNext[index]) {
            s.bulkInOffset += moved;
            if (s.bulkInOffset >= s.bulkIn.front().size()) {
                s.bulkIn.pop_front();
                s.bulkInOffset = 0;
            }
        } else if (kind == Pipe::Interrupt && !s.halted[index] && !s.failNext[index]) {
            s.interrupts.pop_front();
        }
        // The injected failure is one-shot. It is cleared by any read taken here, even one that
        // failed because of a halt.
        s.failNext[index] = false;
        ++s.transfers[index];
        // The byte count is reported through the URB's TransferBufferLength. IoStatus.Information
        // stays 0.
        t.TransferBufferLength = moved;
        // The delay is copied under the lock and slept without it, so test controls can still read
        // and change state during the wait.
        auto delay = s.delay;
        lock.unlock();
        if (delay.count() != 0) {
            std::this_thread::sleep_for(delay);
        }
        urb->UrbHeader.Status = outcome.usbd;
        CompleteAtDispatch(irp, outcome.status, 0);
        lock.lock();
        --s.busy;
        s.observe.notify_all();
        return true;
    }
    return false;
}

// Handles one queued URB under the lock. Reads claimed by a select-configuration or abort are
// collected in `aborted` and completed with STATUS_CANCELLED before the request that ended them.
// Parked reads return an Outcome with `complete` false and are not completed here.
void HandleIncoming(State& s, PIRP irp, std::unique_lock<std::mutex>& lock) {
    PURB urb = UrbOf(irp);
    Outcome outcome;
    std::vector<PIRP> aborted;
    if (urb == nullptr) {
        outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    } else if (!s.connected) {
        outcome = Fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    } else {
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            outcome = GetDescriptor(s, urb);
            break;
        case URB_FUNCTION_SELECT_CONFIGURATION:
            outcome = SelectConfiguration(s, urb);
            // This includes the unconfigure case, where the configuration descriptor is null.
            if (outcome.status == STATUS_SUCCESS) {
                // Reads of the previous configuration end with it.
                for (auto& list : s.waiting)
                    ClaimWaiting(list, aborted);
            }
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            outcome = Transfer(s, irp, urb);
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
            outcome = VendorOrClass(s, urb);
            break;
        case URB_FUNCTION_ABORT_PIPE: {
            PipeState* pipe = FindPipe(s, urb->UrbPipeRequest.PipeHandle);
            if (pipe == nullptr) {
                outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                break;
            }
            // Aborts are counted for any valid pipe. Only bulk IN and interrupt pipes can hold
            // parked reads.
            ++s.abortCount;
            if (pipe->kind == Pipe::BulkIn || pipe->kind == Pipe::Interrupt) {
                ClaimWaiting(s.waiting[pipe->kind == Pipe::BulkIn ? 0 : 1], aborted);
            }
            break;
        }
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL: {
            PipeState* pipe = FindPipe(s, urb->UrbPipeRequest.PipeHandle);
            if (pipe == nullptr) {
                outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                break;
            }
            ++s.resetPipeCount;
            // All three reset variants only clear the halt flag. A pending injected failure stays
            // armed.
            s.halted[PipeIndex(pipe->kind)] = false;
            break;
        }
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE: {
            auto& r = urb->UrbControlGetStatusRequest;
            bool ok;
            PUCHAR data =
                TransferData(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
            // A device GET_STATUS needs a 2-byte buffer.
            if (!ok || r.TransferBufferLength < 2) {
                outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
                break;
            }
            // Bit 0x02 of the first byte is the USB device status remote-wakeup bit. It is
            // reported exactly when the reader identity is wake-capable, matching the
            // configuration descriptor's attributes.
            data[0] = s.id.wakeCapable ? 0x02 : 0x00;
            data[1] = 0;
            r.TransferBufferLength = 2;
            break;
        }
        default:
            outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
            break;
        }
    }
    // `busy` covers the aborted reads plus this IRP if it completes now, so observers do not see
    // the reader idle while completions run unlocked.
    s.busy += static_cast<unsigned>(aborted.size()) + (outcome.complete ? 1 : 0);
    auto delay = s.delay;
    lock.unlock();
    for (PIRP a : aborted) {
        CompleteUrb(a, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    if (outcome.complete) {
        if (delay.count() != 0) {
            std::this_thread::sleep_for(delay);
        }
        urb = UrbOf(irp);
        if (urb != nullptr) {
            urb->UrbHeader.Status = outcome.usbd;
        }
        CompleteAtDispatch(irp, outcome.status, 0);
    }
    lock.lock();
    // Lowered by the same amount it was raised by above.
    s.busy -= static_cast<unsigned>(aborted.size()) + (outcome.complete ? 1 : 0);
    s.observe.notify_all();
}

} // namespace

namespace ksim::detail {

// Runs under the reader's mutex, releasing it only around completions and while waiting. Priority
// order is: cancelled IRPs, then incoming URBs, then parked reads that can now be served. With
// nothing to do it notifies `observe` and sleeps on `work`. The `stop` flag is checked on each
// pass.
void DeviceThread(State* s) {
    std::unique_lock lock(s->mutex);
    while (!s->stop) {
        if (!s->cancelled.empty()) {
            PIRP irp = s->cancelled.front();
            s->cancelled.pop_front();
            ++s->busy;
            lock.unlock();
            // Cancelled reads complete with STATUS_CANCELLED and USBD_STATUS_CANCELED.
            CompleteUrb(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            lock.lock();
            --s->busy;
            s->observe.notify_all();
            continue;
        }
        if (!s->incoming.empty()) {
            PIRP irp = s->incoming.front();
            s->incoming.pop_front();
            HandleIncoming(*s, irp, lock);
            continue;
        }
        if (ServeWaiting(*s, lock)) {
            continue;
        }
        s->observe.notify_all();
        s->work.wait(lock);
    }
}

} // namespace ksim::detail
