/*
 * Checks the request records the terminal sends. BuildTransactionRequest, BuildInitRequest and
 * BuildCardInfoRequest lay fields out at fixed character positions from a request and a Clock.
 * CipherInput turns the text into the CP949 bytes that go out, and the Parse functions read
 * deciphered text back into requests. Widths are counted in UTF-16 characters, but CipherInput
 * cuts the bytes to the character count, so Hangul pushes trailing spaces out of what is sent. A
 * fixed clock keeps every stamp stable, so fixtures can be spelled out field by field.
 */
#include "Records.h"
#include "uLib.h"

#include <gtest/gtest.h>

using namespace core;

namespace {

// Blank padding of n characters; n is cast to size_t, so it must not be negative.
std::u16string S(int n) {
    return std::u16string(static_cast<std::size_t>(n), u' ');
}

// 2024-03-15 09:30:05 on every read.
LocalTime Fixed() {
    // Passed as the Clock; returning the same time on each call makes every date and time stamp in
    // a record equal.
    return {2024, 3, 15, 9, 30, 5};
}

// Fields written one after another, as the record tables list them.
std::u16string Cat(std::initializer_list<std::u16string> fields) {
    std::u16string s;
    for (const auto& f : fields)
        s += f;
    return s;
}

std::size_t Bytes(const std::u16string& s) {
    // Byte count after CP949 conversion; it equals the character count only for ASCII text, since
    // each Hangul syllable takes two bytes.
    return ulib::ToCp949(s).size();
}

// 1-based character cut, for reading fixtures back.
std::u16string At(const std::u16string& s, int pos, int n) {
    // Position 73 with width 37 reads characters 73 to 109, that is index 72 onward.
    return s.substr(static_cast<std::size_t>(pos - 1), static_cast<std::size_t>(n));
}

// Base approval for most tests; fields not set here show up as blanks in kContactlessApproval.
TransactionRequest Approval() {
    TransactionRequest r;
    r.kind = TxKind::Approval;
    r.merchantNo = u"1234567890";
    r.cardNo = u"1A2B3C4D";
    r.amount = 12000;
    return r;
}

// Written out field by field from the record table, independently of the builder.
const std::u16string kContactlessApproval = Cat({u"0449",
                                                 u"0500",
                                                 u"VOCK",
                                                 u"20240315",
                                                 u"093005",
                                                 S(12),
                                                 S(2),
                                                 u"1234567890" + S(5),
                                                 u"20240315",
                                                 u"093005",
                                                 u"11",
                                                 u"0",
                                                 u"1A2B3C4D" + S(29),
                                                 S(16),
                                                 u"0000012000",
                                                 S(12),
                                                 S(8),
                                                 S(12),
                                                 S(27),
                                                 u"0",
                                                 S(9),
                                                 S(2),
                                                 S(10),
                                                 S(10),
                                                 S(10),
                                                 S(40),
                                                 S(177)});

} // namespace

TEST(TransactionRequest, ContactlessApprovalIsByteExact) {
    const std::u16string text = BuildTransactionRequest(Approval(), Fixed);
    EXPECT_EQ(text, kContactlessApproval);
    // 453 ASCII characters give 453 bytes; the leading length field "0449" is this total minus its
    // own four characters.
    EXPECT_EQ(Bytes(text), 453u);
    EXPECT_EQ(At(text, 73, 37), u"1A2B3C4D" + S(29));
    // With only ASCII in the record, CipherInput keeps every byte, so it equals the plain CP949
    // form.
    EXPECT_EQ(CipherInput(text), ulib::ToCp949(kContactlessApproval));
}

TEST(TransactionRequest, ThreeCharacterTherapyCodeMovesLaterFields) {
    TransactionRequest r = Approval();
    // A three-character code in the two-character slot at 205-206 widens the record by one: 454
    // characters, length field "0450", and each later field starts one place on.
    r.therapyCode = u"01A";
    r.teacherCode = u"T001";
    r.teacherName = u"KIM";
    // Leading and trailing spaces are dropped, and "makeup" is padded to the 177-character reason
    // field.
    r.changeReason = u"  makeup  ";
    const std::u16string text = BuildTransactionRequest(r, Fixed);
    ASSERT_EQ(text.size(), 454u);
    EXPECT_EQ(At(text, 1, 4), u"0450");
    EXPECT_EQ(At(text, 205, 3), u"01A");
    EXPECT_EQ(At(text, 208, 10), u"T001" + S(6));
    EXPECT_EQ(At(text, 218, 10), u"KIM" + S(7));
    EXPECT_EQ(At(text, 278, 177), u"makeup" + S(171));
}

TEST(TransactionRequest, HangulCountsCharactersAndCutsTheCipherInput) {
    TransactionRequest r = Approval();
    r.teacherName = u"김가나다라마바"; // 7 syllables
    r.changeReason = u"보강 수업";     // 4 syllables
    const std::u16string text = BuildTransactionRequest(r, Fixed);
    EXPECT_EQ(At(text, 1, 4), u"0449");
    ASSERT_EQ(text.size(), 453u);
    const std::string cp = ulib::ToCp949(text);
    // Widths count characters, so the 7 + 4 syllables add 11 bytes over the 453 characters.
    EXPECT_EQ(cp.size(), 453u + 11u);
    const std::string sent = CipherInput(text);
    // CipherInput cuts the CP949 bytes to the text's character count, 453 here, not to a field
    // boundary.
    EXPECT_EQ(sent, cp.substr(0, 453));
    // The 11 bytes left out are the spaces at the end of the change reason.
    EXPECT_EQ(cp.substr(453), std::string(11, ' '));
}

TEST(TransactionRequest, WidthRules) {
    TransactionRequest r = Approval();
    // 200 characters against a 177-character field: the reason is the one field that is cut.
    r.changeReason = std::u16string(200, u'x');
    r.teacherName = u"ABCDEFGHIJKL"; // 12 characters: not cut
    r.amount = 12345678901;          // 11 digits: kept
    const std::u16string text = BuildTransactionRequest(r, Fixed);
    // The name overflows its 10-character field by 2 and the amount its 10 digits by 1, while the
    // reason is cut; 453 + 3 = 456 characters, so the length field reads "0452".
    EXPECT_EQ(text.size(), 453u + 2u + 1u);
    EXPECT_EQ(At(text, 1, 4), u"0452");
    EXPECT_EQ(At(text, 126, 11), u"12345678901");
    EXPECT_EQ(At(text, 218, 12), u"ABCDEFGHIJKL");
    // The reason is the last field, so the final 177 characters are all of it.
    EXPECT_EQ(text.substr(text.size() - 177), std::u16string(177, u'x'));
}

TEST(TransactionRequest, CancellationAndBalanceInquiry) {
    TransactionRequest c = Approval();
    c.kind = TxKind::Cancellation;
    // The dashes are dropped to fit the eight-character date field at 148.
    c.origDate = u"2024-03-14";
    c.origApprovalNo = u"87654321";
    const std::u16string cancel = BuildTransactionRequest(c, Fixed);
    EXPECT_EQ(At(cancel, 5, 4), u"0600");
    EXPECT_EQ(At(cancel, 126, 10), u"0000012000");
    EXPECT_EQ(At(cancel, 148, 8), u"20240314");
    EXPECT_EQ(At(cancel, 156, 12), u"87654321" + S(4));
    // Character 195 holds "7" for a cancellation, "0" for an approval or balance inquiry, and "1"
    // after AutomaticCancellation.
    EXPECT_EQ(At(cancel, 195, 1), u"7");
    EXPECT_EQ(cancel.size(), 453u);

    // Copying the cancellation shows that a balance inquiry ignores the amount and the original
    // approval fields.
    TransactionRequest b = c;
    b.kind = TxKind::BalanceInquiry;
    const std::u16string balance = BuildTransactionRequest(b, Fixed);
    EXPECT_EQ(At(balance, 5, 4), u"0700");
    // The amount is written as zeros for a balance inquiry, whatever the request holds.
    EXPECT_EQ(At(balance, 126, 10), u"0000000000");
    EXPECT_EQ(At(balance, 148, 20), S(20)); // original approval only for a cancellation
    EXPECT_EQ(At(balance, 195, 1), u"0");
}

TEST(TransactionRequest, ClockIsReadForEveryStamp) {
    int second = 0;
    // Each call returns the next second, so the stamps show the order in which the builder reads
    // the clock.
    Clock ticking = [&] { return LocalTime{2024, 3, 15, 9, 30, second++}; };
    const std::u16string text = BuildTransactionRequest(Approval(), ticking);
    EXPECT_EQ(At(text, 13, 14), u"20240315093001"); // date read at 0, time at 1
    // The second stamp pair at 56-69 takes reads 2 and 3: the clock is read four times, date
    // before time in each pair.
    EXPECT_EQ(At(text, 56, 14), u"20240315093003");
}

TEST(TransactionRequest, AutomaticCancellationChangesByte195Only) {
    TransactionRequest r = Approval();
    r.teacherName = u"김가나"; // Hangul after byte 195 stays intact
    const std::u16string approval = BuildTransactionRequest(r, Fixed);
    // Only character 195 (index 194) becomes '1'; the change works on characters, so the Hangul
    // later in the record is not split.
    const std::u16string cancel = AutomaticCancellation(approval);
    ASSERT_EQ(cancel.size(), approval.size());
    for (std::size_t i = 0; i < approval.size(); ++i) {
        if (i != 194) {
            EXPECT_EQ(cancel[i], approval[i]) << "character " << i + 1;
        }
    }
    EXPECT_EQ(cancel[194], u'1');
    EXPECT_EQ(At(cancel, 1, 8), u"04490500");
    // A text too short to hold character 195 comes back unchanged.
    EXPECT_EQ(AutomaticCancellation(u"0004abcd"), u"0004abcd");
}

TEST(InitRequest, Is204BytesForEveryPasswordUpTo20) {
    // Empty, one-character and full twenty-character passwords all pad to the same 20-character
    // slot at 56-75.
    for (std::u16string pw : {std::u16string(), std::u16string(u"a"), std::u16string(20, u'p')}) {
        // The three parts end up joined as the ten-character merchant number, as the fixture below
        // spells out.
        const std::u16string text = BuildInitRequest({u"123", u"45", u"67890", pw}, Fixed);
        EXPECT_EQ(text.size(), 204u);
        EXPECT_EQ(At(text, 1, 4), u"0200");
        EXPECT_EQ(At(text, 56, 20), pw + S(20 - static_cast<int>(pw.size())));
    }
    // Unlike the transaction record, characters 27-38 hold the clock reading as a twelve-digit
    // stamp with a two-digit year.
    EXPECT_EQ(BuildInitRequest({u"123", u"45", u"67890", u"secret"}, Fixed),
              Cat({u"0200", u"0100", u"GOEC", u"20240315", u"093005", u"240315093005", u"42",
                   u"1234567890" + S(5), u"secret" + S(14), S(129)}));
}

TEST(CardInfoRequest, IsByteExact) {
    const std::u16string text =
        BuildCardInfoRequest({u"1234567890", true, u"9410123412341234"}, Fixed);
    // Character 195 stays blank and the therapy slot is three blanks wide, so this record is 454
    // characters and starts "0450".
    EXPECT_EQ(text, Cat({u"0450",
                         u"0200",
                         u"GOEC",
                         u"20240315",
                         u"093005",
                         u"240315093005",
                         u"00",
                         u"1234567890" + S(5),
                         u"20240315",
                         u"093005",
                         u"21",
                         u"2",
                         u"9410123412341234" + S(21),
                         S(16),
                         u"0000000000",
                         S(12),
                         S(8),
                         S(12),
                         S(27),
                         S(1),
                         S(9),
                         S(3),
                         S(10),
                         S(10),
                         S(10),
                         S(40),
                         S(177)}));
}

TEST(RequestParse, GivesBackTheFields) {
    TransactionRequest plain = Approval();
    TransactionRequest therapy = Approval();
    therapy.therapyCode = u"01S";
    therapy.teacherCode = u"T9";
    therapy.teacherName = u"김가나다라마바";
    therapy.changeReason = u"보강 수업";
    therapy.manualEntry = true;
    therapy.cardNo = u"9410123412341234";
    TransactionRequest cancel = Approval();
    cancel.kind = TxKind::Cancellation;
    cancel.origDate = u"2024-03-14";
    cancel.origApprovalNo = u"87654321";
    TransactionRequest balance = Approval();
    balance.kind = TxKind::BalanceInquiry;
    // The builder writes zeros for a balance inquiry's amount, so only a zero amount survives the
    // round trip.
    balance.amount = 0;

    for (const TransactionRequest& in : {plain, therapy, cancel, balance}) {
        // What the server deciphers: the cut cipher input.
        const std::u16string received =
            ulib::FromCp949(CipherInput(BuildTransactionRequest(in, Fixed)));
        auto parsed = ParseTransactionRequest(received);
        ASSERT_TRUE(parsed) << parsed.error;
        // The cast compares parsed.request as a TransactionRequest; automaticCancel is checked on
        // its own below.
        EXPECT_EQ(static_cast<const TransactionRequest&>(parsed.request), in);
        EXPECT_FALSE(parsed.request.automaticCancel);
        // raw keeps each field's text as received, here the eight-digit date with no dashes.
        EXPECT_EQ(parsed.raw[Field::SendDate], u"20240315");
    }
    auto automatic =
        ParseTransactionRequest(AutomaticCancellation(BuildTransactionRequest(plain, Fixed)));
    ASSERT_TRUE(automatic);
    EXPECT_TRUE(automatic.request.automaticCancel);

    InitRequest login{u"123", u"45", u"67890", u"secret"};
    auto init = ParseInitRequest(BuildInitRequest(login, Fixed));
    ASSERT_TRUE(init) << init.error;
    EXPECT_EQ(init.request, login);

    CardInfoRequest info{u"1234567890", false, u"9410123412341234"};
    auto card = ParseCardInfoRequest(BuildCardInfoRequest(info, Fixed));
    ASSERT_TRUE(card) << card.error;
    EXPECT_EQ(card.request, info);
}

TEST(RequestParse, RefusesWhatIsNoRequest) {
    const std::u16string good = BuildTransactionRequest(Approval(), Fixed);
    // A length field that is no number, a record cut to 100 characters, empty text and a
    // transaction record given to the init parser are all refused.
    EXPECT_FALSE(ParseTransactionRequest(u"04x9" + good.substr(4)));
    EXPECT_FALSE(ParseTransactionRequest(good.substr(0, 100)));
    EXPECT_FALSE(ParseTransactionRequest(u""));
    EXPECT_FALSE(ParseInitRequest(good));
    std::u16string badAmount = good;
    // Index 125 is character 126, the start of the ten-character amount field.
    badAmount.replace(125, 10, u"12,000    ");
    EXPECT_FALSE(ParseTransactionRequest(badAmount));
}

TEST(Format, Helpers) {
    EXPECT_EQ(ZeroFilled(449, 4), u"0449");
    // ZeroFilled pads to at least the width but never cuts.
    EXPECT_EQ(ZeroFilled(123456, 4), u"123456");
    // The minus sign goes before the zeros and is not counted in the width.
    EXPECT_EQ(ZeroFilled(-5, 4), u"-0005");
    EXPECT_EQ(ZeroFilled(-12345, 4), u"-12345");
    // PadRight, like ZeroFilled, never cuts a longer value.
    EXPECT_EQ(PadRight(u"abc", 2), u"abc");
    EXPECT_EQ(PadLeft(u"ab", 4), u"  ab");
    // Spaces, tabs, CR and LF are removed from both ends; the inner space stays.
    EXPECT_EQ(Trim(u" \t a b \r\n"), u"a b");
}
