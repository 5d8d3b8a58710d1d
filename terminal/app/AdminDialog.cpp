/*
 * Builds a small fixed-size modal dialog that asks for the administrator password and, on a match,
 * tells the owning TForm2 to unlock. A masked edit and a login button lead to one check, but Enter
 * in the edit first refuses an empty entry while the button does not. A match shows success, calls
 * adminUnlocked on the form when one was given and accepts the dialog. A mismatch shows failure
 * and empties the edit for another try.
 */
#include "AdminDialog.h"
#include "TForm2.h"

#include <Platform.h>

#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>

namespace kestrin {

namespace {
// Shows every character of a password edit as '*' and hides each one at once, instead of briefly
// echoing the last typed character; all other hints go to the base style.
class StarStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return QLatin1Char('*').unicode();
        if (hint == QStyle::SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};
} // namespace

TFrm_admim::TFrm_admim(TForm2* form) : QDialog(form), form_(form) {
    setObjectName(QStringLiteral("TFrm_admim"));
    setWindowTitle(QStringLiteral("알림"));
    setFixedSize(232, 117);
    Label1 = new QLabel(QStringLiteral("관리자 비밀번호를 입력해 주세요."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(12, 10, 208, 22);
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(12, 40, 208, 28);
    Edit1->setEchoMode(QLineEdit::Password);
    auto* style = new StarStyle;
    // QWidget::setStyle takes no ownership, so parenting the style to the edit deletes it together
    // with the edit.
    style->setParent(Edit1);
    Edit1->setStyle(style);
    cxButton2 = new QPushButton(QStringLiteral("로그인"), this);
    cxButton2->setObjectName(QStringLiteral("cxButton2"));
    cxButton2->setGeometry(76, 78, 80, 30);
    // With no default button, Enter in the edit reaches only returnPressed, so one key press runs
    // the check once.
    cxButton2->setAutoDefault(false);
    cxButton2->setDefault(false);
    connect(cxButton2, &QPushButton::clicked, this, &TFrm_admim::cxButton2Click);
    connect(Edit1, &QLineEdit::returnPressed, this, &TFrm_admim::Edit1KeyPress);
}

void TFrm_admim::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (parentWidget())
        move(parentWidget()->geometry().center() - rect().center());
    Edit1->setFocus();
}

void TFrm_admim::Edit1KeyPress() {
    if (Edit1->text().isEmpty()) {
        platform::MessageBox(QStringLiteral("비밀번호를 입력해주세요."));
        return;
    }
    check();
}

void TFrm_admim::cxButton2Click() {
    check();
}

void TFrm_admim::check() {
    if (Edit1->text() == QLatin1String(kAdminPassword)) {
        platform::MessageBox(QStringLiteral("로그인 성공!"));
        if (form_)
            form_->adminUnlocked();
        accept();
        return;
    }
    platform::MessageBox(QStringLiteral("로그인 실패."));
    Edit1->clear();
    Edit1->setFocus();
}

} // namespace kestrin
