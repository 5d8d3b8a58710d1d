// Synchronous requests the I/O manager builds for drivers.
#include "Internal.h"

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Synchronous requests built for drivers.
namespace {

// Runs as the top completion of a built IRP. On success, at most Information bytes are copied
// back, capped by outputLength: Information 64 with outputLength 16 copies 16 bytes.
void FinishSyncRequest(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb, void* output,
                       ULONG outputLength, bool copyBack) {
    if (copyBack && NT_SUCCESS(irp->IoStatus.Status) && output != nullptr &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
        size_t n = std::min<size_t>(irp->IoStatus.Information, outputLength);
        std::memcpy(output, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->AssociatedIrp.SystemBuffer != nullptr) {
        PoolFree(irp->AssociatedIrp.SystemBuffer, nullptr);
    }
    if (irp->MdlAddress != nullptr) {
        PMDL mdl = irp->MdlAddress;
        while (mdl != nullptr) {
            PMDL next = mdl->Next;
            IoFreeMdl(mdl);
            mdl = next;
        }
    }
    *iosb = irp->IoStatus;
    DeleteIrp(irp);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

} // namespace

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("IoBuildDeviceIoControlRequest at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Irp)) {
        return nullptr;
    }
    // The IRP is sized by the target's StackSize. The BuiltSync origin makes IoFreeIrp refuse it,
    // and FinishSyncRequest deletes it instead.
    PIRP irp = NewIrp(DeviceObject->StackSize, IrpOrigin::BuiltSync);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    bool copyBack = false;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions, sized by the larger length. Input 8 with output 32
        // allocates 32 bytes and copies the 8 input bytes to its start. Results are copied back
        // only when an output buffer was given.
        ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size != 0) {
            PVOID buffer = PoolAllocate(NonPagedPool, size, 0x66427249 /* "IrBf" */, true);
            if (buffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr) {
                std::memcpy(buffer, InputBuffer, InputBufferLength);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            copyBack = OutputBuffer != nullptr;
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        if (InputBufferLength != 0) {
            PVOID buffer = PoolAllocate(NonPagedPool, InputBufferLength, 0x66427249, true);
            if (buffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
        }
        if (OutputBufferLength != 0) {
            // The output buffer is described by an MDL linked to this IRP and locked for write
            // access, because the device writes into it.
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                // When the MDL cannot be allocated, the input buffer already allocated is freed
                // before the IRP is deleted.
                if (irp->AssociatedIrp.SystemBuffer != nullptr) {
                    PoolFree(irp->AssociatedIrp.SystemBuffer, nullptr);
                }
                DeleteIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        }
        break;
    }
    default:
        // The remaining method passes the caller's pointers through unchanged, with no copy and no
        // MDL.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    // The lambda captures the caller's event, status block, output buffer, length and copy-back
    // choice by value for the completion path.
    SetTopCompletion(irp, [Event, IoStatusBlock, OutputBuffer, OutputBufferLength,
                           copyBack](PIRP done) {
        FinishSyncRequest(done, Event, IoStatusBlock, OutputBuffer, OutputBufferLength, copyBack);
    });
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("IoBuildSynchronousFsdRequest at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Irp)) {
        return nullptr;
    }
    PIRP irp = NewIrp(DeviceObject->StackSize, IrpOrigin::BuiltSync);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Only reads and writes get parameters and buffers below. Any other major code carries just
    // the code.
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    // PnP requests start as "not handled", which is what a PnP IRP's status must say.
    irp->IoStatus.Status = MajorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    bool copyBack = false;
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        // Without an offset, ByteOffset stays zero from the zeroed allocation.
        if (StartingOffset != nullptr) {
            next->Parameters.Read.ByteOffset = *StartingOffset;
        }
        // Direct I/O is chosen when both flags are set. A read locks the buffer for write access,
        // because the device writes into it.
        if ((DeviceObject->Flags & DO_DIRECT_IO) != 0 && Length != 0) {
            PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode,
                                MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        } else if ((DeviceObject->Flags & DO_BUFFERED_IO) != 0 && Length != 0) {
            PVOID buffer = PoolAllocate(NonPagedPool, Length, 0x66427249, true);
            if (buffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            // A write copies the caller's data in now. A read copies the result out at completion
            // through copyBack.
            if (MajorFunction == IRP_MJ_WRITE) {
                std::memcpy(buffer, Buffer, Length);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            copyBack = MajorFunction == IRP_MJ_READ;
        } else {
            // With neither flag set, the caller's buffer is passed through as is.
            irp->UserBuffer = Buffer;
        }
    }
    SetTopCompletion(irp, [Event, IoStatusBlock, Buffer, Length, copyBack](PIRP done) {
        FinishSyncRequest(done, Event, IoStatusBlock, Buffer, Length, copyBack);
    });
    return irp;
}
