// The request queue through a rig driver on the user-mode kernel, and the
// held-request slot through Vorlink's wait for interrupt data.
#include "VorlinkTest.h"

#include <deque>
#include <random>
#include <thread>

namespace vtest {
namespace {

using namespace std::chrono_literals;

class QueueTest : public VorlinkTest {
protected:
    // Every test starts with the rig loaded, its device started and a handle open.
    void SetUp() override {
        VorlinkTest::SetUp();
        node = std::make_unique<ksim::DeviceNode>();
        ASSERT_EQ(node->AddDriver(rig), STATUS_SUCCESS);
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        ASSERT_EQ(file.Open(RigInterface), STATUS_SUCCESS);
    }

    void TearDown() override {
        file.Close();
        VorlinkTest::TearDown();
    }

    // A deque's push_back leaves earlier elements in place, so each pending request's input
    // pointer stays valid. The mutex serialises the stress test's submitter threads.
    ksim::Request Queue(ULONG queue, ULONG seq, ULONG thread = 0) {
        std::lock_guard<std::mutex> guard(itemsMutex);
        items.push_back({queue, thread, seq});
        return file.IoctlAsync(RigQueued, &items.back(), sizeof(RigItem), nullptr, 0);
    }

    // Two ULONGs: the queue index and a status, which the tests set only for RigAbort.
    NTSTATUS Op(ULONG code, ULONG queue, NTSTATUS status = STATUS_SUCCESS) {
        ULONG in[2] = {queue, static_cast<ULONG>(status)};
        return file.Ioctl(code, in, sizeof(in), nullptr, 0);
    }

    // One bit per queue: 1 selects queue 0, and 3 joins queues 0 and 1. The rig writes its call's
    // status into out.
    NTSTATUS StallNotify(ULONG mask) {
        ULONG in[2] = {mask, 0};
        NTSTATUS out = STATUS_SUCCESS;
        EXPECT_EQ(file.Ioctl(RigStallNotify, in, sizeof(in), &out, sizeof(out)), STATUS_SUCCESS);
        return out;
    }

    // Read under the rig's mutex because starts are recorded on other threads. The order is the
    // order of starting.
    std::vector<ULONG> Started(ULONG queue) {
        std::lock_guard<std::mutex> guard(Rig().mutex);
        std::vector<ULONG> seqs;
        for (const RigStarted& s : Rig().started) {
            if (s.queue == queue) {
                seqs.push_back(s.seq);
            }
        }
        return seqs;
    }

    static void ExpectDone(ksim::Request& request, NTSTATUS status) {
        ASSERT_TRUE(request.Wait(5s));
        EXPECT_EQ(request.Status(), status);
    }

    ksim::Driver rig{L"QueueRig", RigEntry};
    ksim::File file;
    std::mutex itemsMutex;
    std::deque<RigItem> items;
};

// Nothing starts before the first RigRestart. After it exactly one request is current, and each
// RigFinish completes it and starts the next in arrival order.
TEST_F(QueueTest, StalledQueueReleasesInArrivalOrderAtDispatchLevel) {
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(0, 2);
    ksim::Request c = Queue(0, 3);
    EXPECT_TRUE(Started(0).empty()); // a queue starts stalled once

    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    }
    ExpectDone(a, STATUS_SUCCESS);
    ExpectDone(b, STATUS_SUCCESS);
    ExpectDone(c, STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1, 2, 3}));
    // Every start routine call is recorded at DISPATCH_LEVEL.
    for (const RigStarted& s : Rig().started) {
        EXPECT_EQ(s.irql, DISPATCH_LEVEL);
    }
}

// The first restart only undoes the initial stall. Each later stall needs its own restart, and
// nothing starts until the count reaches zero.
TEST_F(QueueTest, TwoStallsNeedTwoRestarts) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigStall, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigStall, 0), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(0, 2);
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Started(0).empty());
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1}));
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(a, STATUS_SUCCESS);
    ExpectDone(b, STATUS_SUCCESS);
}

// a becomes current at once. b is still waiting, so its cancel succeeds and it is never started.
TEST_F(QueueTest, CancelledWaitingRequestIsNeverStarted) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(0, 2);
    ksim::Request c = Queue(0, 3);
    EXPECT_TRUE(b.Cancel());
    ExpectDone(b, STATUS_CANCELLED);
    EXPECT_FALSE(a.Done());
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(a, STATUS_SUCCESS);
    ExpectDone(c, STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1, 3}));
    // A request in progress is the start routine's: cancelling it does nothing here.
    ksim::Request d = Queue(0, 4);
    // a and c are finished, so d started on the idle queue the moment it arrived.
    EXPECT_FALSE(d.Cancel());
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(d, STATUS_SUCCESS);
}

// On an idle queue the stall takes effect and the call succeeds at once. a still waits for the one
// restart, and the callback never runs.
TEST_F(QueueTest, StallAndNotifyOnIdleQueueSucceedsWithoutCallback) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    EXPECT_EQ(StallNotify(1), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    EXPECT_TRUE(Started(0).empty());
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1}));
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(a, STATUS_SUCCESS);
    EXPECT_EQ(Rig().notifyCalls, 0);
}

// With a current, the stall takes effect but the call pends. notifyWhileBusy of zero shows the
// callback ran with nothing current.
TEST_F(QueueTest, StallAndNotifyOnBusyQueueCallsBackWhenCurrentEnds) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(0, 2);
    EXPECT_EQ(StallNotify(1), STATUS_PENDING);
    // A second request while the notification is armed is refused and adds no stall.
    EXPECT_EQ(StallNotify(1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Rig().notifyCalls, 0);

    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(a, STATUS_SUCCESS);
    EXPECT_EQ(Rig().notifyCalls, 1);
    EXPECT_EQ(Rig().notifyWhileBusy, 0);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1})); // stalled: b waits

    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS); // one restart undoes the one stall
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(b, STATUS_SUCCESS);
    // Neither the restart nor the next finish repeats the callback.
    EXPECT_EQ(Rig().notifyCalls, 1);
}

// Mask 3 stalls both queues, and the single callback waits for the last one to go idle.
TEST_F(QueueTest, StallAndNotifyJoinsTwoBusyQueues) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigRestart, 1), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(1, 2);
    EXPECT_EQ(StallNotify(3), STATUS_PENDING);
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    EXPECT_EQ(Rig().notifyCalls, 0); // the other queue is still busy
    ASSERT_EQ(Op(RigFinish, 1), STATUS_SUCCESS);
    EXPECT_EQ(Rig().notifyCalls, 1);
    EXPECT_EQ(Rig().notifyWhileBusy, 0);
    ExpectDone(a, STATUS_SUCCESS);
    ExpectDone(b, STATUS_SUCCESS);
    // One restart per queue undoes the stall the notification left on each.
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigRestart, 1), STATUS_SUCCESS);
}

// When its pool allocation fails, the join returns STATUS_INSUFFICIENT_RESOURCES and stalls
// neither queue. c starting straight after a shows this.
TEST_F(QueueTest, StallAndNotifyWithoutPoolForTheJoinChangesNoStall) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigRestart, 1), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(1, 2);
    ksim::FailAllocation(ksim::Resource::Pool, 1);
    EXPECT_EQ(StallNotify(3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(ksim::AllocationFailed(ksim::Resource::Pool));
    ksim::Request c = Queue(0, 3);
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1, 3})); // not stalled
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigFinish, 1), STATUS_SUCCESS);
    ExpectDone(a, STATUS_SUCCESS);
    ExpectDone(b, STATUS_SUCCESS);
    ExpectDone(c, STATUS_SUCCESS);
    EXPECT_EQ(Rig().notifyCalls, 0);
}

// Abort completes waiting requests with the given status and refuses new ones. The current request
// finishes normally, and RigAllow lifts the refusal.
TEST_F(QueueTest, AbortCompletesWaitingRequestsAndLetsCurrentFinish) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ksim::Request b = Queue(0, 2);
    ksim::Request c = Queue(0, 3);
    ASSERT_EQ(Op(RigAbort, 0, STATUS_DELETE_PENDING), STATUS_SUCCESS);
    ExpectDone(b, STATUS_DELETE_PENDING);
    ExpectDone(c, STATUS_DELETE_PENDING);
    EXPECT_FALSE(a.Done());
    ksim::Request d = Queue(0, 4);
    ExpectDone(d, STATUS_DELETE_PENDING);

    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(a, STATUS_SUCCESS);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1}));

    ASSERT_EQ(Op(RigAllow, 0), STATUS_SUCCESS);
    // The queue is idle and unstalled, so e starts at once.
    ksim::Request e = Queue(0, 5);
    EXPECT_EQ(Started(0), std::vector<ULONG>({1, 5}));
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    ExpectDone(e, STATUS_SUCCESS);
}

// The stall keeps anything new from starting, so idle means a has ended. The sleep gives a
// premature return time to show.
TEST_F(QueueTest, WaitIdleReturnsWhenCurrentRequestEnds) {
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ksim::Request a = Queue(0, 1);
    ASSERT_EQ(Op(RigStall, 0), STATUS_SUCCESS);
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        EXPECT_EQ(Op(RigWaitIdle, 0), STATUS_SUCCESS);
        idle = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(idle);
    ASSERT_EQ(Op(RigFinish, 0), STATUS_SUCCESS);
    waiter.join();
    EXPECT_TRUE(idle);
    ExpectDone(a, STATUS_SUCCESS);
    ASSERT_EQ(Op(RigWaitIdle, 0), STATUS_SUCCESS); // idle: returns at once
}

// Several threads queue, cancel, stall, restart and abort at once. Every request
// must complete exactly once (the verifier checks it) and each thread's
// requests must start in the order it queued them.
TEST_F(QueueTest, StressKeepsOrderAndCompletesEveryRequestOnce) {
    constexpr ULONG kThreads = 3;
    constexpr ULONG kPerThread = 150;
    ASSERT_EQ(Op(RigRestart, 0), STATUS_SUCCESS);
    ASSERT_EQ(Op(RigRestart, 1), STATUS_SUCCESS);

    std::vector<std::vector<ksim::Request>> requests(kThreads);
    std::atomic<bool> submitting{true};
    std::vector<std::thread> submitters;
    for (ULONG t = 0; t < kThreads; ++t) {
        // Each fixed seed repeats a thread's choices, though not the interleaving of threads. A
        // cancel may pick a request already started or finished, and its result is ignored.
        submitters.emplace_back([this, t, &requests] {
            std::mt19937 random(t + 1);
            for (ULONG seq = 1; seq <= kPerThread; ++seq) {
                requests[t].push_back(Queue(random() % 2, seq, t));
                if (random() % 5 == 0) {
                    requests[t][random() % requests[t].size()].Cancel();
                }
            }
        });
    }
    // Counting its own stalls lets the controller restart only those it added and rebalance them
    // on exit, so the drain can start every waiting request. Each abort is followed at once by
    // RigAllow.
    std::thread controller([this, &submitting] {
        std::mt19937 random(99);
        int stalls[2] = {0, 0};
        while (submitting) {
            ULONG q = random() % 2;
            switch (random() % 4) {
            case 0:
                Op(RigStall, q);
                ++stalls[q];
                break;
            case 1:
                if (stalls[q] > 0) {
                    Op(RigRestart, q);
                    --stalls[q];
                }
                break;
            case 2:
                Op(RigAbort, q, STATUS_DELETE_PENDING);
                Op(RigAllow, q);
                break;
            default:
                std::this_thread::yield();
                break;
            }
        }
        for (ULONG q = 0; q < 2; ++q) {
            for (; stalls[q] > 0; --stalls[q]) {
                Op(RigRestart, q);
            }
        }
    });
    // Keeps both queues moving while submissions run.
    std::thread finisher([this, &submitting] {
        while (submitting) {
            Op(RigFinish, 0);
            Op(RigFinish, 1);
        }
    });
    for (std::thread& t : submitters) {
        t.join();
    }
    submitting = false;
    controller.join();
    finisher.join();

    // Drain: finish whatever is still current or waiting.
    auto allDone = [&] {
        for (auto& list : requests) {
            for (auto& r : list) {
                if (!r.Done()) {
                    return false;
                }
            }
        }
        return true;
    };
    // Each finish completes the current request and may start the next. 10000 rounds bounds the
    // drain.
    for (int round = 0; round < 10000 && !allDone(); ++round) {
        Op(RigFinish, 0);
        Op(RigFinish, 1);
    }
    ASSERT_TRUE(allDone());

    // Indexed by sequence number, 1 to kPerThread, hence the extra slot.
    std::vector<std::vector<bool>> started(kThreads, std::vector<bool>(kPerThread + 1, false));
    std::vector<std::vector<ULONG>> last(kThreads, std::vector<ULONG>(2, 0));
    {
        std::lock_guard<std::mutex> guard(Rig().mutex);
        for (const RigStarted& s : Rig().started) {
            // Per thread and queue, started sequence numbers must rise strictly, and none may
            // start twice.
            EXPECT_GT(s.seq, last[s.thread][s.queue]) << "thread " << s.thread;
            last[s.thread][s.queue] = s.seq;
            EXPECT_FALSE(started[s.thread][s.seq]) << "started twice";
            started[s.thread][s.seq] = true;
        }
    }
    int startedCount = 0;
    for (ULONG t = 0; t < kThreads; ++t) {
        for (ULONG i = 0; i < kPerThread; ++i) {
            NTSTATUS status = requests[t][i].Status();
            // requests[t][i] carries sequence i + 1. A started request must have succeeded, and
            // any other was cancelled or aborted.
            if (started[t][i + 1]) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                ++startedCount;
            } else {
                EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_DELETE_PENDING)
                    << std::hex << status;
            }
        }
    }
    // Fails a run where cancels and aborts left nothing started.
    EXPECT_GT(startedCount, 0);
}

// ---- Held requests, through Vorlink's wait for interrupt data.

class HeldTest : public VorlinkTest {};

// The reader holds one wait at a time. A second wait fails at once with STATUS_UNSUCCESSFUL and
// leaves the first pending.
TEST_F(HeldTest, OccupiedSlotRefusesSecondAndCancelEmptiesIt) {
    StartReader();
    ksim::File& file = Open();
    ksim::Request first = file.IoctlAsync(IOCTL_READER_WAIT_INTERRUPT, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(first.Wait(50ms));
    EXPECT_EQ(file.Ioctl(IOCTL_READER_WAIT_INTERRUPT, nullptr, 0, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(first.Done());

    EXPECT_TRUE(first.Cancel());
    ASSERT_TRUE(first.Wait(5s));
    EXPECT_EQ(first.Status(), STATUS_CANCELLED);
    // Cancelling empties the slot, so a new wait is accepted.
    EXPECT_EQ(Reader()->HeldWait, nullptr);

    ksim::Request second = file.IoctlAsync(IOCTL_READER_WAIT_INTERRUPT, nullptr, 0, nullptr, 0);
    EXPECT_FALSE(second.Wait(50ms));
    ULONG returned = 99;
    // Release completes the held wait with four bytes of information but returns none itself.
    EXPECT_EQ(file.Ioctl(IOCTL_READER_RELEASE_WAIT, nullptr, 0, nullptr, 0, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 0u);
    ASSERT_TRUE(second.Wait(5s));
    EXPECT_EQ(second.Status(), STATUS_SUCCESS);
    EXPECT_EQ(second.Information(), 4u);
    // With the slot empty, release fails.
    EXPECT_EQ(file.Ioctl(IOCTL_READER_RELEASE_WAIT, nullptr, 0, nullptr, 0), STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace vtest
