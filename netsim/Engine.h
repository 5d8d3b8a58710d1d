// The simulator's decisions: a deciphered request in, a reply plaintext out,
// with the store as the memory of every approval. No networking here.
#pragma once

#include "Store.h"

#include "Records.h"

#include <string>
#include <vector>

namespace netsim {

struct Outcome {
    bool malformed = false; // the connection is closed without a reply
    std::string reply;      // CP949 plaintext to encipher
    std::string summary;    // one line for the log
};

class Engine {
public:
    explicit Engine(Store& store, core::Clock clock = core::SystemClock);

    // Decides a batch of requests inside one store transaction and commits it
    // before returning, so every reply handed back is already durable. When
    // the store fails (or a decision throws), nothing of the batch is kept and
    // every request gets the store-failure code.
    std::vector<Outcome> handleBatch(const std::vector<std::string>& plaintexts);

    // One request, in its own transaction.
    Outcome handle(const std::string& plaintext);

private:
    Outcome decide(const std::string& plaintext);
    Outcome init(std::u16string_view text);
    Outcome transaction(const std::string& plaintext, std::u16string_view text);
    Outcome cardInfo(std::u16string_view text);
    static Outcome storeFailure(const std::string& plaintext, const std::string& why);

    Store& store_;
    core::Clock clock_;
};

} // namespace netsim
