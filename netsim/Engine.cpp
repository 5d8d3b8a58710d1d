/*
 * Turns decrypted CP949 request texts into replies for the terminal, each paired with a one-line
 * summary for the log. A request that cannot be parsed is flagged as malformed instead.
 * handleBatch runs a whole batch inside one store transaction. decide routes each request by
 * message type: 0100 goes to init, 0200 to cardInfo, and 0500 (approval), 0600 (cancellation) and
 * 0700 (balance) to transaction. A reply starts as a copy of the request's fields with a new
 * message type and a cleared length. If the batch fails, every request is answered instead by
 * storeFailure with code 29. The injected clock supplies the date, time and month used for
 * approvals and balances.
 */
#include "Engine.h"

#include "ResponseCodes.h"
#include "uLib.h"

#include <algorithm>
#include <cstdio>

namespace netsim {

using core::Field;

namespace {

// Store values are UTF-8, while the field layouts work on wide text. U and T convert between the
// two.
std::u16string U(const std::string& utf8) {
    return ulib::FromUtf8(utf8);
}
std::string T(std::u16string_view wide) {
    return ulib::ToUtf8(wide);
}
std::string TrimmedUtf8(std::u16string_view wide) {
    return T(core::Trim(wide));
}

// Each remainder caps a part at its digit count, so the result is eight digits and its first six
// give the year and month used as the balance month.
std::string dateOf(const core::LocalTime& t) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d%02d%02d", t.year % 10000, t.month % 100, t.day % 100);
    return b;
}
std::string timeOf(const core::LocalTime& t) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d%02d%02d", t.hour % 100, t.minute % 100, t.second % 100);
    return b;
}

// Negative amounts go out as zero, so a field of the given width is always filled with digits.
std::u16string money(std::int64_t won, int width) {
    return core::ZeroFilled(std::max<std::int64_t>(won, 0), width);
}

// The message the balance and card-information replies carry for the operator.
std::u16string responseMessage(const std::u16string& code) {
    if (code == u"00")
        return u"정상처리";
    return core::ErrMsg(code);
}

// Which monthly support an approval draws on: the kind letter of the selected
// therapy code, or, with none selected (a card simply tapped), the kind of the
// card's first item.
std::optional<char> kindFor(const Card& card, std::u16string_view therapyCode) {
    // Traced cases: "11S" gives 'S'. An empty code with first item "01A" gives 'A'. An empty code
    // on a card without items gives 'A' only if it has after-school support. "99X" gives no kind,
    // which transaction answers with 83.
    std::u16string code = core::Trim(therapyCode);
    if (code.empty()) {
        if (!card.items.empty() && !card.items.front().code.empty())
            return card.items.front().code.back();
        return card.afterSchoolSupport > 0 ? 'A' : 'S';
    }
    if (code.back() == u'A' || code.back() == u'S')
        return static_cast<char>(code.back());
    return std::nullopt;
}

// The approval a request created, recognised again in its automatic
// cancellation: the same plaintext with the cancel kind (byte 195) put back to "0".
std::string requestKey(std::string plaintext) {
    // Position counts from 1, hence the minus one. A text too short to hold that byte is returned
    // as it is. The approval stores this key from its own request, so an automatic cancellation
    // matches it only if every other byte is identical.
    constexpr std::size_t kCancelKind =
        core::Position(core::kTransactionLayout, Field::CancelKind) - 1;
    if (plaintext.size() > kCancelKind)
        plaintext[kCancelKind] = '0';
    return plaintext;
}

// The card identifier in a request: a swiped card brings its track data
// ("number=expiry..."); only the number before "=" names the card.
std::string cardKey(std::u16string_view cardNo) {
    // When there is no "=", find returns npos and substr keeps the whole identifier.
    std::string id = T(cardNo);
    return id.substr(0, id.find('='));
}

// A malformed outcome carries no reply text, only the flag and the summary.
Outcome malformed(const std::string& why) {
    Outcome o;
    o.malformed = true;
    o.summary = "malformed request: " + why;
    return o;
}

// A reply starts as the request's own fields, with the reply's message type and
// the length digits left for the builder to count.
core::InitReply initReplyTo(const core::Parsed<core::InitRequest>& p) {
    // Only the fields of the init head layout are copied. Manual entry starts as "N" and init sets
    // it from the centre only on success.
    core::InitReply r;
    for (const auto& f : core::kInitReplyHeadLayout)
        r.head[f.field] = p.raw[f.field];
    r.head[Field::Length].clear();
    r.head[Field::MessageType] = u"0110";
    r.head[Field::ManualEntry] = u"N";
    return r;
}

core::CardInfoReply cardInfoReplyTo(const core::Parsed<core::CardInfoRequest>& p) {
    core::CardInfoReply r;
    r.record = p.raw;
    r.record[Field::Length].clear();
    r.record[Field::MessageType] = u"0210";
    return r;
}

} // namespace

// The store is held by reference and must outlive the engine.
Engine::Engine(Store& store, core::Clock clock) : store_(store), clock_(std::move(clock)) {}

// A single request is a batch of one, so it gets its own transaction and the same failure
// handling.
Outcome Engine::handle(const std::string& plaintext) {
    return handleBatch({plaintext}).front();
}

// Outcomes keep the order of the inputs. If any decide call or the commit throws, even outcomes
// already decided are replaced, because the rollback undid their store changes.
std::vector<Outcome> Engine::handleBatch(const std::vector<std::string>& plaintexts) {
    std::vector<Outcome> out;
    out.reserve(plaintexts.size());
    try {
        store_.begin();
        for (const std::string& p : plaintexts)
            out.push_back(decide(p));
        store_.commit();
    } catch (const std::exception& e) {
        // A store failure, or anything unforeseen: the batch must not half-stand.
        store_.rollback();
        out.clear();
        for (const std::string& p : plaintexts)
            out.push_back(storeFailure(p, e.what()));
    }
    return out;
}

// The decoded text is used for parsing, but transaction also gets the raw bytes, since requestKey
// works on byte positions.
Outcome Engine::decide(const std::string& plaintext) {
    std::u16string text = ulib::FromCp949(plaintext);
    std::u16string type = core::MessageTypeOf(text);
    if (type == u"0100")
        return init(text);
    if (type == u"0500" || type == u"0600" || type == u"0700")
        return transaction(plaintext, text);
    if (type == u"0200")
        return cardInfo(text);
    return malformed("unknown message type '" + T(type) + "' (" + std::to_string(plaintext.size()) +
                     " bytes)");
}

Outcome Engine::init(std::u16string_view text) {
    auto p = core::ParseInitRequest(text);
    if (!p)
        return malformed("0100: " + p.error);

    core::InitReply r = initReplyTo(p);

    // The centre is found by business number. An unknown number answers 16, a wrong password 33,
    // and only 00 fills the catalogue, reasons and centre details.
    std::string bizNo = TrimmedUtf8(p.raw[Field::MerchantNo]);
    std::optional<Centre> centre = store_.centreByBizNo(bizNo);
    std::u16string code = !centre                                     ? u"16"
                          : centre->password != T(p.request.password) ? u"33"
                                                                      : u"00";
    r.head[Field::ResponseCode] = code;
    if (code == u"00") {
        r.head[Field::ManualEntry] = centre->manualEntry ? u"Y" : u"N";
        for (const TherapyItem& it : store_.catalogue()) {
            r.list1.push_back(U(it.code));
            r.list2.push_back(U(it.name));
            // The teacher code is padded to its fixed width so the name always starts at the same
            // column.
            r.list3.push_back(core::PadRight(U(it.teacherCode), core::width::TeacherCode) +
                              U(it.teacherName));
        }
        for (const ChangeReason& reason : centre->reasons)
            r.reasons.push_back({U(reason.code), U(reason.text)});
        r.notice = U(centre->notice);
        r.merchantName = U(centre->name);
        r.merchantNo = U(centre->centreNo);
        r.merchantOwner = U(centre->owner);
        r.merchantCall = U(centre->phone);
        r.merchantAddress = U(centre->address);
    }
    Outcome o;
    o.reply = core::BuildInitReply(r);
    o.summary = "0100 business " + bizNo + " -> 0110 " + T(code);
    return o;
}

Outcome Engine::transaction(const std::string& plaintext, std::u16string_view text) {
    auto p = core::ParseTransactionRequest(text);
    if (!p)
        return malformed(T(core::MessageTypeOf(text)) + ": " + p.error);
    const core::ParsedTransaction& rq = p.request;
    const std::u16string type = core::MessageTypeOf(text);
    // The automatic flag only counts on a 0500. A 0600 that carries it takes the ordinary
    // cancellation path.
    const bool autoCancel = rq.automaticCancel && type == u"0500";

    const core::LocalTime now = clock_();
    const std::string date = dateOf(now), time = timeOf(now), month = date.substr(0, 6);

    core::FieldValues rec = p.raw;
    rec[Field::Length].clear();
    // Cancellations, including automatic ones, answer 0610, balance inquiries 0710 and approvals
    // 0510.
    rec[Field::MessageType] = type == u"0700"                   ? u"0710"
                              : (type == u"0600" || autoCancel) ? u"0610"
                                                                : u"0510";
    rec[Field::TxDate] = U(date);
    rec[Field::TxTime] = U(time);

    const std::string merchantNo = T(rq.merchantNo);
    const std::string cardId = cardKey(rq.cardNo);
    std::string summary = T(type) + (autoCancel ? " automatic cancellation" : "") + " centre " +
                          merchantNo + " card " + cardId + " amount " + std::to_string(rq.amount);

    Outcome o;
    // Fields filled before finish, such as card details and balances, go out with whatever code it
    // is given. Only 0700 replies also get the message text.
    auto finish = [&](const std::u16string& code, const std::string& detail = {}) {
        rec[Field::ResponseCode] = code;
        if (type == u"0700")
            rec[Field::MessageArea] = responseMessage(code);
        o.reply = core::BuildTransactionReply(rec);
        o.summary = summary + " -> " + T(rec[Field::MessageType]) + " " + T(code) +
                    (detail.empty() ? "" : " " + detail);
        return o;
    };
    auto fillBalance = [&](const Balance& b) {
        rec[Field::SupportAmount] = money(b.support, core::width::BalanceAmount);
        rec[Field::UsedAmount] = money(b.used, core::width::BalanceAmount);
        rec[Field::RemainAmount] = money(b.remaining, core::width::BalanceAmount);
    };

    if (autoCancel) {
        // Answered whatever is found: the terminal only needs to know the
        // approval it gave up on is not standing. Its amounts are always
        // numbers, since a successful cancellation reply becomes a receipt.
        fillBalance(Balance{});
        std::optional<Approval> orig = store_.approvalByRequestKey(requestKey(plaintext));
        // An unknown approval still answers 00. The card number and balance are filled only when
        // the card and its kind can be found.
        if (!orig) {
            if (std::optional<Card> card = store_.cardById(cardId)) {
                rec[Field::CardNo] = U(card->number);
                if (std::optional<char> kind = kindFor(*card, rq.therapyCode))
                    fillBalance(store_.balance(*card, *kind, month));
            }
            return finish(u"00", "nothing to reverse");
        }
        rec[Field::OrigDate] = U(orig->date);
        rec[Field::OrigApprovalNo] = U(orig->number);
        std::optional<Card> card = store_.cardById(orig->cardNo);
        if (card) {
            rec[Field::CardNo] = U(card->number);
            rec[Field::StudentName] = U(card->student);
            rec[Field::SchoolName] = U(card->school);
        }
        // A repeated automatic cancellation reports the earlier cancel number and draws no new
        // one.
        if (orig->state == ApprovalState::Cancelled) {
            rec[Field::ApprovalNo] = U(orig->cancelNumber);
            if (card)
                fillBalance(store_.balance(*card, orig->kind, orig->date.substr(0, 6)));
            return finish(u"00", "approval " + orig->number + " already reversed");
        }
        // The cancel number is drawn before marking, so the stored cancellation and the reply
        // carry the same number.
        std::string cancelNo = store_.nextApprovalNumber(date);
        store_.markCancelled(*orig, cancelNo, date + time);
        rec[Field::ApprovalNo] = U(cancelNo);
        if (card)
            fillBalance(store_.balance(*card, orig->kind, orig->date.substr(0, 6)));
        return finish(u"00", "reversed approval " + orig->number + " as " + cancelNo);
    }

    // Transactions find the centre by centre number, unlike init, which uses the business number.
    // An unknown centre answers 16 before the card is checked, and an unknown card then answers
    // 17.
    std::optional<Centre> centre = store_.centreByNo(merchantNo);
    if (!centre)
        return finish(u"16");
    std::optional<Card> card = store_.cardById(cardId);
    if (!card)
        return finish(u"17");
    rec[Field::CardNo] = U(card->number);
    rec[Field::StudentName] = U(card->student);
    rec[Field::SchoolName] = U(card->school);

    if (type == u"0600") {
        const std::string origNo = TrimmedUtf8(p.raw[Field::OrigApprovalNo]);
        const std::string origDate = TrimmedUtf8(p.raw[Field::OrigDate]);
        std::optional<Approval> orig = store_.approvalByNumber(origNo);
        // Only the centre that made an approval can cancel it, for the same card and day.
        if (!orig || orig->centreNo != centre->centreNo || orig->cardNo != card->number ||
            orig->date != origDate)
            return finish(u"22", "original " + origNo + "/" + origDate);
        if (orig->state == ApprovalState::Cancelled)
            return finish(u"23", "original " + origNo);
        if (orig->amount != rq.amount)
            return finish(u"73", "original amount " + std::to_string(orig->amount));
        std::string cancelNo = store_.nextApprovalNumber(date);
        store_.markCancelled(*orig, cancelNo, date + time);
        rec[Field::ApprovalNo] = U(cancelNo);
        fillBalance(store_.balance(*card, orig->kind, orig->date.substr(0, 6)));
        return finish(u"00", "cancelled " + orig->number + " as " + cancelNo);
    }

    std::optional<char> kind = kindFor(*card, rq.therapyCode);
    if (!kind)
        return finish(u"83", "therapy code '" + T(rq.therapyCode) + "'");
    Balance bal = store_.balance(*card, *kind, month);

    // A balance inquiry changes nothing in the store.
    if (type == u"0700") {
        fillBalance(bal);
        return finish(u"00", "remaining " + std::to_string(bal.remaining));
    }

    // Approval.
    if (rq.amount <= 0)
        return finish(u"73");
    // An amount equal to the remaining balance is approved. For example, 35000 against 10000
    // remaining answers 88, with the balance included.
    if (rq.amount > bal.remaining) {
        fillBalance(bal);
        return finish(u"88", "remaining " + std::to_string(bal.remaining));
    }
    Approval a;
    a.number = store_.nextApprovalNumber(date);
    a.date = date;
    a.time = time;
    a.cardNo = card->number;
    a.amount = rq.amount;
    a.centreNo = centre->centreNo;
    a.kind = *kind;
    a.therapyCode = T(rq.therapyCode);
    a.teacherName = T(rq.teacherName);
    // The stored key lets a later automatic cancellation of this same request find this approval.
    a.requestKey = requestKey(plaintext);
    store_.insertApproval(a);
    // The balance is adjusted locally rather than read again: 240000 remaining minus a 40000
    // approval reports 200000.
    bal.used += rq.amount;
    bal.remaining -= rq.amount;
    fillBalance(bal);
    rec[Field::ApprovalNo] = U(a.number);
    return finish(u"00", "approval " + a.number + " remaining " + std::to_string(bal.remaining));
}

Outcome Engine::cardInfo(std::u16string_view text) {
    auto p = core::ParseCardInfoRequest(text);
    if (!p)
        return malformed("0200: " + p.error);
    core::CardInfoReply r = cardInfoReplyTo(p);
    const std::string merchantNo = T(p.request.merchantNo);
    const std::string cardId = cardKey(p.request.cardNo);
    // Both balances are read for the current month. Items of the same kind therefore show the same
    // remaining amount.
    const std::string month = dateOf(clock_()).substr(0, 6);

    std::u16string code = u"00";
    // An unknown centre answers 16 even when the card would also be unknown.
    if (!store_.centreByNo(merchantNo)) {
        code = u"16";
    } else if (std::optional<Card> card = store_.cardById(cardId)) {
        r.record[Field::CardNo] = U(card->number);
        r.record[Field::StudentName] = U(card->student);
        r.record[Field::SchoolName] = U(card->school);
        const Balance after = store_.balance(*card, 'A', month);
        const Balance therapy = store_.balance(*card, 'S', month);
        for (const TherapyItem& it : card->items) {
            const bool afterSchool = !it.code.empty() && it.code.back() == 'A';
            r.items.push_back(
                {U(it.code),
                 money((afterSchool ? after : therapy).remaining, core::width::ItemRemain),
                 money(it.price, core::width::ItemPrice), U(it.name), U(it.teacherCode),
                 U(it.teacherName)});
        }
    } else {
        code = u"17";
    }
    r.record[Field::ResponseCode] = code;
    r.record[Field::MessageArea] = responseMessage(code);
    Outcome o;
    o.reply = core::BuildCardInfoReply(r);
    o.summary = "0200 centre " + merchantNo + " card " + cardId + " -> 0210 " + T(code) +
                " items " + std::to_string(r.items.size());
    return o;
}

// Each request is parsed again only to echo its fields. A request that fails to parse is still
// reported as malformed, not with 29.
Outcome Engine::storeFailure(const std::string& plaintext, const std::string& why) {
    // The batch was rolled back: answer with the storage-failure code so no
    // terminal takes an approval for granted.
    std::u16string text = ulib::FromCp949(plaintext);
    std::u16string type = core::MessageTypeOf(text);
    Outcome o;
    o.summary = "store failure (" + why + ") -> code 29";
    if (type == u"0100") {
        auto p = core::ParseInitRequest(text);
        if (!p)
            return malformed("0100: " + p.error);
        core::InitReply r = initReplyTo(p);
        r.head[Field::ResponseCode] = u"29";
        o.reply = core::BuildInitReply(r);
    } else if (type == u"0200") {
        auto p = core::ParseCardInfoRequest(text);
        if (!p)
            return malformed("0200: " + p.error);
        core::CardInfoReply r = cardInfoReplyTo(p);
        r.record[Field::ResponseCode] = u"29";
        r.record[Field::MessageArea] = responseMessage(u"29");
        o.reply = core::BuildCardInfoReply(r);
    } else if (type == u"0500" || type == u"0600" || type == u"0700") {
        auto p = core::ParseTransactionRequest(text);
        if (!p)
            return malformed(T(type) + ": " + p.error);
        core::FieldValues rec = p.raw;
        rec[Field::Length].clear();
        // Gives the same reply types as transaction, since a 0600 answers 0610 whether or not it
        // carries the automatic flag.
        rec[Field::MessageType] = type == u"0700"             ? u"0710"
                                  : type == u"0600"           ? u"0610"
                                  : p.request.automaticCancel ? u"0610"
                                                              : u"0510";
        rec[Field::ResponseCode] = u"29";
        if (type == u"0700")
            rec[Field::MessageArea] = responseMessage(u"29");
        o.reply = core::BuildTransactionReply(rec);
    } else {
        return malformed("unknown message type '" + T(type) + "'");
    }
    return o;
}

} // namespace netsim
