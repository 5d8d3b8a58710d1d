// The window against the card network simulator and the virtual reader: the
// demo centre logs in, a card tapped with kestrin-reader and a swiped card are
// approved.
#include "Widgets.h"
#include "WindowTestBase.h"

#include <Engine.h>
#include <Server.h>
#include <Store.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStackedWidget>
#include <QTest>

#include <uLib.h>

namespace kestrin::test {

// Runs the window against the in-process network simulator, with its store in a database under the
// temporary home.
class NetsimEndToEnd : public WindowTestBase {
    Q_OBJECT
private:
    std::unique_ptr<netsim::Store> store_;
    std::unique_ptr<netsim::Engine> engine_;
    std::unique_ptr<netsim::Server> server_;

private slots:
    // startWorld writes a config aimed at TestPeer. writeDemoConfig then replaces it with one
    // aimed at the simulator, so the order matters.
    void init() {
        startWorld();
        if (!cipherAvailable())
            QSKIP("cipher library not built");
        store_ =
            std::make_unique<netsim::Store>(homeFile(QStringLiteral("netsim.db")).toStdString());
        engine_ = std::make_unique<netsim::Engine>(*store_);
        netsim::ServerOptions options;
        options.port = 0;
        options.quiet = true;
        // Port 0 lets the server take a free port. start reports failure through error, which
        // QVERIFY2 prints.
        server_ = std::make_unique<netsim::Server>(*engine_, options);
        std::string error;
        QVERIFY2(server_->start(error), error.c_str());
        writeDemoConfig();
        reader_.reset(); // the real reader library with its virtual reader
    }
    // stopWorld runs first so the window is closed before the simulator it talks to is destroyed.
    void cleanup() {
        stopWorld();
        server_.reset();
        engine_.reset();
        store_.reset();
    }

    // Each step waits for the previous exchange's socket to close, so the next request starts on a
    // fresh connection.
    void demoCentreLogsInAndTwoCardsAreApproved() {
        TForm2* w = openWindow();
        w->AdvLUEdit1->setText(QStringLiteral("demo1234"));
        w->AdvShapeButton8Click();
        QVERIFY(waitFor([w] { return w->LoginState == QLatin1String("Y"); }));
        QCOMPARE(w->cxLabel19->text().trimmed(), QStringLiteral("새싹아동발달센터"));
        QCOMPARE(w->edt_merchant->text().trimmed(), QStringLiteral("700100000001"));
        QVERIFY(waitFor(
            [w] { return w->ClientSocket1->state() == QAbstractSocket::UnconnectedState; }));

        // The tap is only sent once the window reports its reader ready. The tool must exit with
        // status 0.
        QVERIFY(waitFor([w] { return w->ReaderReady; }));
        QCOMPARE(QProcess::execute(QStringLiteral(KESTRIN_READER_TOOL),
                                   {QStringLiteral("tap"), QStringLiteral("A1B2C3D4")}),
                 0);
        QVERIFY(waitFor([this] {
            return memoLines().contains(QStringLiteral("출석승인처리가 정상처리 되었습니다."));
        }));
        // The approval number is expected on the memo's third line.
        QVERIFY(memoLines().value(2).startsWith(QStringLiteral("승인번호   : ")));
        // Checks print.txt in the home folder for the student name returned by the simulator.
        QVERIFY(readCp949(QStringLiteral("print.txt")).contains(QStringLiteral("김민준")));
        QVERIFY(waitFor(
            [w] { return w->ClientSocket1->state() == QAbstractSocket::UnconnectedState; }));

        w->edit1->setFocus();
        // keyClicks sends the swipe text key by key to whichever widget holds focus, which the
        // previous line makes edit1.
        QTest::keyClicks(w->focusWidget(), QStringLiteral(";9410010000000029=2512?"));
        QVERIFY(waitFor([this] {
            return memoLines().value(0) == QStringLiteral("카드번호   : 9410-0100-0000-0029");
        }));
        QVERIFY(memoLines().contains(QStringLiteral("출석승인처리가 정상처리 되었습니다.")));
        // 600 ms is longer than fastTiming's 400 ms auto-cancel timeout, so an auto-cancel that
        // had started would show in AutoCancelStage.
        QTest::qWait(600);
        QCOMPARE(w->AutoCancelStage, 0);
    }

private:
    // config.ini for the demo centre and the simulator's port.
    void writeDemoConfig() {
        // Only the keys the demo needs are written. Merchant keys are left out, so the values
        // shown after login must come from the simulator's reply.
        const QString ini = QStringLiteral("[DATA]\r\nbusiness_save=Y\r\nbusiness_no=1234567890\r\n"
                                           "edt_amt=5000\r\nip=127.0.0.1\r\nport=%1\r\n"
                                           "term_bill_cnt=2\r\n")
                                .arg(server_->port());
        QFile f(homeFile(QStringLiteral("config.ini")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(ulib::ToCp949(ini.toStdU16String())));
    }
};

} // namespace kestrin::test

QTEST_MAIN(kestrin::test::NetsimEndToEnd)
#include "Netsim_e2e.moc"
