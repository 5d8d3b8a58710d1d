// Reader layer: driver entry, the device object, the USB configuration and the
// reader's data path, on top of the device-support layer.
#pragma once

#include "support/Support.h"

// Interface classes the reader library finds the device by.
constexpr GUID ReaderInterface0557 = {
    0x98F74F7A, 0xFEEB, 0x439C, {0xBF, 0xA5, 0x7B, 0xB1, 0x87, 0x16, 0x86, 0x5E}};
// Interface classes the device registers; which one applies is not decided in this header.
constexpr GUID ReaderInterface0558 = {
    0xAEC24BD3, 0x37F4, 0x451D, {0x82, 0xD8, 0x44, 0x9F, 0xE2, 0x27, 0xDA, 0xA7}};
constexpr GUID ReaderInterface0559 = {
    0x7119BB60, 0xB01A, 0x4C5D, {0xA8, 0xE8, 0x25, 0xA6, 0x2B, 0x64, 0x4B, 0x1A}};
constexpr GUID ReaderInterfaceOther = {
    0xAF90DEC5, 0x138C, 0x3AD6, {0x56, 0x71, 0x01, 0x36, 0xEF, 0x7D, 0x5C, 0x13}};
// The support layer's own class, registered for every device.
constexpr GUID SupportInterface = {
    0x894A7461, 0xA033, 0x11D2, {0x82, 0x1E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Vendor value used where devices are grouped by vendor.
constexpr USHORT ReaderVendorOther = 0x7B29;
// Upper bound in bytes for one transfer: set as the bulk pipes' MaximumTransferSize at start, and
// the largest read or write length DispatchReadWrite accepts.
constexpr ULONG ReaderMaxStageSize = 0x10000;

// METHOD_BUFFERED: input and output go through the system buffer. A wait is parked by HoldRequest
// until a release completes it.
#define IOCTL_READER_WAIT_INTERRUPT                                                                \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Completes the parked wait with STATUS_SUCCESS and 4 bytes of information; fails with
// STATUS_UNSUCCESSFUL if no wait is parked.
#define IOCTL_READER_RELEASE_WAIT                                                                  \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// DispatchDeviceControl does not handle this code, so it is refused with
// STATUS_INVALID_DEVICE_REQUEST.
#define IOCTL_READER_VENDOR_IN                                                                     \
    CTL_CODE(FILE_DEVICE_SMARTCARD, 0x9FE, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_READER_VENDOR_OUT                                                                    \
    CTL_CODE(FILE_DEVICE_SMARTCARD, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Lives in the device object's extension, so it is gone once RemoveDevice deletes the device.
struct ReaderExtension {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    // The bus driver's device object beneath this one.
    PDEVICE_OBJECT PhysicalDeviceObject;
    // Taken around each device-control request, so removal can wait for those in flight.
    RemoveLock Lock;
    // Serialises reads and writes; Plug and Play stalls, restarts and aborts it.
    RequestQueue Queue;
    // Passed to the held-request calls that park and release the wait.
    SupportExtension* Support;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    // Taken from the select-configuration URB once it succeeds.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Pool copy of the full configuration descriptor. StartDevice replaces it, and StopDevice
    // frees it and sets it to NULL.
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    // The three pipe handles are assigned from the selected interface by position: pipe 0 bulk
    // OUT, pipe 1 bulk IN, pipe 2 interrupt.
    USBD_PIPE_HANDLE BulkInPipe;
    USBD_PIPE_HANDLE BulkOutPipe;
    USBD_PIPE_HANDLE InterruptPipe;
    // Set to ReaderMaxStageSize during start.
    ULONG MaxStageSize;
    KSPIN_LOCK InterruptLock;
    // CancelInterruptRead cancels InterruptIrp only while this is set.
    BOOLEAN InterruptBusy;
    // The slot HoldRequest fills and TakeHeldRequest empties; it holds at most one IRP.
    PIRP HeldWait;
    // Freed in RemoveDevice if present.
    PIRP InterruptIrp;
    // Pool block freed with SupportPoolTag in RemoveDevice.
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* InterruptUrb;
    UCHAR InterruptBuffer[64];
    PowerContext* PowerWaiter;
};

// Valid only for device objects whose extension is a ReaderExtension.
inline ReaderExtension* ReaderFromDevice(PDEVICE_OBJECT DeviceObject) {
    return static_cast<ReaderExtension*>(DeviceObject->DeviceExtension);
}

// C linkage so the loader finds DriverEntry by its unmangled name.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID StartIoReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// StartDevice and StopDevice use it to send each URB down the stack; StartDevice reads the URB's
// results as soon as it returns.
NTSTATUS SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb);
// Fills a get-descriptor URB for Length bytes of descriptor Type, index 0.
VOID BuildDescriptorRequest(struct _URB_CONTROL_DESCRIPTOR_REQUEST* Urb, UCHAR Type, PVOID Buffer,
                            ULONG Length);

// Raw and Translated are the first partial resource lists from the start request, or NULL if none
// were given; this layer ignores both.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PCM_PARTIAL_RESOURCE_LIST Raw,
                     PCM_PARTIAL_RESOURCE_LIST Translated);
// With TouchHardware FALSE the device is not unconfigured; only driver state is released.
VOID StopDevice(PDEVICE_OBJECT DeviceObject, BOOLEAN TouchHardware);
VOID RemoveDevice(PDEVICE_OBJECT DeviceObject);
// Cancels only; it does not wait for the interrupt IRP to complete.
VOID CancelInterruptRead(ReaderExtension* Reader);

// The driver's copy of its service key path.
extern UNICODE_STRING ServiceKeyPath;
