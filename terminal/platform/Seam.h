// Every platform seam has one installed instance, the real one unless a test
// installs a fake. A seam class `S` provides `static S& current()` and
// `static S* install(S*)` (nullptr puts the real one back; returns the previous
// fake or nullptr). Install fakes on the window thread before the window uses them.
#pragma once

#include <utility>

namespace platform {

// Installs a fake for the life of a scope and puts the previous seam back:
//   platform::ScopedSeam<platform::FakeSleeper> sleeper;
//   ... sleeper->durations ...
template <class Fake> class ScopedSeam {
public:
    using Seam = typename Fake::Seam;

    template <class... Args>
    explicit ScopedSeam(Args&&... args) : fake_(std::forward<Args>(args)...) {
        previous_ = Seam::install(&fake_);
    }
    ~ScopedSeam() { Seam::install(previous_); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

    Fake& operator*() { return fake_; }
    Fake* operator->() { return &fake_; }
    Fake& get() { return fake_; }

private:
    Fake fake_;
    Seam* previous_ = nullptr;
};

} // namespace platform
