// kestrin: the attendance terminal. Everything it keeps lives in the home
// folder (KESTRIN_HOME, or the per-user default).
#include "Startup.h"
#include "TForm2.h"

#include <Platform.h>

#include <QApplication>
#include <QFont>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // One terminal per home folder: a second start is refused, the first one is left alone.
    if (kestrin::RefuseSecondInstance())
        return 0;
    QApplication::setApplicationDisplayName(QStringLiteral("아동급식 전자카드"));
    QFont font(QStringLiteral("NanumGothic"));
    font.setPointSize(10);
    QApplication::setFont(font);
    platform::RouteUlibMessages();

    kestrin::TForm2 form;
    form.show();
    return app.exec();
}
