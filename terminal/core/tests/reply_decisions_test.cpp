/*
 * Checks DecideReply, which turns a deciphered server reply and the screen's ReplyContext into a
 * ReplyDecision: memo lines, a Signal, merchant data, list box contents and flags such as callInit
 * and lastMsg. The reply builders return CP949 bytes, and W decodes them before each decision, so
 * builder widths are in bytes while DecideReply reads text. The message type at characters 5-8
 * picks the branch: 0110 login, 0510 and 0610 approval and cancellation, 0710 balance, 0210 card
 * information; anything else only gets the idle prompt. Parsing stops at the first count or amount
 * that is no number, keeping what was decided before it.
 */
#include "Records.h"
#include "ReplyDecisions.h"
#include "ResponseCodes.h"
#include "uLib.h"

#include <gtest/gtest.h>

using namespace core;
using Lines = std::vector<std::u16string>;

namespace {

std::u16string S(int n) {
    return std::u16string(static_cast<std::size_t>(n), u' ');
}

// Decodes builder output so DecideReply is fed text, as it is on receipt.
std::u16string W(const std::string& cp949) {
    return ulib::FromCp949(cp949);
}

ReplyContext Manual() {
    ReplyContext c;
    // The boxes carry stray spaces; memo card lines show them trimmed and joined with dashes.
    c.cardBoxes = {u" 9410", u"1234 ", u"5678", u"9012"};
    return c;
}

ReplyContext Contactless() {
    ReplyContext c = Manual();
    // With currentCardNo set, approval and card-information memos take their card line from the
    // reply's CardNo instead of the boxes.
    c.currentCardNo = u"1A2B3C4D";
    return c;
}

// Sets only the fields the tests read; the approval number's leading space checks that the memo
// trims it.
FieldValues TxReply(std::u16string type, std::u16string code) {
    FieldValues r;
    r[Field::MessageType] = std::move(type);
    r[Field::ResponseCode] = std::move(code);
    r[Field::TxDate] = u"20240315";
    r[Field::TxTime] = u"093005";
    r[Field::CardNo] = u"9410123412341234";
    r[Field::Amount] = ZeroFilled(12000, 10);
    r[Field::ApprovalNo] = u" 24031500001";
    r[Field::StudentName] = u"홍길동";
    r[Field::SchoolName] = u"한빛초등학교";
    return r;
}

// The zero-count "0110" written out by hand: head to byte 56, four counts,
// notice length, then the centre data from byte 69.
std::u16string ZeroCountInit(std::u16string manual) {
    // Name: 8 syllables are 16 bytes, plus 44 spaces make 60; owner 6 + 14 = 20; address 11 + 139
    // = 150; with number 12 and call 13 the centre data is 255 bytes. The zero counts and "0000"
    // notice length mean no list items and no notice.
    return u"03190110GOEC" + S(26) + u"00" + u"1234567890" + S(5) + manual + u"00000000" + u"0000" +
           u"행복지역아동센터" + S(60 - 16) + u"1234567890  " + u"김센터" + S(14) +
           u"02-123-4567  " + u"서울시 중구" + S(150 - 11);
}

} // namespace

TEST(InitReply, ZeroCountsPutTheCentreDataAtByte69) {
    for (auto [flag, enabled] :
         {std::pair{u"Y", true}, std::pair{u"N", false}, std::pair{u" ", false}}) {
        // Only "Y" at character 56 enables manual entry; "N" and a blank both leave it off.
        const ReplyDecision d = DecideReply(ZeroCountInit(flag), Manual());
        ASSERT_FALSE(d.error);
        EXPECT_EQ(d.loginState, u"Y");
        ASSERT_TRUE(d.merchant);
        // Merchant fields keep their padding as received.
        EXPECT_EQ(d.merchant->name, u"행복지역아동센터" + S(44));
        EXPECT_EQ(d.merchant->number, u"1234567890  ");
        EXPECT_EQ(d.merchant->owner, u"김센터" + S(14));
        EXPECT_EQ(d.merchant->call, u"02-123-4567  ");
        EXPECT_EQ(d.merchant->address, u"서울시 중구" + S(139));
        EXPECT_EQ(d.manualEntryEnabled, enabled);
        // The caption is a space followed by the notice, here empty.
        EXPECT_EQ(d.statusCaption, u" ");
        // The lists are set but empty, unlike a refused login, where they stay unset.
        EXPECT_EQ(d.changeReasons, Lines{});
        EXPECT_EQ(d.healTypeCodes, Lines{});
        EXPECT_EQ(d.teacherItems, Lines{});
        EXPECT_TRUE(d.showPortalButtons && d.flipPager && d.callInit && d.lastMsg);
        EXPECT_EQ(d.memo, Lines{u"프로그램이 정상적으로 실행되었습니다."});
        EXPECT_EQ(d.signal, Signal::None);
    }
}

TEST(InitReply, ListsNoticeAndCentreDataRoundTrip) {
    InitReply r;
    r.head[Field::MessageType] = u"0110";
    r.head[Field::ResponseCode] = u"00";
    r.head[Field::ManualEntry] = u"Y";
    r.list1 = {u"A00001"};
    r.list2 = {u"x", u"y"};
    // Reason texts are trimmed before they reach the list.
    r.reasons = {{u"01", u"  보강 수업  "}, {u"02", u"Makeup lesson"}};
    r.notice = u"12월 공지 사항";
    r.merchantName = u"행복센터";
    r.merchantNo = u"1234567890";
    r.merchantOwner = u"김센터";
    r.merchantCall = u"02-123-4567";
    r.merchantAddress = u"서울시";
    const ReplyDecision d = DecideReply(W(BuildInitReply(r)), Manual());
    ASSERT_FALSE(d.error) << ulib::ToUtf8(*d.error);
    EXPECT_EQ(d.changeReasons, (Lines{u"보강 수업", u"Makeup lesson"}));
    EXPECT_EQ(d.statusCaption, u" 12월 공지 사항");
    ASSERT_TRUE(d.merchant);
    // The builder pads in bytes: "행복센터" is 8 bytes, so 52 spaces fill 60.
    EXPECT_EQ(d.merchant->name, u"행복센터" + S(52));
    EXPECT_EQ(d.merchant->address, u"서울시" + S(144));
    EXPECT_EQ(d.manualEntryEnabled, true);
}

TEST(InitReply, RefusedLoginEndsWithoutIdlePrompt) {
    std::u16string reply = ZeroCountInit(u"Y");
    // Index 38 is the response code at 39-40; code 33 refuses the login with a message box, no
    // memo and no idle prompt.
    reply.replace(38, 2, u"33");
    const ReplyDecision d = DecideReply(reply, Manual());
    EXPECT_EQ(d.loginState, u"N");
    EXPECT_EQ(d.messageBox, u"로그인 실패 : 비밀번호 확인 요망.");
    EXPECT_TRUE(d.memo.empty());
    EXPECT_FALSE(d.merchant || d.changeReasons || d.healTypeCodes);
    EXPECT_FALSE(d.lastMsg || d.callInit);
}

TEST(InitReply, CountOrLengthThatIsNoNumberStopsThere) {
    // List 2 count, written " 1": counts are taken as they stand.
    std::u16string badCount = ZeroCountInit(u"Y");
    // Index 58 is the list 2 count at 59-60; its leading space makes it no number, and the error
    // names those positions.
    badCount.replace(58, 2, u" 1");
    ReplyDecision d = DecideReply(badCount, Manual());
    ASSERT_TRUE(d.error);
    EXPECT_NE(d.error->find(u"59-60"), std::u16string::npos);
    EXPECT_EQ(d.loginState, u"Y"); // stored before the count stays
    // The list read before the bad count stays set and empty; everything after it stays unset.
    EXPECT_EQ(d.healTypeCodes, Lines{});
    EXPECT_FALSE(d.changeReasons || d.merchant || d.lastMsg || d.callInit);

    std::u16string badNotice = ZeroCountInit(u"Y");
    // Index 64 is the notice length at 65-68; "00-1" is refused, so the reasons read before it are
    // set while the caption and merchant stay unset.
    badNotice.replace(64, 4, u"00-1");
    d = DecideReply(badNotice, Manual());
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.changeReasons, Lines{});
    EXPECT_FALSE(d.statusCaption || d.merchant || d.lastMsg);

    // A reply that ends inside the lists: the missing count reads as empty text.
    d = DecideReply(ZeroCountInit(u"Y").substr(0, 60), Manual());
    EXPECT_TRUE(d.error);
    EXPECT_FALSE(d.merchant);
}

TEST(TransactionReply, AcceptedApprovalAndCancellation) {
    const std::u16string approval = W(BuildTransactionReply(TxReply(u"0510", u"00")));
    ReplyDecision d = DecideReply(approval, Contactless());
    EXPECT_EQ(d.signal, Signal::Ok);
    // The reply's 16 digits are shown in groups of four; the approval number is trimmed.
    EXPECT_EQ(d.memo, (Lines{u"카드번호   : 9410-1234-1234-1234",
                             u"출석승인처리가 정상처리 되었습니다.", u"승인번호   : 24031500001"}));
    EXPECT_TRUE(d.writeReceipt && d.callInit && d.lastMsg);
    EXPECT_FALSE(d.error);

    // Without a contactless card the line comes from the card boxes.
    d = DecideReply(W(BuildTransactionReply(TxReply(u"0610", u"00"))), Manual());
    EXPECT_EQ(d.memo, (Lines{u"카드번호   : 9410-1234-5678-9012",
                             u"출석취소요청이 정상처리 되었습니다.", u"승인번호   : 24031500001"}));

    // A contactless card's line needs 93 bytes of reply.
    EXPECT_EQ(DecideReply(approval.substr(0, 92), Contactless()).memo.size(), 2u);
    EXPECT_EQ(DecideReply(approval.substr(0, 93), Contactless()).memo.size(), 3u);
}

TEST(TransactionReply, RefusalsShowCodeAndText) {
    // Each case expects, after the card line, the refusal line, the trimmed code and the text
    // ErrMsg gives for it.
    struct Case {
        std::u16string type, code;
        Lines memo;
    } cases[] = {
        {u"0510",
         u"16",
         {u"출석승인처리에 실패하였습니다..", u"거절코드   : 16", u"거절메세지 : 미등록가맹점"}},
        {u"0610",
         u"99",
         {u"출석취소요청이 거절 되었습니다.", u"거절코드   : 99", u"거절메세지 : "}},
        {u"0510",
         u"0 ",
         {u"출석승인처리에 실패하였습니다..", u"거절코드   : 0", u"거절메세지 : 정상완료"}},
    };
    // Code "0 " shows as "0" and finds 정상완료, while ErrMsg("0 ") alone finds nothing, so the code
    // is trimmed before the lookup.
    for (const Case& c : cases) {
        const ReplyDecision d =
            DecideReply(W(BuildTransactionReply(TxReply(c.type, c.code))), Manual());
        EXPECT_EQ(d.signal, Signal::Error);
        Lines expected{u"카드번호   : 9410-1234-5678-9012"};
        expected.insert(expected.end(), c.memo.begin(), c.memo.end());
        EXPECT_EQ(d.memo, expected);
        // Refusals write no receipt but still end with callInit and the idle prompt.
        EXPECT_FALSE(d.writeReceipt);
        EXPECT_TRUE(d.callInit && d.lastMsg);
    }
}

TEST(BalanceReply, AmountLineAndRefusal) {
    FieldValues r = TxReply(u"0710", u"00");
    // The spaces are trimmed and the value is shown as "   12,345원".
    r[Field::RemainAmount] = u"    12345";
    ReplyDecision d = DecideReply(W(BuildTransactionReply(r)), Contactless());
    EXPECT_EQ(d.signal, Signal::Ok);
    EXPECT_EQ(d.memo,
              (Lines{u"카드번호   : 9410-1234-5678-9012", u"잔액 조회 요청이 정상처리 되었습니다.",
                     u"월잔여금액 :    12,345원"}));
    EXPECT_TRUE(d.callInit && d.lastMsg);

    r[Field::ResponseCode] = u"51";
    // Two spaces, 8 syllables and 5 spaces make 23 bytes; of the 63 given, only the first 32 come
    // through, leaving 9 z, and the leading spaces are trimmed.
    r[Field::MessageArea] = u"  잔액 조회 불가 카드  " + std::u16string(40, u'z');
    d = DecideReply(W(BuildTransactionReply(r)), Manual());
    EXPECT_EQ(d.signal, Signal::Error);
    // A refused balance reply under the manual context shows the card line twice.
    EXPECT_EQ(d.memo,
              (Lines{u"카드번호   : 9410-1234-5678-9012", u"카드번호   : 9410-1234-5678-9012",
                     u"잔액 조회 요청이 거절 되었습니다.", u"응답코드   : 51",
                     u"응답메세지 : 잔액 조회 불가 카드  zzzzzzzzz"}));

    r[Field::ResponseCode] = u"00";
    // The comma makes the remaining amount no number, so the decision stops with an error.
    r[Field::RemainAmount] = u"12,345";
    d = DecideReply(W(BuildTransactionReply(r)), Manual());
    EXPECT_TRUE(d.error);
    EXPECT_EQ(d.memo.size(), 2u); // the lines before the amount stay
    EXPECT_FALSE(d.callInit || d.lastMsg);
}

namespace {

CardInfoReply CardInfo(std::vector<CardItem> items) {
    CardInfoReply r;
    r.record = TxReply(u"0210", u"00");
    r.items = std::move(items);
    return r;
}

// The code's last letter picks the label: 'A' adds "(방과후) " and 'S' "(치료지원)". The second value
// feeds CardKinds and the balance memo line, the third the price list.
const CardItem kArt{u"01A", u"150000", u"30000", u"미술치료", u"T001", u"김선생"};
// Leading spaces in the balance are trimmed, giving 480000.
const CardItem kSpeech{u"02S", u"   480000", u"1500", u"언어치료", u"T002", u"이선생"};

} // namespace

TEST(CardInfoReply, OneAfterSchoolItemIsSelected) {
    const ReplyDecision d = DecideReply(W(BuildCardInfoReply(CardInfo({kArt}))), Contactless());
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.signal, Signal::Ok);
    EXPECT_EQ(d.healTypeCodes, Lines{u"01A"});
    EXPECT_EQ(d.healTypeItems, Lines{u"미술치료(방과후) "});
    EXPECT_EQ(d.priceItems, Lines{u"30,000"});
    EXPECT_EQ(d.teacherCodes, Lines{u"T001"});
    EXPECT_EQ(d.teacherItems, Lines{u"김선생"});
    // CardKinds holds the 'A' flag, the 'S' flag and their two balances; a kind not present stays
    // "" and 0.
    EXPECT_EQ(d.cardKinds, (CardKinds{u"Y", u"", 150000, 0}));
    // A single item only selects; the list is not dropped down.
    EXPECT_EQ(d.healTypeBox, HealTypeBox::EnableSelectOnly);
    EXPECT_EQ(d.memo, (Lines{u"카드번호   : 9410-1234-1234-1234",
                             u"카드정보 요청이 정상처리 되었습니다.", u"학생이름   : 홍길동",
                             u"학교명     : 한빛초등학교", u"방과후 월잔여금액 :   150,000원"}));
    EXPECT_TRUE(d.lastMsg);
    // Card information ends with the idle prompt but, unlike transactions, without callInit.
    EXPECT_FALSE(d.callInit);
}

TEST(CardInfoReply, TwoItemsDropTheListDown) {
    CardItem other{u"03X", u"x", u"x", u"기타", u"T3", u"박"}; // unknown kind: passed over
    ReplyContext balance = Manual();
    balance.kind = TxKind::BalanceInquiry;
    const std::u16string reply = W(BuildCardInfoReply(CardInfo({kArt, other, kSpeech})));

    ReplyDecision d = DecideReply(reply, Manual());
    ASSERT_FALSE(d.error);
    // Codes stay aligned with the box entries the operator picks from.
    EXPECT_EQ(d.healTypeCodes, (Lines{u"01A", u"02S"}));
    EXPECT_EQ(d.healTypeItems, (Lines{u"미술치료(방과후) ", u"언어치료(치료지원)"}));
    EXPECT_EQ(d.priceItems, (Lines{u"30,000", u"1,500"}));
    EXPECT_EQ(d.cardKinds, (CardKinds{u"Y", u"Y", 150000, 480000}));
    // Two usable items clear the box and drop it down; a balance-inquiry context leaves it
    // untouched, and no items only enables it.
    EXPECT_EQ(d.healTypeBox, HealTypeBox::EnableClearDropDown);
    EXPECT_EQ(d.memo.back(), u"치료지원 월잔여금액 :   480,000원");

    EXPECT_EQ(DecideReply(reply, balance).healTypeBox, HealTypeBox::Untouched);
    EXPECT_EQ(DecideReply(W(BuildCardInfoReply(CardInfo({}))), Manual()).healTypeBox,
              HealTypeBox::Enable);
}

TEST(CardInfoReply, RefusalAndBrokenFields) {
    CardInfoReply refused = CardInfo({kArt});
    refused.record[Field::ResponseCode] = u"17";
    refused.record[Field::MessageArea] = u"미등록 카드";
    ReplyDecision d = DecideReply(W(BuildCardInfoReply(refused)), Manual());
    EXPECT_EQ(d.signal, Signal::Error);
    EXPECT_EQ(d.memo,
              (Lines{u"카드번호   : 9410-1234-5678-9012", u"카드정보 요청이 거절 되었습니다.",
                     u"응답코드   : 17", u"응답메세지 : 미등록 카드"}));
    EXPECT_EQ(d.cardKinds, CardKinds{});
    EXPECT_FALSE(d.healTypeCodes);
    EXPECT_TRUE(d.lastMsg);
    EXPECT_FALSE(d.callInit);

    // The second item's price is no number: the first item stays.
    CardItem broken = kSpeech;
    // "1.5" is no whole number, so reading stops at this price.
    broken.price = u"1.5";
    d = DecideReply(W(BuildCardInfoReply(CardInfo({kArt, broken}))), Manual());
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.priceItems, Lines{u"30,000"});
    // The second item's code and kind are taken before its price is read, so they stay while its
    // price entry is missing.
    EXPECT_EQ(d.healTypeCodes, (Lines{u"01A", u"02S"}));
    EXPECT_EQ(d.cardKinds, (CardKinds{u"Y", u"Y", 150000, 480000}));
    EXPECT_TRUE(d.memo.empty());
    EXPECT_FALSE(d.lastMsg);

    // Items past the end of the reply read as empty text and are passed over;
    // an item count that is no number stops before the items.
    std::string bytes = BuildCardInfoReply(CardInfo({kArt}));
    // Offset 454 is the two-byte item count after the 454-byte record; 99 claims far more items
    // than the one present.
    bytes.replace(454, 2, "99");
    d = DecideReply(W(bytes), Manual());
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.healTypeCodes, Lines{u"01A"});
    EXPECT_EQ(d.healTypeItems->size(), 1u);
    // "9x" is no number, so no items are read and the code list stays empty.
    bytes.replace(454, 2, "9x");
    d = DecideReply(W(bytes), Manual());
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.healTypeCodes, Lines{});
}

TEST(Reply, UnknownTypeOnlyGetsTheIdlePrompt) {
    for (std::u16string reply :
         {std::u16string(u"00120999xxxx"), std::u16string(), std::u16string(u"0")}) {
        const ReplyDecision d = DecideReply(reply, Contactless());
        EXPECT_TRUE(d.memo.empty());
        EXPECT_EQ(d.signal, Signal::None);
        EXPECT_TRUE(d.lastMsg);
        EXPECT_FALSE(d.callInit || d.writeReceipt || d.error || d.loginState);
        // ZeroFilled with width 1 writes the length without padding.
        EXPECT_EQ(d.logLine, u"Rcv dec Data[" +
                                 ZeroFilled(static_cast<std::int64_t>(reply.size()), 1) + u"] : " +
                                 reply);
    }
}

TEST(Reply, LastMsgAddsThePromptOnce) {
    Lines memo{u"승인번호   : 1"};
    LastMsg(memo);
    // The second call adds nothing, since the prompt is already last.
    LastMsg(memo);
    EXPECT_EQ(memo, (Lines{u"승인번호   : 1", u"", kIdlePrompt}));
}

TEST(Reply, AmountFormats) {
    EXPECT_EQ(FormatThousands(0), u"0");
    EXPECT_EQ(FormatThousands(999), u"999");
    EXPECT_EQ(FormatThousands(1000), u"1,000");
    EXPECT_EQ(FormatThousands(-1234567), u"-1,234,567");
    // The number is padded to nine characters before 원, and longer ones are not cut.
    EXPECT_EQ(AmountLine(12345), u"   12,345원");
    EXPECT_EQ(AmountLine(1234567890), u"1,234,567,890원");
    // AmountValue trims and accepts a sign, up to 2147483647; one more, empty text, a lone minus
    // or an inner space give no value.
    EXPECT_EQ(AmountValue(u" -42 "), -42);
    EXPECT_EQ(AmountValue(u"2147483647"), 2147483647);
    EXPECT_FALSE(AmountValue(u"2147483648"));
    EXPECT_FALSE(AmountValue(u""));
    EXPECT_FALSE(AmountValue(u"-"));
    EXPECT_FALSE(AmountValue(u"1 2"));
}

TEST(ResponseCodes, Table) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"0", u"정상완료"},
        {u"16", u"미등록가맹점"},
        {u"77", u"미등록가맹점"},
        {u"24", u"한도초과Point 적립"},
        {u"73", u"거래불가능금액"},
        {u"75", u"거래불가능금액"},
        {u"82", u"time-out 전문응답"},
        {u"96", u"주말(휴일)사용불가카드"},
        {u"00", u""},
        {u"32", u""},
        {u"99", u""},
        {u"0 ", u""},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(ErrMsg(code), text) << ulib::ToUtf8(code);
}

TEST(ReplyBuild, FieldsKeepTheirByteWidths) {
    FieldValues r = TxReply(u"0510", u"00");
    r[Field::StudentName] = u"a가나다라마"; // 11 bytes: the syllable that would be halved goes
    const std::string approval = BuildTransactionReply(r);
    EXPECT_EQ(approval.size(), 453u);
    EXPECT_EQ(approval.substr(0, 8), "04490510");
    // Offset 226 is the ten-byte student name: "a" and four syllables are 9 bytes, and one space
    // fills the tenth.
    EXPECT_EQ(approval.substr(226, 10), ulib::ToCp949(u"a가나다라 "));

    r[Field::MessageType] = u"0710";
    // A balance reply (0710) is one byte longer; card information adds a two-byte count and 58
    // bytes per item to 454.
    EXPECT_EQ(BuildTransactionReply(r).size(), 454u);
    EXPECT_EQ(BuildCardInfoReply(CardInfo({kArt, kSpeech})).size(), 454u + 2u + 2u * 58u);

    InitReply init;
    init.head[Field::MessageType] = u"0110";
    init.notice = u"공지";
    const std::string bytes = BuildInitReply(init);
    // 56 head bytes, four two-digit counts, a four-digit notice length, the 4-byte notice and 255
    // bytes of centre data.
    EXPECT_EQ(bytes.size(), 56u + 4u * 2u + 4u + 4u + 255u);
    // The notice length counts bytes: two syllables give "0004".
    EXPECT_EQ(bytes.substr(56, 16), "000000000004" + ulib::ToCp949(u"공지"));
}
