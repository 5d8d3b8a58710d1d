// Load on the card network simulator: 200 terminals on loopback approving
// attendances as fast as the server answers, for 10 seconds. Reports approvals
// per second, latency percentiles (connect to close, as a terminal sees it),
// the server's memory from /proc, and checks that every approval the clients
// were granted is in the database.
#include "TestClient.h"

#include "Frame.h"
#include "KSeed.h"
#include "Records.h"
#include "uLib.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using core::Field;

// Connections kept open at once; a slot gets a new connection as soon as its exchange ends, until
// the deadline.
constexpr int kClients = 200;
constexpr auto kDuration = seconds(10);

// One terminal's exchange: the socket, the request frame, how much of it was sent, the reply
// bytes, and the start time for latency.
struct Slot {
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    steady_clock::time_point start;
};

// Matches a status line such as "VmRSS:    12345 kB". stol skips the spaces after the key and
// stops at " kB". Returns -1 when the key is absent or the file cannot be read.
long procKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

int startConnect(int port) {
    // Non-blocking, so connect returns at once with EINPROGRESS and completion is reported as
    // EPOLLOUT.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal non-blocking outcome; any other error closes the socket and
    // returns -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The approval number of a granted reply; empty for anything else.
std::string grantedNumber(const std::string& frame) {
    std::u16string reply = netsim::test::ReplyText(frame);
    if (reply.empty() ||
        core::Trim(core::ReplyField(reply, core::kTransactionLayout, Field::ResponseCode)) != u"00")
        return {};
    return ulib::ToUtf8(
        core::Trim(core::ReplyField(reply, core::kTransactionLayout, Field::ApprovalNo)));
}

void BM_NetsimLoad(benchmark::State& state) {
    std::random_device rd;
    // A random suffix keeps separate runs from sharing a folder or a database.
    const fs::path dir = fs::temp_directory_path() / ("netsim-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path db = dir / "netsim.db";

    // One won each, spread over the three cards with large monthly support.
    std::vector<std::string> frames;
    // Built once, then handed out in rotation by launch.
    for (const char16_t* card : {u"A1B2C3D4", u"5E6F7A8B", u"0C0D0E0F"}) {
        core::TransactionRequest r;
        r.merchantNo = u"700100000001";
        r.cardNo = card;
        r.amount = 1;
        frames.push_back(netsim::test::RequestFrame(core::BuildTransactionRequest(r)));
    }

    for (auto _ : state) {
        // A fresh server and database for each iteration; its memory is read right after it
        // starts, for comparison at the end.
        netsim::test::ServerProcess server(db, {"--quiet"});
        const int port = server.port();
        const long rssStart = procKb(server.pid(), "VmRSS:");

        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Slot> slots(kClients);
        std::vector<double> latencies;
        std::vector<std::string> granted;
        std::size_t refused = 0, failed = 0, next = 0;

        // On a connect failure the slot keeps fd -1 and counts as failed. Otherwise frames rotate
        // through next: launches 0, 1, 2, 3 take frames 0, 1, 2, 0.
        auto launch = [&](int i) {
            Slot& s = slots[static_cast<std::size_t>(i)];
            s.fd = startConnect(port);
            if (s.fd < 0) {
                ++failed;
                return;
            }
            s.out = frames[next++ % frames.size()];
            s.sent = 0;
            s.in.clear();
            s.start = steady_clock::now();
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            ev.data.u32 = static_cast<uint32_t>(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
        };

        const auto begin = steady_clock::now();
        const auto end = begin + kDuration;
        for (int i = 0; i < kClients; ++i)
            launch(i);
        int active = kClients;
        epoll_event events[256];
        while (active > 0) {
            // Waits at most one second. stopping is computed once per wake-up, so a whole batch is
            // handled on the same side of the deadline.
            int n = ::epoll_wait(ep, events, 256, 1000);
            const bool stopping = steady_clock::now() >= end;
            for (int k = 0; k < n; ++k) {
                const int i = static_cast<int>(events[k].data.u32);
                Slot& s = slots[static_cast<std::size_t>(i)];
                // A closed slot that was not relaunched has fd -1, and later events for it in this
                // batch are dropped.
                if (s.fd < 0)
                    continue;
                if ((events[k].events & EPOLLOUT) && s.sent < s.out.size()) {
                    ssize_t w =
                        ::send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
                    if (w > 0)
                        s.sent += static_cast<std::size_t>(w);
                    // Once the whole frame is out, EPOLLOUT is dropped so writability no longer
                    // wakes the loop.
                    if (s.sent == s.out.size()) {
                        epoll_event ev{};
                        ev.events = EPOLLIN | EPOLLRDHUP;
                        ev.data.u32 = static_cast<uint32_t>(i);
                        ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                    }
                }
                bool done = false;
                if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    char buf[8192];
                    // Reads until EAGAIN. A return of 0 (server closed) or any other error ends
                    // the exchange.
                    for (;;) {
                        ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
                        if (r > 0) {
                            s.in.append(buf, static_cast<std::size_t>(r));
                            continue;
                        }
                        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                            break;
                        done = true; // the server closed: the exchange is over
                        break;
                    }
                }
                if (!done)
                    continue;
                // Latency runs from launch to this close, whatever the outcome.
                latencies.push_back(
                    duration<double, std::milli>(steady_clock::now() - s.start).count());
                std::string number = grantedNumber(s.in);
                // A granted number counts as an approval, an empty reply as a failure, and any
                // other reply as a refusal.
                if (!number.empty())
                    granted.push_back(std::move(number));
                else if (s.in.empty())
                    ++failed;
                else
                    ++refused;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                ::close(s.fd);
                s.fd = -1;
                if (!stopping)
                    launch(i);
                // The slot drops out of active only when it stays empty: after the deadline, or
                // when the new connect failed.
                if (s.fd < 0)
                    --active;
            }
            // After the deadline, one full second without any event ends the loop.
            if (stopping && n == 0)
                break; // nothing more within a second: count what is still open as failed
        }
        // Exchanges still open at this point count as failed.
        for (Slot& s : slots)
            if (s.fd >= 0) {
                ++failed;
                ::close(s.fd);
            }
        ::close(ep);
        // Measured to now, so the tail past kDuration is included in the rate.
        const double seconds = duration<double>(steady_clock::now() - begin).count();

        // Read before the kill, since the process's /proc entries go away with it.
        const long rss = procKb(server.pid(), "VmRSS:");
        const long peak = procKb(server.pid(), "VmHWM:");
        server.kill(); // what was answered must already be on disk

        // Every granted number must stand in the database.
        std::size_t lost = granted.size();
        // lost starts at the number of grants, so if the database cannot be opened every grant
        // counts as lost.
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            std::unordered_set<std::string> stored;
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(h, "SELECT approval_no FROM approval WHERE state = 'approved'", -1,
                               &st, nullptr);
            // st is null if prepare failed, and then the loop is skipped.
            while (st && sqlite3_step(st) == SQLITE_ROW)
                stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            lost = 0;
            // Each granted number missing from the approved rows adds one, duplicates included.
            for (const std::string& g : granted)
                lost += stored.count(g) == 0;
            state.counters["stored"] = static_cast<double>(stored.size());
        }
        sqlite3_close(h);

        std::sort(latencies.begin(), latencies.end());
        // Index is floor(p * n), capped at n - 1. With 200 latencies, p50 takes index 100 and p99
        // takes index 198.
        auto pct = [&](double p) {
            return latencies.empty()
                       ? 0.0
                       : latencies[std::min(
                             latencies.size() - 1,
                             static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
        };
        state.counters["approvals"] = static_cast<double>(granted.size());
        state.counters["approvals_per_s"] = static_cast<double>(granted.size()) / seconds;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["rss_start_kB"] = static_cast<double>(rssStart);
        state.counters["rss_kB"] = static_cast<double>(rss);
        state.counters["rss_peak_kB"] = static_cast<double>(peak);
        // Any lost approval or failed exchange marks the run with an error, though the counters
        // are still set.
        if (lost != 0 || failed != 0)
            state.SkipWithError("approvals were lost or exchanges failed");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// One iteration timed by wall clock, since most of the work happens in the server and while
// waiting on sockets.
BENCHMARK(BM_NetsimLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
