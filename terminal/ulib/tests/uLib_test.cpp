/*
 * Tests the text helpers. CP949 conversion is checked both ways against a table and for its
 * replacement rules, and UTF-8 conversion for invalid input. CopyBytes cuts by CP949 byte position
 * and pads with a space wherever it would split a two-byte character, and CopyBytesFrom stops
 * before the last byte. The byte-length field and the hex conversions, including HexToBytes on
 * input that is not hex, are checked as well.
 */
#include "uLib.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace ulib;

namespace {

// A UTF-8 text paired with the upper-case hex of its CP949 bytes.
struct Cp949Case {
    const char* utf8;
    const char* hex;
};
// `text` indexes kCp949Cases, `start` is a 1-based byte position, and `expected` is UTF-8.
struct CutCase {
    int text;
    int start;
    int count;
    const char* expected;
};
#include "cp949_cases.inc"

std::u16string W(const char* utf8) {
    return FromUtf8(utf8);
}

} // namespace

TEST(Cp949, MatchesAnIndependentEncoderBothWays) {
    for (const auto& c : kCp949Cases) {
        SCOPED_TRACE(c.utf8);
        const std::string bytes = ToCp949(W(c.utf8));
        EXPECT_EQ(StrToHex(bytes), c.hex);
        // The decode side must give back the exact UTF-8 text, so the table checks both
        // directions.
        EXPECT_EQ(ToUtf8(FromCp949(bytes)), c.utf8);
    }
}

TEST(Cp949, UnconvertibleInputBecomesQuestionMarks) {
    // Characters without a CP949 form, a surrogate pair and lone surrogates: one '?' each.
    EXPECT_EQ(ToCp949(u"a\u0250b"), "a?b");
    // A surrogate pair is skipped as one character, so it yields a single '?'.
    EXPECT_EQ(ToCp949(u"a\U0001F600b"), "a?b");
    EXPECT_EQ(ToCp949(std::u16string{u'\xD800', u'x', u'\xDC00'}), "?x?");
    EXPECT_EQ(ToCp949(std::u16string(1, u'\xD83D')), "?");
    // Bytes that start no valid character keep their width: one '?' per byte.
    EXPECT_EQ(FromCp949("\x80"
                        "A"),
              u"?A");
    EXPECT_EQ(FromCp949("A\xFF"), u"A?");
    EXPECT_EQ(FromCp949("\x81 "), u"? ");
    EXPECT_EQ(FromCp949("x\xB0"), u"x?"); // a first half at the very end
    EXPECT_EQ(FromCp949("\xA2\xE8"
                        "A\xB0\xA1"),
              u"??A가"); // an unassigned code
    // An embedded NUL decodes like any other byte and does not end the text.
    EXPECT_EQ(FromCp949(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Utf8, InvalidBytesAndLoneSurrogatesAreReplaced) {
    EXPECT_EQ(FromUtf8("\xEA\xB0\x80"
                       "A"),
              u"가A");
    EXPECT_EQ(FromUtf8("a\xFF"
                       "b"),
              u"a\uFFFDb");
    // The truncated three-byte sequence yields one U+FFFD for each of its two bytes.
    EXPECT_EQ(FromUtf8("\xEA\xB0"), u"\uFFFD\uFFFD");
    // A lone low surrogate becomes the UTF-8 bytes of U+FFFD.
    EXPECT_EQ(ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
    EXPECT_EQ(ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(CopyBytes, CutsThroughHangulKeepTheFieldWidth) {
    // "가나" is four CP949 bytes. Byte 2 is the second half of 가, so the start moves to 3 and the
    // count drops to 1. Byte 3 then starts 나, so the count drops to 0, leaving two spaces.
    EXPECT_EQ(CopyBytes(u"가나", 2, 2), u"  ");
    // The cut would end on byte 3, the first half of 나, so that byte becomes a space.
    EXPECT_EQ(CopyBytes(u"가나", 1, 3), u"가 ");
    EXPECT_EQ(CopyBytes(u"가나", 3, 2), u"나");
    EXPECT_EQ(CopyBytes(u"abc", 4, 1), u"");    // start beyond the end
    EXPECT_EQ(CopyBytes(u"abc", 2, 10), u"bc"); // count past the end
    EXPECT_EQ(CopyBytes(u"", 1, 1), u"");
    // Outside what callers pass: a start before the text counts from byte 1,
    // no count gives nothing.
    EXPECT_EQ(CopyBytes(u"abc", 0, 2), u"ab");
    EXPECT_EQ(CopyBytes(u"abc", -5, 1), u"a");
    EXPECT_EQ(CopyBytes(u"abc", 1, 0), u"");
    EXPECT_EQ(CopyBytes(u"가나", 2, -1), u"");
}

TEST(CopyBytes, MatchesTheIndependentTable) {
    for (const auto& c : kCutCases) {
        const std::u16string text = W(kCp949Cases[c.text].utf8);
        SCOPED_TRACE(std::string(kCp949Cases[c.text].utf8) + " start " + std::to_string(c.start) +
                     " count " + std::to_string(c.count));
        EXPECT_EQ(ToUtf8(CopyBytes(text, c.start, c.count)), c.expected);
    }
}

TEST(CopyBytesFrom, StopsBeforeTheLastByte) {
    EXPECT_EQ(CopyBytesFrom(u"1234567890123456=", 17), u"");
    EXPECT_EQ(CopyBytesFrom(u"1234567890123456", 17), u"");
    // The count is byte length minus start: 5 - 2 = 3, so bytes 2 to 4 give "bcd".
    EXPECT_EQ(CopyBytesFrom(u"abcde", 2), u"bcd");
    EXPECT_EQ(CopyBytesFrom(u"1234567890123456=7890", 1), u"1234567890123456=789");
    // The count is 6 - 3 = 3, covering bytes 3 to 5. Byte 5 starts 다, so it becomes a space.
    EXPECT_EQ(CopyBytesFrom(u"가나다", 3), u"나 ");    // byte 6 is the second half of 다
    // 3 - INT_MIN exceeds INT_MAX and is clamped. A start below 1 then counts from byte 1.
    EXPECT_EQ(CopyBytesFrom(u"abc", INT_MIN), u"abc"); // no overflow in the count
}

TEST(ByteLenText, PadsAndKeepsTheLowestDigits) {
    EXPECT_EQ(ByteLenText("abc", 4, false), "0003");
    // Halving gives 5 / 2 = 2, which is padded to four digits.
    EXPECT_EQ(ByteLenText("abcde", 4, true), "0002");
    EXPECT_EQ(ByteLenText("\xB0\xA1", 2, false), "02");
    // 12345 does not fit in four digits, so the high digit is dropped.
    EXPECT_EQ(ByteLenText(std::string(12345, 'x'), 4, false), "2345");
    EXPECT_EQ(ByteLenText("", 3, false), "000");
    EXPECT_EQ(ByteLenText("abc", 0, false), "");
}

TEST(Hex, BytesBecomeUpperCasePairs) {
    EXPECT_EQ(BytesToHex({0x00, 0xAB, 0x7F, 0xFF}), "00AB7FFF");
    EXPECT_EQ(BytesToHex({}), "");
    EXPECT_EQ(StrToHex("\xB0\xA1"
                       "A"),
              "B0A141");
}

// Letters are valued as c - 'A' + 10 with no range check, and each pair is masked to eight bits.
// Non-hex input therefore gives arithmetic results rather than an error.
TEST(Hex, HexToBytesFollowsItsArithmetic) {
    struct {
        const char* hex;
        Bytes expected;
    } cases[] = {
        {"41 42 43", {0x41, 0x42, 0x43, 0x00}}, // sized before the spaces went
        {"414", {0x41}},                        // odd last digit ignored
        {"", {}},
        {"ab0f", {0xAB, 0x0F}},
        {"G0", {0x00}}, // 'G' counts 16: 16 * 16 wraps to 0
        {"!!", {0x8A}}, // '!' counts 33 - 65 + 10 = -22: -374 mod 256
        {"   ", {0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(HexToBytes(c.hex), c.expected);
    }
}

// The round trip through hex keeps all 256 byte values, NUL and high bytes included.
TEST(Hex, StrToBytesGivesEveryByteBack) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const Bytes bytes = StrToBytes(all);
    ASSERT_EQ(bytes.size(), all.size());
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(bytes[static_cast<std::size_t>(b)], b);
}
