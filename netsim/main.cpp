// kestrin-netsim: the card network server simulator. See README.md beside this file.
#include "DemoData.h"
#include "Engine.h"
#include "Server.h"
#include "Store.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The same text serves --help on standard output and follows every usage error on standard error.
// The ready line it describes is printed only once the server has started listening.
const char kUsage[] = R"(usage: kestrin-netsim [options]

  --port N            port to serve the terminal on (default 15015; 0 = any free port)
  --listen ADDR       address to listen on (default 127.0.0.1)
  --db FILE           database file, created and seeded when missing
                      (default $XDG_DATA_HOME/kestrin-netsim/netsim.db)
  --control-port N    also accept control commands on 127.0.0.1:N (0 = any free port)
  --fault SPEC        misbehave from the start: noreply | delay MS | split PIECES PAUSE_MS |
                      garbage | close | refuse
  --request-timeout MS  close a connection that has not delivered a whole request
                      within MS milliseconds (default 30000)
  --quiet             log only malformed requests and failures
  --demo-info         print the demo centre's login and the demo cards, then exit
  --help              this text

On start one line goes to standard output:
  kestrin-netsim listening on ADDR:PORT [control 127.0.0.1:PORT]
)";

// Both ends stay -1 unless the socketpair below succeeds, and the handlers are installed only in
// that case, so onSignal never writes to -1.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte, which is async-signal-safe. The notifier on
// the other end turns that byte into a quit on the event loop.
void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// XDG_DATA_HOME is used when set and non-empty, then $HOME/.local/share, then the current
// directory. With only HOME set, the result is $HOME/.local/share/kestrin-netsim/netsim.db.
std::string defaultDb() {
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::filesystem::path(h) / ".local" / "share";
    else
        base = ".";
    return (base / "kestrin-netsim" / "netsim.db").string();
}

// Accepts only a whole decimal number: "80x" fails because end stops at 'x', and an empty string
// fails on !*s. The lower bound is 0, or 1 when allowZero is false. Out is left untouched on
// failure.
bool parsePort(const char* s, int& out, bool allowZero = true) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < (allowZero ? 0 : 1) || v > 65535)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Prints the ten-digit business number in groups of 3, 2 and 5 digits. An amount is shown only
// when that support is above zero.
void printDemoInfo() {
    const netsim::Centre c = netsim::DemoCentre();
    std::cout << "Demo centre: " << c.name << " (centre number " << c.centreNo << ")\n"
              << "  business number  " << c.bizNo.substr(0, 3) << "-" << c.bizNo.substr(3, 2) << "-"
              << c.bizNo.substr(5) << "\n"
              << "  password         " << c.password << "\n"
              << "Demo cards (contactless id, card number, student, monthly support):\n";
    for (const netsim::Card& card : netsim::DemoCards()) {
        std::cout << "  " << card.uid << "  " << card.number << "  " << card.student;
        if (card.afterSchoolSupport > 0)
            std::cout << "  after-school " << card.afterSchoolSupport << " won";
        if (card.therapySupport > 0)
            std::cout << "  therapy " << card.therapySupport << " won";
        std::cout << "\n";
    }
}

} // namespace

// Options are handled before QCoreApplication exists, so --help, --demo-info and every usage error
// return without starting Qt. Usage errors exit with 2 and runtime failures with 1.
int main(int argc, char** argv) {
    netsim::ServerOptions opts;
    std::string db = defaultDb();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value. A trailing option with no value ends
        // the program with 2 and the usage text.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrin-netsim: %s needs a value\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        int port = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--demo-info") {
            printDemoInfo();
            return 0;
        } else if (a == "--port") {
            if (!parsePort(value(), port)) {
                std::fprintf(stderr, "kestrin-netsim: --port takes 0 to 65535\n");
                return 2;
            }
            opts.port = static_cast<quint16>(port);
        } else if (a == "--control-port") {
            if (!parsePort(value(), port)) {
                std::fprintf(stderr, "kestrin-netsim: --control-port takes 0 to 65535\n");
                return 2;
            }
            opts.controlPort = port;
        } else if (a == "--listen") {
            const char* v = value();
            if (!opts.address.setAddress(QString::fromUtf8(v))) {
                std::fprintf(stderr, "kestrin-netsim: --listen: '%s' is not an address\n", v);
                return 2;
            }
        } else if (a == "--db") {
            db = value();
        } else if (a == "--fault") {
            std::string error;
            auto f = netsim::ParseFault(value(), error);
            if (!f) {
                std::fprintf(stderr, "kestrin-netsim: --fault: %s\n", error.c_str());
                return 2;
            }
            opts.fault = *f;
        } else if (a == "--request-timeout") {
            const char* v = value();
            char* end = nullptr;
            long ms = std::strtol(v, &end, 10);
            if (!*v || *end || ms < 1 || ms > 3600000) {
                std::fprintf(stderr, "kestrin-netsim: --request-timeout takes 1 to 3600000 ms\n");
                return 2;
            }
            opts.requestTimeoutMs = static_cast<int>(ms);
        } else if (a == "--quiet") {
            opts.quiet = true;
        } else {
            std::fprintf(stderr, "kestrin-netsim: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }

    QCoreApplication app(argc, argv);

    // A failure to create the directory is not reported here; the Store constructor then fails to
    // open the file and that error is printed.
    std::error_code ec;
    const std::filesystem::path dbPath(db);
    if (dbPath.has_parent_path())
        std::filesystem::create_directories(dbPath.parent_path(), ec);

    // Declared before the engine and server so it is destroyed after them; the engine keeps a
    // reference to *store.
    std::unique_ptr<netsim::Store> store;
    try {
        store = std::make_unique<netsim::Store>(db);
    } catch (const netsim::StoreError& e) {
        std::fprintf(stderr, "kestrin-netsim: %s\n", e.what());
        return 1;
    }
    netsim::Engine engine(*store);
    netsim::Server server(engine, opts);
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "kestrin-netsim: %s\n", error.c_str());
        return 1;
    }

    // SIGINT/SIGTERM end the event loop cleanly, so the database is closed.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        // Parented to app so it is deleted with it. The lambda drains the byte so the notifier
        // does not fire again, and quit() makes app.exec() return.
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char c;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
            QCoreApplication::quit();
        });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    // A write to a peer that has already closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Built after start(), so with --port 0 or --control-port 0 it shows the ports actually bound.
    // The explicit flush matters when standard output is a pipe and fully buffered.
    std::string ready = "kestrin-netsim listening on " + opts.address.toString().toStdString() +
                        ":" + std::to_string(server.port());
    if (server.controlPort() != 0)
        ready += " control 127.0.0.1:" + std::to_string(server.controlPort());
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    server.log("database " + db + ", fault " + netsim::FaultText(opts.fault), true);

    // After quit, "stopping" is logged and main returns; the server, engine and store are then
    // destroyed in that order, closing the database.
    int rc = app.exec();
    server.log("stopping", true);
    return rc;
}
