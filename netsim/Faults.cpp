/*
 * Turns fault words and control-port command lines into Fault values and applies them to a
 * FaultPlan. ParseFault and ApplyControl both split text into blank-separated words and hand them
 * to parseWords, which starts at a given word index so "fault MODE ..." and "next COUNT MODE ..."
 * share one grammar. FaultPlan keeps a standing fault plus a counted override, and take() is
 * called once per answered request, spending the override before it falls back to the standing
 * fault. FaultText prints back the words ParseFault accepts, and describe() builds the status text
 * from it.
 */
#include "Faults.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace netsim {

namespace {

// Any run of whitespace separates words, so leading, trailing or doubled blanks never produce
// empty words.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// A non-negative decimal up to `max`.
bool number(const std::string& s, int max, int& out) {
    int v = 0;
    // from_chars accepts an optional minus but no plus sign or spaces. The pointer check rejects
    // trailing text such as "12ms", an out-of-range value sets ec, and a parsed "-5" fails the v <
    // 0 test. `out` is left untouched on any failure.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max)
        return false;
    out = v;
    return true;
}

// Ten minutes, the ceiling for both a delay and a split pause.
constexpr int kMaxMs = 10 * 60 * 1000;

std::optional<Fault> parseWords(const std::vector<std::string>& w, std::size_t from,
                                std::string& error) {
    if (w.size() <= from) {
        error = "fault missing";
        return std::nullopt;
    }
    const std::string& m = w[from];
    // Counts the words after the mode: for "split 3 100" parsed from index 0, args is 2.
    std::size_t args = w.size() - from - 1;
    Fault f;
    // Shared check for the modes that take no arguments, so "close now" fails with "close takes no
    // arguments".
    auto noArgs = [&](FaultMode mode) -> std::optional<Fault> {
        if (args != 0) {
            error = m + " takes no arguments";
            return std::nullopt;
        }
        f.mode = mode;
        return f;
    };
    if (m == "none")
        return noArgs(FaultMode::None);
    if (m == "noreply")
        return noArgs(FaultMode::NoReply);
    if (m == "garbage")
        return noArgs(FaultMode::Garbage);
    if (m == "close")
        return noArgs(FaultMode::Close);
    if (m == "refuse")
        return noArgs(FaultMode::Refuse);
    if (m == "delay") {
        if (args != 1 || !number(w[from + 1], kMaxMs, f.delayMs)) {
            error = "usage: delay MS (0 to 600000)";
            return std::nullopt;
        }
        f.mode = FaultMode::Delay;
        return f;
    }
    if (m == "split") {
        // The piece count is read with a ceiling of 4096 and then held to at least 2, so "split 1
        // 50" is rejected.
        if (args != 2 || !number(w[from + 1], 4096, f.pieces) || f.pieces < 2 ||
            !number(w[from + 2], kMaxMs, f.pauseMs)) {
            error = "usage: split PIECES PAUSE_MS (2 to 4096 pieces)";
            return std::nullopt;
        }
        f.mode = FaultMode::Split;
        return f;
    }
    error = "unknown fault '" + m + "'";
    return std::nullopt;
}

} // namespace

std::optional<Fault> ParseFault(const std::string& text, std::string& error) {
    return parseWords(words(text), 0, error);
}

std::string FaultText(const Fault& f) {
    switch (f.mode) {
    case FaultMode::None:
        return "none";
    case FaultMode::NoReply:
        return "noreply";
    case FaultMode::Delay:
        return "delay " + std::to_string(f.delayMs);
    case FaultMode::Split:
        return "split " + std::to_string(f.pieces) + " " + std::to_string(f.pauseMs);
    case FaultMode::Garbage:
        return "garbage";
    case FaultMode::Close:
        return "close";
    case FaultMode::Refuse:
        return "refuse";
    }
    return "none";
}

// When this returns false, the previous override and its count stay as they were.
bool FaultPlan::setNext(int count, const Fault& f) {
    if (f.mode == FaultMode::Refuse || count < 1)
        return false;
    next_ = f;
    nextCount_ = count;
    return true;
}

Fault FaultPlan::take() {
    // Each call spends one counted request: with nextCount_ at 2, the first two calls return next_
    // and the third returns the standing fault.
    if (nextCount_ > 0) {
        --nextCount_;
        return next_;
    }
    // A refusing server answers the connections it had already accepted.
    return standing_.mode == FaultMode::Refuse ? Fault{} : standing_;
}

std::string FaultPlan::describe() const {
    // Example: a standing none with two delay-500 requests left gives "fault=none next=2:delay
    // 500".
    std::string s = "fault=" + FaultText(standing_);
    if (nextCount_ > 0)
        s += " next=" + std::to_string(nextCount_) + ":" + FaultText(next_);
    return s;
}

ControlResult ApplyControl(const std::string& line, FaultPlan& plan, const std::string& stats) {
    ControlResult r;
    std::vector<std::string> w = words(line);
    if (w.empty()) {
        r.answer = "ERR empty command";
        return r;
    }
    std::string error;
    // ping, status and quit must stand alone. "ping now" matches no branch and is answered as an
    // unknown command 'ping'.
    if (w[0] == "ping" && w.size() == 1) {
        r.answer = "OK pong";
    } else if (w[0] == "status" && w.size() == 1) {
        r.answer = "OK " + plan.describe() + (stats.empty() ? "" : " " + stats);
    } else if (w[0] == "quit" && w.size() == 1) {
        r.answer = "OK bye";
        r.quit = true;
    } else if (w[0] == "fault") {
        if (auto f = parseWords(w, 1, error)) {
            // setStanding also drops any counted override still pending.
            plan.setStanding(*f);
            r.faultChanged = true;
            r.answer = "OK " + plan.describe();
        } else {
            r.answer = "ERR " + error;
        }
    } else if (w[0] == "next") {
        int count = 0;
        // The count must be from 1 to 1000000 and a fault must follow it. parseWords then checks
        // that fault starting from the third word.
        if (w.size() < 3 || !number(w[1], 1000000, count) || count < 1) {
            r.answer = "ERR usage: next COUNT FAULT";
        } else if (auto f = parseWords(w, 2, error)) {
            if (plan.setNext(count, *f))
                r.answer = "OK " + plan.describe();
            else
                r.answer = "ERR refuse cannot be limited to a number of requests";
        } else {
            r.answer = "ERR " + error;
        }
    } else {
        r.answer = "ERR unknown command '" + w[0] + "'";
    }
    return r;
}

} // namespace netsim
