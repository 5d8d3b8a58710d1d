// Misbehaviour on demand, so the terminal's timeouts, automatic cancellation
// and frame reassembly can be exercised against a real peer.
#pragma once

#include <optional>
#include <string>

namespace netsim {

enum class FaultMode {
    None,    // answer normally
    NoReply, // decide and commit, then keep the connection open and never answer
    Delay,   // decide and commit, answer after `delayMs`
    Split,   // decide and commit, send the reply frame in `pieces` parts, `pauseMs` apart
    Garbage, // decide and commit, answer with a frame whose text cannot be deciphered
    Close,   // decide and commit, close the connection without answering
    Refuse,  // stop listening: connection attempts are refused
};

struct Fault {
    FaultMode mode = FaultMode::None;
    int delayMs = 0;
    int pieces = 0;
    int pauseMs = 0;

    bool operator==(const Fault&) const = default;
};

// Parses "none", "noreply", "delay MS", "split PIECES PAUSE_MS", "garbage",
// "close", "refuse" (words separated by blanks). Gives nothing and sets
// `error` for anything else.
std::optional<Fault> ParseFault(const std::string& text, std::string& error);
// The same words back.
std::string FaultText(const Fault& fault);

// The fault in force: a standing one, optionally overridden for the next few requests.
class FaultPlan {
public:
    void setStanding(const Fault& f) {
        standing_ = f;
        nextCount_ = 0;
    }
    // `count` requests get `f`; then the standing fault applies again. Refuse
    // cannot be counted (refused attempts never reach the server).
    bool setNext(int count, const Fault& f);
    // The fault for the request being answered now; counts a "next" one down.
    Fault take();
    // Whether the listening socket should be closed.
    bool refusing() const { return standing_.mode == FaultMode::Refuse; }
    std::string describe() const;

private:
    Fault standing_;
    Fault next_;
    int nextCount_ = 0;
};

// The run-time control protocol: one command per line, one answer line each
// ("OK ..." or "ERR ..."). Applies the command to `plan` and says whether the
// server should stop.
struct ControlResult {
    std::string answer;
    bool quit = false;
    bool faultChanged = false;
};
ControlResult ApplyControl(const std::string& line, FaultPlan& plan, const std::string& stats);

} // namespace netsim
