/*
 * Runs the simulator as a child process and talks to it over loopback TCP on behalf of the tests.
 * ServerProcess forks and execs the program with both ports set to 0, sends its stdout and stderr
 * into a fresh temporary folder, and polls stdout for the listening line to learn the ports. Its
 * stop, kill and running methods reap the child and set pid_ to -1, which turns later calls into
 * no-ops; the destructor stops the child and then deletes the folder. Send records each read with
 * its time since sending, and FrameOf, RequestFrame and ReplyText wrap and unwrap enciphered
 * frames for that traffic.
 */
#include "TestClient.h"

#include "Frame.h"
#include "KSeed.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef NETSIM_PROGRAM
#error "NETSIM_PROGRAM must name the kestrin-netsim executable"
#endif

namespace netsim::test {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A missing or still-unwritten file yields an empty string, which lets the startup loop poll
// stdout before the child has created it.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

ServerProcess::ServerProcess(const fs::path& db, std::vector<std::string> extraArgs) {
    // Adding a random number to the pid keeps several servers started by one test process from
    // sharing a folder.
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("netsim-proc-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();

    std::vector<std::string> args = {NETSIM_PROGRAM, "--port",   "0", "--control-port", "0",
                                     "--db",         db.string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers point into args, which stays alive in the child until execv replaces the
    // process image.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child uses _exit rather than exit, so it does not run the parent's exit handlers or
        // flush stdio buffers it copied from the parent.
        if (o < 0 || e < 0)
            ::_exit(126);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    const std::regex ready(R"(listening on [0-9.]+:([0-9]+)(?: control [0-9.]+:([0-9]+))?)");
    const auto deadline = steady_clock::now() + seconds(20);
    while (steady_clock::now() < deadline) {
        std::smatch m;
        std::string text = readFile(out);
        if (std::regex_search(text, m, ready)) {
            port_ = std::stoi(m[1]);
            if (m[2].matched)
                controlPort_ = std::stoi(m[2]);
            return;
        }
        int status = 0;
        // If the child has already exited, the method stops waiting at once and reports the
        // child's stderr instead of waiting out the full 20 seconds.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("kestrin-netsim ended at start: " + readFile(err));
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    kill();
    throw std::runtime_error("kestrin-netsim did not report its port: " + readFile(err));
}

ServerProcess::~ServerProcess() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

int ServerProcess::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    // This allows 500 checks 20 ms apart, about 10 seconds of grace, before falling back to
    // SIGKILL.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A process ended by a signal has no exit code, so it is reported as -1, the same
            // value as a process that had to be killed.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    kill();
    return -1;
}

void ServerProcess::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool ServerProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ServerProcess::log() const {
    return readFile(dir_ / "stderr");
}

// Each command uses its own connection. The answer is read one byte at a time up to the first line
// feed, and each byte waits at most 5 seconds. A timeout or a close returns whatever text arrived
// before it.
std::string ServerProcess::control(const std::string& command) const {
    int fd = ConnectTo(controlPort_);
    if (fd < 0)
        throw std::runtime_error("cannot reach the control port");
    std::string line = command + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
        answer += c;
    ::close(fd);
    return answer;
}

int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved across close, so a caller that reads strerror(errno) sees the error from
        // connect.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Exchange Send(int port, const std::string& data, milliseconds timeout) {
    int fd = ConnectTo(port);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    Exchange ex;
    const auto start = steady_clock::now();
    std::size_t sent = 0;
    // A send error ends the write loop early, but the read loop still runs, so a test can observe
    // how the server reacts to a partial request.
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    // The timeout is measured from before sending began, so time spent sending reduces the time
    // left for reading.
    const auto deadline = start + timeout;
    char buf[8192];
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        auto at = duration_cast<milliseconds>(steady_clock::now() - start);
        if (n > 0) {
            ex.bytes.append(buf, static_cast<std::size_t>(n));
            ex.arrivals.push_back({at, static_cast<std::size_t>(n)});
            continue;
        }
        // recv returned 0 (an orderly close) or an error. Only ECONNRESET counts as a reset.
        // Reaching the deadline leaves closedByServer false.
        ex.closedByServer = true;
        ex.reset = n < 0 && errno == ECONNRESET;
        ex.closedAt = at;
        break;
    }
    ::close(fd);
    return ex;
}

std::string FrameOf(const std::string& plaintext) {
    // The buffer is zeroed and has one spare byte beyond the cipher area. Only the n bytes
    // reported by KSeedEncrypt go into the frame.
    char text[KSEED_AREA_SIZE + 1] = {};
    int n = KSeedEncrypt(reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int32_t>(plaintext.size()), text);
    if (n <= 0)
        throw std::runtime_error("cannot encipher the request");
    return core::EncodeFrame(std::string_view(text, static_cast<std::size_t>(n)));
}

std::string RequestFrame(std::u16string_view requestText) {
    return FrameOf(core::CipherInput(requestText));
}

std::u16string ReplyText(const std::string& frameBytes) {
    std::string cipher;
    // Anything other than exactly one complete frame produces an empty reply, the same as a failed
    // decryption.
    if (core::DecodeFrame(frameBytes, cipher) != core::FrameReader::Status::Complete)
        return {};
    unsigned char plain[KSEED_AREA_SIZE + 1] = {};
    int n = KSeedDecrypt(cipher.data(), static_cast<int32_t>(cipher.size()), plain);
    if (n <= 0)
        return {};
    return core::ReplyPlaintext(
        std::string_view(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(n)));
}

core::Clock FixedClock(int hour, int minute, int second) {
    // hour, minute and second are captured by value. The date fields still come from the system
    // clock on each call, so only the time of day is fixed.
    return [=] {
        core::LocalTime t = core::SystemClock();
        t.hour = hour;
        t.minute = minute;
        t.second = second;
        return t;
    };
}

} // namespace netsim::test
