// The work queue and the executive and I/O work items that run on it.
#include "Internal.h"

#include <deque>
#include <thread>

namespace ksim::detail {

// ---------------------------------------------------------------------------------------------
// Work queue: worker threads at PASSIVE_LEVEL, started on demand so one blocked item never
// starves another.
namespace {
// Shared by QueueWork, DrainWork and the workers, all under mutex. wake tells waiting workers that
// an item or a stop arrived; idle tells DrainWork that the queue emptied with nothing running.
struct WorkQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> items;
    std::vector<std::thread> threads;
    // waiting counts threads blocked for work, and busy counts items being run. QueueWork compares
    // waiting with the queue length to decide whether to start a thread.
    unsigned waiting = 0;
    unsigned busy = 0;
    bool stopping = false;

    ~WorkQueue() { Stop(); }

    // Sets stopping so each worker leaves Run once the queue is empty, then joins them. It clears
    // stopping afterwards so later QueueWork calls can start new threads.
    void Stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads.clear();
        std::lock_guard lock(mutex);
        stopping = false;
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++waiting;
            // A stop ends the wait only when no items are left, so items already queued still run
            // before a worker exits.
            wake.wait(lock, [&] { return stopping || !items.empty(); });
            --waiting;
            if (items.empty()) {
                return; // stopping
            }
            auto item = std::move(items.front());
            items.pop_front();
            ++busy;
            // The lock is released while the item runs, so other workers and QueueWork are not
            // held up by a blocked item.
            lock.unlock();
            // Every item starts at PASSIVE_LEVEL, whatever IRQL the previous item on this thread
            // left behind.
            Irql() = PASSIVE_LEVEL;
            item();
            lock.lock();
            --busy;
            // idle is signalled only when the last running item ends with nothing queued.
            if (busy == 0 && items.empty()) {
                idle.notify_all();
            }
        }
    }
};

// A function-local static, created on first use; its destructor stops and joins any workers at
// exit.
WorkQueue& Workers() {
    static WorkQueue queue;
    return queue;
}
} // namespace

void QueueWork(std::function<void()> work) {
    WorkQueue& q = Workers();
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(work));
    // A thread starts only when fewer threads are waiting than items are queued, up to 16. With
    // two idle workers and one item, none starts; if both workers are stuck inside items, the next
    // item gets a new thread.
    if (q.waiting < q.items.size() && q.threads.size() < 16) {
        q.threads.emplace_back([&q] { q.Run(); });
    }
    q.wake.notify_one();
}

void DrainWork() {
    WorkQueue& q = Workers();
    std::unique_lock lock(q.mutex);
    // Returns at once when already idle. Otherwise it blocks until the queue is empty and no item
    // is running, which includes items queued by running items.
    q.idle.wait(lock, [&] { return q.items.empty() && q.busy == 0; });
}

void StopWorkers() {
    Workers().Stop();
}

} // namespace ksim::detail

using namespace ksim;
using namespace ksim::detail;

// ---------------------------------------------------------------------------------------------
// Work items.
VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    (void)QueueType;
    // Too high an IRQL is reported, but the item is still queued.
    if (Irql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("ExQueueWorkItem at IRQL %u", Irql()));
    }
    // Driver, routine and parameter are read now, so the caller may change or reuse the
    // WORK_QUEUE_ITEM after this returns.
    PDRIVER_OBJECT driver = Current().driver;
    PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
    PVOID parameter = WorkItem->Parameter;
    QueueWork([driver, routine, parameter] {
        {
            DriverScope scope(driver, nullptr);
            routine(parameter);
        }
        // Runs after the scope ends, with the worker's previous context restored.
        CheckWorkerExit(driver, "work item routine");
    });
}

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    std::atomic<bool> queued{false};
};

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    if (ShouldFail(Resource::WorkItem)) {
        return nullptr;
    }
    auto* item = static_cast<PIO_WORKITEM>(
        PoolAllocate(NonPagedPool, sizeof(IO_WORKITEM), 0x6B774F49 /* "IOwk" */, false));
    if (item == nullptr) {
        return nullptr;
    }
    // Pool memory is raw, so the object is constructed in place; IoFreeWorkItem runs the
    // destructor before returning the memory.
    new (item) IO_WORKITEM{};
    item->device = DeviceObject;
    return item;
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    // A still-queued item is reported and not freed, so its pending routine never runs on freed
    // memory.
    if (IoWorkItem->queued.load()) {
        Report(Check::IrpMisuse, "IoFreeWorkItem on a work item that is still queued");
        return;
    }
    IoWorkItem->~IO_WORKITEM();
    PoolFree(IoWorkItem, nullptr);
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context) {
    (void)QueueType;
    if (Irql() > DISPATCH_LEVEL) {
        Report(Check::IrqlTooHigh, Format("IoQueueWorkItem at IRQL %u", Irql()));
    }
    // exchange sets the flag and returns the old value, so queueing again before the routine
    // starts is reported and dropped.
    if (IoWorkItem->queued.exchange(true)) {
        Report(Check::IrpMisuse, "IoQueueWorkItem on a work item that is already queued");
        return;
    }
    PDEVICE_OBJECT device = IoWorkItem->device;
    // The queued item holds the device object, so it cannot go away before the routine ran.
    ObReferenceObject(device);
    QueueWork([IoWorkItem, WorkerRoutine, Context, device] {
        PDRIVER_OBJECT driver = device->DriverObject;
        // Cleared before the routine runs, so the routine may free or requeue this same item, as
        // IoWorkRoutine in the tests does.
        IoWorkItem->queued.store(false);
        {
            DriverScope scope(driver, device);
            WorkerRoutine(device, Context);
        }
        CheckWorkerExit(driver, "IO work item routine");
        // The reference taken at queue time is released only after the routine and the exit check
        // finish.
        ObDereferenceObject(device);
    });
}
