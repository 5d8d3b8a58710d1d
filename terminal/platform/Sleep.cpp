/*
 * SleepMs forwards to the installed sleep seam: the real sleeper blocks the thread, and the fake
 * records each duration and moves any attached clock.
 */
#include "Sleep.h"

#include "Clock.h"

#include <QThread>

#include <numeric>

namespace platform {

void SleepMs(int ms) {
    SleepSeam::current().sleep(ms);
}

void ThreadSleeper::sleep(int ms) {
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}

void FakeSleeper::sleep(int ms) {
    durations.push_back(ms);
    if (clock_)
        clock_->advance(ms);
}

int FakeSleeper::totalMs() const {
    return std::accumulate(durations.begin(), durations.end(), 0);
}

} // namespace platform
