// The exchange with the card network server: the request operations, the five
// socket handlers and the application of a reply's decisions to the window.
#include "LocalClock.h"
#include "TForm2.h"
#include "Widgets.h"

#include <Frame.h>
#include <Platform.h>
#include <Records.h>
#include <ReplyDecisions.h>
#include <SeedBinding.h>
#include <uLib.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTcpSocket>
#include <QTextCursor>
#include <QTimer>

#include <stdexcept>

namespace kestrin {

namespace {

// Converts between QString and the UTF-16 strings that the core takes and returns.
QString q(const std::u16string& s) {
    return QString::fromStdU16String(s);
}
std::u16string w(const QString& s) {
    return s.toStdU16String();
}

// The report for a text that should have been a number (port, amount, length digits).
QString notANumber(const QString& text) {
    return QStringLiteral("'%1' 은(는) 올바른 숫자가 아닙니다.").arg(text);
}

// A whole decimal number: an optional sign and digits, nothing else.
bool toInteger(const QString& text, long long& value) {
    // The pattern turns away spaces, decimal points and thousands separators, e.g. " 42", "4.2" or
    // "1,000"; toLongLong's flag then catches a value too big for long long, such as twenty nines.
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(text).hasMatch())
        return false;
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok;
}

} // namespace

// An empty memo and a memo holding one empty line look alike to the editor,
// so the window remembers which it is (memoHasLines_, reset when it empties).
void TForm2::addMemoLine(const QString& line) {
    // memoHasLines_ decides whether a new block is needed: after a clear the first line fills the
    // editor's empty first block and each later line opens a new block, so adding "A" then "B"
    // gives two lines with no leading blank one.
    addingMemoLine_ = true;
    QTextCursor cursor(memo_ret->document());
    cursor.movePosition(QTextCursor::End);
    if (memoHasLines_)
        cursor.insertBlock();
    cursor.insertText(line);
    memoHasLines_ = true;
    addingMemoLine_ = false;
    memo_ret->moveCursor(QTextCursor::End);
    memo_ret->ensureCursorVisible();
}

// Lookup, connecting and closing all count as active, not only a connected socket.
bool TForm2::socketActive() const {
    return ClientSocket1->state() != QAbstractSocket::UnconnectedState;
}

// ---------------------------------------------------------------- requests

// Shared checks and request building of the two transaction operations.
// Returns false when a check failed (its message shown); a port or amount
// that is no number throws, and each caller reports that its own way.
bool TForm2::prepareTransaction(const QString& cardNo) {
    const int kind = rg_auth_gb->itemIndex();
    const bool inquiry = kind == static_cast<int>(core::TxKind::BalanceInquiry);

    long long amount = 0;
    // The amount source follows the button caption: with "금액 변경" it is the price list's text, e.g.
    // "15,000" read as 15000; with any other caption it is the amount field.
    if (btn_cng->text() == QLatin1String("금액 변경")) {
        QString price = cb_price->currentText();
        price.remove(QLatin1Char(','));
        if (!toInteger(price, amount))
            throw std::runtime_error(notANumber(price).toStdString());
    } else {
        if (edt_amt->value().isEmpty()) {
            platform::MessageBox(QStringLiteral("치료금액을 선택해 주세요."));
            return false;
        }
        // A zero amount is replaced by the preset amount; if it is still zero, it is refused
        // except for a balance inquiry.
        if (edt_amt->value() == QLatin1String("0"))
            edt_amt->setText(cxTextEdit1->text());
        if (edt_amt->value() == QLatin1String("0") && !inquiry) {
            platform::MessageBox(QStringLiteral("금액을 선택해 주세요."));
            return false;
        }
        QString value = edt_amt->value();
        value.remove(QLatin1Char(','));
        // Commas are removed and the text is trimmed before parsing, so "1,200 " gives 1200; the
        // error message quotes the field as typed.
        if (!toInteger(value.trimmed(), amount))
            throw std::runtime_error(notANumber(edt_amt->value()).toStdString());
    }
    // The amount field holds ten digits: a negative or longer amount would shift
    // every later field of the record, so it is refused like an amount of zero.
    constexpr long long kMaxAmount = 9999999999LL;
    // A balance inquiry skips the range check and is sent with amount 0.
    if (!inquiry && (amount <= 0 || amount > kMaxAmount)) {
        platform::MessageBox(QStringLiteral("금액을 입력해 주세요."));
        return false;
    }
    if (kind == static_cast<int>(core::TxKind::Cancellation)) {
        // A cancellation needs an original approval number of at least 8 characters and an
        // original date; the length check counts the untrimmed text.
        if (cancel_2->text().trimmed().isEmpty() || cancel_2->text().size() < 8) {
            platform::MessageBox(QStringLiteral("원거래 승인번호를 입력해 주세요."));
            return false;
        }
        if (cancel_1->text().trimmed().isEmpty()) {
            platform::MessageBox(QStringLiteral("원거래 승인일자를 입력해 주세요."));
            return false;
        }
    }
    // The memo is cleared only once all checks pass, so a refused request leaves the last result
    // on show.
    memo_ret->clear();

    core::TransactionRequest r;
    // No selected kind (index -1) is sent as kind 0.
    r.kind = static_cast<core::TxKind>(kind < 0 ? 0 : kind);
    r.merchantNo = w(edt_merchant->text());
    r.manualEntry = rg_input->itemIndex() != 0;
    r.cardNo = w(cardNo);
    r.amount = inquiry ? 0 : amount;
    if (r.kind == core::TxKind::Cancellation) {
        r.origDate = w(cancel_1->text());
        r.origApprovalNo = w(cancel_2->text());
    }
    const int heal = cb_healType->currentIndex();
    // A code is set only when the combo's index falls inside the code list filled from a reply;
    // otherwise the request keeps its default.
    if (heal >= 0 && heal < HealTypeCodes.size())
        r.therapyCode = w(HealTypeCodes[heal]);
    const int teacher = cb_teacher->currentIndex();
    if (teacher >= 0 && teacher < TeacherCodes.size())
        r.teacherCode = w(TeacherCodes[teacher]);
    r.teacherName = w(cb_teacher->currentText());
    // With the caption "변경 취소", the amount came from the field and the trimmed change reason goes
    // along with the request.
    if (btn_cng->text() == QLatin1String("변경 취소"))
        r.changeReason = w(edt_reason->text().trimmed());
    // RequestText is what the connect handler encrypts and sends, so it must be set before the
    // connection opens.
    RequestText = q(core::BuildTransactionRequest(r, localNow));
    openConnection();
    return true;
}

// A port that is not a whole number throws before anything is stored; host and port are kept for
// activateSocket.
void TForm2::openConnection() {
    const QString host = edt_ip->text().trimmed();
    long long port = 0;
    if (!toInteger(edt_port->text(), port))
        throw std::runtime_error(notANumber(edt_port->text()).toStdString());
    socketHost_ = host;
    socketPort_ = static_cast<int>(port);
    if (socketActive())
        return; // the new request goes out with the next connection
    activateSocket();
}

void TForm2::activateSocket() {
    // An empty host or a port outside 1 to 65535 gets a message and no connection attempt.
    if (socketHost_.isEmpty() || socketPort_ <= 0 || socketPort_ > 65535) {
        platform::MessageBox(QStringLiteral("서버 접속 실패. 서버정보를 확인하여 주세요."));
        return;
    }
    // Lookup is recorded as the state before the attempt, and socketErrorKind reports any failure
    // from that state, other than host not found, as a connect error.
    lastSocketState_ = QAbstractSocket::HostLookupState;
    ClientSocket1->connectToHost(socketHost_, static_cast<quint16>(socketPort_));
}

// Runs a card from the reader poll. The send button is hidden and AdvShapeButton1 is repainted
// now, rather than on a later event loop pass. The test-port notice only informs, and the request
// still goes out. Spaces are removed, and an empty card sends nothing. Whatever happens, the
// button comes back and the poll restarts.
void TForm2::ProcessReaderCard(const QString& cardNo) {
    PutLog(QStringLiteral("Open"));
    AdvShapeButton3->hide();
    AdvShapeButton1->repaint();
    try {
        if (edt_port->text() == QLatin1String("16015"))
            platform::MessageBox(QStringLiteral(
                "테스트 거래건 입니다. 실거래를 원하시면 실거래포트(15015)로 변경해 주십시오."));
        edit1->setFocus();
        QString card = cardNo;
        card.remove(QLatin1Char(' '));
        if (!card.isEmpty()) {
            CurrentCardNo = card;
            prepareTransaction(card);
        }
    } catch (const std::exception&) {
        // A port or amount that is no number ends the reader path silently.
    }
    AdvShapeButton3->show();
    Timer3->start();
}

// Sends the card typed in the five boxes: the first four must be non-empty, the fifth is optional,
// and the joined text needs at least 16 characters. Boxes 1234, 5678, 9012, 3456 and an empty
// fifth give 16 and pass, while 123 in the first box gives 15 and is refused. Unlike the reader
// path, a bad port or amount is shown as a message.
void TForm2::AdvShapeButton3MouseDown() {
    AdvShapeButton3->hide();
    AdvShapeButton1->repaint();
    try {
        if (edt_port->text() == QLatin1String("16015"))
            platform::MessageBox(QStringLiteral(
                "테스트 거래건 입니다. 실거래를 원하시면 실거래포트(15015)로 변경해 주십시오."));
        edit1->setFocus();
        QString card;
        bool blank = false;
        for (QLineEdit* e : {edt_card_1, edt_card_2, edt_card_3, edt_card_4, edt_card_5}) {
            const QString t = e->text().trimmed();
            if (e != edt_card_5 && t.isEmpty())
                blank = true;
            card += t;
        }
        if (blank || card.size() < 16)
            platform::MessageBox(QStringLiteral("카드번호를 정확히 입력해 주세요."));
        else
            prepareTransaction(card);
    } catch (const std::exception& e) {
        platform::MessageBox(QString::fromStdString(e.what()));
    }
    AdvShapeButton3->show();
}

void TForm2::LoadInitData() {
    // The change reason list is emptied before the init request, so afterwards it holds only what
    // a reply sends.
    ComboBox1->clear();
    core::InitRequest r;
    r.bizNo1 = w(Edit2->text());
    r.bizNo2 = w(Edit3->text());
    r.bizNo3 = w(Edit4->text());
    r.password = w(AdvLUEdit1->text());
    RequestText = q(core::BuildInitRequest(r, localNow));
    try {
        openConnection();
    } catch (const std::exception& e) {
        platform::MessageBox(QString::fromStdString(e.what()));
    }
}

// Asks for card information with the boxes joined as typed; no length check is made here.
void TForm2::LoadEtcData() {
    core::CardInfoRequest r;
    r.merchantNo = w(edt_merchant->text());
    r.manualEntry = rg_input->itemIndex() != 0;
    QString card;
    for (QLineEdit* e : {edt_card_1, edt_card_2, edt_card_3, edt_card_4, edt_card_5})
        card += e->text().trimmed();
    r.cardNo = w(card);
    RequestText = q(core::BuildCardInfoRequest(r, localNow));
    try {
        openConnection();
    } catch (const std::exception& e) {
        platform::MessageBox(QString::fromStdString(e.what()));
    }
}

// ------------------------------------------------------------ socket events

void TForm2::ClientSocket1Connect() {
    // Encrypts RequestText as the connection opens, and sends nothing if that fails. The cipher
    // text is cut at its first NUL, its length is logged as four zero-padded digits (88 becomes
    // "0088"), and it goes out framed by EncodeFrame.
    const std::u16string request = w(RequestText);
    std::string cipher;
    const int n =
        ulib::SeedEncryptCall(core::CipherInput(request), static_cast<int>(request.size()), cipher);
    if (n <= 0) {
        platform::MessageBox(QStringLiteral("요청전문 암호화 실패! 재승인 요망"));
        return;
    }
    PutLog(QStringLiteral("Server Connected!!"));
    const std::string text = cipher.substr(0, cipher.find('\0'));
    const QString length = QStringLiteral("%1").arg(text.size(), 4, 10, QLatin1Char('0'));
    PutLog(QStringLiteral("Enc Send Data size : ") + length);
    const std::string frame = core::EncodeFrame(text);
    ClientSocket1->write(frame.data(), static_cast<qint64>(frame.size()));
    Timer3->start();
}

// Keeps the request as sent and marks that no reply has come yet before a timer is chosen.
void TForm2::ClientSocket1Write() {
    PutLog(QStringLiteral("Send[%1] Data : ").arg(RequestText.size()) + RequestText);
    SentRequestText = RequestText;
    ResponseReceived = false;
    // The one character that CopyBytes takes at 195 of the request chooses the timer: "1" runs
    // Timer2, but only while AutoCancelStage is at most 2, and anything else runs Timer1.
    if (ulib::CopyBytes(w(RequestText), 195, 1) == u"1") {
        if (AutoCancelStage <= 2)
            Timer2->start();
    } else {
        Timer1->start();
    }
}

void TForm2::ClientSocket1Read() {
    // All bytes are read on each call, so the socket's buffer empties even after the reply is
    // complete; the frame reader gathers bytes across calls until it has a whole frame or a bad
    // length.
    const QByteArray received = ClientSocket1->readAll();
    if (frameReader_->status() != core::FrameReader::Status::Incomplete)
        return; // this connection's reply has been taken already
    const auto status = frameReader_->Feed(
        std::string_view(received.constData(), static_cast<size_t>(received.size())));
    if (status == core::FrameReader::Status::Incomplete)
        return;
    PutLog(QStringLiteral("rcvDatalength : %1").arg(ClientSocket1->bytesAvailable()));
    const QString digits = QString::fromLatin1(frameReader_->lengthDigits());
    PutLog(QStringLiteral("rcvData (1,4): ") + digits);
    if (status == core::FrameReader::Status::BadLength) {
        // Nothing to decipher; the reply timer runs on.
        platform::MessageBox(notANumber(digits));
        return;
    }
    const int n = frameReader_->length();
    PutLog(QStringLiteral("rcvData size : %1").arg(n));
    std::string plain;
    const int r = ulib::SeedDecryptCall(frameReader_->payload(), n, plain);
    // A failed decryption also leaves ResponseReceived false and both timers running.
    if (r <= 0) {
        platform::MessageBox(QStringLiteral("응답전문 복호화 실패! 해당건 확인 요망!!"));
        PutLog(QStringLiteral("fseedDecrypt error ! Ret <%1>").arg(r));
        return;
    }
    // Only a deciphered reply stops both timers, before its decisions are applied.
    ResponseReceived = true;
    Timer1->stop();
    Timer2->stop();
    splitResData(q(core::ReplyPlaintext(plain)));
    AdvShapeButton3->show();
}

// A connect failure first clears the memo and says so. Every kind then logs the code, adds the
// error line and the idle prompt, and sets the status caption. The code is zeroed through the
// reference for the caller, and abort drops the connection and any unsent data at once.
void TForm2::ClientSocket1Error(SocketErrorKind kind, int& errorCode) {
    if (kind == SocketErrorKind::Connect) {
        memo_ret->clear();
        addMemoLine(QStringLiteral("서버연결에 실패하였습니다!!!"));
    }
    PutLog(QStringLiteral("서버와 통신중 오류가 발생하였습니다. ErrorCode : %1").arg(errorCode));
    addMemoLine(QStringLiteral("서버와 통신중 오류가 발생하였습니다."));
    LastMsg();
    lb_ret->setText(QStringLiteral("서버통신 오류 발생. 가맹점 방화벽, 네트워크 확인 요망."));
    errorCode = 0;
    ClientSocket1->abort();
}

// Both timers stop when the server closes, so no timeout runs after the connection has gone.
void TForm2::ClientSocket1Disconnect() {
    PutLog(QStringLiteral("Server Disconnected!!"));
    Timer1->stop();
    Timer2->stop();
}

SocketErrorKind TForm2::socketErrorKind(QAbstractSocket::SocketError error,
                                        QAbstractSocket::SocketState stateBefore) {
    // Host not found is a lookup error whatever the state, and any other error during lookup or
    // connecting is a connect error. For example, a refused connection while connecting gives
    // Connect, and the server closing a connected socket gives Disconnect.
    if (error == QAbstractSocket::HostNotFoundError)
        return SocketErrorKind::Lookup;
    const bool connecting = stateBefore == QAbstractSocket::HostLookupState ||
                            stateBefore == QAbstractSocket::ConnectingState;
    if (connecting)
        return SocketErrorKind::Connect;
    if (error == QAbstractSocket::RemoteHostClosedError)
        return SocketErrorKind::Disconnect;
    if (error == QAbstractSocket::NetworkError)
        return SocketErrorKind::Receive;
    return SocketErrorKind::General;
}

int TForm2::socketErrorCode(QAbstractSocket::SocketError error) {
    // Windows Sockets numbers, which the operator's network staff know.
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::RemoteHostClosedError:
        return 10054;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10055;
    case QAbstractSocket::SocketTimeoutError:
        return 10060;
    case QAbstractSocket::DatagramTooLargeError:
        return 10040;
    case QAbstractSocket::NetworkError:
        return 10051;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 10049;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10045;
    default:
        // An error without a listed number becomes 20000 plus its enum value, so
        // UnknownSocketError, which is -1, gives 19999.
        return 20000 + static_cast<int>(error);
    }
}

// ----------------------------------------------------------------- replies

void TForm2::LastMsg() {
    // Adds a blank line and the idle prompt unless the memo has lines and one of them equals the
    // prompt exactly. On an empty memo the blank line fills the first block, so the prompt ends up
    // on the second line.
    const QString prompt = QString::fromUtf16(core::kIdlePrompt);
    const QStringList lines = memo_ret->toPlainText().split(QLatin1Char('\n'));
    if (!memoHasLines_ || !lines.contains(prompt)) {
        addMemoLine(QString());
        addMemoLine(prompt);
    }
}

// Hands the reply, the current card and the four card boxes to DecideReply, then applies its
// decision in a fixed order: log, memo, message and sound; then lists, merchant details and
// controls; and last the receipt, error, init and prompt. Each optional part is applied only when
// present, and an absent one leaves the window as it was.
void TForm2::splitResData(const QString& reply) {
    core::ReplyContext context;
    context.currentCardNo = w(CurrentCardNo);
    context.cardBoxes = {w(edt_card_1->text()), w(edt_card_2->text()), w(edt_card_3->text()),
                         w(edt_card_4->text())};
    const int kind = rg_auth_gb->itemIndex();
    context.kind = static_cast<core::TxKind>(kind < 0 ? 0 : kind);
    const core::ReplyDecision d = core::DecideReply(w(reply), context);

    PutLog(q(d.logLine));
    memo_ret->clear();
    for (const auto& line : d.memo)
        addMemoLine(q(line));
    if (d.messageBox)
        platform::MessageBox(q(*d.messageBox));
    if (d.signal == core::Signal::Ok)
        PlayOkSignal();
    else if (d.signal == core::Signal::Error)
        PlayErrSignal();

    auto toList = [](const std::vector<std::u16string>& v) {
        QStringList l;
        for (const auto& s : v)
            l << q(s);
        return l;
    };
    if (d.loginState)
        LoginState = q(*d.loginState);
    if (d.changeReasons) {
        ComboBox1->clear();
        ComboBox1->addItems(toList(*d.changeReasons));
    }
    if (d.statusCaption)
        lb_ret->setText(q(*d.statusCaption));
    if (d.healTypeCodes)
        HealTypeCodes = toList(*d.healTypeCodes);
    if (d.teacherCodes)
        TeacherCodes = toList(*d.teacherCodes);
    if (d.cardKinds) {
        AfterSchoolListed = q(d.cardKinds->afterSchoolListed);
        TherapyListed = q(d.cardKinds->therapyListed);
        AfterSchoolBalance = d.cardKinds->afterSchoolBalance;
        TherapyBalance = d.cardKinds->therapyBalance;
    }
    // Teacher and price first: the therapy list's change handler selects into them.
    if (d.teacherItems) {
        cb_teacher->clear();
        cb_teacher->addItems(toList(*d.teacherItems));
        // Index -1 leaves each refilled list with nothing selected.
        cb_teacher->setCurrentIndex(-1);
    }
    if (d.priceItems) {
        cb_price->clear();
        cb_price->addItems(toList(*d.priceItems));
        cb_price->setCurrentIndex(-1);
    }
    if (d.healTypeItems) {
        cb_healType->clear();
        cb_healType->addItems(toList(*d.healTypeItems));
        cb_healType->setCurrentIndex(-1);
    }
    if (d.merchant) {
        MerchantName = q(d.merchant->name);
        MerchantNo = q(d.merchant->number);
        MerchantOwner = q(d.merchant->owner);
        MerchantCall = q(d.merchant->call);
        MerchantAddress = q(d.merchant->address);
        cxLabel19->setText(MerchantName);
        edt_merchant_nm->setText(MerchantName);
        edt_merchant->setText(MerchantNo);
        cxLabel5->setText(MerchantOwner);
        edt_merchant_call->setText(MerchantCall);
        edt_merchant_address->setText(MerchantAddress);
        MerchantInfoReady = QStringLiteral("Y");
        // Merchant details are saved at once, with MerchantInfoReady set first so that SaveIniFile
        // takes the received values.
        SaveIniFile();
    }
    if (d.showPortalButtons) {
        for (PictureButton* b :
             {AdvShapeButton10, AdvShapeButton11, AdvShapeButton12, AdvShapeButton13})
            b->show();
    }
    if (d.manualEntryEnabled)
        AdvShapeButton7->setEnabled(*d.manualEntryEnabled);
    if (d.flipPager) {
        // Ends on the first page, and each change makes the pager emit currentChanged.
        AdvOfficePager1->setCurrentIndex(1);
        AdvOfficePager1->setCurrentIndex(0);
    }
    switch (d.healTypeBox) {
    case core::HealTypeBox::Untouched:
        break;
    case core::HealTypeBox::Enable:
        cb_healType->setEnabled(true);
        break;
    case core::HealTypeBox::EnableSelectOnly:
        cb_healType->setEnabled(true);
        cb_healType->setCurrentIndex(0);
        break;
    case core::HealTypeBox::EnableClearDropDown:
        cb_healType->setEnabled(true);
        cb_healType->setCurrentIndex(-1);
        // The therapy row is hidden: a list dropped from it would float over
        // the window and take the mouse until dismissed.
        if (cb_healType->isVisible())
            cb_healType->showPopup();
        break;
    }
    // A receipt that fails has already shown its own message and ends the handling here, so no
    // error box, init or prompt follows.
    if (d.writeReceipt && !writeReceipt(reply))
        return;
    // An error also stops the handling before init and the prompt.
    if (d.error) {
        platform::MessageBox(q(*d.error));
        return;
    }
    if (d.callInit)
        init();
    if (d.lastMsg)
        LastMsg();
}

} // namespace kestrin
