// The USB driver library routines that build and parse configuration requests.
#include "Internal.h"

using namespace ksim;
using namespace ksim::detail;

namespace {
constexpr ULONG kUsbdTag = 0x44425355; // "USBD"

PUCHAR End(PUSB_CONFIGURATION_DESCRIPTOR config) {
    return reinterpret_cast<PUCHAR>(config) + config->wTotalLength;
}
} // namespace

// Walks from StartPosition by each descriptor's bLength and returns the first whose type matches.
// A descriptor shorter than the common header, or one running past TotalLength, ends the walk with
// null; without this check a bLength of 0 would never advance.
PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                   PVOID StartPosition, LONG DescriptorType) {
    auto* p = static_cast<PUCHAR>(StartPosition);
    auto* end = static_cast<PUCHAR>(DescriptorBuffer) + TotalLength;
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + d->bLength > end) {
            return nullptr; // a broken descriptor ends the walk
        }
        if (d->bDescriptorType == DescriptorType) {
            return d;
        }
        p += d->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    PVOID position = StartPosition;
    // Each pass finds the next interface descriptor and either returns it or resumes just past it.
    // A -1 criterion matches anything, and descriptors too short for a full interface descriptor
    // are skipped. With the reader's configuration and interface 0, the result is the descriptor
    // at offset 9.
    for (;;) {
        auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(
            USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                  position, USB_INTERFACE_DESCRIPTOR_TYPE));
        if (d == nullptr) {
            return nullptr;
        }
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol)) {
            return d;
        }
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
}

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    ULONG interfaces = 0;
    ULONG pipes = 0;
    // The list ends at the first entry whose InterfaceDescriptor is null.
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        ++interfaces;
        pipes += entry->InterfaceDescriptor->bNumEndpoints;
    }
    size_t size = sizeof(struct _URB_SELECT_CONFIGURATION);
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    // The URB structure already contains one USBD_INTERFACE_INFORMATION, so its size is taken off
    // once. An empty list falls back to the bare structure.
    size -= sizeof(USBD_INTERFACE_INFORMATION); // the first one is inside the URB structure
    if (interfaces == 0) {
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    }
    (void)pipes;
    // The size must fit the header's USHORT Length, so larger requests return null.
    if (size > 0xFFFF) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(PoolAllocate(NonPagedPool, size, kUsbdTag, true));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        PUSB_INTERFACE_DESCRIPTOR d = entry->InterfaceDescriptor;
        // Each interface block is sized for its own endpoint count, and the next block starts
        // immediately after it.
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < d->bNumEndpoints; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        // `entry->Interface` points at the interface's block inside the URB, where
        // SelectConfiguration later writes the pipe handles.
        entry->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                             info->Length);
    }
    (void)End;
    return urb;
}
