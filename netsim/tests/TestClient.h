// A terminal's-eye view of the simulator for the tests and the load benchmark:
// start the real program, send frames over 127.0.0.1, watch what comes back.
#pragma once

#include "Records.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace netsim::test {

// The simulator as a child process with its own database file, on free ports.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& db, std::vector<std::string> extraArgs = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    pid_t pid() const { return pid_; }
    // One control command, one answer line (without the line feed).
    std::string control(const std::string& command) const;
    // Ends the process with SIGKILL: no chance to close anything.
    void kill();
    // Asks the process to stop (SIGTERM) and gives its exit code; -1 when it
    // had to be killed or ended by a signal, as a sanitizer abort does.
    int stop();
    // Everything the server logged so far.
    std::string log() const;
    bool running();

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
};

// Connects to 127.0.0.1:port; -1 with errno set on failure.
int ConnectTo(int port);

struct Arrival {
    std::chrono::milliseconds at; // since the request was sent
    std::size_t bytes;
};

struct Exchange {
    std::string bytes;             // everything received
    std::vector<Arrival> arrivals; // one per read
    bool closedByServer = false;   // EOF or reset seen before the deadline
    bool reset = false;            // the close was a reset
    std::chrono::milliseconds closedAt{0};
};

// Sends `data` on a new connection and reads until the server closes or
// `timeout` passes. Throws std::runtime_error when it cannot connect.
Exchange Send(int port, const std::string& data,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The frame a terminal sends for a request text built by core (4 length
// digits + record, wide), enciphered as the terminal does.
std::string RequestFrame(std::u16string_view requestText);
// Enciphers and frames arbitrary plaintext bytes.
std::string FrameOf(const std::string& plaintext);
// Deciphers a reply frame; empty on any failure.
std::u16string ReplyText(const std::string& frameBytes);

// A fixed clock, so two requests can be told apart only by what a test changes.
core::Clock FixedClock(int hour, int minute, int second);

} // namespace netsim::test
