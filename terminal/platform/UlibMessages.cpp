/*
 * Sends every ulib message to the platform message box, converting both UTF-16 strings to QString.
 */
#include "MessageBox.h"

#include "MessageSeam.h"

namespace platform {

void RouteUlibMessages() {
    ulib::SetMessageHandler([](const std::u16string& text, const std::u16string& caption) {
        MessageBox(QString::fromStdU16String(text), QString::fromStdU16String(caption));
    });
}

} // namespace platform
