// What a deciphered reply means for the window: the decisions of splitResData
// without any GUI. The window applies a ReplyDecision in this order:
//
//   1. log `logLine`, clear memo_ret, add `memo`; show `messageBox` if set;
//   2. give `signal`;
//   3. store the state fields that are set (each optional is "leave as it was"
//      when empty), show or enable the buttons, fill the boxes;
//   4. if `writeReceipt`, call toTXT(reply); if that fails, show its error and
//      stop here (no init, no LastMsg);
//   5. if `error` is set, show it and stop: the reply broke off at a field that
//      is not a number; what came before it has been applied;
//   6. call init if `callInit`; append the idle prompt if `lastMsg` (LastMsg).
#pragma once

#include "Records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The idle prompt that ends every result.
inline constexpr char16_t kIdlePrompt[] =
    u"카드 리더기에 카드를 읽히시면, 출석처리가 이루어집니다.";

// LastMsg: adds an empty line and the idle prompt unless a line already equals it.
void LastMsg(std::vector<std::u16string>& memoLines);

// "#,##0": thousands grouped with commas, no decimals; "-1234" gives "-1,234".
std::u16string FormatThousands(std::int64_t value);
// The amount line of the balances: FormatThousands + "원", right-justified in 10.
std::u16string AmountLine(std::int64_t value);

// Decimal text after trimming (amounts): optional sign, digits, 32-bit range.
std::optional<std::int32_t> AmountValue(std::u16string_view text);

// The state the decisions read.
struct ReplyContext {
    std::u16string currentCardNo;            // CurrentCardNo: set when a contactless card was read
    std::array<std::u16string, 4> cardBoxes; // texts of edt_card_1 to edt_card_4
    TxKind kind = TxKind::Approval;          // rg_auth_gb
};

enum class Signal { None, Ok, Error };

// The centre data of an accepted "0110", trailing spaces kept.
struct MerchantData {
    std::u16string name, number, owner, call, address;
    bool operator==(const MerchantData&) const = default;
};

// Kind flags and balances of a "0210" (AfterSchoolListed, TherapyListed, ...).
struct CardKinds {
    std::u16string afterSchoolListed; // "Y" or empty
    std::u16string therapyListed;     // "Y" or empty
    std::int64_t afterSchoolBalance = 0;
    std::int64_t therapyBalance = 0;
    bool operator==(const CardKinds&) const = default;
};

// What to do with the therapy-type box cb_healType after a "0210".
enum class HealTypeBox {
    Untouched,
    Enable,              // enabled, nothing else (no items)
    EnableSelectOnly,    // enabled, its only item selected
    EnableClearDropDown, // enabled, text cleared, list dropped down
};

struct ReplyDecision {
    std::u16string logLine;           // "Rcv dec Data[n] : " + reply
    std::vector<std::u16string> memo; // the lines of memo_ret (it is cleared first)
    std::optional<std::u16string> messageBox;
    Signal signal = Signal::None;

    // "0110"
    std::optional<std::u16string> loginState;                 // LoginState "Y" / "N"
    std::optional<std::vector<std::u16string>> changeReasons; // items of ComboBox1
    std::optional<std::u16string> statusCaption;              // lb_ret: " " + notice
    std::optional<MerchantData> merchant;   // store, show, MerchantInfoReady "Y", SaveIniFile
    bool showPortalButtons = false;         // AdvShapeButton10..13
    std::optional<bool> manualEntryEnabled; // AdvShapeButton7
    bool flipPager = false;                 // AdvOfficePager1 to page 1 and back to 0

    // "0110" empties the first two and teacherItems; "0210" rebuilds all of them.
    std::optional<std::vector<std::u16string>> healTypeCodes; // HealTypeCodes
    std::optional<std::vector<std::u16string>> teacherCodes;  // TeacherCodes
    std::optional<std::vector<std::u16string>> teacherItems;  // items of cb_teacher
    std::optional<std::vector<std::u16string>> priceItems;    // items of cb_price
    std::optional<std::vector<std::u16string>> healTypeItems; // items of cb_healType
    std::optional<CardKinds> cardKinds;
    HealTypeBox healTypeBox = HealTypeBox::Untouched;

    bool writeReceipt = false; // toTXT(reply)
    bool callInit = false;     // init
    bool lastMsg = false;      // LastMsg

    // Set when a count, length or amount was not a number: the decisions
    // stopped there, and init and LastMsg are off.
    std::optional<std::u16string> error;
};

// The decisions for one reply (the deciphered plaintext as wide text). Reads
// only within the reply; any input gives a decision, never a failure.
ReplyDecision DecideReply(std::u16string_view reply, const ReplyContext& context);

} // namespace core
