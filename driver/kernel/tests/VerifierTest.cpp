// Every verifier check, each provoked by a deliberately faulty driver.
#include "HookDriver.h"

#include <thread>

namespace {

using ksim::Check;

// Interface class the hooked driver registers once SetUp installs it; Bring opens the file through
// it.
DEFINE_GUID(kFaultyInterface, 0x0fa017ed, 0x1234, 0x5678, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56,
            0x78);
// Pool tag for every allocation in these tests; the leak test looks for its quoted characters in
// the violation report.
constexpr ULONG kTag = 0x746C7546; // "Fult"

// Each test installs its faulty routines in hook::Get() before Bring, so the driver built from
// hook::Entry runs them once its device is up.
class VerifierTest : public hook::HookTest {
protected:
    void SetUp() override {
        HookTest::SetUp();
        // Set before any device is added, so the driver registers this class and file.Open can
        // find the device by it.
        hook::Get().interfaceClass = &kFaultyInterface;
    }
    // Adds the driver to the node, starts the node, then opens a handle, in that order: the
    // interface only exists after start.
    void Bring() {
        ASSERT_EQ(node.AddDriver(driver), STATUS_SUCCESS);
        ASSERT_EQ(node.Start(), STATUS_SUCCESS);
        ASSERT_EQ(file.Open(kFaultyInterface), STATUS_SUCCESS);
    }
    // Returns the status it completed with, so a dispatch routine can both complete the IRP and
    // return its status in one call.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // The driver under test, loaded with hook::Entry so its dispatch, AddDevice and interface
    // class come from hook::Get().
    ksim::Driver driver{L"faulty", hook::Entry};
    ksim::DeviceNode node;
    ksim::File file;
};

TEST_F(VerifierTest, CompletingTwice) {
    // The second completion of the same IRP is the fault; the caller still sees the status of the
    // first.
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return Complete(irp, STATUS_SUCCESS);
    };
    Bring();
    EXPECT_EQ(file.Ioctl(0x222000, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    ExpectViolation(Check::DoubleCompletion);
}

// The cancel routine installed below; it never runs, because the IRP is completed before anything
// cancels it, but it still releases the cancel spin lock at the IRP's saved IRQL as a cancel
// routine must.
VOID NTAPI NeverCalled(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

TEST_F(VerifierTest, CompletingWithACancelRoutineSet) {
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        // The routine is left in place when the IRP completes, which is what
        // CompletedWithCancelRoutine catches.
        IoSetCancelRoutine(irp, NeverCalled);
        return Complete(irp, STATUS_SUCCESS);
    };
    Bring();
    file.Ioctl(0x222000, nullptr, 0, nullptr, 0);
    ExpectViolation(Check::CompletedWithCancelRoutine);
}

TEST_F(VerifierTest, ReturningPendingWithoutMarking) {
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        // Completed without IoMarkIrpPending, yet STATUS_PENDING is returned to the caller.
        Complete(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    };
    Bring();
    file.Ioctl(0x222000, nullptr, 0, nullptr, 0);
    ExpectViolation(Check::PendingNotMarked);
}

TEST_F(VerifierTest, MarkingPendingButReturningTheLowerStatus) {
    // The routine marks on the way up, but the dispatch routine hid the lower STATUS_PENDING.
    std::thread completer;
    // The completer thread is captured by reference because the dispatch routine runs inside
    // file.Ioctl and starts it there.
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [&completer](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        completer = std::thread(
            [irp] { ksim::RunAtIrql(DISPATCH_LEVEL, [irp] { Complete(irp, STATUS_SUCCESS); }); });
        return STATUS_SUCCESS;
    };
    Bring();
    file.Ioctl(0x222000, nullptr, 0, nullptr, 0);
    // Joined before the check so the completion, and with it the verifier's judgement, has
    // happened.
    completer.join();
    ExpectViolation(Check::PendingNotMarked);
}

TEST_F(VerifierTest, IrpKeptForeverIsLostAndDeletingItsDeviceIsCaught) {
    hook::Get().dispatch[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp); // parked and forgotten
        (void)irp;
        return STATUS_PENDING;
    };
    Bring();
    char buffer[4];
    // The read stays pending for as long as the hook holds it, so the request must not be done
    // yet.
    ksim::Request request = file.ReadAsync(buffer, sizeof buffer);
    EXPECT_FALSE(request.Done());
    file.Close();
    EXPECT_EQ(node.Remove(), STATUS_SUCCESS); // the default REMOVE deletes the device anyway
    ExpectViolation(Check::DeleteWithIrpsOutstanding);
    // Ends the simulated run, which reports the read that was never completed as lost.
    ksim::EndOfTest();
    ExpectViolation(Check::LostIrp);
}

// IRQL rules, one faulty routine each, run at DISPATCH_LEVEL.
struct IrqlCase {
    const char* name;
    std::function<void()> fault;
    Check check;
};

TEST_F(VerifierTest, IrqlRulesAreEnforced) {
    Bring();
    KEVENT event;
    // Created signalled, so the wait below would return at once; the call at DISPATCH_LEVEL with a
    // time-out is the fault, not any blocking.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    const IrqlCase cases[] = {
        {"wait with a time-out at DISPATCH_LEVEL",
         [&] {
             LARGE_INTEGER timeout;
             // Negative means relative, in 100 ns units: -10 is a 1 microsecond time-out.
             timeout.QuadPart = -10;
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
         },
         Check::IrqlTooHigh},
        {"paged pool at DISPATCH_LEVEL",
         [&] {
             PVOID p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
             // Freed at PASSIVE_LEVEL so that only the allocation counts as the fault.
             ksim::RunAtIrql(PASSIVE_LEVEL, [p] { ExFreePoolWithTag(p, kTag); });
         },
         Check::IrqlTooHigh},
        {"pageable code at DISPATCH_LEVEL", [] { PAGED_CODE(); }, Check::IrqlTooHigh},
        {"spin lock released below DISPATCH_LEVEL",
         [&] {
             KIRQL old;
             // Acquiring raises the IRQL to DISPATCH_LEVEL; lowering it to PASSIVE_LEVEL while the
             // lock is still held is the misuse.
             KeAcquireSpinLock(&lock, &old);
             KeLowerIrql(PASSIVE_LEVEL);
             // Releasing with DISPATCH_LEVEL leaves the IRQL where RunAtIrql set it, so only the
             // spin-lock misuse is reported.
             KeReleaseSpinLock(&lock, DISPATCH_LEVEL);
         },
         Check::SpinLockMisuse},
    };
    for (const IrqlCase& c : cases) {
        ksim::RunInDriver(driver.Object(), [&] { ksim::RunAtIrql(DISPATCH_LEVEL, c.fault); });
        // Each case must leave exactly its own violation to be consumed, so the final "(none)"
        // check sees a clean report; on a miss the case label and the full report are printed.
        EXPECT_TRUE(ksim::ConsumeViolation(c.check)) << c.name << "\n" << ksim::ViolationReport();
    }
    // The same calls where they are allowed leave nothing to report.
    ksim::RunInDriver(driver.Object(), [&] {
        // Same calls at PASSIVE_LEVEL inside the driver: pageable code and paged pool are allowed
        // here.
        PAGED_CODE();
        PVOID p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
        ExFreePoolWithTag(p, kTag);
    });
    EXPECT_EQ(ksim::ViolationReport(), "(none)\n");
}

TEST_F(VerifierTest, DispatchReturningAtAnotherIrql) {
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        // The IRQL is raised and never lowered, so the dispatch routine returns at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return Complete(irp, STATUS_SUCCESS);
    };
    Bring();
    file.Ioctl(0x222000, nullptr, 0, nullptr, 0);
    ExpectViolation(Check::IrqlNotRestored);
}

TEST_F(VerifierTest, PoolLeftAtUnloadIsReportedByTag) {
    Bring();
    // 32 bytes of non-paged pool that the driver never frees.
    ksim::RunInDriver(driver.Object(), [] { ExAllocatePoolWithTag(NonPagedPool, 32, kTag); });
    file.Close();
    ASSERT_EQ(node.Remove(), STATUS_SUCCESS);
    // Removing the last device unloads the driver, which is when the leak is checked.
    EXPECT_FALSE(driver.Loaded());
    // Exactly one leak, matching the single allocation above.
    ASSERT_EQ(ksim::ViolationCount(Check::PoolLeak), 1u);
    std::string report = ksim::ViolationReport();
    EXPECT_NE(report.find("'Fult'"), std::string::npos) << report;
    ExpectViolation(Check::PoolLeak);
}

TEST_F(VerifierTest, PowerIrpWithoutOrWithTwoStartNext) {
    Bring();
    // Zero calls and two calls to PoStartNextPowerIrp are both faults; the same node is put to
    // sleep once for each.
    for (int calls : {0, 2}) {
        hook::Get().dispatch[IRP_MJ_POWER] = [calls](PDEVICE_OBJECT device, PIRP irp) {
            for (int i = 0; i < calls; ++i) {
                PoStartNextPowerIrp(irp);
            }
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(hook::Lower(device), irp);
        };
        EXPECT_EQ(node.Sleep(PowerSystemSleeping1), STATUS_SUCCESS);
        EXPECT_GE(ksim::ViolationCount(Check::PowerIrpStartNext), 1u) << calls;
        // Drains every PowerIrpStartNext report so the next pass counts only its own.
        while (ksim::ConsumeViolation(Check::PowerIrpStartNext)) {
        }
    }
}

TEST_F(VerifierTest, CallingPastTheLastStackLocation) {
    Bring();
    // With one stack location the test's own IoCallDriver uses it up, so the hook's onward call to
    // the lower device has none left.
    PIRP irp = IoAllocateIrp(1, FALSE); // the stack is two deep
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    hook::Get().dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT device, PIRP passed) {
        return IoCallDriver(hook::Lower(device), passed); // no location set up below
    };
    // The overflowing call is refused, and that status comes back up through the hook to the test.
    EXPECT_EQ(IoCallDriver(node.Top(), irp), STATUS_INVALID_DEVICE_REQUEST);
    ExpectViolation(Check::StackOverflow);
    ksim::EndOfTest(); // the IRP never came back: the device goes with it and it is lost
    ExpectViolation(Check::DeleteWithIrpsOutstanding);
    ExpectViolation(Check::LostIrp);
}

TEST_F(VerifierTest, RemoveThatLeavesTheDeviceAttached) {
    hook::Get().dispatch[IRP_MJ_PNP] = [](PDEVICE_OBJECT device, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The remove request is passed down, but the device stays attached and is never deleted.
        return hook::PassDown(device, irp); // forgets to detach and delete on removal
    };
    ASSERT_EQ(node.AddDriver(driver), STATUS_SUCCESS);
    ASSERT_EQ(node.Start(), STATUS_SUCCESS);
    node.Remove();
    ExpectViolation(Check::RemoveIncomplete);
    // Tidy up as the driver should have.
    PDEVICE_OBJECT fdo = node.Top();
    IoDetachDevice(node.Pdo());
    IoDeleteDevice(fdo);
}

// Removal tears the stack down from below: the lower driver deletes its device after passing
// the request down, while the driver above is still attached to it. Anywhere else that is a
// device pulled from under a driver that may still send to it.
TEST_F(VerifierTest, LowerDeviceGoesFirstOnlyDuringRemoval) {
    // A second driver stacked above the first, so the first driver's device sits between the PDO
    // and the upper device.
    ksim::Driver upper{L"faultyUpper", hook::Entry};
    for (bool duringRemoval : {true, false}) {
        ksim::DeviceNode stack;
        ASSERT_EQ(stack.AddDriver(driver), STATUS_SUCCESS);
        ASSERT_EQ(stack.AddDriver(upper), STATUS_SUCCESS);
        ASSERT_EQ(stack.Start(), STATUS_SUCCESS);
        if (duringRemoval) {
            EXPECT_EQ(stack.Remove(), STATUS_SUCCESS);
        } else {
            // The device attached directly to the PDO, which is the lower driver's.
            PDEVICE_OBJECT lower = stack.Pdo()->AttachedDevice;
            PDEVICE_OBJECT top = stack.Top();
            IoDetachDevice(stack.Pdo());
            // Deleting it while the upper device is still attached, outside a removal, is what
            // RemoveIncomplete reports here.
            IoDeleteDevice(lower);
            ExpectViolation(Check::RemoveIncomplete);
            IoDetachDevice(lower); // the deleted device's memory goes with its last attachment
            IoDeleteDevice(top);
        }
        // Both passes must end with nothing left to report, the second only after its one expected
        // violation was consumed.
        EXPECT_EQ(ksim::ViolationReport(), "(none)\n");
        // The lower driver is either unloaded or has no device objects left.
        EXPECT_FALSE(driver.Loaded() && driver.Object()->DeviceObject != nullptr);
    }
}

// Low resources: a driver whose AddDevice frees what it got when a later allocation fails
// survives every N; one that leaks on that path is caught at unload.
TEST_F(VerifierTest, LowResourceSweepFindsTheLeakOnAFailurePath) {
    for (bool leaky : {false, true}) {
        hook::Get().addDevice = [leaky](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) -> NTSTATUS {
            PVOID first = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
            if (first == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // The second allocation is the one made to fail, after the pool allocation has already
            // succeeded.
            PIRP irp = IoAllocateIrp(2, FALSE);
            if (irp == nullptr) {
                if (!leaky) {
                    // Only the tidy variant returns the first allocation on this failure path.
                    ExFreePoolWithTag(first, kTag);
                }
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            IoFreeIrp(irp);
            ExFreePoolWithTag(first, kTag);
            return hook::DefaultAddDevice(d, pdo);
        };
        ksim::DeviceNode fresh;
        // Arms the simulator to fail an IRP allocation, so the next AddDevice takes the
        // IRP-failure branch.
        ksim::FailAllocation(ksim::Resource::Irp, 1);
        EXPECT_EQ(fresh.AddDriver(driver), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(driver.Loaded()); // no device left: unloaded and checked
        // The leak is reported exactly when the leaky variant ran.
        EXPECT_EQ(ksim::ConsumeViolation(Check::PoolLeak), leaky);
    }
}

} // namespace
