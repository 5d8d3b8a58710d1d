// Counted strings and memory comparison.
#include "Internal.h"

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Strings.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    // Returns how many leading bytes match. That is Length when all match, and 0 when Length is 0
    // or the first bytes differ.
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Copies nothing: Buffer points at the caller's string. Length leaves out the terminator and
// MaximumLength counts it, so 3 characters give 3×sizeof(WCHAR) and 4×sizeof(WCHAR).
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = std::wcslen(SourceString) * sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Same scheme in bytes: "abc" gives Length 3 and MaximumLength 4, with Buffer pointing at the
// caller's text.
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Copies at most the destination's MaximumLength bytes, and a null source empties the destination.
// A terminator is added only if a whole WCHAR of room is left after the copy.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memcpy(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// Appends all of Source or nothing. A null Source succeeds with no change.
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    size_t bytes = std::wcslen(Source) * sizeof(WCHAR);
    // The check is in bytes and leaves no room for a terminator, so an exact fit succeeds without
    // one.
    if (Destination->Length + bytes > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

// Same rule as above: the whole counted string is appended, or none of it with
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                              PCUNICODE_STRING Source) {
    if (Destination->Length + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer,
                Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

// Compares character by character, upper-casing both with towupper when asked, and the first
// difference decides. If one string is a prefix of the other, the shorter is less: "ab" against
// "abc" gives -1.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(n1, n2); ++i) {
        wchar_t a = String1->Buffer[i];
        wchar_t b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(a)));
            b = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(b)));
        }
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return n1 == n2 ? 0 : (n1 < n2 ? -1 : 1);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
    // Different byte lengths return FALSE at once, without comparing characters.
    return String1->Length == String2->Length &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Each character below 0x80 is copied, and every other character becomes '?'.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                            PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    size_t chars = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        // The length plus terminator must fit the USHORT MaximumLength.
        if (chars + 1 > 0xFFFF) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* buffer = static_cast<PCHAR>(PoolAllocate(PagedPool, chars + 1, 0x74534B53, true));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t room = DestinationString->MaximumLength;
    size_t count = chars;
    // For example, 5 characters into MaximumLength 4: 3 are converted, a terminator goes at index
    // 3, Length is 3, and the status is STATUS_BUFFER_OVERFLOW.
    if (count >= room) {
        // What fits is converted and the call reports the overflow.
        count = room == 0 ? 0 : room - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < count; ++i) {
        wchar_t c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<CHAR>(c) : '?';
    }
    if (count < room) {
        DestinationString->Buffer[count] = 0;
    }
    DestinationString->Length = static_cast<USHORT>(count);
    return status;
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                            PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    // Each byte is widened as unsigned, so bytes 0x80 to 0xFF map to the same code values instead
    // of negative ones.
    size_t chars = SourceString->Length;
    size_t bytes = (chars + 1) * sizeof(WCHAR);
    if (AllocateDestinationString) {
        // Needs room for the terminator within the USHORT MaximumLength.
        if (bytes > 0xFFFF) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* buffer = static_cast<PWSTR>(PoolAllocate(PagedPool, bytes, 0x74534B53, true));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes);
    } else if (chars * sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) {
        DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    }
    DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    if (DestinationString->Length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

// The Buffer must come from the pool, as the allocating conversions and RtlStringFromGUID provide.
// A second call finds Buffer null and frees nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        PoolFree(UnicodeString->Buffer, nullptr);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        PoolFree(AnsiString->Buffer, nullptr);
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Produces the 38-character uppercase braced form in a new pool buffer, with Length
// 38×sizeof(WCHAR). The caller releases it with RtlFreeUnicodeString.
NTSTATUS NTAPI RtlStringFromGUID(const GUID& Guid, PUNICODE_STRING GuidString) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(Guid.Data1), Guid.Data2, Guid.Data3, Guid.Data4[0],
                  Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                  Guid.Data4[6], Guid.Data4[7]);
    size_t bytes = (std::wcslen(text) + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(PoolAllocate(PagedPool, bytes, 0x74534B53, true));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(buffer, text, bytes);
    GuidString->Buffer = buffer;
    GuidString->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    GuidString->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
