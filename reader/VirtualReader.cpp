/*
 * Implements the local channel between the kestrin-reader tool and the reader library: where the
 * reader folder is, which ports answer, how card ids and datagrams are written and parsed, how one
 * datagram is sent, and how the journal is written and read back. The tool formats a message with
 * TapMessage or kRemoveMessage and hands it to Send, which addresses the socket named by
 * SocketPath; the receiving side turns each datagram back into a Message with ParseMessage.
 * Journal writes lines of a fixed "key=value" shape that ParseJournalLine reads back through Field
 * and Number. No state is kept between calls: each function opens and closes its own socket or
 * file.
 */
#include "VirtualReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vreader {

namespace {

// An unset variable and one set to the empty string both come back empty, so the callers treat
// them alike.
std::string EnvOr(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only called on characters IsHexDigit has accepted, so anything that is not a digit or a
// lower-case letter falls through to the upper-case branch.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Journal files beyond this size move to reader.log.1 so the folder never fills up.
constexpr off_t kJournalLimit = 1 << 20;

} // namespace

// Each source is tried only while the folder is still empty, so an empty KESTRIN_READER falls
// through to KESTRIN_HOME. Trailing slashes are trimmed but a lone "/" is kept, so "/srv/k//"
// becomes "/srv/k" and the socket and journal paths never contain "//".
std::string ReaderFolder() {
    std::string folder = EnvOr("KESTRIN_READER");
    if (folder.empty())
        folder = EnvOr("KESTRIN_HOME");
    if (folder.empty()) {
        const std::string data = EnvOr("XDG_DATA_HOME");
        if (!data.empty())
            folder = data + "/kestrin";
    }
    if (folder.empty())
        folder = EnvOr("HOME") + "/.local/share/kestrin";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string SocketPath(const std::string& folder) {
    return folder + "/reader.sock";
}

std::string JournalPath(const std::string& folder) {
    return folder + "/reader.log";
}

// An unset variable gives the default {0, 100}, but a set one replaces it entirely. "" never
// enters the loop and gives no ports; "none" fails the number check and also gives no ports; " 0 ,
// 7" is split at the comma, each item trimmed of blanks and tabs, giving {0, 7}.
std::set<std::int32_t> AnsweringPorts() {
    const char* value = std::getenv("KESTRIN_READER_PORTS");
    if (!value)
        return {0, 100};
    std::set<std::int32_t> ports;
    std::string_view rest(value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string item(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // An item of only blanks, as in "0,,7", is skipped without ending the loop.
        const auto first = item.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        char* end = nullptr;
        errno = 0;
        const long port = std::strtol(item.c_str(), &end, 10);
        // Requiring the whole trimmed item to be consumed rejects "7x" and "0x10", and the range
        // check drops negative ports and anything that would not fit an int32_t.
        if (errno == 0 && end && *end == '\0' && port >= 0 && port <= 0x7fffffff)
            ports.insert(static_cast<std::int32_t>(port));
    }
    return ports;
}

// Every character is checked before any byte is built, so an invalid string returns before id is
// touched. Each pair of digits forms one byte in text order: "04a1b2c3" gives {0x04, 0xA1, 0xB2,
// 0xC3}.
std::optional<CardId> ParseCardId(std::string_view text) {
    if (text.size() != 8)
        return std::nullopt;
    CardId id{};
    for (std::size_t i = 0; i < 8; ++i) {
        if (!IsHexDigit(text[i]))
            return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i)
        id[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
    return id;
}

// Each byte yields its high nibble first, so 0xA1 becomes "A1", and the four bytes always give
// eight upper-case digits.
std::string FormatCardId(const CardId& id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : id) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string TapMessage(const CardId& id) {
    return "tap " + FormatCardId(id);
}

Message ParseMessage(std::string_view datagram) {
    if (datagram == kRemoveMessage)
        return {Message::Remove, {}};
    // 12 is the four characters of "tap " plus eight digits; the exact length rejects trailing
    // blanks and extra text, and the prefix comparison is case-sensitive, so "TAP 04A1B2C3" is
    // invalid.
    if (datagram.size() == 12 && datagram.substr(0, 4) == "tap ") {
        if (auto id = ParseCardId(datagram.substr(4)))
            return {Message::Tap, *id};
    }
    return {Message::Invalid, {}};
}

namespace {

// The path must be strictly shorter than sun_path so the copy can include the terminating NUL; too
// long returns false and the caller reports it rather than truncating the address.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

SendResult Send(const std::string& folder, std::string_view message, std::string* error) {
    const std::string path = SocketPath(folder);
    sockaddr_un address;
    if (!FillAddress(path, address)) {
        if (error)
            *error = "the reader folder's path is too long for a local socket: " + path;
        return SendResult::PathTooLong;
    }
    // Each send uses a fresh unbound socket; the message goes to the receiver with sendto, so
    // nothing needs to connect first.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return SendResult::Error;
    }
    // A full queue means the terminal has not polled yet; it polls every second,
    // so wait a little for room rather than dropping the tap.
    const timeval patience{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    // Interrupted sends are retried; every other failure is left for the classification below.
    ssize_t sent;
    do {
        sent = ::sendto(fd, message.data(), message.size(), 0,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    // errno is read before close, which may change it; the value is used only when the send did
    // not go through whole.
    const int code = errno;
    ::close(fd);
    if (sent == static_cast<ssize_t>(message.size()))
        return SendResult::Sent;
    // A missing socket file, or one that no process is bound to any more, both mean that no
    // terminal has the reader open.
    if (code == ENOENT || code == ECONNREFUSED || code == ENOTSOCK) {
        if (error)
            *error = "no terminal has the virtual reader open (" + path + ")";
        return SendResult::NoReader;
    }
    // After the three-second send timeout runs out on a full queue, the send fails with EAGAIN or
    // EWOULDBLOCK and the tap is reported as not delivered.
    if (code == EAGAIN || code == EWOULDBLOCK) {
        if (error)
            *error = "the terminal has not read the earlier taps yet; try again in a second";
        return SendResult::QueueFull;
    }
    if (error)
        *error = "cannot reach the reader at " + path + ": " + std::strerror(code);
    return SendResult::Error;
}

// Connecting a datagram socket succeeds only when a process is bound to the path; a socket file
// left behind by a process that has exited refuses the connection, so a stale file counts as not
// open.
bool ReaderIsOpen(const std::string& folder) {
    sockaddr_un address;
    if (!FillAddress(SocketPath(folder), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool live =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return live;
}

// Seconds and nanoseconds are both reduced to milliseconds: tv_sec 5123 and tv_nsec 456000000 give
// 5123456. The clock never goes back, so differences between ticks give elapsed time even when the
// wall clock changes.
std::int64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Once the journal grows past 1 MiB it is renamed to reader.log.1, replacing any earlier
// reader.log.1, and the line goes into a fresh reader.log; at most two files are kept.
void Journal(const std::string& folder, std::string_view text) {
    const std::string path = JournalPath(folder);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_size > kJournalLimit)
        ::rename(path.c_str(), (path + ".1").c_str());

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[64];
    // The milliseconds come from the same reading as the seconds, e.g. "2026-01-05T09:00:00.123Z".
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    std::string line = std::string(stamp) + " tick=" + std::to_string(MonotonicMs()) +
                       " pid=" + std::to_string(::getpid()) + " ";
    line.append(text);
    line += '\n';

    // One write per line on an O_APPEND descriptor keeps lines of several
    // processes whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A journal that cannot be opened is skipped without reporting, so the library call being
    // journalled is not affected.
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// A deque holding at most count lines slides over the whole file, so only the last count lines
// stay in memory. A missing file gives an empty result, and count 0 also gives an empty result
// because each line is dropped as soon as it is added.
std::vector<std::string> JournalTail(const std::string& folder, std::size_t count) {
    std::ifstream in(JournalPath(folder));
    std::deque<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (lines.size() > count)
            lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

namespace {

// The value after " key=" up to the next blank, or nothing.
std::optional<std::string> Field(std::string_view line, std::string_view key) {
    // The leading blank keeps "port=" from matching inside a longer key and also means a key at
    // the very start of the line is never found.
    const std::string needle = " " + std::string(key) + "=";
    const auto at = line.find(needle);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto start = at + needle.size();
    const auto end = line.find(' ', start);
    // With no blank after the value, npos as the length takes the rest of the line, so the last
    // field, e.g. "card=0A0B0C0D", is read to its end.
    return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

// Both a missing field and an empty value give nothing, and any character left after the digits,
// as in "tick=x" or "12a", rejects the value.
template <class Int> std::optional<Int> Number(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return static_cast<Int>(value);
}

} // namespace

// Lines that lack any of tick, pid, port or result are not library calls and give nothing, such as
// the "removed 0 card(s)" lines.
std::optional<JournalEvent> ParseJournalLine(std::string_view line) {
    const auto tick = Number<std::int64_t>(Field(line, "tick"));
    const auto pid = Number<long>(Field(line, "pid"));
    const auto port = Number<std::int32_t>(Field(line, "port"));
    const auto result = Number<std::int32_t>(Field(line, "result"));
    if (!tick || !pid || !port || !result)
        return std::nullopt;
    // The function name stands between the port and the result.
    const auto portEnd = line.find(' ', line.find(" port=") + 1);
    const auto resultAt = line.find(" result=");
    if (portEnd == std::string_view::npos || resultAt <= portEnd)
        return std::nullopt;
    // For "... port=100 AR_FindCard result=0 card=0A0B0C0D" the function is the text between the
    // blank after "100" and " result=", i.e. "AR_FindCard"; without a card field, card is empty.
    JournalEvent event{*tick,   *pid,
                       *port,   std::string(line.substr(portEnd + 1, resultAt - portEnd - 1)),
                       *result, Field(line, "card").value_or("")};
    return event;
}

// The whole file is read in order, so the events come oldest first; only the current reader.log is
// read, not reader.log.1.
std::vector<JournalEvent> ReadJournal(const std::string& folder) {
    std::ifstream in(JournalPath(folder));
    std::vector<JournalEvent> events;
    std::string line;
    while (std::getline(in, line)) {
        if (auto event = ParseJournalLine(line))
            events.push_back(std::move(*event));
    }
    return events;
}

} // namespace vreader
