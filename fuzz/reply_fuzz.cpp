// Any bytes a server (or a broken cipher) can hand over must give a decision,
// a frame status and a receipt line without a crash or an out-of-bounds read.
#include "Frame.h"
#include "Receipt.h"
#include "Records.h"
#include "ReplyDecisions.h"
#include "uLib.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the window state the reply meets.
    const std::uint8_t mode = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    core::ReplyContext context;
    if (mode & 1)
        context.currentCardNo = u"1A2B3C4D";
    context.cardBoxes = {u"9410", u"1234", u"", u"5678"};
    context.kind = static_cast<core::TxKind>((mode >> 1) % 3);

    const std::u16string reply = core::ReplyPlaintext(bytes);
    core::ReplyDecision decision = core::DecideReply(reply, context);
    if (decision.lastMsg)
        core::LastMsg(decision.memo);

    // The same bytes as a frame, delivered in pieces of a size the input picks.
    core::FrameReader reader;
    const std::size_t piece = 1 + (mode >> 3);
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        reader.Feed(bytes.substr(i, piece));

    // The receipt's filling of the reply, and the server's parsing of requests.
    core::ReceiptInput input;
    input.billCount = (mode & 0x40) ? u"1" : u"2";
    input.kind = context.kind;
    const core::ReceiptFiller filler(reply, input);
    std::u16string error;
    (void)filler.Fill(
        u"{승인일시}{카드번호}{승인번호}{TYPE}{승인금액}{지원금액}{사용금액}{사용잔액}", error);
    (void)filler.Fill(u"{학생성명}{재학학교}{치료강사}{비고}{", error);
    (void)filler.Fill(reply, error);
    (void)core::ParseTransactionRequest(reply);
    (void)core::ParseInitRequest(reply);
    (void)core::ParseCardInfoRequest(reply);
    return 0;
}
