/*
 * Runs the network side. Each accepted socket becomes a Connection owned by the Server; it reads
 * one framed ciphertext, deciphers it and passes the plaintext up through requestReady. The Server
 * gathers the requests of one event-loop turn and decides them in a single Engine::handleBatch
 * call in flush. It then gives each live Connection its Outcome and the fault taken from the
 * FaultPlan, and the Connection enciphers, frames and sends, delays, splits or withholds the
 * reply. Connections report back through connectionMalformed, replySent and connectionGone, which
 * keep the Stats and the open count; a separate localhost listener feeds command lines to
 * ApplyControl.
 */
#include "Server.h"

#include "Frame.h"
#include "KSeed.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace netsim {

// One accepted connection: reads exactly one request frame, hands it to the
// server, answers once (as the fault in force says) and closes.
class Connection : public QObject {
public:
    // opts_ refers to the Server's options. The Connection is the Server's child, so it is deleted
    // no later than the Server that holds them.
    Connection(Server& server, QTcpSocket* socket, std::uint64_t id, const ServerOptions& opts)
        : QObject(&server), server_(server), socket_(socket), id_(id), opts_(opts) {
        // Reparenting the socket makes it go away with this Connection when deleteLater runs in
        // finish.
        socket_->setParent(this);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        peer_ = socket_->peerAddress().toString().toStdString() + ":" +
                std::to_string(socket_->peerPort());
        connect(socket_, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket_, &QTcpSocket::disconnected, this, &Connection::finish);
        // A peer closing the socket is normal after a reply, so only other errors are logged, but
        // every error ends the connection.
        connect(
            socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
                if (e != QAbstractSocket::RemoteHostClosedError)
                    server_.log(tag() + "socket error: " + socket_->errorString().toStdString());
                finish();
            });
        timer_.setSingleShot(true);
        // One timer serves two deadlines: the request deadline while Reading, and heldTimeoutMs
        // once a noreply fault has put the connection in Held.
        connect(&timer_, &QTimer::timeout, this, [this] {
            server_.log(tag() + (state_ == State::Held ? "held connection dropped"
                                                       : "no complete request in time, closing"),
                        true);
            socket_->abort();
            finish();
        });
        timer_.start(opts_.requestTimeoutMs);
        // Bytes may already be waiting.
        if (socket_->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &Connection::onReadyRead);
    }

    std::string tag() const { return "conn#" + std::to_string(id_) + " " + peer_ + " "; }

    void answer(const Outcome& outcome, const Fault& fault) {
        // A connection whose peer left while its request waited in the batch has already run
        // finish(). Until deleteLater runs it is still alive, so the Server's QPointer is set, but
        // its state is Done and nothing is sent.
        if (state_ != State::Queued)
            return;
        // A malformed outcome closes the connection with no reply.
        if (outcome.malformed) {
            server_.connectionMalformed(this, outcome.summary);
            return;
        }
        // Zero-filled, with one byte to spare beyond the cipher area.
        char text[KSEED_AREA_SIZE + 1] = {};
        int n = KSeedEncrypt(reinterpret_cast<const unsigned char*>(outcome.reply.data()),
                             static_cast<int32_t>(outcome.reply.size()), text);
        std::string frame =
            n > 0 ? core::EncodeFrame(std::string_view(text, static_cast<std::size_t>(n)))
                  : std::string();
        // An empty frame, whether from a failed encipher or from EncodeFrame itself, ends the
        // connection without a reply.
        if (frame.empty()) {
            server_.log(tag() + "reply of " + std::to_string(outcome.reply.size()) +
                            " bytes cannot be enciphered, closing",
                        true);
            close();
            return;
        }
        std::string how = fault.mode == FaultMode::None ? "" : " [fault " + FaultText(fault) + "]";
        server_.log(tag() + outcome.summary + how);
        state_ = State::Answering;
        switch (fault.mode) {
        // take() never hands out Refuse, so a Refuse here answers just as None does.
        case FaultMode::None:
        case FaultMode::Refuse:
            send(frame);
            close();
            break;
        case FaultMode::NoReply:
            // The reply is withheld, but the request was already committed. The connection stays
            // open until the peer leaves or the held timer fires.
            state_ = State::Held;
            timer_.start(opts_.heldTimeoutMs);
            break;
        case FaultMode::Delay:
            // The request deadline is stopped so that it cannot cut off a long delay. The frame is
            // copied into the callback, which outlives this call.
            timer_.stop();
            QTimer::singleShot(fault.delayMs, this, [this, frame] {
                send(frame);
                close();
            });
            break;
        case FaultMode::Split:
            timer_.stop();
            sendPieces(frame, fault.pieces, fault.pauseMs, 0);
            break;
        case FaultMode::Garbage:
            // Base64 of 20 zero bytes: decodes, but not to whole cipher blocks.
            send(core::EncodeFrame("AAAAAAAAAAAAAAAAAAAAAAAAAAA="));
            close();
            break;
        case FaultMode::Close:
            close();
            break;
        }
    }

    void close() {
        state_ = State::Closing;
        timer_.stop();
        // Sends what is still buffered, then FIN; `disconnected` finishes.
        socket_->disconnectFromHost();
        // With nothing buffered the socket can already be unconnected here. finish is guarded, so
        // a disconnected signal arriving as well does no harm.
        if (socket_->state() == QAbstractSocket::UnconnectedState)
            finish();
    }

    // Used for malformed requests: the socket is dropped at once, discarding anything buffered,
    // and the connection ends.
    void abort() {
        socket_->abort();
        finish();
    }

private:
    enum class State { Reading, Queued, Answering, Held, Closing, Done };

    void onReadyRead() {
        QByteArray bytes = socket_->readAll();
        // Only the first frame is a request; any bytes read after it are logged and thrown away.
        if (state_ != State::Reading) {
            if (!bytes.isEmpty())
                server_.log(tag() + std::to_string(bytes.size()) +
                            " bytes after the request ignored");
            return;
        }
        auto status = reader_.Feed(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (status == core::FrameReader::Status::Incomplete) {
            // Checked before the frame is complete, so an oversized length is refused without
            // waiting for its payload.
            if (reader_.length() > KSEED_MAX_TEXT) {
                server_.connectionMalformed(this, "frame length " +
                                                      std::to_string(reader_.length()) +
                                                      " exceeds " + std::to_string(KSEED_MAX_TEXT));
            }
            return;
        }
        if (status == core::FrameReader::Status::BadLength) {
            server_.connectionMalformed(this, "bad length digits '" +
                                                  printable(reader_.lengthDigits()) + "'");
            return;
        }
        // The same limit again, for a frame that arrived complete in a single read.
        if (reader_.length() > KSEED_MAX_TEXT) {
            server_.connectionMalformed(this, "frame length " + std::to_string(reader_.length()) +
                                                  " exceeds " + std::to_string(KSEED_MAX_TEXT));
            return;
        }
        if (reader_.ignored() > 0)
            server_.log(tag() + std::to_string(reader_.ignored()) +
                        " bytes after the frame ignored");
        const std::string& text = reader_.payload();
        unsigned char plain[KSEED_AREA_SIZE + 1] = {};
        // An empty payload is treated like a failed decipher (-1) and is not passed to
        // KSeedDecrypt.
        int n =
            text.empty() ? -1 : KSeedDecrypt(text.data(), static_cast<int32_t>(text.size()), plain);
        if (n <= 0) {
            server_.connectionMalformed(this, "cipher text of " + std::to_string(text.size()) +
                                                  " bytes cannot be deciphered (" +
                                                  std::to_string(n) + ")");
            return;
        }
        // From here the request waits for the batch. The request deadline no longer applies, and
        // later bytes are ignored.
        state_ = State::Queued;
        timer_.stop();
        server_.requestReady(
            this, std::string(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(n)));
    }

    void send(const std::string& bytes) {
        socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket_->flush();
        // Counts a reply once its bytes are handed to the socket.
        server_.replySent();
    }

    void sendPieces(std::string frame, int pieces, int pauseMs, int index) {
        // The peer may leave between pieces; the connection then ends without sending the rest.
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            finish();
            return;
        }
        const std::size_t size = frame.size();
        // Piece `index` covers bytes size*index/pieces up to size*(index+1)/pieces, so a 10-byte
        // frame in 3 pieces goes out as 0-3, 3-6 and 6-10. With more pieces than bytes some ranges
        // are empty: their writes are skipped, but their pauses still run.
        const std::size_t from =
            size * static_cast<std::size_t>(index) / static_cast<std::size_t>(pieces);
        const std::size_t to =
            size * static_cast<std::size_t>(index + 1) / static_cast<std::size_t>(pieces);
        if (to > from) {
            socket_->write(frame.data() + from, static_cast<qint64>(to - from));
            socket_->flush();
        }
        // The reply is counted as sent only after its last piece.
        if (index + 1 >= pieces) {
            server_.replySent();
            close();
            return;
        }
        // Each scheduled step owns its own copy of the frame, so nothing depends on this call's
        // stack.
        QTimer::singleShot(pauseMs, this, [this, frame = std::move(frame), pieces, pauseMs, index] {
            sendPieces(frame, pieces, pauseMs, index + 1);
        });
    }

    void finish() {
        // disconnected, errorOccurred, abort and close can all lead here. The guard keeps
        // connectionGone, and so the decrement of the open count, to once per connection.
        if (state_ == State::Done)
            return;
        state_ = State::Done;
        timer_.stop();
        server_.connectionGone(this);
        deleteLater();
    }

    // Renders length digits for the log: printable ASCII as it is, any other byte as \xNN.
    static std::string printable(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02X", c);
                out += b;
            }
        }
        return out;
    }

    Server& server_;
    QTcpSocket* socket_;
    std::uint64_t id_;
    const ServerOptions& opts_;
    std::string peer_;
    core::FrameReader reader_;
    QTimer timer_;
    State state_ = State::Reading;

    friend class Server;
};

Server::Server(Engine& engine, ServerOptions options, QObject* parent)
    : QObject(parent), engine_(engine), opts_(std::move(options)) {
    plan_.setStanding(opts_.fault);
    // The listener accepts no more than this many incoming connections before
    // nextPendingConnection is called.
    listener_.setMaxPendingConnections(opts_.maxConnections);
    // Many terminals may connect at the same moment; a short backlog would drop their SYNs.
    listener_.setListenBacklogSize(1024);
    connect(&listener_, &QTcpServer::newConnection, this, &Server::onNewConnection);
    connect(&control_, &QTcpServer::newConnection, this, &Server::onControlConnection);
}

Server::~Server() = default;

quint16 Server::controlPort() const {
    return control_.isListening() ? control_.serverPort() : 0;
}

bool Server::start(std::string& error) {
    // A port of 0 lets the system choose one. serverPort() then reports it, and port_ keeps it so
    // that a resumed listener reuses the same port.
    if (!listener_.listen(opts_.address, opts_.port)) {
        error = "cannot listen on " + opts_.address.toString().toStdString() + ":" +
                std::to_string(opts_.port) + ": " + listener_.errorString().toStdString();
        return false;
    }
    port_ = listener_.serverPort();
    if (opts_.controlPort >= 0 &&
        !control_.listen(QHostAddress::LocalHost, static_cast<quint16>(opts_.controlPort))) {
        error = "cannot listen for control on 127.0.0.1:" + std::to_string(opts_.controlPort) +
                ": " + control_.errorString().toStdString();
        // If the control port fails, the main listener is closed again, so start either brings up
        // both listeners or leaves neither listening.
        listener_.close();
        return false;
    }
    // A standing refuse fault given in the options closes the listener straight after start.
    applyListening();
    return true;
}

void Server::applyListening() {
    if (plan_.refusing() && listener_.isListening()) {
        listener_.close();
        log("refusing connections", true);
    } else if (!plan_.refusing() && !listener_.isListening() && port_ != 0) {
        if (listener_.listen(opts_.address, port_))
            log("accepting connections again", true);
        else
            log("cannot listen again on port " + std::to_string(port_) + ": " +
                    listener_.errorString().toStdString(),
                true);
    }
}

void Server::log(const std::string& line, bool important) {
    // quiet keeps only the lines flagged important, such as malformed requests, failures and
    // control events.
    if (opts_.quiet && !important)
        return;
    const std::string stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString();
    std::fprintf(stderr, "%s %s\n", stamp.c_str(), line.c_str());
}

void Server::onNewConnection() {
    // Drains every socket that is waiting. An overload drop is counted in connections as well as
    // in refusedOverload.
    while (QTcpSocket* s = listener_.nextPendingConnection()) {
        ++stats_.connections;
        if (open_ >= opts_.maxConnections) {
            ++stats_.refusedOverload;
            log("too many connections, dropping " + s->peerAddress().toString().toStdString(),
                true);
            s->abort();
            s->deleteLater();
            continue;
        }
        // open_ is lowered again by connectionGone when the Connection finishes. The Connection is
        // the Server's child and deletes itself.
        ++open_;
        new Connection(*this, s, nextId_++, opts_);
    }
}

void Server::requestReady(Connection* c, std::string plaintext) {
    ++stats_.requests;
    // The QPointer clears itself if the Connection is deleted before flush runs, and flush checks
    // for that.
    pending_.push_back({QPointer<Connection>(c), std::move(plaintext)});
    // Requests that arrive in the same turn of the event loop are decided and
    // committed together: one durable commit serves many terminals.
    if (!flushQueued_) {
        flushQueued_ = true;
        QTimer::singleShot(0, this, &Server::flush);
    }
}

void Server::flush() {
    // Cleared first, and pending_ is emptied by the swap, so a request arriving after this point
    // schedules a new flush.
    flushQueued_ = false;
    std::vector<Pending> batch;
    batch.swap(pending_);
    std::vector<std::string> plaintexts;
    plaintexts.reserve(batch.size());
    for (Pending& p : batch)
        plaintexts.push_back(std::move(p.plaintext));
    // outcomes is read at the same indices as batch, one outcome per plaintext.
    std::vector<Outcome> outcomes = engine_.handleBatch(plaintexts);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The decision for a departed client is already committed, so it is only logged, and no
        // fault is taken for it.
        if (!batch[i].conn) {
            log("client left before its reply: " + outcomes[i].summary, true);
            continue;
        }
        // Malformed outcomes do not draw from the FaultPlan, so a counted next fault is spent only
        // on requests that get a real answer.
        batch[i].conn->answer(outcomes[i], outcomes[i].malformed ? Fault{} : plan_.take());
    }
}

void Server::connectionMalformed(Connection* c, const std::string& why) {
    ++stats_.malformed;
    log(c->tag() + why + ", closing", true);
    // abort reaches finish, which lowers the open count through connectionGone.
    c->abort();
}

void Server::connectionGone(Connection*) {
    --open_;
}

std::string Server::statsText() const {
    return "connections=" + std::to_string(stats_.connections) +
           " requests=" + std::to_string(stats_.requests) +
           " replies=" + std::to_string(stats_.replies) +
           " malformed=" + std::to_string(stats_.malformed) + " open=" + std::to_string(open_) +
           " listening=" + (listener_.isListening() ? "yes" : "no");
}

void Server::onControlConnection() {
    while (QTcpSocket* s = control_.nextPendingConnection()) {
        // Control sockets delete themselves on disconnect and are not counted among connections or
        // in open_.
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
            while (s->canReadLine()) {
                // Each complete line is one command. The read is bounded by 4096, and the text is
                // trimmed before parsing.
                QByteArray line = s->readLine(4096).trimmed();
                ControlResult r = ApplyControl(line.toStdString(), plan_, statsText());
                log("control: " + line.toStdString() + " -> " + r.answer, true);
                // Only a standing fault can be refuse, so only a fault change needs the listener
                // rechecked.
                if (r.faultChanged)
                    applyListening();
                s->write((r.answer + "\n").c_str());
                s->flush();
                if (r.quit) {
                    // Gives the "OK bye" line up to a second to leave before the event loop is
                    // asked to stop.
                    s->waitForBytesWritten(1000);
                    QCoreApplication::quit();
                    return;
                }
            }
            // More than 4096 bytes still buffered with no complete line is treated as an overlong
            // line: the client is told and disconnected.
            if (s->bytesAvailable() > 4096) {
                s->write("ERR line too long\n");
                s->disconnectFromHost();
            }
        });
    }
}

} // namespace netsim
