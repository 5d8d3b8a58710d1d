// kestrin-reader: taps cards on the virtual reader and shows what it did.
#include "VirtualReader.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Bad command lines exit with 2, which callers can tell apart from 1 for a message that could not
// be delivered.
constexpr int kUsageError = 2;

// Every usage error prints its problem, if any, and then the full usage text, and returns 2 so
// main can pass it on as the exit code.
int Usage(const char* problem) {
    if (problem)
        std::fprintf(stderr, "kestrin-reader: %s\n", problem);
    std::fprintf(stderr,
                 "usage: kestrin-reader tap <card id>   present a card once (8 hexadecimal "
                 "digits, e.g. 04A1B2C3)\n"
                 "       kestrin-reader remove          take away cards not yet read\n"
                 "       kestrin-reader status          show the reader and its recent events\n"
                 "The reader lives in $KESTRIN_READER, else $KESTRIN_HOME, else "
                 "~/.local/share/kestrin.\n");
    return kUsageError;
}

// Any result other than Sent, including a full queue, prints the reason Send filled in and exits
// with 1; only a delivered datagram prints the confirmation to standard output.
int SendOrExplain(const std::string& folder, std::string_view message, const std::string& done) {
    std::string error;
    if (vreader::Send(folder, message, &error) != vreader::SendResult::Sent) {
        std::fprintf(stderr, "kestrin-reader: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", done.c_str());
    return 0;
}

// Only reads: it probes the socket, lists the ports in the ascending order of the set, and shows
// the last 20 journal lines. An empty port list prints "none", as with KESTRIN_READER_PORTS=none.
int Status(const std::string& folder) {
    std::printf("reader folder: %s\n", folder.c_str());
    std::printf("reader: %s\n", vreader::ReaderIsOpen(folder)
                                    ? "open (a terminal is polling it)"
                                    : "not open (no terminal has opened a port)");
    std::string ports;
    for (std::int32_t port : vreader::AnsweringPorts())
        ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    std::printf("answering ports: %s\n", ports.empty() ? "none" : ports.c_str());
    const auto lines = vreader::JournalTail(folder, 20);
    std::printf("recent events (%s):\n", vreader::JournalPath(folder).c_str());
    if (lines.empty())
        std::printf("  none\n");
    for (const auto& line : lines)
        std::printf("  %s\n", line.c_str());
    return 0;
}

} // namespace

// The folder is worked out once from the environment, before the command is checked, and every
// command after that uses it.
int main(int argc, char** argv) {
    if (argc < 2)
        return Usage("no command given");
    const std::string command = argv[1];
    const std::string folder = vreader::ReaderFolder();
    if (command == "tap") {
        if (argc != 3)
            return Usage("tap takes exactly one card id");
        const auto id = vreader::ParseCardId(argv[2]);
        // The rejected argument is quoted back as given, so "04A1B2" appears exactly as it was
        // typed.
        if (!id) {
            const std::string problem = std::string("not a card id: \"") + argv[2] +
                                        "\" (expected 8 hexadecimal digits, e.g. 04A1B2C3)";
            return Usage(problem.c_str());
        }
        return SendOrExplain(folder, vreader::TapMessage(*id),
                             "tapped " + vreader::FormatCardId(*id));
    }
    if (command == "remove" || command == "status") {
        if (argc != 2)
            return Usage((command + " takes no arguments").c_str());
        return command == "remove"
                   ? SendOrExplain(folder, vreader::kRemoveMessage, "removed cards not yet read")
                   : Status(folder);
    }
    // Help prints the same usage text but succeeds, unlike a usage error.
    if (command == "-h" || command == "--help" || command == "help") {
        Usage(nullptr);
        return 0;
    }
    return Usage(("unknown command \"" + command + "\"").c_str());
}
