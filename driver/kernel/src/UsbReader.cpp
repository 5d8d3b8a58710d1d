// The simulated reader: its descriptors, its bulk protocol, and the controls tests use.
#include "UsbBusInternal.h"

using namespace ksim;
using namespace ksim::detail;

namespace ksim::detail {

// Multi-byte fields are stored low byte first. Example: vendorId 0x1234 becomes the bytes 0x34
// then 0x12. The device descriptor is 18 bytes, with bcdUSB 0x0200, vendor class 0xFF, a 64-byte
// control packet, string indices 1 to 3 and one configuration.
void BuildDescriptors(State& s) {
    const ReaderIdentity& id = s.id;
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
    // wTotalLength (bytes 2 and 3) starts as 0 and is filled in once the whole configuration is
    // assembled. bmAttributes advertises remote wakeup only for a wake-capable identity. The final
    // 50 is bMaxPower, which the USB standard counts in 2 mA units.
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
    // A single vendor-class interface, number 0 and alternate 0, with three endpoints.
    // SelectConfiguration accepts exactly this layout.
    const uint8_t interface[] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 3, 0xFF, 0x00, 0x00, 0};
    const uint8_t bulkOut[] = {
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkOutAddress, USB_ENDPOINT_TYPE_BULK, kBulkPacket, 0,
        0};
    const uint8_t bulkIn[] = {
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkInAddress, USB_ENDPOINT_TYPE_BULK, kBulkPacket, 0, 0};
    // The interrupt endpoint's last byte is a polling interval of 10, the same value
    // SelectConfiguration reports for the interrupt pipe.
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
    // Worked size: 9 (configuration) + 9 (interface) + 3 × 7 (endpoints) = 39, stored as 0x27 then
    // 0x00.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    s.configDescriptor = c;
}

} // namespace ksim::detail

// ---------------------------------------------------------------------------------------------
// The reader's bulk protocol.
namespace {
// Each answer is one bulk-IN message: the command with its high bit set, a status byte, a payload
// length byte, then the payload. Example: command 0x10 with a card present yields 0x90, 0, 4 and
// the four UID bytes.
void Respond(State& s, uint8_t cmd, uint8_t status, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> answer = {static_cast<uint8_t>(cmd | 0x80), status,
                                   static_cast<uint8_t>(payload.size())};
    answer.insert(answer.end(), payload.begin(), payload.end());
    s.bulkIn.push_back(std::move(answer));
}

void RunCommands(State& s) {
    // A frame is a command byte, a length byte, then that many payload bytes. The loop runs only
    // while a complete frame is buffered, so partial frames wait for more bulk-OUT data. Example:
    // 01 02 AA BB forms one frame and is echoed as 81 00 02 AA BB.
    while (s.command.size() >= 2 && s.command.size() >= 2u + s.command[1]) {
        uint8_t cmd = s.command[0];
        std::vector<uint8_t> payload(s.command.begin() + 2, s.command.begin() + 2 + s.command[1]);
        s.command.erase(s.command.begin(), s.command.begin() + 2 + s.command[1]);
        switch (cmd) {
        case 0x01:
            Respond(s, cmd, 0, payload);
            break;
        case 0x02:
            Respond(s, cmd, 0, s.vendorIn);
            break;
        // A UID request answers with status 1 and an empty payload when no card is present.
        case 0x10:
            if (s.cardPresent) {
                Respond(s, cmd, 0, std::vector<uint8_t>(s.uid.begin(), s.uid.end()));
            } else {
                Respond(s, cmd, 1, {});
            }
            break;
        case 0x20:
            // An empty beep command counts as one beep. Otherwise the first payload byte is the
            // count.
            s.beeps += payload.empty() ? 1 : payload[0];
            Respond(s, cmd, 0, {});
            break;
        default:
            // Unknown commands are answered with status 0xFF rather than left unanswered.
            Respond(s, cmd, 0xFF, {});
            break;
        }
    }
}

} // namespace

namespace ksim::detail {

// Called with the reader's mutex held, from Transfer. Every byte is logged for TakeBulkOut
// whatever the mode. Protocol mode parses frames, loopback turns each non-empty write into one
// bulk-IN message, and sink keeps only the log.
void ConsumeBulkOut(State& s, const PUCHAR data, ULONG length) {
    s.bulkOutLog.insert(s.bulkOutLog.end(), data, data + length);
    switch (s.mode) {
    case BulkMode::Protocol:
        s.command.insert(s.command.end(), data, data + length);
        RunCommands(s);
        break;
    case BulkMode::Loopback:
        if (length != 0) {
            s.bulkIn.emplace_back(data, data + length);
        }
        break;
    case BulkMode::Sink:
        break;
    }
}

} // namespace ksim::detail

// ---------------------------------------------------------------------------------------------
// Test controls of the reader.
void UsbReader::PresentCard(std::array<uint8_t, 4> uid) {
    {
        std::lock_guard lock(state_->mutex);
        state_->cardPresent = true;
        state_->uid = uid;
        // The interrupt event is a length byte (5), event 0x01 and the four UID bytes.
        state_->interrupts.push_back({5, 0x01, uid[0], uid[1], uid[2], uid[3]});
    }
    // Notifying after the lock is released wakes the device thread to serve a parked interrupt
    // read with this packet.
    state_->work.notify_all();
}

void UsbReader::RemoveCard() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cardPresent = false;
        // Card removal is a 1-byte event, 0x02.
        state_->interrupts.push_back({1, 0x02});
    }
    state_->work.notify_all();
}

void UsbReader::QueueInterruptPacket(std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(state_->mutex);
        state_->interrupts.push_back(std::move(packet));
    }
    state_->work.notify_all();
}

void UsbReader::QueueBulkIn(std::vector<uint8_t> data) {
    {
        std::lock_guard lock(state_->mutex);
        state_->bulkIn.push_back(std::move(data));
    }
    state_->work.notify_all();
}

std::vector<uint8_t> UsbReader::TakeBulkOut() {
    std::lock_guard lock(state_->mutex);
    std::vector<uint8_t> out;
    // Swapping empties the log, so each byte is returned by exactly one call.
    out.swap(state_->bulkOutLog);
    return out;
}

void UsbReader::SetBulkMode(BulkMode mode) {
    std::lock_guard lock(state_->mutex);
    state_->mode = mode;
}

void UsbReader::SetVendorInData(std::vector<uint8_t> data) {
    std::lock_guard lock(state_->mutex);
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
    return state_->vendorLog;
}

unsigned UsbReader::Beeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->beeps;
}

void UsbReader::StallPipe(Pipe pipe) {
    {
        std::lock_guard lock(state_->mutex);
        state_->halted[PipeIndex(pipe)] = true;
    }
    // The wake lets parked reads on that pipe fail with a stall straight away instead of waiting
    // for data.
    state_->work.notify_all();
}

bool UsbReader::Stalled(Pipe pipe) const {
    std::lock_guard lock(state_->mutex);
    return state_->halted[PipeIndex(pipe)];
}

void UsbReader::FailNextTransfer(Pipe pipe, USBD_STATUS status) {
    {
        std::lock_guard lock(state_->mutex);
        // One-shot: the next transfer on the pipe takes this status and clears the flag.
        state_->failNext[PipeIndex(pipe)] = true;
        state_->failStatus[PipeIndex(pipe)] = status;
    }
    state_->work.notify_all();
}

void UsbReader::SetDelay(std::chrono::milliseconds delay) {
    // No notify is needed because the delay is only read when the next completion starts.
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
}

void UsbReader::Disconnect() {
    std::vector<PIRP> irps;
    {
        std::lock_guard lock(state_->mutex);
        // `connected` is cleared under the same lock that claims the IRPs. URBs still queued, or
        // arriving later, are then failed by HandleIncoming.
        state_->connected = false;
        // Parked reads and IRPs already on the cancelled list are completed here with DEVICE_GONE.
        // Reads whose cancel routine is still running stay with that routine.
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
    // Only IN pipes park reads, so every other pipe reports 0.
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
    // Returns true once the pipe's parked-read count equals `count` and no URB is queued, or false
    // on timeout. It relies on the `observe` notifications sent by the device thread, Transfer and
    // CancelWaiting.
    return state_->observe.wait_for(lock, timeout, [&] {
        size_t n = pipe == Pipe::BulkIn      ? state_->waiting[0].size()
                   : pipe == Pipe::Interrupt ? state_->waiting[1].size()
                                             : 0;
        return n == count && state_->incoming.empty();
    });
}

unsigned UsbReader::TransferCount(Pipe pipe) const {
    std::lock_guard lock(state_->mutex);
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
    return state_->lastMaxTransfer[PipeIndex(pipe)];
}
