// The simulator's store: one SQLite database file holding the centres, the
// children's cards with their therapy items, and every approval. Texts are
// UTF-8 here; they become CP949 only on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace netsim {

struct ChangeReason {
    std::string code; // two characters
    std::string text;
};

struct Centre {
    std::string bizNo; // business registration number, ten digits
    std::string password;
    std::string centreNo; // the merchant number the terminal sends with every transaction
    std::string name;
    std::string owner;
    std::string phone;
    std::string address;
    bool manualEntry = false;
    std::string notice;
    std::vector<ChangeReason> reasons;
};

struct TherapyItem {
    std::string code; // three characters; the third is the kind, 'A' or 'S'
    std::string name;
    std::int64_t price = 0;
    std::string teacherCode;
    std::string teacherName;
};

struct Card {
    std::string number; // 16 digits
    std::string uid;    // 8 upper-case hexadecimal digits of the contactless chip
    std::string student;
    std::string school;
    std::int64_t afterSchoolSupport = 0; // monthly support, won
    std::int64_t therapySupport = 0;
    std::vector<TherapyItem> items;

    std::int64_t support(char kind) const {
        return kind == 'A' ? afterSchoolSupport : therapySupport;
    }
};

struct Balance {
    std::int64_t support = 0;
    std::int64_t used = 0;
    std::int64_t remaining = 0;
};

enum class ApprovalState { Approved, Cancelled };

struct Approval {
    std::string number; // 12 characters
    std::string date;   // YYYYMMDD
    std::string time;   // hhmmss
    std::string cardNo; // 16 digits
    std::int64_t amount = 0;
    std::string centreNo;
    char kind = 'A';
    std::string therapyCode;
    std::string teacherName;
    ApprovalState state = ApprovalState::Approved;
    std::string cancelNumber; // number given to the cancellation, once cancelled
    std::string requestKey;   // identifies the request it answered (automatic cancellation)
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not thread-safe: the server uses it from its event loop only.
class Store {
public:
    // Opens (creating and seeding with the demo data when new) the database file.
    // Throws StoreError when the file cannot be opened or is not ours.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<Centre> centreByBizNo(const std::string& bizNo);
    std::optional<Centre> centreByNo(const std::string& centreNo);
    // By the 16-digit number or the contactless identifier (any letter case).
    std::optional<Card> cardById(const std::string& id);

    // Support, used and remaining amount of one kind in the month "YYYYMM".
    Balance balance(const Card& card, char kind, const std::string& month);

    // Approvals and cancellations run inside one transaction each batch; the
    // reply is sent only after commit() returned.
    void begin();
    void commit();
    void rollback();

    // A fresh 12-character number "yymmdd" + six digits, unique in the store.
    std::string nextApprovalNumber(const std::string& date);
    void insertApproval(const Approval& a);
    std::optional<Approval> approvalByNumber(const std::string& number);
    // The latest approval (either state) answering the request with this key.
    std::optional<Approval> approvalByRequestKey(const std::string& key);
    // Cancels a standing approval and gives its amount back to its month.
    void markCancelled(const Approval& a, const std::string& cancelNumber, const std::string& when);

    // Every therapy item the network knows, one per code (the login reply lists them).
    std::vector<TherapyItem> catalogue();

    std::int64_t countApprovals(ApprovalState state);
    bool hasApproval(const std::string& number);

private:
    sqlite3_stmt* prepare(const char* sql);
    void exec(const char* sql);
    void createSchema();
    void seed();
    std::optional<Approval> readApproval(sqlite3_stmt* st);
    void addUsage(const Approval& a, std::int64_t amount);
    [[noreturn]] void fail(const char* what);

    sqlite3* db_ = nullptr;
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

} // namespace netsim
