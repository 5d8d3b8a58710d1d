/*
 * Builds and reads the terminal's messages by field layout. Requests are made as wide text:
 * ComposeRequest lists each field of a layout through a per-request switch and puts the count of
 * wide characters in front. The Parse functions check the head, cut the text by character width
 * and trim each field. Replies are made as CP949 bytes: FitBytes fits each field to its byte
 * width, and WithLength puts the byte count in front. The rest are padding, number and time
 * helpers that the other files share.
 */
#include "Records.h"

#include "uLib.h"

#include <algorithm>
#include <ctime>

namespace core {
namespace {

// Keeps the last two digits, so a value of 123 gives "23"; only DateText's year is exempt from
// this.
std::u16string Digits2(int v) {
    return ZeroFilled(v % 100, 2);
}

std::u16string DateText(const LocalTime& t) {
    return ZeroFilled(t.year, 4) + Digits2(t.month) + Digits2(t.day);
}
std::u16string TimeText(const LocalTime& t) {
    return Digits2(t.hour) + Digits2(t.minute) + Digits2(t.second);
}
// Twelve characters with a two-digit year, against DateText's eight with four.
std::u16string StampText(const LocalTime& t) {
    return Digits2(t.year) + Digits2(t.month) + Digits2(t.day) + TimeText(t);
}

std::u16string Spaces(int n) {
    return std::u16string(static_cast<std::size_t>(n > 0 ? n : 0), u' ');
}

// A request: every field but the length, formatted on wide characters, then
// the length digits counting the wide characters of the record.
template <class ValueOf> std::u16string ComposeRequest(Layout layout, ValueOf valueOf) {
    // The length digits leave themselves out and count characters, not bytes: a record of 120
    // characters gets "0120". A value longer than its width is not cut, so the count follows it.
    std::u16string record;
    for (const auto& f : layout) {
        if (f.field == Field::Length)
            continue;
        record += valueOf(f.field, f.width);
    }
    return ZeroFilled(static_cast<std::int64_t>(record.size()), width::Length) + record;
}

bool IsLeadByte(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}

// The CP949 form of `text` padded with spaces or cut to exactly `width` bytes;
// a double-byte character that would be cut in half becomes a space.
std::string FitBytes(std::u16string_view text, int width) {
    // Walks the bytes one character at a time, a lead byte taking two, and stops before any
    // character that would pass the width. For width 5 and "ab" plus two Hangul syllables (6
    // bytes), the end moves to 1, 2 and 4. The next syllable would reach 6, so 4 bytes are kept
    // and one blank is added.
    std::string cp = ulib::ToCp949(text);
    const auto w = static_cast<std::size_t>(width > 0 ? width : 0);
    if (cp.size() > w) {
        std::size_t end = 0;
        while (end < w) {
            std::size_t len = IsLeadByte(static_cast<unsigned char>(cp[end])) ? 2 : 1;
            if (end + len > w)
                break;
            end += len;
        }
        cp.resize(end);
    }
    cp.resize(w, ' ');
    return cp;
}

std::string ComposeReplyFields(Layout layout, const FieldValues& v) {
    std::string body;
    // Length is left out here; WithLength adds it in front of the finished body.
    for (const auto& f : layout) {
        if (f.field == Field::Length)
            continue;
        body += FitBytes(v[f.field], f.width);
    }
    return body;
}

// Count(3, 2) is "03"; callers cap their lists at 99 items before calling.
std::string Count(std::size_t n, int w) {
    return ulib::ToCp949(ZeroFilled(static_cast<std::int64_t>(n), w));
}

// The reply's length digits: given ones are kept (cut to 4 bytes), otherwise
// the byte length of what follows them.
std::string WithLength(const FieldValues& v, const std::string& body) {
    // Given digits are used whatever the body's length, and are padded with blanks if shorter than
    // the field.
    if (!v[Field::Length].empty())
        return FitBytes(v[Field::Length], width::Length) + body;
    std::string digits =
        ulib::ToCp949(ZeroFilled(static_cast<std::int64_t>(body.size()), width::Length));
    // For a body of 10000 bytes or more the count has five digits and only its last four are kept:
    // 12345 gives "2345".
    return digits.substr(digits.size() - width::Length) + body;
}

// Request fields by character position; a field past the end reads as what is there.
FieldValues CutRequest(Layout layout, std::u16string_view text) {
    // A field cut off by the end keeps the characters that are there; a field starting at or past
    // the end is not assigned.
    FieldValues raw;
    std::size_t pos = 0;
    for (const auto& f : layout) {
        if (pos < text.size())
            raw[f.field] = std::u16string(text.substr(pos, static_cast<std::size_t>(f.width)));
        pos += static_cast<std::size_t>(f.width);
    }
    return raw;
}

std::string ToNarrow(std::u16string_view s) {
    return ulib::ToUtf8(s);
}

// Common checks of every request parse: length digits and message type.
std::string CheckHead(std::u16string_view text, std::initializer_list<std::u16string_view> types,
                      int minChars) {
    // The checks run in order: at least 8 characters with digits in 1-4, then a type in 5-8 from
    // `types`, then minChars. The digits are not compared with the text's real length, and an
    // empty result means the head passed.
    if (text.size() < 8 || !ulib::AllDigits(text.substr(0, 4)))
        return "request length digits are not a number";
    auto type = text.substr(4, 4);
    bool known = false;
    for (auto t : types)
        known = known || t == type;
    if (!known)
        return "unexpected message type \"" + ToNarrow(type) + "\"";
    if (static_cast<int>(text.size()) < minChars)
        return "request too short: " + std::to_string(text.size()) + " characters";
    return {};
}

} // namespace

LocalTime SystemClock() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    // tm counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Padding only: a text at or over the width comes back whole, never cut; PadLeft behaves the same
// on the other side.
std::u16string PadRight(std::u16string_view text, int width) {
    std::u16string s(text);
    if (static_cast<int>(s.size()) < width)
        s.append(static_cast<std::size_t>(width) - s.size(), u' ');
    return s;
}

std::u16string PadLeft(std::u16string_view text, int width) {
    std::u16string s(text);
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<std::size_t>(width) - s.size(), u' ');
    return s;
}

std::u16string ZeroFilled(std::int64_t value, int width) {
    // At least one digit is made, so 0 gives "0" before padding; digits beyond the width are kept,
    // and 123 at width 2 stays "123".
    bool negative = value < 0;
    // Magnitude through unsigned arithmetic so the lowest value cannot overflow.
    std::uint64_t mag =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + mag % 10));
        mag /= 10;
    } while (mag != 0);
    // The sign comes on top of the digits, as "0000" formats -5 as "-0005".
    int pad = width - static_cast<int>(digits.size());
    if (pad > 0)
        digits.insert(0, static_cast<std::size_t>(pad), u'0');
    if (negative)
        digits.insert(digits.begin(), u'-');
    return digits;
}

std::u16string Trim(std::u16string_view text) {
    std::size_t b = 0, e = text.size();
    // Every character up to U+0020 counts as blank, control characters included; all-blank text
    // gives empty.
    while (b < e && text[b] <= u' ')
        ++b;
    while (e > b && text[e - 1] <= u' ')
        --e;
    return std::u16string(text.substr(b, e - b));
}

// ------------------------------------------------------------------ requests

std::u16string BuildInitRequest(const InitRequest& in, const Clock& clock) {
    // Each date and time field asks the clock on its own.
    return ComposeRequest(kInitRequestLayout, [&](Field f, int w) -> std::u16string {
        switch (f) {
        case Field::MessageType:
            return u"0100";
        case Field::ClassCode:
            return u"GOEC";
        case Field::SendDate:
            return DateText(clock());
        case Field::SendTime:
            return TimeText(clock());
        case Field::SendStamp:
            return StampText(clock());
        case Field::ResponseCode:
            return u"42"; // the program version digits
        case Field::MerchantNo:
            return PadRight(in.bizNo1 + in.bizNo2 + in.bizNo3, w);
        case Field::Password:
            return PadRight(in.password, w);
        default:
            return Spaces(w);
        }
    });
}

std::u16string BuildTransactionRequest(const TransactionRequest& in, const Clock& clock) {
    const bool cancel = in.kind == TxKind::Cancellation;
    // Laid out with the 2-character therapy code: a selected 3-character code is
    // not cut and moves the later fields, as the server expects.
    return ComposeRequest(kTransactionLayout, [&](Field f, int w) -> std::u16string {
        switch (f) {
        case Field::MessageType:
            // 0500 for approval, 0600 for cancellation, and 0700 for every other kind.
            return in.kind == TxKind::Approval ? u"0500" : cancel ? u"0600" : u"0700";
        case Field::ClassCode:
            return u"VOCK";
        case Field::SendDate:
        case Field::TxDate:
            return DateText(clock());
        case Field::SendTime:
        case Field::TxTime:
            return TimeText(clock());
        case Field::MerchantNo:
            return PadRight(in.merchantNo, w);
        case Field::FixedCode:
            return u"11";
        case Field::EntryMode:
            return in.manualEntry ? u"2" : u"0";
        case Field::CardNo:
            return PadRight(in.cardNo, w);
        case Field::Amount:
            // A balance inquiry always sends an amount of zero.
            return ZeroFilled(in.kind == TxKind::BalanceInquiry ? 0 : in.amount, w);
        case Field::OrigDate:
            if (!cancel)
                return Spaces(w);
            // "YYYY-MM-DD" by its bytes 1-4, 6-7 and 9-10; a short text still fills the field.
            return PadRight(ulib::CopyBytes(in.origDate, 1, 4) +
                                ulib::CopyBytes(in.origDate, 6, 2) +
                                ulib::CopyBytes(in.origDate, 9, 2),
                            w);
        case Field::OrigApprovalNo:
            return cancel ? PadRight(in.origApprovalNo, w) : Spaces(w);
        case Field::CancelKind:
            // AutomaticCancellation later puts "1" in this place of a sent request.
            return cancel ? u"7" : u"0";
        case Field::TherapyCode:
            return PadRight(in.therapyCode.empty() ? u" " : in.therapyCode, w);
        case Field::TeacherCode:
            return PadRight(in.teacherCode.empty() ? u" " : in.teacherCode, w);
        case Field::TeacherName:
            return PadRight(in.teacherName, w);
        case Field::MessageArea:
            // The only field cut to its width: the reason is trimmed, padded and cut to w
            // characters.
            return PadRight(Trim(in.changeReason), w).substr(0, static_cast<std::size_t>(w));
        default:
            return Spaces(w);
        }
    });
}

std::u16string BuildCardInfoRequest(const CardInfoRequest& in, const Clock& clock) {
    return ComposeRequest(kCardInfoLayout, [&](Field f, int w) -> std::u16string {
        switch (f) {
        case Field::MessageType:
            return u"0200";
        case Field::ClassCode:
            return u"GOEC";
        case Field::SendDate:
        case Field::TxDate:
            return DateText(clock());
        case Field::SendTime:
        case Field::TxTime:
            return TimeText(clock());
        case Field::SendStamp:
            return StampText(clock());
        case Field::ResponseCode:
            return u"00";
        case Field::MerchantNo:
            return PadRight(in.merchantNo, w);
        case Field::FixedCode:
            return u"21";
        case Field::EntryMode:
            return in.manualEntry ? u"2" : u"0";
        case Field::CardNo:
            return PadRight(in.cardNo, w);
        case Field::Amount:
            return ZeroFilled(0, w);
        default:
            return Spaces(w);
        }
    });
}

std::u16string AutomaticCancellation(std::u16string_view requestText) {
    std::string cp = ulib::ToCp949(requestText);
    // The layout position counts from 1 and is used here as a byte offset in the CP949 form; a
    // text too short to reach it is returned unchanged.
    const auto at = static_cast<std::size_t>(Position(kTransactionLayout, Field::CancelKind) - 1);
    if (cp.size() <= at)
        return std::u16string(requestText);
    cp[at] = '1';
    return ulib::FromCp949(cp);
}

std::string CipherInput(std::u16string_view requestText) {
    std::string cp = ulib::ToCp949(requestText);
    // Cut to as many bytes as the request has characters, the count ComposeRequest's length digits
    // give: 10 characters of which 2 are Hangul make 12 bytes, of which 10 are kept.
    if (cp.size() > requestText.size())
        cp.resize(requestText.size());
    return cp;
}

std::u16string MessageTypeOf(std::u16string_view text) {
    // Read at the transaction layout's message-type place; the receipt also takes its sign from
    // this on replies.
    return ulib::CopyBytes(text, Position(kTransactionLayout, Field::MessageType),
                           width::MessageType);
}

// ---------------------------------------------------------- request parsing

Parsed<InitRequest> ParseInitRequest(std::u16string_view text) {
    Parsed<InitRequest> p;
    // Everything before the filler must be present; the filler itself may be missing.
    p.error = CheckHead(text, {u"0100"}, Position(kInitRequestLayout, Field::InitFiller) - 1);
    if (!p)
        return p;
    p.raw = CutRequest(kInitRequestLayout, text);
    const std::u16string& biz = p.raw[Field::MerchantNo];
    // Cut as 3 characters, 2 characters and the rest, the reverse of BuildInitRequest joining the
    // three parts.
    p.request.bizNo1 = Trim(biz.substr(0, 3));
    p.request.bizNo2 = Trim(biz.substr(3, 2));
    p.request.bizNo3 = Trim(biz.substr(5));
    p.request.password = Trim(p.raw[Field::Password]);
    return p;
}

Parsed<ParsedTransaction> ParseTransactionRequest(std::u16string_view text) {
    Parsed<ParsedTransaction> p;
    p.error = CheckHead(text, {u"0500", u"0600", u"0700"},
                        Position(kTransactionLayout, Field::MessageArea) - 1);
    if (!p)
        return p;
    const int nominal = LayoutSize(kTransactionLayout) - width::Length;
    // CheckHead has already made sure these four characters are digits.
    const int lengthDigits = std::stoi(ulib::ToUtf8(text.substr(0, 4)));
    const auto therapyAt =
        static_cast<std::size_t>(Position(kTransactionLayout, Field::TherapyCode) - 1);
    // A sent length longer than the transaction layout's body, together with a non-blank short
    // therapy slot, marks a request built with a longer therapy code; it is then cut by
    // kCardInfoLayout instead.
    const bool wide =
        lengthDigits > nominal && !Trim(text.substr(therapyAt, width::TherapyCodeShort)).empty();
    p.raw = CutRequest(wide ? Layout(kCardInfoLayout) : Layout(kTransactionLayout), text);

    const auto& r = p.raw;
    auto& q = p.request;
    const std::u16string type = r[Field::MessageType];
    q.kind = type == u"0500"   ? TxKind::Approval
             : type == u"0600" ? TxKind::Cancellation
                               : TxKind::BalanceInquiry;
    q.merchantNo = Trim(r[Field::MerchantNo]);
    // Any entry mode other than "0" counts as manual.
    q.manualEntry = r[Field::EntryMode] != u"0";
    q.cardNo = Trim(r[Field::CardNo]);
    std::u16string amount = Trim(r[Field::Amount]);
    // Only the amount is checked; on a failure the fields already set stay in p.request and
    // p.error is set.
    if (!ulib::AllDigits(amount)) {
        p.error = "amount \"" + ToNarrow(r[Field::Amount]) + "\" is not a number";
        return p;
    }
    q.amount = std::stoll(ulib::ToUtf8(amount));
    std::u16string od = Trim(r[Field::OrigDate]);
    // Eight characters "AAAABBCC" become "AAAA-BB-CC", the form BuildTransactionRequest takes
    // apart; any other length is kept as it is.
    if (od.size() == 8)
        q.origDate = od.substr(0, 4) + u"-" + od.substr(4, 2) + u"-" + od.substr(6, 2);
    else
        q.origDate = od;
    q.origApprovalNo = Trim(r[Field::OrigApprovalNo]);
    q.therapyCode = Trim(r[Field::TherapyCode]);
    q.teacherCode = Trim(r[Field::TeacherCode]);
    q.teacherName = Trim(r[Field::TeacherName]);
    q.changeReason = Trim(r[Field::MessageArea]);
    // Marks a request changed by AutomaticCancellation.
    q.automaticCancel = r[Field::CancelKind] == u"1";
    return p;
}

Parsed<CardInfoRequest> ParseCardInfoRequest(std::u16string_view text) {
    Parsed<CardInfoRequest> p;
    p.error = CheckHead(text, {u"0200"}, Position(kCardInfoLayout, Field::MessageArea) - 1);
    if (!p)
        return p;
    p.raw = CutRequest(kCardInfoLayout, text);
    p.request.merchantNo = Trim(p.raw[Field::MerchantNo]);
    p.request.manualEntry = p.raw[Field::EntryMode] != u"0";
    p.request.cardNo = Trim(p.raw[Field::CardNo]);
    return p;
}

// ------------------------------------------------------------ reply building

std::string BuildInitReply(const InitReply& reply) {
    // The body is built in this order: head fields, three lists, reasons, notice, then five
    // merchant fields; the length goes in front last.
    std::string body = ComposeReplyFields(kInitReplyHeadLayout, reply.head);
    auto list = [&](const std::vector<std::u16string>& items, int itemWidth) {
        // Each list sends at most 99 items with its count first; further items are dropped.
        const std::size_t n = std::min<std::size_t>(items.size(), 99);
        body += Count(n, width::ListCount);
        for (std::size_t i = 0; i < n; ++i)
            body += FitBytes(items[i], itemWidth);
    };
    list(reply.list1, width::List1Item);
    list(reply.list2, width::List2Item);
    list(reply.list3, width::List3Item);
    const std::size_t n = std::min<std::size_t>(reply.reasons.size(), 99);
    body += Count(n, width::ListCount);
    for (std::size_t i = 0; i < n; ++i)
        body += FitBytes(reply.reasons[i].code, width::ReasonCode) +
                FitBytes(reply.reasons[i].text, width::ReasonText);
    std::string notice = ulib::ToCp949(reply.notice);
    // FitBytes keeps the notice at 9999 bytes, with a blank in place of a character cut in half,
    // so the count sent matches the bytes that follow.
    if (notice.size() > 9999)
        notice = FitBytes(reply.notice, 9999);
    body += Count(notice.size(), width::NoticeLength) + notice;
    body += FitBytes(reply.merchantName, width::MerchantName);
    body += FitBytes(reply.merchantNo, width::MerchantNumber);
    body += FitBytes(reply.merchantOwner, width::MerchantOwner);
    body += FitBytes(reply.merchantCall, width::MerchantCall);
    body += FitBytes(reply.merchantAddress, width::MerchantAddress);
    return WithLength(reply.head, body);
}

std::string BuildTransactionReply(const FieldValues& record) {
    const std::u16string& type = record[Field::MessageType];
    // 0710 and 0210 replies are laid out by kCardInfoLayout, all others by kTransactionLayout.
    const bool wide = type == u"0710" || type == u"0210";
    return WithLength(
        record,
        ComposeReplyFields(wide ? Layout(kCardInfoLayout) : Layout(kTransactionLayout), record));
}

std::string BuildCardInfoReply(const CardInfoReply& reply) {
    std::string body = ComposeReplyFields(kCardInfoLayout, reply.record);
    // Items follow the record with their count first, at most 99 of them.
    const std::size_t n = std::min<std::size_t>(reply.items.size(), 99);
    body += Count(n, width::ItemCount);
    for (std::size_t i = 0; i < n; ++i) {
        const CardItem& it = reply.items[i];
        body += FitBytes(it.code, width::ItemCode) + FitBytes(it.remain, width::ItemRemain) +
                FitBytes(it.price, width::ItemPrice) + FitBytes(it.name, width::ItemName) +
                FitBytes(it.teacherCode, width::ItemTeacherCode) +
                FitBytes(it.teacherName, width::ItemTeacherName);
    }
    return WithLength(reply.record, body);
}

std::u16string ReplyField(std::u16string_view reply, Layout layout, Field field) {
    // The field's position and width come from the layout, counted from 1, and are handed to
    // CopyBytes on the wide reply.
    return ulib::CopyBytes(reply, Position(layout, field), Width(layout, field));
}

} // namespace core
