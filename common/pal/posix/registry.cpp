// The registry over one SQLite database.
//
// Layout: table keys (id, parent, name, fold, security) and table vals (id, key, name, fold,
// type, data). Names are stored as UTF-16LE blobs exactly as created; fold is the upper-cased
// name in UTF-16BE, so the unique indexes give case-insensitive lookup and ORDER BY fold gives
// the order of upper-cased code units, which is how Windows lists subkeys. Values list in
// creation order (by id). The predefined roots are rows 1 to 5 with parent 0.
//
// Durability: WAL journal, one IMMEDIATE transaction per write call. A committed transaction is
// in the WAL file when the call returns, so killing the process loses nothing; synchronous is
// NORMAL, so the WAL is not fsynced on every commit: RegFlushKey runs one commit with
// synchronous=FULL, which fsyncs the WAL and with it every earlier commit. That is the Windows
// contract (writes are lazy, RegFlushKey forces them to disk); an fsync per write would make
// a 100-item configuration (about 500 write calls) take most of a second. The WAL is
// checkpointed every 4000 pages rather than 1000, because each checkpoint fsyncs twice.
//
// Threads and processes: one connection per process behind one mutex; other processes are
// waited for through SQLite's busy timeout. The WAL and its index are kept on disk after the
// last connection closes (persistent WAL), so users who may only read the store can still
// open it.
//
// Reads without SQLite: the process's connection keeps what it has read (which keys exist, the
// children found under a key, values and values known to be missing) and serves a read from
// that while the store's change stamp is the one it was read at. The stamp ("<store>-stamp", a
// 64-bit counter every process maps) is made odd by a writer under SQLite's write lock before
// it changes anything and even, and larger, after its commit or rollback; a reader keeps what
// it read only when the stamp was even and the same before and after its read. So a read from
// the cache gives exactly what SQLite would give at that moment, at the cost of one load from
// shared memory instead of a read transaction's file locks. A writer that died mid-way leaves
// the stamp odd, and reads go to SQLite until the next writer.
//
// Change notifications (RegNotifyChangeKeyValue) watch the same stamp: a registration remembers
// the stamp it was armed at and is polled by the waits on its event (handles.h, Watch), so a
// change by any process sets the event at the next wait, without a thread of ours.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/pal/posix/casefold.h"
#include "common/pal/posix/handles.h"
#include "common/pal/posix/posix_error.h"
#include "common/pal/posix/private_files.h"
#include "common/pal/posix/security_internal.h"
#include "common/pal/win32api.h"

namespace {

using pal::posix::Bytes;

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 30000;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr const char* kStoreVariable = "ORVEXDAL_REGISTRY";

// Internal failure: a Win32 error number on its way out of the API function.
struct RegError {
    LONG code;
};

[[noreturn]] void Throw(LONG code) { throw RegError{code}; }

LONG FromSqlite(int rc, int sysErrno) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ERROR_BUSY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
        case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL: return ERROR_DISK_FULL;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT: return ERROR_BADDB;
        case SQLITE_CANTOPEN: return pal::posix::Win32ErrorFromErrno(sysErrno, ERROR_REGISTRY_IO_FAILED);
        default: return ERROR_REGISTRY_IO_FAILED;
    }
}

std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(pal::U(s)) : std::u16string_view(); }

// UTF-16 as stored: name blobs little-endian, fold blobs big-endian (sortable).
Bytes NameBlob(std::u16string_view name) {
    Bytes out(name.size() * 2);
    for (size_t i = 0; i < name.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(name[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    return out;
}

Bytes FoldBlob(std::u16string_view name) {
    Bytes out(name.size() * 2);
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = pal::posix::UpcaseUnit(name[i]);
        out[2 * i] = static_cast<uint8_t>(unit >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(unit & 0xFF);
    }
    return out;
}

std::u16string NameFromBlob(const void* data, int bytes) {
    std::u16string out(static_cast<size_t>(bytes) / 2, u'\0');
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return out;
}

// ---- the store -------------------------------------------------------------------------

std::string DefaultStorePath() {
    if (geteuid() == 0) return "/var/lib/orvexdal/registry.db";
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::string(data) + "/orvexdal/registry.db";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0]) {
        home = h;
    } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home + "/.local/share/orvexdal/registry.db";
}

std::string StorePath() {
    const char* configured = std::getenv(kStoreVariable);
    if (configured && configured[0]) return configured;
    return DefaultStorePath();
}

// Creates the folders of path that are missing and the file itself if missing: the store is
// private to its owner (see private_files.h), whatever the umask. A store made before that rule
// (mode 0644) is made private when its owner opens it; SQLite gives its -wal and -shm files the
// mode and owner of the store.
//
// An existing store is checked and changed by name only, never through a descriptor of our
// own: POSIX record locks belong to the process, so closing any descriptor of the store, its
// -wal or its -shm would silently drop the locks of every SQLite connection this process (or
// another copy of this layer in it) has open on them; another process could then take the
// write lock and truncate -shm under those connections' mappings (SIGBUS). The one descriptor
// opened here is that of a file this call has just created, which nobody can have locked.
void PrepareStoreFile(const std::string& path) {
    pal::posix::CreatePrivateFolders(path);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        pal::posix::AdoptFolderOwner(fd, pal::posix::FolderOf(path));
        close(fd);
        return;
    }
    for (const char* suffix : {"", "-wal", "-shm", "-stamp"}) {
        const std::string file = path + suffix;
        struct stat st;
        if (fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A link is never followed: fchmodat refuses to change one with AT_SYMLINK_NOFOLLOW.
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
            fchmodat(AT_FDCWD, file.c_str(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW);
    }
}

// The store's change stamp, mapped shared (see the top of this file).
class ChangeStamp {
public:
    // The stamp of the store at path: created beside it for a connection that may write (a
    // writer that cannot keep it must not write unseen, so that fails), and mapped read-only,
    // when it is there, for one that may only read. Null: reads are not cached.
    static std::unique_ptr<ChangeStamp> Map(const std::string& storePath, bool writable) {
        const std::string path = storePath + "-stamp";
        int fd = -1;
        if (writable) {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fchmod(fd, 0600);
                pal::posix::AdoptFolderOwner(fd, pal::posix::FolderOf(path));
            } else if (errno == EEXIST) {
                fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) Throw(pal::posix::Win32ErrorFromErrno(errno, ERROR_REGISTRY_IO_FAILED));
        } else {
            fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return nullptr;
        }
        struct stat st;
        bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (usable && st.st_size < static_cast<off_t>(sizeof(uint64_t)))
            usable = writable && ftruncate(fd, sizeof(uint64_t)) == 0;
        void* word =
            usable ? mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
        const int error = errno;
        close(fd);  // nobody locks the stamp: closing drops no lock of SQLite's
        if (word == MAP_FAILED) {
            if (writable) Throw(pal::posix::Win32ErrorFromErrno(usable ? error : EINVAL, ERROR_REGISTRY_IO_FAILED));
            return nullptr;
        }
        return std::unique_ptr<ChangeStamp>(new ChangeStamp(static_cast<uint64_t*>(word)));
    }
    ~ChangeStamp() { munmap(m_word, sizeof(uint64_t)); }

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
const RootInfo kRoots[] = {
    {reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT), u"HKEY_CLASSES_ROOT"},
    {reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER), u"HKEY_CURRENT_USER"},
    {reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE), u"HKEY_LOCAL_MACHINE"},
    {reinterpret_cast<ULONG_PTR>(HKEY_USERS), u"HKEY_USERS"},
    {reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_CONFIG), u"HKEY_CURRENT_CONFIG"},
};

std::unique_ptr<Store> Store::Open(const std::string& path) {
    PrepareStoreFile(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const int sysErrno = db ? sqlite3_system_errno(db) : errno;
        sqlite3_close(db);
        Throw(FromSqlite(rc, sysErrno));
    }
    // SQLite opens a file it may not write read-only without complaint.
    const bool readOnly = sqlite3_db_readonly(db, "main") == 1;
    std::unique_ptr<Store> store(new Store(db, path, readOnly));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    store->m_stamp = ChangeStamp::Map(path, !readOnly);
    if (!readOnly) {
        store->ExecRetryingBusy("PRAGMA journal_mode=WAL");
        store->Exec("PRAGMA wal_autocheckpoint=4000");
        store->Exec("PRAGMA synchronous=NORMAL");
    }
    store->CreateSchema();
    return store;
}

Store::~Store() {
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    if (m_db) sqlite3_close(m_db);
}

void Store::CreateSchema() {
    auto version = [this] {
        Statement statement(*this, "PRAGMA user_version");
        return statement.Step() ? statement.Int(0) : 0;
    };
    int64_t found = version();
    if (found == kSchemaVersion) return;
    if (found > kSchemaVersion || m_readOnly) Throw(ERROR_BADDB);
    WriteTransaction transaction(*this);
    found = version();  // another process may have been first
    if (found == kSchemaVersion) return;
    if (found != 0) Throw(ERROR_BADDB);
    sqlite3_exec(m_db, "DROP TABLE IF EXISTS keys; DROP TABLE IF EXISTS vals; DROP TABLE IF EXISTS meta;", nullptr,
                 nullptr, nullptr);
    const char* schema =
        "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
        " name BLOB NOT NULL, fold BLOB NOT NULL, security BLOB, UNIQUE(parent, fold));"
        "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL,"
        " name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
        " UNIQUE(key, fold));"
        "CREATE TABLE meta(flushes INTEGER NOT NULL);"
        "INSERT INTO meta VALUES(0);"
        "PRAGMA user_version=1;";
    const int rc = sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
    const Bytes rootSecurity = pal::posix::RootDescriptor();
    int64_t id = 1;
    for (const auto& root : kRoots) {
        Statement insert(*this, "INSERT INTO keys(id, parent, name, fold, security) VALUES(?1, 0, ?2, ?3, ?4)");
        insert.Bind(1, id++).Bind(2, NameBlob(root.name)).Bind(3, FoldBlob(root.name)).Bind(4, rootSecurity);
        insert.Step();
    }
    transaction.Commit();
}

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

std::mutex g_lock;
std::unique_ptr<Store> g_store;
std::mutex g_handleLock;
// The store's opening: advanced each time the process's connection moves to another store.
// Written under g_handleLock; change notifications read it without the lock.
std::atomic<uint64_t> g_generation{0};
std::unordered_map<ULONG_PTR, OpenKey> g_keys;
ULONG_PTR g_nextHandle = 0x1000;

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

// SQLite connections must not cross fork(): the child would inherit SQLite's record of the
// parent's locks without the locks (they are not inherited), and a connection it opened would
// count on them. So the process's connection is closed before every fork, with the registry's
// locks held so that no call is using it, and the next call on either side opens its own. Key
// handles stay valid in the parent; the child starts without any. A registry transaction open
// across a fork stays the parent's.
// This process's id, kept so that the check below costs no system call on every registry call;
// renewed in a child of fork().
pid_t g_pid = getpid();

void CloseStoreBeforeFork() {
    g_lock.lock();
    g_handleLock.lock();
    g_store.reset();
}
void ReleaseAfterForkInParent() {
    g_handleLock.unlock();
    g_lock.unlock();
}
void ReleaseAfterForkInChild() {
    g_keys.clear();
    g_pid = getpid();
    ReleaseAfterForkInParent();
}

Store& CurrentStore() {
    static const bool forkHandled =
        pthread_atfork(CloseStoreBeforeFork, ReleaseAfterForkInParent, ReleaseAfterForkInChild) == 0;
    (void)forkHandled;
    const std::string path = StorePath();
    if (g_store && g_store->Owner() != g_pid) {
        g_store->Abandon();
        g_store.reset();
        std::lock_guard<std::mutex> handles(g_handleLock);
        g_keys.clear();
    }
    if (g_store && g_store->Path() != path) {
        g_store.reset();
        std::lock_guard<std::mutex> handles(g_handleLock);
        ++g_generation;
    }
    if (!g_store) g_store = Store::Open(path);
    return *g_store;
}

constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

DWORD MapAccess(REGSAM sam, bool readOnlyStore) {
    DWORD access = sam & ~static_cast<DWORD>(KEY_WOW64_RES);
    if (access & GENERIC_READ) access |= KEY_READ;
    if (access & GENERIC_WRITE) access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= readOnlyStore ? KEY_READ : KEY_ALL_ACCESS;
    access &= ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    return access;
}

// A key handle resolved against the current store.
struct KeyRef {
    int64_t id;
    DWORD access;
};

int64_t RootId(HKEY key) {
    const auto value = reinterpret_cast<ULONG_PTR>(key);
    for (size_t i = 0; i < sizeof(kRoots) / sizeof(kRoots[0]); ++i)
        if (kRoots[i].handle == value) return static_cast<int64_t>(i) + 1;
    return 0;
}

// A key of a transaction resolves only on that transaction's connection; any other key only
// while the store it was opened on is still the current one.
KeyRef Resolve(Store& store, HKEY key) {
    if (const int64_t root = RootId(key))
        return {root, store.ReadOnly() ? static_cast<DWORD>(KEY_READ) : static_cast<DWORD>(KEY_ALL_ACCESS)};
    std::lock_guard<std::mutex> handles(g_handleLock);
    const auto found = g_keys.find(reinterpret_cast<ULONG_PTR>(key));
    if (found == g_keys.end()) Throw(ERROR_INVALID_HANDLE);
    const OpenKey& open = found->second;
    if (open.transaction ? open.transaction != store.OwningTransaction() : open.generation != g_generation)
        Throw(ERROR_INVALID_HANDLE);
    return {open.id, open.access};
}

void Require(const KeyRef& key, DWORD rights) {
    if ((key.access & rights) != rights) Throw(ERROR_ACCESS_DENIED);
}

bool KeyExists(Store& store, int64_t id) {
    Store::Statement statement(store, "SELECT 1 FROM keys WHERE id = ?1");
    return statement.Bind(1, id).Step();
}

void RequireExists(Store& store, int64_t id) {
    if (!KeyExists(store, id)) Throw(ERROR_KEY_DELETED);
}

int64_t FindChildFold(Store& store, int64_t parent, const Bytes& fold) {
    Store::Statement statement(store, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    return statement.Bind(1, parent).Bind(2, fold).Step() ? statement.Int(0) : 0;
}

int64_t FindChild(Store& store, int64_t parent, std::u16string_view name) {
    return FindChildFold(store, parent, FoldBlob(name));
}

// The key at names under parent, or 0 when one of them is missing; ERROR_KEY_DELETED when
// parent itself is gone. From the cache when every step is in it.
int64_t Walk(Store& store, int64_t parent, const std::vector<std::u16string_view>& names) {
    ReadCache* cache = store.Cache();
    std::vector<Bytes> folds;
    folds.reserve(names.size());
    for (const auto name : names) folds.push_back(FoldBlob(name));
    if (cache && cache->keys.count(parent)) {
        int64_t id = parent;
        size_t step = 0;
        for (; step < folds.size(); ++step) {
            const auto found = cache->children.find({id, folds[step]});
            if (found == cache->children.end()) break;
            id = found->second;
            if (!id) return 0;
        }
        if (step == folds.size()) return id;
    }
    std::vector<int64_t> ids;  // the key found at each step, up to the first missing one
    {
        Store::ReadTransaction reading(store);
        RequireExists(store, parent);
        int64_t id = parent;
        for (const auto& fold : folds) {
            id = FindChildFold(store, id, fold);
            ids.push_back(id);
            if (!id) break;
        }
    }
    if (store.Keeps(cache)) {
        cache->keys.insert(parent);
        int64_t id = parent;
        for (size_t step = 0; step < ids.size(); ++step) {
            cache->children[{id, folds[step]}] = ids[step];
            id = ids[step];
            if (id) cache->keys.insert(id);
        }
    }
    return ids.empty() ? parent : ids.back();
}

// Splits a subkey path into its names. A trailing '\' is allowed; a leading one, or an empty
// name inside the path, is not.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
    std::vector<std::u16string_view> names;
    if (path.empty()) return names;
    if (path.front() == u'\\') Throw(ERROR_BAD_PATHNAME);
    if (path.back() == u'\\') path.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(u'\\', start);
        const auto name = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (name.empty()) Throw(ERROR_BAD_PATHNAME);
        if (name.size() > kMaxKeyNameChars) Throw(ERROR_INVALID_PARAMETER);
        names.push_back(name);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return names;
}

// The key works on the connection it was found on: a key opened through a transaction's key,
// or with a transaction handle, belongs to that transaction.
HKEY NewHandle(Store& store, int64_t id, DWORD access, const std::shared_ptr<Transaction>& transaction) {
    std::lock_guard<std::mutex> handles(g_handleLock);
    const ULONG_PTR value = g_nextHandle;
    g_nextHandle += 4;
    g_keys[value] = OpenKey{id, access, g_generation, store.OwningTransaction(), transaction};
    return reinterpret_cast<HKEY>(value);
}

// The transaction a key handle works in; null for roots, unknown handles and keys opened
// without one.
std::shared_ptr<Transaction> TransactionOfKey(HKEY key) {
    if (RootId(key)) return nullptr;
    std::lock_guard<std::mutex> handles(g_handleLock);
    const auto found = g_keys.find(reinterpret_cast<ULONG_PTR>(key));
    if (found == g_keys.end() || !found->second.transaction) return nullptr;
    auto transaction = found->second.liveness.lock();
    if (!transaction) Throw(ERROR_TRANSACTION_NOT_ACTIVE);
    return transaction;
}

Bytes SecurityOf(Store& store, int64_t id) {
    Store::Statement statement(store, "SELECT security FROM keys WHERE id = ?1");
    if (!statement.Bind(1, id).Step()) Throw(ERROR_KEY_DELETED);
    return statement.Blob(0);
}

struct ValueRow {
    DWORD type;
    Bytes data;
};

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

// Copies data into a caller's buffer with the RegQueryValueEx rules.
void CopyOut(const void* data, size_t size, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpcbData) return;
    const DWORD capacity = *lpcbData;
    *lpcbData = static_cast<DWORD>(size);
    if (!lpData) return;
    if (capacity < size) Throw(ERROR_MORE_DATA);
    if (size) std::memcpy(lpData, data, size);
}

// Copies a name into a caller's buffer of *lpcch characters (terminator included).
void CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD lpcch) {
    if (!buffer || !lpcch) Throw(ERROR_INVALID_PARAMETER);
    if (name.size() >= *lpcch) Throw(ERROR_MORE_DATA);
    std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
    buffer[name.size()] = 0;
    *lpcch = static_cast<DWORD>(name.size());
}

template <class Ending>
BOOL EndTransaction(HANDLE hTransaction, Ending&& ending) {
    const auto transaction = pal::posix::LookupHandleAs<Transaction>(hTransaction);
    if (!transaction) return FALSE;
    try {
        ending(*transaction);
        return TRUE;
    } catch (const RegError& error) {
        SetLastError(static_cast<DWORD>(error.code));
    } catch (...) {
        SetLastError(ERROR_REGISTRY_IO_FAILED);
    }
    return FALSE;
}

// A change notification: fires once the store's stamp differs from the one it was armed at,
// or once the store named now is another than the one it was armed on, or the process has
// opened a store anew since (its key handle is then invalid, as a deleted key's is on
// Windows, and the stamp it watched may no longer be the one writers mark).
class ChangeWatch final : public pal::posix::Watch {
public:
    // Under g_lock, with the process's connection on the store of stamp.
    ChangeWatch(std::shared_ptr<ChangeStamp> stamp, std::string storePath)
        : m_stamp(std::move(stamp)),
          m_armed(m_stamp->Load()),
          m_generation(g_generation.load()),
          m_storePath(std::move(storePath)) {}
    bool Fired() override {
        return m_stamp->Load() != m_armed || g_generation.load() != m_generation || StorePath() != m_storePath;
    }

private:
    const std::shared_ptr<ChangeStamp> m_stamp;
    const uint64_t m_armed;
    const uint64_t m_generation;
    const std::string m_storePath;
};

constexpr DWORD kLegalNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                     REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                                     REG_NOTIFY_THREAD_AGNOSTIC;

}  // namespace

extern "C" {

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    return RegCreateKeyTransactedW(hKey, lpSubKey, 0, nullptr, dwOptions, samDesired, lpSecurityAttributes, phkResult,
                                   lpdwDisposition, nullptr, nullptr);
}

LSTATUS WINAPI RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                                       const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                                       LPDWORD lpdwDisposition, HANDLE hTransaction, PVOID) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey) return ERROR_BAD_PATHNAME;
    if (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, hTransaction, [&](Store& store, const std::shared_ptr<Transaction>& transaction) {
        const KeyRef parent = Resolve(store, hKey);
        const DWORD access = MapAccess(samDesired, store.ReadOnly());
        if (store.ReadOnly() && (access & kWriteRights)) Throw(ERROR_ACCESS_DENIED);
        const auto names = SplitPath(View(lpSubKey));

        // The given descriptor, as a stored record; an empty record means "default".
        Bytes given;
        if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
            const auto parts = pal::posix::ParseDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
            if (!parts) Throw(ERROR_INVALID_SECURITY_DESCR);
            given = pal::posix::BuildSelfRelative(*parts);
        }

        // Opening an existing key needs no write transaction; creating does, and re-walks the
        // path inside it in case another process created part of it meanwhile.
        int64_t id = Walk(store, parent.id, names);
        const bool complete = id != 0;
        DWORD disposition = REG_OPENED_EXISTING_KEY;
        if (!complete) {
            Require(parent, KEY_CREATE_SUB_KEY);
            Store::WriteTransaction transaction(store);
            RequireExists(store, parent.id);
            id = parent.id;
            for (const auto name : names) {
                int64_t child = FindChild(store, id, name);
                if (!child) {
                    const Bytes security =
                        given.empty() ? pal::posix::InheritedDescriptor(SecurityOf(store, id)) : given;
                    Store::Statement insert(store,
                                            "INSERT INTO keys(parent, name, fold, security) VALUES(?1, ?2, ?3, ?4)");
                    insert.Bind(1, id).Bind(2, NameBlob(name)).Bind(3, FoldBlob(name)).Bind(4, security);
                    insert.Step();
                    child = FindChild(store, id, name);
                    disposition = REG_CREATED_NEW_KEY;
                }
                id = child;
            }
            transaction.Commit();
        }
        *phkResult = NewHandle(store, id, access, transaction);
        if (lpdwDisposition) *lpdwDisposition = disposition;
    });
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return RegOpenKeyTransactedW(hKey, lpSubKey, 0, samDesired, phkResult, nullptr, nullptr);
}

LSTATUS WINAPI RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                                     HANDLE hTransaction, PVOID) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, hTransaction, [&](Store& store, const std::shared_ptr<Transaction>& transaction) -> LSTATUS {
        const KeyRef parent = Resolve(store, hKey);
        const DWORD access = MapAccess(samDesired, store.ReadOnly());
        if (store.ReadOnly() && (access & kWriteRights)) Throw(ERROR_ACCESS_DENIED);
        const int64_t id = Walk(store, parent.id, SplitPath(View(lpSubKey)));
        if (!id) return ERROR_FILE_NOT_FOUND;
        *phkResult = NewHandle(store, id, access, transaction);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (RootId(hKey)) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_handleLock);
    return g_keys.erase(reinterpret_cast<ULONG_PTR>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL, DWORD dwNotifyFilter, HANDLE hEvent, BOOL fAsynchronous) {
    if (dwNotifyFilter & ~kLegalNotifyFilter) return ERROR_INVALID_PARAMETER;
    if (!fAsynchronous) return ERROR_NOT_SUPPORTED;
    if (!hEvent) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        if (!store.Stamp()) Throw(ERROR_NOT_SUPPORTED);
        // Armed before the key is looked at: a change from here on fires it.
        auto watch = std::make_shared<ChangeWatch>(store.Stamp(), store.Path());
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_NOTIFY);
        RequireExists(store, key.id);
        if (const DWORD rc = pal::posix::AddEventWatch(hEvent, std::move(watch)); rc != ERROR_SUCCESS)
            Throw(static_cast<LONG>(rc));
    });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) -> LSTATUS {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_QUERY_VALUE);
        ReadCache* cache = store.Cache();
        ReadCache::Name name{key.id, FoldBlob(View(lpValueName))};
        if (cache) {
            const auto found = cache->values.find(name);
            if (found != cache->values.end()) {
                if (lpType) *lpType = found->second.type;
                CopyOut(found->second.data.data(), found->second.data.size(), lpData, lpcbData);
                return ERROR_SUCCESS;
            }
            if (cache->missingValues.count(name)) return ERROR_FILE_NOT_FOUND;
        }
        Store::Statement select(store, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        if (!select.Bind(1, key.id).Bind(2, name.second).Step()) {
            // A deleted key has no values either: the two are told apart on this path only.
            RequireExists(store, key.id);
            if (store.Keeps(cache)) cache->missingValues.insert(std::move(name));
            return ERROR_FILE_NOT_FOUND;
        }
        const auto type = static_cast<DWORD>(select.Int(0));
        const size_t size = select.BlobSize(1);
        if (store.Keeps(cache) && size <= ReadCache::kMaxBytes) {
            if (cache->bytes + size > ReadCache::kMaxBytes) {
                cache->values.clear();
                cache->bytes = 0;
            }
            const auto* data = static_cast<const uint8_t*>(select.BlobData(1));
            cache->values[std::move(name)] = {type, data ? Bytes(data, data + size) : Bytes()};
            cache->bytes += size;
        }
        if (lpType) *lpType = type;
        CopyOut(select.BlobData(1), size, lpData, lpcbData);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (!lpData && cbData) return ERROR_NOACCESS;
    const auto name = View(lpValueName);
    if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_SET_VALUE);
        Store::WriteTransaction transaction(store);
        RequireExists(store, key.id);
        Store::Statement upsert(store,
                                "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                                " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type,"
                                " data = excluded.data");
        const Bytes nameBlob = NameBlob(name), fold = FoldBlob(name);
        upsert.Bind(1, key.id).Bind(2, nameBlob).Bind(3, fold).Bind(4, static_cast<int64_t>(dwType));
        upsert.BindBytes(5, lpData, cbData);
        upsert.Step();
        transaction.Commit();
    });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_SET_VALUE);
        Store::WriteTransaction transaction(store);
        RequireExists(store, key.id);
        Store::Statement remove(store, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        const Bytes fold = FoldBlob(View(lpValueName));
        remove.Bind(1, key.id).Bind(2, fold).Step();
        if (store.Changes() == 0) Throw(ERROR_FILE_NOT_FOUND);
        transaction.Commit();
    });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef parent = Resolve(store, hKey);
        // As on Windows, the handle's own access does not matter: the key to delete is opened
        // afresh for DELETE, which the stored descriptor would decide (no user checks here).
        const auto names = SplitPath(View(lpSubKey));
        Store::WriteTransaction transaction(store);
        int64_t id = parent.id;
        RequireExists(store, id);
        for (const auto name : names) {
            id = FindChild(store, id, name);
            if (!id) Throw(ERROR_FILE_NOT_FOUND);
        }
        if (id <= static_cast<int64_t>(sizeof(kRoots) / sizeof(kRoots[0]))) Throw(ERROR_ACCESS_DENIED);
        Store::Statement children(store, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        if (children.Bind(1, id).Step()) Throw(ERROR_ACCESS_DENIED);
        Store::Statement values(store, "DELETE FROM vals WHERE key = ?1");
        values.Bind(1, id).Step();
        Store::Statement key(store, "DELETE FROM keys WHERE id = ?1");
        key.Bind(1, id).Step();
        transaction.Commit();
    });
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
    return RegDeleteKeyW(hKey, lpSubKey);  // one view: the WOW64 flags change nothing
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_ENUMERATE_SUB_KEYS);
        RequireExists(store, key.id);
        Store::Statement select(store, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        if (!select.Bind(1, key.id).Bind(2, static_cast<int64_t>(dwIndex)).Step()) Throw(ERROR_NO_MORE_ITEMS);
        CopyName(select.Name(0), lpName, lpcchName);
        if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
        if (lpcchClass) *lpcchClass = 0;
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_QUERY_VALUE);
        RequireExists(store, key.id);
        Store::Statement select(store,
                                "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        if (!select.Bind(1, key.id).Bind(2, static_cast<int64_t>(dwIndex)).Step()) Throw(ERROR_NO_MORE_ITEMS);
        CopyName(select.Name(0), lpValueName, lpcchValueName);
        if (lpType) *lpType = static_cast<DWORD>(select.Int(1));
        CopyOut(select.BlobData(2), select.BlobSize(2), lpData, lpcbData);
    });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_QUERY_VALUE);
        RequireExists(store, key.id);
        Store::Statement keys(store, "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?1");
        keys.Bind(1, key.id).Step();
        Store::Statement values(store,
                                "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
                                " FROM vals WHERE key = ?1");
        values.Bind(1, key.id).Step();
        if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
        if (lpcchClass) *lpcchClass = 0;
        if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(keys.Int(0));
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(keys.Int(1) / 2);
        if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
        if (lpcValues) *lpcValues = static_cast<DWORD>(values.Int(0));
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(values.Int(1) / 2);
        if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(values.Int(2));
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = static_cast<DWORD>(SecurityOf(store, key.id).size());
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    });
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        Resolve(store, hKey);
        store.Sync();
    });
}

LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        if (SecurityInformation & SACL_SECURITY_INFORMATION) Throw(ERROR_PRIVILEGE_NOT_HELD);
        Require(key, READ_CONTROL);
        const Bytes record = pal::posix::SelectParts(SecurityOf(store, key.id), SecurityInformation);
        const DWORD capacity = *lpcbSecurityDescriptor;
        *lpcbSecurityDescriptor = static_cast<DWORD>(record.size());
        if (!pSecurityDescriptor || capacity < record.size()) Throw(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(pSecurityDescriptor, record.data(), record.size());
    });
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    const auto update = pal::posix::ParseDescriptor(pSecurityDescriptor);
    if (!update) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        if (SecurityInformation & SACL_SECURITY_INFORMATION) Throw(ERROR_PRIVILEGE_NOT_HELD);
        if (SecurityInformation & DACL_SECURITY_INFORMATION) Require(key, WRITE_DAC);
        if (SecurityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) Require(key, WRITE_OWNER);
        Store::WriteTransaction transaction(store);
        const Bytes record = pal::posix::ReplaceParts(SecurityOf(store, key.id), *update, SecurityInformation);
        Store::Statement write(store, "UPDATE keys SET security = ?2 WHERE id = ?1");
        write.Bind(1, key.id).Bind(2, record).Step();
        transaction.Commit();
    });
}

HANDLE WINAPI CreateTransaction(LPSECURITY_ATTRIBUTES, GUID*, DWORD, DWORD, DWORD, DWORD, LPWSTR) {
    try {
        return pal::posix::RegisterHandle(Transaction::Begin(StorePath()));
    } catch (const RegError& error) {
        SetLastError(static_cast<DWORD>(error.code));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_REGISTRY_IO_FAILED);
    }
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI CommitTransaction(HANDLE TransactionHandle) {
    return EndTransaction(TransactionHandle, [](Transaction& transaction) { transaction.Commit(); });
}

BOOL WINAPI RollbackTransaction(HANDLE TransactionHandle) {
    return EndTransaction(TransactionHandle, [](Transaction& transaction) { transaction.Rollback(); });
}

}  // extern "C"
