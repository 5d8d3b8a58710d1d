// The simulator's network side: one event loop (Qt) serving every connection
// the way the card network's server does — one request frame in, one reply
// frame out, then the server closes — plus a line-based control port.
#pragma once

#include "Engine.h"
#include "Faults.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <cstdint>
#include <string>
#include <vector>

namespace netsim {

class Connection;

struct ServerOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 15015;
    int controlPort = -1;         // -1: no control port; 0: any free port
    Fault fault;                  // standing fault from the start
    bool quiet = false;           // log only malformed requests and failures
    int requestTimeoutMs = 30000; // a connection must deliver its request within this
    int heldTimeoutMs = 300000;   // a connection kept open by "noreply" is dropped after this
    int maxConnections = 2048;
};

struct Stats {
    std::uint64_t connections = 0;
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;
    std::uint64_t malformed = 0;
    std::uint64_t refusedOverload = 0;
};

class Server : public QObject {
public:
    Server(Engine& engine, ServerOptions options, QObject* parent = nullptr);
    ~Server() override;

    // Starts listening (and the control port). On failure `error` says why.
    bool start(std::string& error);
    quint16 port() const { return port_; }
    quint16 controlPort() const;

    const Stats& stats() const { return stats_; }
    FaultPlan& faults() { return plan_; }
    // Applies a changed standing fault: stops or resumes listening for "refuse".
    void applyListening();

    void log(const std::string& line, bool important = false);

    // Connection callbacks.
    void requestReady(Connection* c, std::string plaintext);
    void connectionMalformed(Connection* c, const std::string& why);
    void connectionGone(Connection* c);
    void replySent() { ++stats_.replies; }

private:
    void onNewConnection();
    void flush();
    void onControlConnection();
    std::string statsText() const;

    Engine& engine_;
    ServerOptions opts_;
    QTcpServer listener_;
    QTcpServer control_;
    quint16 port_ = 0;
    FaultPlan plan_;
    Stats stats_;
    std::uint64_t nextId_ = 1;
    int open_ = 0;
    bool flushQueued_ = false;
    struct Pending {
        QPointer<Connection> conn;
        std::string plaintext;
    };
    std::vector<Pending> pending_;
};

} // namespace netsim
