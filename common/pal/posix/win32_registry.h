// The registry, for the POSIX build: one SQLite database holds every key of the machine.
//
// Where the store lives: the file named by the environment variable ORVEXDAL_REGISTRY; when it
// is unset or empty, /var/lib/orvexdal/registry.db for root and
// $XDG_DATA_HOME/orvexdal/registry.db (default ~/.local/share/...) for other users. The file
// and its folders are created on first use, readable by everyone and writable by the owner
// only; a process that cannot write the store can still open keys for reading, and a request
// for write access then fails with ERROR_ACCESS_DENIED. The variable is consulted on each call
// that takes a root key: when it names another file, handles opened on the previous store
// become invalid.
//
// Semantics follow Win32: functions return a Win32 error number (they do not set the last
// error); names of keys and values are case-insensitive and keep the case they were created
// with; subkeys enumerate in name order and values in creation order. Each predefined root is
// its own tree. Each write call is one transaction: once it returns, the write survives the
// writing process being killed; RegFlushKey also makes it survive a power loss. Several
// processes may read and write the store at once. Handles check their access mask as on
// Windows; no user check is made against the stored security descriptors.
//
// Transactions (the kernel transaction manager's registry subset): keys opened or created
// with a transaction handle read and write through that transaction. Its writes become
// visible to everyone else together, at CommitTransaction, and are then on disk; they vanish
// together on RollbackTransaction, on closing the transaction's last handle, or when the
// process dies. Reads through it see one consistent state of the store. While a transaction
// of a writable store is open, it holds the store's write lock: writers elsewhere (other
// processes, or this process's calls without the transaction) wait for it within the busy
// timeout, and readers are not held up. Keys of a finished transaction fail with
// ERROR_TRANSACTION_NOT_ACTIVE.
#pragma once

#include "common/pal/posix/win32_security.h"
#include "common/pal/posix/win32_types.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

#ifndef VXPAL_FILETIME_DEFINED
#define VXPAL_FILETIME_DEFINED
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;
typedef FILETIME* LPFILETIME;
#endif

// Predefined roots: 32-bit values, sign-extended to pointer size as on 64-bit Windows.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

// RegNotifyChangeKeyValue filters.
#define REG_NOTIFY_CHANGE_NAME 0x00000001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002u
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004u
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u

// Registry-specific error numbers.
#define ERROR_DISK_FULL 112L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_NOACCESS 998L
#define ERROR_BADDB 1009L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_TRANSACTION_NOT_ACTIVE 6701L
#define ERROR_TRANSACTION_ALREADY_ABORTED 6704L
#define ERROR_TRANSACTION_ALREADY_COMMITTED 6705L

extern "C" {

// Opens or creates lpSubKey below hKey (intermediate keys are created too). Creating needs
// KEY_CREATE_SUB_KEY on hKey. A descriptor in lpSecurityAttributes is stored with each key
// the call creates; without one a key inherits its parent's inheritable entries.
PALAPI LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                      REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                      PHKEY phkResult, LPDWORD lpdwDisposition);
// Opens an existing key; a null or empty lpSubKey opens a new handle to hKey itself.
PALAPI LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
PALAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);
// Size query with lpData null; ERROR_MORE_DATA (and the size needed) when the buffer is short.
PALAPI LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData);
// Stores exactly cbData bytes; strings are stored as given (include the terminator).
PALAPI LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                     DWORD cbData);
PALAPI LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise), with its values. An empty
// lpSubKey deletes hKey itself; hKey's own access mask does not matter.
PALAPI LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
PALAPI LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
PALAPI LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                    LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
PALAPI LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                    LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Counts and longest lengths (names in characters without terminator, data in bytes).
PALAPI LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                       LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                       LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                       LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
// Makes every write made so far durable on disk, for all keys of the store.
PALAPI LSTATUS WINAPI RegFlushKey(HKEY hKey);
// Returns the requested parts of the key's descriptor in self-relative form (READ_CONTROL).
PALAPI LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                        PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor);
// Replaces the given parts of the key's descriptor (WRITE_DAC for the DACL, WRITE_OWNER for
// the owner).
PALAPI LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                        PSECURITY_DESCRIPTOR pSecurityDescriptor);

// Asks for hEvent to be set once the store changes after this call: one-shot, as on Windows
// (after it fired, call again to hear of the next change), and always thread-agnostic. The
// event is set by the waits on it (WaitForSingleObject polls its watches; no thread is
// started). Needs KEY_NOTIFY on hKey. Differs from Windows: any change to the store fires it,
// not only one below hKey (bWatchSubtree and the filter do not narrow it), as does a change of
// ORVEXDAL_REGISTRY to another store; only the asynchronous form is offered
// (ERROR_NOT_SUPPORTED for fAsynchronous FALSE); a store without a change stamp (one this
// process may only read, whose writers never made one) cannot notify (ERROR_NOT_SUPPORTED).
// ERROR_INVALID_PARAMETER for a filter bit Windows does not define or a null event;
// ERROR_INVALID_HANDLE for an unknown key or event; ERROR_KEY_DELETED for a deleted key.
PALAPI LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                              BOOL fAsynchronous);

// A transaction on the store named at this moment. Options, isolation, time-out and
// description are not used. INVALID_HANDLE_VALUE and the last error on failure (for example
// ERROR_BUSY when another writer holds the store for longer than the busy timeout).
PALAPI HANDLE WINAPI CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes, GUID* UOW, DWORD CreateOptions,
                                       DWORD IsolationLevel, DWORD IsolationFlags, DWORD Timeout, LPWSTR Description);
// FALSE and the last error on failure; a failed commit leaves the transaction rolled back.
PALAPI BOOL WINAPI CommitTransaction(HANDLE TransactionHandle);
PALAPI BOOL WINAPI RollbackTransaction(HANDLE TransactionHandle);
// RegCreateKeyExW and RegOpenKeyExW inside a transaction; the handle they give works in it.
PALAPI LSTATUS WINAPI RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                              DWORD dwOptions, REGSAM samDesired,
                                              const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                                              LPDWORD lpdwDisposition, HANDLE hTransaction, PVOID pExtendedParemeter);
PALAPI LSTATUS WINAPI RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                            PHKEY phkResult, HANDLE hTransaction, PVOID pExtendedParameter);

}  // extern "C"
