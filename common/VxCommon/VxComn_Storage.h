// The storage interface of the common library: a location (Key), the abstract store (Base)
// that the registry and INI implementations share, and the exception they throw.
#pragma once

#include <string>
#include <vector>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/VxCommon/VxComn_Exception.h"
#include "common/pal/win32api.h"

namespace VxCommon::Storage {

// What kind of store a Key names. 0 and 4 are both the registry.
enum StorageType : DWORD {
    kStorageRegistry = 0,
    kStorageIniFile = 1,
    kStorageRegistryAlt = 4,
};

// Names a storage location. Registry: a root key and the path below it. INI file: the folder
// (a wide string) and the file name. The strings are not owned: they must outlive the Key.
class Key {
public:
    Key(const DWORD& _dwStorageType, HKEY _hRoot, const char16_t* _pszPath)
        : m_dwStorageType(_dwStorageType), m_upRoot(reinterpret_cast<UINT_PTR>(_hRoot)), m_pszPath(_pszPath) {}
    Key(const DWORD& _dwStorageType, const char16_t* _pszFolder, const char16_t* _pszFile)
        : m_dwStorageType(_dwStorageType), m_upRoot(reinterpret_cast<UINT_PTR>(_pszFolder)), m_pszPath(_pszFile) {}
    virtual ~Key() = default;

    DWORD GetStorageType() const { return m_dwStorageType; }
    HKEY GetRootKey() const { return reinterpret_cast<HKEY>(m_upRoot); }
    const char16_t* GetFolder() const { return reinterpret_cast<const char16_t*>(m_upRoot); }
    const char16_t* GetPath() const { return m_pszPath; }

private:
    DWORD m_dwStorageType;
    UINT_PTR m_upRoot;  // HKEY or folder string, by storage type
    const char16_t* m_pszPath;
};

// A storage failure: a Win32 error number with the line and source file ("\Name.cpp").
class Exception : public VxCommon::Exception::SourceBase {
public:
    using SourceBase::SourceBase;
};

// The store: opened on a Key, it reads and writes named values of a few types, and is closed
// again. Throwing operations return true on success and throw Storage::Exception on failure;
// each throwing read has a twin that takes an error out-variable, returns the default (or
// false) and stores the code instead of throwing (other exceptions still pass). Operations an
// implementation does not support return false (or the default). An object belongs to one
// thread at a time.
class Base {
public:
    virtual ~Base() = default;

    // Opens Key\subkey for reading (null subkey: the Key's location itself).
    virtual bool Open(const Key& _key, const char16_t* _pszSubKey) = 0;
    // Opens or creates Key\subkey for writing.
    virtual bool Create(const Key& _key, const char16_t* _pszSubKey) = 0;
    // Opens Key\subkey so that it can be deleted.
    virtual bool OpenForDelete(const Key& _key, const char16_t* _pszSubKey);
    // Opens Key\subkey so that its subkeys can be listed.
    virtual bool OpenForEnumerate(const Key& _key, const char16_t* _pszSubKey);
    // Flushes first when asked, then closes.
    virtual bool Close(const bool& _bFlush) = 0;
    // Makes the writes so far durable.
    virtual bool Flush() = 0;

    // Binary value into an empty ByteArray (left untouched for a value of 0 bytes).
    virtual bool QueryValue(const std::u16string& _szName, ByteArray& _value, DWORD* _pdwError);
    virtual bool QueryValue(const std::u16string& _szName, ByteArray& _value);
    // String value; the registry ignores the default and throws when the value is missing.
    virtual std::u16string QueryValue(const std::u16string& _szName, const std::u16string& _szDefault,
                                      DWORD* _pdwError);
    virtual std::u16string QueryValue(const std::u16string& _szName, const std::u16string& _szDefault) = 0;
    // 32-bit value; the registry ignores the default and throws when the value is missing.
    virtual DWORD QueryValue(const std::u16string& _szName, const DWORD& _dwDefault, DWORD* _pdwError);
    virtual DWORD QueryValue(const std::u16string& _szName, const DWORD& _dwDefault) = 0;

    virtual bool SetValue(const std::u16string& _szName, const ByteArray& _value);
    virtual bool SetValue(const std::u16string& _szName, const std::u16string& _szValue) = 0;
    virtual bool SetValue(const std::u16string& _szName, const ULONGLONG& _ullValue);
    virtual bool SetValue(const std::u16string& _szName, const DWORD& _dwValue) = 0;

    // Deletes the open location itself (a registry key with subkeys cannot be deleted).
    virtual bool DeleteKey() = 0;
    // Null names the default value.
    virtual bool DeleteValue(const char16_t* _pszName) = 0;
    virtual bool DeleteValue(const std::u16string& _szName) = 0;

    // Append to the list, which is not cleared first.
    virtual bool EnumerateKeys(std::vector<std::u16string>& _names);
    virtual bool EnumerateValues(std::vector<std::u16string>& _names);
};

}  // namespace VxCommon::Storage
