// The reader poll, the keyboard-type stripe reader and the card-number dialog.
#include "MsrDialog.h"
#include "Widgets.h"
#include "WindowTestBase.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace kestrin::test {

// Each test starts a fresh world and window, skips without the cipher library, and stops the world
// afterwards.
class CardInputTest : public WindowTestBase {
    Q_OBJECT
private:
    TForm2* w = nullptr;

    QString cardField(size_t request) const {
        // The card number field of a sent request is the 37 characters from offset 72, trimmed of
        // padding.
        return QString::fromStdString(peer_->requests.at(request).substr(72, 37)).trimmed();
    }
    QStringList cardBoxes() const {
        return {w->edt_card_1->text(), w->edt_card_2->text(), w->edt_card_3->text(),
                w->edt_card_4->text()};
    }
    // Runs the manual-entry button with `act` done on the dialog while it is up.
    void runDialog(const std::function<void(TFrm_MSR*)>& act) {
        bool ran = false;
        // The zero-delay shot is queued before the click. The dialog's modal loop runs it, so act
        // sees the dialog while it is up. A QVERIFY failing inside it only leaves the lambda.
        QTimer::singleShot(0, w, [&] {
            auto* d = qobject_cast<TFrm_MSR*>(QApplication::activeModalWidget());
            QVERIFY(d != nullptr);
            ran = true;
            act(d);
        });
        QTest::mouseClick(w->AdvShapeButton7, Qt::LeftButton);
        // ran is checked after the click returns, so a dialog that never appeared fails here.
        QVERIFY(ran);
    }

private slots:
    void init() {
        startWorld();
        if (!cipherAvailable())
            QSKIP("cipher library not built");
        w = openWindow();
    }
    void cleanup() { stopWorld(); }

    void pollWithoutReaderRetriesOnPort100AndNeverBeeps() {
        // With no answering ports, the poll tries port 0 once and then keeps retrying port 100;
        // 150 ms allows at least three calls, and the reader never becomes ready.
        reader_->get().answeringPorts.clear();
        logIn();
        QTest::qWait(150);
        const auto& calls = reader_->get().calls;
        QVERIFY(calls.size() >= 3);
        QCOMPARE(calls[0].function, std::string("AR_InitPort"));
        QCOMPARE(calls[0].port, 0);
        for (size_t i = 1; i < calls.size(); ++i) {
            QCOMPARE(calls[i].function, std::string("AR_InitPort"));
            QCOMPARE(calls[i].port, 100);
        }
        QVERIFY(!w->ReaderReady);
    }

    void swipeOnTheWindowStartsOneApproval() {
        logIn();
        peer_->script.push_back({PeerAction::Kind::Reply,
                                 TransactionReply("0510", "00", "1234567890123456"),
                                 {},
                                 {},
                                 40});
        peer_->script.push_back({PeerAction::Kind::Reply,
                                 TransactionReply("0510", "00", "2345678901234567"),
                                 {},
                                 {},
                                 40});
        w->activateWindow();
        w->edit1->setFocus();
        // The stripe holds ";", 16 digits, "=", "2512" and "?". The expected request carries those
        // 16 digits in the card field and "0000005000" as the 10 characters at offset 125.
        QTest::keyClicks(w->focusWidget(), QStringLiteral(";1234567890123456=2512?"));
        QTest::keyClick(w->focusWidget(), Qt::Key_Return);
        QVERIFY(waitFor([this] { return peer_->requests.size() == 2; }));
        QCOMPARE(cardField(1), QStringLiteral("1234567890123456"));
        QCOMPARE(peer_->requests[1].substr(125, 10), std::string("0000005000"));
        // Waiting for the disconnect means the next swipe starts its exchange on a new connection.
        QVERIFY(waitFor(
            [this] { return w->ClientSocket1->state() == QAbstractSocket::UnconnectedState; }));

        // 17 digits: the last 16 count. The settings page shows meanwhile.
        w->btn_exeClick();
        // A stripe of 17 digits ending in "=" must send "2345678901234567" as its card number.
        QTest::keyClicks(w->focusWidget(), QStringLiteral("12345678901234567="));
        QVERIFY(waitFor([this] { return peer_->requests.size() == 3; }));
        QCOMPARE(cardField(2), QStringLiteral("2345678901234567"));
        // The reply brings the transaction page back; the back arrow stays.
        QVERIFY(waitFor([this] { return w->AdvOfficePager1->currentWidget() == w->AdvPage1; }));
        QVERIFY(!w->btn_back->isHidden());
        QTest::qWait(100);
        // After a further 100 ms there are still three requests, so the second reply started no
        // further exchange.
        QCOMPARE(peer_->requests.size(), size_t(3));
    }

    void swipeIsIgnoredWhileTheApproveButtonIsHidden() {
        logIn();
        w->edit1->setFocus();
        w->AdvShapeButton3->hide();
        // A preset buffer checks that the hidden approve button leaves WedgeBuffer untouched, not
        // merely empty.
        w->WedgeBuffer = QStringLiteral("12");
        QTest::keyClicks(w->focusWidget(), QStringLiteral("1234567890123456="));
        QCOMPARE(w->WedgeBuffer, QStringLiteral("12"));
        QTest::qWait(50);
        QCOMPARE(peer_->requests.size(), size_t(1));
        // The watcher never swallows: the focused box got every character.
        QCOMPARE(w->edit1->text(), QStringLiteral("1234567890123456="));
    }

    void dialogAcceptsSixteenDigits() {
        logIn();
        // The durations are cleared after logIn, so only the dialog's one-second linger is
        // counted.
        sleeper_->get().durations.clear();
        runDialog([](TFrm_MSR* d) {
            QCOMPARE(d->size(), QSize(300, 125));
            // Typed keys move focus after four characters; the setText calls that follow fill
            // boxes 2–4 directly, whatever holds focus.
            QTest::keyClicks(d->edt_card_1, QStringLiteral("1234"));
            QCOMPARE(d->focusWidget(), d->edt_card_2);
            d->edt_card_2->setText(QStringLiteral("5678"));
            d->edt_card_3->setText(QStringLiteral("9012"));
            d->edt_card_4->setText(QStringLiteral("3456"));
            QTest::mouseClick(d->cxButton2, Qt::LeftButton);
        });
        QCOMPARE(w->MsrResult, 0);
        QCOMPARE(cardBoxes(), (QStringList{"1234", "5678", "9012", "3456"}));
        // An accepted dialog copies the four groups into the window's boxes, selects input item 1
        // and fills the amount with 5000, without any message box.
        QCOMPARE(w->rg_input->itemIndex(), 1);
        QCOMPARE(w->edt_amt->text(), QStringLiteral("5000"));
        QCOMPARE(sleeper_->get().durations, std::vector<int>{1000});
        QVERIFY(messages().isEmpty());
    }

    void dialogRefusesALetterAndCloses() {
        logIn();
        runDialog([](TFrm_MSR* d) {
            d->edt_card_1->setText(QStringLiteral("1234"));
            d->edt_card_2->setText(QStringLiteral("5678"));
            d->edt_card_3->setText(QStringLiteral("9012"));
            // "345A" makes the 16-character tail non-numeric, so the dialog closes refused, the
            // data is cleared, one message is shown and the window's boxes stay empty.
            d->edt_card_4->setText(QStringLiteral("345A"));
            d->cxButton2Click();
        });
        QCOMPARE(w->MsrResult, -6);
        QVERIFY(w->MsrCardData.isEmpty());
        QCOMPARE(messages(), QStringList{QStringLiteral("카드번호를 정확히 입력해 주세요.")});
        QCOMPARE(cardBoxes(), (QStringList{"", "", "", ""}));
    }

    void dialogStaysOpenForFourteenDigits() {
        logIn();
        bool stayedOpen = false;
        runDialog([&](TFrm_MSR* d) {
            d->edt_card_1->setText(QStringLiteral("1234"));
            d->edt_card_2->setText(QStringLiteral("5678"));
            d->edt_card_3->setText(QStringLiteral("9012"));
            // Fourteen digits pass the integer check but fall short of 16, so the dialog stays
            // visible with one message. Escape then rejects it, which sets -6.
            d->edt_card_4->setText(QStringLiteral("34"));
            d->cxButton2Click();
            stayedOpen = d->isVisible();
            QTest::keyClick(d->edt_card_4, Qt::Key_Escape);
        });
        QVERIFY(stayedOpen);
        QCOMPARE(messages(), QStringList{QStringLiteral("카드번호를 정확히 입력해 주세요.")});
        QCOMPARE(w->MsrResult, -6);
    }
};

} // namespace kestrin::test

QTEST_MAIN(kestrin::test::CardInputTest)
#include "CardInput_test.moc"
