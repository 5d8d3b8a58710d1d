// The user-mode kernel's WDM surface: the types, constants and routines the driver sources call,
// under their Windows names, so the same source builds here and against the DDK. Only what the
// driver needs is declared; the semantics live in driver/kernel/src.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

// ---------------------------------------------------------------------------------------------
// Calling conventions and annotations: meaningless in a user-mode 64-bit build.
#define NTAPI
#define DDKAPI
#define NTSYSAPI
#define FASTCALL
#define DECLSPEC_IMPORT
#define DECLSPEC_EXPORT
// Expands to plain inline. That allows one definition per translation unit but does not force the
// compiler to inline.
#define FORCEINLINE inline
// Gives the declaration C linkage, so the name is not mangled and matches symbols declared the
// same way in other translation units.
#define EXTERN_C extern "C"
#define IN
#define OUT
#define OPTIONAL
#define UNALIGNED
#define POINTER_ALIGNMENT
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _Use_decl_annotations_
// The IRQL, function-class and dispatch-type annotations accept an argument only so that annotated
// call sites compile. The argument is discarded.
#define _IRQL_requires_max_(x)
#define _IRQL_requires_(x)
#define _Function_class_(x)
#define _Dispatch_type_(x)
// Casting to void counts as a use of the parameter, which silences unused-parameter warnings
// without generating any code.
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// ---------------------------------------------------------------------------------------------
// Base types: the Windows LLP64 widths, whatever the host's long is.
typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
// LONG and ULONG are fixed at 32 bits through int32_t and uint32_t rather than long. NTSTATUS, and
// every structure field declared LONG or ULONG, inherit that fixed width.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int32_t INT;
typedef uint32_t UINT;
// BOOLEAN is one byte and TRUE is 1. Comparing a BOOLEAN with TRUE matches only the value 1, even
// though any nonzero value tests true in a condition.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef UCHAR BYTE;
typedef USHORT WORD;
typedef ULONG DWORD;
// WCHAR takes the host's wchar_t width. Byte counts in UNICODE_STRING are therefore multiples of
// sizeof(WCHAR) on this host, not of a fixed two.
typedef wchar_t WCHAR;
// ULONG_PTR and LONG_PTR follow the pointer width, so the address arithmetic in the macros below
// never truncates a pointer.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef ULONG_PTR* PULONG_PTR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
// HANDLE is an untyped pointer. Registry key handles from IoOpenDeviceRegistryKey travel through
// it and are given back to ZwClose.
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef ULONG_PTR PFN_NUMBER;
typedef PFN_NUMBER* PPFN_NUMBER;
typedef LONG KPRIORITY;
// The process and thread structures are only declared, never defined. Driver code can hold and
// pass these pointers but cannot dereference them.
typedef struct _ETHREAD* PETHREAD;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _KTHREAD* PKTHREAD;

#define TRUE 1
#define FALSE 0
#ifndef NULL
// Takes effect only when no standard header has already defined NULL; otherwise the host's own
// definition stays in force.
#define NULL nullptr
#endif

// LowPart and HighPart overlay QuadPart, so on a little-endian host they are its low and high 32
// bits. A one-second relative timeout, QuadPart -10000000, reads as HighPart -1 and LowPart
// 0xFF676980.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
// PHYSICAL_ADDRESS is the same 64-bit union. Resource descriptors carry addresses either in
// QuadPart or in its two halves.
typedef LARGE_INTEGER PHYSICAL_ADDRESS;

// The four fields total 16 bytes with no padding between them. That is what lets IsEqualGUID
// compare two GUIDs with a single memcmp.
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
// Expands to an inline constexpr variable. A header can therefore define the same GUID in many
// translation units without duplicate-symbol errors, and the value is usable in constant
// expressions.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                               \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
// Compares all 16 bytes in one call, so two GUIDs are equal only when every field matches. The
// result is a C++ bool, not a BOOLEAN.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Casts offsetof to LONG so the offset can be added to LONG lengths in size computations. For
// example, FIELD_OFFSET(DEVICE_RELATIONS, Objects) is 8 on a 64-bit host.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Recovers the enclosing record from a pointer to one of its members by subtracting that member's
// offset. A LIST_ENTRY at 0x1010 embedded at offset 0x10 yields the record at 0x1000. Nothing
// checks that the address really lies inside such a record.
#define CONTAINING_RECORD(address, type, field)                                                    \
    (reinterpret_cast<type*>(reinterpret_cast<ULONG_PTR>(address) - offsetof(type, field)))
// True exactly when an optional pointer argument was supplied, that is, when it is not NULL.
#define ARGUMENT_PRESENT(p) ((p) != NULL)
// Clears the low bits of the length, so alignment must be a power of two. For example,
// ALIGN_DOWN_BY(13, 8) is 8 and ALIGN_DOWN_BY(16, 8) stays 16.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment)-1))
// Adds alignment minus one before rounding down. ALIGN_UP_BY(5, 8) is 8, ALIGN_UP_BY(8, 8) stays 8
// and ALIGN_UP_BY(0, 8) is 0. A length within alignment of the top of ULONG_PTR wraps around to a
// small value.
#define ALIGN_UP_BY(length, alignment)                                                             \
    (ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment)-1), alignment))

// ---------------------------------------------------------------------------------------------
// Status codes.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// Severity lives in the top two bits. Shifting right by 30 gives 1 for 0x40000000 (information), 2
// for 0x80000005 (warning) and 3 for 0xC0000001 (error). NT_SUCCESS above tests only the sign, so
// every warning counts as a failure.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// STATUS_SUCCESS and STATUS_WAIT_0 share the value 0. Every code from here through
// STATUS_OBJECT_NAME_EXISTS is nonnegative and passes NT_SUCCESS, STATUS_PENDING and
// STATUS_TIMEOUT included. A timed-out wait must therefore be compared against STATUS_TIMEOUT
// explicitly.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_REPARSE ((NTSTATUS)0x00000104L)
#define STATUS_MORE_ENTRIES ((NTSTATUS)0x00000105L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
// The 0x8 prefix makes these three warnings. They are negative as LONG, so NT_SUCCESS rejects
// them, yet NT_ERROR is false for them as well.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
// Every code from here to the end of the list has severity 3, so both NT_ERROR and the negation of
// NT_SUCCESS hold for it.
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_POWER_FAILURE ((NTSTATUS)0xC000009EL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)

// ---------------------------------------------------------------------------------------------
// Lists.
typedef struct _LIST_ENTRY {
    // Flink points to the next entry and Blink to the previous one. The list is circular through a
    // head entry that carries no data, so an empty list has both pointers of the head pointing at
    // the head itself.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// A singly linked entry with only a forward pointer; this header declares no helper routines for
// it.
typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// A head that points at itself is the empty state. IsListEmpty tests for it, and every insert and
// remove below relies on it. A head left uninitialized makes those routines follow garbage
// pointers.
inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
// Reads only the head's forward pointer, so the test is constant time and never walks the list.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
// Unlinks the entry by joining its two neighbours. The entry's own Flink and Blink are left
// unchanged and still point into the list. Returns TRUE when both neighbours are the same node,
// which happens when the removed entry was the only one and both are now the head.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// Takes the first entry after the head. On an empty list Flink is the head itself, so the head is
// returned and the list stays empty; check IsListEmpty before calling.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// Mirror image of RemoveHeadList, working through Blink. On an empty list it likewise returns the
// head.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// Links the entry between the current last entry and the head. Paired with RemoveHeadList this
// gives first-in, first-out order. The entry must not already be on a list, because its old
// neighbours are not updated.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
// Links the entry directly after the head. Paired with RemoveHeadList this gives last-in,
// first-out order. The same rule applies: the entry must not already be on a list.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// ---------------------------------------------------------------------------------------------
// Memory and strings.
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
// RtlFillMemory takes the length before the fill byte, the reverse of memset. The macro swaps the
// two into memset's order.
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
// RtlCopyMemory maps to memcpy, so its two regions must not overlap. Overlapping copies must use
// RtlMoveMemory, which maps to memmove.
#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
// RtlEqualMemory yields a bool. RtlCompareMemory below is declared to return a SIZE_T rather than
// memcmp's signed ordering, so the two are not interchangeable.
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// Text here is counted, not NUL-terminated. Buffer holds Length bytes of characters within room
// for MaximumLength bytes, so the character count is Length divided by sizeof(WCHAR).
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminating NUL
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// The same counted layout for 8-bit text. Because each CHAR is one byte, Length equals the number
// of characters.
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const ANSI_STRING* PCANSI_STRING;

// Works only on a string literal or array, since sizeof of a pointer would give the pointer's
// size. For L"ab", Length covers two characters and MaximumLength one more for the terminating
// NUL. The cast drops const, so Buffer must never be written through.
#define RTL_CONSTANT_STRING(s)                                                                     \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive);
// Converts to 8-bit text; with AllocateDestinationString the buffer comes from pool and is
// released with RtlFreeAnsiString.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                            PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                            PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString);
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSTATUS NTAPI RtlStringFromGUID(const GUID& Guid, PUNICODE_STRING GuidString);

// The format attribute lets GCC and Clang check the arguments against the printf-style format
// string at compile time.
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
// KdPrint takes its entire argument list as one parenthesized argument, so calls need double
// parentheses, as in KdPrint(("count %u\n", n)).
#define KdPrint(args) DbgPrint args
// The expression is evaluated exactly once, and no build setting disables the check. Side effects
// inside ASSERT therefore always run. On failure, the expression text, file and line are passed to
// KsimAssertFailed.
#define ASSERT(exp) ((exp) ? (void)0 : KsimAssertFailed(#exp, __FILE__, __LINE__))
void KsimAssertFailed(const char* expression, const char* file, int line);

// ---------------------------------------------------------------------------------------------
// Interlocked operations: sequentially consistent, as on the x86 kernel.
inline LONG InterlockedIncrement(LONG volatile* p) {
    // Returns the value after the addition. The const_cast only strips volatile so the GCC
    // builtins accept the pointer; the access itself is atomic.
    return __atomic_add_fetch(const_cast<LONG*>(p), 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
    return __atomic_sub_fetch(const_cast<LONG*>(p), 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
    return __atomic_exchange_n(const_cast<LONG*>(p), v, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition. InterlockedIncrement and InterlockedDecrement, by
// contrast, return the value after the change.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
    return __atomic_fetch_add(const_cast<LONG*>(p), v, __ATOMIC_SEQ_CST);
}
// On failure the builtin writes the current value into comparand; on success it leaves comparand
// untouched. Returning comparand therefore always yields the initial value, and a caller detects
// success by comparing it with the comparand it passed.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(const_cast<LONG*>(p), &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
// InterlockedOr, and InterlockedAnd below, return the value held before the bit operation, not the
// result.
inline LONG InterlockedOr(LONG volatile* p, LONG v) {
    return __atomic_fetch_or(const_cast<LONG*>(p), v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) {
    return __atomic_fetch_and(const_cast<LONG*>(p), v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(const_cast<PVOID*>(p), v, __ATOMIC_SEQ_CST);
}
// Pointer form of the compare-exchange above, with the same return of the initial value.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(const_cast<PVOID*>(p), &comparand, exchange, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Typed pointer fields (PIRP volatile* and the like) go through the PVOID form.
template <typename T>
inline T* InterlockedExchangePointer(T* volatile* p, std::type_identity_t<T*> v) {
    // A PIRP volatile* does not convert to PVOID volatile*, so typed pointer fields cannot reach
    // the PVOID overloads. This template handles them and returns the previous pointer with its
    // own type.
    return __atomic_exchange_n(const_cast<T**>(p), v, __ATOMIC_SEQ_CST);
}
// std::type_identity_t keeps exchange and comparand out of template deduction, so T is deduced
// from p alone. NULL or a derived-class pointer then converts to T* instead of causing a deduction
// conflict.
template <typename T>
inline T* InterlockedCompareExchangePointer(T* volatile* p, std::type_identity_t<T*> exchange,
                                            std::type_identity_t<T*> comparand) {
    __atomic_compare_exchange_n(const_cast<T**>(p), &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // Like the PVOID form, returns the initial pointer. The exchange succeeded exactly when this
    // equals the comparand passed in.
    return comparand;
}

// A BOOLEAN field that other threads change without a lock (Irp->Cancel): it reads and writes
// like a BOOLEAN but is atomic, so a driver's unlocked check is well defined here as on x86.
class KsimAtomicBoolean {
public:
    // A default-constructed flag starts as FALSE through the member initializer.
    KsimAtomicBoolean() = default;
    // Copying is deleted. That also makes any structure holding one, such as IRP, neither
    // copy-constructible nor copy-assignable.
    KsimAtomicBoolean(const KsimAtomicBoolean&) = delete;
    // Assignment from a BOOLEAN stores with sequential consistency and returns the object, so
    // driver statements such as Irp->Cancel = TRUE compile unchanged.
    KsimAtomicBoolean& operator=(BOOLEAN v) {
        value_.store(v, std::memory_order_seq_cst);
        return *this;
    }
    // The conversion loads with sequential consistency, so a test like if (Irp->Cancel) sees the
    // latest stored value.
    operator BOOLEAN() const { return value_.load(std::memory_order_seq_cst); }

private:
    std::atomic<BOOLEAN> value_{FALSE};
};

// ---------------------------------------------------------------------------------------------
// IRQL, spin locks, events, waits.
#define PASSIVE_LEVEL 0
// PASSIVE_LEVEL and LOW_LEVEL share the value 0. A larger number means a higher level, up to
// HIGH_LEVEL at 31.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

// These are KPROCESSOR_MODE values for the WaitMode and AccessMode parameters below.
#define KernelMode 0
#define UserMode 1

KIRQL NTAPI KeGetCurrentIrql();
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID NTAPI KeLowerIrql(KIRQL NewIrql);
KIRQL NTAPI KeRaiseIrqlToDpcLevel();

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// OldIrql is an output parameter. KeReleaseSpinLock takes an IRQL back as NewIrql. The AtDpcLevel
// pair has no IRQL parameter at all.
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

VOID NTAPI KeEnterCriticalRegion();
VOID NTAPI KeLeaveCriticalRegion();

// Checks that pageable code runs at or below APC_LEVEL.
void KsimPagedCode(const char* file, int line);
#define PAGED_CODE() KsimPagedCode(__FILE__, __LINE__)

typedef struct _DISPATCHER_HEADER {
    UCHAR Type; // the event type
    UCHAR Initialized;
    UCHAR Reserved[2];
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

// Because the header is the first member, a PRKEVENT and a pointer to its DISPATCHER_HEADER hold
// the same address.
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
// The first four values count up from 0, while UserRequest is fixed at 6, so the values 4 and 5
// have no name here.
typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    UserRequest = 6
} KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

// Priority boosts for the Increment parameter of KeSetEvent and the PriorityBoost parameter of
// IoCompleteRequest.
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define EVENT_INCREMENT 1

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID NTAPI KeClearEvent(PRKEVENT Event);
LONG NTAPI KeResetEvent(PRKEVENT Event);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);
// Timeout: NULL waits for ever, negative is relative in 100 ns units, zero only polls.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval);
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);
VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG NTAPI KeQueryInterruptTime();

// ---------------------------------------------------------------------------------------------
// Pool.
typedef enum _POOL_TYPE {
    // The values are explicit and sparse, with NonPagedPoolNx at 512, so a pool type cannot index
    // a small table.
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID NTAPI ExFreePool(PVOID P);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

// PAGE_SHIFT is the base-2 logarithm of PAGE_SIZE, so shifting an address or size right by it
// divides by the page size.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// BYTE_OFFSET keeps the low 12 bits and PAGE_ALIGN clears them. For address 0x12345 they give
// 0x345 and 0x12000.
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Counts the pages a range touches, including the range's offset within its first page. An address
// at offset 0xFFF with Size 2 gives (0xFFF + 2 + 0xFFF) >> 12 = 2, although only two bytes are
// covered.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                   \
    ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
// Rounds a byte count up to whole pages: 0 gives 0, both 1 and 0x1000 give 1, and 0x1001 gives 2.
#define BYTES_TO_PAGES(Size) ((ULONG)(((ULONG_PTR)(Size) + PAGE_SIZE - 1) >> PAGE_SHIFT))

// ---------------------------------------------------------------------------------------------
// Forward declarations of the I/O objects.
typedef struct _IRP IRP, *PIRP;
// These incomplete typedefs let the routine types and structures below refer to one another before
// their definitions appear.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;
typedef struct _MDL MDL, *PMDL;
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;

// Status and Pointer share storage, so writing Status sets only the first four of the union's
// bytes. Information is a separate pointer-sized field.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// ---------------------------------------------------------------------------------------------
// Routine types.
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// DRIVER_INITIALIZE and the similar names below are function types, not pointer types. A routine
// can be declared as DRIVER_DISPATCH MyDispatch; to take that exact signature. The P-prefixed
// typedefs are the pointers stored in the object tables.
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject,
                                         PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID NTAPI DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID NTAPI IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef VOID NTAPI WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;

// ---------------------------------------------------------------------------------------------
// Power.
typedef enum _SYSTEM_POWER_STATE {
    // PowerSystemMaximum, 7, is one past PowerSystemShutdown. It sizes
    // DEVICE_CAPABILITIES.DeviceState, giving each system state from 0 through 6 its own slot.
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

// PowerDeviceD0 follows Unspecified at 0, so D0 through D3 are 1 through 4 and PowerDeviceMaximum
// is 5.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// Both members are enums held in the same storage. A POWER_STATE_TYPE carried alongside it tells
// which member a given value holds.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION,
    *PPOWER_ACTION;

typedef VOID NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP* Irp);
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State);

// ---------------------------------------------------------------------------------------------
// Plug and Play.
typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    // Eighteen one-bit flags plus the 14 reserved bits fill exactly one 32-bit ULONG between
    // Version and Address.
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE, holding one DEVICE_POWER_STATE for each system state.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE;

// Objects is declared with one element but describes a tail of Count pointers. A buffer for it
// takes FIELD_OFFSET(DEVICE_RELATIONS, Objects) plus Count pointers, for example 8 + 3 * 8 = 32
// bytes for three devices on a 64-bit host.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID,
    BusQueryHardwareIDs,
    BusQueryCompatibleIDs,
    BusQueryInstanceID,
    BusQueryDeviceSerialNumber,
    BusQueryContainerID
} BUS_QUERY_ID_TYPE;

// PNP_DEVICE_STATE is a bit mask. The flags below are distinct powers of two and combine with OR.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// Internal and Isa count up from 0 after the explicit -1, and PCIBus is set to 5.
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal,
    Isa,
    PCIBus = 5
} INTERFACE_TYPE;

// The CmResourceType values select which member of a descriptor's u union is meaningful.
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5

// Type holds one of the CmResourceType values. Generic, Port and Memory share a single layout, so
// for port and memory descriptors Start and Length can be read through Generic.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

// PartialDescriptors declares one element of a tail of Count descriptors. sizeof the list already
// includes one descriptor, even when Count is 0.
typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

// Each full descriptor embeds a variable-length partial list. Once List[0] holds more than one
// partial descriptor, List[1] no longer sits where plain indexing puts it.
typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// ---------------------------------------------------------------------------------------------
// Major and minor function codes, stack location control bits.
#define IRP_MJ_CREATE 0x00
// Major codes index DRIVER_OBJECT.MajorFunction, which has IRP_MJ_MAXIMUM_FUNCTION + 1 = 28 slots
// for 0x00 through 0x1b. Codes not named here, such as 0x01, still have slots.
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// These minor codes are meaningful only under IRP_MJ_PNP, and 0x0E has no name. The power minors
// below reuse 0x00 to 0x03, so a minor code can only be interpreted together with its major code.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Distinct single bits that combine with OR.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// ---------------------------------------------------------------------------------------------
// Device types, control codes, device object flags.
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SMARTCARD 0x00000031
// FILE_DEVICE_USB has the same value as FILE_DEVICE_UNKNOWN, so the two cannot be told apart by
// device type.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a

// The method values fit in the two low bits of a control code, which is where CTL_CODE places
// them.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Packs the device type into bits 16 to 31, access into 14 to 15, the function into 2 to 13 and
// the method into 0 to 1. Device 0x22, function 0x800, METHOD_BUFFERED and FILE_ANY_ACCESS give
// 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// For control code 0x222002, METHOD_FROM_CTL_CODE gives 2, which is METHOD_OUT_DIRECT.
// DEVICE_TYPE_FROM_CTL_CODE gives 0x22 for the same code.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode)&3))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)

// Characteristics bits, matching the DeviceCharacteristics parameter of IoCreateDevice and the
// Characteristics field of DEVICE_OBJECT.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

// Bits of DEVICE_OBJECT.Flags. DO_BUFFERED_IO and DO_DIRECT_IO are separate bits, so each is
// tested on its own.
#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// ---------------------------------------------------------------------------------------------
// MDLs.
struct _MDL {
    struct _MDL* Next;
    SHORT Size; // bytes of the MDL including its page array
    SHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa; // page-aligned
    // ByteCount is the buffer's length and ByteOffset its start within the first page. The buffer
    // therefore begins at StartVa + ByteOffset, the address that MmGetMdlVirtualAddress rebuilds;
    // a buffer at 0x12345 has StartVa 0x12000 and ByteOffset 0x345.
    ULONG ByteCount;
    ULONG ByteOffset;
};

// Bits of MdlFlags; they combine with OR.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_PARENT_MAPPED_SYSTEM_VA 0x0100
#define MDL_MAPPING_CAN_FAIL 0x2000

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2
} MEMORY_CACHING_TYPE;
// These values are passed as the ULONG Priority parameter of MmGetSystemAddressForMdlSafe and
// MmMapLockedPagesSpecifyCache.
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// The page-number array starts directly after the MDL structure, which is why Size counts the
// array too. An MDL spanning three pages needs sizeof(MDL) plus three PFN_NUMBER entries.
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                         BOOLEAN ChargeQuota, PIRP Irp);
VOID NTAPI IoFreeMdl(PMDL Mdl);
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                               LOCK_OPERATION Operation);
VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority);
VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
VOID NTAPI MmPrepareMdlForReuse(PMDL Mdl);
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// ---------------------------------------------------------------------------------------------
// Device interfaces and the registry.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
// KEY_READ, 0x20019, includes the KEY_QUERY_VALUE bit 0x1, and KEY_WRITE, 0x20006, includes the
// KEY_SET_VALUE bit 0x2. KEY_ALL_ACCESS includes both.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// Registry value types, used for the Type field of KEY_VALUE_PARTIAL_INFORMATION and the Type
// parameter of ZwSetValueKey.
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation
} KEY_VALUE_INFORMATION_CLASS;

// Data is a variable-length tail. A buffer needs FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)
// plus DataLength bytes, so a REG_DWORD value needs 12 + 4 = 16 bytes.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                             ULONG Type, PVOID Data, ULONG DataSize);
NTSTATUS NTAPI ZwClose(HANDLE Handle);

NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                         const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString,
                                         PUNICODE_STRING SymbolicLinkName);
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// ---------------------------------------------------------------------------------------------
// Objects of the I/O manager.
typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject; // chain of this driver's devices through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct KsimDeviceState; // the stand-in's own bookkeeping of a device object

struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount; // open handles to the device (not object references)
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // StackSize is a CHAR, so a stack count can be at most 127. IoAllocateIrp and IRP.StackCount
    // use the same type.
    CHAR StackSize;
    ULONG AlignmentRequirement;
    // Typed as KsimDeviceState, so only code that sees that type's definition can use this field.
    KsimDeviceState* DeviceObjectExtension;
};

struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    UNICODE_STRING FileName;
    ULONG Flags;
};

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

struct KsimIrpState; // the stand-in's own bookkeeping of an IRP

struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // MasterIrp, IrpCount and SystemBuffer share storage. An IRP that uses SystemBuffer cannot
    // also use either of the other two.
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation; // StackCount + 1 until the first IoCallDriver
    KsimAtomicBoolean Cancel;
    KIRQL CancelIrql;
    CHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    // AsynchronousParameters and AllocationSize share storage; only one of them is meaningful for
    // a given IRP.
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine; // changed only through IoSetCancelRoutine / IoCancelIrp
    PVOID UserBuffer;
    union {
        struct {
            union {
                // DeviceQueueEntry and DriverContext share storage. Data kept in DriverContext is
                // overwritten if the IRP is placed on a device queue through DeviceQueueEntry.
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                PVOID DriverContext[4];
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            union {
                // CurrentStackLocation shares storage with PacketType, so writing one replaces the
                // other.
                PIO_STACK_LOCATION CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // CompletionKey overlays the start of the whole Tail.Overlay block, including its driver
        // context.
        PVOID CompletionKey;
    } Tail;
    // Points to this IRP's KsimIrpState bookkeeping.
    KsimIrpState* Ksim;
};

struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // Which Parameters member is valid depends on MajorFunction, and for PnP and power also on
    // MinorFunction. Read and Write share one layout, and Others views the same storage as four
    // raw pointers.
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // OutputBufferLength comes before InputBufferLength, the reverse of the order in which
            // IoBuildDeviceIoControlRequest takes the two buffers.
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PVOID Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

// ---------------------------------------------------------------------------------------------
// Routines of the I/O manager.
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject);
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice);
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
VOID NTAPI ObReferenceObject(PVOID Object);
VOID NTAPI ObDereferenceObject(PVOID Object);
BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

PIRP NTAPI IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota);
VOID NTAPI IoFreeIrp(PIRP Irp);
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CHAR StackSize);
// Returns a USHORT, the same type as IRP.Size and as the PacketSize parameter of IoInitializeIrp.
USHORT NTAPI IoSizeOfIrp(CHAR StackSize);
NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI IoCompleteRequest(PIRP Irp, CHAR PriorityBoost);
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock);
PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);

PIO_STACK_LOCATION NTAPI IoGetCurrentIrpStackLocation(PIRP Irp);
PIO_STACK_LOCATION NTAPI IoGetNextIrpStackLocation(PIRP Irp);
VOID NTAPI IoSkipCurrentIrpStackLocation(PIRP Irp);
VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP Irp);
VOID NTAPI IoSetNextIrpStackLocation(PIRP Irp);
VOID NTAPI IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel);
VOID NTAPI IoMarkIrpPending(PIRP Irp);

BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

// Work items.
typedef enum _WORK_QUEUE_TYPE {
    // MaximumWorkQueue is one past the last queue type, with value 3.
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    MaximumWorkQueue
} WORK_QUEUE_TYPE;

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

// The do/while(0) wrapper makes the macro a single statement, so it works after an unbraced if.
// Item is evaluated three times, so it must be an expression without side effects.
#define ExInitializeWorkItem(Item, Routine, Context)                                               \
    do {                                                                                           \
        (Item)->WorkerRoutine = (Routine);                                                         \
        (Item)->Parameter = (Context);                                                             \
        (Item)->List.Flink = NULL;                                                                 \
    } while (0)

VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);
PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context);

// Interlocked lists guarded by a spin lock.
PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock);
// Each of these routines takes a spin lock around its list operation. Every access to such a list
// must therefore go through the same lock, passed in each call.
PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock);
PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
