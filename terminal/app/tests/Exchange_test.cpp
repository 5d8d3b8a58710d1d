// Approvals, refusals, cancellations and the timeouts against a real peer.
#include "Widgets.h"
#include "WindowTestBase.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <Records.h>
#include <uLib.h>

namespace kestrin::test {

namespace {
const QString kIdle = QStringLiteral("카드 리더기에 카드를 읽히시면, 출석처리가 이루어집니다.");
const QString kFirstAuto =
    QStringLiteral("서버로부터 승인요청에 대한 응답이 없습니다. 해당건을 자동취소(망취소) 합니다.");
const QString kSecondAuto = QStringLiteral(
    "서버로부터 자동취소(망취소)에 대한 응답이 없습니다. 해당건을 두번재 자동취소(망취소) 합니다.");
const QString kFinal = QStringLiteral(
    "서버로부터 자동취소(망취소)에 대한 응답이 없습니다. 해당건의 승인여부를 확인해 주세요.");

// Pads a card number with spaces on the right to the 37-character card field of a request;
// "04A1B2C3" (8 characters) gets 29 spaces.
std::string card37(const std::string& card) {
    return card + std::string(37 - card.size(), ' ');
}
} // namespace

// Each test starts from a new world with the window already logged in, so peer_->requests[0] is
// the login request and the exchange under test starts at index 1.
class ExchangeTest : public WindowTestBase {
    Q_OBJECT
private:
    TForm2* w = nullptr;

    // Taps a card on the virtual reader and waits until the approval went out.
    void tap(const char* hex) {
        // Clearing the recorded reader calls first means the calls and beep pattern checked later
        // hold only what this tap caused.
        reader_->get().clearCalls();
        QVERIFY(reader_->get().presentCard(QString::fromLatin1(hex)));
        // The request count is taken before the tap so the wait ends on a new request rather than
        // one already recorded; after login it is 1, so the wait ends when it reaches 2.
        const size_t before = peer_->requests.size();
        QVERIFY(waitFor([&] { return peer_->requests.size() > before; }));
    }

private slots:
    void init() {
        startWorld();
        // QSKIP in init skips the whole test before the window is opened when cipherAvailable()
        // reports false, because login and every exchange here depend on it.
        if (!cipherAvailable())
            QSKIP("cipher library not built");
        w = openWindow();
        logIn();
    }
    // Stopping the world after each test lets the next init start with a new peer, reader and
    // files.
    void cleanup() { stopWorld(); }

    void tappedCardIsApprovedWithReceiptAndSignals() {
        peer_->script.push_back(
            {PeerAction::Kind::Reply, TransactionReply("0510", "00", "04A1B2C3"), {}, {}, 40});
        tap("04A1B2C3");
        // Two short beeps for the card, before anything was sent.
        const auto& calls = reader_->get().calls;
        // The two card beeps are an on, off, on sequence on the reader, so at least five recorded
        // calls are expected before the request went out.
        QVERIFY(calls.size() >= 5);

        // Index 1 skips the login request.
        const std::string& req = peer_->requests.at(1);
        // The approval record has a fixed length, and every check below reads a fixed-offset
        // field: header at 0, merchant at 40 (15 wide), entry code at 69, card at 72 (37 wide),
        // amount at 125 (10 digits) and a one-character flag at 194.
        QCOMPARE(req.size(), size_t(453));
        QCOMPARE(req.substr(0, 12), std::string("04490500VOCK"));
        QCOMPARE(req.substr(40, 15), std::string("700000000001   "));
        QCOMPARE(req.substr(69, 3), std::string("110")); // fixed code, reader entry
        QCOMPARE(req.substr(72, 37), card37("04A1B2C3"));
        // The amount box was empty, so the preset 5000 is used, zero-padded to the ten-digit
        // field.
        QCOMPARE(req.substr(125, 10), std::string("0000005000")); // the preset amount
        // Byte 194 is '0' in an approval; the automatic cancellations checked later resend the
        // same record with '1' there, and a manual cancellation carries '7'.
        QCOMPARE(req[194], '0');

        // The memo is written only after the reply arrives, so the test waits for the idle prompt
        // that closes the exchange.
        QVERIFY(waitFor([this] { return memoLines().contains(kIdle); }));
        const QStringList memo = memoLines();
        // The card is shown in four groups of four, with blanks where characters are missing:
        // "04A1B2C3" becomes "04A1-B2C3-    -    ".
        QCOMPARE(memo.value(0), QStringLiteral("카드번호   : 04A1-B2C3-    -    "));
        QCOMPARE(memo.value(1), QStringLiteral("출석승인처리가 정상처리 되었습니다."));
        // The approval number is the one carried by the scripted reply, not one made up by the
        // window.
        QCOMPARE(memo.value(2), QStringLiteral("승인번호   : 12345678"));
        // Card beeps (on 50, off 20, on 50) then the success signal's three beeps.
        std::vector<qint64> gaps = reader_->get().beepPattern();
        // The pattern alternates on and off durations; the 0 separates the card beeps from the
        // success signal, which is three 50 ms beeps with 50 ms gaps.
        QCOMPARE(gaps, (std::vector<qint64>{50, 20, 50, 0, 50, 50, 50, 50, 50}));
        // Command 0 closes the previous sound; command 1 opens the success sound.
        QCOMPARE(media_->get().commands.value(1), QStringLiteral("open \"ok.wav\" alias song"));
        // The receipt is written in CP949, so readCp949 is needed to compare it with Korean text.
        const QString receipt = readCp949(QStringLiteral("print.txt"));
        QVERIFY(receipt.contains(QStringLiteral("[카드 승인]")));
        QVERIFY(receipt.contains(QStringLiteral("승인번호 : 12345678")));
        // Entry reset after the reply.
        QVERIFY(w->edt_card_1->text().isEmpty());
        QVERIFY(w->edt_amt->text().isEmpty());
        // value() reports "0" for an empty amount box, which is why the text and the value are
        // checked separately.
        QCOMPARE(w->edt_amt->value(), QStringLiteral("0"));
        // The approve button is visible again, so the next card can be approved.
        QVERIFY(!w->AdvShapeButton3->isHidden());
    }

    void presetAmountFillsAnEmptyAmountBox() {
        // A silent peer suffices here, because only the outgoing request and the amount box are
        // checked.
        peer_->script.push_back({PeerAction::Kind::Silent, {}, {}, {}, 40});
        QCOMPARE(w->edt_amt->value(), QStringLiteral("0"));
        tap("0A0B0C0D");
        // The preset is both written into the empty box as "5000" and sent zero-padded.
        QCOMPARE(peer_->requests.at(1).substr(125, 10), std::string("0000005000"));
        QCOMPARE(w->edt_amt->text(), QStringLiteral("5000"));
    }

    // The reply is delivered in pieces of 2, 3 and 40 bytes, so the window must collect all of it
    // before handling it.
    void replyInPiecesIsPutTogether() {
        peer_->script.push_back({PeerAction::Kind::Reply,
                                 TransactionReply("0510", "00", "04A1B2C3"),
                                 {},
                                 {2, 3, 40},
                                 60});
        tap("04A1B2C3");
        QVERIFY(waitFor([this] { return memoLines().contains(kIdle); }));
        QVERIFY(memoLines().contains(QStringLiteral("출석승인처리가 정상처리 되었습니다.")));
        // A reply timer left running would open a third connection and write the first
        // automatic-cancellation line.
        QTest::qWait(600); // longer than the reply timeout: nothing follows
        // Two connections means login plus the approval, and no cancellation.
        QCOMPARE(peer_->connections, 2);
        QVERIFY(!memoLines().contains(kFirstAuto));
    }

    void refusalShowsCodeAndTextWithOneLongBeep() {
        peer_->script.push_back(
            {PeerAction::Kind::Reply, TransactionReply("0510", "16", "04A1B2C3"), {}, {}, 40});
        tap("04A1B2C3");
        QVERIFY(waitFor([this] { return memoLines().contains(kIdle); }));
        const QStringList memo = memoLines();
        QVERIFY(memo.contains(QStringLiteral("출석승인처리에 실패하였습니다..")));
        QVERIFY(memo.contains(QStringLiteral("거절코드   : 16")));
        QVERIFY(memo.contains(QStringLiteral("거절메세지 : 미등록가맹점")));
        // A refusal ends with one long 1500 ms beep instead of the short success beeps.
        QCOMPARE(reader_->get().beepPattern().back(), qint64(1500));
        // No receipt is printed for a refused approval.
        QVERIFY(!QFile::exists(homeFile(QStringLiteral("print.txt"))));
    }

    void cardInformationWithTwoItemsLeavesTheHiddenListClosed() {
        core::CardInfoReply r;
        r.record[core::Field::MessageType] = u"0210";
        r.record[core::Field::ResponseCode] = u"00";
        r.record[core::Field::CardNo] = u"1234567890123456";
        r.items = {{u"01A", u"30000", u"5000", u"미술", u"T1", u"김선생"},
                   {u"02S", u"40000", u"6000", u"언어", u"T2", u"이선생"}};
        // The built reply is CP949 bytes, and it is converted to UTF-16 text because splitResData
        // takes a QString.
        w->splitResData(QString::fromStdU16String(ulib::FromCp949(core::BuildCardInfoReply(r))));
        QCOMPARE(w->cb_healType->count(), 2);
        QVERIFY(w->cb_healType->isEnabled());
        // With two items the list is filled and enabled but nothing is selected, and no drop-down
        // is opened for the operator.
        QCOMPARE(w->cb_healType->currentIndex(), -1);
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
        QVERIFY(memoLines().contains(kIdle));
    }

    void cancellationNeedsEightCharacterApprovalNumber() {
        // Index 1 selects cancellation, which fills the original-date box itself.
        w->rg_auth_gb->setItemIndex(1);
        QCOMPARE(w->cancel_1->text(), QStringLiteral("2026-01-05"));
        // Seven characters are one short of the required approval number, so the click must stop
        // with a message.
        w->cancel_2->setText(QStringLiteral("1234567"));
        w->edt_card_1->setText(QStringLiteral("1234"));
        w->edt_card_2->setText(QStringLiteral("5678"));
        w->edt_card_3->setText(QStringLiteral("9012"));
        w->edt_card_4->setText(QStringLiteral("3456"));
        QTest::mouseClick(w->AdvShapeButton3, Qt::LeftButton);
        QCOMPARE(messages().last(), QStringLiteral("원거래 승인번호를 입력해 주세요."));
        QTest::qWait(30);
        // Only the login request exists, so nothing was sent for the refused click.
        QCOMPARE(peer_->requests.size(), size_t(1));

        peer_->script.push_back({PeerAction::Kind::Reply,
                                 TransactionReply("0610", "00", "1234567890123456"),
                                 {},
                                 {},
                                 40});
        w->cancel_2->setText(QStringLiteral("12345678"));
        QTest::mouseClick(w->AdvShapeButton3, Qt::LeftButton);
        QVERIFY(waitFor([this] { return peer_->requests.size() == 2; }));
        const std::string& req = peer_->requests[1];
        // The cancellation carries message type 0600, where an approval carries 0500 at the same
        // offset.
        QCOMPARE(req.substr(4, 4), std::string("0600"));
        QCOMPARE(req.substr(72, 16), std::string("1234567890123456"));
        // The date is sent without dashes, and the approval number is padded to 12 characters at
        // offset 155.
        QCOMPARE(req.substr(147, 8), std::string("20260105"));
        QCOMPARE(req.substr(155, 12), std::string("12345678    "));
        QCOMPARE(req[194], '7');
        QVERIFY(waitFor([this] { return memoLines().contains(kIdle); }));
        // A card typed into all four boxes shows every group filled.
        QCOMPARE(memoLines().value(0), QStringLiteral("카드번호   : 1234-5678-9012-3456"));
        QVERIFY(memoLines().contains(QStringLiteral("출석취소요청이 정상처리 되었습니다.")));
        QVERIFY(readCp949(QStringLiteral("print.txt")).contains(QStringLiteral("[카드 승인취소]")));
    }

    void unansweredApprovalIsCancelledAutomaticallyAtMostTwice() {
        // Three silent answers cover the approval and both automatic cancellations, so no request
        // is ever answered.
        for (int i = 0; i < 3; ++i)
            peer_->script.push_back({PeerAction::Kind::Silent, {}, {}, {}, 40});
        tap("04A1B2C3");
        QVERIFY(waitFor([this] { return memoLines().contains(kFinal); }));
        // Waiting past another timeout proves that no third cancellation follows the final
        // message.
        QTest::qWait(600);
        QCOMPARE(peer_->connections, 4); // login + approval + two automatic cancellations
        QCOMPARE(peer_->requests.size(), size_t(4));
        const std::string& approval = peer_->requests[1];
        // Both cancellations are the approval byte for byte, except the flag at 194, which becomes
        // '1'.
        for (int i : {2, 3}) {
            std::string expected = approval;
            expected[194] = '1';
            QCOMPARE(peer_->requests[static_cast<size_t>(i)], expected);
        }
        // The stage counter stops at 2, matching the two cancellations sent.
        QCOMPARE(w->AutoCancelStage, 2);
        const QStringList memo = memoLines();
        QVERIFY(memo.indexOf(kFirstAuto) >= 0);
        QVERIFY(memo.indexOf(kFirstAuto) < memo.indexOf(kSecondAuto));
        QVERIFY(memo.indexOf(kSecondAuto) < memo.indexOf(kFinal));
        // Exactly one idle prompt is in the memo, so the stages do not each add their own.
        QCOMPARE(memo.count(kIdle), 1);
    }

    void automaticCancellationWithdrawsTheApprovalThatWasSent() {
        for (int i = 0; i < 3; ++i)
            peer_->script.push_back({PeerAction::Kind::Silent, {}, {}, {}, 40});
        tap("04A1B2C3");
        // While the approval waits, the operator enters another card: its request
        // is built but cannot go out on the busy connection.
        w->edt_card_1->setText(QStringLiteral("1234"));
        w->edt_card_2->setText(QStringLiteral("5678"));
        w->edt_card_3->setText(QStringLiteral("9012"));
        w->edt_card_4->setText(QStringLiteral("3456"));
        QTest::mouseClick(w->AdvShapeButton3, Qt::LeftButton);
        // RequestText now holds the second card's request, yet the cancellations must copy the
        // approval actually sent.
        QVERIFY(w->RequestText.contains(QStringLiteral("1234567890123456")));
        QVERIFY(waitFor([this] { return memoLines().contains(kFinal); }));
        QTest::qWait(100);
        // Four requests means the second card's request never reached the peer.
        QCOMPARE(peer_->requests.size(), size_t(4));
        std::string expected = peer_->requests[1];
        expected[194] = '1';
        QCOMPARE(peer_->requests[2], expected);
        QCOMPARE(peer_->requests[3], expected);
    }

    void serverClosingWithoutReplyStopsTheTimers() {
        // The peer drops the connection instead of answering, and the window must then stop its
        // reply timer rather than start cancelling.
        peer_->script.push_back({PeerAction::Kind::CloseWithoutReply, {}, {}, {}, 40});
        tap("04A1B2C3");
        QTest::qWait(700);
        // Two connections after 700 ms means no automatic cancellation was attempted.
        QCOMPARE(peer_->connections, 2);
        QVERIFY(!memoLines().contains(kFirstAuto));
        QVERIFY(!w->Timer1->isActive());
    }

    void undecipherableReplyLeavesTheTimerRunning() {
        // The first four characters are read as the length, so "0008" announces the eight bytes
        // that follow; the connection stays open because close is false.
        PeerAction garbage{PeerAction::Kind::RawBytes, {}, QByteArray("0008!!!!!!!!"), {}, 40};
        garbage.close = false;
        peer_->script.push_back(garbage);
        // This second silent action is what the peer does with the automatic cancellation that the
        // still-running timer sends.
        peer_->script.push_back({PeerAction::Kind::Silent, {}, {}, {}, 40});
        tap("04A1B2C3");
        QVERIFY(waitFor([this] {
            return messages().contains(QStringLiteral("응답전문 복호화 실패! 해당건 확인 요망!!"));
        }));
        QVERIFY(waitFor([this] { return memoLines().contains(kFirstAuto); }));
        QVERIFY(waitFor([this] { return peer_->requests.size() == 3; }));
        // The third request is the first automatic cancellation, flagged '1' at byte 194.
        QCOMPARE(peer_->requests[2][194], '1');
    }

    void lengthDigitsThatAreNoNumberStopBeforeDeciphering() {
        // "00x8" is not a number, so handling stops at the length, before any deciphering is
        // tried.
        PeerAction garbage{PeerAction::Kind::RawBytes, {}, QByteArray("00x8abcdefgh"), {}, 40};
        garbage.close = false;
        peer_->script.push_back(garbage);
        tap("04A1B2C3");
        QVERIFY(waitFor([this] { return messages().size() == 1; }));
        // The message quotes the bad length digits.
        QVERIFY(messages().first().contains(QStringLiteral("00x8")));
        // The reply timer is still running, so an automatic cancellation can still follow.
        QVERIFY(w->Timer1->isActive());
    }

    void refusedConnectionIsReportedInMemoAndStatusLine() {
        // A port is bound and then released, so connecting to it is refused.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        const quint16 port = closed.serverPort();
        closed.close();
        w->edt_port->setText(QString::number(port));
        // Nothing reaches the peer here, so waiting for a request would only time out.
        tap_noWait();
        QVERIFY(waitFor([this] {
            return memoLines().contains(QStringLiteral("서버연결에 실패하였습니다!!!"));
        }));
        QVERIFY(memoLines().contains(QStringLiteral("서버와 통신중 오류가 발생하였습니다.")));
        // Even after a failure, the exchange ends with the idle prompt as the last memo line.
        QCOMPARE(memoLines().last(), kIdle);
        QCOMPARE(w->lb_ret->text(),
                 QStringLiteral("서버통신 오류 발생. 가맹점 방화벽, 네트워크 확인 요망."));
        // The day's log is CP949, like the receipt, so it is converted before the search.
        QFile log(w->LogFileName);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text =
            QString::fromStdU16String(ulib::FromCp949(log.readAll().toStdString()));
        QVERIFY(text.contains(
            QStringLiteral("서버와 통신중 오류가 발생하였습니다. ErrorCode : 10061")));
    }

    // Each case should stop at the first failed check with exactly one message and send nothing.
    void approveButtonChecksInOrder() {
        struct Case {
            const char* cards[4];
            const char* presetBox;
            const char* amountBox;
            const char* message;
        } cases[] = {
            {{"1234", "5678", "9012", ""}, "5000", "", "카드번호를 정확히 입력해 주세요."},
            {{"1234", "5678", "9012", "345"}, "5000", "", "카드번호를 정확히 입력해 주세요."},
            {{"1234", "5678", "9012", "3456"}, "", "", "금액을 선택해 주세요."},
            {{"1234", "5678", "9012", "3456"}, "00", "", "금액을 입력해 주세요."},
            // Amounts the ten-digit field cannot hold would shift the record.
            {{"1234", "5678", "9012", "3456"}, "-5000", "", "금액을 입력해 주세요."},
            {{"1234", "5678", "9012", "3456"}, "5000", "12345678901", "금액을 입력해 주세요."},
            {{"1234", "5678", "9012", "3456"},
             "5000",
             "99999999999999999999",
             "'99999999999999999999' 은(는) 올바른 숫자가 아닙니다."},
        };
        for (const Case& c : cases) {
            messageBox_->get().shown.clear();
            w->edt_card_1->setText(QString::fromLatin1(c.cards[0]));
            w->edt_card_2->setText(QString::fromLatin1(c.cards[1]));
            w->edt_card_3->setText(QString::fromLatin1(c.cards[2]));
            w->edt_card_4->setText(QString::fromLatin1(c.cards[3]));
            w->edt_amt->setText(QString::fromLatin1(c.amountBox));
            w->cxTextEdit1->setText(QString::fromLatin1(c.presetBox));
            // The handler is called directly, so each case sees the boxes exactly as set above.
            w->AdvShapeButton3MouseDown();
            QCOMPARE(messages(), QStringList{QString::fromUtf8(c.message)});
            QVERIFY(!w->AdvShapeButton3->isHidden());
        }
        QTest::qWait(30);
        // No case sent anything, so only the login request exists.
        QCOMPARE(peer_->requests.size(), size_t(1));
    }

    void testPortIsWarnedAboutAndStillSent() {
        w->edt_port->setText(QStringLiteral("16015"));
        w->edt_card_1->setText(QStringLiteral("1234"));
        w->edt_card_2->setText(QStringLiteral("5678"));
        w->edt_card_3->setText(QStringLiteral("9012"));
        w->edt_card_4->setText(QStringLiteral("3456"));
        // The warning is only informational: the approval request is still built.
        w->AdvShapeButton3MouseDown();
        QCOMPARE(
            messages().value(0),
            QStringLiteral(
                "테스트 거래건 입니다. 실거래를 원하시면 실거래포트(15015)로 변경해 주십시오."));
        QCOMPARE(w->RequestText.mid(4, 4), QStringLiteral("0500"));
        // The request still goes out: the socket has left the unconnected state, or the connection
        // attempt has already failed.
        QVERIFY(w->ClientSocket1->state() != QAbstractSocket::UnconnectedState ||
                memoLines().contains(QStringLiteral("서버연결에 실패하였습니다!!!")));
    }

    void missingServerAddressIsReported() {
        w->edt_ip->clear();
        tap_noWait();
        QVERIFY(waitFor([this] {
            return messages().contains(
                QStringLiteral("서버 접속 실패. 서버정보를 확인하여 주세요."));
        }));
        // One connection means only the login; no connection was tried without a server address.
        QCOMPARE(peer_->connections, 1);
        QVERIFY(!w->AdvShapeButton3->isHidden());
    }

private:
    // Presents the fixed card without waiting for a request, for tests where none reaches the
    // peer.
    void tap_noWait() { reader_->get().presentCard(QStringLiteral("04A1B2C3")); }
};

} // namespace kestrin::test

// QTEST_MAIN creates the application and runs each private slot as a test, with init before it and
// cleanup after it.
QTEST_MAIN(kestrin::test::ExchangeTest)
#include "Exchange_test.moc"
