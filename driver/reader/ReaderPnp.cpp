// The reader's part of Plug and Play: configuring the USB device at start,
// deconfiguring it at stop, and deleting the device object at removal.
#include "reader/Reader.h"

namespace {

// The device contract: bulk OUT, bulk IN and interrupt IN, taken by position.
constexpr ULONG ReaderPipeCount = 3;

} // namespace

// The device descriptor is read first, then the configuration header to learn its total length,
// then the whole configuration. The first interface is selected, and the handles and descriptor
// copy are kept. Every failure goes to Cleanup with the status of the step that failed.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PCM_PARTIAL_RESOURCE_LIST Raw,
                     PCM_PARTIAL_RESOURCE_LIST Translated) {
    // Plug and Play runs this at PASSIVE_LEVEL, and it sends URBs and allocates, so it asserts a
    // low IRQL.
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Raw);
    UNREFERENCED_PARAMETER(Translated);
    ReaderExtension* reader = ReaderFromDevice(DeviceObject);
    PUSB_CONFIGURATION_DESCRIPTOR configuration = NULL;
    PURB select = NULL;
    NTSTATUS status;

    {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST urb;
        BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, &reader->DeviceDescriptor,
                               sizeof(USB_DEVICE_DESCRIPTOR));
        status = SubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
        if (!NT_SUCCESS(status)) {
            goto Cleanup;
        }
    }

    {
        USB_CONFIGURATION_DESCRIPTOR header;
        // Zeroed so that a short reply leaves wTotalLength at 0 rather than stack garbage.
        RtlZeroMemory(&header, sizeof(header));
        struct _URB_CONTROL_DESCRIPTOR_REQUEST urb;
        BuildDescriptorRequest(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof(header));
        status = SubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
        if (!NT_SUCCESS(status)) {
            goto Cleanup;
        }
        // The length comes from the device: it must at least cover the header.
        ULONG totalLength = header.wTotalLength;
        // The header is 9 bytes. A device that returns fewer bytes, or claims wTotalLength 4, is
        // refused with STATUS_DEVICE_DATA_ERROR.
        if (urb.TransferBufferLength < sizeof(header) || totalLength < sizeof(header)) {
            status = STATUS_DEVICE_DATA_ERROR;
            goto Cleanup;
        }

        // Sized by the device's own claim, at most 65535 bytes since wTotalLength is 16-bit.
        configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            ExAllocatePoolWithTag(NonPagedPool, totalLength, SupportPoolTag));
        if (configuration == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Cleanup;
        }
        BuildDescriptorRequest(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration, totalLength);
        status = SubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
        if (!NT_SUCCESS(status)) {
            goto Cleanup;
        }
        // The parser walks wTotalLength bytes of the buffer: both reads must agree.
        if (urb.TransferBufferLength != totalLength || configuration->wTotalLength != totalLength) {
            status = STATUS_DEVICE_DATA_ERROR;
            goto Cleanup;
        }
    }

    {
        // All -1 criteria match any interface number, alternate setting, class, subclass and
        // protocol, so the first interface descriptor found is taken.
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
        // At least three endpoints are needed for the three pipes taken by position.
        if (interface == NULL || interface->bNumEndpoints < ReaderPipeCount) {
            status = STATUS_DEVICE_DATA_ERROR;
            goto Cleanup;
        }

        // The zeroed second entry ends the list, so exactly one interface is configured.
        USBD_INTERFACE_LIST_ENTRY interfaces[2];
        RtlZeroMemory(interfaces, sizeof(interfaces));
        interfaces[0].InterfaceDescriptor = interface;
        // Builds a pool URB and points interfaces[0].Interface into it; info below lives inside
        // select and is valid until Cleanup frees it.
        select = USBD_CreateConfigurationRequestEx(configuration, interfaces);
        if (select == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Cleanup;
        }

        PUSBD_INTERFACE_INFORMATION info = interfaces[0].Interface;
        // Only the two bulk pipes get the larger transfer size, and it must be set before the
        // select is sent.
        info->Pipes[0].MaximumTransferSize = ReaderMaxStageSize;
        info->Pipes[1].MaximumTransferSize = ReaderMaxStageSize;
        reader->MaxStageSize = ReaderMaxStageSize;

        status = SubmitUrb(DeviceObject, select);
        if (!NT_SUCCESS(status)) {
            goto Cleanup;
        }
        // Checked again after the select, because the pipe array is read by position just below.
        if (info->NumberOfPipes < ReaderPipeCount) {
            status = STATUS_DEVICE_DATA_ERROR;
            goto Cleanup;
        }

        reader->ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
        reader->BulkOutPipe = info->Pipes[0].PipeHandle;
        reader->BulkInPipe = info->Pipes[1].PipeHandle;
        reader->InterruptPipe = info->Pipes[2].PipeHandle;
        // A start without a stop in between must not leak the earlier copy.
        if (reader->ConfigurationDescriptor != NULL) {
            ExFreePoolWithTag(reader->ConfigurationDescriptor, SupportPoolTag);
        }
        reader->ConfigurationDescriptor = configuration;
        // Ownership has passed to the extension, so Cleanup must not free it.
        configuration = NULL;
        status = STATUS_SUCCESS;
    }

// Reached on success too: select is always freed here, and configuration only while it still
// belongs to this function.
Cleanup:
    if (select != NULL) {
        ExFreePool(select);
    }
    if (configuration != NULL) {
        ExFreePoolWithTag(configuration, SupportPoolTag);
    }
    return status;
}

// Called with TouchHardware TRUE only when the device had been started; frees the descriptor copy
// in either case.
VOID StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN TouchHardware) {
    PAGED_CODE();
    ReaderExtension* reader = ReaderFromDevice(DeviceObject);
    // The interrupt read is cancelled before the configuration its pipe belongs to is dropped.
    CancelInterruptRead(reader);

    if (TouchHardware) {
        // A select-configuration without a descriptor unconfigures the device.
        struct _URB_SELECT_CONFIGURATION urb;
        RtlZeroMemory(&urb, sizeof(urb));
        urb.Hdr.Length = sizeof(urb);
        urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb.ConfigurationDescriptor = NULL;
        // The result is ignored, so the descriptor is freed even if the device does not answer.
        SubmitUrb(DeviceObject, reinterpret_cast<PURB>(&urb));
    }

    if (reader->ConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(reader->ConfigurationDescriptor, SupportPoolTag);
        // Cleared so a later StartDevice's replace check and a second stop do not free it again.
        reader->ConfigurationDescriptor = NULL;
    }
}

// Runs last in removal, after the support layer has passed the remove down and freed its queue
// array.
VOID RemoveDevice(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    ReaderExtension* reader = ReaderFromDevice(DeviceObject);
    if (reader->InterruptUrb != NULL) {
        ExFreePoolWithTag(reader->InterruptUrb, SupportPoolTag);
        reader->InterruptUrb = NULL;
    }
    if (reader->InterruptIrp != NULL) {
        IoFreeIrp(reader->InterruptIrp);
        reader->InterruptIrp = NULL;
    }
    if (reader->LowerDeviceObject != NULL) {
        // Detached before deletion so no request can reach the lower device through this one
        // afterwards.
        IoDetachDevice(reader->LowerDeviceObject);
        reader->LowerDeviceObject = NULL;
    }
    // The extension goes with the device object, so nothing may use reader after this call.
    IoDeleteDevice(DeviceObject);
}
