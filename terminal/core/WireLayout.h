// The fixed-position records exchanged with the card network server: the one
// place where every field and its width is written down. Request building and
// parsing, reply building and the reply decisions all read these tables, and
// the terminal and the simulator share them, so a width lives here only.
//
// Positions are 1-based and count from the first of the four length digits.
// Requests are formatted on wide text, so their widths are characters (a Hangul
// syllable takes one character but two bytes on the wire); replies are cut by
// byte position in their CP949 form (ulib::CopyBytes), so their widths are bytes.
// For digits, Latin letters and spaces both are the same.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace core {

enum class Field : std::uint8_t {
    Length,       // 4 digits: request = wide characters of the record; reply: not read
    MessageType,  // "0100", "0500", "0510", ...
    ClassCode,    // "GOEC" / "VOCK"
    SendDate,     // YYYYMMDD
    SendTime,     // hhmmss
    SendStamp,    // yymmddhhmmss or spaces
    ResponseCode, // request "0100": the fixed code "42"; replies: "00" = success
    MerchantNo,   // request "0100": business registration number; others: merchant number
    Password,     // "0100" only
    InitFiller,   // "0100" only
    ManualEntry,  // "0110" byte 56: "Y" permits manual entry
    TxDate,       // YYYYMMDD
    TxTime,       // hhmmss
    FixedCode,    // "11" transaction, "21" card information
    EntryMode,    // "0" card reader, "2" manual entry
    CardNo,       // card number, left-justified
    Reserved1,
    Amount,         // won, zero-filled
    ApprovalNo,     // filled by the server
    OrigDate,       // cancellation: original approval date YYYYMMDD
    OrigApprovalNo, // cancellation: original approval number
    SupportAmount,  // filled by the server
    UsedAmount,     // filled by the server
    RemainAmount,   // filled by the server: monthly remaining amount
    CancelKind,     // "0" approval/inquiry, "7" cancellation, "1" automatic cancellation
    Reserved2,
    TherapyCode, // 2 characters in a plain transaction request, 3 once a code is selected
    TeacherCode,
    TeacherName,
    StudentName, // filled by the server
    SchoolName,  // filled by the server
    MessageArea, // request: change reason; reply: its first 32 bytes are the response message
};

struct FieldSpec {
    Field field;
    int width;
};

// Every width, once.
namespace width {
inline constexpr int Length = 4;
inline constexpr int MessageType = 4;
inline constexpr int ClassCode = 4;
inline constexpr int Date = 8;
inline constexpr int Time = 6;
inline constexpr int Stamp = 12;
inline constexpr int ResponseCode = 2;
inline constexpr int MerchantNo = 15;
inline constexpr int Password = 20;
inline constexpr int InitFiller = 129;
inline constexpr int ManualEntry = 1;
inline constexpr int FixedCode = 2;
inline constexpr int EntryMode = 1;
inline constexpr int CardNo = 37;
inline constexpr int Reserved1 = 16;
inline constexpr int Amount = 10;
inline constexpr int ApprovalNo = 12;
inline constexpr int OrigApprovalNo = 12;
inline constexpr int BalanceAmount = 9; // support, used and remaining amount
inline constexpr int CancelKind = 1;
inline constexpr int Reserved2 = 9;
inline constexpr int TherapyCodeShort = 2; // "%-2s": nothing selected gives two spaces
inline constexpr int TherapyCode = 3;      // the codes the card-information reply delivers
inline constexpr int TeacherCode = 10;
inline constexpr int TeacherName = 10;
inline constexpr int StudentName = 10;
inline constexpr int SchoolName = 40;
inline constexpr int MessageArea = 177;
inline constexpr int ResponseMessage = 32; // reply: leading part of the message area
inline constexpr int CardShown = 16;       // reply: card number shown for contactless cards

// "0110" lists: a 2-digit count, then that many items.
inline constexpr int ListCount = 2;
inline constexpr int List1Item = 6;
inline constexpr int List2Item = 20;
inline constexpr int List3Item = 28;
inline constexpr int ReasonCode = 2;  // list 4 item: not read by the terminal
inline constexpr int ReasonText = 40; // list 4 item: change-reason text
inline constexpr int NoticeLength = 4;
inline constexpr int MerchantName = 60;
inline constexpr int MerchantNumber = 12;
inline constexpr int MerchantOwner = 20;
inline constexpr int MerchantCall = 13;
inline constexpr int MerchantAddress = 150;

// "0210" items: a 2-digit count after the record, then 58-byte items.
inline constexpr int ItemCount = 2;
inline constexpr int ItemCode = 3; // third byte: kind, 'A' after-school, 'S' therapy support
inline constexpr int ItemRemain = 9;
inline constexpr int ItemPrice = 6;
inline constexpr int ItemName = 20;
inline constexpr int ItemTeacherCode = 10;
inline constexpr int ItemTeacherName = 10;
inline constexpr int Item =
    ItemCode + ItemRemain + ItemPrice + ItemName + ItemTeacherCode + ItemTeacherName;
} // namespace width

// "0100" request; its first eight fields are also the head of the "0110" reply.
inline constexpr std::array<FieldSpec, 10> kInitRequestLayout{{
    {Field::Length, width::Length},
    {Field::MessageType, width::MessageType},
    {Field::ClassCode, width::ClassCode},
    {Field::SendDate, width::Date},
    {Field::SendTime, width::Time},
    {Field::SendStamp, width::Stamp},
    {Field::ResponseCode, width::ResponseCode},
    {Field::MerchantNo, width::MerchantNo},
    {Field::Password, width::Password},
    {Field::InitFiller, width::InitFiller},
}};

// "0110" reply head up to byte 56; the counted lists and the centre data follow.
inline constexpr std::array<FieldSpec, 9> kInitReplyHeadLayout{{
    kInitRequestLayout[0],
    kInitRequestLayout[1],
    kInitRequestLayout[2],
    kInitRequestLayout[3],
    kInitRequestLayout[4],
    kInitRequestLayout[5],
    kInitRequestLayout[6],
    kInitRequestLayout[7],
    {Field::ManualEntry, width::ManualEntry},
}};

// The transaction record. `therapyWidth` is 2 or 3; everything after the
// therapy code moves with it.
constexpr std::array<FieldSpec, 29> TransactionLayout(int therapyWidth) {
    return {{
        {Field::Length, width::Length},
        {Field::MessageType, width::MessageType},
        {Field::ClassCode, width::ClassCode},
        {Field::SendDate, width::Date},
        {Field::SendTime, width::Time},
        {Field::SendStamp, width::Stamp},
        {Field::ResponseCode, width::ResponseCode},
        {Field::MerchantNo, width::MerchantNo},
        {Field::TxDate, width::Date},
        {Field::TxTime, width::Time},
        {Field::FixedCode, width::FixedCode},
        {Field::EntryMode, width::EntryMode},
        {Field::CardNo, width::CardNo},
        {Field::Reserved1, width::Reserved1},
        {Field::Amount, width::Amount},
        {Field::ApprovalNo, width::ApprovalNo},
        {Field::OrigDate, width::Date},
        {Field::OrigApprovalNo, width::OrigApprovalNo},
        {Field::SupportAmount, width::BalanceAmount},
        {Field::UsedAmount, width::BalanceAmount},
        {Field::RemainAmount, width::BalanceAmount},
        {Field::CancelKind, width::CancelKind},
        {Field::Reserved2, width::Reserved2},
        {Field::TherapyCode, therapyWidth},
        {Field::TeacherCode, width::TeacherCode},
        {Field::TeacherName, width::TeacherName},
        {Field::StudentName, width::StudentName},
        {Field::SchoolName, width::SchoolName},
        {Field::MessageArea, width::MessageArea},
    }};
}

// 453 bytes: "0500"/"0600"/"0700" without a therapy code, and the "0510"/"0610" replies.
inline constexpr auto kTransactionLayout = TransactionLayout(width::TherapyCodeShort);
// 454 bytes: "0200", a transaction request with a 3-character therapy code, and
// the "0710" and "0210" replies ("0210" then carries its item list from byte 455).
inline constexpr auto kCardInfoLayout = TransactionLayout(width::TherapyCode);

using Layout = std::span<const FieldSpec>;

// Total width of a layout.
constexpr int LayoutSize(Layout layout) {
    int n = 0;
    for (const auto& f : layout)
        n += f.width;
    return n;
}

// 1-based position of the first entry of `field`; 0 when the layout has none.
constexpr int Position(Layout layout, Field field) {
    int pos = 1;
    for (const auto& f : layout) {
        if (f.field == field)
            return pos;
        pos += f.width;
    }
    return 0;
}

// Width of `field` in `layout` (the first entry); 0 when the layout has none.
constexpr int Width(Layout layout, Field field) {
    for (const auto& f : layout)
        if (f.field == field)
            return f.width;
    return 0;
}

// Reply positions the terminal reads outside the plain field list.
namespace reply {
// "0510"/"0610": yymmddhhmmss, the last 12 bytes of the transaction date and time.
inline constexpr int StampPos = Position(kTransactionLayout, Field::TxDate) + 2;
inline constexpr int StampWidth = width::Date + width::Time - 2;
// The "0110" lists begin right after the head.
inline constexpr int InitListsPos = LayoutSize(kInitReplyHeadLayout) + 1;
// "0210": item count and the first item follow the 454-byte record.
inline constexpr int ItemCountPos = LayoutSize(kCardInfoLayout) + 1;
inline constexpr int FirstItemPos = ItemCountPos + width::ItemCount;
// Shortest reply (CP949 bytes) whose card number may be shown for a contactless card.
inline constexpr int MinBytesForCardShown = 93;
} // namespace reply

static_assert(LayoutSize(kInitRequestLayout) == 204);
static_assert(LayoutSize(kInitReplyHeadLayout) == 56);
static_assert(LayoutSize(kTransactionLayout) == 453);
static_assert(LayoutSize(kCardInfoLayout) == 454);
static_assert(Position(kTransactionLayout, Field::CardNo) == 73);
static_assert(Position(kTransactionLayout, Field::CancelKind) == 195);
static_assert(Position(kTransactionLayout, Field::TeacherName) == 217);
static_assert(Position(kTransactionLayout, Field::MessageArea) == 277);
static_assert(Position(kCardInfoLayout, Field::TeacherCode) == 208);
static_assert(Position(kCardInfoLayout, Field::MessageArea) == 278);
static_assert(reply::StampPos == 58 && reply::ItemCountPos == 455 && width::Item == 58);

} // namespace core
