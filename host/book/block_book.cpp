/*
 * Keeps the block book in an SQLite database that several processes share. Each BlockBook opens
 * its own WAL connection lazily under m_lock, and opens a fresh one after a fork. Every query runs
 * through a statement that is prepared once per connection and cached in a process-wide map.
 * RecordBlock inserts a record, counts the client's blocks and floods in the escalation window,
 * and upserts a client-wide hold (empty scope) and a domain hold, all in one immediate
 * transaction. Check reads both holds back and keeps the later one. Writes purge ended records and
 * holds at most every kPurgeEvery seconds; Purge does the same on demand.
 */
#include "host/book/block_book.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace book {

namespace {

// records has two indexes: one by client then time for the escalation count, one by time for List
// and purging. holds keys on (client, scope), so a client has at most one row per scope, and
// RecordBlock's upsert extends that row in place.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS records(time INTEGER NOT NULL, client TEXT NOT NULL, site TEXT NOT NULL,"
    " domain TEXT NOT NULL, item TEXT NOT NULL, method TEXT NOT NULL, answer TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_client ON records(client, time);"
    "CREATE INDEX IF NOT EXISTS records_by_time ON records(time);"
    "CREATE TABLE IF NOT EXISTS holds(client TEXT NOT NULL, scope TEXT NOT NULL, until INTEGER NOT NULL,"
    " item TEXT NOT NULL, response TEXT NOT NULL, PRIMARY KEY(client, scope)) WITHOUT ROWID;";

// Check tells the client-wide hold apart by comparing the address of this object, not its text.
const std::string kWholeClient;  // the scope of a hold on all the client's data

// At most this often a process removes what the retention no longer keeps.
constexpr int64_t kPurgeEvery = 3600;

// db is null only when SQLite could not allocate a handle at all, hence the out-of-memory wording;
// what completes the phrase, as in "cannot be read".
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
    throw BookError("the block book cannot be " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The cached statements live with the connection (finalised before it closes).
std::map<sqlite3*, std::map<const char*, sqlite3_stmt*>>& Cache() {
    // The inner map keys on the pointer of the SQL string. A statement is therefore reused when
    // the same pointer comes back: the literals at each call site, or the one upsert pointer
    // RecordBlock uses twice.
    static std::map<sqlite3*, std::map<const char*, sqlite3_stmt*>> cache;
    return cache;
}
// Guards the cache for every BlockBook in the process; each book's m_lock guards only that book.
std::mutex g_cacheLock;

// Returns the cached statement for this connection and SQL pointer, or prepares and caches it. A
// prepare failure throws before anything is cached.
sqlite3_stmt* Prepared(sqlite3* db, const char* sql) {
    std::lock_guard<std::mutex> hold(g_cacheLock);
    auto& forDb = Cache()[db];
    auto it = forDb.find(sql);
    if (it != forDb.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) Fail(db, "read");
    forDb[sql] = stmt;
    return stmt;
}

// Every cached statement is finalised before the close, because sqlite3_close_v2 otherwise defers
// the real close until they are gone. The entry is then dropped, so a later handle at the same
// address starts empty.
void Close(sqlite3* db) {
    {
        std::lock_guard<std::mutex> hold(g_cacheLock);
        for (auto& [sql, stmt] : Cache()[db]) sqlite3_finalize(stmt);
        Cache().erase(db);
    }
    sqlite3_close_v2(db);
}

// Runs one prepared statement to its end (or its first row, when row is given).
struct Step {
    sqlite3* db;
    sqlite3_stmt* stmt;
    // The statement is shared through the cache. Two Steps on the same SQL must therefore not be
    // alive at once, which is why Check's loop makes one per iteration.
    Step(sqlite3* d, const char* sql) : db(d), stmt(Prepared(d, sql)) {}
    // Resetting and unbinding here returns the cached statement to a clean state for the next
    // Step, even when a Fail threw midway.
    ~Step() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    Step& Bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as std::string() or a
        // converted AnswerName may die right after Bind.
        sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Step& Bind(int i, int64_t value) {
        sqlite3_bind_int64(stmt, i, value);
        return *this;
    }
    // True while there is a row.
    bool Next(const char* what) {
        // SQLITE_DONE ends the rows; any other code throws with what, the verb that completes
        // "cannot be".
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) Fail(db, what);
        return false;
    }
    std::string Text(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The length comes from sqlite3_column_bytes, so zero bytes inside the text survive; a
        // NULL column gives an empty string.
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    int64_t Int(int i) const { return sqlite3_column_int64(stmt, i); }
};

// Tries 51 times with 50 pauses of 20 ms (about one second) before throwing. Only BUSY and LOCKED
// are retried; every other error throws at once.
void Exec(sqlite3* db, const char* sql, const char* what) {
    // A new WAL database can refuse at once (the upgrade to a write transaction does not wait
    // for the busy handler): try again a few times.
    for (int attempt = 0;; ++attempt) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt == 50) Fail(db, what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Any name other than the three listed maps to kBlock, matching the default in AnswerName.
Answer AnswerFrom(const std::string& name) {
    if (name == "flood") return Answer::kFlood;
    if (name == "hold") return Answer::kHold;
    if (name == "lockout") return Answer::kLockout;
    return Answer::kBlock;
}

// A transaction that rolls back unless committed.
struct Transaction {
    sqlite3* db;
    bool done = false;
    // BEGIN IMMEDIATE takes the write lock at the start, so no other process can write between
    // RecordBlock's insert, count and upserts. Check passes plain BEGIN because it only reads.
    explicit Transaction(sqlite3* d, const char* begin = "BEGIN IMMEDIATE") : db(d) { Exec(db, begin, "written"); }
    void Commit() {
        Exec(db, "COMMIT", "written");
        done = true;
    }
    ~Transaction() {
        // Runs during exception unwinding as well. The ROLLBACK result is ignored, because a
        // destructor must not throw.
        if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

}  // namespace

// kBlock, and any value outside the four listed, falls through to "block".
const char* AnswerName(Answer _answer) {
    switch (_answer) {
        case Answer::kFlood: return "flood";
        case Answer::kHold: return "hold";
        case Answer::kLockout: return "lockout";
        case Answer::kBlock: break;
    }
    return "block";
}

// Wall-clock seconds, so the value follows changes to the system clock.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Opens nothing: the first call that needs the connection opens or creates the file.
BlockBook::BlockBook(std::string _path, BookSettings _settings) : m_path(std::move(_path)), m_settings(_settings) {}

// The temporary book creates the file, sets WAL mode and creates the schema, then closes it in its
// destructor. The lock is taken only because Connection requires it.
void BlockBook::Prepare(const std::string& _path) {
    BlockBook book(_path, {});
    std::lock_guard<std::mutex> hold(book.m_lock);
    book.Connection();
}

BlockBook::~BlockBook() {
    // A connection inherited over a fork is the parent's: left alone.
    if (m_db && m_pid == static_cast<long>(getpid())) Close(m_db);
}

void BlockBook::Open() {
    // The file is made private before SQLite first opens it (its -wal and -shm take its mode).
    struct stat info {};
    // lstat does not follow links, so a symlink, even a dangling one, reaches the regular-file
    // check and is refused.
    if (lstat(m_path.c_str(), &info) != 0) {
        if (errno != ENOENT) throw BookError("the block book " + m_path + " cannot be read: " + std::strerror(errno));
        // O_EXCL with O_NOFOLLOW creates only a new file. If another process created it after the
        // lstat, EEXIST is accepted and that file is used.
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            throw BookError("the block book " + m_path + " cannot be created: " + std::strerror(errno));
        if (fd >= 0) close(fd);
    } else if (!S_ISREG(info.st_mode)) {
        throw BookError("the block book " + m_path + " is not a regular file");
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE the file must already exist, which the steps above ensure.
    // NOMUTEX relies on m_lock to serialise each connection's use.
    if (sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // The message lives in the handle, so it is copied before the handle is closed.
        const std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        throw BookError("the block book " + m_path + " cannot be opened: " + reason);
    }
    // Waits up to two seconds for locks held by other processes; Exec's own retry covers the
    // refusals this handler does not.
    sqlite3_busy_timeout(db, 2000);
    try {
        Exec(db, "PRAGMA journal_mode=WAL", "opened");
        Exec(db, "PRAGMA synchronous=NORMAL", "opened");
        Exec(db, kSchema, "opened");
    } catch (...) {
        // On a setup failure the handle and any statements are released and m_db stays null, so
        // the next call tries the whole open again.
        Close(db);
        throw;
    }
    m_db = db;
    // The opener's pid lets Connection and the destructor tell an inherited connection from this
    // process's own.
    m_pid = static_cast<long>(getpid());
}

sqlite3* BlockBook::Connection() {
    // The inherited handle is dropped without being closed, because the parent still uses it.
    if (m_db && m_pid != static_cast<long>(getpid())) m_db = nullptr;  // forked: the child opens its own
    if (!m_db) Open();
    return m_db;
}

// The read transaction makes both point reads see one snapshot. For example, at t+10 a client-wide
// hold to t+30 and a domain hold to t+600 give the domain hold with wholeClient false. On equal
// ends the client-wide hold stays, because the comparison is strict.
std::optional<Hold> BlockBook::Check(const std::string& _client, const std::string& _domain, int64_t _now) {
    std::lock_guard<std::mutex> hold(m_lock);
    sqlite3* db = Connection();
    // Two point reads by the key (the client-wide hold, then the domain's), the longer one wins.
    std::optional<Hold> found;
    Transaction read(db, "BEGIN");
    for (const std::string* scope : {&kWholeClient, &_domain}) {
        // until > now makes a hold lapse at its end second: a 30 s hold started at t answers at
        // t+29 but not at t+30.
        Step step(db, "SELECT until, item, response FROM holds WHERE client = ?1 AND scope = ?2 AND until > ?3");
        step.Bind(1, _client).Bind(2, *scope).Bind(3, _now);
        if (step.Next("read") && (!found || step.Int(0) > found->until))
            found = Hold{scope == &kWholeClient, step.Text(1), step.Text(2), step.Int(0)};
    }
    read.Commit();
    return found;
}

BlockBook::Started BlockBook::RecordBlock(const Entry& _entry, const std::string& _response) {
    std::lock_guard<std::mutex> hold(m_lock);
    sqlite3* db = Connection();
    Started started;
    {
        Transaction transaction(db);
        Step insert(
            db, "INSERT INTO records(time, client, site, domain, item, method, answer) VALUES(?1,?2,?3,?4,?5,?6,?7)");
        insert.Bind(1, _entry.time).Bind(2, _entry.client).Bind(3, _entry.site).Bind(4, _entry.domain);
        insert.Bind(5, _entry.item).Bind(6, _entry.method).Bind(7, std::string(AnswerName(_entry.answer)));
        insert.Next("written");

        // The count runs after the insert, so it includes this block; it counts only rows strictly
        // newer than time minus the window.
        Step count(db, "SELECT count(*) FROM records WHERE client = ?1 AND time > ?2 AND answer IN ('block', 'flood')");
        count.Bind(1, _entry.client).Bind(2, _entry.time - m_settings.escalationWindow.count());
        count.Next("read");
        // The floor of 1 keeps blocksToday at one or more.
        started.blocksToday = static_cast<size_t>(std::max<int64_t>(count.Int(0), 1));

        // clientHold doubled for each earlier block of the window, up to maxClientHold.
        int64_t seconds = m_settings.clientHold.count();
        // Doubling stops once the cap is reached, so large counts cannot overflow. With 30 s and a
        // 3600 s cap, the eighth block doubles seven times to 3840, and the clamp below cuts that
        // to 3600.
        for (size_t i = 1; i < started.blocksToday && seconds < m_settings.maxClientHold.count(); ++i) seconds *= 2;
        seconds = std::min<int64_t>(seconds, m_settings.maxClientHold.count());
        started.clientHold = std::chrono::seconds(seconds);

        // A hold already set keeps the later of the two ends. Its item and response always become
        // this block's, so held requests answer as the newest block did.
        const char* upsert =
            "INSERT INTO holds(client, scope, until, item, response) VALUES(?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT(client, scope) DO UPDATE SET until = max(until, excluded.until), item = excluded.item,"
            " response = excluded.response";
        // A zero clientHold or siteHold sets no hold of that kind; the record is still written.
        if (seconds > 0) {
            Step client(db, upsert);
            client.Bind(1, _entry.client).Bind(2, std::string()).Bind(3, _entry.time + seconds);
            client.Bind(4, _entry.item).Bind(5, _response).Next("written");
        }
        if (m_settings.siteHold.count() > 0) {
            Step site(db, upsert);
            site.Bind(1, _entry.client).Bind(2, _entry.domain).Bind(3, _entry.time + m_settings.siteHold.count());
            site.Bind(4, _entry.item).Bind(5, _response).Next("written");
        }
        transaction.Commit();
    }
    // Purging runs after the commit, as separate autocommit statements outside the block's
    // transaction.
    PurgeIfDue(db, _entry.time);
    return started;
}

// A single autocommitted insert. Held requests are recorded but never start or extend a hold.
void BlockBook::Record(const Entry& _entry) {
    std::lock_guard<std::mutex> hold(m_lock);
    sqlite3* db = Connection();
    Step insert(db,
                "INSERT INTO records(time, client, site, domain, item, method, answer) VALUES(?1,?2,?3,?4,?5,?6,?7)");
    insert.Bind(1, _entry.time).Bind(2, _entry.client).Bind(3, _entry.site).Bind(4, _entry.domain);
    insert.Bind(5, _entry.item).Bind(6, _entry.method).Bind(7, std::string(AnswerName(_entry.answer)));
    insert.Next("written");
    PurgeIfDue(db, _entry.time);
}

// Records past the retention go at most hourly, with a write.
void BlockBook::PurgeIfDue(sqlite3* _db, int64_t _now) {
    // m_lastPurge starts at 0 in each BlockBook, so with epoch times the first write of each
    // object purges.
    if (_now - m_lastPurge < kPurgeEvery) return;
    m_lastPurge = _now;
    Step purge(_db, "DELETE FROM records WHERE time < ?1");
    // Retention is in hours: 24h gives 86400, so rows older than now minus 86400 go.
    purge.Bind(1, _now - static_cast<int64_t>(std::chrono::seconds(m_settings.retention).count()));
    purge.Next("written");
    // Uses <= now, matching Check's until > now: a hold is deleted exactly when it no longer
    // answers.
    Step holds(_db, "DELETE FROM holds WHERE until <= ?1");
    holds.Bind(1, _now).Next("written");
}

std::vector<Entry> BlockBook::List(int64_t _since) {
    std::lock_guard<std::mutex> hold(m_lock);
    Step step(
        Connection(),
        "SELECT time, client, site, domain, item, method, answer FROM records WHERE time >= ?1 ORDER BY time, rowid");
    step.Bind(1, _since);
    std::vector<Entry> entries;
    while (step.Next("read"))
        entries.push_back({step.Int(0), step.Text(1), step.Text(2), step.Text(3), step.Text(4), step.Text(5),
                           AnswerFrom(step.Text(6))});
    return entries;
}

size_t BlockBook::Purge(int64_t _now) {
    std::lock_guard<std::mutex> hold(m_lock);
    sqlite3* db = Connection();
    Transaction transaction(db);
    Step records(db, "DELETE FROM records WHERE time < ?1");
    records.Bind(1, _now - static_cast<int64_t>(std::chrono::seconds(m_settings.retention).count()));
    records.Next("written");
    // Read right after the records delete, before the holds delete changes it, so only removed
    // records are counted.
    const size_t removed = static_cast<size_t>(sqlite3_changes(db));
    Step holds(db, "DELETE FROM holds WHERE until <= ?1");
    holds.Bind(1, _now).Next("written");
    transaction.Commit();
    // Counts as the hourly purge too, so writes within the next hour do not purge again.
    m_lastPurge = _now;
    return removed;
}

}  // namespace book
