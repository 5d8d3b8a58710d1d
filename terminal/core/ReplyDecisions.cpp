/*
 * Turns one deciphered reply into a ReplyDecision without touching the window. DecideReply builds
 * a Decider over the reply view and context, and Run dispatches on the message type to one handler
 * per reply kind. Each handler cuts fields by CP949 byte position and fills the decision. Counts
 * and amounts go through Count or Amount: a value that is not a number sets the error, and the
 * handler returns at once, so callInit and lastMsg stay false and anything already filled stays.
 * FormatThousands, AmountLine, AmountValue and LastMsg are also exported through the header.
 */
#include "ReplyDecisions.h"

#include "ResponseCodes.h"
#include "uLib.h"

#include <algorithm>

namespace core {
namespace {

constexpr char16_t kCardLabel[] = u"카드번호   : ";

// Width 1 gives the plain decimal with no fill, e.g. 45 gives "45".
std::u16string Num(std::int64_t v) {
    return ZeroFilled(v, 1);
}

// Positions and counts are CP949 bytes of the reply, as with ReplyField.
std::u16string Cut(std::u16string_view r, int pos, int count) {
    return ulib::CopyBytes(r, pos, count);
}

// The lists' counts and the notice length are taken as they stand: digits only.
std::optional<int> CountValue(std::u16string_view text) {
    // At most 4 digits, so the value stays within 0..9999 and cannot overflow. "0003" gives 3,
    // while " 3" or "+3" gives nullopt.
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    int v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        v = v * 10 + (c - u'0');
    }
    return v;
}

// Reports the inclusive byte range, e.g. pos 100 and count 4 read "100-103".
std::u16string NotANumber(std::u16string_view value, int pos, int count) {
    return u"응답전문 오류 : " + Num(pos) + u"-" + Num(pos + count - 1) + u" 바이트의 '" +
           std::u16string(value) + u"'은(는) 숫자가 아닙니다.";
}

class Decider {
public:
    Decider(std::u16string_view r, const ReplyContext& ctx) : r_(r), ctx_(ctx) {}

    ReplyDecision Run() {
        // The bracketed count is the reply's wide-character length, not its byte length.
        d_.logLine = u"Rcv dec Data[" + Num(static_cast<std::int64_t>(r_.size())) + u"] : " +
                     std::u16string(r_);
        const std::u16string type = MessageTypeOf(r_);
        // The response code is read at its kTransactionLayout position for every message type.
        code_ = ReplyField(r_, kTransactionLayout, Field::ResponseCode);
        ok_ = code_ == u"00";
        if (type == u"0110")
            Init();
        else if (type == u"0510" || type == u"0610")
            Transaction(type == u"0510");
        else if (type == u"0710")
            Balance();
        else if (type == u"0210")
            CardInfo();
        else
            d_.lastMsg = true;
        // d_ is moved out, so a Decider is good for one Run only.
        return std::move(d_);
    }

private:
    // Reads a count or length; on failure records the error and gives nullopt.
    std::optional<int> Count(int pos, int width) {
        std::u16string text = Cut(r_, pos, width);
        auto v = CountValue(text);
        if (!v)
            d_.error = NotANumber(text, pos, width);
        return v;
    }
    // Unlike Count, it trims and accepts a sign through AmountValue.
    std::optional<std::int32_t> Amount(int pos, int width) {
        std::u16string text = Cut(r_, pos, width);
        auto v = AmountValue(text);
        if (!v)
            d_.error = NotANumber(text, pos, width);
        return v;
    }

    std::u16string BoxesLine() const {
        const auto& b = ctx_.cardBoxes;
        // Each box is trimmed, so empty boxes still give their dashes, e.g. "카드번호   : 1234---".
        return kCardLabel + Trim(b[0]) + u"-" + Trim(b[1]) + u"-" + Trim(b[2]) + u"-" + Trim(b[3]);
    }

    void CardLine() {
        // Without a contactless card, the typed boxes are shown instead of the reply's number.
        if (ctx_.currentCardNo.empty()) {
            d_.memo.push_back(BoxesLine());
            return;
        }
        // A contactless card on a reply too short to hold the shown card number gets no card line
        // at all.
        if (ulib::ToCp949(r_).size() < static_cast<std::size_t>(reply::MinBytesForCardShown))
            return;
        const int pos = Position(kTransactionLayout, Field::CardNo);
        // The shown number is printed in four equal groups joined by dashes.
        const int group = width::CardShown / 4;
        std::u16string line = kCardLabel;
        for (int i = 0; i < 4; ++i)
            line += (i ? u"-" : u"") + Cut(r_, pos + group * i, group);
        d_.memo.push_back(line);
    }

    std::u16string ResponseMessage() const {
        // The message is taken from the start of MessageArea in kCardInfoLayout.
        return Trim(Cut(r_, Position(kCardInfoLayout, Field::MessageArea), width::ResponseMessage));
    }

    void Init() {
        // A refused login sets only the state and the message box; callInit and lastMsg stay off.
        if (!ok_) {
            d_.loginState = u"N";
            d_.messageBox = u"로그인 실패 : 비밀번호 확인 요망.";
            return;
        }
        d_.loginState = u"Y";
        // These lists are emptied before any count is read, so the window clears them even when
        // parsing stops later.
        d_.healTypeCodes.emplace();
        d_.teacherCodes.emplace();
        d_.teacherItems.emplace();

        int pos = reply::InitListsPos;
        // The first three lists are skipped unread: each advances by its count field plus count
        // times its item width.
        for (int itemWidth : {width::List1Item, width::List2Item, width::List3Item}) {
            auto n = Count(pos, width::ListCount);
            if (!n)
                return;
            pos += width::ListCount + *n * itemWidth;
        }
        auto reasons = Count(pos, width::ListCount);
        if (!reasons)
            return;
        pos += width::ListCount;
        d_.changeReasons.emplace();
        for (int i = 0; i < *reasons; ++i) {
            // Only the text after each reason's code is kept, trimmed.
            d_.changeReasons->push_back(Trim(Cut(r_, pos + width::ReasonCode, width::ReasonText)));
            pos += width::ReasonCode + width::ReasonText;
        }
        auto noticeLen = Count(pos, width::NoticeLength);
        if (!noticeLen)
            return;
        pos += width::NoticeLength;
        // The notice length counts bytes; the caption gets a leading space.
        d_.statusCaption = u" " + Cut(r_, pos, *noticeLen);
        pos += *noticeLen;

        MerchantData m;
        // Fields are read back to back from pos and are not trimmed, as MerchantData keeps
        // trailing spaces.
        auto take = [&](std::u16string& out, int w) {
            out = Cut(r_, pos, w);
            pos += w;
        };
        take(m.name, width::MerchantName);
        take(m.number, width::MerchantNumber);
        take(m.owner, width::MerchantOwner);
        take(m.call, width::MerchantCall);
        take(m.address, width::MerchantAddress);
        d_.merchant = m;
        d_.showPortalButtons = true;
        d_.manualEntryEnabled = ReplyField(r_, kInitReplyHeadLayout, Field::ManualEntry) == u"Y";
        d_.flipPager = true;
        d_.memo.push_back(u"프로그램이 정상적으로 실행되었습니다.");
        d_.callInit = true;
        d_.lastMsg = true;
    }

    void Transaction(bool approval) {
        // The same handler serves "0510" (approval) and "0610" (cancellation); only the wording
        // differs.
        if (ok_) {
            d_.signal = Signal::Ok;
            CardLine();
            d_.memo.push_back(approval ? u"출석승인처리가 정상처리 되었습니다."
                                       : u"출석취소요청이 정상처리 되었습니다.");
            d_.memo.push_back(u"승인번호   : " +
                              Trim(ReplyField(r_, kTransactionLayout, Field::ApprovalNo)));
            d_.writeReceipt = true;
        } else {
            d_.signal = Signal::Error;
            CardLine();
            d_.memo.push_back(approval ? u"출석승인처리에 실패하였습니다.."
                                       : u"출석취소요청이 거절 되었습니다.");
            const std::u16string code = Trim(code_);
            d_.memo.push_back(u"거절코드   : " + code);
            d_.memo.push_back(u"거절메세지 : " + ErrMsg(code));
        }
        d_.callInit = true;
        d_.lastMsg = true;
    }

    void Balance() {
        // The box line is added first, whatever the outcome or card source.
        d_.memo.push_back(BoxesLine());
        if (ok_) {
            d_.signal = Signal::Ok;
            d_.memo.push_back(u"잔액 조회 요청이 정상처리 되었습니다.");
            // Read at kCardInfoLayout's RemainAmount with the balance width; a non-number leaves
            // init and LastMsg off.
            auto v = Amount(Position(kCardInfoLayout, Field::RemainAmount), width::BalanceAmount);
            if (!v)
                return;
            d_.memo.push_back(u"월잔여금액 : " + AmountLine(*v));
        } else {
            d_.signal = Signal::Error;
            CardLine();
            d_.memo.push_back(u"잔액 조회 요청이 거절 되었습니다.");
            d_.memo.push_back(u"응답코드   : " + Trim(code_));
            d_.memo.push_back(u"응답메세지 : " + ResponseMessage());
        }
        d_.callInit = true;
        d_.lastMsg = true;
    }

    void CardInfo() {
        // Reset before the response code is checked, so a refused reply also clears the kind flags
        // and balances.
        d_.cardKinds.emplace();
        if (!ok_) {
            d_.signal = Signal::Error;
            CardLine();
            d_.memo.push_back(u"카드정보 요청이 거절 되었습니다.");
            d_.memo.push_back(u"응답코드   : " + Trim(code_));
            d_.memo.push_back(u"응답메세지 : " + ResponseMessage());
            d_.lastMsg = true;
            return;
        }
        d_.signal = Signal::Ok;
        d_.memo.clear();
        d_.healTypeCodes.emplace();
        d_.teacherCodes.emplace();
        d_.teacherItems.emplace();
        d_.priceItems.emplace();
        d_.healTypeItems.emplace();

        auto count = Count(reply::ItemCountPos, width::ItemCount);
        if (!count)
            return;
        // Offsets inside one item in wire order: code, remain, price, name, teacher code, teacher
        // name.
        constexpr int remainAt = width::ItemCode;
        constexpr int priceAt = remainAt + width::ItemRemain;
        constexpr int nameAt = priceAt + width::ItemPrice;
        constexpr int teacherCodeAt = nameAt + width::ItemName;
        constexpr int teacherNameAt = teacherCodeAt + width::ItemTeacherCode;
        auto& kinds = *d_.cardKinds;
        for (int i = 0; i < *count; ++i) {
            const int base = reply::FirstItemPos + width::Item * i;
            // The kind is the code's last byte.
            const std::u16string kind = Cut(r_, base + width::ItemCode - 1, 1);
            const bool afterSchool = kind == u"A";
            // An item of another kind gets no entry in the therapy-type box, so it
            // gets no code either: the box's selected index picks the code sent.
            if (!afterSchool && kind != u"S")
                continue;
            d_.healTypeCodes->push_back(Trim(Cut(r_, base, width::ItemCode)));
            (afterSchool ? kinds.afterSchoolListed : kinds.therapyListed) = u"Y";
            auto remain = Amount(base + remainAt, width::ItemRemain);
            if (!remain)
                return;
            (afterSchool ? kinds.afterSchoolBalance : kinds.therapyBalance) = *remain;
            auto price = Amount(base + priceAt, width::ItemPrice);
            if (!price)
                return;
            // Prices are shown grouped, e.g. 25000 becomes "25,000".
            d_.priceItems->push_back(FormatThousands(*price));
            d_.healTypeItems->push_back(Trim(Cut(r_, base + nameAt, width::ItemName)) +
                                        (afterSchool ? u"(방과후) " : u"(치료지원)"));
            d_.teacherCodes->push_back(Trim(Cut(r_, base + teacherCodeAt, width::ItemTeacherCode)));
            d_.teacherItems->push_back(Trim(Cut(r_, base + teacherNameAt, width::ItemTeacherName)));
        }

        CardLine();
        d_.memo.push_back(u"카드정보 요청이 정상처리 되었습니다.");
        d_.memo.push_back(u"학생이름   : " +
                          Trim(ReplyField(r_, kCardInfoLayout, Field::StudentName)));
        d_.memo.push_back(u"학교명     : " +
                          Trim(ReplyField(r_, kCardInfoLayout, Field::SchoolName)));
        if (kinds.afterSchoolListed == u"Y")
            d_.memo.push_back(u"방과후 월잔여금액 : " + AmountLine(kinds.afterSchoolBalance));
        if (kinds.therapyListed == u"Y")
            d_.memo.push_back(u"치료지원 월잔여금액 : " + AmountLine(kinds.therapyBalance));
        // The box is left untouched for a balance inquiry. Zero items give a plain Enable.
        if (ctx_.kind != TxKind::BalanceInquiry) {
            const std::size_t n = d_.healTypeItems->size();
            d_.healTypeBox = n == 1  ? HealTypeBox::EnableSelectOnly
                             : n > 1 ? HealTypeBox::EnableClearDropDown
                                     : HealTypeBox::Enable;
        }
        d_.lastMsg = true;
    }

    std::u16string_view r_;
    const ReplyContext& ctx_;
    ReplyDecision d_;
    std::u16string code_;
    bool ok_ = false;
};

} // namespace

void LastMsg(std::vector<std::u16string>& memoLines) {
    // Whole-line equality makes repeated calls add the prompt only once.
    if (std::find(memoLines.begin(), memoLines.end(), kIdlePrompt) != memoLines.end())
        return;
    memoLines.emplace_back();
    memoLines.emplace_back(kIdlePrompt);
}

std::u16string FormatThousands(std::int64_t value) {
    // Grouping works on the digits without the sign, which is put back at the end.
    const std::u16string digits = value < 0 ? ZeroFilled(value, 1).substr(1) : ZeroFilled(value, 1);
    std::u16string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes before each digit that has a multiple of three digits after it. For 1234567
        // (n=7), commas fall before i=1 and i=4, giving "1,234,567".
        if (i > 0 && (n - i) % 3 == 0)
            out += u',';
        out += digits[i];
    }
    return value < 0 ? u"-" + out : out;
}

std::u16string AmountLine(std::int64_t value) {
    // PadLeft never cuts, so 1500 gives "1,500원" (6 characters) with 4 leading spaces; longer
    // amounts overrun the 10.
    return PadLeft(FormatThousands(value) + u"원", 10);
}

std::optional<std::int32_t> AmountValue(std::u16string_view text) {
    // Only the ends are trimmed, so "- 5" fails on the inner space. A lone sign or an empty text
    // gives nullopt.
    std::u16string t = Trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (!t.empty() && (t[0] == u'-' || t[0] == u'+')) {
        negative = t[0] == u'-';
        i = 1;
    }
    if (i >= t.size())
        return std::nullopt;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
        v = v * 10 + (t[i] - u'0');
        // Stopping just past 2147483648 keeps a long digit run from overflowing int64, and it
        // still lets "-2147483648" through to the range check.
        if (v > 2147483648LL)
            return std::nullopt;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL || v < -2147483648LL)
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

ReplyDecision DecideReply(std::u16string_view reply, const ReplyContext& context) {
    // A fresh Decider is built for each reply, so no state carries over between calls.
    return Decider(reply, context).Run();
}

} // namespace core
