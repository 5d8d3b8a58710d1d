// Configuration, log and receipt through the window's fields: the core does
// the file work, the window hands it the fields and takes back the values.
#include "TForm2.h"
#include "Widgets.h"

#include <ConfigFile.h>
#include <LogFile.h>
#include <Platform.h>
#include <Receipt.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QStackedWidget>

namespace kestrin {

namespace {
QString q(const std::u16string& s) {
    return QString::fromStdU16String(s);
}
std::u16string w(const QString& s) {
    return s.toStdU16String();
}
} // namespace

// Copies the stored settings into the window; a nonzero core result returns -1 with no field
// changed. A saved business number goes to AdvLUEdit5 and ticks CheckBox1; otherwise the password
// and the first business number edit are emptied. The stored amount fills both the preset box and
// the amount field.
int TForm2::LoadIniFile() {
    core::ConfigValues v;
    if (core::LoadIniFile(v) != 0)
        return -1;
    if (v.businessSave) {
        AdvLUEdit5->setText(q(v.businessNo));
        CheckBox1->setChecked(true);
    } else {
        AdvLUEdit1->clear();
        Edit2->clear();
        CheckBox1->setChecked(false);
    }
    cxTextEdit1->setText(q(v.amount));
    edt_amt->setText(q(v.amount));
    PresetAmount = v.presetAmount;
    edt_merchant->setText(q(v.merchant));
    edt_merchant_nm->setText(q(v.merchantName));
    edt_merchant_address->setText(q(v.merchantAddress));
    edt_merchant_call->setText(q(v.merchantCall));
    edt_ip->setText(q(v.ip));
    edt_port->setText(q(v.port));
    edt_term_bill_cnt->setText(q(v.termBillCnt));
    HomepageUrl = q(v.homepageUrl);
    // Loading always applies the z-order, whichever page is showing.
    const QSignalBlocker block(chkTopMost);
    // The blocker keeps this from raising the box's change signal; applyTopMost is called directly
    // instead.
    chkTopMost->setChecked(v.topMost);
    applyTopMost();
    return 0;
}

// Merchant details come from the last received values when MerchantInfoReady is "Y", and from the
// edits otherwise; only the first case saves the business number and its save flag. The core may
// change the ready flag, so it is passed by reference and taken back afterwards.
int TForm2::SaveIniFile() {
    core::ConfigSave s;
    s.amount = w(cxTextEdit1->text());
    s.homepageUrl = w(HomepageUrl);
    if (MerchantInfoReady == QLatin1String("Y")) {
        s.merchant = w(MerchantNo);
        s.merchantName = w(MerchantName);
        s.merchantAddress = w(MerchantAddress);
        s.merchantCall = w(MerchantCall);
        s.businessSave = CheckBox1->isChecked();
        s.businessNo = w(Edit2->text() + Edit3->text() + Edit4->text());
    } else {
        s.merchant = w(edt_merchant->text());
        s.merchantName = w(edt_merchant_nm->text());
        s.merchantAddress = w(edt_merchant_address->text());
        s.merchantCall = w(edt_merchant_call->text());
    }
    s.ip = w(edt_ip->text());
    s.port = w(edt_port->text());
    s.termBillCnt = w(edt_term_bill_cnt->text());
    s.topMost = chkTopMost->isChecked();
    std::u16string ready = w(MerchantInfoReady);
    const int result = core::SaveIniFile(s, ready);
    MerchantInfoReady = q(ready);
    return result;
}

// A nonzero result leaves both amount fields unchanged.
void TForm2::btn_cng2Click() {
    std::u16string amount;
    if (core::ReadPresetAmount(amount) != 0)
        return;
    edt_amt->setText(q(amount));
    cxTextEdit1->setText(q(amount));
}

void TForm2::AdvShapeButton9Click() {
    const int result = SaveIniFile();
    if (result == 0) {
        platform::MessageBox(QStringLiteral("저장되었습니다."));
        // A successful save also applies the z-order that the settings page held back.
        applyTopMost();
    } else if (result == core::kConfigMissing) {
        platform::MessageBox(QStringLiteral("저장에 실패하였습니다."));
    }
    // A refused write has shown its own error naming the file.
}

void TForm2::chkTopMostPropertiesChange() {
    // On the settings page the operator's tick waits for the save button.
    if (AdvOfficePager1->currentWidget() != AdvPage2)
        applyTopMost();
}

// Does nothing when the flag already matches. Changing a window flag hides the window, so the
// geometry is kept and a visible window is put back in place and shown again.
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
    log_->OpenLogFile();
    LogFileName = QString::fromStdString(log_->LogFileName());
}

void TForm2::PutLog(const QString& aData, const QString& aLogWrite) {
    log_->PutLog(w(aData), w(aLogWrite));
}

// Fills the receipt input from the merchant edits, bill count, therapy text and kind (-1 taken as
// 0), and logs each receipt line the core passes back. A core error is shown and returns false,
// which ends splitResData early.
bool TForm2::writeReceipt(const QString& reply) {
    core::ReceiptInput in;
    in.merchantName = w(edt_merchant_nm->text());
    in.merchantCall = w(edt_merchant_call->text());
    in.merchantAddress = w(edt_merchant_address->text());
    in.merchantNo = w(edt_merchant->text());
    in.billCount = w(edt_term_bill_cnt->text());
    in.healType = w(cb_healType->currentText());
    const int kind = rg_auth_gb->itemIndex();
    in.kind = static_cast<core::TxKind>(kind < 0 ? 0 : kind);
    const core::ReceiptResult r =
        core::toTXT(w(reply), in, [this](const std::u16string& line) { PutLog(q(line)); });
    if (r.error) {
        platform::MessageBox(q(*r.error));
        return false;
    }
    return true;
}

} // namespace kestrin
