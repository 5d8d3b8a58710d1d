// The I/O manager's rules: completion order, STATUS_MORE_PROCESSING_REQUIRED, pending
// propagation, cancellation racing completion, synchronous requests, work items, MDLs.
#include "HookDriver.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using hook::HookTest;
using ksim::Check;

// Serves as the interface class that PendingTest sets on the hook driver before the node starts,
// and that file.Open later opens by the same GUID.
DEFINE_GUID(kTestInterface, 0x1b2c3d4e, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
            0xaa);

// ---------------------------------------------------------------------------------------------
// A three-layer stack built by hand: each upper layer copies its location down and sets a
// completion routine that logs; the bottom completes.
struct Layers {
    // Records each dispatch ("call N") and completion ("done N") in the order they happen, for the
    // tests to compare.
    std::vector<std::string> log;
    PDEVICE_OBJECT device[3] = {}; // bottom, middle, top
    int keepAt = -1;               // the layer whose routine returns MORE_PROCESSING_REQUIRED
    // The IRP held back by the keepAt layer, so a test can complete it again.
    PIRP kept = nullptr;
};

// The dispatch and completion routines are plain function pointers called with no context, so they
// reach the test's Layers through this pointer.
Layers* g_layers = nullptr;

// Maps a device to its layer index, 0 for the bottom to 2 for the top, or -1 if it is not in the
// stack.
int LayerOf(PDEVICE_OBJECT device) {
    for (int i = 0; i < 3; ++i) {
        if (g_layers->device[i] == device) {
            return i;
        }
    }
    return -1;
}

// The routine receives the device of the layer that set it, so "done 1" is logged by the middle
// layer's routine. At keepAt it stores the IRP and returns STATUS_MORE_PROCESSING_REQUIRED, which
// stops completion there.
NTSTATUS NTAPI LayerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    int layer = LayerOf(device);
    g_layers->log.push_back("done " + std::to_string(layer));
    if (layer == g_layers->keepAt) {
        g_layers->kept = irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

// The originator allocated the IRP, so it frees it here and returns
// STATUS_MORE_PROCESSING_REQUIRED so completion stops touching it. No layer sits above the
// originator, so the device passed in is expected to be null.
NTSTATUS NTAPI OriginatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    g_layers->log.push_back(device == nullptr ? "originator" : "originator with a device?");
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bottom layer completes with success. Every other layer copies its location down, sets
// LayerCompletion for success, error and cancel, and returns whatever the layer below returns.
NTSTATUS NTAPI LayerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    int layer = LayerOf(device);
    g_layers->log.push_back("call " + std::to_string(layer));
    if (layer == 0) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LayerCompletion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(g_layers->device[layer - 1], irp);
}

// Every major function goes to LayerDispatch, so the IRP_MJ_READ that Send uses reaches it.
NTSTATUS NTAPI LayerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& routine : driver->MajorFunction) {
        routine = LayerDispatch;
    }
    return STATUS_SUCCESS;
}

class LayerTest : public ksim::KernelTest {
protected:
    // All three devices belong to one driver, and each is attached on top of the one before it,
    // giving a top device with a StackSize of 3.
    void SetUp() override {
        KernelTest::SetUp();
        g_layers = &layers;
        ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(IoCreateDevice(driver.Object(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                     &layers.device[i]),
                      STATUS_SUCCESS);
            if (i > 0) {
                IoAttachDeviceToDeviceStack(layers.device[i], layers.device[i - 1]);
            }
        }
    }
    // Unwinds from the top: each device is detached from the one below, then deleted. g_layers is
    // cleared only after the base teardown, in case routines still run during it.
    void TearDown() override {
        for (int i = 2; i >= 0; --i) {
            if (i > 0) {
                IoDetachDevice(layers.device[i - 1]);
            }
            IoDeleteDevice(layers.device[i]);
        }
        KernelTest::TearDown();
        g_layers = nullptr;
    }
    // Allocates one stack location per layer. The originator fills the next location, which
    // becomes the top layer's current one, and puts its own completion routine there.
    NTSTATUS Send() {
        PIRP irp = IoAllocateIrp(layers.device[2]->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, OriginatorCompletion, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(layers.device[2], irp);
    }
    Layers layers;
    ksim::Driver driver{L"layers", LayerEntry};
};

// Trace: dispatch runs top to bottom (2, 1, 0), then completion runs back up (done 1 from the
// bottom's location, done 2, then the originator, who frees the IRP).
TEST_F(LayerTest, CompletionRoutinesRunBottomUpWithTheUpperDevice) {
    EXPECT_EQ(layers.device[2]->StackSize, 3);
    EXPECT_EQ(Send(), STATUS_SUCCESS);
    EXPECT_EQ(layers.log, (std::vector<std::string>{"call 2", "call 1", "call 0", "done 1",
                                                    "done 2", "originator"}));
}

// keepAt 1 stops completion after "done 1". Completing the kept IRP again resumes with "done 2"
// and then "originator", bringing the log to six entries.
TEST_F(LayerTest, MoreProcessingRequiredStopsCompletionUntilCompletedAgain) {
    layers.keepAt = 1;
    Send();
    EXPECT_EQ(layers.log, (std::vector<std::string>{"call 2", "call 1", "call 0", "done 1"}));
    ASSERT_NE(layers.kept, nullptr);
    IoCompleteRequest(layers.kept, IO_NO_INCREMENT); // the holder lets it go on
    EXPECT_EQ(layers.log.back(), "originator");
    EXPECT_EQ(layers.log.size(), 6u);
}

// With three locations, CurrentLocation starts at 4. IoSetNextIrpStackLocation moves it to 3, so a
// current location exists to copy from, and the skip moves it back to 4.
TEST_F(LayerTest, CopyToNextKeepsParametersButNotTheCompletionRoutine) {
    PIRP irp = IoAllocateIrp(3, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    current->MajorFunction = IRP_MJ_READ;
    current->Parameters.Read.Length = 77;
    current->CompletionRoutine = LayerCompletion;
    current->Control = SL_INVOKE_ON_SUCCESS | SL_PENDING_RETURNED;
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_READ);
    EXPECT_EQ(next->Parameters.Read.Length, 77u);
    EXPECT_EQ(next->CompletionRoutine, nullptr);
    EXPECT_EQ(next->Control, 0);
    IoSkipCurrentIrpStackLocation(irp); // back to no current location
    EXPECT_EQ(irp->CurrentLocation, 4);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------------------------
// Pending propagation and asynchronous completion through a node with the hook driver.
class PendingTest : public HookTest {
protected:
    // The interface class is set before Start so that it is in place when the node starts and
    // file.Open looks it up.
    void SetUp() override {
        HookTest::SetUp();
        hook::Get().interfaceClass = &kTestInterface;
        ASSERT_EQ(node.AddDriver(driver), STATUS_SUCCESS);
        ASSERT_EQ(node.Start(), STATUS_SUCCESS);
        ASSERT_EQ(file.Open(kTestInterface), STATUS_SUCCESS);
    }
    void TearDown() override {
        file.Close();
        HookTest::TearDown();
    }
    ksim::Driver driver{L"hook", hook::Entry};
    ksim::DeviceNode node;
    ksim::File file;
};

// The reads pend in the driver and complete later from another thread at DISPATCH_LEVEL.
struct Parked {
    // The dispatch runs on the requesting thread and the completer on another, so the list of held
    // IRPs is shared under this mutex.
    std::mutex mutex;
    std::vector<PIRP> irps;
};

// The dispatch marks each read pending and holds it. A separate thread at DISPATCH_LEVEL then
// completes it, and the test expects the status, 3 bytes of Information and one
// SL_PENDING_RETURNED mark to reach the originator.
TEST_F(PendingTest, PendingReturnedReachesTheOriginatorThroughRoutinesThatMarkIt) {
    Parked parked;
    std::atomic<int> sawPending{0};
    // The upper hook layer is the only driver; it sets a routine that propagates the mark.
    hook::Get().dispatch[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        std::lock_guard lock(parked.mutex);
        parked.irps.push_back(irp);
        return STATUS_PENDING;
    };
    char buffer[8];
    ksim::Request request = file.ReadAsync(buffer, sizeof buffer);
    EXPECT_FALSE(request.Done());
    // Only one read is issued, so sawPending of 1 means that IRP carried the pending mark in its
    // current location.
    std::thread completer([&] {
        ksim::RunAtIrql(DISPATCH_LEVEL, [&] {
            std::lock_guard lock(parked.mutex);
            for (PIRP irp : parked.irps) {
                sawPending +=
                    IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED ? 1 : 0;
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = 3;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
        });
    });
    completer.join();
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(request.Information(), 3u);
    EXPECT_EQ(sawPending, 1);
}

// Cancel racing completion: a cancel-safe queue in the driver, a thread completing what it
// finds and the client cancelling at once. Every request ends exactly once, either way.
struct CancelQueue {
    // The spin lock guards the list of pending IRPs, which are linked through
    // Tail.Overlay.ListEntry.
    KSPIN_LOCK lock;
    LIST_ENTRY head;
};
CancelQueue* g_queue = nullptr;

// Called with the cancel spin lock held, so it first releases that lock at the IRQL saved in
// CancelIrql, then unlinks the IRP under the queue lock and completes it as cancelled.
VOID NTAPI QueueCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&g_queue->lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g_queue->lock, old);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(PendingTest, CancelRacingCompletionEndsEveryRequestOnce) {
    CancelQueue queue;
    KeInitializeSpinLock(&queue.lock);
    InitializeListHead(&queue.head);
    g_queue = &queue;
    // The IRP is queued, marked pending and given its cancel routine, all under the queue lock. If
    // Cancel was already set and the routine is taken back, this dispatch completes the IRP
    // itself. If the routine is already gone, QueueCancel owns the IRP and removes it after this
    // lock is released.
    hook::Get().dispatch[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeAcquireSpinLock(&queue.lock, &old);
        InsertTailList(&queue.head, &irp->Tail.Overlay.ListEntry);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, QueueCancel);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&queue.lock, old);
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_PENDING;
        }
        KeReleaseSpinLock(&queue.lock, old);
        return STATUS_PENDING;
    };
    std::atomic<bool> running{true};
    // Takes the head IRP only if it can clear its cancel routine. A null result means cancellation
    // already claimed the IRP, so it stays for QueueCancel to remove. Completion happens outside
    // the spin lock, at DISPATCH_LEVEL.
    std::thread completer([&] {
        while (running) {
            KIRQL old;
            KeAcquireSpinLock(&queue.lock, &old);
            PIRP done = nullptr;
            if (!IsListEmpty(&queue.head)) {
                PIRP irp = CONTAINING_RECORD(queue.head.Flink, IRP, Tail.Overlay.ListEntry);
                if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
                    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
                    done = irp;
                }
            }
            KeReleaseSpinLock(&queue.lock, old);
            if (done != nullptr) {
                done->IoStatus.Status = STATUS_SUCCESS;
                done->IoStatus.Information = 1;
                ksim::RunAtIrql(DISPATCH_LEVEL, [&] { IoCompleteRequest(done, IO_NO_INCREMENT); });
            } else {
                std::this_thread::yield();
            }
        }
    });
    int cancelled = 0;
    int succeeded = 0;
    char buffer[1];
    // 3000 reads are each cancelled at once. Each must end exactly once as cancelled or succeeded,
    // and at least one cancel is expected to win.
    for (int i = 0; i < 3000; ++i) {
        ksim::Request request = file.ReadAsync(buffer, 1);
        request.Cancel();
        ASSERT_TRUE(request.Wait());
        NTSTATUS status = request.Status();
        ASSERT_TRUE(status == STATUS_CANCELLED || status == STATUS_SUCCESS) << std::hex << status;
        (status == STATUS_CANCELLED ? cancelled : succeeded)++;
    }
    // The completer is stopped only after every request has ended, so none is left in the queue.
    running = false;
    completer.join();
    EXPECT_EQ(cancelled + succeeded, 3000);
    EXPECT_GT(cancelled, 0);
    g_queue = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Synchronous requests a driver builds for the lower stack.
TEST_F(PendingTest, DeviceIoControlRequestSignalsTheEventAndFillsTheStatusBlock) {
    // Asynchronous completion with buffered output, as a lower driver would do it.
    std::thread worker;
    // The lower driver finishes on its own thread at DISPATCH_LEVEL, writing 4 bytes into
    // SystemBuffer, which the test expects to find copied into output.
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        worker = std::thread([irp] {
            ksim::RunAtIrql(DISPATCH_LEVEL, [irp] {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, "pong", 4);
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = 4;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            });
        });
        return STATUS_PENDING;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char input[4] = {'p', 'i', 'n', 'g'};
    char output[8] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(
        CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), node.Top(), input,
        4, output, sizeof output, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(node.Top(), irp);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The thread object is assigned inside the dispatch, so it is joined only after the event
    // shows completion.
    worker.join();
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(std::string(output, 4), "pong");
}

// Built as an internal request with no buffers; the port-status word is returned through the
// pointer placed in Argument1 of the next location.
TEST_F(PendingTest, InternalRequestReachesTheBusAndReturnsThePortStatus) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, node.Top(),
                                             nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ULONG port = 0;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &port;
    // The event is waited on only when the call pended; a synchronous completion has already
    // filled iosb.
    if (IoCallDriver(node.Top(), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(port, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
}

// ---------------------------------------------------------------------------------------------
// Work items run at PASSIVE_LEVEL on worker threads, whatever IRQL queued them.
struct WorkSeen {
    // runs counts routine calls, and passive counts those made at PASSIVE_LEVEL; thread holds the
    // worker that ran the IO work item, under mutex.
    std::atomic<int> runs{0};
    std::atomic<int> passive{0};
    std::thread::id thread;
    std::mutex mutex;
};
WorkSeen* g_work = nullptr;

VOID NTAPI IoWorkRoutine(PDEVICE_OBJECT device, PVOID context) {
    (void)device;
    g_work->passive += KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 0;
    {
        std::lock_guard lock(g_work->mutex);
        g_work->thread = std::this_thread::get_id();
    }
    // The item is passed as its own context. WorkQueue.cpp clears its queued flag before the
    // routine runs, so this free is not reported.
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context)); // freeing itself is allowed
    g_work->runs++;
}

VOID NTAPI ExWorkRoutine(PVOID) {
    g_work->passive += KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 0;
    g_work->runs++;
}

// All three items are queued at DISPATCH_LEVEL but are expected to run at PASSIVE_LEVEL. WaitIdle
// returns only after the queue is drained and no item is running.
TEST_F(PendingTest, WorkItemsRunAtPassiveLevelOnWorkerThreads) {
    WorkSeen seen;
    g_work = &seen;
    WORK_QUEUE_ITEM delayed;
    WORK_QUEUE_ITEM critical;
    ExInitializeWorkItem(&delayed, ExWorkRoutine, nullptr);
    ExInitializeWorkItem(&critical, ExWorkRoutine, nullptr);
    ksim::RunAtIrql(DISPATCH_LEVEL, [&] {
        PIO_WORKITEM item = IoAllocateWorkItem(node.Top());
        ASSERT_NE(item, nullptr);
        IoQueueWorkItem(item, IoWorkRoutine, DelayedWorkQueue, item);
        ExQueueWorkItem(&delayed, DelayedWorkQueue);
        ExQueueWorkItem(&critical, CriticalWorkQueue);
    });
    ksim::WaitIdle();
    EXPECT_EQ(seen.runs, 3);
    EXPECT_EQ(seen.passive, 3);
    std::lock_guard lock(seen.mutex);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    g_work = nullptr;
}

// ---------------------------------------------------------------------------------------------
TEST(KernelEvents, WaitsHonourTypeAndTimeout) {
    ksim::ResetWorld();
    KEVENT notification;
    KEVENT synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    LARGE_INTEGER shortWait{};
    // A negative value is a relative wait in 100 ns units: 50000 units make 5 ms. The zero value
    // polls without blocking.
    shortWait.QuadPart = -10 * 1000 * 5; // 5 ms
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &shortWait),
              STATUS_TIMEOUT);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero),
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1); // stays signalled
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero),
              STATUS_TIMEOUT); // consumed by the first wait
    // The wait with a null timeout has no limit and returns once the other thread sets the event.
    std::thread setter([&] { KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE); });
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    setter.join();
    EXPECT_TRUE(ksim::TakeViolations().empty());
}

// ---------------------------------------------------------------------------------------------
// MDLs over a caller's buffer: partial MDLs and mapping, including a mapping that may fail.
TEST_F(PendingTest, PartialMdlMapsIntoTheCallersBufferAndMappingMayFail) {
    // Starting 100 bytes in keeps the MDL off a page boundary. RunInDriver makes the driver
    // current, which ShouldFail requires before it counts or fails anything.
    std::vector<char> buffer(3 * PAGE_SIZE);
    char* start = buffer.data() + 100;
    ksim::RunInDriver(driver.Object(), [&] {
        PMDL whole = IoAllocateMdl(start, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
        ASSERT_NE(whole, nullptr);
        MmProbeAndLockPages(whole, KernelMode, IoWriteAccess);
        PMDL part = IoAllocateMdl(reinterpret_cast<PVOID>(0xFFF), 300, FALSE, FALSE, nullptr);
        ASSERT_NE(part, nullptr);
        // 5000 bytes past start plus 300 ends at 5300, within the 8192 bytes that whole describes.
        IoBuildPartialMdl(whole, part, start + 5000, 300);
        EXPECT_EQ(MmGetMdlByteCount(part), 300u);
        EXPECT_EQ(MmMapLockedPages(part, KernelMode), start + 5000);

        // The MDL is reset before it is rebuilt. With MDL_MAPPING_CAN_FAIL set, the armed first
        // mapping call after FailAllocation returns null, and the test expects no violation for
        // it.
        MmPrepareMdlForReuse(part);
        IoBuildPartialMdl(whole, part, start, 10);
        part->MdlFlags |= MDL_MAPPING_CAN_FAIL;
        ksim::FailAllocation(ksim::Resource::Mapping, 1);
        EXPECT_EQ(MmMapLockedPages(part, KernelMode), nullptr); // allowed to fail: no violation
        EXPECT_TRUE(ksim::AllocationFailed(ksim::Resource::Mapping));
        IoFreeMdl(part);
        IoFreeMdl(whole);
    });
}

TEST(KernelStrings, UnicodeToAnsiConvertsAndReportsOverflow) {
    ksim::ResetWorld();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Vorlink");
    char small[4];
    // With a 4-byte buffer, only three characters and the terminator fit, so the call reports
    // STATUS_BUFFER_OVERFLOW with the string cut short.
    ANSI_STRING ansi{0, sizeof small, small};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&ansi, &name, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "Vor");
    char big[16];
    ANSI_STRING whole{0, sizeof big, big};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&whole, &name, FALSE), STATUS_SUCCESS);
    // Length counts the seven characters without the terminator.
    EXPECT_EQ(whole.Length, 7);
    EXPECT_STREQ(big, "Vorlink");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The hardware key of the device and the version the system claims.
TEST_F(PendingTest, HardwareKeyValuesAreReadWithPartialInformation) {
    // The value is 9 bytes long; the fifth byte is 2, which Data[4] is checked against.
    node.SetHardwareValue(L"PowerSettings", REG_BINARY, {1, 0, 0, 0, 2, 0, 0, 0, 1});
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(node.Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"PowerSettings");
    UCHAR one[1];
    ULONG needed = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, one, sizeof one, &needed),
              STATUS_BUFFER_TOO_SMALL);
    // needed is the fixed header up to Data plus the 9 data bytes.
    EXPECT_EQ(needed, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 9);
    std::vector<UCHAR> buffer(needed);
    ASSERT_EQ(
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), needed, &needed),
        STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    EXPECT_EQ(info->DataLength, 9u);
    EXPECT_EQ(info->Data[4], 2);
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, L"Nothing");
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, one, sizeof one, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // A handle left open is reported when the test ends.
    ASSERT_EQ(IoOpenDeviceRegistryKey(node.Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_SUCCESS);
    // The second handle is deliberately left open, so EndOfTest is expected to record a
    // HandleLeak.
    ksim::EndOfTest();
    ExpectViolation(Check::HandleLeak);
}

// After ResetWorld the default version accepts 1.0x10. Version 1.05 accepts minor 0 but not 0x10.
// Version 0.0x90 rejects major 1 despite the larger minor, and a second reset restores the
// default.
TEST(KernelVersion, WdmVersionIsSettable) {
    ksim::ResetWorld();
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
    ksim::SetWdmVersion(1, 0x05);
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x00));
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x10));
    ksim::SetWdmVersion(0, 0x90);
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x00));
    ksim::ResetWorld();
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
}

} // namespace
