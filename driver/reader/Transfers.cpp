// Read, write and device-control requests.
//
// Not built yet: bulk transfers, the interrupt read and the vendor requests.
// Until then a read or write passes through the device's queue like a real
// one (so Plug and Play holds it, releases it and aborts it) and is refused
// with STATUS_INVALID_DEVICE_REQUEST when the queue starts it; the wait for interrupt data is
// parked and released like a real one; every other control code is refused.
#include "reader/Reader.h"

namespace {

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

} // namespace

NTSTATUS NTAPI DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.Read.Length > ReaderMaxStageSize) {
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    IoMarkIrpPending(Irp);
    QueueStartRequest(&ReaderFromDevice(DeviceObject)->Queue, DeviceObject, Irp,
                      QueueCancelRoutine);
    return STATUS_PENDING;
}

VOID StartIoReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    QueueStartNext(&ReaderFromDevice(DeviceObject)->Queue, DeviceObject);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    ReaderExtension* reader = ReaderFromDevice(DeviceObject);
    NTSTATUS status = RemoveLockAcquire(&reader->Lock, Irp);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(Irp, status, 0);
    }

    ULONG_PTR information = 0;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_READER_WAIT_INTERRUPT:
        status = HoldRequest(reader->Support, Irp, &reader->HeldWait);
        break;
    case IOCTL_READER_RELEASE_WAIT: {
        PIRP held = TakeHeldRequest(reader->Support, &reader->HeldWait);
        if (held != NULL) {
            CompleteRequest(held, STATUS_SUCCESS, 4);
            status = STATUS_SUCCESS;
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
        break;
    }
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }

    RemoveLockRelease(&reader->Lock, Irp);
    if (status == STATUS_PENDING) {
        return status;
    }
    return CompleteRequest(Irp, status, information);
}

VOID CancelInterruptRead(ReaderExtension* Reader) {
    if (Reader->InterruptBusy) {
        IoCancelIrp(Reader->InterruptIrp);
    }
}
