// Wall clock and a monotonic millisecond tick behind one seam, so logs, dates
// and beep timings can be checked with a fake clock.
#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace platform {

class ClockSeam {
public:
    using Seam = ClockSeam;
    virtual ~ClockSeam() = default;
    virtual QDateTime localTime() = 0;
    virtual qint64 tickMs() = 0;

    static ClockSeam& current();
    static ClockSeam* install(ClockSeam* seam);
};

// Local date and time (the terminal's "Now").
QDateTime GetLocalTime();
// Milliseconds of a monotonic clock; only differences mean anything.
qint64 GetTickCount64();

class SystemClock final : public ClockSeam {
public:
    QDateTime localTime() override;
    qint64 tickMs() override;
};

// Starts at a fixed moment; moves only when told (or when a FakeSleeper sleeps).
class FakeClock final : public ClockSeam {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
    QDateTime localTime() override;
    qint64 tickMs() override;

    void set(const QDateTime& now);
    void advance(qint64 ms);

    int reads = 0; // calls of localTime() and tickMs()

private:
    QDateTime start_;
    qint64 elapsedMs_ = 0;
};

} // namespace platform
