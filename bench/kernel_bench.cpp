// Costs of the user-mode kernel itself: one IRP through a device (dispatch and completion),
// the same through the client side, and one 64 KiB bulk transfer through the USB bus.
#include "KernelSim.h"
#include "WdmApi.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The interface GUID that AddDevice registers and ksim::File::Open looks up in the client
// benchmark.
DEFINE_GUID(kBenchInterface, 0xbe4c0001, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
            0x0a);

// Every major function except PnP ends here: success, no data, completed at once.
NTSTATUS NTAPI CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with the benchmark
// and can be reused on the next iteration.
NTSTATUS NTAPI KeepIt(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device;
    // The device extension is exactly one pointer: the lower device that PnpOrPass reads.
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) =
        IoAttachDeviceToDeviceStack(device, pdo);
    UNICODE_STRING link;
    // Registers and enables the interface so clients can open it. The returned link name is needed
    // only for the state call and is freed right after.
    IoRegisterDeviceInterface(pdo, &kBenchInterface, nullptr, &link);
    IoSetDeviceInterfaceState(&link, TRUE);
    RtlFreeUnicodeString(&link);
    // Until this flag is cleared, the device is still marked as initializing.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PnpOrPass(PDEVICE_OBJECT device, PIRP irp) {
    // Read from the extension before the call, because on remove the device and its extension are
    // deleted afterwards.
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Every PnP IRP except start is marked successful before going down; start keeps the status it
    // arrived with.
    if (minor != IRP_MN_START_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    // Skipping hands this stack location to the lower driver, so no completion routine of this
    // driver runs.
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // Detaches and deletes only after the lower driver has handled the remove.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table with CompleteAtOnce before PnP is overridden, so no major function is
    // left without a routine.
    for (auto& routine : driver->MajorFunction) {
        routine = CompleteAtOnce;
    }
    driver->MajorFunction[IRP_MJ_PNP] = PnpOrPass;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// driver and node are constructed before the body calls ResetWorld, adds the driver and starts the
// node. EndOfTest runs when the benchmark function returns.
struct World {
    World() {
        ksim::ResetWorld();
        node.AddDriver(driver);
        node.Start();
    }
    ~World() { ksim::EndOfTest(); }
    ksim::Driver driver{L"bench", Entry};
    ksim::DeviceNode node;
};

void BM_IrpRoundTrip(benchmark::State& state) {
    World world;
    PDEVICE_OBJECT top = world.node.Top();
    // One IRP with a stack location for each device in the stack, allocated once outside the loop.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    for (auto _ : state) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        // The three TRUEs cover success, error and cancel, so KeepIt holds the IRP in every case
        // and IoReuseIrp can reset it.
        IoSetCompletionRoutine(irp, KeepIt, nullptr, TRUE, TRUE, TRUE);
        benchmark::DoNotOptimize(IoCallDriver(top, irp));
    }
    IoFreeIrp(irp);
}
BENCHMARK(BM_IrpRoundTrip);

void BM_ClientIoctlRoundTrip(benchmark::State& state) {
    World world;
    ksim::File file;
    file.Open(kBenchInterface);
    for (auto _ : state) {
        // Same dispatch path as BM_IrpRoundTrip, entered through the client file API;
        // CompleteAtOnce answers any control code with success.
        benchmark::DoNotOptimize(file.Ioctl(0x222000, nullptr, 0, nullptr, 0));
    }
}
BENCHMARK(BM_ClientIoctlRoundTrip);

// One 64 KiB bulk transfer submitted to the bus PDO and completed by its device thread.
void BM_Bulk64KiB(benchmark::State& state, bool in) {
    World world;
    PDEVICE_OBJECT pdo = world.node.Pdo();
    // Builds a synchronous internal IOCTL carrying the URB. It waits on the event only when the
    // bus answers STATUS_PENDING, then returns the status left in iosb.
    auto submit = [&](URB& urb) {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0,
                                                 nullptr, 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
        if (IoCallDriver(pdo, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb.Status;
    };
    UCHAR descriptor[64];
    URB urb{};
    // Reads up to 64 bytes of the configuration descriptor, the input to the select-configuration
    // request below.
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, descriptor, nullptr,
                                 sizeof descriptor, nullptr);
    submit(urb);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor);
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    // The -1s match any class, subclass and protocol, so this takes interface 0, alternate setting
    // 0. The zeroed list[1] ends the list.
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
    PURB select = USBD_CreateConfigurationRequestEx(config, list);
    // Both pipes are raised to 64 KiB before the select is submitted, so a whole buffer fits one
    // transfer.
    list[0].Interface->Pipes[0].MaximumTransferSize = 0x10000;
    list[0].Interface->Pipes[1].MaximumTransferSize = 0x10000;
    submit(*select);
    // Pipe 1 for IN and pipe 0 for OUT, taken from the interface the select filled in. The request
    // is freed only after the handle has been copied out.
    USBD_PIPE_HANDLE pipe = list[0].Interface->Pipes[in ? 1 : 0].PipeHandle;
    ExFreePool(select);
    world.node.Reader().SetBulkMode(ksim::BulkMode::Sink);
    std::vector<UCHAR> buffer(0x10000, 0x5A);
    std::vector<UCHAR> data(0x10000, 0xA5);
    for (auto _ : state) {
        if (in) {
            // Queuing the device's IN data is left out of the timing.
            state.PauseTiming();
            world.node.Reader().QueueBulkIn(data);
            state.ResumeTiming();
        }
        UsbBuildInterruptOrBulkTransferRequest(
            &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(), nullptr,
            ULONG(buffer.size()),
            in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK,
            nullptr);
        // A failure marks the run with an error and leaves the loop.
        if (submit(urb) != STATUS_SUCCESS) {
            state.SkipWithError("transfer failed");
            break;
        }
        if (!in) {
            state.PauseTiming();
            // Taking the OUT data back from the device is left out of the timing.
            world.node.Reader().TakeBulkOut();
            state.ResumeTiming();
        }
    }
    // Each iteration counts 0x10000 = 65,536 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * 0x10000);
}
BENCHMARK_CAPTURE(BM_Bulk64KiB, out, false);
BENCHMARK_CAPTURE(BM_Bulk64KiB, in, true);

} // namespace

BENCHMARK_MAIN();
