// Shared state of the USB bus: the simulated reader behind a PDO, and what its device thread,
// its URB handling and the PDO share.
#pragma once

#include "Internal.h"

#include <deque>
#include <thread>

namespace ksim::detail {

constexpr UCHAR kBulkOutAddress = 0x01;
constexpr UCHAR kBulkInAddress = 0x82;
constexpr UCHAR kInterruptAddress = 0x83;
constexpr USHORT kBulkPacket = 64;
constexpr USHORT kInterruptPacket = 64;
constexpr ULONG kMaxTransferLimit = 0x400000; // what the bus accepts as MaximumTransferSize

struct PipeState {
    Pipe kind;
    UCHAR address;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
    ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
};

inline int PipeIndex(Pipe pipe) {
    return static_cast<int>(pipe);
}

} // namespace ksim::detail

namespace ksim {

struct UsbReader::State {
    mutable std::mutex mutex;
    std::condition_variable work;
    mutable std::condition_variable observe;
    ReaderIdentity id;
    PDEVICE_OBJECT pdo = nullptr;
    std::thread thread;
    bool stop = false;
    bool threadRunning = false;

    bool connected = true;
    bool configured = false;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    std::vector<std::unique_ptr<detail::PipeState>> pipes;     // the current configuration
    std::vector<std::unique_ptr<detail::PipeState>> graveyard; // stale handles stay distinguishable
    unsigned configurationTag = 0;

    std::deque<PIRP> incoming;
    std::deque<PIRP> waiting[2]; // bulk IN, interrupt IN: reads waiting for data
    std::deque<PIRP> cancelled;
    unsigned busy = 0; // IRPs taken out of the lists and being completed

    std::deque<std::vector<uint8_t>> bulkIn;
    size_t bulkInOffset = 0;
    std::deque<std::vector<uint8_t>> interrupts;
    std::vector<uint8_t> bulkOutLog;
    std::vector<uint8_t> command;
    BulkMode mode = BulkMode::Protocol;
    std::vector<uint8_t> vendorIn{'R', 'D', 'R', '-', 'S', 'I', 'M', ' ', '1', '.', '0'};
    std::vector<VendorRequest> vendorLog;
    bool buzzer = false;
    unsigned buzzerSwitches = 0;
    unsigned beeps = 0;
    bool cardPresent = false;
    std::array<uint8_t, 4> uid{};

    bool halted[4] = {};
    bool failNext[4] = {};
    USBD_STATUS failStatus[4] = {};
    unsigned transfers[4] = {};
    ULONG lastMaxTransfer[4] = {};
    std::chrono::milliseconds delay{0};
    unsigned abortCount = 0;
    unsigned resetPipeCount = 0;
    unsigned resetPortCount = 0;

    PIRP waitWake = nullptr;

    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configDescriptor;
};

} // namespace ksim

namespace ksim::detail {

using State = UsbReader::State;

inline State* ReaderOf(PDEVICE_OBJECT pdo) {
    return static_cast<State*>(pdo->DeviceExtension);
}

inline PIO_STACK_LOCATION Loc(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp);
}

inline PURB UrbOf(PIRP irp) {
    return static_cast<PURB>(Loc(irp)->Parameters.Others.Argument1);
}

// ---------------------------------------------------------------------------------------------
// URB handling on the device thread. Returns true when the IRP was completed (or parked).
struct Outcome {
    bool complete = true;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
};

// The reader device.
void BuildDescriptors(State& s);
void ConsumeBulkOut(State& s, const PUCHAR data, ULONG length);

// URB requests.
Outcome Fail(NTSTATUS status, USBD_STATUS usbd);
PUCHAR TransferData(PVOID buffer, PMDL mdl, ULONG length, bool* ok);
PipeState* FindPipe(State& s, USBD_PIPE_HANDLE handle);
Outcome SelectConfiguration(State& s, PURB urb);
Outcome VendorOrClass(State& s, PURB urb);
Outcome GetDescriptor(State& s, PURB urb);
Outcome Transfer(State& s, PIRP irp, PURB urb);

// The device thread.
void CompleteAtDispatch(PIRP irp, NTSTATUS status, ULONG_PTR information);
void CompleteUrb(PIRP irp, NTSTATUS status, USBD_STATUS usbd);
VOID NTAPI CancelWaiting(PDEVICE_OBJECT DeviceObject, PIRP Irp);
std::vector<PIRP> TakeAll(State& s, bool includeIncoming);
void DeviceThread(State* s);

} // namespace ksim::detail
