// uLib: text helpers that measure, cut and convert fields by their byte
// position in the CP949 (code page 949) form of a text. Wide text is UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ulib {

using Bytes = std::vector<std::uint8_t>;

// CP949 <-> wide text through the system's iconv. Characters without a CP949
// form and byte sequences that are not valid CP949 never throw; what they
// become is documented in uLib.cpp and fixed by the tests.
std::string ToCp949(std::u16string_view text);
std::u16string FromCp949(std::string_view bytes);

// UTF-8 <-> wide text, for sources, Qt and the terminal's own messages.
std::u16string FromUtf8(std::string_view utf8);
std::string ToUtf8(std::u16string_view text);

// Field cut from the CP949 form: 1-based start byte, byte count. A double-byte
// character cut in half becomes a trailing space, so the width is kept.
std::u16string CopyBytes(std::u16string_view text, int start, int count);
// From the start byte up to the second-last byte of the CP949 form.
std::u16string CopyBytesFrom(std::u16string_view text, int start);
// Byte length of a CP949 string (halved when asked), as exactly `width` digits.
std::string ByteLenText(std::string_view cp949, int width, bool halve);
// Upper-case hexadecimal digit pairs of every byte.
std::string BytesToHex(const Bytes& bytes);
std::string StrToHex(std::string_view cp949);
Bytes HexToBytes(std::string_view hex);
Bytes StrToBytes(std::string_view cp949);

// True for a non-empty text of the decimal digits 0-9 only (no sign, no blanks).
bool AllDigits(std::u16string_view text);

} // namespace ulib
