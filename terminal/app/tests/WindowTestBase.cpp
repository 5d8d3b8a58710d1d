/*
 * Test scaffolding for window tests, built on a fake card network peer and a disposable world.
 * TestPeer listens on an ephemeral localhost port and gathers each connection's bytes until one
 * length-prefixed frame is whole. It then records the frame and its deciphered plaintext, and
 * answers with the next scripted PeerAction, possibly split into delayed pieces. The reply
 * builders produce the plaintexts a script usually needs. WindowTestBase::startWorld must run
 * before openWindow and logIn, and stopWorld tears everything down in reverse order.
 */
#include "WindowTestBase.h"

#include <Frame.h>
#include <HomeFolder.h>
#include <SeedBinding.h>
#include <uLib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace kestrin::test {

namespace {

// Converts the UTF-8 literals in this source to the UTF-16 strings the core field maps hold.
std::u16string w(const char* utf8) {
    return ulib::FromUtf8(utf8);
}

} // namespace

// ------------------------------------------------------------------ the peer

TestPeer::TestPeer() {
    // Port 0 lets the system pick a free port, which port() then reports for config.ini.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &TestPeer::onConnection);
}

// Drains every pending connection, since one newConnection signal can stand for several. Parenting
// each socket to the peer ties its life to the peer unless it disconnects first.
void TestPeer::onConnection() {
    while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections;
        s->setParent(this);
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
}

// Bytes pile up in a socket property until the first four bytes, read as decimal text, give the
// payload length. For example, "0012" followed by 12 bytes completes a 16-byte frame; fewer bytes
// wait for the next readyRead.
void TestPeer::onData(QTcpSocket* socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    if (buffer.size() < 4)
        return;
    const int length = buffer.left(4).toInt();
    if (buffer.size() < 4 + length)
        return;
    // The whole frame, header included, is recorded before the buffer is cleared for the next
    // request.
    frames.push_back(buffer.left(4 + length));
    socket->setProperty("buffer", QByteArray());
    std::string plain;
    ulib::SeedDecryptCall(std::string_view(buffer.constData() + 4, static_cast<size_t>(length)),
                          length, plain);
    requests.push_back(plain);
    // A default PeerAction is Silent, so requests beyond the script get no answer.
    PeerAction action;
    if (!script.empty()) {
        action = script.front();
        script.pop_front();
    }
    perform(socket, action);
}

// Silent and CloseWithoutReply return before any bytes are built. RawBytes and Reply fill out,
// which is then cut into pieces and scheduled.
void TestPeer::perform(QTcpSocket* socket, PeerAction action) {
    QByteArray out;
    switch (action.kind) {
    case PeerAction::Kind::Silent:
        return;
    case PeerAction::Kind::CloseWithoutReply:
        socket->disconnectFromHost();
        return;
    case PeerAction::Kind::RawBytes:
        out = action.raw;
        break;
    case PeerAction::Kind::Reply: {
        std::string cipher;
        ulib::SeedEncryptCall(action.replyPlain, static_cast<int>(action.replyPlain.size()),
                              cipher);
        const std::string frame = core::EncodeFrame(cipher);
        out = QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
        break;
    }
    }
    // Pieces go out one by one with a pause, the last one closes the connection.
    QList<QByteArray> parts;
    // With pieces {10, 20} and a 100-byte reply, the parts are 10, 20 and 70 bytes. The final
    // mid(at) takes whatever the listed sizes left, possibly nothing.
    int at = 0;
    for (int size : action.pieces) {
        parts << out.mid(at, size);
        at += size;
    }
    parts << out.mid(at);
    // The socket deletes itself on disconnect, so each delayed send checks it through a QPointer
    // rather than a raw pointer.
    QPointer<QTcpSocket> s(socket);
    for (int i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        const QByteArray part = parts[i];
        const bool close = last && action.close;
        // Part i is sent i * pieceDelayMs after now. With the default delay of 40 ms, the three
        // parts above go at 0, 40 and 80 ms.
        QTimer::singleShot(i * action.pieceDelayMs, this, [s, part, close] {
            QTcpSocket* sock = s.data();
            if (sock == nullptr)
                return;
            sock->write(part);
            sock->flush();
            // Only the last part can close, and only when action.close is set.
            if (close)
                sock->disconnectFromHost();
        });
    }
}

// An accepted login reply carrying centre details, two reasons and a notice. manualEntry picks the
// Y or N flag.
std::string InitReplyAccepted(bool manualEntry) {
    core::InitReply r;
    r.head[core::Field::MessageType] = u"0110";
    r.head[core::Field::ResponseCode] = u"00";
    r.head[core::Field::ManualEntry] = manualEntry ? u"Y" : u"N";
    r.reasons = {{u"01", w("기타")}, {u"02", w("결석 보충")}};
    r.notice = w("공지: 정상 운영 중입니다");
    r.merchantName = w("해맑은지역아동센터");
    r.merchantNo = u"700000000001";
    r.merchantOwner = w("김센터");
    r.merchantCall = u"02-123-4567";
    r.merchantAddress = w("서울시 중구 세종대로 1");
    return core::BuildInitReply(r);
}

// Differs from the accepted reply in its response code and sets no centre details, reasons or
// notice.
std::string InitReplyRefused() {
    core::InitReply r;
    r.head[core::Field::MessageType] = u"0110";
    r.head[core::Field::ResponseCode] = u"05";
    return core::BuildInitReply(r);
}

// Support, used and remain amounts are fixed and agree with each other: 450000 - 5000 = 445000.
// Only the type, code, card number, approval number and amount vary.
std::string TransactionReply(const char* type, const char* code, const std::string& cardNo,
                             const char* approvalNo, int amount) {
    core::FieldValues f;
    f[core::Field::MessageType] = w(type);
    f[core::Field::ResponseCode] = w(code);
    f[core::Field::TxDate] = u"20260105";
    f[core::Field::TxTime] = u"090000";
    f[core::Field::CardNo] = w(cardNo.c_str());
    f[core::Field::Amount] = core::ZeroFilled(amount, 10);
    f[core::Field::ApprovalNo] = w(approvalNo);
    f[core::Field::SupportAmount] = u"450000";
    f[core::Field::UsedAmount] = u"5000";
    f[core::Field::RemainAmount] = u"445000";
    f[core::Field::CancelKind] = u"0";
    f[core::Field::TeacherName] = w("이선생");
    f[core::Field::StudentName] = w("홍길동");
    f[core::Field::SchoolName] = w("한빛초등학교");
    return core::BuildTransactionReply(f);
}

// ------------------------------------------------------------------ the world

void WindowTestBase::startWorld(const QMap<QString, QString>& config) {
    // KESTRIN_HOME is pointed at a fresh temporary folder before anything reads home paths, so
    // each test starts from empty files.
    home_ = std::make_unique<QTemporaryDir>();
    qputenv("KESTRIN_HOME", home_->path().toLocal8Bit());
    // The peer is created first because its port goes into the default config.
    peer_ = std::make_unique<TestPeer>();

    QMap<QString, QString> values{
        {QStringLiteral("business_save"), QStringLiteral("Y")},
        {QStringLiteral("business_no"), QStringLiteral("1234567890")},
        {QStringLiteral("edt_amt"), QStringLiteral("5000")},
        {QStringLiteral("merchant"), QStringLiteral("700000000001")},
        {QStringLiteral("merchant_nm"), QStringLiteral("해맑은지역아동센터")},
        {QStringLiteral("merchant_address"), QStringLiteral("서울시 중구 세종대로 1")},
        {QStringLiteral("merchant_call"), QStringLiteral("02-123-4567")},
        {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QString::number(peer_->port())},
        {QStringLiteral("term_bill_cnt"), QStringLiteral("2")},
        {QStringLiteral("homepageUrl"), QStringLiteral("http://portal.example")},
        {QStringLiteral("top_most"), QStringLiteral("0")},
    };
    // A "-" key anywhere in config skips config.ini entirely. Otherwise each entry overrides a
    // default, and an empty value deletes the key.
    if (!config.contains(QStringLiteral("-"))) {
        for (auto it = config.begin(); it != config.end(); ++it) {
            if (it.value().isEmpty())
                values.remove(it.key());
            else
                values[it.key()] = it.value();
        }
        // The file is written as CP949 with CRLF line ends under a DATA section. Keys come out in
        // QMap's sorted order.
        QString ini = QStringLiteral("[DATA]\r\n");
        for (auto it = values.begin(); it != values.end(); ++it)
            ini += it.key() + QLatin1Char('=') + it.value() + QStringLiteral("\r\n");
        QFile f(homeFile(QStringLiteral("config.ini")));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::fromStdString(ulib::ToCp949(ini.toStdU16String())));
    }
    {
        // Receipt template print2.txt is always written, even when config.ini is skipped.
        const QString tpl =
            QStringLiteral("{TYPE}\r\n상호 : {가맹점명}\r\n카드번호 : {카드번호}\r\n"
                           "승인번호 : {승인번호}\r\n승인금액 : {승인금액}\r\n"
                           "{학생성명}\r\n");
        QFile f(homeFile(QStringLiteral("print2.txt")));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::fromStdString(ulib::ToCp949(tpl.toStdU16String())));
    }
#ifdef KSEED_LIBRARY
    // Without KSEED_LIBRARY, cipherAvailable_ stays false, and tests needing the cipher skip.
    cipherAvailable_ = QFile::copy(QStringLiteral(KSEED_LIBRARY),
                                   homeFile(QString::fromLatin1(ulib::kSeedLibraryFile)));
#endif
    messageBox_ = std::make_unique<platform::ScopedSeam<platform::FakeMessageBox>>();
    clock_ = std::make_unique<platform::ScopedSeam<platform::FakeClock>>();
    // The sleeper is built over the fake clock, so clock_ must exist first.
    sleeper_ = std::make_unique<platform::ScopedSeam<platform::FakeSleeper>>(&clock_->get());
    reader_ = std::make_unique<platform::ScopedSeam<platform::FakeReaderLibrary>>();
    media_ = std::make_unique<platform::ScopedSeam<platform::FakeMediaControl>>();
    shell_ = std::make_unique<platform::ScopedSeam<platform::FakeShell>>();
    platform::RouteUlibMessages();
}

// The window closes and goes before the seams, peer and folder it may still use. Everything else
// is released in reverse order of creation, with the home folder last.
void WindowTestBase::stopWorld() {
    if (window_)
        window_->close();
    window_.reset();
    shell_.reset();
    media_.reset();
    reader_.reset();
    sleeper_.reset();
    clock_.reset();
    messageBox_.reset();
    peer_.reset();
    home_.reset();
}

// Shortens the reply and auto-cancel timeouts to 400 ms and reader polling to 20 ms, keeping
// failure paths quick.
AppTiming WindowTestBase::fastTiming() {
    AppTiming t;
    t.replyTimeoutMs = 400;
    t.autoCancelTimeoutMs = 400;
    t.readerPollMs = 20;
    return t;
}

TForm2* WindowTestBase::openWindow(AppTiming timing) {
    window_ = std::make_unique<TForm2>(timing);
    window_->show();
    // Lets the show and any events queued by construction run before the test touches the window.
    QCoreApplication::processEvents();
    return window_.get();
}

void WindowTestBase::logIn() {
    // Fields in order are kind, plaintext, raw, pieces and piece delay; close keeps its default of
    // true.
    peer_->script.push_back({PeerAction::Kind::Reply, InitReplyAccepted(), {}, {}, 40});
    window_->AdvLUEdit1->setText(QStringLiteral("pw1234"));
    window_->AdvShapeButton8Click();
    // Waits for the login state, then for the client socket to close after the peer's reply.
    QVERIFY(waitFor([this] { return window_->LoginState == QLatin1String("Y"); }));
    QVERIFY(waitFor(
        [this] { return window_->ClientSocket1->state() == QAbstractSocket::UnconnectedState; }));
    // The poll starts with the first request; let it open the reader (one beep)
    // so a test's own beeps are not mixed with that one.
    if (!reader_->get().answeringPorts.empty())
        QVERIFY(waitFor([this] { return window_->ReaderReady; }));
}

// Splits on '\n' only, so index 0 is the memo's first line.
QStringList WindowTestBase::memoLines() const {
    return window_->memo_ret->toPlainText().split(QLatin1Char('\n'));
}

QString WindowTestBase::homeFile(const QString& name) const {
    return home_->filePath(name);
}

// Returns an empty string when the file cannot be opened.
QString WindowTestBase::readCp949(const QString& name) const {
    QFile f(homeFile(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromStdU16String(ulib::FromCp949(f.readAll().toStdString()));
}

// Checks done before each 5 ms wait, so a condition already true returns at once without
// processing events. qWait keeps sockets and timers running in between.
bool WindowTestBase::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace kestrin::test
