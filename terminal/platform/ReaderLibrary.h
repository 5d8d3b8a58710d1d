// The five calls the terminal makes into the reader library, behind a seam. The
// real seam calls libArdenoCardDll; FakeReaderLibrary is scripted by tests.
// Call them like the library itself: platform::AR_FindCard(ReaderPort, 0, 0, 0, 0, &len, buf).
#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace platform {

// The library's result codes and sizes (this header keeps the library's own C
// declarations out of the window's code, so every call goes through the seam).
inline constexpr std::int32_t ReaderOk = 0;          // card read / call done
inline constexpr std::int32_t ReaderNoCard = 1;      // AR_FindCard: no card
inline constexpr std::int32_t ReaderPortClosed = -1; // port not opened
inline constexpr std::int32_t ReaderNoReader = -2;   // AR_InitPort: nothing answers on the port
inline constexpr std::int32_t ReaderArgument = -4;   // null pointer, bad port or mode
inline constexpr int ReaderFindBufferSize = 256;     // bytes the caller gives AR_FindCard
inline constexpr std::int32_t ReaderCardLength = 7;  // length reported for a card

class ReaderLibrarySeam {
public:
    using Seam = ReaderLibrarySeam;
    virtual ~ReaderLibrarySeam() = default;
    virtual std::int32_t initPort(std::int32_t port, std::int32_t mode) = 0;
    virtual std::int32_t findCard(std::int32_t port, std::int32_t r1, std::int32_t r2,
                                  std::int32_t r3, std::int32_t r4, std::int32_t* length,
                                  std::uint8_t* buffer) = 0;
    virtual std::int32_t buzzerOn(std::int32_t port) = 0;
    virtual std::int32_t buzzerOff(std::int32_t port) = 0;
    virtual std::int32_t closePort(std::int32_t port) = 0;

    static ReaderLibrarySeam& current();
    static ReaderLibrarySeam* install(ReaderLibrarySeam* seam);
};

// Same contract as the library's functions (reader/ArdenoCardDll.h): AR_InitPort
// returns the port on success; AR_FindCard returns 0 with *length 7 and the
// identifier in buffer[3..6] when a card was read; `buffer` holds 256 bytes.
std::int32_t AR_InitPort(std::int32_t port, std::int32_t mode);
std::int32_t AR_FindCard(std::int32_t port, std::int32_t r1, std::int32_t r2, std::int32_t r3,
                         std::int32_t r4, std::int32_t* length, std::uint8_t* buffer);
std::int32_t AR_BuzzerOn(std::int32_t port);
std::int32_t AR_BuzzerOff(std::int32_t port);
std::int32_t AR_ClosePort(std::int32_t port);

// Calls the linked reader library.
class ArdenoReaderLibrary final : public ReaderLibrarySeam {
public:
    std::int32_t initPort(std::int32_t port, std::int32_t mode) override;
    std::int32_t findCard(std::int32_t port, std::int32_t r1, std::int32_t r2, std::int32_t r3,
                          std::int32_t r4, std::int32_t* length, std::uint8_t* buffer) override;
    std::int32_t buzzerOn(std::int32_t port) override;
    std::int32_t buzzerOff(std::int32_t port) override;
    std::int32_t closePort(std::int32_t port) override;
};

// A reader that answers on `answeringPorts`, reports the cards put in front of
// it once each, and records every call with the tick of GetTickCount64() (use
// FakeClock + FakeSleeper to get exact beep timings).
class FakeReaderLibrary final : public ReaderLibrarySeam {
public:
    struct Call {
        std::string function; // "AR_InitPort", "AR_FindCard", "AR_BuzzerOn", ...
        std::int32_t port;
        std::int32_t result;
        qint64 tick;
    };
    // One scripted answer of AR_FindCard.
    struct Find {
        std::int32_t result;
        std::int32_t length;
        std::vector<std::uint8_t> bytes; // copied to the start of the buffer
    };

    std::int32_t initPort(std::int32_t port, std::int32_t mode) override;
    std::int32_t findCard(std::int32_t port, std::int32_t r1, std::int32_t r2, std::int32_t r3,
                          std::int32_t r4, std::int32_t* length, std::uint8_t* buffer) override;
    std::int32_t buzzerOn(std::int32_t port) override;
    std::int32_t buzzerOff(std::int32_t port) override;
    std::int32_t closePort(std::int32_t port) override;

    // Queues a card as the library reports it: length 7, identifier in bytes 3..6.
    void presentCard(std::array<std::uint8_t, 4> id);
    // Same from 8 hexadecimal digits ("04A1B2C3"); returns false for anything else.
    bool presentCard(const QString& hex);
    // Queues any answer, e.g. a failure code or a length other than 7.
    void queueFind(Find answer) { finds.push_back(std::move(answer)); }

    std::set<std::int32_t> answeringPorts{0, 100};
    std::set<std::int32_t> openPorts;
    std::deque<Find> finds; // empty: AR_FindCard answers 1 (no card), length 0
    std::vector<Call> calls;

    // Names of the calls in order, e.g. {"AR_InitPort", "AR_BuzzerOn", ...}.
    std::vector<std::string> functions() const;
    // Milliseconds between consecutive buzzer calls from the first one on:
    // on 50, off 50, on 50, off 50, on 50, off gives {50, 50, 50, 50, 50}.
    std::vector<qint64> beepPattern() const;
    void clearCalls() { calls.clear(); }

private:
    std::int32_t record(const char* function, std::int32_t port, std::int32_t result);
};

} // namespace platform
