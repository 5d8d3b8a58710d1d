// Building and parsing the wire records, both directions, from the tables of
// WireLayout.h. The terminal builds requests and decides on replies; the card
// network simulator parses requests and builds replies with the same code.
//
// Requests are wide text: "RequestText" is the 4 length digits followed by the
// record, each field formatted on wide characters. Replies are built as CP949
// bytes with every field padded or cut to its byte width.
#pragma once

#include "WireLayout.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// ---------------------------------------------------------------- the clock

struct LocalTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// Read once for every date or time field as it is appended, so tests can fix
// it and a stamp taken across a second boundary stays what the server expects.
using Clock = std::function<LocalTime()>;
LocalTime SystemClock(); // local time of this machine

// ------------------------------------------------------------ format helpers

// "%-Ns": left-justified, padded with spaces to `width` characters, never cut.
std::u16string PadRight(std::u16string_view text, int width);
// "%Ns": right-justified, padded with spaces on the left, never cut.
std::u16string PadLeft(std::u16string_view text, int width);
// "0000" style: zero-filled to `width` digits; a longer number keeps all its
// digits, a negative one gets its sign in front of the `width` digits.
std::u16string ZeroFilled(std::int64_t value, int width);
// Trims characters up to and including the space at both ends.
std::u16string Trim(std::u16string_view text);

// --------------------------------------------------------- raw field values

// Every field of a record as the text it holds, indexed by Field. Used for the
// raw side of a parsed request and as the input of the reply builders, where a
// field left empty goes on the wire as spaces (the length digits are computed).
struct FieldValues {
    std::array<std::u16string, static_cast<std::size_t>(Field::MessageArea) + 1> values;
    std::u16string& operator[](Field f) { return values[static_cast<std::size_t>(f)]; }
    const std::u16string& operator[](Field f) const { return values[static_cast<std::size_t>(f)]; }
    bool operator==(const FieldValues&) const = default;
};

// ------------------------------------------------------------------ requests

// Index of the transaction-kind radio group rg_auth_gb.
enum class TxKind { Approval = 0, Cancellation = 1, BalanceInquiry = 2 };

// "0100": the login boxes.
struct InitRequest {
    std::u16string bizNo1;   // Edit2, 3 digits
    std::u16string bizNo2;   // Edit3, 2 digits
    std::u16string bizNo3;   // Edit4, 5 digits
    std::u16string password; // AdvLUEdit1, at most 20 characters
    bool operator==(const InitRequest&) const = default;
};

// "0500"/"0600"/"0700": the transaction page as the window has checked it.
struct TransactionRequest {
    TxKind kind = TxKind::Approval;
    std::u16string merchantNo;     // edt_merchant
    bool manualEntry = false;      // rg_input not on its first item
    std::u16string cardNo;         // 8 hex digits of a contactless card, or the joined card boxes
    std::int64_t amount = 0;       // won; not sent for a balance inquiry
    std::u16string origDate;       // cancellation: text of cancel_1, "YYYY-MM-DD"
    std::u16string origApprovalNo; // cancellation: text of cancel_2
    std::u16string therapyCode;    // HealTypeCodes at cb_healType's index; empty: none selected
    std::u16string teacherCode;    // TeacherCodes at cb_teacher's index; empty: none selected
    std::u16string teacherName;    // text of cb_teacher
    std::u16string changeReason;   // edt_reason while btn_cng reads "변경 취소", else empty
    bool operator==(const TransactionRequest&) const = default;
};

// "0200": LoadEtcData.
struct CardInfoRequest {
    std::u16string merchantNo;
    bool manualEntry = false;
    std::u16string cardNo; // the joined card boxes
    bool operator==(const CardInfoRequest&) const = default;
};

// Each returns the whole RequestText: the length digits (wide characters of the
// record, "0000") followed by the record.
std::u16string BuildInitRequest(const InitRequest& in, const Clock& clock = SystemClock);
std::u16string BuildTransactionRequest(const TransactionRequest& in,
                                       const Clock& clock = SystemClock);
std::u16string BuildCardInfoRequest(const CardInfoRequest& in, const Clock& clock = SystemClock);

// The automatic cancellation of an unanswered approval: byte 195 of the CP949
// form (the cancel kind) becomes "1"; nothing else changes, the length digits
// and the message type included. A text shorter than 195 bytes comes back as it was.
std::u16string AutomaticCancellation(std::u16string_view requestText);

// What is handed to the cipher: the CP949 form of RequestText cut to as many
// bytes as RequestText has wide characters. With k Hangul syllables the last k
// bytes are not sent, and the server receives a plaintext whose length digits
// agree with its length. The server relies on this.
std::string CipherInput(std::u16string_view requestText);

// Message type (characters 5-8) of a request or reply text; empty when too short.
std::u16string MessageTypeOf(std::u16string_view text);

// ---------------------------------------------------------- request parsing
//
// The server's side. Input is the deciphered request converted to wide text
// (ulib::FromCp949); fields are cut by character, as they were formatted. A
// value longer than its width (the "%-Ns" fields never cut) cannot be told
// apart from the next field and is read at the nominal positions.

template <class T> struct Parsed {
    T request{};       // the input fields, trimmed, as the terminal's window held them
    FieldValues raw;   // every field exactly as received
    std::string error; // empty on success
    explicit operator bool() const { return error.empty(); }
};

struct ParsedTransaction : TransactionRequest {
    bool automaticCancel = false; // cancel kind "1"
    bool operator==(const ParsedTransaction&) const = default;
};

Parsed<InitRequest> ParseInitRequest(std::u16string_view plaintext);
// Accepts "0500", "0600" and "0700". The therapy code is taken as 3 characters
// when it is not blank and the length digits exceed the nominal 449.
Parsed<ParsedTransaction> ParseTransactionRequest(std::u16string_view plaintext);
Parsed<CardInfoRequest> ParseCardInfoRequest(std::u16string_view plaintext);

// ------------------------------------------------------------ reply building
//
// The simulator's side. Fields are given as texts (use ZeroFilled for numbers)
// and each is padded with spaces or cut to its byte width in CP949, never
// splitting a double-byte character. The result is the CP949 plaintext to
// encipher; its length digits are its byte length after them.

struct ChangeReasonItem {
    std::u16string code; // 2 bytes, not read by the terminal
    std::u16string text; // 40 bytes
};

struct InitReply {
    FieldValues head; // the fields of kInitReplyHeadLayout: MessageType "0110", ResponseCode,
                      // ManualEntry "Y"...
    std::vector<std::u16string> list1, list2, list3; // skipped by the terminal; at most 99 each
    std::vector<ChangeReasonItem> reasons;           // list 4, at most 99
    std::u16string notice; // its byte length goes in the 4 digits before it
    std::u16string merchantName, merchantNo, merchantOwner, merchantCall, merchantAddress;
};

struct CardItem {
    std::u16string code;   // 3 characters, the third being 'A' or 'S'
    std::u16string remain; // monthly remaining amount of the kind, won
    std::u16string price;  // won
    std::u16string name;   // therapy type name
    std::u16string teacherCode;
    std::u16string teacherName;
};

struct CardInfoReply {
    FieldValues record;          // MessageType "0210", ResponseCode, CardNo, StudentName...
    std::vector<CardItem> items; // at most 99
};

std::string BuildInitReply(const InitReply& reply);
// "0510", "0610" (453-byte layout) and "0710" (454-byte layout, the response
// message in the first 32 bytes of MessageArea), chosen by record[MessageType].
std::string BuildTransactionReply(const FieldValues& record);
std::string BuildCardInfoReply(const CardInfoReply& reply);

// A reply field cut by byte position from the wide reply text (ulib::CopyBytes):
// past the end of a short reply it reads as empty text.
std::u16string ReplyField(std::u16string_view reply, Layout layout, Field field);

} // namespace core
