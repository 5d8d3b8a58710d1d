// Texts of the server's refusal codes, shown after "거절메세지 : " when an
// approval or cancellation is refused.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The text of a response code, compared as a whole text (the caller trims it);
// every code not in the table, "00" among them, gives the empty text.
std::u16string ErrMsg(std::u16string_view code);

} // namespace core
