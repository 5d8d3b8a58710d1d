// MDLs: allocation, partial MDLs, locking and mapping, and the check for lost ones.
#include "Internal.h"

#include <cstdlib>

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// MDLs.
namespace {
// The mutex guards g_mdls, the set of every MDL returned by IoAllocateMdl that has not yet been
// freed, forgotten or swept by CheckMdls. IoFreeMdl uses it to catch double frees, and CheckMdls
// uses it to find MDLs still allocated.
std::mutex g_mdlMutex;
std::set<PMDL> g_mdls;

// Gives how many PFN entries fit after the MDL header in its allocation. For an MDL allocated for
// 3 pages, Size is sizeof(MDL) + 3 * sizeof(PFN_NUMBER), so the result is 3. IoBuildPartialMdl
// uses it to refuse ranges that span more pages than the target can describe.
ULONG MdlCapacity(PMDL mdl) {
    return static_cast<ULONG>((static_cast<size_t>(mdl->Size) - sizeof(MDL)) / sizeof(PFN_NUMBER));
}
} // namespace

// The block is sized by the pages the buffer spans and zeroed by calloc. It is registered for leak
// and double-free checks and optionally hung on the IRP. ChargeQuota is ignored.
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                         BOOLEAN ChargeQuota, PIRP Irp) {
    (void)ChargeQuota;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoAllocateMdl at IRQL %u", KeGetCurrentIrql()));
    }
    // Injected failure returns NULL exactly as a failed allocation would, so callers must handle
    // it.
    if (ShouldFail(Resource::Mdl)) {
        return nullptr;
    }
    // Partial pages at both ends count. With 4096-byte pages, a buffer at page offset 0xFF0 with
    // Length 0x20 ends at 0x1010, so it spans 2 pages.
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    size_t bytes = sizeof(MDL) + static_cast<size_t>(pages) * sizeof(PFN_NUMBER);
    if (bytes > 0x7FFF) {
        return nullptr; // an MDL describes at most what its SHORT size can hold
    }
    auto* mdl = static_cast<PMDL>(std::calloc(1, bytes));
    if (mdl == nullptr) {
        return nullptr;
    }
    mdl->Size = static_cast<SHORT>(bytes);
    // The new MDL is neither locked nor mapped. It needs MmProbeAndLockPages or
    // MmBuildMdlForNonPagedPool before mapping, or the mapping routines report it.
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    {
        // Registered before it is linked to the IRP, so a chain freed through the IRP can find
        // every member in the set.
        std::lock_guard lock(g_mdlMutex);
        g_mdls.insert(mdl);
    }
    if (Irp != nullptr) {
        // The MDL becomes the primary one when SecondaryBuffer is false or the IRP has none yet.
        // Replacing an existing primary is reported but still done, and the old MDL stays tracked
        // until freed.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            if (Irp->MdlAddress != nullptr) {
                Report(Check::MdlMisuse, "IoAllocateMdl: the IRP already has a primary MDL");
            }
            Irp->MdlAddress = mdl;
        } else {
            // A secondary buffer goes at the end of the Next chain, after every MDL already there.
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

// An MDL that is not in the set is reported and not passed to free, so a second IoFreeMdl never
// frees the memory twice. The MDL is not unlinked from any IRP chain here.
VOID NTAPI IoFreeMdl(PMDL Mdl) {
    {
        std::lock_guard lock(g_mdlMutex);
        if (g_mdls.erase(Mdl) == 0) {
            Report(Check::MdlMisuse, Format("IoFreeMdl(%p): not an allocated MDL (freed twice?)",
                                            static_cast<void*>(Mdl)));
            return;
        }
    }
    // The memory is released after the lock is dropped. The set no longer refers to it by then.
    std::free(Mdl);
}

// The address may equal the source's end. With Length 0 this yields an empty partial MDL, since
// available is then 0.
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto* sourceStart = static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
    auto* address = static_cast<PUCHAR>(VirtualAddress);
    if (address < sourceStart || address > sourceStart + SourceMdl->ByteCount) {
        Report(Check::MdlMisuse, "IoBuildPartialMdl: the address lies outside the source MDL");
        return;
    }
    // The bytes left in the source from the address onward. A source of 0x3000 bytes with the
    // address 0x1000 past its start leaves 0x2000, and Length 0 takes all of it.
    ULONG available = static_cast<ULONG>(sourceStart + SourceMdl->ByteCount - address);
    if (Length == 0) {
        Length = available;
    }
    if (Length > available) {
        Report(Check::MdlMisuse, Format("IoBuildPartialMdl: %u bytes requested, %u left in the "
                                        "source MDL",
                                        Length, available));
        return;
    }
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    // The check compares against the target's allocated PFN capacity, not the source's. A target
    // sized for 1 page cannot describe a 2-page range.
    if (pages > MdlCapacity(TargetMdl)) {
        Report(Check::MdlMisuse,
               Format("IoBuildPartialMdl: the target MDL holds %u pages, the range spans %u",
                      MdlCapacity(TargetMdl), pages));
        return;
    }
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    // Of the target's earlier flags only MDL_ALLOCATED_FIXED_SIZE survives. Locked or mapped bits
    // from a previous use are dropped, and the MDL is marked partial.
    SHORT keep = static_cast<SHORT>(TargetMdl->MdlFlags & MDL_ALLOCATED_FIXED_SIZE);
    TargetMdl->MdlFlags = static_cast<SHORT>(keep | MDL_PARTIAL);
    // If the parent already has a system address, the partial MDL points the same distance into
    // it: parent mapping M and an address 0x1000 past the parent's start give M + 0x1000.
    // MDL_PARENT_MAPPED_SYSTEM_VA then makes the mapping routines return that address without
    // remapping.
    if ((SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        TargetMdl->MdlFlags |= MDL_PARENT_MAPPED_SYSTEM_VA;
        TargetMdl->MappedSystemVa =
            static_cast<PUCHAR>(SourceMdl->MappedSystemVa) + (address - sourceStart);
    } else {
        TargetMdl->MappedSystemVa = nullptr;
    }
    // The check comes after the target is built, so the partial MDL is usable even when this is
    // reported. A partial source counts as locked.
    if ((SourceMdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) ==
        0) {
        Report(Check::MdlMisuse, "IoBuildPartialMdl from an MDL whose pages are not locked");
    }
}

// Nonpaged pool needs no locking, so its system address is simply its virtual address. The source
// flag also satisfies the lock checks of the partial-MDL and mapping routines.
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                               LOCK_OPERATION Operation) {
    (void)AccessMode;
    (void)Operation;
    // No pages are probed; AccessMode and Operation are ignored, and only the flag records that
    // the pages are locked.
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        Report(Check::MdlMisuse, "MmUnlockPages on an MDL whose pages are not locked");
    }
    // The flags are cleared even after a report. Clearing the mapped bit makes a later map call go
    // through the full path again.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

// The mapping is identity: the system address is the MDL's virtual address. Failures come only
// from fault injection.
PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    (void)AccessMode;
    (void)CacheType;
    (void)BaseAddress;
    (void)Priority;
    PMDL mdl = MemoryDescriptorList;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("mapping an MDL at IRQL %u", KeGetCurrentIrql()));
    }
    // MDL_PARTIAL_HAS_BEEN_MAPPED is not in this mask. A partial MDL mapped through here is mapped
    // again on each call, while MmGetSystemAddressForMdlSafe returns its stored address.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL |
                          MDL_PARENT_MAPPED_SYSTEM_VA)) != 0) {
        return mdl->MappedSystemVa;
    }
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL)) == 0) {
        Report(Check::MdlMisuse, "mapping an MDL whose pages are not locked");
    }
    if (ShouldFail(Resource::Mapping)) {
        // A failure is acceptable only when the MDL carries MDL_MAPPING_CAN_FAIL or the caller
        // passed BugCheckOnFailure as zero. Otherwise it is reported, yet NULL is still returned.
        const bool mayFail = (mdl->MdlFlags & MDL_MAPPING_CAN_FAIL) != 0 || BugCheckOnFailure == 0;
        if (!mayFail) {
            Report(Check::MdlMisuse, "MmMapLockedPages failed without MDL_MAPPING_CAN_FAIL: the "
                                     "system would have stopped");
        }
        return nullptr;
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    // A partial MDL records its own mapping with MDL_PARTIAL_HAS_BEEN_MAPPED, which
    // MmPrepareMdlForReuse clears before the MDL is built again.
    mdl->MdlFlags |=
        (mdl->MdlFlags & MDL_PARTIAL) ? MDL_PARTIAL_HAS_BEEN_MAPPED : MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    // The old routine stops the system on failure unless the MDL says the mapping may fail.
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        NormalPagePriority);
}

// Passing BugCheckOnFailure as FALSE means an injected failure here returns NULL without a report.
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL |
                          MDL_PARENT_MAPPED_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED)) != 0) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    (void)BaseAddress;
    // MappedSystemVa is left as it was; only the flags show that the MDL is unmapped.
    MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

VOID NTAPI MmPrepareMdlForReuse(PMDL Mdl) {
    // Only a partial MDL that was mapped is touched. Its mapped flag and address are cleared so
    // the next IoBuildPartialMdl starts clean.
    if ((Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) != 0) {
        Mdl->MdlFlags &= ~MDL_PARTIAL_HAS_BEEN_MAPPED;
        Mdl->MappedSystemVa = nullptr;
    }
}

namespace ksim::detail {
// Walks the chain through Next and drops each MDL from tracking without freeing it. It stops at
// the first MDL that is not tracked, so MDLs after it stay in the set.
void ForgetMdls(PMDL chain) {
    std::lock_guard lock(g_mdlMutex);
    for (PMDL mdl = chain; mdl != nullptr; mdl = mdl->Next) {
        if (g_mdls.erase(mdl) == 0) {
            break;
        }
    }
}

// MDLs still allocated when a test ends.
void CheckMdls() {
    // Each MDL left is counted in one report under Check::LostIrp, then freed. The set is cleared,
    // so the next test starts with none.
    std::lock_guard lock(g_mdlMutex);
    if (!g_mdls.empty()) {
        Report(Check::LostIrp, Format("%zu MDL(s) were never freed with IoFreeMdl", g_mdls.size()));
        for (PMDL mdl : g_mdls) {
            std::free(mdl);
        }
        g_mdls.clear();
    }
}
} // namespace ksim::detail
