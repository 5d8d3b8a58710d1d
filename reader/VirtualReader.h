// The virtual reader's local channel, shared by the library and kestrin-reader.
//
// While a terminal has a reader port open, the library holds a Unix datagram
// socket "reader.sock" in the reader folder; kestrin-reader sends it one
// datagram per action ("tap 04A1B2C3", "remove"). Datagrams queue in the kernel
// in the order they were sent and are read without blocking by AR_FindCard.
// Every call of the library that changes something is appended to the journal
// "reader.log" in the same folder, with a wall-clock time and a monotonic tick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vreader {

using CardId = std::array<std::uint8_t, 4>;

// KESTRIN_READER if set, else KESTRIN_HOME, else $XDG_DATA_HOME/kestrin, else
// ~/.local/share/kestrin.
std::string ReaderFolder();
std::string SocketPath(const std::string& folder);
std::string JournalPath(const std::string& folder);

// Ports the virtual reader answers on: KESTRIN_READER_PORTS as a comma list
// ("100", "0,100"; "none" or empty for a reader that is not attached); 0 and 100
// when unset. Unparsable entries are skipped.
std::set<std::int32_t> AnsweringPorts();

// Exactly 8 hexadecimal digits, either case.
std::optional<CardId> ParseCardId(std::string_view text);
// 8 upper-case hexadecimal digits.
std::string FormatCardId(const CardId& id);

// Datagrams on the channel.
std::string TapMessage(const CardId& id);
inline constexpr std::string_view kRemoveMessage = "remove";
struct Message {
    enum Kind { Tap, Remove, Invalid } kind;
    CardId id{};
};
Message ParseMessage(std::string_view datagram);

enum class SendResult {
    Sent,
    NoReader,    // no socket, or a stale one: no terminal has the reader open
    QueueFull,   // the terminal has not read the earlier taps yet
    PathTooLong, // the folder's path does not fit a socket address
    Error
};
// Sends one datagram to the reader in `folder`; `error` receives a readable reason.
SendResult Send(const std::string& folder, std::string_view message, std::string* error);

// Whether a live process holds the reader socket in `folder`.
bool ReaderIsOpen(const std::string& folder);

// Appends one line "<UTC time> tick=<ms> pid=<pid> <text>" to the journal.
void Journal(const std::string& folder, std::string_view text);
// The last `count` lines of the journal (fewer when it is shorter).
std::vector<std::string> JournalTail(const std::string& folder, std::size_t count);

// One journalled library call, e.g. "... tick=5123456 pid=42 port=0 AR_BuzzerOn result=0".
struct JournalEvent {
    std::int64_t tick;
    long pid;
    std::int32_t port;
    std::string function; // "AR_InitPort", "AR_FindCard", "AR_BuzzerOn", ...
    std::int32_t result;
    std::string card; // AR_FindCard with a card: its 8 hexadecimal digits
};
// The library calls in the journal, oldest first; other lines are skipped.
std::vector<JournalEvent> ReadJournal(const std::string& folder);
std::optional<JournalEvent> ParseJournalLine(std::string_view line);

// Milliseconds of CLOCK_MONOTONIC.
std::int64_t MonotonicMs();

} // namespace vreader
