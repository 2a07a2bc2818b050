// The block book: one record of blocks and holds shared by every c-icap worker of a machine
// (an SQLite database in WAL mode, owned by the service's account), so that a block seen by
// one worker holds the client on all of them.
//
// What it keeps:
//   records  one row per block, flood and held request: time, client (address or account),
//            site (canonical host), registrable domain, item name, method and answer. Never a
//            text, a query, a path or a body. Rows older than the retention are purged.
//   holds    per client: the hold on all its data (scope "") and per registrable domain, each
//            with the time it ends, the item and the answer the block gave (held requests are
//            answered exactly as that block was).
//
// Escalation: a block (or a flood) holds the client's data to its domain for siteHold, and all
// of the client's data for clientHold * 2^(k-1), k being its blocks and floods within the
// escalation window (this one included), at most maxClientHold.
//
// Times are seconds since the epoch, passed in by the caller (tests drive the clock).
// Thread-safe; each process opens its own connection (after a fork, the child opens anew).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace book {

struct BookSettings {
    std::chrono::seconds siteHold{600};         // the domain's cool-down after a block there
    std::chrono::seconds clientHold{30};        // all the client's data after its first block
    std::chrono::seconds maxClientHold{86400};  // the doubling stops here
    std::chrono::seconds escalationWindow{86400};
    std::chrono::hours retention{24 * 30};
};

// What a request got, as the book records it.
enum class Answer { kBlock, kFlood, kHold, kLockout };
const char* AnswerName(Answer _answer);  // "block", "flood", "hold", "lockout"

struct Entry {
    int64_t time = 0;
    std::string client, site, domain, item, method;
    Answer answer = Answer::kBlock;
};

struct Hold {
    bool wholeClient = false;
    std::string item;
    std::string response;  // the answer of the block that started it
    int64_t until = 0;
};

// The book cannot be opened, read or written; what() says which and why (no text).
class BookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BlockBook {
public:
    // The book at _path, opened (created when missing: 0600, WAL) on first use; every call
    // below throws BookError when it cannot be opened, read or written.
    BlockBook(std::string _path, BookSettings _settings);
    // Creates the book at _path when missing and closes it again: a server calls it before it
    // forks its workers, so they never race to create it (a new WAL database can refuse a
    // second creator at once) and none inherits an open connection.
    static void Prepare(const std::string& _path);
    ~BlockBook();
    BlockBook(const BlockBook&) = delete;
    BlockBook& operator=(const BlockBook&) = delete;

    // The hold on _client's data to _domain at _now, the longer one when both apply.
    std::optional<Hold> Check(const std::string& _client, const std::string& _domain, int64_t _now);

    // What a block or flood started.
    struct Started {
        size_t blocksToday = 0;  // within the escalation window, this one included
        std::chrono::seconds clientHold{0};
    };
    // Records the block or flood _entry (its answer kBlock or kFlood) and sets the holds it starts,
    // in one transaction.
    Started RecordBlock(const Entry& _entry, const std::string& _response);
    // Records a held request (answer kHold or kLockout).
    void Record(const Entry& _entry);

    // Records from _since on, oldest first.
    std::vector<Entry> List(int64_t _since);
    // Removes records older than the retention and holds that have ended; returns the records removed.
    size_t Purge(int64_t _now);

    const BookSettings& Settings() const { return m_settings; }
    const std::string& Path() const { return m_path; }

private:
    sqlite3* Connection();  // requires m_lock
    void Open();
    void PurgeIfDue(sqlite3* _db, int64_t _now);  // requires m_lock

    std::string m_path;
    BookSettings m_settings;
    std::mutex m_lock;
    sqlite3* m_db = nullptr;
    long m_pid = 0;  // the process that opened m_db
    int64_t m_lastPurge = 0;
};

// Now, in the book's seconds.
int64_t NowSeconds();

}  // namespace book
