// Blocking waits on the calling thread (beeps, the dialog's closing pause).
#pragma once

#include <vector>

namespace platform {

class FakeClock;

class SleepSeam {
public:
    using Seam = SleepSeam;
    virtual ~SleepSeam() = default;
    virtual void sleep(int ms) = 0;

    static SleepSeam& current();
    static SleepSeam* install(SleepSeam* seam);
};

// Blocks the calling thread for `ms` milliseconds (nothing for ms <= 0).
void SleepMs(int ms);

class ThreadSleeper final : public SleepSeam {
public:
    void sleep(int ms) override;
};

// Returns at once and records each duration; moves a FakeClock along if given one,
// so buzzer calls recorded against the clock show the real pattern.
class FakeSleeper final : public SleepSeam {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    void sleep(int ms) override;
    void attach(FakeClock* clock) { clock_ = clock; }

    std::vector<int> durations;
    int totalMs() const;

private:
    FakeClock* clock_;
};

} // namespace platform
