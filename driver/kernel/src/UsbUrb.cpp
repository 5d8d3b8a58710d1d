// URB requests the simulated reader answers: configuration, vendor and class requests,
// descriptors and transfers.
#include "UsbBusInternal.h"

#include <algorithm>

using namespace ksim;
using namespace ksim::detail;

namespace ksim::detail {

// Where the data of a transfer lives: the buffer, or the MDL's pages (this address space).
PUCHAR TransferData(PVOID buffer, PMDL mdl, ULONG length, bool* ok) {
    *ok = true;
    // A zero-length transfer needs no memory, so it gets null with `ok` still true.
    if (length == 0) {
        return nullptr;
    }
    if (buffer != nullptr) {
        return static_cast<PUCHAR>(buffer);
    }
    // The MDL is used only if it covers the whole length. Its virtual address is used directly,
    // which assumes the pages are mapped in this address space.
    if (mdl != nullptr && mdl->ByteCount >= length) {
        return static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
    }
    *ok = false;
    return nullptr;
}

// A pipe handle is the PipeState's own address. Only live pipes are searched, so handles from an
// earlier configuration are rejected. Their objects stay in `graveyard`, so a new pipe cannot
// reuse the same address.
PipeState* FindPipe(State& s, USBD_PIPE_HANDLE handle) {
    for (auto& pipe : s.pipes) {
        if (pipe.get() == handle) {
            return pipe.get();
        }
    }
    return nullptr;
}

Outcome Fail(NTSTATUS status, USBD_STATUS usbd) {
    return Outcome{true, status, usbd};
}

Outcome SelectConfiguration(State& s, PURB urb) {
    auto& select = urb->UrbSelectConfiguration;
    for (auto& list : s.waiting) {
        (void)list; // reads of the old configuration are failed by the caller of this step
    }
    // A null descriptor unconfigures the device. The old pipes go to the graveyard and their
    // handles stop resolving.
    if (select.ConfigurationDescriptor == nullptr) {
        s.configured = false;
        for (auto& pipe : s.pipes) {
            s.graveyard.push_back(std::move(pipe));
        }
        s.pipes.clear();
        return Outcome{};
    }
    // The URB must have room for one interface with three pipes.
    if (urb->UrbHeader.Length < GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 3)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    if (info.InterfaceNumber != 0 || info.AlternateSetting != 0 ||
        info.Length < GET_USBD_INTERFACE_SIZE(3)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    for (auto& pipe : s.pipes) {
        s.graveyard.push_back(std::move(pipe));
    }
    s.pipes.clear();
    const PipeState layout[3] = {
        {Pipe::BulkOut, kBulkOutAddress, UsbdPipeTypeBulk, kBulkPacket, 0},
        {Pipe::BulkIn, kBulkInAddress, UsbdPipeTypeBulk, kBulkPacket, 0},
        {Pipe::Interrupt, kInterruptAddress, UsbdPipeTypeInterrupt, kInterruptPacket, 10},
    };
    for (int i = 0; i < 3; ++i) {
        // Each pipe's requested MaximumTransferSize is checked against kMaxTransferLimit. A
        // request of 0 means the USBD default.
        ULONG asked = info.Pipes[i].MaximumTransferSize;
        if (asked > kMaxTransferLimit) {
            return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        auto pipe = std::make_unique<PipeState>(layout[i]);
        pipe->maxTransfer = asked == 0 ? USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE : asked;
        s.lastMaxTransfer[PipeIndex(pipe->kind)] = pipe->maxTransfer;
        USBD_PIPE_INFORMATION& out = info.Pipes[i];
        out.MaximumPacketSize = pipe->maxPacket;
        out.EndpointAddress = pipe->address;
        out.Interval = pipe->interval;
        out.PipeType = pipe->type;
        out.PipeHandle = pipe.get();
        out.MaximumTransferSize = pipe->maxTransfer;
        s.pipes.push_back(std::move(pipe));
    }
    info.Class = 0xFF;
    info.SubClass = 0;
    info.Protocol = 0;
    info.NumberOfPipes = 3;
    // Handles are tags rather than pointers. `configurationTag` grows with each successful select,
    // so the first gives interface 0x1001 and configuration 0x2001, and the second gives 0x1002
    // and 0x2002.
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
        static_cast<ULONG_PTR>(0x1000 + ++s.configurationTag));
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(
        static_cast<ULONG_PTR>(0x2000 + s.configurationTag));
    s.configured = true;
    return Outcome{};
}

Outcome VendorOrClass(State& s, PURB urb) {
    auto& r = urb->UrbControlVendorClassRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const int control = PipeIndex(Pipe::Control);
    // The control pipe's halt and one-shot failure apply before the buffer is checked and before
    // anything is logged.
    if (s.halted[control]) {
        return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    if (s.failNext[control]) {
        s.failNext[control] = false;
        return Fail(STATUS_UNSUCCESSFUL, s.failStatus[control]);
    }
    bool ok;
    PUCHAR data = TransferData(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
    if (!ok) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    VendorRequest log{
        urb->UrbHeader.Function, r.RequestTypeReservedBits, r.Request, r.Value, r.Index, in, {}};
    // Counted as soon as the request is accepted, including requests that fail below.
    ++s.transfers[control];
    // Vendor device request 0x21 with an IN direction returns `vendorIn`. Example: 3 bytes of data
    // into an 8-byte buffer without USBD_SHORT_TRANSFER_OK reports length 3 and fails as a short
    // transfer, and that request is not logged.
    if (urb->UrbHeader.Function == URB_FUNCTION_VENDOR_DEVICE && r.Request == 0x21 && in) {
        ULONG n = std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(s.vendorIn.size()));
        if (n != 0) {
            std::memcpy(data, s.vendorIn.data(), n);
        }
        if (n < r.TransferBufferLength && (r.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) {
            r.TransferBufferLength = n;
            return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER);
        }
        r.TransferBufferLength = n;
        log.data.assign(s.vendorIn.begin(), s.vendorIn.begin() + n);
        s.vendorLog.push_back(std::move(log));
        return Outcome{};
    }
    // Vendor interface request 0x22 with an OUT direction sets the buzzer from wValue.
    // `buzzerSwitches` counts only real changes, so sending "on" twice counts one switch.
    if (urb->UrbHeader.Function == URB_FUNCTION_VENDOR_INTERFACE && r.Request == 0x22 && !in) {
        bool on = r.Value != 0;
        if (on != s.buzzer) {
            s.buzzer = on;
            ++s.buzzerSwitches;
        }
        if (data != nullptr) {
            log.data.assign(data, data + r.TransferBufferLength);
        }
        s.vendorLog.push_back(std::move(log));
        return Outcome{};
    }
    // Any other request is logged and then stalled.
    s.vendorLog.push_back(std::move(log));
    r.TransferBufferLength = 0;
    return Fail(STATUS_UNSUCCESSFUL,
                USBD_STATUS_STALL_PID); // the device stalls requests it does not know
}

Outcome GetDescriptor(State& s, PURB urb) {
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const std::vector<uint8_t>* source = nullptr;
    // Only index 0 of the device and configuration descriptors exists. Anything else stalls with a
    // zero length.
    if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && r.Index == 0) {
        source = &s.deviceDescriptor;
    } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0) {
        source = &s.configDescriptor;
    } else {
        r.TransferBufferLength = 0;
        return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    bool ok;
    PUCHAR data = TransferData(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
    if (!ok) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // The copy is truncated to the caller's buffer. A 9-byte request for the configuration gets
    // just the header, whose wTotalLength (39) tells the caller how much to ask for next.
    ULONG n = std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(source->size()));
    if (n != 0) {
        std::memcpy(data, source->data(), n);
    }
    r.TransferBufferLength = n;
    return Outcome{};
}

// A bulk or interrupt transfer. IN transfers without data to deliver are parked.
Outcome Transfer(State& s, PIRP irp, PURB urb) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // Until a configuration is selected, every handle is treated as invalid.
    PipeState* pipe = s.configured ? FindPipe(s, t.PipeHandle) : nullptr;
    if (pipe == nullptr) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The transfer direction must match the endpoint address's direction bit, and the length may
    // not exceed the pipe's negotiated maximum.
    if (in != ((pipe->address & USB_ENDPOINT_DIRECTION_MASK) != 0) ||
        t.TransferBufferLength > pipe->maxTransfer) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    bool ok;
    TransferData(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &ok);
    if (!ok) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // OUT transfers complete at once. A halted OUT pipe reports ENDPOINT_HALTED, whereas a halted
    // IN pipe fails its parked read with STALL_PID.
    if (!in) {
        const int index = PipeIndex(pipe->kind);
        if (s.halted[index]) {
            t.TransferBufferLength = 0;
            return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
        }
        if (s.failNext[index]) {
            s.failNext[index] = false;
            t.TransferBufferLength = 0;
            return Fail(STATUS_UNSUCCESSFUL, s.failStatus[index]);
        }
        PUCHAR data =
            TransferData(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &ok);
        ConsumeBulkOut(s, data, t.TransferBufferLength);
        ++s.transfers[index];
        return Outcome{};
    }
    // Parked until data, a fault, an abort or a cancel.
    auto& list = s.waiting[pipe->kind == Pipe::BulkIn ? 0 : 1];
    list.push_back(irp);
    // The cancel routine is set while the mutex is held, so a CancelWaiting that fires at once
    // blocks until this URB's handling releases the lock. If the IRP was already cancelled and the
    // routine can still be cleared, the read is unparked and failed here.
    IoSetCancelRoutine(irp, CancelWaiting);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        list.pop_back();
        return Fail(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    s.observe.notify_all();
    // `complete` false tells HandleIncoming to leave the IRP pending.
    return Outcome{false};
}

} // namespace ksim::detail
