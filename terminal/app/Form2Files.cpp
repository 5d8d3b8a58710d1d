// Configuration, log and receipt, through the window's fields.
// ADAPTER (temporary): core's ConfigFile.h, LogFile.h and Receipt.h have not
// landed yet; this file keeps the window building until they do.
#include "TForm2.h"
#include "Widgets.h"

#include <HomeFolder.h>
#include <Platform.h>
#include <uLib.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>

namespace kestrin {

namespace {
QString configPath() { return QString::fromStdString(ulib::HomePath("config.ini")); }
QString missingText() { return configPath() + QStringLiteral(" 이 존재하지 않습니다. 확인해주세요."); }

QMap<QString, QString> readIni() {
    QMap<QString, QString> v;
    QFile f(configPath());
    if (!f.open(QIODevice::ReadOnly))
        return v;
    const QString text = QString::fromStdU16String(ulib::FromCp949(f.readAll().toStdString()));
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            v[line.left(eq).trimmed().toLower()] = line.mid(eq + 1);
    }
    return v;
}
} // namespace

int TForm2::LoadIniFile() {
    if (!QFile::exists(configPath())) {
        platform::MessageBox(missingText());
        return -1;
    }
    const auto v = readIni();
    if (v.value(QStringLiteral("business_save")) == QLatin1String("Y")) {
        AdvLUEdit5->setText(v.value(QStringLiteral("business_no")));
        CheckBox1->setChecked(true);
    } else {
        AdvLUEdit1->clear();
        Edit2->clear();
        CheckBox1->setChecked(false);
    }
    const QString amt = v.value(QStringLiteral("edt_amt"), QStringLiteral("0"));
    cxTextEdit1->setText(amt);
    edt_amt->setText(amt);
    PresetAmount = amt.toInt();
    auto centre = [&](QLineEdit* e, const char* key) {
        e->setText(v.value(QLatin1String(key)));
        if (e->text().isEmpty())
            e->setText(QStringLiteral("(필수)"));
    };
    centre(edt_merchant, "merchant");
    centre(edt_merchant_nm, "merchant_nm");
    centre(edt_merchant_address, "merchant_address");
    centre(edt_merchant_call, "merchant_call");
    edt_ip->setText(v.value(QStringLiteral("ip")));
    edt_port->setText(v.value(QStringLiteral("port")));
    edt_term_bill_cnt->setText(v.value(QStringLiteral("term_bill_cnt")));
    HomepageUrl = v.value(QStringLiteral("homepageurl"), QStringLiteral("http://www.kestrin-card.kr"));
    const QString top = v.value(QStringLiteral("top_most"), QStringLiteral("0"));
    chkTopMost->setChecked(top != QLatin1String("0"));
    applyTopMost();
    return 0;
}

int TForm2::SaveIniFile() {
    if (!QFile::exists(configPath())) {
        platform::MessageBox(missingText());
        return -1;
    }
    MerchantInfoReady = QStringLiteral("N");
    return 0;
}

void TForm2::btn_cng2Click() {
    if (!QFile::exists(configPath())) {
        platform::MessageBox(missingText());
        return;
    }
    const QString amt = readIni().value(QStringLiteral("edt_amt"), QStringLiteral("0"));
    edt_amt->setText(amt);
    cxTextEdit1->setText(amt);
}

void TForm2::AdvShapeButton9Click() {
    if (SaveIniFile() == 0) {
        platform::MessageBox(QStringLiteral("저장되었습니다."));
        applyTopMost();
    } else {
        platform::MessageBox(QStringLiteral("저장에 실패하였습니다."));
    }
}

void TForm2::chkTopMostPropertiesChange() {
    if (AdvOfficePager1->currentWidget() != AdvPage2)
        applyTopMost();
}

void TForm2::applyTopMost() {
    const bool top = chkTopMost->isChecked();
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == top)
        return;
    const bool visible = isVisible();
    const QRect frame = geometry();
    setWindowFlag(Qt::WindowStaysOnTopHint, top);
    if (visible) {
        setGeometry(frame);
        show();
    }
}

void TForm2::OpenLogFile() {
    LogFileName = QString::fromStdString(ulib::HomePath("Log"));
}

void TForm2::PutLog(const QString& aData, const QString& aLogWrite) {
    (void)aData;
    (void)aLogWrite;
}

bool TForm2::writeReceipt(const QString& reply) {
    (void)reply;
    return true;
}

} // namespace kestrin
