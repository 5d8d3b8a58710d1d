// One seam for modal messages shown to the operator. The window routes it to
// its message box; tests replace it to record what was shown. Without a
// handler messages go to standard error.
#pragma once

#include <functional>
#include <string>

namespace ulib {

using MessageHandler = std::function<void(const std::u16string& text, const std::u16string& caption)>;

// Shows a message through the current handler.
void ShowMessage(const std::u16string& text, const std::u16string& caption = u"");
// Installs a handler and returns the previous one (an empty function restores the default).
MessageHandler SetMessageHandler(MessageHandler handler);

} // namespace ulib
