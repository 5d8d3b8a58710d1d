// The reader library over the virtual reader, driven the way the terminal and
// the kestrin-reader tool use it.
#include "ArdenoCardDll.h"
#include "VirtualReader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exit code and both output streams of one run of the tool; exitCode is -1 when the tool did not
// exit normally.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The buffer is the full AR_FIND_BUFFER_SIZE, so any write beyond the reported length would stay
// visible in the test.
struct Found {
    std::int32_t result;
    std::int32_t length;
    std::array<std::uint8_t, AR_FIND_BUFFER_SIZE> buffer;
};

// The buffer starts zeroed and length starts at -1, so a test can tell whether AR_FindCard set
// length at all and which bytes it wrote.
Found FindCard(std::int32_t port) {
    Found found{};
    found.length = -1;
    found.result = AR_FindCard(port, 0, 0, 0, 0, &found.length, found.buffer.data());
    return found;
}

// Bytes 3 to 6 of the buffer hold the identifier, after the frame start, type and length bytes.
std::string IdOf(const Found& found) {
    return vreader::FormatCardId(
        {found.buffer[3], found.buffer[4], found.buffer[5], found.buffer[6]});
}

class VirtualReaderTest : public ::testing::Test {
protected:
    // Each test gets its own empty folder through KESTRIN_READER and the default ports, so socket,
    // journal and queued taps never carry over between tests. The 60-character limit keeps the
    // folder plus "/reader.sock" within the socket address size.
    void SetUp() override {
        // Socket addresses are short: fall back to /tmp when TMPDIR is deep.
        std::string base = fs::temp_directory_path().string();
        if (base.size() > 60)
            base = "/tmp";
        std::string pattern = base + "/kvrXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ::setenv("KESTRIN_READER", folder_.c_str(), 1);
        ::unsetenv("KESTRIN_READER_PORTS");
    }
    // Both default ports are closed whether or not a test opened them, so the library holds no
    // open port when the next test starts.
    void TearDown() override {
        AR_ClosePort(0);
        AR_ClosePort(100);
        ::unsetenv("KESTRIN_READER_PORTS");
        fs::remove_all(folder_);
    }

    // Runs the built tool through the shell with every argument in single quotes and both streams
    // redirected into the test folder, then reads them back.
    ToolRun Tool(const std::vector<std::string>& args) {
        std::string command = std::string("'") + KESTRIN_READER_TOOL + "'";
        for (const auto& arg : args)
            command += " '" + arg + "'";
        const fs::path out = folder_ / "tool.out";
        const fs::path err = folder_ / "tool.err";
        command += " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
    }

    // Sends the datagram directly, as the tool would, and fails the test at once if it was not
    // delivered.
    void Tap(const std::string& id) {
        ASSERT_EQ(vreader::Send(folder_, vreader::TapMessage(*vreader::ParseCardId(id)), nullptr),
                  vreader::SendResult::Sent);
    }

    fs::path folder_;
};

// A card must be reported exactly once: nothing before the tap, then the seven frame bytes with
// the id in upper case, nothing beyond them, and nothing on the next poll.
TEST_F(VirtualReaderTest, TappedCardIsReportedOnceWithItsIdentifierBytes) {
    ASSERT_EQ(AR_InitPort(0, 0), 0);
    const Found empty = FindCard(0);
    EXPECT_EQ(empty.result, AR_NO_CARD);
    EXPECT_EQ(empty.length, 0);

    const ToolRun tap = Tool({"tap", "04a1b2c3"});
    ASSERT_EQ(tap.exitCode, 0) << tap.err;
    EXPECT_EQ(tap.out, "tapped 04A1B2C3\n");

    const Found card = FindCard(0);
    ASSERT_EQ(card.result, AR_OK);
    ASSERT_EQ(card.length, AR_CARD_LENGTH);
    EXPECT_EQ(IdOf(card), "04A1B2C3");
    // The buffer started zeroed, so any non-zero byte past AR_CARD_LENGTH was written by
    // AR_FindCard.
    for (std::size_t i = AR_CARD_LENGTH; i < card.buffer.size(); ++i)
        ASSERT_EQ(card.buffer[i], 0) << "byte " << i << " written beyond the reported length";

    const Found again = FindCard(0);
    EXPECT_EQ(again.result, AR_NO_CARD);
    EXPECT_EQ(again.length, 0);
}

// Every call on a never-opened port is refused, and the tool cannot tap while no port is open
// because no socket exists.
TEST_F(VirtualReaderTest, ClosedPortsRefuseAndTapsReachNobody) {
    EXPECT_EQ(FindCard(0).result, AR_ERR_PORT_CLOSED);
    EXPECT_EQ(FindCard(0).length, 0);
    EXPECT_EQ(AR_BuzzerOn(0), AR_ERR_PORT_CLOSED);
    EXPECT_EQ(AR_ClosePort(0), AR_ERR_PORT_CLOSED);

    const ToolRun early = Tool({"tap", "11223344"});
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_NE(early.err.find("no terminal has the virtual reader open"), std::string::npos)
        << early.err;

    ASSERT_EQ(AR_InitPort(0, 0), 0);
    Tap("11223344");
    // Closing the last open port removes the socket file; the card tapped before it is not read
    // after reopening.
    EXPECT_EQ(AR_ClosePort(0), AR_OK);
    EXPECT_FALSE(fs::exists(folder_ / "reader.sock"));
    // A card tapped before the close is gone with the port.
    ASSERT_EQ(AR_InitPort(0, 0), 0);
    EXPECT_EQ(FindCard(0).result, AR_NO_CARD);

    // Length starts non-zero to show that even a null buffer resets it to 0.
    std::int32_t length = 5;
    EXPECT_EQ(AR_FindCard(0, 0, 0, 0, 0, &length, nullptr), AR_ERR_ARGUMENT);
    EXPECT_EQ(length, 0);
}

// Each case sets or clears KESTRIN_READER_PORTS and checks whether the port opens, i.e. whether
// AR_InitPort returns the port itself. " 0 , 7" opens 7 after trimming; "none" and "" leave no
// port answering.
TEST_F(VirtualReaderTest, AnswersOnTheConfiguredPorts) {
    struct Case {
        const char* ports; // nullptr: unset
        std::int32_t port;
        bool opens;
    };
    const Case cases[] = {
        {nullptr, 0, true}, {nullptr, 100, true}, {nullptr, 1, false}, {"100", 0, false},
        {"100", 100, true}, {" 0 , 7", 7, true},  {"none", 0, false},  {"", 100, false},
    };
    for (const Case& c : cases) {
        if (c.ports)
            ::setenv("KESTRIN_READER_PORTS", c.ports, 1);
        else
            ::unsetenv("KESTRIN_READER_PORTS");
        const std::int32_t result = AR_InitPort(c.port, 0);
        EXPECT_EQ(result == c.port, c.opens)
            << "ports " << (c.ports ? c.ports : "(unset)") << " port " << c.port;
        AR_ClosePort(c.port);
    }
    // Failure never equals the port passed, whatever the port.
    for (std::int32_t port : {-1, -2, -3, -4, -5})
        EXPECT_NE(AR_InitPort(port, 0), port);
    EXPECT_NE(AR_InitPort(0, 9), 0) << "reserved mode must be 0";
}

// Both ports share one queue: a card read through port 100 is gone for port 0, and closing port 0
// keeps the socket for port 100.
TEST_F(VirtualReaderTest, BothPortsReachTheOneReader) {
    ASSERT_EQ(AR_InitPort(0, 0), 0);
    ASSERT_EQ(AR_InitPort(100, 0), 100);
    Tap("0A0B0C0D");
    EXPECT_EQ(FindCard(100).result, AR_OK);
    EXPECT_EQ(FindCard(0).result, AR_NO_CARD);
    // Closing one port keeps the reader open on the other.
    EXPECT_EQ(AR_ClosePort(0), AR_OK);
    Tap("0A0B0C0E");
    const Found card = FindCard(100);
    ASSERT_EQ(card.result, AR_OK);
    EXPECT_EQ(IdOf(card), "0A0B0C0E");
}

// Three taps queue in order and the first poll returns the first; remove then drops the unread 2,
// 3 and 4, so the next card read is 5 and then the queue is empty.
TEST_F(VirtualReaderTest, TapsComeOutInOrderAndRemoveDropsUnreadOnes) {
    ASSERT_EQ(AR_InitPort(0, 0), 0);
    for (const char* id : {"00000001", "00000002", "00000003"})
        Tap(id);
    EXPECT_EQ(IdOf(FindCard(0)), "00000001");
    Tap("00000004");
    const ToolRun remove = Tool({"remove"});
    ASSERT_EQ(remove.exitCode, 0) << remove.err;
    Tap("00000005");
    EXPECT_EQ(IdOf(FindCard(0)), "00000005");
    EXPECT_EQ(FindCard(0).result, AR_NO_CARD);
}

// Four threads send 25 taps each while this thread polls. The first id byte names the sender and
// the last byte counts its taps, so buffer[3] and buffer[6] check that each sender's taps come out
// in order. The 30-second deadline keeps the loop from running forever if taps are lost.
TEST_F(VirtualReaderTest, ConcurrentTapsAreAllReportedOnceInEachSendersOrder) {
    ASSERT_EQ(AR_InitPort(0, 0), 0);
    constexpr int kSenders = 4;
    constexpr int kTaps = 25; // well beyond the socket's queue, so senders must wait for polls
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([this, s] {
            for (int n = 0; n < kTaps; ++n) {
                const vreader::CardId id{static_cast<std::uint8_t>(s), 0, 0,
                                         static_cast<std::uint8_t>(n)};
                EXPECT_EQ(vreader::Send(folder_, vreader::TapMessage(id), nullptr),
                          vreader::SendResult::Sent);
            }
        });
    }
    std::array<int, kSenders> next{};
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received < kSenders * kTaps && std::chrono::steady_clock::now() < deadline) {
        const Found card = FindCard(0);
        if (card.result != AR_OK) {
            // A short sleep between empty polls gives the senders, blocked on a full queue, time
            // to get their datagrams in.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int sender = card.buffer[3];
        ASSERT_LT(sender, kSenders);
        EXPECT_EQ(card.buffer[6], next[static_cast<std::size_t>(sender)]++) << "sender " << sender;
        ++received;
    }
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(received, kSenders * kTaps);
    EXPECT_EQ(FindCard(0).result, AR_NO_CARD);
}

// Each library call writes one journal line, while taps sent to the socket write none. The 50 ms
// sleep between the buzzer calls must appear as a tick difference of at least 50.
TEST_F(VirtualReaderTest, BuzzerCallsAreJournalledWithTicksAndShownByStatus) {
    ASSERT_EQ(AR_InitPort(0, 0), 0);
    EXPECT_EQ(AR_BuzzerOn(0), AR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(AR_BuzzerOff(0), AR_OK);

    const auto events = vreader::ReadJournal(folder_.string());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].function, "AR_InitPort");
    EXPECT_EQ(events[1].function, "AR_BuzzerOn");
    EXPECT_EQ(events[2].function, "AR_BuzzerOff");
    EXPECT_EQ(events[2].port, 0);
    EXPECT_EQ(events[2].result, AR_OK);
    EXPECT_EQ(events[2].pid, ::getpid());
    EXPECT_GE(events[2].tick - events[1].tick, 50);

    ASSERT_EQ(AR_InitPort(100, 0), 100);
    Tap("04A1B2C3");
    FindCard(100);
    EXPECT_EQ(AR_BuzzerOn(5), AR_ERR_PORT_CLOSED);
    const auto later = vreader::ReadJournal(folder_.string());
    // Three more calls follow: InitPort on 100, FindCard with the card, and BuzzerOn on port 5,
    // which was never opened; the refused call is journalled too, with its result.
    ASSERT_EQ(later.size(), 6u);
    EXPECT_EQ(later[4].function, "AR_FindCard");
    EXPECT_EQ(later[4].card, "04A1B2C3");
    EXPECT_EQ(later[5].port, 5);
    EXPECT_EQ(later[5].result, AR_ERR_PORT_CLOSED);

    const ToolRun status = Tool({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("reader: open"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("answering ports: 0, 100"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("AR_BuzzerOff result=0"), std::string::npos) << status.out;

    AR_ClosePort(0);
    AR_ClosePort(100);
    // After both ports close, the socket file is gone and status reports the reader as not open.
    EXPECT_NE(Tool({"status"}).out.find("reader: not open"), std::string::npos);
}

// A socket bound by another holder makes InitPort report busy; once that holder closes, its socket
// file stays behind, and the next InitPort must take over the stale file and receive taps.
TEST_F(VirtualReaderTest, StaleSocketIsTakenOverAndALiveOneMakesTheReaderBusy) {
    const std::string path = vreader::SocketPath(folder_.string());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int other = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    EXPECT_EQ(AR_InitPort(0, 0), AR_ERR_BUSY);
    ::close(other); // the holder "died": its socket file stays behind
    EXPECT_EQ(AR_InitPort(0, 0), 0);
    Tap("CAFEBABE");
    EXPECT_EQ(IdOf(FindCard(0)), "CAFEBABE");
}

// Every malformed command line must exit with 2, name its problem and print the usage text.
TEST_F(VirtualReaderTest, ToolExplainsBadInput) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "no command given"},
        {{"tap"}, "tap takes exactly one card id"},
        {{"tap", "04A1B2C3", "05"}, "tap takes exactly one card id"},
        {{"tap", "04A1B2"}, "not a card id: \"04A1B2\""},
        {{"tap", "04A1B2CG"}, "not a card id: \"04A1B2CG\""},
        {{"tap", "0x04A1B2"}, "not a card id"},
        {{"status", "now"}, "status takes no arguments"},
        {{"swipe"}, "unknown command \"swipe\""},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: kestrin-reader"), std::string::npos) << run.err;
    }
}

// Only the exact "tap " plus eight digits and "remove" are accepted; short ids, trailing blanks,
// upper-case "TAP" and words merely starting with "remove" are invalid.
TEST(VirtualReaderChannel, MessagesParseStrictly) {
    EXPECT_EQ(vreader::ParseMessage("tap 04A1B2C3").kind, vreader::Message::Tap);
    EXPECT_EQ(vreader::ParseMessage("remove").kind, vreader::Message::Remove);
    for (const char* bad : {"", "tap", "tap 04A1B2C", "tap 04A1B2C3 ", "TAP 04A1B2C3", "removed"})
        EXPECT_EQ(vreader::ParseMessage(bad).kind, vreader::Message::Invalid) << bad;
}

// A line without port and result, a tick that is not a number, and an empty line are all rejected;
// a full call line gives every field, including the card.
TEST(VirtualReaderChannel, JournalLinesOtherThanCallsAreSkipped) {
    EXPECT_FALSE(
        vreader::ParseJournalLine("2026-01-05T09:00:00.000Z tick=1 pid=2 removed 0 card(s)"));
    EXPECT_FALSE(vreader::ParseJournalLine("tick=x pid=2 port=0 AR_BuzzerOn result=0"));
    EXPECT_FALSE(vreader::ParseJournalLine(""));
    const auto event = vreader::ParseJournalLine(
        "2026-01-05T09:00:00.000Z tick=12 pid=3 port=100 AR_FindCard result=0 card=0A0B0C0D");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tick, 12);
    EXPECT_EQ(event->port, 100);
    EXPECT_EQ(event->function, "AR_FindCard");
    EXPECT_EQ(event->card, "0A0B0C0D");
}

} // namespace
