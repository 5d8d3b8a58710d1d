// The USB bus driver's PDO and the simulated reader behind it. URBs are handled in order by a
// device thread that completes them at DISPATCH_LEVEL, as a host controller's DPC would.
#include "Internal.h"

#include <algorithm>
#include <deque>
#include <thread>

using namespace ksim;
using namespace ksim::detail;

namespace {

// Simulates a USB reader behind a bus PDO. BusDispatchRoutine answers PnP, power and port requests
// inline, and queues submitted URBs in incoming for a per-reader device thread. That thread
// completes cancelled IRPs first, then handles incoming URBs in order, then serves reads parked in
// waiting once bulkIn or interrupts hold data. It completes each IRP at DISPATCH_LEVEL with the
// State mutex released. One State under its mutex is shared by the dispatch routines, the cancel
// routines, the thread and the UsbReader test controls; busy counts IRPs taken out of the lists
// but not yet completed, so ReaderGone can wait until nothing is in flight. CreateReader must run
// before any IRP reaches the PDO, since ReaderOf reads the State from the device extension it
// sets.
constexpr UCHAR kBulkOutAddress = 0x01;
constexpr UCHAR kBulkInAddress = 0x82;
constexpr UCHAR kInterruptAddress = 0x83;
// Both bulk endpoints and the interrupt endpoint report 64-byte packets, in the descriptors and in
// the pipe information returned by a select.
constexpr USHORT kBulkPacket = 64;
constexpr USHORT kInterruptPacket = 64;
constexpr ULONG kMaxTransferLimit = 0x400000; // what the bus accepts as MaximumTransferSize

// One pipe of the active configuration. Its address doubles as the USBD_PIPE_HANDLE given to the
// client, so FindPipe resolves a handle by comparing pointers.
struct PipeState {
    Pipe kind;
    UCHAR address;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
    // Replaced in SelectConfiguration by the size the client asked for, or by this default when it
    // asked for 0.
    ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
};

// Maps a Pipe to its slot in State's per-pipe arrays of four: halted, failNext, failStatus,
// transfers and lastMaxTransfer.
int PipeIndex(Pipe pipe) {
    return static_cast<int>(pipe);
}

} // namespace

// Per-reader state. Its lists, flags and counters are guarded by mutex; id, pdo and the
// descriptors are set once in CreateReader.
struct UsbReader::State {
    mutable std::mutex mutex;
    // work wakes the device thread when IRPs, data, faults or a power change arrive. observe wakes
    // waiters such as WaitPendingTransfers and ReaderGone when a list or busy changes.
    std::condition_variable work;
    mutable std::condition_variable observe;
    ReaderIdentity id;
    PDEVICE_OBJECT pdo = nullptr;
    std::thread thread;
    bool stop = false;
    // threadRunning lets StopReader do its shutdown only once; stop ends DeviceThread's loop.
    bool threadRunning = false;

    bool connected = true;
    bool configured = false;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    std::vector<std::unique_ptr<PipeState>> pipes;     // the current configuration
    std::vector<std::unique_ptr<PipeState>> graveyard; // stale handles stay distinguishable
    // Raised on each successful select, so interface and configuration handles differ from one
    // configuration to the next.
    unsigned configurationTag = 0;

    std::deque<PIRP> incoming;
    std::deque<PIRP> waiting[2]; // bulk IN, interrupt IN: reads waiting for data
    std::deque<PIRP> cancelled;
    unsigned busy = 0; // IRPs taken out of the lists and being completed

    // Each entry is one whole message for the bulk IN pipe; bulkInOffset is how much of the front
    // message earlier reads already took. Example: a 10-byte message read with 4-byte buffers goes
    // out as 4, 4 and 2 bytes, the last read only with USBD_SHORT_TRANSFER_OK.
    std::deque<std::vector<uint8_t>> bulkIn;
    size_t bulkInOffset = 0;
    // Each interrupt packet goes out whole, to one read.
    std::deque<std::vector<uint8_t>> interrupts;
    std::vector<uint8_t> bulkOutLog;
    // Bulk OUT bytes received in Protocol mode that do not yet form a full command.
    std::vector<uint8_t> command;
    BulkMode mode = BulkMode::Protocol;
    std::vector<uint8_t> vendorIn{'R', 'D', 'R', '-', 'S', 'I', 'M', ' ', '1', '.', '0'};
    std::vector<VendorRequest> vendorLog;
    bool buzzer = false;
    unsigned buzzerSwitches = 0;
    unsigned beeps = 0;
    bool cardPresent = false;
    std::array<uint8_t, 4> uid{};

    // Per-pipe fault injection and counters, indexed by PipeIndex. halted fails transfers until a
    // pipe or port reset clears it; failNext fails one transfer with failStatus.
    bool halted[4] = {};
    bool failNext[4] = {};
    USBD_STATUS failStatus[4] = {};
    unsigned transfers[4] = {};
    ULONG lastMaxTransfer[4] = {};
    // Sleep before each completion, taken with the lock released.
    std::chrono::milliseconds delay{0};
    unsigned abortCount = 0;
    unsigned resetPipeCount = 0;
    unsigned resetPortCount = 0;

    // The one IRP_MN_WAIT_WAKE held, if any. SignalWake, FailEverything, StopReader and
    // CancelWaitWake clear it.
    PIRP waitWake = nullptr;

    // Built once by BuildDescriptors and served by GetDescriptor.
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configDescriptor;
};

namespace {

using State = UsbReader::State;

// Valid only after CreateReader stored the State in the PDO's device extension.
State* ReaderOf(PDEVICE_OBJECT pdo) {
    return static_cast<State*>(pdo->DeviceExtension);
}

PIO_STACK_LOCATION Loc(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp);
}

// Submitted IRPs carry the URB in Argument1 of the current stack location; a null URB is failed in
// HandleIncoming.
PURB UrbOf(PIRP irp) {
    return static_cast<PURB>(Loc(irp)->Parameters.Others.Argument1);
}

// Builds the 18-byte device descriptor and one configuration holding a single vendor-specific
// interface with three endpoints.
void BuildDescriptors(State& s) {
    const ReaderIdentity& id = s.id;
    // Multi-byte fields go low byte first, as USB requires. Example: vendorId 0x1234 gives the
    // bytes 0x34, 0x12.
    s.deviceDescriptor = {18,
                          USB_DEVICE_DESCRIPTOR_TYPE,
                          0x00,
                          0x02, // USB 2.0
                          0xFF,
                          0x00,
                          0x00,
                          64,
                          static_cast<uint8_t>(id.vendorId & 0xFF),
                          static_cast<uint8_t>(id.vendorId >> 8),
                          static_cast<uint8_t>(id.productId & 0xFF),
                          static_cast<uint8_t>(id.productId >> 8),
                          static_cast<uint8_t>(id.bcdDevice & 0xFF),
                          static_cast<uint8_t>(id.bcdDevice >> 8),
                          1,
                          2,
                          3,
                          1};
    // wTotalLength (bytes 2 and 3) is filled in after the rest is appended. bmAttributes carries
    // the remote-wakeup bit only for wake-capable identities.
    std::vector<uint8_t> c = {
        9,
        USB_CONFIGURATION_DESCRIPTOR_TYPE,
        0,
        0,
        1,
        1,
        0,
        static_cast<uint8_t>(USB_CONFIG_BUS_POWERED | (id.wakeCapable ? USB_CONFIG_REMOTE_WAKEUP : 0)),
        50};
    // bNumEndpoints is 3, matching the three endpoint descriptors appended below and the three
    // pipes SelectConfiguration builds.
    const uint8_t interface[] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 3, 0xFF, 0x00, 0x00, 0};
    const uint8_t bulkOut[] = {
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkOutAddress, USB_ENDPOINT_TYPE_BULK, kBulkPacket, 0,
        0};
    const uint8_t bulkIn[] = {
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkInAddress, USB_ENDPOINT_TYPE_BULK, kBulkPacket, 0, 0};
    // The last byte is bInterval, 10, the same interval the interrupt pipe reports on a select.
    const uint8_t interrupt[] = {7,
                                 USB_ENDPOINT_DESCRIPTOR_TYPE,
                                 kInterruptAddress,
                                 USB_ENDPOINT_TYPE_INTERRUPT,
                                 kInterruptPacket,
                                 0,
                                 10};
    c.insert(c.end(), std::begin(interface), std::end(interface));
    c.insert(c.end(), std::begin(bulkOut), std::end(bulkOut));
    c.insert(c.end(), std::begin(bulkIn), std::end(bulkIn));
    c.insert(c.end(), std::begin(interrupt), std::end(interrupt));
    // The total length is 9 (configuration) + 9 (interface) + 3 × 7 (endpoints) = 39, so bytes 2
    // and 3 become 39 and 0.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    s.configDescriptor = c;
}

// Raises to DISPATCH_LEVEL around IoCompleteRequest, so completion routines run at the IRQL a host
// controller's DPC would give them. Every caller here releases the State mutex first, since a
// completion routine may submit again and take it.
void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

// Sets the URB's USBD status only when the IRP carries a URB; Information is always 0.
void CompleteUrb(PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
    PURB urb = UrbOf(irp);
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
    }
    CompleteAtDispatch(irp, status, 0);
}

// Where the data of a transfer lives: the buffer, or the MDL's pages (this address space).
PUCHAR TransferData(PVOID buffer, PMDL mdl, ULONG length, bool* ok) {
    *ok = true;
    // A zero-length transfer needs no buffer: ok stays true and the pointer is null.
    if (length == 0) {
        return nullptr;
    }
    // TransferBuffer takes precedence over the MDL when both are set.
    if (buffer != nullptr) {
        return static_cast<PUCHAR>(buffer);
    }
    // The MDL must cover at least length bytes. Otherwise ok becomes false and the caller fails
    // the URB with USBD_STATUS_INVALID_PARAMETER.
    if (mdl != nullptr && mdl->ByteCount >= length) {
        return static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
    }
    *ok = false;
    return nullptr;
}

// Only pipes of the current configuration match. Handles moved to the graveyard by a later select
// or a removal return null.
PipeState* FindPipe(State& s, USBD_PIPE_HANDLE handle) {
    for (auto& pipe : s.pipes) {
        if (pipe.get() == handle) {
            return pipe.get();
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The reader's bulk protocol.
void Respond(State& s, uint8_t cmd, uint8_t status, const std::vector<uint8_t>& payload) {
    // A response is the command byte with bit 7 set, a status byte, a length byte and the payload.
    // Example: command 0x10 with a card present gives 0x90, 0, 4 and the four UID bytes.
    std::vector<uint8_t> answer = {static_cast<uint8_t>(cmd | 0x80), status,
                                   static_cast<uint8_t>(payload.size())};
    answer.insert(answer.end(), payload.begin(), payload.end());
    s.bulkIn.push_back(std::move(answer));
}

void RunCommands(State& s) {
    // A command is a command byte, a length byte and that many payload bytes; a partial command
    // stays in command until more bulk OUT data arrives. Example: 01 02 AA BB runs command 0x01
    // and answers 81 00 02 AA BB, while 01 02 AA alone waits.
    while (s.command.size() >= 2 && s.command.size() >= 2u + s.command[1]) {
        uint8_t cmd = s.command[0];
        std::vector<uint8_t> payload(s.command.begin() + 2, s.command.begin() + 2 + s.command[1]);
        s.command.erase(s.command.begin(), s.command.begin() + 2 + s.command[1]);
        switch (cmd) {
        // 0x01 echoes its payload, and 0x02 returns vendorIn.
        case 0x01:
            Respond(s, cmd, 0, payload);
            break;
        case 0x02:
            Respond(s, cmd, 0, s.vendorIn);
            break;
        // 0x10 returns the UID when a card is present, and status 1 with no payload otherwise.
        case 0x10:
            if (s.cardPresent) {
                Respond(s, cmd, 0, std::vector<uint8_t>(s.uid.begin(), s.uid.end()));
            } else {
                Respond(s, cmd, 1, {});
            }
            break;
        // 0x20 adds payload[0] beeps, or one beep for an empty payload.
        case 0x20:
            s.beeps += payload.empty() ? 1 : payload[0];
            Respond(s, cmd, 0, {});
            break;
        // Unknown commands still get a response, with status 0xFF, so every complete command
        // yields exactly one bulk IN message.
        default:
            Respond(s, cmd, 0xFF, {});
            break;
        }
    }
}

// Every OUT byte goes to bulkOutLog whatever the mode. Protocol then parses commands, Loopback
// queues the same bytes as one bulk IN message, and Sink drops them.
void ConsumeBulkOut(State& s, const PUCHAR data, ULONG length) {
    s.bulkOutLog.insert(s.bulkOutLog.end(), data, data + length);
    switch (s.mode) {
    case BulkMode::Protocol:
        s.command.insert(s.command.end(), data, data + length);
        RunCommands(s);
        break;
    case BulkMode::Loopback:
        // A zero-length write queues nothing, so loopback never creates an empty IN message.
        if (length != 0) {
            s.bulkIn.emplace_back(data, data + length);
        }
        break;
    case BulkMode::Sink:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation of reads waiting for data: the cancel routine hands the IRP to the device thread.
VOID NTAPI CancelWaiting(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The cancel spin lock is released before the State mutex is taken, so the mutex is never
    // acquired while the spin lock is held.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    State& s = *ReaderOf(DeviceObject);
    {
        std::lock_guard lock(s.mutex);
        // Whoever clears the cancel routine first owns the IRP. When the cancel wins, TakeWaiting,
        // TakeAll and the abort paths get null from IoSetCancelRoutine and leave the IRP for this
        // routine.
        for (auto& list : s.waiting) {
            auto it = std::find(list.begin(), list.end(), Irp);
            if (it != list.end()) {
                list.erase(it);
                break;
            }
        }
        // Completion is left to DeviceThread, which serves cancelled before anything else.
        s.cancelled.push_back(Irp);
    }
    // work wakes the thread to complete the IRP; observe lets WaitPendingTransfers see the shorter
    // list.
    s.work.notify_all();
    s.observe.notify_all();
}

VOID NTAPI CancelWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    State& s = *ReaderOf(DeviceObject);
    {
        std::lock_guard lock(s.mutex);
        // Clears the held wait-wake only if it is still this IRP. Unlike parked reads, this IRP is
        // completed here directly, not on the device thread.
        if (s.waitWake == Irp) {
            s.waitWake = nullptr;
        }
    }
    CompleteAtDispatch(Irp, STATUS_CANCELLED, 0);
}

// Takes a waiting IRP for completion unless its cancel routine already owns it.
bool TakeWaiting(State& s, std::deque<PIRP>& list, PIRP irp) {
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        return false; // the cancel routine runs and moves it to the cancelled list
    }
    // Having cleared the cancel routine, this side owns the IRP, so it is still in list. busy
    // covers it until the caller completes it and decrements.
    list.erase(std::find(list.begin(), list.end(), irp));
    ++s.busy;
    return true;
}

// Moves every IRP of the reader out of its lists, for completion or abandonment.
std::vector<PIRP> TakeAll(State& s, bool includeIncoming) {
    // busy grows by everything returned, and the caller must decrement it after completing them.
    // Parked IRPs whose cancel routine already runs stay behind, for CancelWaiting to move to
    // cancelled.
    std::vector<PIRP> out;
    // Disconnect leaves incoming to the device thread, which fails those URBs because connected is
    // false; FailEverything takes them too.
    if (includeIncoming) {
        out.insert(out.end(), s.incoming.begin(), s.incoming.end());
        s.incoming.clear();
    }
    for (auto& list : s.waiting) {
        for (auto it = list.begin(); it != list.end();) {
            if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
                out.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Already-cancelled IRPs are taken as well, and are completed with the caller's status rather
    // than STATUS_CANCELLED.
    out.insert(out.end(), s.cancelled.begin(), s.cancelled.end());
    s.cancelled.clear();
    s.busy += static_cast<unsigned>(out.size());
    return out;
}

// ---------------------------------------------------------------------------------------------
// URB handling on the device thread. Returns true when the IRP was completed (or parked).
struct Outcome {
    // complete is false only for an IN transfer parked in waiting, which HandleIncoming must then
    // leave pending.
    bool complete = true;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
};

// A failure always completes the IRP, setting both the IRP status and the URB's USBD status.
Outcome Fail(NTSTATUS status, USBD_STATUS usbd) {
    return Outcome{true, status, usbd};
}

// A null ConfigurationDescriptor deconfigures: the pipes go to the graveyard, and later transfers
// on their handles fail with USBD_STATUS_INVALID_PIPE_HANDLE.
Outcome SelectConfiguration(State& s, PURB urb) {
    auto& select = urb->UrbSelectConfiguration;
    for (auto& list : s.waiting) {
        (void)list; // reads of the old configuration are failed by the caller of this step
    }
    if (select.ConfigurationDescriptor == nullptr) {
        s.configured = false;
        for (auto& pipe : s.pipes) {
            s.graveyard.push_back(std::move(pipe));
        }
        s.pipes.clear();
        return Outcome{};
    }
    // The URB must hold one interface with room for three pipes, the only layout this device has.
    if (urb->UrbHeader.Length < GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 3)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    if (info.InterfaceNumber != 0 || info.AlternateSetting != 0 ||
        info.Length < GET_USBD_INTERFACE_SIZE(3)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // The graveyard keeps old PipeState objects allocated, so a new pipe never gets the address of
    // a handle a client may still hold.
    for (auto& pipe : s.pipes) {
        s.graveyard.push_back(std::move(pipe));
    }
    s.pipes.clear();
    const PipeState layout[3] = {
        {Pipe::BulkOut, kBulkOutAddress, UsbdPipeTypeBulk, kBulkPacket, 0},
        {Pipe::BulkIn, kBulkInAddress, UsbdPipeTypeBulk, kBulkPacket, 0},
        {Pipe::Interrupt, kInterruptAddress, UsbdPipeTypeInterrupt, kInterruptPacket, 10},
    };
    // MaximumTransferSize is read from the client's pipe entry before that entry is overwritten.
    // Example: 0 becomes USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, 0x10000 stays as is, and 0x500000
    // exceeds kMaxTransferLimit and fails the select.
    for (int i = 0; i < 3; ++i) {
        ULONG asked = info.Pipes[i].MaximumTransferSize;
        if (asked > kMaxTransferLimit) {
            return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        auto pipe = std::make_unique<PipeState>(layout[i]);
        pipe->maxTransfer = asked == 0 ? USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE : asked;
        // Recorded per pipe, so LastMaximumTransferSize can report the size the pipe got.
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
    // The first select gives interface handle 0x1001 and configuration handle 0x2001; the next
    // gives 0x1002 and 0x2002.
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
        static_cast<ULONG_PTR>(0x1000 + ++s.configurationTag));
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(
        static_cast<ULONG_PTR>(0x2000 + s.configurationTag));
    s.configured = true;
    return Outcome{};
}

// Vendor and class requests on the control pipe. The control slot's halted and failNext apply
// first; then two known requests succeed, and anything else is logged and stalled.
Outcome VendorOrClass(State& s, PURB urb) {
    auto& r = urb->UrbControlVendorClassRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const int control = PipeIndex(Pipe::Control);
    if (s.halted[control]) {
        return Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    if (s.failNext[control]) {
        s.failNext[control] = false;
        return Fail(STATUS_UNSUCCESSFUL, s.failStatus[control]);
    }
    bool ok;
    // data is null for a zero-length request even when ok is true.
    PUCHAR data = TransferData(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
    if (!ok) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    VendorRequest log{
        urb->UrbHeader.Function, r.RequestTypeReservedBits, r.Request, r.Value, r.Index, in, {}};
    ++s.transfers[control];
    // Vendor device request 0x21 in the IN direction returns vendorIn, cut to the buffer. Example:
    // the 11 default bytes into a 16-byte buffer copy 11; without USBD_SHORT_TRANSFER_OK the URB
    // then fails with USBD_STATUS_ERROR_SHORT_TRANSFER and is not logged.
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
    // Vendor interface request 0x22 in the OUT direction sets the buzzer from Value, non-zero
    // meaning on. buzzerSwitches counts only real changes, so repeating the same state adds
    // nothing.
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
    // Unknown requests are still logged, so tests can see them after the stall.
    s.vendorLog.push_back(std::move(log));
    r.TransferBufferLength = 0;
    return Fail(STATUS_UNSUCCESSFUL,
                USBD_STATUS_STALL_PID); // the device stalls requests it does not know
}

// Only the device descriptor and configuration 0 exist; any other type or index stalls. The copy
// is cut to the buffer, so a 9-byte request for the configuration returns just its header, whose
// total length of 39 tells the client how much to ask for next.
Outcome GetDescriptor(State& s, PURB urb) {
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    const std::vector<uint8_t>* source = nullptr;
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
    // Transfers are refused while unconfigured, and a handle from an earlier configuration finds
    // no pipe.
    PipeState* pipe = s.configured ? FindPipe(s, t.PipeHandle) : nullptr;
    if (pipe == nullptr) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The direction flag must match bit 7 of the endpoint address: 0x82 and 0x83 are IN, 0x01 is
    // OUT. The length must not exceed the pipe's maxTransfer from the select.
    if (in != ((pipe->address & USB_ENDPOINT_DIRECTION_MASK) != 0) ||
        t.TransferBufferLength > pipe->maxTransfer) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    bool ok;
    // Only checks that the buffer is reachable. IN reads are validated here, so ServeWaiting can
    // later take the pointer without checking ok.
    TransferData(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &ok);
    if (!ok) {
        return Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // OUT transfers complete at once: the halt and failNext checks run, then the bytes go to
    // ConsumeBulkOut.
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
    // waiting[0] holds bulk IN reads and waiting[1] interrupt reads, each served in arrival order.
    list.push_back(irp);
    // The routine is set only after the IRP is in the list, under the mutex, so CancelWaiting
    // always finds it there.
    IoSetCancelRoutine(irp, CancelWaiting);
    // A cancel that came before the routine was set is caught here. A non-null result means no
    // cancel routine will run, so the read fails now; a null result means CancelWaiting already
    // owns it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        list.pop_back();
        return Fail(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    // Outcome{false} tells HandleIncoming to leave the IRP pending; ServeWaiting completes it
    // later.
    s.observe.notify_all();
    return Outcome{false};
}

// Completes what the parked IN reads can now complete. Called with the lock held; unlocks
// around each completion.
bool ServeWaiting(State& s, std::unique_lock<std::mutex>& lock) {
    // Looks only at the front IRP of each list and completes at most one IRP per call. It returns
    // true, so DeviceThread rechecks cancelled and incoming before serving the next read.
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
        // Outside D0, parked reads stay parked; BusPower's notify wakes the thread again after a
        // power change.
        if (s.power != PowerDeviceD0) {
            continue; // a suspended device moves no data
        }
        // A halt or an injected failure ends the front read even when no data is queued.
        if (s.halted[index]) {
            outcome = Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        } else if (s.failNext[index]) {
            outcome = Fail(STATUS_UNSUCCESSFUL, s.failStatus[index]);
        } else if (kind == Pipe::BulkIn && !s.bulkIn.empty()) {
            bool ok;
            PUCHAR data =
                TransferData(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &ok);
            const auto& message = s.bulkIn.front();
            // Copies as much of the front message as fits, starting at bulkInOffset.
            size_t left = message.size() - s.bulkInOffset;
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
            // An interrupt packet larger than the buffer fails with USBD_STATUS_DATA_OVERRUN
            // rather than being split.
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
            // No data for this pipe, so the read stays parked.
            continue;
        }
        // If its cancel routine is already running, the read is left for CancelWaiting, and the
        // queued data stays for the next read.
        if (!TakeWaiting(s, list, irp)) {
            continue;
        }
        // The data is consumed only by a transfer that is really completed.
        if (kind == Pipe::BulkIn && !s.halted[index] && !s.failNext[index]) {
            // On a short-transfer failure the copied bytes still count as delivered and the offset
            // advances. A message is popped once its last byte is taken.
            s.bulkInOffset += moved;
            if (s.bulkInOffset >= s.bulkIn.front().size()) {
                s.bulkIn.pop_front();
                s.bulkInOffset = 0;
            }
        } else if (kind == Pipe::Interrupt && !s.halted[index] && !s.failNext[index]) {
            // The front packet is dropped after any read that was neither halted nor failed by
            // injection, an overrun included.
            s.interrupts.pop_front();
        }
        // An injected failure is used up by the read it failed.
        s.failNext[index] = false;
        ++s.transfers[index];
        // Reports the bytes actually copied, even for a failed transfer.
        t.TransferBufferLength = moved;
        auto delay = s.delay;
        // The lock is released for the delay and the completion; busy stays raised, so ReaderGone
        // does not see an idle device meanwhile.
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

// Handles one URB taken from incoming, with the lock held on entry and exit. Aborted reads and
// then the URB itself are completed unlocked, and busy covers all of them until the lock is
// retaken.
void HandleIncoming(State& s, PIRP irp, std::unique_lock<std::mutex>& lock) {
    PURB urb = UrbOf(irp);
    Outcome outcome;
    std::vector<PIRP> aborted;
    // A missing URB, or a device after Disconnect, fails before the function is even looked at.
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
            // Reads parked under the old configuration are failed only when the new select
            // succeeded.
            if (outcome.status == STATUS_SUCCESS) {
                // Reads of the previous configuration end with it.
                for (auto& list : s.waiting) {
                    for (auto it = list.begin(); it != list.end();) {
                        if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
                            aborted.push_back(*it);
                            it = list.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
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
            // Aborting fails every parked read of an IN pipe with STATUS_CANCELLED. The OUT pipe
            // never parks anything, so for it only abortCount changes.
            PipeState* pipe = FindPipe(s, urb->UrbPipeRequest.PipeHandle);
            if (pipe == nullptr) {
                outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                break;
            }
            ++s.abortCount;
            if (pipe->kind == Pipe::BulkIn || pipe->kind == Pipe::Interrupt) {
                auto& list = s.waiting[pipe->kind == Pipe::BulkIn ? 0 : 1];
                for (auto it = list.begin(); it != list.end();) {
                    if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
                        aborted.push_back(*it);
                        it = list.erase(it);
                    } else {
                        ++it;
                    }
                }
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
            // All three reset and clear-stall functions just clear that pipe's halt and count one
            // pipe reset.
            ++s.resetPipeCount;
            s.halted[PipeIndex(pipe->kind)] = false;
            break;
        }
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE: {
            auto& r = urb->UrbControlGetStatusRequest;
            bool ok;
            PUCHAR data =
                TransferData(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &ok);
            if (!ok || r.TransferBufferLength < 2) {
                outcome = Fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
                break;
            }
            // Bit 1 of the first byte is set only for wake-capable identities. The reply is always
            // 2 bytes, and a shorter buffer fails.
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
    // A parked transfer adds nothing to busy, since it is not completed here.
    s.busy += static_cast<unsigned>(aborted.size()) + (outcome.complete ? 1 : 0);
    auto delay = s.delay;
    lock.unlock();
    for (PIRP a : aborted) {
        CompleteUrb(a, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    if (outcome.complete) {
        // The delay applies only to the URB itself, not to the aborted reads before it.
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
    s.busy -= static_cast<unsigned>(aborted.size()) + (outcome.complete ? 1 : 0);
    s.observe.notify_all();
}

// Runs until StopReader sets stop. Each pass does one cancelled IRP, else one incoming URB, else
// one parked read, then loops, so cancellations never wait behind data.
void DeviceThread(State* s) {
    std::unique_lock lock(s->mutex);
    while (!s->stop) {
        if (!s->cancelled.empty()) {
            PIRP irp = s->cancelled.front();
            s->cancelled.pop_front();
            ++s->busy;
            lock.unlock();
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
        // Nothing to do: observe is notified before sleeping, so waiters see the idle state.
        s->observe.notify_all();
        s->work.wait(lock);
    }
}

// ---------------------------------------------------------------------------------------------
// The PDO's own PnP and power handling.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    // Completes at the caller's IRQL, unlike CompleteAtDispatch, and returns the status for the
    // dispatch routine to pass up.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Takes every queued, parked and cancelled URB plus the wait-wake, and completes them with status
// outside the lock. It then lowers busy by the URB count only, since the wait-wake was never
// counted there.
void FailEverything(State& s, NTSTATUS status, USBD_STATUS usbd) {
    std::vector<PIRP> irps;
    PIRP wake = nullptr;
    {
        std::lock_guard lock(s.mutex);
        irps = TakeAll(s, true);
        // The wait-wake is taken only if its cancel routine has not started; otherwise
        // CancelWaitWake completes it.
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

NTSTATUS BusPnp(State& s, PIRP irp) {
    PIO_STACK_LOCATION loc = Loc(irp);
    switch (loc->MinorFunction) {
    // State-change minors succeed with no bus work.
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
            // After the URBs end, the pipes go to the graveyard, so handles from before the
            // removal stay invalid after a later select.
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
        // Rejects a missing structure, or one too small or too old to fill.
        if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        }
        const ReaderIdentity& id = s.id;
        // Example: a wake-capable identity maps S1 to S3 to D2 and, with deviceWake D2, reports
        // WakeFromD2. Other identities map the sleep states to D3 and report no wake states.
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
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
    // Adds PNP_DEVICE_REMOVED after Disconnect. An IRP still carrying STATUS_NOT_SUPPORTED is
    // completed with success, keeping the Information already in it.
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

NTSTATUS BusPower(State& s, PIRP irp) {
    PIO_STACK_LOCATION loc = Loc(irp);
    // Called first on every path, before the IRP is completed.
    PoStartNextPowerIrp(irp);
    switch (loc->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only device power states are stored; system power IRPs just succeed. The notify lets
        // ServeWaiting resume parked reads on a return to D0.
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
        // A wait-wake for a system state deeper than systemWake is refused. Example: with
        // systemWake S3, S1 to S3 are accepted and S4 is refused.
        if (loc->Parameters.WaitWake.PowerState > s.id.systemWake) {
            return CompleteWith(irp, STATUS_INVALID_DEVICE_STATE);
        }
        std::unique_lock lock(s.mutex);
        // Only one wait-wake is held at a time; a second one gets STATUS_DEVICE_BUSY.
        if (s.waitWake != nullptr) {
            lock.unlock();
            return CompleteWith(irp, STATUS_DEVICE_BUSY);
        }
        if (!s.connected) {
            lock.unlock();
            return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        }
        // The IRP is marked pending before the cancel routine is set, because another thread may
        // complete it as soon as the lock drops. STATUS_PENDING is then returned on every path,
        // the cancelled one included.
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
    // URBs are only queued here and always return STATUS_PENDING; the device thread completes them
    // in arrival order.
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
        // Port status and reset are served inline. Above PASSIVE_LEVEL the call is reported as
        // Check::IrqlTooHigh but still served.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            Report(Check::IrqlTooHigh, "IOCTL_INTERNAL_USB_GET_PORT_STATUS above PASSIVE_LEVEL");
        }
        // Argument1 points to the ULONG that receives the port status: enabled and connected while
        // connected, 0 after Disconnect.
        auto* status = static_cast<PULONG>(loc->Parameters.Others.Argument1);
        if (status == nullptr) {
            return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        }
        std::lock_guard lock(s.mutex);
        *status = s.connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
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
            // A port reset clears the halt of every pipe, the control pipe included, and is
            // counted only while connected.
            connected = s.connected;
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

// Routes every major function of the PDO. Create, close and cleanup succeed, system control keeps
// its incoming status, and any other major code fails.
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

// Built once, on first use, as a function-local static. Every MajorFunction slot points to
// BusDispatchRoutine, so all of the PDO's IRPs reach the switch above.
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

// Lets other ksim code hand an IRP straight to the PDO's dispatch.
NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    return BusDispatchRoutine(pdo, irp);
}

std::shared_ptr<UsbReader::State> CreateReader(const ReaderIdentity& identity, PDEVICE_OBJECT pdo) {
    // The device extension is set before the thread starts, so both dispatch and the thread see
    // this State. That raw pointer stays valid only while the returned shared_ptr, or a copy of
    // it, keeps the State alive.
    auto state = std::make_shared<UsbReader::State>();
    state->id = identity;
    state->pdo = pdo;
    BuildDescriptors(*state);
    pdo->DeviceExtension = state.get();
    state->threadRunning = true;
    state->thread = std::thread(DeviceThread, state.get());
    return state;
}

// Runs its shutdown once: threadRunning lets only the first call clear the lists, set stop and
// join.
void StopReader(UsbReader::State& s) {
    {
        std::lock_guard lock(s.mutex);
        if (!s.threadRunning) {
            return;
        }
        s.threadRunning = false;
        s.stop = true;
        // What is still parked here belongs to drivers that left without it: it stays lost
        // (and reported), never completed into freed device objects.
        for (auto& list : s.waiting) {
            for (PIRP irp : list) {
                IoSetCancelRoutine(irp, nullptr);
            }
            list.clear();
        }
        // The held wait-wake is dropped the same way, without completion.
        if (s.waitWake != nullptr) {
            IoSetCancelRoutine(s.waitWake, nullptr);
            s.waitWake = nullptr;
        }
        s.incoming.clear();
        s.cancelled.clear();
    }
    s.work.notify_all();
    // Joined outside the lock, since the thread needs the mutex to see stop.
    if (s.thread.joinable()) {
        s.thread.join();
    }
}

// Disconnects, fails everything with STATUS_NO_SUCH_DEVICE, and waits for the device thread to
// finish what it holds before stopping it.
void ReaderGone(UsbReader::State& s) {
    {
        std::lock_guard lock(s.mutex);
        // connected is cleared first, so URBs submitted during the failure are failed by the
        // thread instead of being parked.
        s.connected = false;
    }
    FailEverything(s, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    // Let the device thread finish what it holds before it stops.
    {
        std::unique_lock lock(s.mutex);
        // Relies on DeviceThread and the completion paths notifying observe whenever busy drops or
        // a list empties.
        s.observe.wait(lock,
                       [&] { return s.busy == 0 && s.incoming.empty() && s.cancelled.empty(); });
    }
    StopReader(s);
}

} // namespace ksim::detail

// ---------------------------------------------------------------------------------------------
// Test controls of the reader.
void UsbReader::PresentCard(std::array<uint8_t, 4> uid) {
    {
        // Sets the card answered by command 0x10, and queues an interrupt packet whose first byte
        // counts the bytes after it: 5, then 0x01 and the four UID bytes.
        std::lock_guard lock(state_->mutex);
        state_->cardPresent = true;
        state_->uid = uid;
        state_->interrupts.push_back({5, 0x01, uid[0], uid[1], uid[2], uid[3]});
    }
    state_->work.notify_all();
}

void UsbReader::RemoveCard() {
    {
        std::lock_guard lock(state_->mutex);
        // Queues the packet 1, 0x02; command 0x10 now answers with status 1.
        state_->cardPresent = false;
        state_->interrupts.push_back({1, 0x02});
    }
    state_->work.notify_all();
}

void UsbReader::QueueInterruptPacket(std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(state_->mutex);
        // The packet goes out as is; a read buffer shorter than it fails with
        // USBD_STATUS_DATA_OVERRUN.
        state_->interrupts.push_back(std::move(packet));
    }
    state_->work.notify_all();
}

void UsbReader::QueueBulkIn(std::vector<uint8_t> data) {
    {
        std::lock_guard lock(state_->mutex);
        // Each call is one message. A read never spans two messages, so a message shorter than the
        // buffer needs USBD_SHORT_TRANSFER_OK.
        state_->bulkIn.push_back(std::move(data));
    }
    state_->work.notify_all();
}

std::vector<uint8_t> UsbReader::TakeBulkOut() {
    std::lock_guard lock(state_->mutex);
    std::vector<uint8_t> out;
    // Swapping empties the log, so each call returns only the bytes written since the previous
    // call.
    out.swap(state_->bulkOutLog);
    return out;
}

void UsbReader::SetBulkMode(BulkMode mode) {
    std::lock_guard lock(state_->mutex);
    // Applies to bulk OUT data that arrives later; a partial command already buffered stays for
    // when Protocol mode runs again.
    state_->mode = mode;
}

void UsbReader::SetVendorInData(std::vector<uint8_t> data) {
    std::lock_guard lock(state_->mutex);
    // Served by both vendor request 0x21 and command 0x02.
    state_->vendorIn = std::move(data);
}

bool UsbReader::BuzzerOn() const {
    std::lock_guard lock(state_->mutex);
    return state_->buzzer;
}

unsigned UsbReader::BuzzerSwitches() const {
    std::lock_guard lock(state_->mutex);
    return state_->buzzerSwitches;
}

std::vector<VendorRequest> UsbReader::VendorRequests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock.
    return state_->vendorLog;
}

unsigned UsbReader::Beeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->beeps;
}

void UsbReader::StallPipe(Pipe pipe) {
    {
        std::lock_guard lock(state_->mutex);
        // The stall lasts until a pipe reset, clear-stall or port reset. A parked read of that
        // pipe fails with USBD_STATUS_STALL_PID on the thread's next pass.
        state_->halted[PipeIndex(pipe)] = true;
    }
    state_->work.notify_all();
}

bool UsbReader::Stalled(Pipe pipe) const {
    std::lock_guard lock(state_->mutex);
    return state_->halted[PipeIndex(pipe)];
}

void UsbReader::FailNextTransfer(Pipe pipe, USBD_STATUS status) {
    {
        std::lock_guard lock(state_->mutex);
        // One-shot: the next transfer on that pipe fails with status and uses the flag up.
        state_->failNext[PipeIndex(pipe)] = true;
        state_->failStatus[PipeIndex(pipe)] = status;
    }
    state_->work.notify_all();
}

void UsbReader::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    // Read at each completion, so a change affects the next completion.
    state_->delay = delay;
}

void UsbReader::Disconnect() {
    std::vector<PIRP> irps;
    {
        std::lock_guard lock(state_->mutex);
        // Unlike ReaderGone, the thread keeps running. Parked and cancelled URBs fail now with
        // STATUS_DEVICE_NOT_CONNECTED, and queued or later URBs fail in HandleIncoming.
        state_->connected = false;
        irps = TakeAll(*state_, false);
    }
    // Transfers in progress end as the port goes away; the held wait-wake stays for the
    // removal to end.
    for (PIRP irp : irps) {
        CompleteUrb(irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->busy -= static_cast<unsigned>(irps.size());
    }
    state_->work.notify_all();
    state_->observe.notify_all();
}

bool UsbReader::Connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->connected;
}

bool UsbReader::SignalWake() {
    PIRP irp = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        // Completes the held wait-wake with success if its cancel routine has not started. Returns
        // false when none is held or it is being cancelled.
        if (state_->waitWake != nullptr &&
            IoSetCancelRoutine(state_->waitWake, nullptr) != nullptr) {
            irp = state_->waitWake;
            state_->waitWake = nullptr;
        }
    }
    if (irp == nullptr) {
        return false;
    }
    CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
    return true;
}

bool UsbReader::WaitWakeHeld() const {
    std::lock_guard lock(state_->mutex);
    return state_->waitWake != nullptr;
}

DEVICE_POWER_STATE UsbReader::PowerState() const {
    std::lock_guard lock(state_->mutex);
    return state_->power;
}

bool UsbReader::Configured() const {
    std::lock_guard lock(state_->mutex);
    return state_->configured;
}

unsigned UsbReader::PendingTransfers(Pipe pipe) const {
    std::lock_guard lock(state_->mutex);
    // Counts only parked reads; the control and bulk OUT pipes never park, so they report 0.
    if (pipe == Pipe::BulkIn) {
        return static_cast<unsigned>(state_->waiting[0].size());
    }
    if (pipe == Pipe::Interrupt) {
        return static_cast<unsigned>(state_->waiting[1].size());
    }
    return 0;
}

bool UsbReader::WaitPendingTransfers(Pipe pipe, unsigned count,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // True once the parked count equals count and incoming is empty, so a just-submitted read has
    // been handled, not merely queued.
    return state_->observe.wait_for(lock, timeout, [&] {
        size_t n = pipe == Pipe::BulkIn      ? state_->waiting[0].size()
                   : pipe == Pipe::Interrupt ? state_->waiting[1].size()
                                             : 0;
        return n == count && state_->incoming.empty();
    });
}

unsigned UsbReader::TransferCount(Pipe pipe) const {
    std::lock_guard lock(state_->mutex);
    // Counted differently per pipe. Bulk OUT and control count after their halt and
    // injected-failure checks pass; the IN pipes count every read ServeWaiting completes, failed
    // or not.
    return state_->transfers[PipeIndex(pipe)];
}

unsigned UsbReader::AbortPipeCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->abortCount;
}

unsigned UsbReader::ResetPipeCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->resetPipeCount;
}

unsigned UsbReader::ResetPortCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->resetPortCount;
}

ULONG UsbReader::LastMaximumTransferSize(Pipe pipe) const {
    std::lock_guard lock(state_->mutex);
    // 0 until a select has run. Afterwards it is the size the pipe got, with a request of 0 shown
    // as USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
    return state_->lastMaxTransfer[PipeIndex(pipe)];
}
