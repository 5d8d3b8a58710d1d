// The core's clock read from the platform's clock seam, so a test's fake
// clock fixes the dates in requests, logs and the cancellation date.
#pragma once

#include <Platform.h>
#include <Records.h>

namespace kestrin {

inline core::LocalTime localNow() {
    const QDateTime t = platform::GetLocalTime();
    core::LocalTime l;
    l.year = t.date().year();
    l.month = t.date().month();
    l.day = t.date().day();
    l.hour = t.time().hour();
    l.minute = t.time().minute();
    l.second = t.time().second();
    return l;
}

} // namespace kestrin
