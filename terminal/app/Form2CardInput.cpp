// The three ways a card arrives: the reader poll, the keyboard-type stripe
// reader typing into the window, and the card-number dialog.
#include "MsrDialog.h"
#include "TForm2.h"
#include "Widgets.h"

#include <Platform.h>
#include <uLib.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <array>
#include <cstdint>

namespace kestrin {

// Polls the reader once per tick, with the timer stopped while it works so a slow reader call
// cannot overlap the next tick. Until AR_InitPort returns the port it was given, the port is set
// to 100 and the poll retries; the first success beeps and marks the reader ready. Only a zero
// result with length 7 is a card, and bytes 3 to 6 become eight hex digits of card number.
void TForm2::Timer3Timer() {
    Timer3->stop();
    if (!ReaderReady) {
        if (platform::AR_InitPort(ReaderPort, 0) != ReaderPort) {
            ReaderPort = 100;
            Timer3->start();
            return;
        }
        beep(100);
        ReaderReady = true;
    }
    std::array<std::uint8_t, 256> buffer{};
    std::int32_t length = 0;
    const std::int32_t result =
        platform::AR_FindCard(ReaderPort, 0, 0, 0, 0, &length, buffer.data());
    QString cardNo;
    if (length == 7)
        cardNo = QString::fromStdString(
            ulib::BytesToHex(ulib::Bytes(buffer.begin() + 3, buffer.begin() + 7)));
    // Every path without a card restarts the poll; after a card the timer stays stopped until
    // ProcessReaderCard restarts it.
    if (result != 0 || length != 7) {
        Timer3->start();
        return;
    }
    CurrentCardNo.clear();
    platform::AR_BuzzerOn(ReaderPort);
    platform::SleepMs(50);
    platform::AR_BuzzerOff(ReaderPort);
    platform::SleepMs(20);
    platform::AR_BuzzerOn(ReaderPort);
    platform::SleepMs(50);
    platform::AR_BuzzerOff(ReaderPort);
    ProcessReaderCard(cardNo);
}

// Reads a keyboard-type stripe reader: digits fill a window of the last 16, any key other than '='
// empties it, and '=' accepts only exactly 16 digits. With 17 digits the first is dropped, so a
// stray 9 before 1234567812345678 still splits into four boxes of four. Typing is ignored while
// the send button is hidden by a request in progress.
void TForm2::FormKeyPress(QChar key) {
    if (AdvShapeButton3->isHidden())
        return;
    if (key >= QLatin1Char('0') && key <= QLatin1Char('9')) {
        WedgeBuffer += key;
        if (WedgeBuffer.size() > 16)
            WedgeBuffer.remove(0, 1);
        return;
    }
    if (key != QLatin1Char('=')) {
        WedgeBuffer.clear();
        return;
    }
    if (WedgeBuffer.size() != 16) {
        WedgeBuffer.clear();
        return;
    }
    edt_card_1->setText(WedgeBuffer.mid(0, 4));
    edt_card_2->setText(WedgeBuffer.mid(4, 4));
    edt_card_3->setText(WedgeBuffer.mid(8, 4));
    edt_card_4->setText(WedgeBuffer.mid(12, 4));
    edt_card_5->clear();
    // An empty amount takes the preset amount before the send path runs.
    if (edt_amt->value().isEmpty()) {
        edt_amt->setText(cxTextEdit1->text());
        PresetAmount = cxTextEdit1->text().toInt();
    }
    WedgeBuffer.clear();
    AdvShapeButton3MouseDown();
}

// Key preview: every character typed into this window passes the watcher
// once, on its first receiver, and goes on to the focused control unchanged.
bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // A key goes to the focused control first and may then climb to its
        // parents; only the first delivery counts.
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr || focus->window() != this)
            focus = focusWidget();
        const bool firstReceiver = widget == focus || (widget == this && focus == nullptr);
        if (firstReceiver && widget->window() == this) {
            const QString text = static_cast<QKeyEvent*>(event)->text();
            for (QChar c : text)
                FormKeyPress(c);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Manual entry: input mode index 1 marks the request as manual; kind 1 prepares the cancel fields,
// and kinds 0 and 1 get the preset amount.
void TForm2::AdvShapeButton7Click() {
    rg_input->setItemIndex(1);
    AdvGlowButton3Click();
    const int kind = rg_auth_gb->itemIndex();
    if (kind == 1)
        setCancelFields(1);
    if (kind == 0 || kind == 1)
        edt_amt->setText(QString::number(PresetAmount));
}

void TForm2::AdvGlowButton3Click() {
    init();
    {
        // Scoped so the dialog is gone before its result is read; a negative MsrResult leaves the
        // card boxes untouched here.
        TFrm_MSR dialog(*this);
        dialog.exec();
    }
    if (MsrResult >= 0) {
        edt_card_1->setText(MsrCardData.mid(0, 4));
        edt_card_2->setText(MsrCardData.mid(4, 4));
        edt_card_3->setText(MsrCardData.mid(8, 4));
        edt_card_4->setText(MsrCardData.mid(12, 4));
        edt_card_5->clear();
    }
}

} // namespace kestrin
