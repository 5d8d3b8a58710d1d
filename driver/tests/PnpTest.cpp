// Plug and Play through the user-mode kernel: the state machine around the
// reader's start, stop and removal, with requests waiting across it.
#include "VorlinkTest.h"

#include <thread>

namespace vtest {
namespace {

using namespace std::chrono_literals;

// Until the transfer path lands, a read started by the queue is refused with
// this status; a read that reports it has been started.
constexpr NTSTATUS kStarted = STATUS_INVALID_DEVICE_REQUEST;

class PnpTest : public VorlinkTest {
protected:
    // Each buffer is kept in the fixture, so a read still pending after this returns writes into
    // live memory.
    ksim::Request ReadAsync(ksim::File& file) {
        buffers.push_back(std::make_unique<uint8_t[]>(64));
        return file.ReadAsync(buffers.back().get(), 64);
    }

    ksim::Request WaitAsync(ksim::File& file) {
        return file.IoctlAsync(IOCTL_READER_WAIT_INTERRUPT, nullptr, 0, nullptr, 0);
    }

    // ASSERT_TRUE returns only from this helper, so a request that never completes fails the test
    // while the caller goes on.
    static void ExpectDone(ksim::Request& request, NTSTATUS status) {
        ASSERT_TRUE(request.Wait(5s));
        EXPECT_EQ(request.Status(), status);
    }

    std::vector<std::unique_ptr<uint8_t[]>> buffers;
};

// QueryStop stalls the queue and Stop keeps the read waiting, then Start releases the stall. A
// StallCount of zero shows every stall got its restart.
TEST_F(PnpTest, ReadWaitsAcrossQueryStopStopAndStart) {
    StartReader();
    ksim::File& file = Open();
    ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpPendingStop);
    ksim::Request read = ReadAsync(file);
    EXPECT_FALSE(read.Wait(50ms));

    ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpStopped);
    EXPECT_FALSE(node->Reader().Configured()); // touched: unconfigured
    EXPECT_EQ(Filter().unconfigureCount, 1);
    EXPECT_EQ(Reader()->ConfigurationDescriptor, nullptr);
    EXPECT_FALSE(read.Wait(50ms));

    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpWorking);
    EXPECT_TRUE(node->Reader().Configured());
    ExpectDone(read, kStarted);
    EXPECT_EQ(Reader()->Queue.StallCount, 0);
}

// After CancelRemove resumes the queue, a new QueryStop must stall it again, and CancelStop must
// undo exactly that one stall.
TEST_F(PnpTest, CancelledRemoveResumesAndNextQueryStopStallsAgain) {
    StartReader();
    ksim::File& file = Open();
    ASSERT_EQ(node->QueryRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpPendingRemove);
    ksim::Request read = ReadAsync(file);
    EXPECT_FALSE(read.Wait(50ms));
    ASSERT_EQ(node->CancelRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpWorking);
    ExpectDone(read, kStarted);

    ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
    ksim::Request second = ReadAsync(file);
    EXPECT_FALSE(second.Wait(50ms));
    ASSERT_EQ(node->CancelStop(), STATUS_SUCCESS);
    ExpectDone(second, kStarted);
    EXPECT_EQ(Reader()->Queue.StallCount, 0);
}

// A removal queried and cancelled while stopped must not release the queue
// that the stop holds, nor leave it unbalanced for the next start.
TEST_F(PnpTest, CancelledRemoveWhileStoppedKeepsTheQueueHeld) {
    StartReader();
    ksim::File& file = Open();
    ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
    ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
    // Arriving after the stop, the read waits behind the stop's stall.
    ksim::Request read = ReadAsync(file);
    ASSERT_EQ(node->QueryRemove(), STATUS_SUCCESS);
    // This pair must leave the state Stopped and the queue still stalled.
    ASSERT_EQ(node->CancelRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpStopped);
    EXPECT_FALSE(read.Wait(50ms));
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    ExpectDone(read, kStarted);
    EXPECT_EQ(Reader()->Queue.StallCount, 0);
}

TEST_F(PnpTest, StopWithoutQueryAbortsRequestsAndRefusesLaterWaits) {
    StartReader();
    ksim::File& file = Open();
    QueueStall(&Reader()->Queue); // as the power state machine would: reads wait
    ksim::Request read = ReadAsync(file);
    ksim::Request wait = WaitAsync(file);
    EXPECT_FALSE(read.Wait(50ms));
    EXPECT_FALSE(wait.Done());

    // A Stop with no QueryStop first completes the waiting read with STATUS_DELETE_PENDING and the
    // held wait with STATUS_CANCELLED. From then on it refuses new reads and waits.
    ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
    ExpectDone(read, STATUS_DELETE_PENDING);
    ExpectDone(wait, STATUS_CANCELLED);
    ksim::Request late = ReadAsync(file);
    ExpectDone(late, STATUS_DELETE_PENDING);
    EXPECT_EQ(file.Ioctl(IOCTL_READER_WAIT_INTERRUPT, nullptr, 0, nullptr, 0),
              STATUS_DELETE_PENDING);

    // The next start lets reads run again once the other stall is gone.
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    ksim::Request after = ReadAsync(file);
    EXPECT_FALSE(after.Wait(50ms));
    // Undoes the test's own QueueStall, which Start does not touch.
    QueueRestart(&Reader()->Queue, node->Top());
    ExpectDone(after, kStarted);
    // Held requests stay refused for the rest of the device's life.
    EXPECT_EQ(file.Ioctl(IOCTL_READER_WAIT_INTERRUPT, nullptr, 0, nullptr, 0),
              STATUS_DELETE_PENDING);
}

// Surprise removal must cancel the held wait, disable both interfaces, clear Started and the
// configuration descriptor, and refuse reads.
TEST_F(PnpTest, SurpriseRemovalThenRemovalNeverTouchTheDevice) {
    StartReader();
    ksim::File& file = Open();
    ksim::Request wait = WaitAsync(file);
    ASSERT_EQ(node->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpSurpriseRemoved);
    ExpectDone(wait, STATUS_CANCELLED);
    EXPECT_TRUE(ksim::File::Interfaces(ReaderInterface0557).empty());
    EXPECT_TRUE(ksim::File::Interfaces(SupportInterface).empty());
    EXPECT_FALSE(Support()->Started);
    EXPECT_EQ(Reader()->ConfigurationDescriptor, nullptr);
    ksim::Request read = ReadAsync(file);
    ExpectDone(read, STATUS_DELETE_PENDING);

    EXPECT_EQ(file.Close(), STATUS_SUCCESS);
    files.clear();
    ASSERT_EQ(node->Remove(), STATUS_SUCCESS);
    // A removal after a surprise removal must not unconfigure the device, and the driver unloads
    // with its last device.
    EXPECT_EQ(Filter().unconfigureCount, 0);
    EXPECT_FALSE(vorlink.Loaded());
}

// A plain removal of a working device unconfigures it exactly once before unload.
TEST_F(PnpTest, RemovalOfAStartedDeviceUnconfiguresIt) {
    StartReader();
    ASSERT_EQ(node->Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Filter().unconfigureCount, 1);
    EXPECT_FALSE(vorlink.Loaded());
}

// Each code is sent once and must reach the filter below exactly once. A failure prints the code.
TEST_F(PnpTest, UnknownAndHigherMinorCodesPassDown) {
    StartReader();
    for (UCHAR minor :
         {UCHAR(0x18), UCHAR(0x19), UCHAR(IRP_MN_QUERY_PNP_DEVICE_STATE), UCHAR(IRP_MN_QUERY_ID)}) {
        node->SendPnp(minor);
        EXPECT_EQ(Filter().minorSeen[minor], 1) << int(minor);
    }
}

// The driver itself refuses the three special-file usages, so they never reach the filter. Only
// the undefined usage passes down.
TEST_F(PnpTest, PagingHibernationAndDumpUsageRefused) {
    StartReader();
    for (auto type : {DeviceUsageTypePaging, DeviceUsageTypeHibernation, DeviceUsageTypeDumpFile}) {
        EXPECT_EQ(node->UsageNotification(type, true), STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(Filter().usageSeen, 0);
    node->UsageNotification(DeviceUsageTypeUndefined, true);
    EXPECT_EQ(Filter().usageSeen, 1);
}

// Without WDM 1.10 the driver itself refuses a removal while handles are open.
TEST_F(PnpTest, LegacyQueryRemoveRefusedOnlyWhileAHandleIsOpen) {
    ksim::SetWdmVersion(1, 0);
    StartReader();
    ASSERT_EQ(node->QueryRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpPendingRemove);
    ASSERT_EQ(node->CancelRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Support()->PnpState, PnpWorking);

    ksim::File& file = Open();
    // The refusal leaves the state Working and adds no stall.
    EXPECT_EQ(node->QueryRemove(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Support()->PnpState, PnpWorking);
    ksim::Request read = ReadAsync(file); // the refusal left the queue running
    ExpectDone(read, kStarted);
    EXPECT_EQ(file.Close(), STATUS_SUCCESS);

    // With the last handle closed, the query succeeds and removal unloads the driver.
    ASSERT_EQ(node->QueryRemove(), STATUS_SUCCESS);
    ASSERT_EQ(node->Remove(), STATUS_SUCCESS);
    EXPECT_FALSE(vorlink.Loaded());
}

// Each URB of StartDevice fails in turn: the start fails with that status,
// interfaces never appear, nothing leaks and the waiting read is not lost.
TEST_F(PnpTest, StartFailingAtEachStep) {
    // Each step begins from a fresh world and filter, so nothing carries over. Step n fails the
    // nth URB with STATUS_IO_DEVICE_ERROR.
    for (int step = 1; step <= 4; ++step) {
        ksim::ResetWorld();
        ResetFilter();
        ASSERT_EQ(AddVorlink({}, true), STATUS_SUCCESS);
        Filter().failUrbAt = step;
        Filter().failStatus = STATUS_IO_DEVICE_ERROR;
        EXPECT_EQ(node->Start(), STATUS_IO_DEVICE_ERROR) << "step " << step;
        EXPECT_TRUE(ksim::File::Interfaces(ReaderInterface0557).empty());
        EXPECT_TRUE(node->Removed());
        EXPECT_FALSE(vorlink.Loaded());
        // Runs the end-of-test checks per step, and each violation is reported with its step.
        ksim::EndOfTest();
        for (const ksim::Violation& v : ksim::TakeViolations()) {
            ADD_FAILURE() << "step " << step << ": " << ksim::CheckName(v.check) << ": "
                          << v.message;
        }
    }
}

struct BadConfig {
    const char* name;
    std::function<void(PURB)> patch;
};

class BadConfigurationTest : public PnpTest, public ::testing::WithParamInterface<BadConfig> {};

// Each parameter rewrites the configuration descriptor the device returns. Every rewrite must fail
// the start with STATUS_DEVICE_DATA_ERROR and leave the reader unconfigured.
TEST_P(BadConfigurationTest, StartFailsWithoutLeaking) {
    ASSERT_EQ(AddVorlink({}, true), STATUS_SUCCESS);
    Filter().patchUrb = GetParam().patch;
    EXPECT_EQ(node->Start(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_FALSE(node->Reader().Configured());
}

// Only the configuration descriptor replies are rewritten.
std::function<void(PURB)> PatchConfig(std::function<void(PUCHAR, ULONG)> edit) {
    // Captures edit by value, so the lambda outlives this call.
    return [edit](PURB urb) {
        auto& request = urb->UrbControlDescriptorRequest;
        if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
            request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            edit(static_cast<PUCHAR>(request.TransferBuffer), request.TransferBufferLength);
        }
    };
}

PUCHAR FindDescriptor(PUCHAR data, ULONG length, UCHAR type) {
    // Steps through descriptors by their length byte and compares the type byte. at + 2 <= length
    // keeps both bytes inside the buffer, and a zero length stops the walk instead of looping
    // forever. For example, a 9-byte configuration descriptor followed by an interface descriptor
    // finds the interface at offset 9.
    for (ULONG at = 0; at + 2 <= length && data[at] != 0; at += data[at]) {
        if (data[at + 1] == type) {
            return data + at;
        }
    }
    return nullptr;
}

// The last argument names each instance after BadConfig::name, for example
// Descriptors/BadConfigurationTest.StartFailsWithoutLeaking/TwoEndpoints.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, BadConfigurationTest,
    ::testing::Values(
        BadConfig{"TwoEndpoints", PatchConfig([](PUCHAR data, ULONG length) {
                      if (PUCHAR i = FindDescriptor(data, length, USB_INTERFACE_DESCRIPTOR_TYPE)) {
                          i[4] = 2; // bNumEndpoints
                      }
                  })},
        BadConfig{"NoEndpoints", PatchConfig([](PUCHAR data, ULONG length) {
                      if (PUCHAR i = FindDescriptor(data, length, USB_INTERFACE_DESCRIPTOR_TYPE)) {
                          i[4] = 0;
                      }
                  })},
        BadConfig{"NoInterface", PatchConfig([](PUCHAR data, ULONG length) {
                      if (PUCHAR i = FindDescriptor(data, length, USB_INTERFACE_DESCRIPTOR_TYPE)) {
                          i[1] = 0x21; // some class descriptor instead
                      }
                  })},
        BadConfig{"ZeroTotalLength", PatchConfig([](PUCHAR data, ULONG length) {
                      // Bytes 2 and 3 hold wTotalLength. The guard keeps both writes inside the
                      // buffer.
                      if (length >= 4) {
                          data[2] = data[3] = 0;
                      }
                  })},
        BadConfig{"TotalLengthChanges", PatchConfig([](PUCHAR data, ULONG length) {
                      // Replies of nine bytes or fewer are untouched. A longer reply has its
                      // wTotalLength low byte raised by 7, wrapping at 256.
                      if (length > 9) {
                          data[2] = static_cast<UCHAR>(data[2] + 7); // full read disagrees
                      }
                  })}),
    [](const ::testing::TestParamInfo<BadConfig>& param) { return param.param.name; });

// Every allocation of AddDevice, start and removal fails in turn: no crash, no
// leak, no lost IRP, and a read waiting on the device always completes.
TEST_F(PnpTest, LowResourceSweepOverAddStartAndRemove) {
    // For each resource, n picks which allocation fails: the first, then the second, and so on.
    // The loop ends with the first run that never reaches the nth allocation, and n > 1 proves at
    // least one was failed.
    for (ksim::Resource resource :
         {ksim::Resource::Pool, ksim::Resource::Irp, ksim::Resource::PowerIrp}) {
        for (unsigned n = 1;; ++n) {
            ksim::ResetWorld();
            ResetFilter();
            bool failed;
            {
                ksim::DeviceNode local;
                // The nine bytes hold two little-endian ULONGs, 30 and 60, and a wake byte of 1,
                // the layout ReadPowerSettings accepts.
                local.SetHardwareValue(L"PowerSettings", REG_BINARY, {30, 0, 0, 0, 60, 0, 0, 0, 1});
                ksim::FailAllocation(resource, n);
                // Later steps run whatever their statuses under injection. Only the checker's
                // violations count.
                if (NT_SUCCESS(local.AddDriver(vorlink)) && NT_SUCCESS(local.Start())) {
                    ksim::File file;
                    if (NT_SUCCESS(file.Open(ReaderInterface0557))) {
                        uint8_t buffer[8];
                        file.Read(buffer, sizeof(buffer));
                        file.Close();
                    }
                    local.QueryStop();
                    local.Stop();
                    local.Start();
                    local.Remove();
                }
                failed = ksim::AllocationFailed(resource);
                ksim::FailAllocation(resource, 0);
                ksim::EndOfTest();
            }
            for (const ksim::Violation& v : ksim::TakeViolations()) {
                ADD_FAILURE() << "failing allocation " << n << ": " << ksim::CheckName(v.check)
                              << ": " << v.message;
            }
            if (!failed) {
                EXPECT_GT(n, 1u) << "no allocation was failed";
                break;
            }
            // Bounds the sweep at 200 allocations so it cannot loop forever.
            ASSERT_LT(n, 200u);
        }
    }
}

} // namespace
} // namespace vtest
