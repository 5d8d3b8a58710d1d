#include "Store.h"

#include "DemoData.h"

#include <cctype>
#include <cstdio>
#include <sqlite3.h>

namespace netsim {

namespace {

constexpr int kSchemaVersion = 1;

// Owns one prepared statement; resets it on scope exit so the next user
// starts clean even when a step threw.
class Bound {
public:
    // Bound does not own the statement; finalizing stays with Cache::all.
    explicit Bound(sqlite3_stmt* st) : st_(st) {}
    ~Bound() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as std::string(1, kind)
    // can be bound safely.
    Bound& text(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Bound& integer(int i, std::int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    sqlite3_stmt* get() const { return st_; }

private:
    sqlite3_stmt* st_;
};

// SQL NULL comes back as an empty string. The byte count is used so the text is not cut short at
// an embedded zero byte.
std::string col(sqlite3_stmt* st, int i) {
    const unsigned char* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
}

// Byte-wise std::toupper, used so that a uid given in lower case still matches.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// all lists every statement that prepare() made, for finalizing in the destructor or after a
// failed constructor; the named fields point into it.
struct Store::Cache {
    std::vector<sqlite3_stmt*> all;
    sqlite3_stmt* centreByBiz = nullptr;
    sqlite3_stmt* centreByNo = nullptr;
    sqlite3_stmt* reasons = nullptr;
    sqlite3_stmt* cardById = nullptr;
    sqlite3_stmt* items = nullptr;
    sqlite3_stmt* used = nullptr;
    sqlite3_stmt* usageAdd = nullptr;
    sqlite3_stmt* seqUpsert = nullptr;
    sqlite3_stmt* insertApproval = nullptr;
    sqlite3_stmt* approvalByNo = nullptr;
    sqlite3_stmt* approvalByKey = nullptr;
    sqlite3_stmt* markCancelled = nullptr;
    sqlite3_stmt* countState = nullptr;
    sqlite3_stmt* catalogue = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
};

Store::Store(const std::string& path) : cache_(std::make_unique<Cache>()) {
    // NOMUTEX leaves SQLite's per-connection locking off, so this Store must not be used from two
    // threads at once.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open database " + path + ": " + msg);
    }
    try {
        // Waits up to five seconds on a lock held by another connection before a step fails as
        // busy.
        sqlite3_busy_timeout(db_, 5000);
        // WAL with FULL sync: a committed approval survives a crash of the
        // process and of the machine.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        createSchema();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the statements and the
        // handle are released here.
        for (sqlite3_stmt* st : cache_->all)
            sqlite3_finalize(st);
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Store::~Store() {
    for (sqlite3_stmt* st : cache_->all)
        sqlite3_finalize(st);
    if (db_)
        sqlite3_close(db_);
}

// Reads sqlite3_errmsg, so it must run straight after the failing call, before another call
// replaces the message.
void Store::fail(const char* what) {
    throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw StoreError(std::string("sql failed: ") + msg);
    }
}

sqlite3_stmt* Store::prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    // SQLITE_PREPARE_PERSISTENT marks the statement as long-lived. It is added to Cache::all only
    // when preparation succeeds.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        fail("prepare");
    cache_->all.push_back(st);
    return st;
}

void Store::createSchema() {
    sqlite3_stmt* ver = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &ver, nullptr) != SQLITE_OK)
        fail("user_version");
    // A step that yields no row leaves version at -1, which is below kSchemaVersion and so leads
    // to creating the schema.
    int version = sqlite3_step(ver) == SQLITE_ROW ? sqlite3_column_int(ver, 0) : -1;
    sqlite3_finalize(ver);
    if (version > kSchemaVersion)
        throw StoreError("database was written by a newer simulator (schema " +
                         std::to_string(version) + ")");

    if (version < kSchemaVersion) {
        // BEGIN IMMEDIATE takes the write lock first. IF NOT EXISTS and INSERT OR IGNORE make a
        // rerun over existing tables and rows harmless.
        exec("BEGIN IMMEDIATE");
        try {
            exec(R"sql(
CREATE TABLE IF NOT EXISTS centre (
  centre_no TEXT PRIMARY KEY,
  biz_no TEXT NOT NULL UNIQUE,
  password TEXT NOT NULL,
  name TEXT NOT NULL,
  owner TEXT NOT NULL,
  phone TEXT NOT NULL,
  address TEXT NOT NULL,
  manual_entry INTEGER NOT NULL,
  notice TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS change_reason (
  centre_no TEXT NOT NULL REFERENCES centre(centre_no),
  code TEXT NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY (centre_no, code));
CREATE TABLE IF NOT EXISTS card (
  card_no TEXT PRIMARY KEY,
  uid TEXT NOT NULL UNIQUE,
  student TEXT NOT NULL,
  school TEXT NOT NULL,
  after_school_support INTEGER NOT NULL,
  therapy_support INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS therapy_item (
  card_no TEXT NOT NULL REFERENCES card(card_no),
  seq INTEGER NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  price INTEGER NOT NULL,
  teacher_code TEXT NOT NULL,
  teacher_name TEXT NOT NULL,
  PRIMARY KEY (card_no, seq));
CREATE TABLE IF NOT EXISTS approval (
  approval_no TEXT PRIMARY KEY,
  date TEXT NOT NULL,
  time TEXT NOT NULL,
  card_no TEXT NOT NULL REFERENCES card(card_no),
  amount INTEGER NOT NULL,
  centre_no TEXT NOT NULL REFERENCES centre(centre_no),
  kind TEXT NOT NULL,
  therapy_code TEXT NOT NULL,
  teacher_name TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('approved', 'cancelled')),
  cancel_no TEXT,
  cancelled_at TEXT,
  request_key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS monthly_usage (
  card_no TEXT NOT NULL REFERENCES card(card_no),
  kind TEXT NOT NULL,
  month TEXT NOT NULL,
  used INTEGER NOT NULL,
  PRIMARY KEY (card_no, kind, month));
CREATE INDEX IF NOT EXISTS approval_request ON approval (request_key);
CREATE TABLE IF NOT EXISTS approval_seq (
  day TEXT PRIMARY KEY,
  last INTEGER NOT NULL);
)sql");
            seed();
            exec("PRAGMA user_version=1");
            exec("COMMIT");
        } catch (...) {
            // Undoes the tables, seed rows and version bump together, so a failed first open
            // leaves the version behind and the next open tries again.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    Cache& c = *cache_;
    c.centreByBiz = prepare("SELECT centre_no, biz_no, password, name, owner, phone, address, "
                            "manual_entry, notice FROM centre WHERE biz_no = ?1");
    c.centreByNo = prepare("SELECT centre_no, biz_no, password, name, owner, phone, address, "
                           "manual_entry, notice FROM centre WHERE centre_no = ?1");
    c.reasons = prepare("SELECT code, text FROM change_reason WHERE centre_no = ?1 ORDER BY code");
    // ?1 matches the card number as given and ?2 the upper-cased uid, so one id parameter serves
    // both.
    c.cardById = prepare("SELECT card_no, uid, student, school, after_school_support, "
                         "therapy_support FROM card WHERE card_no = ?1 OR uid = ?2");
    c.items = prepare("SELECT code, name, price, teacher_code, teacher_name FROM therapy_item "
                      "WHERE card_no = ?1 ORDER BY seq");
    c.used = prepare("SELECT used FROM monthly_usage WHERE card_no = ?1 AND kind = ?2 AND "
                     "month = ?3");
    c.usageAdd = prepare("INSERT INTO monthly_usage (card_no, kind, month, used) VALUES (?1, ?2, "
                         "?3, ?4) ON CONFLICT(card_no, kind, month) DO UPDATE SET used = used + "
                         "excluded.used");
    // The first approval of a day inserts 1, each later one raises last by 1, and RETURNING hands
    // back the new value.
    c.seqUpsert = prepare("INSERT INTO approval_seq (day, last) VALUES (?1, 1) ON CONFLICT(day) "
                          "DO UPDATE SET last = last + 1 RETURNING last");
    c.insertApproval = prepare(
        "INSERT INTO approval (approval_no, date, time, card_no, amount, centre_no, kind, "
        "therapy_code, teacher_name, state, request_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11)");
    const char* approvalCols = "SELECT approval_no, date, time, card_no, amount, centre_no, kind, "
                               "therapy_code, teacher_name, state, COALESCE(cancel_no, ''), "
                               "request_key FROM approval ";
    c.approvalByNo = prepare((std::string(approvalCols) + "WHERE approval_no = ?1").c_str());
    // request_key is indexed but not unique, so the newest approval with that key, by rowid, is
    // the one returned.
    c.approvalByKey = prepare(
        (std::string(approvalCols) + "WHERE request_key = ?1 ORDER BY rowid DESC LIMIT 1").c_str());
    // The state test makes a second cancel of the same approval change no row, and markCancelled
    // relies on that.
    c.markCancelled = prepare("UPDATE approval SET state = 'cancelled', cancel_no = ?2, "
                              "cancelled_at = ?3 WHERE approval_no = ?1 AND state = 'approved'");
    // Returns one row per code across all cards. Each MIN is taken per column, so when rows
    // differ, the name, price and teacher may come from different items.
    c.catalogue = prepare("SELECT code, MIN(name), MIN(price), MIN(teacher_code), "
                          "MIN(teacher_name) FROM therapy_item GROUP BY code ORDER BY code");
    c.countState = prepare("SELECT COUNT(*) FROM approval WHERE state = ?1");
    // IMMEDIATE takes the write lock at begin, so later writes in the transaction do not meet a
    // busy lock halfway through.
    c.begin = prepare("BEGIN IMMEDIATE");
    c.commit = prepare("COMMIT");
    c.rollback = prepare("ROLLBACK");
}

void Store::seed() {
    // Seeds one centre and its reasons; INSERT OR IGNORE leaves existing rows with the same keys
    // untouched.
    auto insertCentre = [this](const Centre& c) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "INSERT OR IGNORE INTO centre VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                               "?8, ?9)",
                               -1, &st, nullptr) != SQLITE_OK)
            fail("seed centre");
        {
            Bound b(st);
            b.text(1, c.centreNo).text(2, c.bizNo).text(3, c.password).text(4, c.name);
            b.text(5, c.owner).text(6, c.phone).text(7, c.address);
            b.integer(8, c.manualEntry ? 1 : 0).text(9, c.notice);
            if (sqlite3_step(st) != SQLITE_DONE) {
                sqlite3_finalize(st);
                fail("seed centre");
            }
        }
        sqlite3_finalize(st);
        for (const ChangeReason& r : c.reasons) {
            if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO change_reason VALUES (?1, ?2, ?3)",
                                   -1, &st, nullptr) != SQLITE_OK)
                fail("seed reason");
            {
                Bound b(st);
                b.text(1, c.centreNo).text(2, r.code).text(3, r.text);
                sqlite3_step(st);
            }
            sqlite3_finalize(st);
        }
    };
    insertCentre(DemoCentre());
    insertCentre(DemoOtherCentre());

    for (const Card& card : DemoCards()) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO card VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               -1, &st, nullptr) != SQLITE_OK)
            fail("seed card");
        {
            Bound b(st);
            b.text(1, card.number).text(2, card.uid).text(3, card.student).text(4, card.school);
            b.integer(5, card.afterSchoolSupport).integer(6, card.therapySupport);
            if (sqlite3_step(st) != SQLITE_DONE) {
                sqlite3_finalize(st);
                fail("seed card");
            }
        }
        sqlite3_finalize(st);
        // seq numbers the items 1, 2, 3 in the order given, and the items query returns them in
        // that order.
        int seq = 0;
        for (const TherapyItem& it : card.items) {
            if (sqlite3_prepare_v2(db_,
                                   "INSERT OR IGNORE INTO therapy_item VALUES (?1, ?2, ?3, ?4, "
                                   "?5, ?6, ?7)",
                                   -1, &st, nullptr) != SQLITE_OK)
                fail("seed item");
            {
                Bound b(st);
                b.text(1, card.number).integer(2, ++seq).text(3, it.code).text(4, it.name);
                b.integer(5, it.price).text(6, it.teacherCode).text(7, it.teacherName);
                sqlite3_step(st);
            }
            sqlite3_finalize(st);
        }
    }
}

// Only the centre number is read here; centreByNo loads the full row and its change reasons.
std::optional<Centre> Store::centreByBizNo(const std::string& bizNo) {
    Bound b(cache_->centreByBiz);
    b.text(1, bizNo);
    int rc = sqlite3_step(b.get());
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        fail("centre");
    Centre c;
    c.centreNo = col(b.get(), 0);
    return centreByNo(c.centreNo);
}

std::optional<Centre> Store::centreByNo(const std::string& centreNo) {
    Centre c;
    {
        Bound b(cache_->centreByNo);
        b.text(1, centreNo);
        int rc = sqlite3_step(b.get());
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW)
            fail("centre");
        sqlite3_stmt* st = b.get();
        c.centreNo = col(st, 0);
        c.bizNo = col(st, 1);
        c.password = col(st, 2);
        c.name = col(st, 3);
        c.owner = col(st, 4);
        c.phone = col(st, 5);
        c.address = col(st, 6);
        c.manualEntry = sqlite3_column_int(st, 7) != 0;
        c.notice = col(st, 8);
    }
    Bound b(cache_->reasons);
    b.text(1, c.centreNo);
    int rc;
    // Reasons come back ordered by code; a centre with none gets an empty list.
    while ((rc = sqlite3_step(b.get())) == SQLITE_ROW)
        c.reasons.push_back({col(b.get(), 0), col(b.get(), 1)});
    if (rc != SQLITE_DONE)
        fail("change reasons");
    return c;
}

std::optional<Card> Store::cardById(const std::string& id) {
    Card c;
    {
        Bound b(cache_->cardById);
        b.text(1, id).text(2, upper(id));
        int rc = sqlite3_step(b.get());
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW)
            fail("card");
        sqlite3_stmt* st = b.get();
        c.number = col(st, 0);
        c.uid = col(st, 1);
        c.student = col(st, 2);
        c.school = col(st, 3);
        c.afterSchoolSupport = sqlite3_column_int64(st, 4);
        c.therapySupport = sqlite3_column_int64(st, 5);
    }
    Bound b(cache_->items);
    b.text(1, c.number);
    int rc;
    while ((rc = sqlite3_step(b.get())) == SQLITE_ROW) {
        sqlite3_stmt* st = b.get();
        c.items.push_back(
            {col(st, 0), col(st, 1), sqlite3_column_int64(st, 2), col(st, 3), col(st, 4)});
    }
    if (rc != SQLITE_DONE)
        fail("therapy items");
    return c;
}

// A missing usage row for the month counts as 0 used. Example: support 100000 and used 30000 give
// remaining 70000. `month` must have the six-character form that addUsage keys by.
Balance Store::balance(const Card& card, char kind, const std::string& month) {
    Bound b(cache_->used);
    b.text(1, card.number).text(2, std::string(1, kind)).text(3, month);
    int rc = sqlite3_step(b.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail("balance");
    Balance bal;
    bal.support = card.support(kind);
    bal.used = rc == SQLITE_ROW ? sqlite3_column_int64(b.get(), 0) : 0;
    bal.remaining = bal.support - bal.used;
    return bal;
}

void Store::addUsage(const Approval& a, std::int64_t amount) {
    // The month's usage is kept beside the approvals, in the same transaction,
    // so a balance costs one row however many approvals a card has.
    Bound b(cache_->usageAdd);
    // The month key is the first six characters of the approval's own date, so a cancellation
    // lowers the month the approval was made in, whatever day it is cancelled. The upsert creates
    // the row with `amount` or adds `amount` to the existing row, and a negative amount subtracts.
    b.text(1, a.cardNo)
        .text(2, std::string(1, a.kind))
        .text(3, a.date.substr(0, 6))
        .integer(4, amount);
    if (sqlite3_step(b.get()) != SQLITE_DONE)
        fail("monthly usage");
}

void Store::begin() {
    Bound b(cache_->begin);
    if (sqlite3_step(b.get()) != SQLITE_DONE)
        fail("begin");
}

void Store::commit() {
    Bound b(cache_->commit);
    if (sqlite3_step(b.get()) != SQLITE_DONE)
        fail("commit");
}

void Store::rollback() {
    // The step result is not checked and fail is not called, so rollback can run in an error path
    // without throwing again.
    if (sqlite3_get_autocommit(db_))
        return; // nothing open (a failed COMMIT may already have rolled back)
    Bound b(cache_->rollback);
    sqlite3_step(b.get());
}

std::string Store::nextApprovalNumber(const std::string& date) {
    // date is YYYYMMDD; the number is yymmdd and a six-digit sequence of that day.
    std::string day = date.size() >= 8 ? date.substr(2, 6) : date;
    Bound b(cache_->seqUpsert);
    b.text(1, day);
    if (sqlite3_step(b.get()) != SQLITE_ROW)
        fail("approval sequence");
    std::int64_t n = sqlite3_column_int64(b.get(), 0);
    // Stepping past the RETURNING row lets the statement run to completion before Bound resets it.
    if (sqlite3_step(b.get()) != SQLITE_DONE)
        fail("approval sequence");
    // The millionth approval of a day throws instead of producing a seven-digit sequence.
    if (n > 999999)
        throw StoreError("approval numbers of day " + day + " exhausted");
    std::string seq = std::to_string(n);
    return day + std::string(6 - seq.size(), '0') + seq;
}

void Store::insertApproval(const Approval& a) {
    Bound b(cache_->insertApproval);
    b.text(1, a.number).text(2, a.date).text(3, a.time).text(4, a.cardNo).integer(5, a.amount);
    b.text(6, a.centreNo).text(7, std::string(1, a.kind)).text(8, a.therapyCode);
    b.text(9, a.teacherName);
    b.text(10, a.state == ApprovalState::Approved ? "approved" : "cancelled");
    b.text(11, a.requestKey);
    if (sqlite3_step(b.get()) != SQLITE_DONE)
        fail("insert approval");
    // Only an approval stored as Approved adds its amount to the month's usage.
    if (a.state == ApprovalState::Approved)
        addUsage(a, a.amount);
}

std::optional<Approval> Store::readApproval(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        fail("approval");
    Approval a;
    a.number = col(st, 0);
    a.date = col(st, 1);
    a.time = col(st, 2);
    a.cardNo = col(st, 3);
    a.amount = sqlite3_column_int64(st, 4);
    a.centreNo = col(st, 5);
    std::string kind = col(st, 6);
    // An empty kind reads as 'A', and any state other than "approved" reads as Cancelled. A NULL
    // cancel_no arrives as '' through COALESCE.
    a.kind = kind.empty() ? 'A' : kind[0];
    a.therapyCode = col(st, 7);
    a.teacherName = col(st, 8);
    a.state = col(st, 9) == "approved" ? ApprovalState::Approved : ApprovalState::Cancelled;
    a.cancelNumber = col(st, 10);
    a.requestKey = col(st, 11);
    return a;
}

std::optional<Approval> Store::approvalByNumber(const std::string& number) {
    Bound b(cache_->approvalByNo);
    b.text(1, number);
    return readApproval(b.get());
}

std::optional<Approval> Store::approvalByRequestKey(const std::string& key) {
    Bound b(cache_->approvalByKey);
    b.text(1, key);
    return readApproval(b.get());
}

void Store::markCancelled(const Approval& a, const std::string& cancelNumber,
                          const std::string& when) {
    {
        Bound b(cache_->markCancelled);
        b.text(1, a.number).text(2, cancelNumber).text(3, when);
        if (sqlite3_step(b.get()) != SQLITE_DONE)
            fail("cancel approval");
    }
    // sqlite3_changes still reports the UPDATE after Bound's reset. It is 0 when the approval was
    // missing or already cancelled, so usage is given back at most once.
    if (sqlite3_changes(db_) == 1)
        addUsage(a, -a.amount);
}

std::int64_t Store::countApprovals(ApprovalState state) {
    Bound b(cache_->countState);
    b.text(1, state == ApprovalState::Approved ? "approved" : "cancelled");
    if (sqlite3_step(b.get()) != SQLITE_ROW)
        fail("count");
    return sqlite3_column_int64(b.get(), 0);
}

std::vector<TherapyItem> Store::catalogue() {
    Bound b(cache_->catalogue);
    std::vector<TherapyItem> items;
    int rc;
    while ((rc = sqlite3_step(b.get())) == SQLITE_ROW) {
        sqlite3_stmt* st = b.get();
        items.push_back(
            {col(st, 0), col(st, 1), sqlite3_column_int64(st, 2), col(st, 3), col(st, 4)});
    }
    if (rc != SQLITE_DONE)
        fail("catalogue");
    return items;
}

// Runs the full lookup and keeps only whether a row exists.
bool Store::hasApproval(const std::string& number) {
    return approvalByNumber(number).has_value();
}

} // namespace netsim
