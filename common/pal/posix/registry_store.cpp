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
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/pal/posix/casefold.h"
#include "common/pal/posix/posix_error.h"
#include "common/pal/posix/private_files.h"
#include "common/pal/posix/registry_internal.h"
#include "common/pal/posix/security_internal.h"

namespace pal::posix::registry {

namespace {

constexpr int kSchemaVersion = 1;
constexpr const char* kStoreVariable = "ORVEXDAL_REGISTRY";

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

}  // namespace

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

std::string StorePath() {
    const char* configured = std::getenv(kStoreVariable);
    if (configured && configured[0]) return configured;
    return DefaultStorePath();
}

const RootInfo kRoots[kRootCount] = {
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

}  // namespace pal::posix::registry
