// Device registry keys and device interfaces.
#include "Internal.h"

#include <algorithm>

using namespace ksim;
using namespace ksim::detail;

namespace {

// One registry value: its type code and raw bytes.
struct Value {
    ULONG type;
    std::vector<uint8_t> data;
};

// An open device key. Its own address is the HANDLE given to the driver. pdo selects the value
// map, and opener is named in leak reports.
struct KeyHandle {
    PDEVICE_OBJECT pdo;
    PDRIVER_OBJECT opener;
};

// A registered device interface. link is the symbolic name handed back to the driver, and enabled
// starts false.
struct Interface {
    GUID cls;
    PDEVICE_OBJECT pdo;
    std::wstring link;
    bool enabled;
};

// Guards all four containers and the counter below.
std::mutex g_registryMutex;
// Values per PDO, keyed by exact, case-sensitive name. operator[] creates empty maps on demand.
std::map<PDEVICE_OBJECT, std::map<std::wstring, Value>> g_values;
// Owns each open KeyHandle, keyed by its raw address. Erasing an entry frees the handle.
std::map<KeyHandle*, std::unique_ptr<KeyHandle>> g_handles;
std::vector<Interface> g_interfaces;
// Numbers each new interface link. ResetRegistry does not set it back.
unsigned g_instance = 0;

// Lowercase braced GUID text used inside interface links. The 40-character buffer holds the 38
// characters plus the terminator.
std::wstring GuidText(const GUID& g) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Reports a call made at any IRQL other than PASSIVE_LEVEL. Callers then fail with
// STATUS_INVALID_DEVICE_STATE.
bool PassiveOnly(const char* routine) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlTooHigh, Format("%s at IRQL %u", routine, KeGetCurrentIrql()));
        return false;
    }
    return true;
}

} // namespace

namespace ksim::detail {

void SetHardwareValue(PDEVICE_OBJECT pdo, const std::wstring& name, ULONG type,
                      std::vector<uint8_t> data) {
    std::lock_guard lock(g_registryMutex);
    // Creates the value or overwrites an earlier one of the same name.
    g_values[pdo][name] = Value{type, std::move(data)};
}

// Drops a PDO's values and interfaces. Key handles opened on it stay in g_handles, and later
// queries through them find an empty map.
void ForgetDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(g_registryMutex);
    g_values.erase(pdo);
    g_interfaces.erase(std::remove_if(g_interfaces.begin(), g_interfaces.end(),
                                      [&](const Interface& i) { return i.pdo == pdo; }),
                       g_interfaces.end());
}

void ResetRegistry() {
    std::lock_guard lock(g_registryMutex);
    g_values.clear();
    g_handles.clear();
    g_interfaces.clear();
}

// Reports each handle still open, then frees them all, so each leak is reported once.
void CheckHandles() {
    std::lock_guard lock(g_registryMutex);
    for (auto& [key, handle] : g_handles) {
        Report(Check::HandleLeak,
               Format("registry key handle %p opened by %s was never closed "
                      "with ZwClose",
                      static_cast<void*>(key), DriverLabel(handle->opener).c_str()));
    }
    g_handles.clear();
}

// Returns the PDO of the index-th enabled interface of the class, in registration order. For
// example, with A enabled, B disabled and C enabled, index 1 gives C's PDO. Returns null if there
// are too few.
PDEVICE_OBJECT InterfaceTarget(const GUID& cls, unsigned index) {
    std::lock_guard lock(g_registryMutex);
    for (const auto& i : g_interfaces) {
        if (i.enabled && IsEqualGUID(i.cls, cls)) {
            if (index-- == 0) {
                return i.pdo;
            }
        }
    }
    return nullptr;
}

// Links of the enabled interfaces of the class, in registration order.
std::vector<std::wstring> EnabledInterfaces(const GUID& cls) {
    std::lock_guard lock(g_registryMutex);
    std::vector<std::wstring> out;
    for (const auto& i : g_interfaces) {
        if (i.enabled && IsEqualGUID(i.cls, cls)) {
            out.push_back(i.link);
        }
    }
    return out;
}

} // namespace ksim::detail

// *DevInstRegKey is cleared first, so every failure leaves it null. Only the PDO's device key is
// offered. The access mask is ignored.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    (void)DesiredAccess;
    *DevInstRegKey = nullptr;
    if (!PassiveOnly("IoOpenDeviceRegistryKey")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!DeviceObject->DeviceObjectExtension->isPdo) {
        return STATUS_INVALID_DEVICE_REQUEST; // only a PDO has a device instance
    }
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE) {
        return STATUS_INVALID_PARAMETER;
    }
    // The handle is made before the lock is taken. Ownership then moves into g_handles, and the
    // raw address becomes the HANDLE.
    auto handle = std::make_unique<KeyHandle>(KeyHandle{DeviceObject, Current().driver});
    std::lock_guard lock(g_registryMutex);
    KeyHandle* raw = handle.get();
    g_handles[raw] = std::move(handle);
    *DevInstRegKey = raw;
    return STATUS_SUCCESS;
}

// Only KEY_VALUE_PARTIAL_INFORMATION is supported.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    if (!PassiveOnly("ZwQueryValueKey")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (KeyValueInformationClass != KeyValuePartialInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_registryMutex);
    auto it = g_handles.find(static_cast<::KeyHandle*>(KeyHandle));
    if (it == g_handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // UNICODE_STRING lengths are in bytes, so dividing gives the character count.
    std::wstring name(ValueName->Buffer, ValueName->Length / sizeof(WCHAR));
    auto& values = g_values[it->second->pdo];
    auto value = values.find(name);
    if (value == values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // *ResultLength gets the full size on every path from here on, including the too-small ones,
    // so a caller can retry with the right size. A 4-byte value needs header + 4.
    const ULONG needed = header + static_cast<ULONG>(value->second.data.size());
    *ResultLength = needed;
    // A buffer smaller than the header gets nothing written.
    if (Length < header) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The header is filled before the data check, so a STATUS_BUFFER_OVERFLOW caller still learns
    // Type and DataLength.
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = value->second.type;
    info->DataLength = static_cast<ULONG>(value->second.data.size());
    if (Length < needed) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(info->Data, value->second.data.data(), value->second.data.size());
    return STATUS_SUCCESS;
}

// Copies DataSize bytes and replaces any earlier value of that name on the key's PDO. TitleIndex
// is ignored.
NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                             ULONG Type, PVOID Data, ULONG DataSize) {
    (void)TitleIndex;
    if (!PassiveOnly("ZwSetValueKey")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::lock_guard lock(g_registryMutex);
    auto it = g_handles.find(static_cast<::KeyHandle*>(KeyHandle));
    if (it == g_handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    std::wstring name(ValueName->Buffer, ValueName->Length / sizeof(WCHAR));
    auto* bytes = static_cast<const uint8_t*>(Data);
    g_values[it->second->pdo][name] = Value{Type, std::vector<uint8_t>(bytes, bytes + DataSize)};
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    if (!PassiveOnly("ZwClose")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::lock_guard lock(g_registryMutex);
    // erase frees the KeyHandle. An unknown or already-closed handle is reported and gets
    // STATUS_INVALID_HANDLE.
    if (g_handles.erase(static_cast<KeyHandle*>(Handle)) == 0) {
        Report(Check::HandleLeak, Format("ZwClose(%p): not an open handle", Handle));
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

// Returns a pool-allocated link name for the PDO, class and optional reference string. A matching
// registration made earlier gives back the same name.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                         const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString,
                                         PUNICODE_STRING SymbolicLinkName) {
    if (!PassiveOnly("IoRegisterDeviceInterface")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!PhysicalDeviceObject->DeviceObjectExtension->isPdo) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::wstring reference;
    // A reference string becomes a "\\"-prefixed suffix of the link. With no reference string, it
    // stays empty.
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr) {
        reference =
            L"\\" + std::wstring(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    }
    std::wstring link;
    {
        std::lock_guard lock(g_registryMutex);
        // A match needs the same PDO, the same class and a link ending in the suffix. An empty
        // suffix ends every link, so without a reference string any earlier link of that PDO and
        // class is reused.
        for (const auto& i : g_interfaces) {
            if (i.pdo == PhysicalDeviceObject && IsEqualGUID(i.cls, *InterfaceClassGuid) &&
                i.link.size() >= reference.size() &&
                i.link.compare(i.link.size() - reference.size(), reference.size(), reference) ==
                    0) {
                link = i.link; // registering again returns the same name
            }
        }
        if (link.empty()) {
            // A new link combines the next counter value, the GUID text and the suffix. The
            // interface starts disabled until IoSetDeviceInterfaceState enables it.
            link = L"\\??\\USB#VID_SIM&PID_SIM#" + std::to_wstring(++g_instance) + L"#" +
                   GuidText(*InterfaceClassGuid) + reference;
            g_interfaces.push_back(
                Interface{*InterfaceClassGuid, PhysicalDeviceObject, link, false});
        }
    }
    // The size includes the terminator, but Length does not. A 60-character link gives Length
    // 60×sizeof(WCHAR) and MaximumLength 61×sizeof(WCHAR).
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer =
        static_cast<PWSTR>(PoolAllocate(PagedPool, bytes, 0x6E4C7953 /* "SyLn" */, true));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Finds the interface by exact link text. Disabling a disabled interface returns
// STATUS_OBJECT_NAME_NOT_FOUND. Enabling an enabled one leaves it enabled and returns
// STATUS_OBJECT_NAME_EXISTS. Other changes return success.
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (!PassiveOnly("IoSetDeviceInterfaceState")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::wstring link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    std::lock_guard lock(g_registryMutex);
    for (auto& i : g_interfaces) {
        if (i.link == link) {
            if (!Enable && !i.enabled) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            bool was = i.enabled;
            i.enabled = Enable != FALSE;
            return (Enable && was) ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}
