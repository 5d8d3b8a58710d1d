/*
 * Free functions forward to the clock installed as the current seam. The system clock reads Qt's
 * wall time and the steady clock. The fake keeps a start moment plus elapsed milliseconds and
 * counts every read.
 */
#include "Clock.h"

#include <chrono>

namespace platform {

QDateTime GetLocalTime() {
    return ClockSeam::current().localTime();
}

qint64 GetTickCount64() {
    return ClockSeam::current().tickMs();
}

QDateTime SystemClock::localTime() {
    return QDateTime::currentDateTime();
}

qint64 SystemClock::tickMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

FakeClock::FakeClock(QDateTime start) : start_(std::move(start)) {}

QDateTime FakeClock::localTime() {
    ++reads;
    return start_.addMSecs(elapsedMs_);
}

qint64 FakeClock::tickMs() {
    ++reads;
    return elapsedMs_;
}

void FakeClock::set(const QDateTime& now) {
    // Keep the tick monotonic: only the wall clock jumps.
    start_ = now.addMSecs(-elapsedMs_);
}

void FakeClock::advance(qint64 ms) {
    // Zero or negative steps are ignored, so the tick never runs backwards.
    if (ms > 0)
        elapsedMs_ += ms;
}

} // namespace platform
