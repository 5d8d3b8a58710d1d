/*
 * Saves screenshots of the window at three points: on opening, after one btn_exeClick, and after a
 * second btn_exeClick followed by logIn. grab() renders the widget into an image.
 */
#include "WindowTestBase.h"
#include "Widgets.h"
#include <QStackedWidget>
#include <QTest>
namespace kestrin::test {
class ShotTest : public WindowTestBase {
    Q_OBJECT
private slots:
    void shots() {
        startWorld();
        TForm2* w = openWindow();
        w->grab().save("/tmp/appshots/login.png");
        w->btn_exeClick();
        w->grab().save("/tmp/appshots/settings.png");
        w->btn_exeClick();
        logIn();
        w->grab().save("/tmp/appshots/transaction.png");
        stopWorld();
    }
};
}
QTEST_MAIN(kestrin::test::ShotTest)
#include "Zshot_test.moc"
