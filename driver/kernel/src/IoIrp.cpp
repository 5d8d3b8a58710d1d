// IRP records kept by the I/O manager, and the IRP routines: allocation, reuse and stack
// locations.
#include "Internal.h"

#include <cstdlib>
#include <deque>

using namespace ksim;
using namespace ksim::detail;

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// IRP records.
namespace {
// Built on first use. Records are held by shared_ptr, so snapshots from FindIrp and LiveIrps stay
// valid after DeleteIrp erases an entry. Guarded by IrpMutex.
std::map<PIRP, std::shared_ptr<IrpRecord>>& IrpTable() {
    static std::map<PIRP, std::shared_ptr<IrpRecord>> table;
    return table;
}
} // namespace

// Unknown major codes fall back to "IRP".
const char* MajorName(UCHAR major) {
    switch (major) {
    case IRP_MJ_CREATE:
        return "CREATE";
    case IRP_MJ_CLOSE:
        return "CLOSE";
    case IRP_MJ_READ:
        return "READ";
    case IRP_MJ_WRITE:
        return "WRITE";
    case IRP_MJ_DEVICE_CONTROL:
        return "DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return "INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_CLEANUP:
        return "CLEANUP";
    case IRP_MJ_POWER:
        return "POWER";
    case IRP_MJ_SYSTEM_CONTROL:
        return "SYSTEM_CONTROL";
    case IRP_MJ_PNP:
        return "PNP";
    default:
        return "IRP";
    }
}

// One process-wide mutex guards the IRP table, the IRP records, device reference counts, delete
// flags and attachment links. It is a plain std::mutex and not recursive, so code holding it must
// not call FindIrp, LiveIrps or the other functions here that lock it.
std::mutex& IrpMutex() {
    static std::mutex m;
    return m;
}

std::string IrpLabel(PIRP irp) {
    // The major code of the location in use, or of the first one the IRP was sent with.
    if (irp == nullptr) {
        return "IRP (null)";
    }
    // Before the first dispatch, CurrentLocation is StackCount + 1, so the last location, the
    // first one a sender fills, is used instead. With StackCount 3 and CurrentLocation 4, stack[2]
    // is read.
    int index = irp->CurrentLocation;
    if (index < 1 || index > irp->StackCount) {
        index = irp->StackCount;
    }
    // The stack locations sit directly after the IRP in the same block.
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    const IO_STACK_LOCATION& loc = stack[index - 1];
    return Format("IRP %p (%s minor 0x%02X)", static_cast<void*>(irp), MajorName(loc.MajorFunction),
                  loc.MinorFunction);
}

std::string RecordLabel(const IrpRecord& record) {
    // A record whose major is 0xFF is labelled by its address alone.
    if (record.major == 0xFF) {
        return Format("IRP %p", static_cast<void*>(record.irp));
    }
    return Format("IRP %p (%s minor 0x%02X)", static_cast<void*>(record.irp),
                  MajorName(record.major), record.minor);
}

// Returns null for an IRP that was never created here or was already deleted. This is how
// IoFreeIrp and IoReuseIrp detect a stale pointer.
std::shared_ptr<IrpRecord> FindIrp(PIRP irp) {
    std::lock_guard lock(IrpMutex());
    auto it = IrpTable().find(irp);
    return it == IrpTable().end() ? nullptr : it->second;
}

PIRP NewIrp(CHAR stackSize, IrpOrigin origin) {
    // A stack size below 1 is raised to 1, so every IRP has at least one location.
    if (stackSize < 1) {
        stackSize = 1;
    }
    size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    void* memory = std::calloc(1, bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* irp = new (memory) IRP{};
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stackSize;
    // Nothing is current yet: the current pointer is one past the last location, so the next
    // location is the last one. With stackSize 2, CurrentLocation is 3, the pointer is stack + 2
    // and IoGetNextIrpStackLocation gives stack[1].
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->ThreadListEntry);
    auto record = std::make_shared<IrpRecord>();
    record->irp = irp;
    record->origin = origin;
    // Records the driver current at allocation, which CheckLostIrps names when an allocated IRP is
    // never freed.
    record->owner = Current().driver;
    record->locations.resize(static_cast<size_t>(stackSize) + 2);
    // A raw pointer to the record. The table's shared_ptr keeps the record alive.
    irp->Ksim = reinterpret_cast<KsimIrpState*>(record.get());
    std::lock_guard lock(IrpMutex());
    IrpTable()[irp] = std::move(record);
    return irp;
}

void DeleteIrp(PIRP irp) {
    {
        std::lock_guard lock(IrpMutex());
        auto it = IrpTable().find(irp);
        if (it != IrpTable().end()) {
            // The record is marked and erased, so a later FindIrp returns null and a second
            // IoFreeIrp or IoReuseIrp is reported.
            it->second->freed = true;
            it->second->state = IrpState::Done;
            IrpTable().erase(it);
        }
    }
    irp->~IRP();
    // Freed IRPs rest a while before their memory goes back: a driver that completes one twice
    // is then reported by the verifier instead of corrupting the heap of the test.
    struct Quarantine {
        std::deque<void*> held;
        // Blocks still held at program exit are freed here.
        ~Quarantine() {
            for (void* p : held) {
                std::free(p);
            }
        }
    };
    static Quarantine quarantine;
    void* release = nullptr;
    {
        std::lock_guard lock(IrpMutex());
        quarantine.held.push_back(irp);
        // Up to 4096 blocks are held. Pushing the 4097th releases the oldest, and otherwise
        // release stays null, making the free below do nothing. The free happens outside the lock.
        if (quarantine.held.size() > 4096) {
            release = quarantine.held.front();
            quarantine.held.pop_front();
        }
    }
    std::free(release);
}

// Copies the records under the lock, so callers can iterate without holding it and lock per
// record.
std::vector<std::shared_ptr<IrpRecord>> LiveIrps() {
    std::lock_guard lock(IrpMutex());
    std::vector<std::shared_ptr<IrpRecord>> out;
    for (auto& [irp, record] : IrpTable()) {
        out.push_back(record);
    }
    return out;
}

void CheckLostIrps() {
    for (auto& record : LiveIrps()) {
        IrpState state;
        IrpOrigin origin;
        PDRIVER_OBJECT owner;
        {
            std::lock_guard lock(IrpMutex());
            state = record->state;
            origin = record->origin;
            owner = record->owner;
        }
        // In-driver or reclaimed IRPs count as never completed. Idle IRPs from IoAllocateIrp count
        // as never freed. Every other case is skipped and stays in the table.
        if (state == IrpState::InFlight || state == IrpState::Reclaimed ||
            state == IrpState::Completing) {
            Report(Check::LostIrp,
                   Format("%s was never completed (%s)", RecordLabel(*record).c_str(),
                          state == IrpState::Reclaimed ? "a completion routine kept it"
                                                       : "still pending in a driver"));
        } else if (origin == IrpOrigin::Allocated) {
            Report(Check::LostIrp,
                   Format("%s allocated by %s was never freed", RecordLabel(*record).c_str(),
                          DriverLabel(owner).c_str()));
        } else {
            continue;
        }
        // Reported once: the IRP no longer counts as live. Its memory is kept: a driver may
        // still point at it. Its MDLs go with it rather than being reported again.
        ForgetMdls(record->irp->MdlAddress);
        struct Lost {
            std::vector<PIRP> irps;
            // Runs at program exit and frees each kept IRP with its MDL chain, using free
            // directly.
            ~Lost() {
                for (PIRP irp : irps) {
                    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
                        PMDL next = mdl->Next;
                        std::free(mdl);
                        mdl = next;
                    }
                    std::free(irp);
                }
            }
        };
        static Lost lost;
        std::lock_guard lock(IrpMutex());
        IrpTable().erase(record->irp);
        lost.irps.push_back(record->irp);
    }
}

// The IRP must still be in the table. FindIrp's lock is released before the second lock is taken,
// so the two lock scopes do not overlap.
void SetTopCompletion(PIRP irp, TopCompletion top) {
    auto record = FindIrp(irp);
    std::lock_guard lock(IrpMutex());
    record->top = std::move(top);
}

} // namespace ksim::detail
// ---------------------------------------------------------------------------------------------
// IRPs.
PIRP NTAPI IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    // This call is allowed up to DISPATCH_LEVEL, unlike the device calls, which require
    // PASSIVE_LEVEL. A higher IRQL is reported and the allocation still proceeds. ChargeQuota is
    // ignored.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoAllocateIrp at IRQL %u", KeGetCurrentIrql()));
    }
    if (ShouldFail(Resource::Irp)) {
        return nullptr;
    }
    // The Allocated origin is what lets IoFreeIrp accept this IRP and lets CheckLostIrps report it
    // if it is never freed.
    return NewIrp(StackSize, IrpOrigin::Allocated);
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    auto record = FindIrp(Irp);
    // Also catches an IRP already freed, because DeleteIrp removes it from the table.
    if (record == nullptr) {
        Report(Check::IrpMisuse,
               Format("IoFreeIrp(%p): not a live IRP (freed twice?)", static_cast<void*>(Irp)));
        return;
    }
    {
        std::lock_guard lock(IrpMutex());
        // Freeing from its own completion routine (which then returns
        // STATUS_MORE_PROCESSING_REQUIRED) is the usual end of an IRP a driver allocated.
        const bool inRoutine = record->state == IrpState::Completing && record->completionDepth > 0;
        if (record->state == IrpState::InFlight ||
            (record->state == IrpState::Completing && !inRoutine)) {
            Report(Check::IrpMisuse,
                   Format("IoFreeIrp(%s) while it is still in a driver", IrpLabel(Irp).c_str()));
            return;
        }
        // IRPs built by the I/O manager are released by their own completion path, not by this
        // call.
        if (record->origin != IrpOrigin::Allocated) {
            Report(Check::IrpMisuse,
                   Format("IoFreeIrp(%s) on an IRP the I/O manager owns", IrpLabel(Irp).c_str()));
            return;
        }
    }
    // A set cancel routine is reported but the IRP is still freed.
    if (Irp->CancelRoutine != nullptr) {
        Report(Check::CompletedWithCancelRoutine,
               Format("IoFreeIrp(%s) with a cancel routine set", IrpLabel(Irp).c_str()));
    }
    DeleteIrp(Irp);
}

USHORT NTAPI IoSizeOfIrp(CHAR StackSize) {
    // Uses the same formula NewIrp allocates with. StackSize 0 gives sizeof(IRP) alone, and the
    // result is truncated to USHORT.
    return static_cast<USHORT>(sizeof(IRP) +
                               static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

// PacketSize is ignored. The block must already hold StackSize locations, because they are zeroed
// in place.
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CHAR StackSize) {
    (void)PacketSize;
    // The record link is saved and restored around the reconstruction, so a reinitialized IRP
    // keeps its table entry.
    KsimIrpState* keep = Irp->Ksim;
    Irp->~IRP();
    new (Irp) IRP{};
    std::memset(reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1), 0,
                static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
    Irp->Ksim = keep;
    Irp->Type = 6;
    Irp->Size = IoSizeOfIrp(StackSize);
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->ThreadListEntry);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    auto record = FindIrp(Irp);
    if (record == nullptr) {
        Report(Check::IrpMisuse, "IoReuseIrp on an IRP that is not live");
        return;
    }
    {
        std::lock_guard lock(IrpMutex());
        // Only an IRP outside a driver may be reused. It goes back to Idle before its fields are
        // reset.
        if (record->state == IrpState::InFlight || record->state == IrpState::Completing) {
            Report(Check::IrpMisuse,
                   Format("IoReuseIrp(%s) while it is still in a driver", IrpLabel(Irp).c_str()));
            return;
        }
        record->state = IrpState::Idle;
    }
    if (Irp->CancelRoutine != nullptr) {
        Report(Check::CompletedWithCancelRoutine,
               Format("IoReuseIrp(%s) with a cancel routine set", IrpLabel(Irp).c_str()));
    }
    CHAR stackSize = Irp->StackCount;
    IoInitializeIrp(Irp, Irp->Size, stackSize);
    // Set after IoInitializeIrp, because that call zeroes IoStatus.
    Irp->IoStatus.Status = Iostatus;
}

PIO_STACK_LOCATION NTAPI IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION NTAPI IoGetNextIrpStackLocation(PIRP Irp) {
    // Locations are used from the end of the array toward stack[0], so the next location is one
    // below the current one.
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

VOID NTAPI IoSkipCurrentIrpStackLocation(PIRP Irp) {
    // The check refuses when no location is current (CurrentLocation at StackCount + 1). Otherwise
    // the current location moves up one, so the next driver reuses the caller's location. With
    // StackCount 2 and CurrentLocation 2, the result is 3.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Report(Check::StackOverflow,
               Format("IoSkipCurrentIrpStackLocation(%s) above the top location",
                      IrpLabel(Irp).c_str()));
        return;
    }
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

VOID NTAPI IoSetNextIrpStackLocation(PIRP Irp) {
    // Location 1 is the lowest, so there is nothing below it to move to.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow, Format("IoSetNextIrpStackLocation(%s) past the last location",
                                            IrpLabel(Irp).c_str()));
        return;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow, Format("IoCopyCurrentIrpStackLocationToNext(%s): no next "
                                            "location",
                                            IrpLabel(Irp).c_str()));
        return;
    }
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies only the fields laid out before CompletionRoutine, so the caller's routine and
    // context are not passed down. Clearing Control drops the copied pending and invoke flags.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

// The routine goes on the next location, so it runs when the lower driver completes the IRP.
// Control is rebuilt from the three flags, replacing any earlier value.
VOID NTAPI IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
    if (Irp->CurrentLocation <= 1) {
        Report(Check::StackOverflow,
               Format("IoSetCompletionRoutine(%s): no next location", IrpLabel(Irp).c_str()));
        return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (InvokeOnCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

VOID NTAPI IoMarkIrpPending(PIRP Irp) {
    // Before the first dispatch there is no current location to mark.
    if (Irp->CurrentLocation > Irp->StackCount) {
        Report(Check::IrpMisuse,
               Format("IoMarkIrpPending(%s) with no current location", IrpLabel(Irp).c_str()));
        return;
    }
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
