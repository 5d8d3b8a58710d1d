/*
 * Connects the AR_ entry points to the installed reader seam. The free functions forward to the
 * seam, and the real implementation calls the linked library's functions of the same names. The
 * fake simulates a reader with a set of open ports and a queue of scripted card answers. It logs
 * every call with its result and the tick from GetTickCount64, so tests can read back call order
 * and buzzer timing.
 */
#include "ReaderLibrary.h"

#include "Clock.h"

#include <ArdenoCardDll.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform {

// Compilation stops if any code or size copied into the header differs from the library's own.
static_assert(ReaderOk == AR_OK && ReaderNoCard == AR_NO_CARD &&
              ReaderPortClosed == AR_ERR_PORT_CLOSED && ReaderNoReader == AR_ERR_NO_READER &&
              ReaderArgument == AR_ERR_ARGUMENT && ReaderFindBufferSize == AR_FIND_BUFFER_SIZE &&
              ReaderCardLength == AR_CARD_LENGTH);

std::int32_t AR_InitPort(std::int32_t port, std::int32_t mode) {
    return ReaderLibrarySeam::current().initPort(port, mode);
}

std::int32_t AR_FindCard(std::int32_t port, std::int32_t r1, std::int32_t r2, std::int32_t r3,
                         std::int32_t r4, std::int32_t* length, std::uint8_t* buffer) {
    return ReaderLibrarySeam::current().findCard(port, r1, r2, r3, r4, length, buffer);
}

std::int32_t AR_BuzzerOn(std::int32_t port) {
    return ReaderLibrarySeam::current().buzzerOn(port);
}

std::int32_t AR_BuzzerOff(std::int32_t port) {
    return ReaderLibrarySeam::current().buzzerOff(port);
}

std::int32_t AR_ClosePort(std::int32_t port) {
    return ReaderLibrarySeam::current().closePort(port);
}

std::int32_t ArdenoReaderLibrary::initPort(std::int32_t port, std::int32_t mode) {
    // The leading :: selects the library's global function, not the platform wrapper of the same
    // name, which would call back into the seam.
    return ::AR_InitPort(port, mode);
}

std::int32_t ArdenoReaderLibrary::findCard(std::int32_t port, std::int32_t r1, std::int32_t r2,
                                           std::int32_t r3, std::int32_t r4, std::int32_t* length,
                                           std::uint8_t* buffer) {
    return ::AR_FindCard(port, r1, r2, r3, r4, length, buffer);
}

std::int32_t ArdenoReaderLibrary::buzzerOn(std::int32_t port) {
    return ::AR_BuzzerOn(port);
}

std::int32_t ArdenoReaderLibrary::buzzerOff(std::int32_t port) {
    return ::AR_BuzzerOff(port);
}

std::int32_t ArdenoReaderLibrary::closePort(std::int32_t port) {
    return ::AR_ClosePort(port);
}

std::int32_t FakeReaderLibrary::record(const char* function, std::int32_t port,
                                       std::int32_t result) {
    // The tick comes through the clock seam, so under a FakeClock the recorded times are exact.
    calls.push_back({function, port, result, GetTickCount64()});
    return result;
}

std::int32_t FakeReaderLibrary::initPort(std::int32_t port, std::int32_t mode) {
    // A nonzero mode or a port outside answeringPorts fails. A port equal to ReaderNoReader gets
    // ReaderPortClosed instead, so a failure never returns the port number that marks success.
    if (mode != 0 || answeringPorts.count(port) == 0)
        return record("AR_InitPort", port,
                      port == ReaderNoReader ? ReaderPortClosed : ReaderNoReader);
    openPorts.insert(port);
    // Success returns the port itself: port 100 returns 100.
    return record("AR_InitPort", port, port);
}

std::int32_t FakeReaderLibrary::findCard(std::int32_t port, std::int32_t, std::int32_t,
                                         std::int32_t, std::int32_t, std::int32_t* length,
                                         std::uint8_t* buffer) {
    // Null pointers are refused before either is written.
    if (!length || !buffer)
        return record("AR_FindCard", port, ReaderArgument);
    *length = 0;
    // *length is already 0, so every failure below reports length 0.
    if (openPorts.count(port) == 0)
        return record("AR_FindCard", port, ReaderPortClosed);
    if (finds.empty())
        return record("AR_FindCard", port, ReaderNoCard);
    // Each scripted answer is used once, in the order queued.
    Find answer = std::move(finds.front());
    finds.pop_front();
    *length = answer.length;
    // The copy is capped at the 256-byte buffer the caller provides.
    std::memcpy(buffer, answer.bytes.data(),
                std::min<std::size_t>(answer.bytes.size(), ReaderFindBufferSize));
    return record("AR_FindCard", port, answer.result);
}

std::int32_t FakeReaderLibrary::buzzerOn(std::int32_t port) {
    return record("AR_BuzzerOn", port, openPorts.count(port) ? ReaderOk : ReaderPortClosed);
}

std::int32_t FakeReaderLibrary::buzzerOff(std::int32_t port) {
    return record("AR_BuzzerOff", port, openPorts.count(port) ? ReaderOk : ReaderPortClosed);
}

std::int32_t FakeReaderLibrary::closePort(std::int32_t port) {
    // erase returns the number removed, so a second close of the same port gives ReaderPortClosed.
    return record("AR_ClosePort", port, openPorts.erase(port) ? ReaderOk : ReaderPortClosed);
}

void FakeReaderLibrary::presentCard(std::array<std::uint8_t, 4> id) {
    // Three fixed leading bytes, then the identifier in bytes 3..6, with length 7.
    queueFind({ReaderOk, ReaderCardLength, {0x02, 0x41, 4, id[0], id[1], id[2], id[3]}});
}

bool FakeReaderLibrary::presentCard(const QString& hex) {
    if (hex.size() != 8)
        return false;
    std::array<std::uint8_t, 4> id{};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // "04A1B2C3" yields {0x04, 0xA1, 0xB2, 0xC3}. Each character of the pair must also be a
        // hex digit itself, so only plain digit pairs pass.
        const uint value = hex.mid(2 * i, 2).toUInt(&ok, 16);
        if (!ok || !std::isxdigit(hex.at(2 * i).toLatin1()) ||
            !std::isxdigit(hex.at(2 * i + 1).toLatin1()))
            return false;
        id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    presentCard(id);
    return true;
}

std::vector<std::string> FakeReaderLibrary::functions() const {
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call.function);
    return names;
}

// Takes the tick differences between consecutive buzzer calls and skips every other call. Ons at
// 100 and 250 with an off at 150 give {50, 100}. Fewer than two buzzer calls give an empty
// pattern.
std::vector<qint64> FakeReaderLibrary::beepPattern() const {
    std::vector<qint64> pattern;
    qint64 last = -1;
    bool first = true;
    for (const auto& call : calls) {
        if (call.function != "AR_BuzzerOn" && call.function != "AR_BuzzerOff")
            continue;
        if (!first)
            pattern.push_back(call.tick - last);
        first = false;
        last = call.tick;
    }
    return pattern;
}

} // namespace platform
