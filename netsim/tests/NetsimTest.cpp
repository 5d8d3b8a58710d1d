// The simulator as the terminal meets it: the real program on 127.0.0.1, real
// frames, the terminal core's own reply decisions reading the answers.
#include "TestClient.h"

#include "DemoData.h"
#include "Frame.h"
#include "KSeed.h"
#include "ReplyDecisions.h"
#include "uLib.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace netsim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using core::Field;

// Taken from the same demo data the server seeds, so expected names and numbers follow it.
const Centre kCentre = DemoCentre();
const std::u16string kMerchant = ulib::FromUtf8(kCentre.centreNo);
constexpr char16_t kTherapyCard[] = u"5E6F7A8B";     // 240 000 won therapy support
constexpr char16_t kAfterSchoolCard[] = u"A1B2C3D4"; // 200 000 won after-school support
constexpr char16_t kLowCard[] = u"DEADBEEF";         // 10 000 won therapy support

// Trims the field's padding before converting, so fixed-width fields compare as plain strings.
std::string utf8(std::u16string_view s) {
    return ulib::ToUtf8(core::Trim(s));
}

// Balance-inquiry and card-information replies are read with the card-information layout (wide),
// everything else with the transaction layout.
std::string field(std::u16string_view reply, Field f, bool wide = false) {
    return utf8(core::ReplyField(
        reply, wide ? core::Layout(core::kCardInfoLayout) : core::Layout(core::kTransactionLayout),
        f));
}
// Returns -1 for an empty field so a missing amount fails the comparison; a non-numeric field
// makes std::stoll throw.
long long amountField(std::u16string_view reply, Field f, bool wide = false) {
    std::string s = field(reply, f, wide);
    return s.empty() ? -1 : std::stoll(s);
}

// The business number goes out in its 3-2-5 parts. Passing u"00000" as the last part names a
// centre the store does not know.
std::u16string initRequest(std::u16string password, std::u16string biz3 = u"67890") {
    return core::BuildInitRequest({u"123", u"45", biz3, std::move(password)});
}

core::TransactionRequest tx(core::TxKind kind, std::u16string card, long long amount) {
    core::TransactionRequest r;
    r.kind = kind;
    r.merchantNo = kMerchant;
    r.cardNo = std::move(card);
    r.amount = amount;
    return r;
}

// Each test gets its own directory, named by process id and a random value, holding a fresh
// database and server process, so balances start from the demo values every time.
class Netsim : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               ("netsim-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
        server_ = std::make_unique<ServerProcess>(dir_ / "netsim.db");
    }
    // A non-zero exit status fails the test and prints the server's log.
    void TearDown() override {
        if (server_ && server_->running()) {
            EXPECT_EQ(server_->stop(), 0) << "the server ends cleanly\n" << server_->log();
        }
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Drops the running process before starting a new one on the same database file, so the data
    // carries over.
    void restart() {
        server_.reset();
        server_ = std::make_unique<ServerProcess>(dir_ / "netsim.db");
    }

    // One request per connection: the reply is complete only when the server closes.
    std::u16string ask(std::u16string_view requestText) {
        Exchange ex = Send(server_->port(), RequestFrame(requestText));
        EXPECT_TRUE(ex.closedByServer) << "the server closes after its reply";
        return ReplyText(ex.bytes);
    }
    std::u16string approve(std::u16string card, long long amount, std::u16string therapy = {}) {
        auto r = tx(core::TxKind::Approval, std::move(card), amount);
        r.therapyCode = std::move(therapy);
        return ask(core::BuildTransactionRequest(r));
    }
    // The original date goes in as YYYY-MM-DD, converted from YYYYMMDD: "20260102" becomes
    // "2026-01-02".
    std::u16string cancel(std::u16string card, long long amount, const std::string& number,
                          const std::string& date) {
        auto r = tx(core::TxKind::Cancellation, std::move(card), amount);
        std::u16string d = ulib::FromUtf8(date);
        r.origDate = d.substr(0, 4) + u"-" + d.substr(4, 2) + u"-" + d.substr(6, 2);
        r.origApprovalNo = ulib::FromUtf8(number);
        return ask(core::BuildTransactionRequest(r));
    }
    // Checks that the inquiry succeeded and returns its remaining amount, read with the wide
    // layout.
    long long remaining(std::u16string card, std::u16string therapy = {}) {
        auto r = tx(core::TxKind::BalanceInquiry, std::move(card), 0);
        r.therapyCode = std::move(therapy);
        std::u16string reply = ask(core::BuildTransactionRequest(r));
        EXPECT_EQ(field(reply, Field::ResponseCode, true), "00");
        return amountField(reply, Field::RemainAmount, true);
    }

    fs::path dir_;
    std::unique_ptr<ServerProcess> server_;
};

// ------------------------------------------------------------- every request type

TEST_F(Netsim, EveryRequestTypeGetsItsReplyTypeAndCode) {
    core::CardInfoRequest info{kMerchant, false, u"9410010000000029"};
    core::CardInfoRequest infoUnknown{kMerchant, true, u"9999888877776666"};
    // Only the merchant number differs from a valid approval, so code 16 must come from the
    // centre.
    auto strangerCentre = tx(core::TxKind::Approval, kTherapyCard, 1000);
    strangerCentre.merchantNo = u"999999999999";
    // 20000 against the low card's 10000 support is refused with 88; an amount of zero is refused
    // with 73.
    auto bigAmount = tx(core::TxKind::Approval, kLowCard, 20000);
    auto zeroAmount = tx(core::TxKind::Approval, kTherapyCard, 0);

    struct Case {
        const char* what;
        std::u16string request;
        const char* type;
        const char* code;
    } cases[] = {
        {"login", initRequest(u"demo1234"), "0110", "00"},
        {"login, wrong password", initRequest(u"wrong"), "0110", "33"},
        {"login, unknown centre", initRequest(u"demo1234", u"00000"), "0110", "16"},
        {"approval", core::BuildTransactionRequest(tx(core::TxKind::Approval, kTherapyCard, 40000)),
         "0510", "00"},
        {"approval of a swiped card (track data after '=')",
         core::BuildTransactionRequest(tx(core::TxKind::Approval, u"9410010000000011=2512", 1000)),
         "0510", "00"},
        {"approval, unknown centre", core::BuildTransactionRequest(strangerCentre), "0510", "16"},
        {"approval, unknown card",
         core::BuildTransactionRequest(tx(core::TxKind::Approval, u"0BADCAFE", 1000)), "0510",
         "17"},
        {"approval over the balance", core::BuildTransactionRequest(bigAmount), "0510", "88"},
        {"approval of nothing", core::BuildTransactionRequest(zeroAmount), "0510", "73"},
        {"cancellation, no original", core::BuildTransactionRequest([] {
             // Number and date match no stored approval, so the reply is 22.
             auto r = tx(core::TxKind::Cancellation, kTherapyCard, 40000);
             r.origDate = u"2026-01-02";
             r.origApprovalNo = u"260102999999";
             return r;
         }()),
         "0610", "22"},
        {"balance inquiry",
         core::BuildTransactionRequest(tx(core::TxKind::BalanceInquiry, kTherapyCard, 0)), "0710",
         "00"},
        {"balance inquiry, unknown card",
         core::BuildTransactionRequest(tx(core::TxKind::BalanceInquiry, u"12345678", 0)), "0710",
         "17"},
        {"card information", core::BuildCardInfoRequest(info), "0210", "00"},
        {"card information, unknown card", core::BuildCardInfoRequest(infoUnknown), "0210", "17"},
    };
    // SCOPED_TRACE puts the case's name on every failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string reply = ask(c.request);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(utf8(core::MessageTypeOf(reply)), c.type);
        EXPECT_EQ(field(reply, Field::ResponseCode), c.code);
    }
}

// The empty context is enough for a login reply. The notice reaches the status caption with one
// leading space.
TEST_F(Netsim, LoginReplyCarriesTheCentreAsTheTerminalReadsIt) {
    core::ReplyDecision d = core::DecideReply(ask(initRequest(u"demo1234")), {});
    ASSERT_FALSE(d.error) << ulib::ToUtf8(*d.error);
    EXPECT_EQ(d.loginState, u"Y");
    ASSERT_TRUE(d.merchant);
    EXPECT_EQ(utf8(d.merchant->name), kCentre.name);
    EXPECT_EQ(utf8(d.merchant->number), kCentre.centreNo);
    EXPECT_EQ(utf8(d.merchant->owner), kCentre.owner);
    EXPECT_EQ(utf8(d.merchant->call), kCentre.phone);
    EXPECT_EQ(utf8(d.merchant->address), kCentre.address);
    EXPECT_EQ(d.manualEntryEnabled, true);
    EXPECT_EQ(d.statusCaption, u" " + ulib::FromUtf8(kCentre.notice));
    ASSERT_TRUE(d.changeReasons);
    ASSERT_EQ(d.changeReasons->size(), kCentre.reasons.size());
    EXPECT_EQ(utf8(d.changeReasons->front()), kCentre.reasons.front().text);

    core::ReplyDecision refused = core::DecideReply(ask(initRequest(u"demo12345")), {});
    EXPECT_EQ(refused.loginState, u"N");
}

// The four boxes are the card number in four-digit groups, as the terminal would hold them.
TEST_F(Netsim, CardInformationListsItemsWithTheirBalances) {
    core::ReplyContext ctx;
    ctx.cardBoxes = {u"9410", u"0100", u"0000", u"0037"};
    std::u16string reply = ask(core::BuildCardInfoRequest({kMerchant, true, u"9410010000000037"}));
    core::ReplyDecision d = core::DecideReply(reply, ctx);
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.signal, core::Signal::Ok);
    ASSERT_TRUE(d.healTypeCodes);
    EXPECT_EQ(*d.healTypeCodes, (std::vector<std::u16string>{u"02A", u"13S"}));
    EXPECT_EQ(*d.teacherCodes, (std::vector<std::u16string>{u"T002", u"T103"}));
    ASSERT_TRUE(d.cardKinds);
    EXPECT_EQ(d.cardKinds->afterSchoolBalance, 150000);
    EXPECT_EQ(d.cardKinds->therapyBalance, 220000);
    EXPECT_EQ(field(reply, Field::StudentName, true), "박지호");

    // An approval on the therapy item moves only the therapy balance.
    std::u16string approval = approve(u"0C0D0E0F", 50000, u"13S");
    EXPECT_EQ(field(approval, Field::ResponseCode), "00");
    d = core::DecideReply(ask(core::BuildCardInfoRequest({kMerchant, true, u"9410010000000037"})),
                          ctx);
    ASSERT_TRUE(d.cardKinds);
    EXPECT_EQ(d.cardKinds->afterSchoolBalance, 150000);
    EXPECT_EQ(d.cardKinds->therapyBalance, 170000);
}

// ------------------------------------------------------- approvals and cancellations

TEST_F(Netsim, ApprovalThenCancellationThenSecondCancellation) {
    // Therapy card: support 240000, 40000 used, 240000 - 40000 = 200000 remaining.
    std::u16string a = approve(kTherapyCard, 40000);
    ASSERT_EQ(field(a, Field::ResponseCode), "00");
    const std::string number = field(a, Field::ApprovalNo);
    EXPECT_EQ(number.size(), 12u);
    EXPECT_EQ(field(a, Field::CardNo).substr(0, 16), "9410010000000029")
        << "the card number replaces the chip id";
    EXPECT_EQ(amountField(a, Field::SupportAmount), 240000);
    EXPECT_EQ(amountField(a, Field::UsedAmount), 40000);
    EXPECT_EQ(amountField(a, Field::RemainAmount), 200000);
    EXPECT_EQ(field(a, Field::StudentName), "이서연");
    // The cancellation needs the original date as YYYYMMDD, rebuilt as "20" plus characters 2 to 7
    // of the reply's transaction date.
    const std::string date =
        "20" +
        ulib::ToUtf8(core::ReplyField(a, core::kTransactionLayout, Field::TxDate)).substr(2, 6);

    // A second approval gets a different number.
    std::u16string b = approve(kTherapyCard, 10000);
    EXPECT_NE(field(b, Field::ApprovalNo), number);
    // 200000 - 10000 = 190000.
    EXPECT_EQ(amountField(b, Field::RemainAmount), 190000);

    // Another centre's cancellation, a wrong date and a wrong amount do not touch it.
    EXPECT_EQ(field(cancel(kTherapyCard, 40000, number, "19990101"), Field::ResponseCode), "22");
    EXPECT_EQ(field(cancel(kAfterSchoolCard, 40000, number, date), Field::ResponseCode), "22");
    // A matching number and date with the wrong amount is refused with 73, not 22.
    EXPECT_EQ(field(cancel(kTherapyCard, 39999, number, date), Field::ResponseCode), "73");

    std::u16string c = cancel(kTherapyCard, 40000, number, date);
    EXPECT_EQ(utf8(core::MessageTypeOf(c)), "0610");
    ASSERT_EQ(field(c, Field::ResponseCode), "00");
    EXPECT_EQ(field(c, Field::ApprovalNo).size(), 12u);
    EXPECT_NE(field(c, Field::ApprovalNo), number);
    // The 40000 comes back: 190000 + 40000 = 230000. The cancellation gets its own new number.
    EXPECT_EQ(amountField(c, Field::RemainAmount), 230000);
    EXPECT_EQ(remaining(kTherapyCard), 230000);

    std::u16string again = cancel(kTherapyCard, 40000, number, date);
    // A second cancellation of the same number is refused with 23; the terminal core treats that
    // as an error signal.
    EXPECT_EQ(field(again, Field::ResponseCode), "23");
    core::ReplyDecision d = core::DecideReply(again, {});
    EXPECT_EQ(d.signal, core::Signal::Error);
    EXPECT_EQ(remaining(kTherapyCard), 230000) << "a refused cancellation changes nothing";
}

// The same request bytes serve both for the approval and, through AutomaticCancellation, for its
// reversal, which the server finds by request.
TEST_F(Netsim, AutomaticCancellationReversesTheApprovalItRepeats) {
    const std::u16string request =
        core::BuildTransactionRequest(tx(core::TxKind::Approval, kTherapyCard, 45000));
    std::u16string a = ask(request);
    ASSERT_EQ(field(a, Field::ResponseCode), "00");
    const std::string number = field(a, Field::ApprovalNo);
    // 240000 - 45000 = 195000. The later 5000 approval is a different request, so the automatic
    // cancellation leaves it: 240000 - 5000 = 235000.
    EXPECT_EQ(remaining(kTherapyCard), 195000);

    // Another approval of the same card stays.
    ASSERT_EQ(field(approve(kTherapyCard, 5000), Field::ResponseCode), "00");

    std::u16string r = ask(core::AutomaticCancellation(request));
    EXPECT_EQ(utf8(core::MessageTypeOf(r)), "0610") << "answered as the cancellation it is";
    EXPECT_EQ(field(r, Field::ResponseCode), "00");
    EXPECT_EQ(field(r, Field::OrigApprovalNo), number);
    EXPECT_EQ(remaining(kTherapyCard), 235000);

    // The second automatic cancellation of the same approval reverses nothing more.
    r = ask(core::AutomaticCancellation(request));
    EXPECT_EQ(field(r, Field::ResponseCode), "00");
    EXPECT_EQ(remaining(kTherapyCard), 235000);

    // An automatic cancellation of an approval that never reached the store is answered too.
    auto lost = tx(core::TxKind::Approval, kTherapyCard, 1234);
    lost.teacherName = u"아무개";
    r = ask(core::AutomaticCancellation(core::BuildTransactionRequest(lost)));
    EXPECT_EQ(field(r, Field::ResponseCode), "00");
    // Its amounts are numbers: the terminal turns the reply into a receipt.
    EXPECT_EQ(amountField(r, Field::SupportAmount), 240000);
    EXPECT_EQ(amountField(r, Field::RemainAmount), 235000);
    EXPECT_TRUE(core::DecideReply(r, {}).writeReceipt);
    EXPECT_EQ(remaining(kTherapyCard), 235000);
}

TEST_F(Netsim, HangulTeacherNameAndThreeCharacterTherapyCode) {
    // The terminal cuts the cipher input by the Hangul count; such a request
    // must still be understood, and the therapy code picks the balance.
    auto r = tx(core::TxKind::Approval, u"0C0D0E0F", 15000);
    r.therapyCode = u"02A";
    r.teacherCode = u"T002";
    r.teacherName = u"정유진";
    r.changeReason = u"결석 후 보강 수업";
    std::u16string a = ask(core::BuildTransactionRequest(r));
    ASSERT_EQ(field(a, Field::ResponseCode), "00");
    EXPECT_EQ(field(a, Field::TeacherName), "정유진");
    EXPECT_EQ(amountField(a, Field::RemainAmount), 135000);
    EXPECT_EQ(remaining(u"0C0D0E0F", u"13S"), 220000);
    EXPECT_EQ(remaining(u"0C0D0E0F", u"02A"), 135000);

    r.therapyCode = u"99X";
    EXPECT_EQ(field(ask(core::BuildTransactionRequest(r)), Field::ResponseCode), "83");
}

// After-school card: 200000 - 20000 - 30000 = 150000.
TEST_F(Netsim, BalancesSurviveAKilledServer) {
    std::u16string a = approve(kAfterSchoolCard, 20000);
    ASSERT_EQ(field(a, Field::ResponseCode), "00");
    const std::string number = field(a, Field::ApprovalNo);
    ASSERT_EQ(field(approve(kAfterSchoolCard, 30000), Field::ResponseCode), "00");
    EXPECT_EQ(remaining(kAfterSchoolCard), 150000);

    // A new process on the same file must show only committed state.
    server_->kill(); // no clean shutdown: only what was committed before each reply counts
    server_ = std::make_unique<ServerProcess>(dir_ / "netsim.db");

    EXPECT_EQ(remaining(kAfterSchoolCard), 150000);
    // The approval number starts with yymmdd, so "20" plus its first six characters gives the
    // original date.
    const std::string date = "20" + number.substr(0, 6);
    // The cancellation gives back 20000 (170000); the new approval of 10000 then leaves 160000.
    EXPECT_EQ(field(cancel(kAfterSchoolCard, 20000, number, date), Field::ResponseCode), "00");
    std::u16string b = approve(kAfterSchoolCard, 10000);
    EXPECT_NE(field(b, Field::ApprovalNo), number) << "numbers stay unique across restarts";
    EXPECT_EQ(amountField(b, Field::RemainAmount), 160000);

    // After a clean restart the cancellation is still on record, so repeating it is refused with
    // 23.
    restart();
    EXPECT_EQ(remaining(kAfterSchoolCard), 160000);
    EXPECT_EQ(field(cancel(kAfterSchoolCard, 20000, number, date), Field::ResponseCode), "23");
}

TEST_F(Netsim, ALockedDatabaseAnswersWithTheStoreFailureCodeAndKeepsNothing) {
    // Another program holds the database: the server waits, gives up, and
    // says so instead of granting what it could not record.
    sqlite3* other = nullptr;
    // A second connection takes an exclusive lock on the server's database file. The 15-second
    // limit gives the server time to wait for the lock and answer.
    ASSERT_EQ(sqlite3_open((dir_ / "netsim.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Exchange ex = Send(server_->port(),
                       RequestFrame(core::BuildTransactionRequest(
                           tx(core::TxKind::Approval, kTherapyCard, 40000))),
                       seconds(15));
    // The lock is released before the checks below, which need the same file.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    std::u16string reply = ReplyText(ex.bytes);
    EXPECT_EQ(utf8(core::MessageTypeOf(reply)), "0510");
    EXPECT_EQ(field(reply, Field::ResponseCode), "29");
    // Code 29 must mean nothing was stored: the balance is still the full 240000, and the same
    // approval then succeeds.
    EXPECT_EQ(remaining(kTherapyCard), 240000);
    EXPECT_EQ(field(approve(kTherapyCard, 40000), Field::ResponseCode), "00");
}

// ------------------------------------------------------------------------ faults

TEST_F(Netsim, FaultNoReplyKeepsTheConnectionOpenButStillDecides) {
    // "next 1" applies the fault to the next request only.
    ASSERT_EQ(server_->control("next 1 noreply").substr(0, 2), "OK");
    const std::u16string request =
        core::BuildTransactionRequest(tx(core::TxKind::Approval, kTherapyCard, 40000));
    // With no reply the exchange ends at the 1.5 s limit, and the connection is still open.
    Exchange ex = Send(server_->port(), RequestFrame(request), milliseconds(1500));
    EXPECT_TRUE(ex.bytes.empty());
    EXPECT_FALSE(ex.closedByServer);
    // The approval was granted and kept: exactly what the automatic cancellation is for.
    EXPECT_EQ(remaining(kTherapyCard), 200000);
    EXPECT_EQ(field(ask(core::AutomaticCancellation(request)), Field::ResponseCode), "00");
    EXPECT_EQ(remaining(kTherapyCard), 240000);
}

TEST_F(Netsim, FaultDelayAnswersLate) {
    // The first bytes may arrive at most 50 ms before the configured 800 ms.
    ASSERT_EQ(server_->control("fault delay 800").substr(0, 2), "OK");
    Exchange ex = Send(server_->port(), RequestFrame(initRequest(u"demo1234")));
    ASSERT_FALSE(ex.arrivals.empty());
    EXPECT_GE(ex.arrivals.front().at, milliseconds(750));
    EXPECT_TRUE(ex.closedByServer);
    EXPECT_EQ(field(ReplyText(ex.bytes), Field::ResponseCode), "00");
}

TEST_F(Netsim, FaultSplitSendsTheFrameInPiecesWithPauses) {
    // Three pieces give two 300 ms pauses, so closing comes at least 550 ms after the first piece.
    ASSERT_EQ(server_->control("fault split 3 300").substr(0, 2), "OK");
    Exchange ex = Send(server_->port(), RequestFrame(initRequest(u"demo1234")));
    // Three pieces 300 ms apart; a busy client may read two of them at once.
    ASSERT_GE(ex.arrivals.size(), 2u);
    // The first piece may hold no more than about half the reply.
    EXPECT_LE(ex.arrivals.front().bytes, ex.bytes.size() / 2 + 1);
    EXPECT_GE(ex.arrivals.back().at - ex.arrivals.front().at, milliseconds(250));
    EXPECT_GE(ex.closedAt - ex.arrivals.front().at, milliseconds(550));
    EXPECT_TRUE(ex.closedByServer);
    // Put together, the pieces are one whole reply.
    EXPECT_EQ(utf8(core::MessageTypeOf(ReplyText(ex.bytes))), "0110");
}

TEST_F(Netsim, FaultGarbageSendsAFrameThatCannotBeDeciphered) {
    ASSERT_EQ(server_->control("fault garbage").substr(0, 2), "OK");
    Exchange ex = Send(server_->port(), RequestFrame(initRequest(u"demo1234")));
    EXPECT_TRUE(ex.closedByServer);
    std::string cipher;
    // The framing is intact and decodes completely; only deciphering fails.
    ASSERT_EQ(core::DecodeFrame(ex.bytes, cipher), core::FrameReader::Status::Complete);
    unsigned char plain[4097] = {};
    testing::internal::CaptureStdout(); // the cipher library reports the failure there
    EXPECT_LT(KSeedDecrypt(cipher.data(), static_cast<int32_t>(cipher.size()), plain), 0);
    testing::internal::GetCapturedStdout();
}

TEST_F(Netsim, FaultCloseEndsTheConnectionWithoutAReply) {
    ASSERT_EQ(server_->control("next 1 close").substr(0, 2), "OK");
    Exchange ex = Send(server_->port(), RequestFrame(initRequest(u"demo1234")));
    EXPECT_TRUE(ex.closedByServer);
    EXPECT_TRUE(ex.bytes.empty());
    // Counted: the next request is answered again.
    EXPECT_EQ(field(ask(initRequest(u"demo1234")), Field::ResponseCode), "00");
}

TEST_F(Netsim, FaultRefuseStopsAcceptingUntilCleared) {
    // While refusing, a connection attempt fails with ECONNREFUSED rather than being accepted and
    // closed.
    ASSERT_EQ(server_->control("fault refuse").substr(0, 2), "OK");
    errno = 0;
    int fd = ConnectTo(server_->port());
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    if (fd >= 0)
        ::close(fd);
    // Refuse is not accepted as a counted fault; only "fault none" clears it.
    EXPECT_EQ(server_->control("next 2 refuse").substr(0, 3), "ERR");
    ASSERT_EQ(server_->control("fault none").substr(0, 2), "OK");
    EXPECT_EQ(field(ask(initRequest(u"demo1234")), Field::ResponseCode), "00");
}

TEST_F(Netsim, FaultsFromTheCommandLine) {
    // The extra arguments start a second process on its own database with the fault already set;
    // status reports it.
    ServerProcess delayed(dir_ / "other.db", {"--fault", "delay 600"});
    Exchange ex = Send(delayed.port(), RequestFrame(initRequest(u"demo1234")));
    ASSERT_FALSE(ex.arrivals.empty());
    EXPECT_GE(ex.arrivals.front().at, milliseconds(550));
    EXPECT_NE(delayed.control("status").find("fault=delay 600"), std::string::npos);
}

TEST_F(Netsim, ControlCommandsAreCheckedAndAnswered) {
    // rfind(answer, 0) == 0 tests for a prefix. The rows run in order, so the last one also shows
    // the split fault set by the row before it.
    struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"ping", "OK pong"},
        {"fault delay", "ERR usage: delay MS"},
        {"fault split 1 10", "ERR usage: split"},
        {"fault explode", "ERR unknown fault"},
        {"next 0 close", "ERR usage: next"},
        {"hello", "ERR unknown command"},
        {"fault split 4 50", "OK fault=split 4 50"},
        {"next 2 delay 10", "OK fault=split 4 50 next=2:delay 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(server_->control(c.command).rfind(c.answer, 0), 0u) << server_->control("status");
    }
}

// ------------------------------------------------------------- malformed requests

TEST_F(Netsim, MalformedRequestsAreLoggedAndClosedAndServingGoesOn) {
    // Nine frames, each broken at a different stage, and each with the log text it must produce.
    const std::string good = RequestFrame(initRequest(u"demo1234"));
    std::string badPadding = good;
    // Change the last cipher block's predecessor: the padding check fails.
    badPadding[badPadding.size() - 30] = badPadding[badPadding.size() - 30] == 'A' ? 'B' : 'A';
    std::string shortRecord = FrameOf("0040050000VOCK20260101");
    // The four-digit prefix counts the characters after it: 4 + 445 = 449.
    std::string unknownType = FrameOf(std::string("0449") + "0900" + std::string(445, ' '));
    std::string notANumberAmount = [] {
        std::string p = core::CipherInput(
            core::BuildTransactionRequest(tx(core::TxKind::Approval, kTherapyCard, 1)));
        // Overwrites ten characters at offset 125 of the plain record with text that is not a
        // number.
        p.replace(125, 10, "12a4567890");
        return FrameOf(p);
    }();

    struct {
        const char* what;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"length digits not digits", "00x4" + good.substr(4), "bad length digits"},
        {"length too large", "9999" + good.substr(4), "exceeds"},
        {"not Base64", "0024" + std::string(24, '*'), "cannot be deciphered"},
        {"not whole blocks", "0028AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "cannot be deciphered"},
        {"wrong padding", badPadding, "cannot be deciphered"},
        {"empty cipher text", "0000", "cannot be deciphered"},
        {"short record", shortRecord, "too short"},
        {"unknown message type", unknownType, "unknown message type"},
        {"amount not a number", notANumberAmount, "not a number"},
    };
    // Each bad frame gets no reply, is closed, is logged, and leaves the server running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange ex = Send(server_->port(), c.bytes);
        EXPECT_TRUE(ex.closedByServer);
        EXPECT_TRUE(ex.bytes.empty());
        EXPECT_NE(server_->log().find(c.logged), std::string::npos) << server_->log();
        EXPECT_TRUE(server_->running());
    }
    // A request cut off in the middle: the server waits for the rest and is
    // not blocked by it meanwhile.
    int stalled = ConnectTo(server_->port());
    ASSERT_GE(stalled, 0);
    (void)!::send(stalled, good.data(), 10, MSG_NOSIGNAL);
    EXPECT_EQ(field(ask(initRequest(u"demo1234")), Field::ResponseCode), "00");
    ::close(stalled);
    // The stalled connection is not counted, so the counter equals the nine cases above.
    EXPECT_NE(server_->control("status").find("malformed=9"), std::string::npos)
        << server_->control("status");
}

TEST_F(Netsim, AStalledRequestIsClosedAfterTheRequestTimeout) {
    // With a 300 ms limit, 40 bytes of a frame are closed without reply after at least 250 ms and
    // well before the 5 s wait ends.
    ServerProcess quick(dir_ / "other.db", {"--request-timeout", "300"});
    const std::string frame = RequestFrame(initRequest(u"demo1234"));
    Exchange ex = Send(quick.port(), frame.substr(0, 40), seconds(5));
    EXPECT_TRUE(ex.closedByServer);
    EXPECT_TRUE(ex.bytes.empty());
    EXPECT_GE(ex.closedAt, milliseconds(250));
    EXPECT_LT(ex.closedAt, milliseconds(4000));
    EXPECT_NE(quick.log().find("no complete request in time"), std::string::npos);
}

TEST_F(Netsim, RequestArrivingInOneBytePiecesIsAnswered) {
    const std::string frame = RequestFrame(initRequest(u"demo1234"));
    int fd = ConnectTo(server_->port());
    ASSERT_GE(fd, 0);
    // Each byte goes in its own send. The first 8 are spaced 5 ms apart so the length prefix and
    // the start of the record arrive separately.
    for (char c : frame) {
        ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
        if (&c - frame.data() < 8)
            std::this_thread::sleep_for(milliseconds(5));
    }
    std::string got;
    char buf[4096];
    // Reads until the server closes, since the reply may arrive in several pieces.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(field(ReplyText(got), Field::ResponseCode), "00");
}

} // namespace
} // namespace netsim::test
