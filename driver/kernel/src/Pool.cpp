// Pool: tagged, attributed to the driver that allocates, checked when freed and at unload.
#include "Internal.h"

#include <cstdlib>

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// Pool.
namespace {
// Records one live block: its pool type, the size asked for, its tag and the driver current at
// allocation, which CheckPoolAtUnload uses to attribute leaks.
struct PoolBlock {
    POOL_TYPE type;
    SIZE_T bytes;
    ULONG tag;
    PDRIVER_OBJECT owner;
};
std::mutex g_poolMutex;
std::map<PVOID, PoolBlock> g_pool;

// The tag's bytes are read from the low byte up. Any byte outside printable ASCII shows as '.', so
// a report always prints four characters.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}
} // namespace

PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool counted) {
    // Bit 0 of the pool type is what marks the block as paged, both here and in PoolFree.
    const bool paged = (type & 1) != 0;
    if (paged && Irql() > APC_LEVEL) {
        Report(Check::IrqlTooHigh,
               Format("paged pool allocation (tag '%s') at IRQL %u", TagText(tag).c_str(), Irql()));
    }
    if (Irql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("pool allocation at IRQL %u", Irql()));
    }
    // Each check only reports; the allocation still goes ahead.
    if (tag == 0) {
        Report(Check::PoolMisuse, "pool allocation with a zero tag");
    }
    // When counted is false, fault injection is skipped and the allocation never fails on purpose.
    if (counted && ShouldFail(Resource::Pool)) {
        return nullptr;
    }
    // Fresh pool is not zeroed: a pattern makes reliance on zeroes visible.
    PVOID p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        return nullptr;
    }
    std::memset(p, 0xCD, bytes);
    std::lock_guard lock(g_poolMutex);
    g_pool[p] = PoolBlock{type, bytes, tag, Current().driver};
    return p;
}

void PoolFree(PVOID p, const ULONG* tag) {
    if (p == nullptr) {
        Report(Check::PoolMisuse, "ExFreePool(NULL)");
        return;
    }
    PoolBlock block{};
    {
        std::lock_guard lock(g_poolMutex);
        auto it = g_pool.find(p);
        if (it == g_pool.end()) {
            Report(Check::PoolMisuse,
                   Format("freeing %p, which is not an allocated pool block (double free?)", p));
            return;
        }
        block = it->second;
        // A tag mismatch is reported, but the block is still freed.
        if (tag != nullptr && *tag != block.tag) {
            Report(Check::PoolMisuse, Format("ExFreePoolWithTag(%p, '%s') on a block tagged '%s'",
                                             p, TagText(*tag).c_str(), TagText(block.tag).c_str()));
        }
        g_pool.erase(it);
    }
    // This check needs the recorded type, so it runs after the lookup.
    if ((block.type & 1) != 0 && Irql() > APC_LEVEL) {
        Report(Check::IrqlTooHigh, Format("paged pool freed at IRQL %u", Irql()));
    }
    // Freed memory is overwritten before release, so a read through a stale pointer sees the fill
    // rather than old data.
    std::memset(p, 0xDD, block.bytes);
    std::free(p);
}

// Each block owned by the driver is freed and dropped from tracking, and one report is made per
// tag. Two leaked blocks of 16 and 32 bytes under one tag give a single report of 2 blocks and 48
// bytes.
void CheckPoolAtUnload(PDRIVER_OBJECT driver) {
    std::map<ULONG, std::pair<unsigned, SIZE_T>> byTag;
    {
        std::lock_guard lock(g_poolMutex);
        for (auto it = g_pool.begin(); it != g_pool.end();) {
            if (it->second.owner == driver) {
                auto& entry = byTag[it->second.tag];
                ++entry.first;
                entry.second += it->second.bytes;
                std::free(it->first);
                it = g_pool.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [tag, entry] : byTag) {
        Report(Check::PoolLeak,
               Format("%s unloaded with %u pool block(s), %zu bytes, left under tag '%s'",
                      DriverLabel(driver).c_str(), entry.first, entry.second,
                      TagText(tag).c_str()));
    }
}

void ResetPool() {
    // Blocks of earlier tests stay allocated but no longer belong to any driver.
    std::lock_guard lock(g_poolMutex);
    for (auto& [p, block] : g_pool) {
        block.owner = nullptr;
    }
}

} // namespace ksim::detail

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Pool routines.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return PoolAllocate(PoolType, NumberOfBytes, Tag, true);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    // The fixed tag keeps the zero-tag check from firing for ExAllocatePool.
    return PoolAllocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */, true);
}

VOID NTAPI ExFreePool(PVOID P) {
    PoolFree(P, nullptr);
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    // Passing the tag makes PoolFree compare it with the tag the block was allocated with.
    PoolFree(P, &Tag);
}
