// Device-support layer: the generic WDM machinery under the reader layer.
// Plug and Play state, request queues, held requests, the remove lock, device
// interfaces, capabilities and wait-wake. It knows nothing of the reader; the
// reader configures it once per device with a SupportConfig record.
#pragma once

#include "WdmApi.h"

// Every allocation of the driver carries this tag: the bytes 'W' 'd' 'm' ' '.
constexpr ULONG SupportPoolTag = 0x206D6457;

typedef ULONG SupportFlags;
constexpr SupportFlags SF_HELD_REQUESTS = 0x10;
constexpr SupportFlags SF_SURPRISE_OK = 0x20;

// TRUE on a system without WDM 1.10. Written before any device exists.
extern BOOLEAN LegacyWdm;

struct PowerContext;

//
// Remove lock
//

struct RemoveLock {
    LONG UsageCount;
    BOOLEAN Removing;
    KEVENT RemoveEvent;
};

VOID RemoveLockInitialize(RemoveLock* Lock);
NTSTATUS RemoveLockAcquire(RemoveLock* Lock, PVOID Tag);
VOID RemoveLockRelease(RemoveLock* Lock, PVOID Tag);
VOID RemoveLockReleaseAndWait(RemoveLock* Lock, PVOID Tag);

//
// Request queue
//

typedef VOID (*QueueStartIoRoutine)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID (*QueueNotifyRoutine)(PVOID Context);

struct RequestQueue {
    LIST_ENTRY Head;
    KSPIN_LOCK Lock;
    QueueStartIoRoutine StartIo;
    LONG StallCount;
    PIRP CurrentIrp;
    KEVENT IdleEvent;
    QueueNotifyRoutine Notify;
    PVOID NotifyContext;
    NTSTATUS AbortStatus;
};

// Several busy queues share one callback: the last one to drain calls it.
struct NotifyJoin {
    QueueNotifyRoutine Callback;
    PVOID Context;
    LONG Remaining;
};

VOID QueueInitialize(RequestQueue* Queue, QueueStartIoRoutine StartIo);
VOID QueueStartRequest(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                       PDRIVER_CANCEL CancelRoutine);
PIRP QueueStartNext(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject);
VOID QueueStall(RequestQueue* Queue);
NTSTATUS QueueStallAndNotify(RequestQueue** Queues, ULONG Count, QueueNotifyRoutine Callback,
                             PVOID Context);
VOID QueueRestart(RequestQueue* Queue, PDEVICE_OBJECT DeviceObject);
VOID QueueAbort(RequestQueue* Queue, NTSTATUS Status);
VOID QueueAllow(RequestQueue* Queue);
VOID QueueWaitIdle(RequestQueue* Queue);
VOID QueueCleanup(RequestQueue* Queue, PFILE_OBJECT FileObject, NTSTATUS Status);
VOID NTAPI QueueCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);

//
// Configuration and the support extension
//

enum PnpStateValue {
    PnpStopped,
    PnpWorking,
    PnpPendingStop,
    PnpPendingRemove,
    PnpSurpriseRemoved,
    PnpRemoved,
};

typedef NTSTATUS (*SupportStartDevice)(PDEVICE_OBJECT DeviceObject, PCM_PARTIAL_RESOURCE_LIST Raw,
                                       PCM_PARTIAL_RESOURCE_LIST Translated);
typedef VOID (*SupportStopDevice)(PDEVICE_OBJECT DeviceObject, BOOLEAN TouchHardware);
typedef VOID (*SupportRemoveDevice)(PDEVICE_OBJECT DeviceObject);
typedef VOID (*SupportPowerHook)(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE From,
                                 DEVICE_POWER_STATE To, PowerContext* Context);
typedef DEVICE_POWER_STATE (*SupportDeviceStateHook)(PDEVICE_OBJECT DeviceObject,
                                                     SYSTEM_POWER_STATE SystemState,
                                                     DEVICE_POWER_STATE Proposed);

struct SupportConfig {
    ULONG Size;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    RemoveLock* Lock;
    RequestQueue* Queue;
    QueueStartIoRoutine StartIo;
    SupportStartDevice StartDevice;
    SupportStopDevice StopDevice;
    SupportRemoveDevice RemoveDevice;
    UNICODE_STRING DriverName;
    SupportFlags Flags;
    SupportPowerHook BeforePowerDown;
    SupportPowerHook AfterPowerUp;
    SupportDeviceStateHook DeviceStateHook;
};

struct InterfaceEntry {
    LIST_ENTRY Links;
    GUID InterfaceClass;
    UNICODE_STRING SymbolicLinkName;
    BOOLEAN Enabled;
};

struct SupportExtension {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    RemoveLock* Lock;
    PnpStateValue PnpState;
    PnpStateValue PreviousPnpState;
    DEVICE_POWER_STATE DevicePowerState;
    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_CAPABILITIES Capabilities;
    ULONG QueueCount;
    RequestQueue** Queues;
    SupportStartDevice StartDevice;
    SupportStopDevice StopDevice;
    SupportRemoveDevice RemoveDevice;
    SupportDeviceStateHook DeviceStateHook;
    CHAR DriverName[64];
    SupportFlags Flags;
    LIST_ENTRY HeldList;
    KSPIN_LOCK HeldLock;
    NTSTATUS HeldAbortStatus;
    SupportPowerHook BeforePowerDown;
    SupportPowerHook AfterPowerUp;
    PIRP WaitWakeIrp;
    LONG WaitWakeCancelling;
    LONG WaitWakePending;
    KEVENT InterfaceMutex;
    LIST_ENTRY Interfaces;
    BOOLEAN Started;
    BOOLEAN WakeEnabled;
    BOOLEAN PowerStalled;
    BOOLEAN CapabilitiesValid;
};

ULONG SupportExtensionSize();
NTSTATUS SupportInitialize(SupportExtension* Support, const SupportConfig* Config);
// Undoes what a successful SupportInitialize allocated, for a device whose
// creation fails after it (AddDevice) and so never sees IRP_MN_REMOVE_DEVICE.
VOID SupportUninitialize(SupportExtension* Support);
// The support extension of one of our device objects.
SupportExtension* SupportFromDevice(PDEVICE_OBJECT DeviceObject);

NTSTATUS RegisterInterface(SupportExtension* Support, const GUID* InterfaceClass);
VOID EnableInterfaces(SupportExtension* Support, BOOLEAN Enable);
VOID DeregisterInterfaces(SupportExtension* Support);

NTSTATUS PassDown(SupportExtension* Support, PIRP Irp);
NTSTATUS ForwardAndWait(SupportExtension* Support, PIRP Irp);

//
// Held requests
//

NTSTATUS HoldRequest(SupportExtension* Support, PIRP Irp, PIRP* Slot);
PIRP TakeHeldRequest(SupportExtension* Support, PIRP* Slot);
VOID NTAPI HeldCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID AbortHeldRequests(SupportExtension* Support, NTSTATUS Status);

//
// Capabilities and wait-wake
//

enum WakeRequest {
    WakeEnable,
    WakeDisable,
    WakeArm,
    WakeCancel,
};

// The "PowerSettings" value: two idle times and the wake flag (its ninth byte).
struct PowerSettings {
    ULONG ConservationIdleTime;
    ULONG PerformanceIdleTime;
    UCHAR WakeFlag;
};

VOID QueryCapabilities(SupportExtension* Support);
NTSTATUS WakeControl(SupportExtension* Support, WakeRequest Request);
NTSTATUS HandleQueryCapabilities(SupportExtension* Support, PIRP Irp);
NTSTATUS NTAPI WaitWakeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID NTAPI WakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE State,
                        PVOID Context, PIO_STATUS_BLOCK IoStatus);
NTSTATUS ReadPowerSettings(SupportExtension* Support, PowerSettings* Settings);
VOID ApplyPowerSettings(SupportExtension* Support, const PowerSettings* Settings);

//
// Dispatch entries of the support layer
//

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Interlocked read of a LONG that other processors change interlocked.
inline LONG ReadInterlocked(volatile LONG* Value) {
    return InterlockedCompareExchange(Value, 0, 0);
}
