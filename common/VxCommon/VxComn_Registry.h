// Storage over the registry, and one-shot helpers that read a single value.
#pragma once

#include "common/VxCommon/VxComn_Storage.h"

namespace VxCommon::Storage {

// Which registry view every access mask asks for.
enum RegistryView : DWORD {
    kViewDefault = 0,
    kView32 = 1,  // adds KEY_WOW64_32KEY
    kView64 = 2,  // adds KEY_WOW64_64KEY
};

// A registry transaction. What keys opened in it write becomes visible to everyone together,
// at Commit, and is dropped if the object goes without a Commit (or the process dies first);
// reads through it see one consistent state. Where the platform has no transacted registry
// (Wine answers ERROR_CALL_NOT_IMPLEMENTED) the object is inactive, and keys opened in it work
// on the registry directly, one write at a time, as they would without it.
class RegistryTransaction {
public:
    // Throws Exception with the platform's code when no transaction can be begun.
    RegistryTransaction();
    // Rolls back what was not committed.
    ~RegistryTransaction();

    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    // Throws Exception with the platform's code; a failed commit has rolled everything back.
    // Committing an inactive transaction does nothing.
    void Commit();

    bool IsActive() const { return m_hTransaction != nullptr; }
    // Null when inactive.
    HANDLE GetHandle() const { return m_hTransaction; }

private:
    HANDLE m_hTransaction = nullptr;
};

// A registry key as a store. Open means both root and key are held. Failures throw
// Storage::Exception with the registry call's own error number; 6 when the object is not
// open, 13 for a value of the wrong type or size, 160 for a Key without root. Opening does not
// close a key that is already open: callers close before they reopen.
class Registry : public Base {
public:
    explicit Registry(const DWORD& _dwView = kViewDefault);
    // Closes an open key without flushing; a failure there is swallowed.
    ~Registry() override;

    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Access KEY_QUERY_VALUE.
    bool Open(const Key& _key, const char16_t* _pszSubKey) override;
    // Access KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY; new keys get the registry-key
    // security attributes (SecurityAttributes kind 4, not inheritable).
    bool Create(const Key& _key, const char16_t* _pszSubKey) override;
    // Access DELETE | KEY_SET_VALUE.
    bool OpenForDelete(const Key& _key, const char16_t* _pszSubKey) override;
    // Access KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS.
    bool OpenForEnumerate(const Key& _key, const char16_t* _pszSubKey) override;
    // 6 when closed. A failed close leaves the object open.
    bool Close(const bool& _bFlush) override;
    bool Flush() override;

    using Base::QueryValue;
    using Base::SetValue;
    // REG_BINARY only.
    bool QueryValue(const std::u16string& _szName, ByteArray& _value) override;
    // REG_SZ or REG_EXPAND_SZ (not expanded); the default is not used.
    std::u16string QueryValue(const std::u16string& _szName, const std::u16string& _szDefault) override;
    // REG_DWORD of 4 bytes only; the default is not used.
    DWORD QueryValue(const std::u16string& _szName, const DWORD& _dwDefault) override;
    // The same read without an exception: the registry's status (ERROR_INVALID_DATA for a value
    // of another type or size), the value in _dwValue on success. For values that are often
    // missing, where throwing would cost more than the read.
    LONG TryQueryValue(const std::u16string& _szName, DWORD& _dwValue) const;

    // REG_BINARY from the array's allocated size.
    bool SetValue(const std::u16string& _szName, const ByteArray& _value) override;
    // REG_SZ with its terminator.
    bool SetValue(const std::u16string& _szName, const std::u16string& _szValue) override;
    // REG_QWORD.
    bool SetValue(const std::u16string& _szName, const ULONGLONG& _ullValue) override;
    // REG_DWORD.
    bool SetValue(const std::u16string& _szName, const DWORD& _dwValue) override;

    bool DeleteKey() override;
    bool DeleteValue(const char16_t* _pszName) override;
    bool DeleteValue(const std::u16string& _szName) override;
    bool EnumerateKeys(std::vector<std::u16string>& _names) override;
    bool EnumerateValues(std::vector<std::u16string>& _names) override;

    bool IsOpen() const { return m_hRoot != nullptr && m_hKey != nullptr; }
    const std::u16string& GetPath() const { return m_szPath; }
    // Keys opened from now on are opened in the transaction (null: none). The transaction
    // must outlive them.
    void UseTransaction(const RegistryTransaction* _pTransaction) { m_pTransaction = _pTransaction; }

private:
    // Appends every name the enumeration call gives, index by index, until there are no more.
    template <class EnumerateOne>
    bool EnumerateNames(std::vector<std::u16string>& _names, EnumerateOne _enumerate);

    bool OpenWith(const Key& _key, const char16_t* _pszSubKey, REGSAM _samDesired, bool _bCreate);
    REGSAM ViewFlag() const;
    void RequireOpen() const;
    // A value's data and type (throws the registry's code).
    std::vector<BYTE> ReadValue(const std::u16string& _szName, DWORD& _dwType) const;
    void Write(const std::u16string& _szName, DWORD _dwType, const BYTE* _pbData, DWORD _dwSize);

    HKEY m_hRoot = nullptr;
    HKEY m_hKey = nullptr;
    std::u16string m_szPath;
    DWORD m_dwView;
    const RegistryTransaction* m_pTransaction = nullptr;
};

// One-shot reads: open root\path for reading in the given view, read one value, close without
// flushing. They never throw: error receives 0 on success, a storage failure's code, or
// 0x800300FD for any other failure, and the default (false) is returned on failure.
namespace Reg {

DWORD QueryValue(HKEY _hRoot, const std::u16string& _szPath, const std::u16string& _szName, const DWORD& _dwDefault,
                 const DWORD& _dwView = kViewDefault, DWORD* _pdwError = nullptr);
std::u16string QueryValue(HKEY _hRoot, const std::u16string& _szPath, const std::u16string& _szName,
                          const std::u16string& _szDefault, const DWORD& _dwView = kViewDefault,
                          DWORD* _pdwError = nullptr);
bool QueryValue(HKEY _hRoot, const std::u16string& _szPath, const std::u16string& _szName, ByteArray& _value,
                const DWORD& _dwView = kViewDefault, DWORD* _pdwError = nullptr);

}  // namespace Reg

}  // namespace VxCommon::Storage
