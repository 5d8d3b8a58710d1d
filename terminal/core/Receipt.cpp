/*
 * Turns a reply and the window's values into the receipt file. ReceiptFiller keeps the reply, the
 * input and the card number cut at its first "=". Fill scans each template line for "{...}" names,
 * and Replacement gives the text for each, reading reply fields by their place in
 * kTransactionLayout. toTXT deletes the old receipt, reads the whole template and fills it line by
 * line. It writes each line in CP949 with CR LF and stops at the first error, keeping the lines
 * before it.
 */
#include "Receipt.h"

#include "HomeFolder.h"
#include "ReplyDecisions.h"
#include "uLib.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace core {
namespace {

// Characters [pos, pos + n) counted from 1; parts that do not exist are empty.
std::u16string Mid(std::u16string_view s, std::size_t pos, std::size_t n) {
    // Out-of-range starts give empty text, and substr shortens a count that runs past the end:
    // Mid(u"abc", 2, 5) is "bc".
    if (pos < 1 || pos > s.size())
        return {};
    return std::u16string(s.substr(pos - 1, n));
}

std::u16string Field16(std::u16string_view reply, Field f) {
    return ReplyField(reply, kTransactionLayout, f);
}

std::u16string Wide(const std::string& path) {
    return ulib::FromUtf8(path);
}

} // namespace

ReceiptFiller::ReceiptFiller(std::u16string_view reply, const ReceiptInput& input)
    : reply_(reply), input_(input) {
    std::u16string card = Trim(Field16(reply_, Field::CardNo));
    // Only the part before "=" is kept: "1234=99" keeps "1234".
    if (auto eq = card.find(u'='); eq != std::u16string::npos)
        card.resize(eq);
    card_ = card;
}

std::u16string ReceiptFiller::MaskCard(std::u16string_view c) {
    // Characters 7-12 never appear; a number of 12 characters or fewer ends with "-" and nothing
    // after it, since Mid from 13 is then empty.
    const std::size_t n = c.size();
    return Mid(c, 1, 4) + u"-" + Mid(c, 5, 2) + u"**-" + u"****" + u"-" +
           Mid(c, 13, n > 12 ? n - 12 : 0);
}

std::optional<std::u16string> ReceiptFiller::Replacement(std::u16string_view name,
                                                         std::u16string& error) const {
    // A field AmountValue gives no value for sets an error naming the placeholder and its trimmed
    // text, and ends the whole line with nullopt. The minus is added before padding, so it counts
    // within the width: the approval amount fills 8 characters, and the other three amounts fill
    // 10 and are never signed.
    auto amount = [&](Field f, int width, bool signedByType) -> std::optional<std::u16string> {
        const std::u16string text = Field16(reply_, f);
        auto v = AmountValue(text);
        if (!v) {
            error = u"영수증 출력 중단 : " + std::u16string(name) + u" 금액 '" + Trim(text) +
                    u"'이(가) 숫자가 아닙니다.";
            return std::nullopt;
        }
        std::u16string s = FormatThousands(*v);
        // An approval shows its amount, anything else (a cancellation) as a deduction.
        if (signedByType && Trim(MessageTypeOf(reply_)) != u"0510")
            s = u"-" + s;
        return PadLeft(s, width);
    };

    if (name == u"{가맹점명}")
        return input_.merchantName;
    if (name == u"{전화번호}")
        return input_.merchantCall;
    if (name == u"{주소}")
        return input_.merchantAddress;
    if (name == u"{가맹점번호}")
        return Trim(input_.merchantNo);
    // The stamp is read in pairs: "ABCDEFGHIJKL" shows as "AB-CD-EF GH:IJ:KL"; pairs missing from
    // a short stamp are empty, but the separators stay.
    if (name == u"{승인일시}") {
        const std::u16string s = ulib::CopyBytes(reply_, reply::StampPos, reply::StampWidth);
        return Mid(s, 1, 2) + u"-" + Mid(s, 3, 2) + u"-" + Mid(s, 5, 2) + u" " + Mid(s, 7, 2) +
               u":" + Mid(s, 9, 2) + u":" + Mid(s, 11, 2);
    }
    if (name == u"{카드번호}")
        return MaskCard(card_);
    if (name == u"{승인번호}")
        return Trim(Field16(reply_, Field::ApprovalNo));
    if (name == u"{TYPE}") {
        // A student-only receipt leaves the title empty whatever the kind; a balance inquiry has
        // none either.
        if (input_.billCount == u"1")
            return std::u16string();
        if (input_.kind == TxKind::Approval)
            return std::u16string(u"[카드 승인]");
        if (input_.kind == TxKind::Cancellation)
            return std::u16string(u"[카드 승인취소]");
        return std::u16string();
    }
    if (name == u"{승인금액}")
        return amount(Field::Amount, 8, true);
    if (name == u"{치료영역}")
        return Trim(input_.healType);
    if (name == u"{치료강사}")
        return Trim(Field16(reply_, Field::TeacherName));
    if (name == u"{지원금액}")
        return amount(Field::SupportAmount, 10, false);
    if (name == u"{치료횟수}")
        return std::u16string();
    if (name == u"{사용금액}")
        return amount(Field::UsedAmount, 10, false);
    if (name == u"{사용잔액}")
        return amount(Field::RemainAmount, 10, false);
    if (name == u"{학생성명}")
        return u"학생성명 : " + Trim(Field16(reply_, Field::StudentName));
    if (name == u"{재학학교}")
        return u"재학학교 : " + Trim(Field16(reply_, Field::SchoolName));
    // The braces stay, so an unknown name prints as written.
    return std::u16string(name); // not ours: copied unchanged
}

std::optional<std::u16string> ReceiptFiller::Fill(std::u16string_view line,
                                                  std::u16string& error) const {
    std::u16string out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] != u'{') {
            out += line[i++];
            continue;
        }
        // The name passed on includes both braces. "A{x}B{" gives "A", the text for "{x}" and "B",
        // and drops the last "{"; "{a{b}" is one unknown name and is kept whole.
        const std::size_t close = line.find(u'}', i + 1);
        if (close == std::u16string_view::npos) {
            ++i; // an unclosed "{" is dropped
            continue;
        }
        auto r = Replacement(line.substr(i, close - i + 1), error);
        if (!r)
            return std::nullopt;
        out += *r;
        i = close + 1;
    }
    return out;
}

ReceiptResult toTXT(std::u16string_view reply, const ReceiptInput& input, const ReceiptLog& log) {
    return toTXT(reply, input, log, ulib::HomePath("print2.txt"), ulib::HomePath("print.txt"));
}

ReceiptResult toTXT(std::u16string_view reply, const ReceiptInput& input, const ReceiptLog& log,
                    const std::string& templatePath, const std::string& receiptPath) {
    ReceiptResult result;
    if (log)
        log(u"toTXT Start");
    std::error_code ec;
    // The old receipt is removed first, so a template that cannot be opened leaves no receipt from
    // an earlier run; a failed removal is ignored.
    std::filesystem::remove(receiptPath, ec);

    const ReceiptFiller filler(reply, input);
    std::ifstream in(templatePath, std::ios::binary);
    if (!in) {
        result.error = u"영수증 양식 파일을 열 수 없습니다 : " + Wide(templatePath);
        return result;
    }
    std::ofstream out(receiptPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        result.error = u"영수증 파일을 만들 수 없습니다 : " + Wide(receiptPath);
        return result;
    }

    std::string text;
    char buffer[4096];
    // The last short read fails the stream, but gcount() still holds its bytes, so the tail of the
    // template is kept.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    // Lines end at "\n", with one "\r" before it removed, so LF and CR LF templates both work. A
    // last line without a line end is filled too, and an empty template writes nothing.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        std::string_view raw(text.data() + start, end - start);
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        start = next;

        std::u16string error;
        auto line = filler.Fill(ulib::FromCp949(raw), error);
        if (!line) {
            result.error = error;
            return result; // the lines so far stay in the receipt
        }
        out << ulib::ToCp949(*line) << "\r\n";
        // Flushed per line so a write failure is found at the line that caused it, with every
        // earlier line already on disk.
        out.flush();
        if (!out) {
            result.error = u"영수증 파일에 쓸 수 없습니다 : " + Wide(receiptPath);
            return result;
        }
        ++result.linesWritten;
    }
    out.close();
    if (!out) {
        result.error = u"영수증 파일에 쓸 수 없습니다 : " + Wide(receiptPath);
        return result;
    }
    // The end line is logged only when the whole receipt was written.
    if (log)
        log(u"toTXT End");
    return result;
}

} // namespace core
