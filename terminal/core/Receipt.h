// The receipt file: the template "print2.txt" of the home folder with its
// placeholders filled from the settings page and an accepted "0510"/"0610"
// reply, written as "print.txt" (CP949, CR LF). The layout is the template's.
#pragma once

#include "Records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// What toTXT reads from the window at the moment the receipt is made.
struct ReceiptInput {
    std::u16string merchantName;    // edt_merchant_nm, used as it stands
    std::u16string merchantCall;    // edt_merchant_call, used as it stands
    std::u16string merchantAddress; // edt_merchant_address, used as it stands
    std::u16string merchantNo;      // edt_merchant, trimmed
    std::u16string billCount; // edt_term_bill_cnt: "1" student copy only, "2" with the centre's
    std::u16string healType;  // text of cb_healType, trimmed
    TxKind kind = TxKind::Approval; // rg_auth_gb
};

// Where the two log lines go (the window passes PutLog(text, "Y")).
using ReceiptLog = std::function<void(const std::u16string& line)>;

struct ReceiptResult {
    // Empty when the receipt was written whole. Otherwise what the window shows:
    // the template could not be opened, the receipt could not be created or
    // written, or an amount was no number (the lines before it stay written).
    std::optional<std::u16string> error;
    int linesWritten = 0;
    explicit operator bool() const { return !error; }
};

// Fills one template line. Amounts are read when their placeholder is met, so
// a broken amount only matters to a template that uses it; on one, gives
// nullopt and sets `error`.
class ReceiptFiller {
public:
    ReceiptFiller(std::u16string_view reply, const ReceiptInput& input);
    std::optional<std::u16string> Fill(std::u16string_view line, std::u16string& error) const;

    // The card number as the receipt shows it: "1234-56**-****-3456".
    static std::u16string MaskCard(std::u16string_view card);

private:
    std::optional<std::u16string> Replacement(std::u16string_view name,
                                              std::u16string& error) const;

    std::u16string reply_;
    ReceiptInput input_;
    std::u16string card_;
};

// Makes one receipt from HomePath("print2.txt") into HomePath("print.txt").
ReceiptResult toTXT(std::u16string_view reply, const ReceiptInput& input,
                    const ReceiptLog& log = {});
// The same with explicit files.
ReceiptResult toTXT(std::u16string_view reply, const ReceiptInput& input, const ReceiptLog& log,
                    const std::string& templatePath, const std::string& receiptPath);

} // namespace core
