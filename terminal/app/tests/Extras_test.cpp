// Administrator unlock, portal addresses, sound and beep signals, closing.
#include "AdminDialog.h"
#include "Widgets.h"
#include "WindowTestBase.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace kestrin::test {

// Unlike the exchange tests, init here does not log in, so these tests work on the window as
// started.
class ExtrasTest : public WindowTestBase {
    Q_OBJECT
private:
    TForm2* w = nullptr;

private slots:
    void init() {
        startWorld();
        w = openWindow();
    }
    void cleanup() { stopWorld(); }

    void administratorPasswordUnmasksTheServerBoxes() {
        // Switching to the settings page shows the plain server boxes that the unlock later hides.
        w->btn_exeClick();
        QVERIFY(!w->ip2->isHidden());
        QVERIFY(!w->port2->isHidden());
        bool checked = false;
        // The admin dialog is modal, so the click below blocks in its event loop; this zero-delay
        // callback runs inside that loop and drives the dialog.
        QTimer::singleShot(0, w, [&] {
            auto* d = qobject_cast<TFrm_admim*>(QApplication::activeModalWidget());
            QVERIFY(d != nullptr);
            QTest::keyClick(d->Edit1, Qt::Key_Return);
            QCOMPARE(messages().last(), QStringLiteral("비밀번호를 입력해주세요."));
            d->Edit1->setText(QStringLiteral("1111"));
            QTest::keyClick(d->Edit1, Qt::Key_Return);
            QCOMPARE(messages().last(), QStringLiteral("로그인 실패."));
            // A wrong password empties the box and leaves the dialog open for another try.
            QVERIFY(d->Edit1->text().isEmpty());
            QVERIFY(d->isVisible());
            QTest::keyClicks(d->Edit1, QStringLiteral("3924751"));
            QTest::keyClick(d->Edit1, Qt::Key_Return);
            checked = true;
        });
        QTest::mouseClick(w->Button1, Qt::LeftButton);
        QVERIFY(checked);
        QCOMPARE(messages().last(), QStringLiteral("로그인 성공!"));
        // Three messages: the empty password, the failed login and the success.
        QCOMPARE(messages().size(), 3);
        QVERIFY(w->ip2->isHidden());
        QVERIFY(w->port2->isHidden());
        QVERIFY(!w->AdvPanel17->isHidden());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void portalAddressesCarryEncodedLogin() {
        // The password contains characters that must be escaped in a query string.
        w->AdvLUEdit1->setText(QStringLiteral("a&b=c #d"));
        w->AdvShapeButton5Click();
        w->AdvShapeButton11Click();
        w->AdvShapeButton12Click();
        w->AdvShapeButton13Click();
        // '&' becomes %26, '=' becomes %3D, the space becomes %20 and '#' becomes %23; the user id
        // is the configured business number.
        const QString q = QStringLiteral("?user_id=1234567890&user_pwd=a%26b%3Dc%20%23d");
        // The first button opens the portal root without any login query.
        QCOMPARE(
            shell_->get().opened,
            (QStringList{QStringLiteral("http://portal.example"),
                         "http://portal.example/kestrin/merchant/mgr/pcAppLogin.han" + q,
                         "http://portal.example/kestrin/merchant/mgr/pcAppLoginReq.han" + q,
                         "http://portal.example/kestrin/merchant/mgr/initUsedResult.han" + q}));
    }

    void signalsPlayTheirSoundAndBeepPattern() {
        reader_->get().clearCalls();
        w->PlayErrSignal();
        w->PlayOkSignal();
        // Each signal closes the current sound, opens its own file, asks for the length and plays
        // from the start.
        QCOMPARE(media_->get().commands,
                 (QStringList{"close song", "open \"err.wav\" alias song", "status song length",
                              "play song from 0", "close song", "open \"ok.wav\" alias song",
                              "status song length", "play song from 0"}));
        // The error signal is one 1500 ms beep, then a 0 gap, then the success signal's three 50
        // ms beeps.
        QCOMPARE(reader_->get().beepPattern(), (std::vector<qint64>{1500, 0, 50, 50, 50, 50, 50}));
    }

    void idlePromptIsAddedOnce() {
        w->memo_ret->clear();
        w->LastMsg();
        w->LastMsg();
        // After clearing, the memo starts with an empty line, and the second call does not add the
        // prompt again.
        QCOMPARE(memoLines(),
                 (QStringList{
                     QString(),
                     QStringLiteral("카드 리더기에 카드를 읽히시면, 출석처리가 이루어집니다.")}));
    }

    void closingStopsTimersClosesReaderAndBeepsOnce() {
        reader_->get().clearCalls();
        // Timer3 is started by hand so that close() has a running timer to stop.
        w->Timer3->start();
        w->close();
        QVERIFY(!w->Timer1->isActive() && !w->Timer2->isActive() && !w->Timer3->isActive());
        QCOMPARE(reader_->get().functions(),
                 (std::vector<std::string>{"AR_ClosePort", "AR_BuzzerOn", "AR_BuzzerOff"}));
        // Closing ends with a single 100 ms beep.
        QCOMPARE(reader_->get().beepPattern(), std::vector<qint64>{100});
    }
};

} // namespace kestrin::test

QTEST_MAIN(kestrin::test::ExtrasTest)
#include "Extras_test.moc"
