// The Reg* functions and registry transactions over the store (registry_internal.h): each call
// runs on the connection it belongs to under that connection's lock (Guarded), and a failure
// inside becomes the Win32 error number it returns.
#include <cstring>

#include "common/pal/posix/registry_internal.h"
#include "common/pal/posix/security_internal.h"

namespace {

using namespace pal::posix::registry;

// Copies data into a caller's buffer with the RegQueryValueEx rules.
void CopyOut(const void* data, size_t size, LPBYTE lpData, LPDWORD lpcbData) {
    // With no size pointer there is nowhere to report a size, so nothing is copied even when
    // lpData is given; the callers in this file refuse lpData without lpcbData before reaching
    // here.
    if (!lpcbData) return;
    // The capacity is saved before *lpcbData is overwritten with the real size, so a short buffer
    // still learns what it needs: 40 bytes into a capacity of 16 leaves *lpcbData at 40 and throws
    // ERROR_MORE_DATA.
    const DWORD capacity = *lpcbData;
    *lpcbData = static_cast<DWORD>(size);
    // A null lpData is a size query: the caller gets the needed byte count and success.
    if (!lpData) return;
    if (capacity < size) Throw(ERROR_MORE_DATA);
    // Skipping the copy for size 0 keeps a possibly null pointer from an empty blob out of memcpy.
    if (size) std::memcpy(lpData, data, size);
}

// Copies a name into a caller's buffer of *lpcch characters (terminator included).
void CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD lpcch) {
    // Unlike CopyOut, a name has no size-only mode: both the buffer and its length are required.
    if (!buffer || !lpcch) Throw(ERROR_INVALID_PARAMETER);
    // The count must leave room for the terminator, so a 5-character name needs *lpcch of at least
    // 6; when it is too small *lpcch is left as it was.
    if (name.size() >= *lpcch) Throw(ERROR_MORE_DATA);
    std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
    buffer[name.size()] = 0;
    *lpcch = static_cast<DWORD>(name.size());
}

// Shared body of CommitTransaction and RollbackTransaction: the handle is looked up as a
// Transaction and the ending runs on it; a RegError becomes its code through SetLastError, and any
// other exception becomes ERROR_REGISTRY_IO_FAILED, both returning FALSE.
template <class Ending>
BOOL EndTransaction(HANDLE hTransaction, Ending&& ending) {
    const auto transaction = pal::posix::LookupHandleAs<Transaction>(hTransaction);
    // A handle that does not resolve to a Transaction returns FALSE without setting a last error
    // here.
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

}  // namespace

extern "C" {

// The plain form is the transacted form with no transaction handle; the reserved and class
// arguments are ignored in both.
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
    // Any option bit other than REG_OPTION_VOLATILE is refused; the volatile bit itself is
    // accepted, but dwOptions is not used further in this function.
    if (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, hTransaction, [&](Store& store, const std::shared_ptr<Transaction>& transaction) {
        const KeyRef parent = Resolve(store, hKey);
        const DWORD access = MapAccess(samDesired, store.ReadOnly());
        // Access is mapped first, so a read-only store refuses any write right up front, even when
        // the key already exists.
        if (store.ReadOnly() && (access & kWriteRights)) Throw(ERROR_ACCESS_DENIED);
        const auto names = SplitPath(View(lpSubKey));

        // The given descriptor, as a stored record; an empty record means "default".
        Bytes given;
        // A descriptor that fails to parse fails the whole call before anything is walked or
        // written.
        if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
            const auto parts = pal::posix::ParseDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
            if (!parts) Throw(ERROR_INVALID_SECURITY_DESCR);
            given = pal::posix::BuildSelfRelative(*parts);
        }

        // Opening an existing key needs no write transaction; creating does, and re-walks the
        // path inside it in case another process created part of it meanwhile.
        int64_t id = Walk(store, parent.id, names);
        // An id of 0 means the walk stopped short: some name along the path does not exist yet.
        const bool complete = id != 0;
        DWORD disposition = REG_OPENED_EXISTING_KEY;
        if (!complete) {
            // Creation needs KEY_CREATE_SUB_KEY on the starting key only; the keys made below it
            // on the way down are not checked.
            Require(parent, KEY_CREATE_SUB_KEY);
            Store::WriteTransaction transaction(store);
            // Checked again inside the write transaction, because the parent may have been deleted
            // after Resolve.
            RequireExists(store, parent.id);
            id = parent.id;
            for (const auto name : names) {
                int64_t child = FindChild(store, id, name);
                if (!child) {
                    // Each new key gets the caller's descriptor if one was given, otherwise one
                    // inherited from the key just above it: creating a\b\c from scratch has b
                    // inherit from a and c from b.
                    const Bytes security =
                        given.empty() ? pal::posix::InheritedDescriptor(SecurityOf(store, id)) : given;
                    Store::Statement insert(store,
                                            "INSERT INTO keys(parent, name, fold, security) VALUES(?1, ?2, ?3, ?4)");
                    insert.Bind(1, id).Bind(2, NameBlob(name)).Bind(3, FoldBlob(name)).Bind(4, security);
                    insert.Step();
                    // The new key's id is found again by name rather than taken from the insert.
                    child = FindChild(store, id, name);
                    // Set when any name on the path had to be inserted; if another creator
                    // finished the whole path between the first walk and this one, it stays
                    // REG_OPENED_EXISTING_KEY.
                    disposition = REG_CREATED_NEW_KEY;
                }
                id = child;
            }
            transaction.Commit();
        }
        *phkResult = NewHandle(store, id, access, transaction);
        // The disposition is optional and is written only after the handle has been stored.
        if (lpdwDisposition) *lpdwDisposition = disposition;
    });
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return RegOpenKeyTransactedW(hKey, lpSubKey, 0, samDesired, phkResult, nullptr, nullptr);
}

LSTATUS WINAPI RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                                     HANDLE hTransaction, PVOID) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    // This body returns a status instead of throwing for a missing key, so ERROR_FILE_NOT_FOUND
    // comes back as a value.
    return Guarded(hKey, hTransaction, [&](Store& store, const std::shared_ptr<Transaction>& transaction) -> LSTATUS {
        const KeyRef parent = Resolve(store, hKey);
        const DWORD access = MapAccess(samDesired, store.ReadOnly());
        if (store.ReadOnly() && (access & kWriteRights)) Throw(ERROR_ACCESS_DENIED);
        const int64_t id = Walk(store, parent.id, SplitPath(View(lpSubKey)));
        // Unlike the create path, nothing is made here: every name on the path must already exist.
        if (!id) return ERROR_FILE_NOT_FOUND;
        *phkResult = NewHandle(store, id, access, transaction);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    // A handle for which RootId is nonzero is reported closed without going through
    // CloseKeyHandle.
    if (RootId(hKey)) return ERROR_SUCCESS;
    return CloseKeyHandle(hKey);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    // lpData without lpcbData is refused, since the buffer's size would be unknown.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) -> LSTATUS {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_QUERY_VALUE);
        ReadCache* cache = store.Cache();
        ReadCache::Name name{key.id, FoldBlob(View(lpValueName))};
        // The connection's read cache, when there is one, answers first: a cached value or a
        // cached miss avoids the query, keyed by key id and folded name.
        if (cache) {
            const auto found = cache->values.find(name);
            if (found != cache->values.end()) {
                if (lpType) *lpType = found->second.type;
                CopyOut(found->second.data.data(), found->second.data.size(), lpData, lpcbData);
                return ERROR_SUCCESS;
            }
            // A remembered miss returns without checking again that the key still exists.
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
        // Values larger than the whole budget are never cached; when one would overflow it, all
        // cached values are dropped at once: with a budget of 1000 and 900 held, a 200-byte value
        // clears them and the count restarts at 200. Cached misses are not counted or cleared.
        if (store.Keeps(cache) && size <= ReadCache::kMaxBytes) {
            if (cache->bytes + size > ReadCache::kMaxBytes) {
                cache->values.clear();
                cache->bytes = 0;
            }
            const auto* data = static_cast<const uint8_t*>(select.BlobData(1));
            // A null blob pointer for an empty value is kept as empty Bytes.
            cache->values[std::move(name)] = {type, data ? Bytes(data, data + size) : Bytes()};
            cache->bytes += size;
        }
        if (lpType) *lpType = type;
        // Copied from the statement's current row, not from the cache entry just filled.
        CopyOut(select.BlobData(1), size, lpData, lpcbData);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    // A null pointer with a nonzero length is refused, while null with zero stores an empty value.
    if (!lpData && cbData) return ERROR_NOACCESS;
    const auto name = View(lpValueName);
    if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_SET_VALUE);
        // The existence check and the write run inside one write transaction, after it has begun.
        Store::WriteTransaction transaction(store);
        RequireExists(store, key.id);
        // A conflict on (key, fold) means a name that differs only in what folding removes
        // overwrites the old value's type and data, while the name first stored is kept.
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
        // Changes() counts the rows the DELETE removed; zero means no value with that folded name
        // existed, and the call fails without committing.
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
        // The path is walked inside the write transaction, so the key found is the one deleted.
        Store::WriteTransaction transaction(store);
        int64_t id = parent.id;
        RequireExists(store, id);
        for (const auto name : names) {
            id = FindChild(store, id, name);
            if (!id) Throw(ERROR_FILE_NOT_FOUND);
        }
        // An id at or below kRootCount is refused; with an empty path the walk stays on hKey's own
        // key, and this check applies to it too.
        if (id <= static_cast<int64_t>(kRootCount)) Throw(ERROR_ACCESS_DENIED);
        Store::Statement children(store, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        // Only a key without children may be deleted; any child, found with LIMIT 1, fails the
        // call with ERROR_ACCESS_DENIED.
        if (children.Bind(1, id).Step()) Throw(ERROR_ACCESS_DENIED);
        // The key's values are removed before the key itself, in the same transaction.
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
        // Index n is the nth child in folded-name order; each call runs a fresh query, so a caller
        // stepping 0, 1, 2 sees names shift if children are added or removed meanwhile.
        Store::Statement select(store, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        // Past the last child no row comes back and the call ends with ERROR_NO_MORE_ITEMS.
        if (!select.Bind(1, key.id).Bind(2, static_cast<int64_t>(dwIndex)).Step()) Throw(ERROR_NO_MORE_ITEMS);
        CopyName(select.Name(0), lpName, lpcchName);
        // Keys carry no class or write time here: an empty class and a zero FILETIME are reported.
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
        // The name is copied first, so a data buffer that is too small fails after lpValueName has
        // already been filled.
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
        // length() of the stored name counts bytes; the halving below turns them into UTF-16
        // characters, so a longest name of 14 bytes reports 7.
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
        // Data lengths are already in bytes, so this one is not halved.
        if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(values.Int(2));
        // The size of the whole stored record, whichever parts a later RegGetKeySecurity would
        // select.
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = static_cast<DWORD>(SecurityOf(store, key.id).size());
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    });
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        // Resolve only checks the handle; Sync acts on the whole store, not just this key.
        Resolve(store, hKey);
        store.Sync();
    });
}

LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        // SACL requests are refused before any access check.
        if (SecurityInformation & SACL_SECURITY_INFORMATION) Throw(ERROR_PRIVILEGE_NOT_HELD);
        Require(key, READ_CONTROL);
        const Bytes record = pal::posix::SelectParts(SecurityOf(store, key.id), SecurityInformation);
        // As in CopyOut, the capacity is read before the needed size is written back, so a null or
        // short buffer learns the size along with ERROR_INSUFFICIENT_BUFFER.
        const DWORD capacity = *lpcbSecurityDescriptor;
        *lpcbSecurityDescriptor = static_cast<DWORD>(record.size());
        if (!pSecurityDescriptor || capacity < record.size()) Throw(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(pSecurityDescriptor, record.data(), record.size());
    });
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    const auto update = pal::posix::ParseDescriptor(pSecurityDescriptor);
    // The descriptor is parsed before Guarded runs; a malformed one fails without touching the
    // key.
    if (!update) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        const KeyRef key = Resolve(store, hKey);
        if (SecurityInformation & SACL_SECURITY_INFORMATION) Throw(ERROR_PRIVILEGE_NOT_HELD);
        if (SecurityInformation & DACL_SECURITY_INFORMATION) Require(key, WRITE_DAC);
        // Each part asked for needs its own right: the DACL needs WRITE_DAC, owner or group needs
        // WRITE_OWNER, and asking for both needs both.
        if (SecurityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) Require(key, WRITE_OWNER);
        Store::WriteTransaction transaction(store);
        // The stored record is read and rewritten inside one write transaction, so no other write
        // lands between the two.
        const Bytes record = pal::posix::ReplaceParts(SecurityOf(store, key.id), *update, SecurityInformation);
        Store::Statement write(store, "UPDATE keys SET security = ?2 WHERE id = ?1");
        write.Bind(1, key.id).Bind(2, record).Step();
        transaction.Commit();
    });
}

// Every argument is ignored: a transaction begins on the store at StorePath() and is wrapped in a
// handle; on failure INVALID_HANDLE_VALUE is returned, with out-of-memory reported as
// ERROR_NOT_ENOUGH_MEMORY.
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

// Unlike the Reg functions, this reports failure as FALSE plus the last error, through
// EndTransaction.
BOOL WINAPI CommitTransaction(HANDLE TransactionHandle) {
    return EndTransaction(TransactionHandle, [](Transaction& transaction) { transaction.Commit(); });
}

// Same reporting as CommitTransaction; only the ending applied to the transaction differs.
BOOL WINAPI RollbackTransaction(HANDLE TransactionHandle) {
    return EndTransaction(TransactionHandle, [](Transaction& transaction) { transaction.Rollback(); });
}

}  // extern "C"
