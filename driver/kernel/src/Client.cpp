// The user-mode client side of the I/O manager: open by interface class, read, write, device
// control, cancel and close, each as an IRP through the device stack.
#include "Internal.h"

#include <algorithm>

using namespace ksim;
using namespace ksim::detail;

// Shared between the Request handle and the completion routine set up in Submit. The mutex guards
// done, iosb, irp and irpRefs, and cv wakes every thread blocked in Wait once done turns true.
struct Request::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    IO_STATUS_BLOCK iosb{};
    // Cleared to null by the last ReleaseIrp before the IRP is deleted, so a later Cancel finds no
    // IRP and returns FALSE.
    PIRP irp = nullptr;
    int irpRefs = 1; // the I/O manager's; a canceller adds one while it works on the IRP
};

// Held by shared_ptr in File::file_. It owns the FILE_OBJECT allocated with new and one reference
// on device, and node is passed to NodeHandleOpened and NodeHandleClosed.
struct File::Handle {
    PDEVICE_OBJECT device = nullptr; // top of the stack when opened (referenced)
    FILE_OBJECT* file = nullptr;
    void* node = nullptr;
};

namespace {

constexpr ULONG kSystemBufferTag = 0x66427249; // "IrBf"

// Drops one IRP reference. Only the caller that brings the count to zero takes the pointer and
// deletes the IRP. For example, if Cancel and completion overlap, the count goes 2 to 1 to 0, and
// whichever release runs second frees it.
void ReleaseIrp(const std::shared_ptr<Request::State>& state) {
    PIRP irp = nullptr;
    {
        std::lock_guard lock(state->mutex);
        if (--state->irpRefs == 0) {
            irp = state->irp;
            state->irp = nullptr;
        }
    }
    // DeleteIrp runs after the mutex is released, so the state lock is never held while the IRP is
    // torn down.
    if (irp != nullptr) {
        DeleteIrp(irp);
    }
}

// DEVICE_OBJECT::ReferenceCount counts the handles open to the device; drivers read it.
void CountHandle(PDEVICE_OBJECT device, LONG delta) {
    // The atomic add keeps concurrent opens and closes on different threads from losing counts.
    __atomic_add_fetch(&device->ReferenceCount, delta, __ATOMIC_SEQ_CST);
}

// Completes a Request that never got an IRP. Information is forced to 0 and irp stays null, so
// Cancel on it returns FALSE.
void Finish(const std::shared_ptr<Request::State>& state, NTSTATUS status) {
    {
        std::lock_guard lock(state->mutex);
        state->iosb.Status = status;
        state->iosb.Information = 0;
        state->done = true;
    }
    state->cv.notify_all();
}

// Builds and sends a synchronous create, cleanup or close IRP to the top of the stack. The IRP
// starts above the stack, so the parameters go into the next stack location. Only the status is
// returned; the IO_STATUS_BLOCK is dropped.
NTSTATUS SendFileIrp(File::Handle& handle, UCHAR major) {
    PIRP irp = NewIrp(handle.device->StackSize, IrpOrigin::Client);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = handle.file;
    irp->Tail.Overlay.OriginalFileObject = handle.file;
    IO_STATUS_BLOCK iosb{};
    return SendAndWait(handle.device, irp, &iosb, "file request");
}

} // namespace

// ---------------------------------------------------------------------------------------------
bool Request::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The predicate form copes with spurious wakeups and returns at once when the request already
    // finished. The result is false only on time-out.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

bool Request::Done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

NTSTATUS Request::Status() const {
    std::lock_guard lock(state_->mutex);
    // Reports STATUS_PENDING until completion. Information below has no such guard and yields 0
    // before completion only because iosb is value-initialised.
    return state_->done ? state_->iosb.Status : STATUS_PENDING;
}

ULONG_PTR Request::Information() const {
    std::lock_guard lock(state_->mutex);
    return state_->iosb.Information;
}

// Takes an extra IRP reference under the lock, so the completion routine cannot delete the IRP
// while IoCancelIrp is using it. The reference is dropped afterwards. Returns FALSE for requests
// that are already done or that never got an IRP.
BOOLEAN Request::Cancel() {
    PIRP irp;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->done || state_->irp == nullptr) {
            return FALSE;
        }
        irp = state_->irp;
        ++state_->irpRefs;
    }
    BOOLEAN result = IoCancelIrp(irp);
    ReleaseIrp(state_);
    return result;
}

// ---------------------------------------------------------------------------------------------
File::~File() {
    if (file_ != nullptr) {
        Close();
    }
}

// Moving the shared_ptr leaves other.file_ null, so the moved-from File's destructor does not
// close the handle.
File::File(File&& other) noexcept : file_(std::move(other.file_)) {}

// Any handle this File already holds is closed before it takes over the other one. Self-assignment
// changes nothing.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) {
            Close();
        }
        file_ = std::move(other.file_);
    }
    return *this;
}

std::vector<std::wstring> File::Interfaces(const GUID& interfaceClass) {
    return EnabledInterfaces(interfaceClass);
}

// Any handle already open is closed first, even if the new open then fails. Steps: resolve the
// PDO, take a referenced top-of-stack device, refuse a device still initialising, build the
// FILE_OBJECT, count the handle, and send IRP_MJ_CREATE. A failure undoes these steps in reverse.
NTSTATUS File::Open(const GUID& interfaceClass, unsigned index) {
    if (file_ != nullptr) {
        Close();
    }
    PDEVICE_OBJECT pdo = InterfaceTarget(interfaceClass, index);
    if (pdo == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto handle = std::make_shared<Handle>();
    // Returns a referenced device. Every later exit either dereferences it or hands it to file_,
    // where Close dereferences it.
    handle->device = IoGetAttachedDeviceReference(pdo);
    handle->node = pdo->DeviceObjectExtension->node;
    if ((handle->device->Flags & DO_DEVICE_INITIALIZING) != 0) {
        ObDereferenceObject(handle->device);
        return STATUS_DEVICE_NOT_READY;
    }
    handle->file = new FILE_OBJECT{};
    handle->file->Type = 5;
    handle->file->Size = sizeof(FILE_OBJECT);
    handle->file->DeviceObject = handle->device;
    CountHandle(handle->device, 1); // the open being made counts while the create runs
    NTSTATUS status = SendFileIrp(*handle, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        CountHandle(handle->device, -1);
        delete handle->file;
        ObDereferenceObject(handle->device);
        return status;
    }
    // The node is told, and the handle is stored, only after a successful create, so a failed Open
    // leaves the File closed.
    NodeHandleOpened(handle->node);
    file_ = std::move(handle);
    return status;
}

NTSTATUS File::Close() {
    if (file_ == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // file_ is moved out first, so the File counts as closed whatever the rest of Close does.
    auto handle = std::move(file_);
    NTSTATUS status = STATUS_SUCCESS;
    // When a delete is pending, no cleanup or close IRP is sent and the result is STATUS_SUCCESS.
    // Otherwise the cleanup status is ignored and the close status is returned.
    if (!handle->device->DeviceObjectExtension->deletePending) {
        SendFileIrp(*handle, IRP_MJ_CLEANUP);
        status = SendFileIrp(*handle, IRP_MJ_CLOSE);
    }
    CountHandle(handle->device, -1);
    delete handle->file;
    ObDereferenceObject(handle->device);
    NodeHandleClosed(handle->node);
    return status;
}

// Describes the caller's buffers in one IRP and sends it asynchronously. For read and write the
// device's DO_DIRECT_IO or DO_BUFFERED_IO flag picks the transfer; for device control the method
// bits of the control code pick it. The returned Request completes through the top completion
// routine. A closed handle, a pending delete or a failed allocation give a Request that is already
// finished.
Request File::Submit(UCHAR major, ULONG code, const void* input, ULONG inputLength, void* output,
                     ULONG outputLength) {
    auto state = std::make_shared<Request::State>();
    if (file_ == nullptr) {
        Finish(state, STATUS_INVALID_HANDLE);
        return Request(state);
    }
    PDEVICE_OBJECT device = file_->device;
    if (device->DeviceObjectExtension->deletePending) {
        Finish(state, STATUS_DELETE_PENDING);
        return Request(state);
    }
    PIRP irp = NewIrp(device->StackSize, IrpOrigin::Client);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file_->file;
    irp->Tail.Overlay.OriginalFileObject = file_->file;
    irp->RequestorMode = UserMode;
    void* copyTo = nullptr; // buffered output goes back here at completion
    ULONG copyLimit = 0;
    bool ok = true;

    // Passing irp to IoAllocateMdl attaches the MDL to the IRP, where release frees it. A read
    // uses IoWriteAccess because the device writes into the caller's pages.
    auto useMdl = [&](void* buffer, ULONG length, LOCK_OPERATION op) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (mdl == nullptr) {
            ok = false;
            return;
        }
        MmProbeAndLockPages(mdl, UserMode, op);
    };
    // A size of 0 gives no system buffer. The whole buffer is zeroed before input is copied in, so
    // the output area past the input reads as zero rather than the pool fill. For example, 4 input
    // and 16 output bytes give a 16-byte buffer whose last 12 bytes are zero.
    auto useSystemBuffer = [&](ULONG size, const void* in, ULONG inLength) {
        if (size == 0) {
            return;
        }
        PVOID buffer = PoolAllocate(NonPagedPool, size, kSystemBufferTag, false);
        if (buffer == nullptr) {
            ok = false;
            return;
        }
        std::memset(buffer, 0, size);
        if (in != nullptr && inLength != 0) {
            std::memcpy(buffer, in, inLength);
        }
        irp->AssociatedIrp.SystemBuffer = buffer;
    };

    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        ULONG length = major == IRP_MJ_READ ? outputLength : inputLength;
        void* buffer = major == IRP_MJ_READ ? output : const_cast<void*>(input);
        next->Parameters.Read.Length = length;
        // A zero-length direct transfer gets no MDL at all.
        if ((device->Flags & DO_DIRECT_IO) != 0) {
            if (length != 0) {
                useMdl(buffer, length, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
            }
        } else if ((device->Flags & DO_BUFFERED_IO) != 0) {
            useSystemBuffer(length, major == IRP_MJ_WRITE ? buffer : nullptr,
                            major == IRP_MJ_WRITE ? length : 0);
            if (major == IRP_MJ_READ) {
                copyTo = output;
                copyLimit = outputLength;
            }
        } else {
            // Neither buffered nor direct: the driver receives the caller's own pointer.
            irp->UserBuffer = buffer;
        }
    } else {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            // A single buffer serves both directions, sized to the larger length, and the output
            // is copied back at completion.
            useSystemBuffer(std::max(inputLength, outputLength), input, inputLength);
            copyTo = output;
            copyLimit = outputLength;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Input travels in the system buffer and output through an MDL. OUT_DIRECT lets the
            // device write the pages; IN_DIRECT only lets it read them.
            useSystemBuffer(inputLength, input, inputLength);
            if (outputLength != 0) {
                useMdl(output, outputLength,
                       METHOD_FROM_CTL_CODE(code) == METHOD_OUT_DIRECT ? IoWriteAccess
                                                                       : IoReadAccess);
            }
            break;
        default:
            // Any other method passes both raw pointers unchanged.
            next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
            irp->UserBuffer = output;
            break;
        }
    }
    // Frees the system buffer and the whole MDL chain. It is shared by the setup-failure path and
    // the completion routine.
    auto release = [](PIRP done) {
        if (done->AssociatedIrp.SystemBuffer != nullptr) {
            PoolFree(done->AssociatedIrp.SystemBuffer, nullptr);
            done->AssociatedIrp.SystemBuffer = nullptr;
        }
        PMDL mdl = done->MdlAddress;
        while (mdl != nullptr) {
            PMDL following = mdl->Next;
            IoFreeMdl(mdl);
            mdl = following;
        }
        done->MdlAddress = nullptr;
    };
    // If an MDL allocation failed after the system buffer was made, both are freed here. The IRP
    // is deleted unsent.
    if (!ok) {
        release(irp);
        DeleteIrp(irp);
        Finish(state, STATUS_INSUFFICIENT_RESOURCES);
        return Request(state);
    }
    // Stored before the IRP is sent, so Cancel can reach it from the moment dispatch starts.
    state->irp = irp;
    // Output is copied back only for buffered transfers with a non-error status, so warnings still
    // copy. At most copyLimit bytes are copied: Information 100 with outputLength 64 copies 64.
    // The routine then frees the buffers, publishes IoStatus, wakes waiters and drops the I/O
    // manager's reference.
    SetTopCompletion(irp, [state, copyTo, copyLimit, release](PIRP done) {
        if (copyTo != nullptr && done->AssociatedIrp.SystemBuffer != nullptr &&
            !NT_ERROR(done->IoStatus.Status)) {
            size_t n = std::min<size_t>(done->IoStatus.Information, copyLimit);
            std::memcpy(copyTo, done->AssociatedIrp.SystemBuffer, n);
        }
        release(done);
        {
            std::lock_guard lock(state->mutex);
            state->iosb = done->IoStatus;
            state->done = true;
        }
        state->cv.notify_all();
        ReleaseIrp(state);
    });
    // Dispatch always starts at PASSIVE_LEVEL, even inside RunAtIrql, and the caller's IRQL is
    // restored afterwards.
    KIRQL saved = Irql();
    Irql() = PASSIVE_LEVEL;
    IoCallDriver(device, irp);
    Irql() = saved;
    return Request(state);
}

Request File::ReadAsync(void* buffer, ULONG length) {
    return Submit(IRP_MJ_READ, 0, nullptr, 0, buffer, length);
}

Request File::WriteAsync(const void* buffer, ULONG length) {
    return Submit(IRP_MJ_WRITE, 0, buffer, length, nullptr, 0);
}

Request File::IoctlAsync(ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength) {
    return Submit(IRP_MJ_DEVICE_CONTROL, code, input, inputLength, output, outputLength);
}

namespace {
// Waits for a synchronous request; one that never completes is cancelled and reported, and its
// buffer (owned by the request) stays valid whatever happens later.
NTSTATUS WaitSync(Request& request, const char* what, ULONG_PTR* information) {
    if (!request.Wait(std::chrono::seconds(10))) {
        Report(Check::Hang, Format("client %s did not complete within 10 s", what));
        request.Cancel();
        if (!request.Wait(std::chrono::seconds(1))) {
            // On this path information is left untouched.
            return STATUS_IO_TIMEOUT;
        }
    }
    *information = request.Information();
    return request.Status();
}
} // namespace

// Reads into a heap bounce buffer owned by the request, not into the caller's memory. The copy is
// clamped to length, but transferred gets the full Information. For example, Information 10 with
// length 8 copies 8 bytes and reports 10.
NTSTATUS File::Read(void* buffer, ULONG length, ULONG* transferred) {
    std::vector<uint8_t> bounce(length);
    // The request keeps the bounce buffer alive even if it outlives this call.
    auto holder = std::make_shared<std::vector<uint8_t>>(std::move(bounce));
    Request request = Submit(IRP_MJ_READ, 0, nullptr, 0, holder->data(), length);
    ULONG_PTR information = 0;
    NTSTATUS status = WaitSync(request, "read", &information);
    // Not done here means both waits in WaitSync expired.
    if (!request.Done()) {
        // Leak the buffer on purpose: the IRP may still write into it.
        new std::shared_ptr<std::vector<uint8_t>>(holder);
        return status;
    }
    size_t n = std::min<size_t>(information, length);
    if (n != 0) {
        std::memcpy(buffer, holder->data(), n);
    }
    if (transferred != nullptr) {
        *transferred = static_cast<ULONG>(information);
    }
    return status;
}

// Copies the caller's data first, so the IRP never points at caller memory that may go away after
// a time-out.
NTSTATUS File::Write(const void* buffer, ULONG length, ULONG* transferred) {
    auto holder = std::make_shared<std::vector<uint8_t>>(
        static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    Request request = Submit(IRP_MJ_WRITE, 0, holder->data(), length, nullptr, 0);
    ULONG_PTR information = 0;
    NTSTATUS status = WaitSync(request, "write", &information);
    // Same reasoning as in Read: an IRP still outstanding may read from the copy.
    if (!request.Done()) {
        new std::shared_ptr<std::vector<uint8_t>>(holder);
        return status;
    }
    if (transferred != nullptr) {
        *transferred = static_cast<ULONG>(information);
    }
    return status;
}

// Works on private copies of the input and output buffers. A zero length is passed as a null
// pointer. Output is copied back only for a non-error status and only up to outputLength.
NTSTATUS File::Ioctl(ULONG code, const void* input, ULONG inputLength, void* output,
                     ULONG outputLength, ULONG* returned) {
    auto in = std::make_shared<std::vector<uint8_t>>(inputLength);
    auto out = std::make_shared<std::vector<uint8_t>>(outputLength);
    if (inputLength != 0) {
        std::memcpy(in->data(), input, inputLength);
    }
    Request request = Submit(IRP_MJ_DEVICE_CONTROL, code, inputLength ? in->data() : nullptr,
                             inputLength, outputLength ? out->data() : nullptr, outputLength);
    ULONG_PTR information = 0;
    NTSTATUS status = WaitSync(request, "device control", &information);
    if (!request.Done()) {
        // Both copies must outlive an IRP that is still outstanding.
        new std::shared_ptr<std::vector<uint8_t>>(in);
        new std::shared_ptr<std::vector<uint8_t>>(out);
        return status;
    }
    size_t n = std::min<size_t>(information, outputLength);
    if (n != 0 && !NT_ERROR(status)) {
        std::memcpy(output, out->data(), n);
    }
    if (returned != nullptr) {
        *returned = static_cast<ULONG>(information);
    }
    return status;
}
