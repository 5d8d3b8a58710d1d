// Frames on the socket, both directions: 4 decimal digits L, then exactly L
// bytes of cipher text. Nothing precedes or follows a frame.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The frame for a cipher text: L as "0000" followed by the text. A cipher text
// of more than 9999 bytes cannot be framed and gives the empty string.
std::string EncodeFrame(std::string_view cipherText);

// Puts one frame together from however many pieces the connection delivers.
// TCP may split a frame anywhere, the length digits included, so nothing may be
// assumed about what one read holds: the frame is complete once 4 digits and
// then L bytes have arrived. Bytes after the frame are ignored.
class FrameReader {
public:
    enum class Status {
        Incomplete, // waiting for more bytes; keep the reply timer running
        Complete,   // payload() holds the L bytes of cipher text
        BadLength,  // bytes 1-4 are not 4 decimal digits: stop before deciphering
    };

    // Appends received bytes and returns the status after them. Once Complete
    // or BadLength, further bytes change nothing (they are counted as ignored).
    Status Feed(std::string_view bytes);

    Status status() const { return status_; }
    // Bytes 1-4 as received so far (for the log), at most 4.
    std::string lengthDigits() const { return head_.substr(0, 4); }
    // L once the digits are complete and valid, -1 before.
    int length() const { return length_; }
    // The cipher text; complete only when status() is Complete.
    const std::string& payload() const { return payload_; }
    // Bytes received after the end of the frame (or after a bad length).
    std::size_t ignored() const { return ignored_; }

    // Ready for the next frame.
    void Reset();

private:
    Status status_ = Status::Incomplete;
    std::string head_;
    std::string payload_;
    int length_ = -1;
    std::size_t ignored_ = 0;
};

// Decodes a frame delivered whole (same rules as FrameReader).
FrameReader::Status DecodeFrame(std::string_view bytes, std::string& cipherText);

// The deciphered reply as wide text: the plain bytes up to their first NUL,
// converted from CP949. This is what the reply decisions take.
std::u16string ReplyPlaintext(std::string_view decipheredBytes);

} // namespace core
