// What the registry's files share: the store over one SQLite database (registry_store.cpp), its
// change stamp and read cache (registry_cache.cpp), the process's connection, registry
// transactions and table of open keys (registry_keys.cpp), change notifications
// (registry_watch.cpp); the Reg* functions are in registry.cpp. Internal to the POSIX layer.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/pal/posix/events.h"
#include "common/pal/posix/security_internal.h"
#include "common/pal/win32api.h"

namespace pal::posix::registry {

using pal::posix::Bytes;

constexpr int kBusyTimeoutMs = 30000;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// Internal failure: a Win32 error number on its way out of the API function.
struct RegError {
    LONG code;
};

[[noreturn]] inline void Throw(LONG code) { throw RegError{code}; }

LONG FromSqlite(int rc, int sysErrno);

inline std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(pal::U(s)) : std::u16string_view(); }

// UTF-16 as stored: name blobs little-endian, fold blobs big-endian (sortable).
Bytes NameBlob(std::u16string_view name);
Bytes FoldBlob(std::u16string_view name);
std::u16string NameFromBlob(const void* data, int bytes);

// The store this process uses now: ORVEXDAL_REGISTRY, else the default for its account.
std::string StorePath();

// ---- change stamp and read cache ------------------------------------------------------------

// The store's change stamp, mapped shared (see registry_cache.cpp).
class ChangeStamp {
public:
    // The stamp of the store at path: created beside it for a connection that may write (a
    // writer that cannot keep it must not write unseen, so that fails), and mapped read-only,
    // when it is there, for one that may only read. Null: reads are not cached.
    static std::unique_ptr<ChangeStamp> Map(const std::string& storePath, bool writable);
    ~ChangeStamp();

    uint64_t Load() const { return __atomic_load_n(m_word, __ATOMIC_SEQ_CST); }
    // Under the write lock: odd before anything changes (a new odd value if a writer died
    // mid-way), even and larger once the change is committed or undone.
    void BeginWrite() {
        const uint64_t now = Load();
        __atomic_store_n(m_word, (now & 1) ? now + 2 : now + 1, __ATOMIC_SEQ_CST);
    }
    void EndWrite() { __atomic_store_n(m_word, (Load() | 1) + 1, __ATOMIC_SEQ_CST); }

private:
    explicit ChangeStamp(uint64_t* word) : m_word(word) {}
    uint64_t* m_word;
};

// What the process's connection has read at one stamp.
struct ReadCache {
    static constexpr size_t kMaxBytes = 4u << 20;  // of value data; past it the cache starts over
    using Name = std::pair<int64_t, Bytes>;        // a key id and a folded name under it
    struct Value {
        DWORD type;
        Bytes data;
    };
    uint64_t stamp = 1;  // odd: filled at no stamp yet
    std::unordered_set<int64_t> keys;
    std::map<Name, int64_t> children;  // 0: no such child
    std::map<Name, Value> values;
    std::set<Name> missingValues;
    size_t bytes = 0;
};

// ---- the store ------------------------------------------------------------------------------

class Transaction;

class Store {
public:
    static std::unique_ptr<Store> Open(const std::string& path);
    ~Store();

    // A cached statement, reset and unbound when the holder goes out of scope.
    class Statement {
    public:
        explicit Statement(Store& store, const char* sql) : m_store(store), m_stmt(store.Prepare(sql)) {}
        ~Statement() {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
        Statement& Bind(int index, int64_t value) {
            Check(sqlite3_bind_int64(m_stmt, index, value));
            return *this;
        }
        Statement& Bind(int index, const Bytes& blob) {
            Check(blob.empty()
                      ? sqlite3_bind_zeroblob(m_stmt, index, 0)
                      : sqlite3_bind_blob(m_stmt, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
            return *this;
        }
        Statement& BindBytes(int index, const void* data, size_t size) {
            Check(size == 0 ? sqlite3_bind_zeroblob(m_stmt, index, 0)
                            : sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_STATIC));
            return *this;
        }
        // True for a row, false when done.
        bool Step() {
            const int rc = sqlite3_step(m_stmt);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            Check(rc);
            return false;
        }
        int64_t Int(int column) { return sqlite3_column_int64(m_stmt, column); }
        Bytes Blob(int column) {
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
            const int size = sqlite3_column_bytes(m_stmt, column);
            return data ? Bytes(data, data + size) : Bytes();
        }
        std::u16string Name(int column) {
            const void* data = sqlite3_column_blob(m_stmt, column);
            const int size = sqlite3_column_bytes(m_stmt, column);
            return data ? NameFromBlob(data, size) : std::u16string();
        }
        const void* BlobData(int column) { return sqlite3_column_blob(m_stmt, column); }
        size_t BlobSize(int column) { return static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)); }

    private:
        void Check(int rc) {
            if (rc != SQLITE_OK) m_store.Fail(rc);
        }
        Store& m_store;
        sqlite3_stmt* m_stmt;
    };

    // One write call: an IMMEDIATE transaction that waits for other writers, or, inside a
    // registry transaction, a savepoint. Rolls back unless committed, so a failed call leaves
    // no trace, not even inside a registry transaction.
    class WriteTransaction {
    public:
        explicit WriteTransaction(Store& store) : m_store(store), m_nested(store.InTransaction()) {
            if (store.m_readOnly) Throw(ERROR_ACCESS_DENIED);
            store.Exec(m_nested ? "SAVEPOINT call" : "BEGIN IMMEDIATE");
            if (!m_nested) store.BeginWrite();  // a registry transaction has done so
        }
        ~WriteTransaction() {
            if (!m_done) {
                sqlite3_exec(m_store.m_db, m_nested ? "ROLLBACK TO call; RELEASE call" : "ROLLBACK", nullptr, nullptr,
                             nullptr);
                if (!m_nested) m_store.EndWrite();
            }
        }
        void Commit() {
            m_store.Exec(m_nested ? "RELEASE call" : "COMMIT");
            m_done = true;
            if (!m_nested) m_store.EndWrite();
        }

    private:
        Store& m_store;
        bool m_nested;
        bool m_done = false;
    };

    // Several reads as one: SQLite takes and drops its file locks once, not once per
    // statement (opening a key reads once per name in its path). Inside a transaction the
    // reads are already one.
    class ReadTransaction {
    public:
        explicit ReadTransaction(Store& store) : m_store(store), m_own(!store.InTransaction()) {
            if (m_own) store.Exec("BEGIN");
        }
        ~ReadTransaction() {
            if (m_own) m_store.ExecQuietly("COMMIT");
        }

    private:
        Store& m_store;
        bool m_own;
    };

    // The cache, when reads may be served from it now: the process's connection outside any
    // transaction, with the store's stamp even. A cache of an older stamp is emptied first.
    ReadCache* Cache() {
        if (!m_stamp || InTransaction()) return nullptr;
        const uint64_t now = m_stamp->Load();
        if (now & 1) return nullptr;
        if (now != m_cache.stamp) {
            m_cache = ReadCache();
            m_cache.stamp = now;
        }
        return &m_cache;
    }
    // True when what was read from SQLite since Cache() gave cache may be kept in it: nothing
    // was written meanwhile.
    bool Keeps(const ReadCache* cache) const { return cache && m_stamp->Load() == cache->stamp; }

    // Under the write lock, around a change: a write call's own transaction, or a registry
    // transaction's from its start to its end. Nothing to mark on a store that cannot be written.
    void BeginWrite() {
        if (m_stamp && !m_readOnly) m_stamp->BeginWrite();
    }
    void EndWrite() {
        if (m_stamp && !m_readOnly) m_stamp->EndWrite();
    }

    const std::string& Path() const { return m_path; }
    // The change stamp, for change notifications; null when the store has none.
    const std::shared_ptr<ChangeStamp>& Stamp() const { return m_stamp; }
    int Changes() const { return sqlite3_changes(m_db); }
    // True while an explicit transaction is open on this connection.
    bool InTransaction() const { return m_db && !sqlite3_get_autocommit(m_db); }
    bool ReadOnly() const { return m_readOnly; }
    pid_t Owner() const { return m_pid; }
    // The registry transaction this connection belongs to, or null for the process's own.
    const Transaction* OwningTransaction() const { return m_transaction; }
    void BindTransaction(const Transaction* transaction) { m_transaction = transaction; }
    // Used after fork(): the child must not touch the parent's connection, not even to close it.
    void Abandon() { m_db = nullptr; }

    void Exec(const char* sql) {
        Statement statement(*this, sql);
        while (statement.Step()) {
        }
    }
    // For undoing on a failure path, where a second failure has nothing left to undo.
    void ExecQuietly(const char* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

    // Exec for a statement whose write transaction grows out of its own read transaction, as
    // "PRAGMA journal_mode=WAL" does on a new, empty store. SQLite calls no busy handler for
    // such an upgrade (waiting could deadlock), so when processes create the store at once all
    // but one get SQLITE_BUSY at once. They try again within the busy timeout; once the
    // winner has written the header, the statement only reads.
    void ExecRetryingBusy(const char* sql) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (int pause = 1;; pause = std::min(pause * 2, 50)) {
            const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) Fail(rc);
            sqlite3_sleep(pause);
        }
    }

    // Syncs every commit made so far to disk. Inside a registry transaction there is nothing
    // committed to sync yet; its commit is synced.
    void Sync() {
        if (m_readOnly || InTransaction()) return;
        Exec("PRAGMA synchronous=FULL");
        try {
            WriteTransaction transaction(*this);
            Exec("UPDATE meta SET flushes = flushes + 1");
            transaction.Commit();
        } catch (...) {
            Exec("PRAGMA synchronous=NORMAL");
            throw;
        }
        Exec("PRAGMA synchronous=NORMAL");
    }

    [[noreturn]] void Fail(int rc) { Throw(FromSqlite(rc, m_db ? sqlite3_system_errno(m_db) : 0)); }

private:
    Store(sqlite3* db, std::string path, bool readOnly)
        : m_db(db), m_path(std::move(path)), m_readOnly(readOnly), m_pid(getpid()) {}

    sqlite3_stmt* Prepare(const char* sql) {
        auto found = m_statements.find(sql);
        if (found != m_statements.end()) return found->second;
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) Fail(rc);
        m_statements.emplace(sql, stmt);
        return stmt;
    }

    void CreateSchema();

    sqlite3* m_db;
    std::string m_path;
    bool m_readOnly;
    pid_t m_pid;
    const Transaction* m_transaction = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // keyed by the literal
    std::shared_ptr<ChangeStamp> m_stamp;  // null: a read-only store without one; shared with watches
    ReadCache m_cache;
};

// Roots in the order of their row ids 1..5, with their handle values.
struct RootInfo {
    ULONG_PTR handle;
    const char16_t* name;
};
inline constexpr size_t kRootCount = 5;
extern const RootInfo kRoots[kRootCount];

// ---- process state: the store, transactions, and the table of open keys -----------------
//
// Locks: g_lock serialises the process's own connection, each transaction's mutex its
// connection, and g_handleLock (always taken last, never held while waiting) the table of
// keys. A call waiting for another writer therefore holds only its connection's lock, and a
// transaction of this process can go on and commit meanwhile.

struct OpenKey {
    int64_t id;
    DWORD access;
    uint64_t generation;                  // the store the handle belongs to (no transaction)
    const Transaction* transaction;       // the transaction it works in, or null
    std::weak_ptr<Transaction> liveness;  // expires with the transaction
};

extern std::mutex g_lock;
extern std::mutex g_handleLock;
// The store's opening: advanced each time the process's connection moves to another store.
// Written under g_handleLock; change notifications read it without the lock.
extern std::atomic<uint64_t> g_generation;

// A registry transaction: its own connection, with one explicit transaction open on it from
// creation to commit or rollback. On a writable store it is an IMMEDIATE transaction (it holds
// the write lock, so its reads and writes cannot conflict with anyone's); on a read-only store
// a deferred one, which still reads one snapshot. Commits are synced to disk.
class Transaction final : public pal::posix::Object {
public:
    static std::shared_ptr<Transaction> Begin(const std::string& path) {
        std::unique_ptr<Store> store = Store::Open(path);
        if (!store->ReadOnly()) store->Exec("PRAGMA synchronous=FULL");
        store->Exec(store->ReadOnly() ? "BEGIN" : "BEGIN IMMEDIATE");
        store->BeginWrite();
        std::shared_ptr<Transaction> transaction(new Transaction(std::move(store)));
        transaction->m_store->BindTransaction(transaction.get());
        return transaction;
    }

    ~Transaction() override {
        std::lock_guard<std::mutex> guard(mutex);
        if (m_store->Owner() != getpid()) {
            m_store->Abandon();
        } else if (m_state == State::kActive) {
            m_store->ExecQuietly("ROLLBACK");
            m_store->EndWrite();
        }
    }

    // Signalled once the transaction has an outcome.
    bool Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> guard(mutex);
        const auto finished = [this] { return m_state != State::kActive; };
        if (milliseconds == INFINITE) {
            m_finished.wait(guard, finished);
            return true;
        }
        return m_finished.wait_for(guard, std::chrono::milliseconds(milliseconds), finished);
    }

    // The connection, for a call made under mutex.
    Store& ActiveStore() {
        // A forked child must not use the connection of the parent's transaction.
        if (m_state != State::kActive || m_store->Owner() != getpid()) Throw(ERROR_TRANSACTION_NOT_ACTIVE);
        return *m_store;
    }

    void Commit() {
        std::lock_guard<std::mutex> guard(mutex);
        RequireActive();
        try {
            m_store->Exec("COMMIT");
        } catch (...) {
            // SQLite has rolled back already after most failures; what it kept open goes too.
            if (m_store->InTransaction()) m_store->ExecQuietly("ROLLBACK");
            End(State::kRolledBack);
            throw;
        }
        End(State::kCommitted);
    }

    void Rollback() {
        std::lock_guard<std::mutex> guard(mutex);
        RequireActive();
        m_store->ExecQuietly("ROLLBACK");
        End(State::kRolledBack);
    }

    std::mutex mutex;

private:
    enum class State { kActive, kCommitted, kRolledBack };

    explicit Transaction(std::unique_ptr<Store> store) : m_store(std::move(store)) {}

    void RequireActive() const {
        if (m_state == State::kCommitted) Throw(ERROR_TRANSACTION_ALREADY_COMMITTED);
        if (m_state == State::kRolledBack) Throw(ERROR_TRANSACTION_ALREADY_ABORTED);
    }
    void End(State state) {
        m_state = state;
        m_store->EndWrite();
        m_finished.notify_all();
    }

    std::unique_ptr<Store> m_store;
    State m_state = State::kActive;
    std::condition_variable m_finished;
};

// The process's own connection, opened (again) on the store named now; under g_lock.
Store& CurrentStore();

constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

DWORD MapAccess(REGSAM sam, bool readOnlyStore);

// A key handle resolved against the current store.
struct KeyRef {
    int64_t id;
    DWORD access;
};

// The root's row id for a predefined root handle, else 0.
int64_t RootId(HKEY key);
// A key of a transaction resolves only on that transaction's connection; any other key only
// while the store it was opened on is still the current one.
KeyRef Resolve(Store& store, HKEY key);

inline void Require(const KeyRef& key, DWORD rights) {
    if ((key.access & rights) != rights) Throw(ERROR_ACCESS_DENIED);
}

bool KeyExists(Store& store, int64_t id);
void RequireExists(Store& store, int64_t id);
int64_t FindChildFold(Store& store, int64_t parent, const Bytes& fold);
int64_t FindChild(Store& store, int64_t parent, std::u16string_view name);

// The key at names under parent, or 0 when one of them is missing; ERROR_KEY_DELETED when
// parent itself is gone. From the cache when every step is in it.
int64_t Walk(Store& store, int64_t parent, const std::vector<std::u16string_view>& names);

// Splits a subkey path into its names. A trailing '\' is allowed; a leading one, or an empty
// name inside the path, is not.
std::vector<std::u16string_view> SplitPath(std::u16string_view path);

// The key works on the connection it was found on: a key opened through a transaction's key,
// or with a transaction handle, belongs to that transaction.
HKEY NewHandle(Store& store, int64_t id, DWORD access, const std::shared_ptr<Transaction>& transaction);

// The transaction a key handle works in; null for roots, unknown handles and keys opened
// without one.
std::shared_ptr<Transaction> TransactionOfKey(HKEY key);

// Forgets a key handle. ERROR_INVALID_HANDLE when it is not one of ours.
LSTATUS CloseKeyHandle(HKEY key);

// The stored security descriptor of a key; ERROR_KEY_DELETED when it is gone.
Bytes SecurityOf(Store& store, int64_t id);

// Runs body on the connection the call belongs to, under that connection's lock: the given
// transaction's, else the one hKey works in, else the process's own with the current store.
// Turns failures into error numbers.
template <class Body>
LSTATUS Guarded(HKEY hKey, HANDLE hTransaction, Body&& body) {
    std::shared_ptr<Transaction> transaction;  // released after the lock: ending it takes its lock
    try {
        if (hTransaction) {
            transaction = pal::posix::LookupHandleAs<Transaction>(hTransaction);
            if (!transaction) Throw(ERROR_INVALID_HANDLE);
        } else {
            transaction = TransactionOfKey(hKey);
        }
        // A body returns a status where throwing would cost more than the call (a value read
        // from the cache that is known to be missing); others return nothing.
        const auto run = [&](Store& store) -> LSTATUS {
            if constexpr (std::is_void_v<decltype(body(store, transaction))>) {
                body(store, transaction);
                return ERROR_SUCCESS;
            } else {
                return body(store, transaction);
            }
        };
        if (transaction) {
            std::lock_guard<std::mutex> lock(transaction->mutex);
            return run(transaction->ActiveStore());
        }
        std::lock_guard<std::mutex> lock(g_lock);
        return run(CurrentStore());
    } catch (const RegError& error) {
        return error.code;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

}  // namespace pal::posix::registry
