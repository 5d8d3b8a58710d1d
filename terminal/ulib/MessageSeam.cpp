/*
 * Keeps one process-wide message handler behind a mutex; ShowMessage calls it or, with none set,
 * writes the message to standard error.
 */
#include "MessageSeam.h"

#include "uLib.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace ulib {
namespace {

std::mutex& handlerLock() {
    static std::mutex m;
    return m;
}

MessageHandler& currentHandler() {
    static MessageHandler h;
    return h;
}

} // namespace

void ShowMessage(const std::u16string& text, const std::u16string& caption) {
    MessageHandler h;
    {
        std::lock_guard<std::mutex> lock(handlerLock());
        // The handler is copied under the lock and called after it is released, so a handler may
        // itself show a message or replace the handler without deadlock.
        h = currentHandler();
    }
    if (h) {
        h(text, caption);
        return;
    }
    // With a caption the line reads "caption: text"; without one, only the text.
    const std::string line = caption.empty() ? ToUtf8(text) : ToUtf8(caption) + ": " + ToUtf8(text);
    std::fprintf(stderr, "%s\n", line.c_str());
}

MessageHandler SetMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> lock(handlerLock());
    return std::exchange(currentHandler(), std::move(handler));
}

} // namespace ulib
