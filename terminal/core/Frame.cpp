/*
 * Frames cipher text with its length as leading decimal digits, and rebuilds frames from whatever
 * pieces the socket delivers. FrameReader moves received bytes into head_ one at a time until the
 * digits are complete, turns them into length_, then appends payload up to that length. After
 * Complete or BadLength, every further byte is only counted in ignored_. DecodeFrame runs one
 * fresh reader over a single buffer.
 */
#include "Frame.h"

#include "WireLayout.h"
#include "uLib.h"

namespace core {

std::string EncodeFrame(std::string_view cipherText) {
    // The limit keeps the digits within the field, so the padding count below never goes negative;
    // a 37-byte text becomes "0037" followed by the text.
    if (cipherText.size() > 9999)
        return {};
    std::string digits = std::to_string(cipherText.size());
    return std::string(static_cast<std::size_t>(width::Length) - digits.size(), '0') + digits +
           std::string(cipherText);
}

FrameReader::Status FrameReader::Feed(std::string_view bytes) {
    if (status_ != Status::Incomplete) {
        ignored_ += bytes.size();
        return status_;
    }
    // Digits split across reads are joined here: "00" and then "12..." give head "0012" and length
    // 12.
    while (!bytes.empty() && length_ < 0) {
        head_ += bytes.front();
        bytes.remove_prefix(1);
        if (head_.size() == static_cast<std::size_t>(width::Length)) {
            int l = 0;
            for (char c : head_) {
                if (c < '0' || c > '9') {
                    // Without a length nothing can be deciphered; the caller stops
                    // the read and its reply timer decides what happens next.
                    status_ = Status::BadLength;
                    ignored_ += bytes.size();
                    return status_;
                }
                l = l * 10 + (c - '0');
            }
            length_ = l;
        }
    }
    // This also runs in the same call that completed the digits; a length of 0 completes at once.
    if (length_ >= 0) {
        std::size_t want = static_cast<std::size_t>(length_) - payload_.size();
        std::size_t take = bytes.size() < want ? bytes.size() : want;
        payload_.append(bytes.substr(0, take));
        ignored_ += bytes.size() - take;
        if (payload_.size() == static_cast<std::size_t>(length_))
            status_ = Status::Complete;
    }
    return status_;
}

void FrameReader::Reset() {
    *this = FrameReader();
}

FrameReader::Status DecodeFrame(std::string_view bytes, std::string& cipherText) {
    FrameReader reader;
    auto status = reader.Feed(bytes);
    if (status == FrameReader::Status::Complete)
        cipherText = reader.payload();
    return status;
}

std::u16string ReplyPlaintext(std::string_view decipheredBytes) {
    auto nul = decipheredBytes.find('\0');
    if (nul != std::string_view::npos)
        decipheredBytes = decipheredBytes.substr(0, nul);
    return ulib::FromCp949(decipheredBytes);
}

} // namespace core
