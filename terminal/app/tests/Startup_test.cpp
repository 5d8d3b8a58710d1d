// Start-up, pages, login and logout of the real window against a real peer.
#include "Startup.h"
#include "Widgets.h"
#include "WindowTestBase.h"

#include <uLib.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>

namespace kestrin::test {

// Init only starts the world, so each test opens the window itself; some restart the world with
// changed configuration first.
class StartupTest : public WindowTestBase {
    Q_OBJECT
private slots:
    void init() { startWorld(); }
    void cleanup() { stopWorld(); }

    void startShowsLoginPageWithKeptBusinessNumber() {
        TForm2* w = openWindow();
        QCOMPARE(w->windowTitle(), QStringLiteral("아동센터 출석전자카드"));
        QCOMPARE(w->size(), QSize(752, 726));
        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage3);
        // The kept business number is split across three boxes of 3, 2 and 5 digits.
        QCOMPARE(find<QLineEdit>("Edit2")->text(), QStringLiteral("123"));
        QCOMPARE(find<QLineEdit>("Edit3")->text(), QStringLiteral("45"));
        QCOMPARE(find<QLineEdit>("Edit4")->text(), QStringLiteral("67890"));
        // Focus starts on the first business-number box.
        QCOMPARE(w->focusWidget(), w->Edit2);
        QCOMPARE(w->TabRowHeight, 4);
        QVERIFY(!w->edt_card_1->isEnabled());
        QCOMPARE(find<QLabel>("cxLabel25")->text(), QStringLiteral("4.2 Version."));
        // LoginState stays "N" until a login is accepted.
        QCOMPARE(w->LoginState, QStringLiteral("N"));
        // The log of the day is open and has its first line.
        QVERIFY(QFile::exists(w->LogFileName));
    }

    void gearAndBackArrowFollowThePageTable() {
        TForm2* w = openWindow();
        w->btn_exeClick();
        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage2);
        QVERIFY(w->btn_exe->isHidden());
        QVERIFY(!w->btn_back->isHidden());
        w->btn_exeClick();
        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage3);
        QVERIFY(!w->btn_exe->isHidden());
        QVERIFY(w->btn_back->isHidden());
    }

    void emptyPasswordIsRefusedAndSendsNothing() {
        TForm2* w = openWindow();
        QTest::mouseClick(w->AdvShapeButton8, Qt::LeftButton);
        QCOMPARE(messages(), QStringList{QStringLiteral("비밀번호를 입력해주세요.")});
        QTest::qWait(50);
        // No connection means the empty password is refused before anything is sent.
        QCOMPARE(peer_->connections, 0);
    }

    void acceptedLoginFillsCentreSavesAndShowsTransactionPage() {
        if (!cipherAvailable())
            QSKIP("cipher library not built");
        TForm2* w = openWindow();
        w->AdvLUEdit1->setText(QStringLiteral("pw1234"));
        peer_->script.push_back({PeerAction::Kind::Reply, InitReplyAccepted(false), {}, {}, 40});
        // Pressing Enter in the password box starts the login, just like the button.
        QTest::keyClick(w->AdvLUEdit1, Qt::Key_Return);
        // The reply is handled asynchronously, so the test waits for LoginState to change.
        QVERIFY(waitFor([w] { return w->LoginState == QLatin1String("Y"); }));

        QCOMPARE(peer_->requests.size(), size_t(1));
        const std::string& req = peer_->requests[0];
        // The login record is 204 bytes, with the business number padded to 15 characters at
        // offset 40 and the password padded to 20 at offset 55.
        QCOMPARE(req.size(), size_t(204));
        QCOMPARE(req.substr(0, 8), std::string("02000100"));
        QCOMPARE(req.substr(40, 15), std::string("1234567890     "));
        QCOMPARE(req.substr(55, 20), std::string("pw1234              "));

        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage1);
        QCOMPARE(w->cxLabel19->text().trimmed(), QStringLiteral("해맑은지역아동센터"));
        QVERIFY(!w->AdvShapeButton7->isEnabled()); // byte 56 was "N"
        for (auto* b :
             {w->AdvShapeButton10, w->AdvShapeButton11, w->AdvShapeButton12, w->AdvShapeButton13})
            QVERIFY(!b->isHidden());
        QVERIFY(memoLines().contains(QStringLiteral("프로그램이 정상적으로 실행되었습니다.")));
        QCOMPARE(memoLines().last(),
                 QStringLiteral("카드 리더기에 카드를 읽히시면, 출석처리가 이루어집니다."));
        QCOMPARE(w->lb_ret->text(), QStringLiteral(" 공지: 정상 운영 중입니다"));
        // The merchant-info flag stays "N" after login.
        QCOMPARE(w->MerchantInfoReady, QStringLiteral("N"));
        // The accepted login saves the business number, the save flag and the merchant into the
        // CP949 configuration.
        const QString ini = readCp949(QStringLiteral("config.ini"));
        QVERIFY(ini.contains(QStringLiteral("business_save=Y")));
        QVERIFY(ini.contains(QStringLiteral("business_no=1234567890")));
        QVERIFY(ini.contains(QStringLiteral("merchant=700000000001")));
        // The log holds the exchange.
        const QString log = QString::fromStdU16String(ulib::FromCp949([&] {
            QFile f(w->LogFileName);
            f.open(QIODevice::ReadOnly);
            return f.readAll().toStdString();
        }()));
        QVERIFY(log.contains(QStringLiteral("[Server Connected!!] ")));
        QVERIFY(log.contains(QStringLiteral("Send[204] Data : 0200")));
        QVERIFY(log.contains(QStringLiteral("Rcv dec Data[")));
    }

    void refusedLoginStaysOnLoginPage() {
        if (!cipherAvailable())
            QSKIP("cipher library not built");
        TForm2* w = openWindow();
        w->AdvLUEdit1->setText(QStringLiteral("wrong"));
        peer_->script.push_back({PeerAction::Kind::Reply, InitReplyRefused(), {}, {}, 40});
        w->AdvShapeButton8Click();
        QVERIFY(waitFor([this] {
            return messages().contains(QStringLiteral("로그인 실패 : 비밀번호 확인 요망."));
        }));
        QCOMPARE(w->LoginState, QStringLiteral("N"));
        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage3);
        QVERIFY(w->AdvShapeButton11->isHidden());
    }

    void logoutEmptiesLoginBoxesAndHidesPortalButtons() {
        if (!cipherAvailable())
            QSKIP("cipher library not built");
        TForm2* w = openWindow();
        logIn();
        // Failures inside logIn only leave that helper, so the test returns here rather than run
        // on a window that is not logged in.
        if (QTest::currentTestFailed())
            return;
        // Logging out resets the window to its start state, with empty boxes and hidden portal
        // buttons.
        QTest::mouseClick(w->AdvShapeButton10, Qt::LeftButton);
        QCOMPARE(w->LoginState, QStringLiteral("N"));
        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage3);
        for (QLineEdit* e : {w->AdvLUEdit1, w->Edit2, w->Edit3, w->Edit4})
            QVERIFY(e->text().isEmpty());
        for (auto* b :
             {w->AdvShapeButton10, w->AdvShapeButton11, w->AdvShapeButton12, w->AdvShapeButton13})
            QVERIFY(b->isHidden());
        QVERIFY(!w->AdvShapeButton5->isHidden());
        QCOMPARE(w->focusWidget(), w->Edit2);
    }

    void transactionKindSetsTheCancellationBoxes() {
        TForm2* w = openWindow();
        w->cancel_2->setText(QStringLiteral("x"));
        w->rg_auth_gb->setItemIndex(1);
        QCOMPARE(w->cancel_1->text(), QStringLiteral("2026-01-05"));
        QVERIFY(!w->cancel_1->isEnabled());
        QVERIFY(w->cancel_2->isEnabled());
        // Switching to cancellation empties any approval number already typed.
        QVERIFY(w->cancel_2->text().isEmpty());
        w->cancel_2->setText(QStringLiteral("12345678"));
        w->rg_auth_gb->setItemIndex(0);
        // Switching back to approval empties both cancellation boxes and disables the number box.
        QVERIFY(w->cancel_1->text().isEmpty());
        QVERIFY(w->cancel_2->text().isEmpty());
        QVERIFY(!w->cancel_2->isEnabled());
        QVERIFY(!w->AdvShapeButton3->isHidden());
    }

    void missingConfigurationIsReportedAndLoginPageShown() {
        stopWorld();
        // The world is restarted with the override {"-", "-"}, under which the window reports a
        // missing file.
        startWorld({{QStringLiteral("-"), QStringLiteral("-")}});
        TForm2* w = openWindow();
        QVERIFY(!messages().isEmpty());
        QVERIFY(
            messages().first().endsWith(QStringLiteral(" 이 존재하지 않습니다. 확인해주세요.")));
        QCOMPARE(w->AdvOfficePager1->currentWidget(), w->AdvPage3);
        // The tab row height keeps its design value here, unlike the 4 set by a normal start.
        QCOMPARE(w->TabRowHeight, 12); // design state kept
    }

    void boxLimitsApplyToTypingNotToConfiguredValues() {
        stopWorld();
        // The configured address is longer than the box would accept from typing.
        startWorld({{QStringLiteral("ip"), QStringLiteral("kestrin-gw.example.org")}});
        TForm2* w = openWindow();
        QCOMPARE(w->edt_ip->text(), QStringLiteral("kestrin-gw.example.org"));
        // Saving writes back the full address, so the typing limit does not cut configured values.
        QCOMPARE(w->SaveIniFile(), 0);
        QVERIFY(readCp949(QStringLiteral("config.ini"))
                    .contains(QStringLiteral("ip=kestrin-gw.example.org")));
        // The operator can still edit it.
        QTest::keyClick(w->edt_ip, Qt::Key_End);
        QTest::keyClick(w->edt_ip, Qt::Key_Backspace);
        QCOMPARE(w->edt_ip->text(), QStringLiteral("kestrin-gw.example.or"));
        w->cancel_2->clear();
        w->cancel_2->setEnabled(true);
        QTest::keyClicks(w->cancel_2, QStringLiteral("1234567890"));
        // Typing is limited to 8 characters, so "1234567890" keeps only its first eight.
        QCOMPARE(w->cancel_2->text(), QStringLiteral("12345678"));
    }

    void hoverHintFollowsTheButton() {
        TForm2* w = openWindow();
        emit w->btn_exe->hoverEnter();
        QVERIFY(!w->cxLabel1->isHidden());
        QCOMPARE(w->cxLabel1->text(), QStringLiteral("환경설정"));
        // The hint label is placed at the hovered button's x position in window coordinates.
        QCOMPARE(w->cxLabel1->x(), w->btn_exe->mapTo(w, QPoint(0, 0)).x());
        emit w->btn_exe->hoverLeave();
        QVERIFY(w->cxLabel1->isHidden());
        QVERIFY(w->cxLabel1->text().isEmpty());
    }

    void secondInstanceIsRefused() {
        // The scoped seam swaps in a fake named mutex for this test only.
        platform::ScopedSeam<platform::FakeNamedMutex> mutex;
        // The first call takes the mutex and returns false; the second finds it held, returns true
        // and shows exactly one information box.
        QVERIFY(!RefuseSecondInstance());
        QVERIFY(RefuseSecondInstance());
        QCOMPARE(messageBox_->get().shown.size(), size_t(1));
        QCOMPARE(messageBox_->get().shown[0].text, QStringLiteral("프로그램이 실행중입니다."));
        QCOMPARE(messageBox_->get().shown[0].caption, QStringLiteral("중복실행"));
        QCOMPARE(messageBox_->get().shown[0].icon, platform::MessageIcon::Information);
    }
};

} // namespace kestrin::test

// QTEST_MAIN creates the application and runs each private slot as a test, with init before it and
// cleanup after it.
QTEST_MAIN(kestrin::test::StartupTest)
#include "Startup_test.moc"
