// The installed instance of every seam. The real seams are created on first
// use; tests swap in fakes through install().
#include "Clock.h"
#include "MediaControl.h"
#include "MessageBox.h"
#include "NamedMutex.h"
#include "ReaderLibrary.h"
#include "Shell.h"
#include "Sleep.h"

#include <QCoreApplication>

#include <atomic>

namespace platform {

namespace {

template <class Seam> struct Slot {
    static std::atomic<Seam*>& fake() {
        static std::atomic<Seam*> installed{nullptr};
        return installed;
    }
    static Seam* install(Seam* seam) { return fake().exchange(seam); }
};

template <class Seam, class Real> Seam& CurrentOr() {
    if (Seam* seam = Slot<Seam>::fake().load())
        return *seam;
    // Lives to the end of the process: the mutex lock must outlast main().
    static Real* real = new Real;
    return *real;
}

// The real media control owns Qt Multimedia objects; it must go before the
// application object does, so it is deleted by a Qt post routine.
QtMediaControl*& RealMediaControl() {
    static QtMediaControl* real = nullptr;
    return real;
}

void DeleteRealMediaControl() {
    delete RealMediaControl();
    RealMediaControl() = nullptr;
}

} // namespace

#define KESTRIN_SEAM(Seam, Real)                                                                   \
    Seam& Seam::current() {                                                                        \
        return CurrentOr<Seam, Real>();                                                            \
    }                                                                                              \
    Seam* Seam::install(Seam* seam) {                                                              \
        return Slot<Seam>::install(seam);                                                          \
    }

KESTRIN_SEAM(ClockSeam, SystemClock)
KESTRIN_SEAM(SleepSeam, ThreadSleeper)
KESTRIN_SEAM(ShellSeam, DesktopShell)
KESTRIN_SEAM(MessageBoxSeam, QtMessageBox)
KESTRIN_SEAM(NamedMutexSeam, LockFileMutex)
KESTRIN_SEAM(ReaderLibrarySeam, ArdenoReaderLibrary)

#undef KESTRIN_SEAM

MediaControlSeam& MediaControlSeam::current() {
    if (MediaControlSeam* seam = Slot<MediaControlSeam>::fake().load())
        return *seam;
    QtMediaControl*& real = RealMediaControl();
    if (!real) {
        real = new QtMediaControl;
        if (QCoreApplication::instance())
            qAddPostRoutine(DeleteRealMediaControl);
    }
    return *real;
}

MediaControlSeam* MediaControlSeam::install(MediaControlSeam* seam) {
    return Slot<MediaControlSeam>::install(seam);
}

} // namespace platform
