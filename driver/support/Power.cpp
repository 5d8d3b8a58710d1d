// Power dispatch. The wait-wake request passes through here on its way to the
// bus with the completion routine that hands it over to a canceller.
//
// Set-power and query-power requests are passed to the bus unchanged for now:
// the power state machine that maps system states to device states, stalls
// the queues and calls the reader's hooks is not built yet.
#include "support/Support.h"

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    SupportExtension* support = SupportFromDevice(DeviceObject);
    if (support->Lock != NULL) {
        NTSTATUS status = RemoveLockAcquire(support->Lock, Irp);
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(Irp);
            Irp->IoStatus.Status = status;
            Irp->IoStatus.Information = 0;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
    }

    NTSTATUS status;
    PoStartNextPowerIrp(Irp);
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_WAIT_WAKE) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, WaitWakeCompletion, support, TRUE, TRUE, TRUE);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
    }
    status = PoCallDriver(support->LowerDeviceObject, Irp);

    if (support->Lock != NULL) {
        RemoveLockRelease(support->Lock, Irp);
    }
    return status;
}
