// The world a window test runs in: a temporary home folder with config.ini,
// the receipt template and the cipher library; recording fakes for every
// platform seam; and a card network peer on 127.0.0.1 that speaks the frame
// and the cipher and answers from a script.
#pragma once

#include "TForm2.h"

#include <Platform.h>
#include <Records.h>

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class QTcpSocket;

namespace kestrin::test {

// What the peer does with one request it has received whole.
struct PeerAction {
    enum class Kind { Reply, Silent, CloseWithoutReply, RawBytes };
    Kind kind = Kind::Silent;
    std::string replyPlain;  // CP949 plaintext to encipher and frame (Reply)
    QByteArray raw;          // sent as it stands (RawBytes)
    std::vector<int> pieces; // sizes of the first pieces; the rest follows in one piece
    int pieceDelayMs = 40;
    bool close = true; // close the connection after the last piece
};

class TestPeer : public QObject {
    Q_OBJECT
public:
    TestPeer();
    quint16 port() const { return server_.serverPort(); }

    std::deque<PeerAction> script;     // one per request; empty: stay silent
    std::vector<std::string> requests; // deciphered plaintexts, in order
    std::vector<QByteArray> frames;    // raw frames received
    int connections = 0;

private:
    void onConnection();
    void onData(QTcpSocket* socket);
    void perform(QTcpSocket* socket, PeerAction action);

    QTcpServer server_;
};

// Reply plaintexts (CP949 bytes) for the peer.
std::string InitReplyAccepted(bool manualEntry = true);
std::string InitReplyRefused();
std::string TransactionReply(const char* type, const char* code, const std::string& cardNo,
                             const char* approvalNo = "12345678", int amount = 5000);

class WindowTestBase : public QObject {
    Q_OBJECT
protected:
    // Fresh home, fakes and peer; config.ini from `config` over the defaults
    // (an empty value removes the key; "-" as the only key: no config.ini at all).
    void startWorld(const QMap<QString, QString>& config = {});
    void stopWorld();
    // A window over the world, shown; timers shortened unless `timing` says otherwise.
    TForm2* openWindow(AppTiming timing = fastTiming());
    static AppTiming fastTiming();

    // Logs in against the peer with an accepted reply; returns when the
    // transaction page shows.
    void logIn();

    template <class T> T* find(const char* name) const {
        return window_->findChild<T*>(QString::fromLatin1(name));
    }
    QStringList memoLines() const;
    QStringList messages() const { return messageBox_->get().texts(); }
    QString homeFile(const QString& name) const;
    QString readCp949(const QString& name) const;
    // Waits (processing events) until `done` holds; false on timeout.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);
    bool cipherAvailable() const { return cipherAvailable_; }

    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<TestPeer> peer_;
    std::unique_ptr<TForm2> window_;
    std::unique_ptr<platform::ScopedSeam<platform::FakeMessageBox>> messageBox_;
    std::unique_ptr<platform::ScopedSeam<platform::FakeClock>> clock_;
    std::unique_ptr<platform::ScopedSeam<platform::FakeSleeper>> sleeper_;
    std::unique_ptr<platform::ScopedSeam<platform::FakeReaderLibrary>> reader_;
    std::unique_ptr<platform::ScopedSeam<platform::FakeMediaControl>> media_;
    std::unique_ptr<platform::ScopedSeam<platform::FakeShell>> shell_;
    bool cipherAvailable_ = false;
};

} // namespace kestrin::test
