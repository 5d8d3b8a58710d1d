/*
 * Collects a card number in a small modal dialog and hands the result back through the main
 * window's MsrCardData and MsrResult fields. Four boxes take the digits, and focus moves on after
 * four characters. Box 4 chains on to a fifth, off-screen box that catches any extra characters.
 * Confirming, by the button or by "=" typed in box 4 or 5, joins the four trimmed boxes and checks
 * the 16-character tail as a 64-bit integer. The result is a close with 0, a refusing close with
 * -6, or a retry message that leaves the dialog open. Every close goes through done, which waits
 * one second and lets an instance close only once.
 */
#include "MsrDialog.h"
#include "TForm2.h"

#include <Platform.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

namespace kestrin {

namespace {

// One message serves every refusal, so the operator sees the same text for empty boxes, bad
// characters and short numbers.
const QString kRetry = QStringLiteral("카드번호를 정확히 입력해 주세요.");

// A valid 64-bit integer: optional sign and decimal digits within range.
bool isInt64(const QString& text) {
    // The pattern rejects spaces, letters and points; toLongLong then rejects digit strings beyond
    // the 64-bit range, such as "99999999999999999999". The static pattern is compiled once.
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(text).hasMatch())
        return false;
    bool ok = false;
    text.toLongLong(&ok);
    return ok;
}

} // namespace

TFrm_MSR::TFrm_MSR(TForm2& form) : QDialog(&form), form_(form) {
    setObjectName(QStringLiteral("TFrm_MSR"));
    setWindowTitle(QStringLiteral("::: MSR(카드리더기) 요청 :::"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(QStringLiteral("TFrm_MSR { background: #eef3f9; border: 3px solid #1f6fd0; }"
                                 "QLineEdit { border: 1px solid #9fb3cc; padding: 1px 3px; }"));
    cxLabel1 = new QLabel(QStringLiteral("카드번호를 입력해 주세요."), this);
    cxLabel1->setObjectName(QStringLiteral("cxLabel1"));
    cxLabel1->setGeometry(12, 10, 276, 22);
    Label1 = new QLabel(QStringLiteral("리더기에 카드를 읽혀 주세요."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(12, 10, 276, 22);
    Label1->hide();
    QLineEdit** boxes[] = {&edt_card_1, &edt_card_2, &edt_card_3, &edt_card_4};
    for (int i = 0; i < 4; ++i) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QStringLiteral("edt_card_%1").arg(i + 1));
        e->setGeometry(12 + i * 70, 42, 56, 28);
        // Boxes 1–3 accept up to 37 characters and box 4 only 4; showEvent sets box 4's limit
        // again each time the dialog appears.
        e->setMaxLength(i < 3 ? 37 : 4);
        e->setAlignment(Qt::AlignCenter);
        *boxes[i] = e;
        if (i < 3) {
            auto* dash = new QLabel(QStringLiteral("-"), this);
            dash->setGeometry(68 + i * 70, 42, 14, 28);
            dash->setAlignment(Qt::AlignCenter);
        }
    }
    // Lies beyond the right edge: it takes what a swipe types after 16 digits.
    edt_card_5 = new QLineEdit(this);
    edt_card_5->setObjectName(QStringLiteral("edt_card_5"));
    edt_card_5->setGeometry(310, 42, 60, 28);
    edt_card_5->setMaxLength(100);
    cxButton2 = new QPushButton(QStringLiteral("확 인"), this);
    cxButton2->setObjectName(QStringLiteral("cxButton2"));
    cxButton2->setGeometry(72, 84, 74, 30);
    cxButton1 = new QPushButton(QStringLiteral("취 소"), this);
    cxButton1->setObjectName(QStringLiteral("cxButton1"));
    cxButton1->setGeometry(154, 84, 74, 30);
    // With autoDefault and default off, Return in a box presses neither button, so "=" in box 4 or
    // 5 is the only keyboard confirm.
    for (QPushButton* b : {cxButton1, cxButton2}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(cxButton2, &QPushButton::clicked, this, &TFrm_MSR::cxButton2Click);
    connect(cxButton1, &QPushButton::clicked, this, &TFrm_MSR::cxButton1Click);

    QLineEdit* order[] = {edt_card_1, edt_card_2, edt_card_3, edt_card_4, edt_card_5};
    // Box i moves focus to box i+1 once it holds exactly 4 characters; box 4 hands on to
    // edt_card_5, which cxButton2Click never reads.
    for (int i = 0; i < 4; ++i) {
        QLineEdit* box = order[i];
        QLineEdit* next = order[i + 1];
        connect(box, &QLineEdit::textChanged, this, [box, next] {
            if (box->text().size() == 4)
                next->setFocus();
        });
    }
    // Only boxes 4 and 5 are filtered, so "=" typed in boxes 1–3 stays as text and later fails the
    // integer check.
    edt_card_4->installEventFilter(this);
    edt_card_5->installEventFilter(this);
}

void TFrm_MSR::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Each showing starts with an empty MsrCardData, so a dialog cancelled before any confirm
    // reports no card.
    form_.MsrCardData.clear();
    for (QWidget* w : {static_cast<QWidget*>(cxLabel1), static_cast<QWidget*>(edt_card_1),
                       static_cast<QWidget*>(edt_card_2), static_cast<QWidget*>(edt_card_3),
                       static_cast<QWidget*>(edt_card_4), static_cast<QWidget*>(cxButton2)})
        w->show();
    setFixedSize(300, 125);
    edt_card_4->setMaxLength(4);
    if (parentWidget())
        move(parentWidget()->geometry().center() - rect().center());
    edt_card_1->setFocus();
}

bool TFrm_MSR::eventFilter(QObject* watched, QEvent* event) {
    // "=" ends a swipe: it acts as the confirm button.
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->text() == QLatin1String("=")) {
        cxButton2Click();
        // Returning true keeps the "=" out of the box.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TFrm_MSR::cxButton1Click() {
    reject();
}

void TFrm_MSR::reject() {
    // Escape and the cancel button both land here and report -6.
    form_.MsrResult = -6;
    done(QDialog::Rejected);
}

void TFrm_MSR::cxButton2Click() {
    // A second confirm during the one-second linger in done is ignored.
    if (closing_)
        return;
    QString digits;
    for (QLineEdit* e : {edt_card_1, edt_card_2, edt_card_3, edt_card_4}) {
        // Any empty box shows the retry message and returns with the dialog open and MsrResult
        // unchanged.
        if (e->text().trimmed().isEmpty()) {
            platform::MessageBox(kRetry);
            return;
        }
        digits += e->text().trimmed();
    }
    form_.MsrCardData = digits;
    // For more than 16 characters, this takes 16 starting 17 from the end, so the last character
    // is dropped. With "12345678901234567" it takes mid(0,16) = "1234567890123456". Sixteen or
    // fewer characters are checked whole.
    const QString tail = digits.size() > 16 ? digits.mid(digits.size() - 17, 16) : digits;
    // A non-integer tail, such as "9012345A" from a box holding "345A", clears the data and closes
    // the dialog refused with -6.
    if (!isInt64(tail)) {
        form_.MsrResult = -6;
        form_.MsrCardData.clear();
        platform::MessageBox(kRetry);
        done(QDialog::Rejected);
        return;
    }
    // A numeric entry under 16 digits, such as 14, gets the retry message and the dialog stays
    // open.
    if (digits.size() >= 16) {
        form_.MsrResult = 0;
        done(QDialog::Accepted);
        return;
    }
    platform::MessageBox(kRetry);
}

// closing_ is set before the sleep and is never reset, so accept, refuse and Escape each close the
// dialog at most once, with one 1000 ms sleep.
void TFrm_MSR::done(int result) {
    if (closing_)
        return;
    closing_ = true;
    // The dialog lingers a second before it goes, as the operators are used to.
    platform::SleepMs(1000);
    QDialog::done(result);
}

} // namespace kestrin
