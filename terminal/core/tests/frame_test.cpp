/*
 * Checks the framing of records: four decimal length digits followed by the payload, with at most
 * 9999 bytes. FrameReader takes bytes in pieces of any size and reports Incomplete until the
 * digits and the whole payload have come. Bytes after a complete frame are counted and ignored,
 * and bad length digits stop the reader until Reset. ReplyPlaintext turns CP949 bytes into UTF-16
 * and stops at the first NUL.
 */
#include "Frame.h"

#include <gtest/gtest.h>

using namespace core;
using Status = FrameReader::Status;

TEST(Frame, EncodeAndDecode) {
    EXPECT_EQ(EncodeFrame("abcde"), "0005abcde");
    EXPECT_EQ(EncodeFrame(""), "0000");
    EXPECT_EQ(EncodeFrame(std::string(9999, 'x')).substr(0, 4), "9999");
    // 10000 does not fit in four digits, so encoding gives the empty text.
    EXPECT_EQ(EncodeFrame(std::string(10000, 'x')), "");

    std::string cipher;
    EXPECT_EQ(DecodeFrame("0005abcde", cipher), Status::Complete);
    EXPECT_EQ(cipher, "abcde");
}

TEST(FrameReader, OneBytePieces) {
    const std::string frame = EncodeFrame("Zm9vYmFy\nYmF6");
    FrameReader reader;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        ASSERT_EQ(reader.Feed(frame.substr(i, 1)), Status::Incomplete) << "after byte " << i + 1;
    EXPECT_EQ(reader.Feed(frame.substr(frame.size() - 1)), Status::Complete);
    EXPECT_EQ(reader.payload(), "Zm9vYmFy\nYmF6");
    EXPECT_EQ(reader.length(), 13);
}

TEST(FrameReader, SplitInsideTheLengthDigits) {
    FrameReader reader;
    EXPECT_EQ(reader.Feed("00"), Status::Incomplete);
    // Until all four digits are in, the length stays -1 and the digits read so far are kept.
    EXPECT_EQ(reader.length(), -1);
    EXPECT_EQ(reader.lengthDigits(), "00");
    EXPECT_EQ(reader.Feed("05abcde"), Status::Complete);
    EXPECT_EQ(reader.payload(), "abcde");
}

TEST(FrameReader, TrailingGarbageIsIgnored) {
    FrameReader reader;
    EXPECT_EQ(reader.Feed("0003abcXYZ"), Status::Complete);
    EXPECT_EQ(reader.payload(), "abc");
    // Once Complete, further input changes nothing but the ignored count: "XYZ" plus "more" makes
    // 7.
    EXPECT_EQ(reader.Feed("more"), Status::Complete);
    EXPECT_EQ(reader.payload(), "abc");
    EXPECT_EQ(reader.ignored(), 7u);
}

TEST(FrameReader, LengthDigitsThatAreNoNumberStopTheRead) {
    for (const char* bad : {"12a4abcd", " 123abc", "-001x", "\0\0\0\0"}) {
        FrameReader reader;
        EXPECT_EQ(reader.Feed(std::string_view(bad, 8)), Status::BadLength) << bad;
        // BadLength sticks: even a well-formed frame fed afterwards is refused.
        EXPECT_EQ(reader.Feed("0001x"), Status::BadLength);
        EXPECT_TRUE(reader.payload().empty());
    }
    FrameReader reader;
    reader.Feed("x");
    // "x" and "000" make the first four bytes "x000", which are not a number.
    EXPECT_EQ(reader.Feed("000"), Status::BadLength);
    reader.Reset();
    EXPECT_EQ(reader.Feed("0001x"), Status::Complete);
}

TEST(Frame, ReplyPlaintextEndsAtTheFirstNul) {
    const std::string plain = std::string("0012\xb1\xe8") + std::string("\0garbage", 8);
    // The bytes after the NUL are dropped, not turned into text.
    EXPECT_EQ(ReplyPlaintext(plain), u"0012김");
    EXPECT_EQ(ReplyPlaintext(""), u"");
}
