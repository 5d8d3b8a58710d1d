// Intervals of the window's three timers; tests shorten them so a timeout
// runs in milliseconds.
#pragma once

namespace kestrin {

struct AppTiming {
    int replyTimeoutMs = 10000;      // Timer1
    int autoCancelTimeoutMs = 10000; // Timer2
    int readerPollMs = 1000;         // Timer3
};

} // namespace kestrin
