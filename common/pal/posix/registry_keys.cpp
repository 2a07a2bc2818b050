// The process's side of the registry: its own connection (opened again on the store named now,
// and closed around fork()), registry transactions, the table of open key handles, and the
// lookups that resolve a handle and walk a path of names.
#include <pthread.h>

#include "common/pal/posix/registry_internal.h"

namespace pal::posix::registry {

std::mutex g_lock;
std::mutex g_handleLock;
std::atomic<uint64_t> g_generation{0};

namespace {

std::unique_ptr<Store> g_store;
std::unordered_map<ULONG_PTR, OpenKey> g_keys;
ULONG_PTR g_nextHandle = 0x1000;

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

}  // namespace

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

DWORD MapAccess(REGSAM sam, bool readOnlyStore) {
    DWORD access = sam & ~static_cast<DWORD>(KEY_WOW64_RES);
    if (access & GENERIC_READ) access |= KEY_READ;
    if (access & GENERIC_WRITE) access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= readOnlyStore ? KEY_READ : KEY_ALL_ACCESS;
    access &= ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    return access;
}

int64_t RootId(HKEY key) {
    const auto value = reinterpret_cast<ULONG_PTR>(key);
    for (size_t i = 0; i < kRootCount; ++i)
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

LSTATUS CloseKeyHandle(HKEY key) {
    std::lock_guard<std::mutex> lock(g_handleLock);
    return g_keys.erase(reinterpret_cast<ULONG_PTR>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

Bytes SecurityOf(Store& store, int64_t id) {
    Store::Statement statement(store, "SELECT security FROM keys WHERE id = ?1");
    if (!statement.Bind(1, id).Step()) Throw(ERROR_KEY_DELETED);
    return statement.Blob(0);
}

}  // namespace pal::posix::registry
