// Administrator unlock, portal links and the sound and beep signals.
#include "AdminDialog.h"
#include "TForm2.h"
#include "Widgets.h"

#include <Platform.h>

#include <QLineEdit>
#include <QUrl>

namespace kestrin {

void TForm2::Button1Click() {
    TFrm_admim dialog(this);
    dialog.exec();
}

// Unlocking shows AdvPanel17 and hides ip2 and port2.
void TForm2::adminUnlocked() {
    AdvPanel17->setVisible(true);
    ip2->hide();
    port2->hide();
}

// An empty page gives the bare HomepageUrl. Otherwise the page goes under /kestrin/merchant/mgr/,
// with the business number joined from the three edits as user_id and the password as user_pwd,
// e.g. HomepageUrl/kestrin/merchant/mgr/pcAppLogin.han?user_id=1234567890&user_pwd=…
QString TForm2::portalAddress(const QString& page) const {
    if (page.isEmpty())
        return HomepageUrl;
    // Percent-encoded, so a password holding "&", "=" or "#" reaches the portal whole.
    const QString bizNo = Edit2->text() + Edit3->text() + Edit4->text();
    return HomepageUrl + QStringLiteral("/kestrin/merchant/mgr/") + page +
           QStringLiteral("?user_id=") + QString::fromLatin1(QUrl::toPercentEncoding(bizNo)) +
           QStringLiteral("&user_pwd=") +
           QString::fromLatin1(QUrl::toPercentEncoding(AdvLUEdit1->text()));
}

void TForm2::AdvShapeButton5Click() {
    platform::ShellExecuteOpen(portalAddress(QString()));
}

void TForm2::AdvShapeButton11Click() {
    platform::ShellExecuteOpen(portalAddress(QStringLiteral("pcAppLogin.han")));
}

void TForm2::AdvShapeButton12Click() {
    platform::ShellExecuteOpen(portalAddress(QStringLiteral("pcAppLoginReq.han")));
}

void TForm2::AdvShapeButton13Click() {
    platform::ShellExecuteOpen(portalAddress(QStringLiteral("initUsedResult.han")));
}

void TForm2::PlayMidi(const QString& filename) {
    // Closing the alias first lets the next sound reuse it while an earlier one may still be open.
    platform::MciSendString(QStringLiteral("close song"));
    platform::MciSendString(QStringLiteral("open \"%1\" alias song").arg(filename));
    QString length;
    platform::MciSendString(QStringLiteral("status song length"), &length, 128);
    platform::MciSendString(QStringLiteral("play song from 0"));
}

// Plays the success sound and then three beep(50) calls separated by 50 ms pauses, with no pause
// after the last.
void TForm2::PlayOkSignal() {
    PlayMidi(QStringLiteral("ok.wav"));
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            platform::SleepMs(50);
        beep(50);
    }
}

// Plays the error sound and then a single beep call of 1500, set against three calls of 50 for
// success.
void TForm2::PlayErrSignal() {
    PlayMidi(QStringLiteral("err.wav"));
    beep(1500);
}

} // namespace kestrin
