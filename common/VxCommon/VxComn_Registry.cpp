/*
 * Wraps registry keys with calls that throw on failure, and offers one-shot readers that report
 * errors as codes instead. Registry holds one open key as a root, a handle and a joined path.
 * OpenWith is the single opening path behind Open, Create, OpenForDelete and OpenForEnumerate, and
 * every later call first requires an open key. With a RegistryTransaction attached, opens and
 * creates use the transacted functions; a transaction the registry cannot join is dropped, making
 * Commit a no-op. Values are encoded and decoded byte by byte, low byte first, and the Reg
 * functions open, read and close in one call.
 */
#include "common/VxCommon/VxComn_Registry.h"

#include <new>

#include "common/VxCommon/VxComn_SecurityAttributes.h"

namespace VxCommon::Storage {
namespace {

// Room for names up to this many characters, plus the terminator added in EnumerateNames.
constexpr DWORD kNameBufferChars = 255;
// First buffer size tried by ReadValue; a larger value costs a second query.
constexpr DWORD kFirstReadBytes = 256;
// Reported by ReadOnce for any exception that is not an Exception.
constexpr DWORD kOtherFailure = 0x800300FD;

void ThrowIfFailed(LONG _lResult, ULONG _ulLine) {
    // Any code other than ERROR_SUCCESS throws, carrying the line that VX_CHECK passes in.
    if (_lResult != ERROR_SUCCESS) throw Exception(static_cast<DWORD>(_lResult), _ulLine, __FILE__);
}

}  // namespace

// A macro, so __LINE__ is the line of the checked call rather than a line inside ThrowIfFailed.
#define VX_CHECK(call) ThrowIfFailed((call), __LINE__)

RegistryTransaction::RegistryTransaction() {
    HANDLE hTransaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    // Both null and INVALID_HANDLE_VALUE count as failure. A failure that leaves no last error is
    // reported as ERROR_REGISTRY_IO_FAILED.
    if (hTransaction == INVALID_HANDLE_VALUE || hTransaction == nullptr) {
        const DWORD dwError = GetLastError();
        VX_THROW(Exception, dwError != ERROR_SUCCESS ? dwError : static_cast<DWORD>(ERROR_REGISTRY_IO_FAILED));
    }
    // Whether the registry takes part: open the current user's root (no key is created) in it.
    HKEY hProbe = nullptr;
    const LONG lResult = RegCreateKeyTransactedW(HKEY_CURRENT_USER, pal::W(u""), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_QUERY_VALUE, nullptr, &hProbe, nullptr, hTransaction, nullptr);
    // The probe handle is closed at once; only the result code matters.
    if (lResult == ERROR_SUCCESS) RegCloseKey(hProbe);
    // Only this code drops the transaction, and any other probe result keeps it. After the close
    // m_hTransaction stays null, so Commit returns at once and Registry uses the plain calls.
    if (lResult == ERROR_CALL_NOT_IMPLEMENTED) {
        CloseHandle(hTransaction);
        return;
    }
    m_hTransaction = hTransaction;
}

RegistryTransaction::~RegistryTransaction() {
    if (m_hTransaction) CloseHandle(m_hTransaction);
}

void RegistryTransaction::Commit() {
    if (!m_hTransaction) return;
    // On failure the handle stays open until the destructor closes it.
    if (!CommitTransaction(m_hTransaction)) VX_THROW(Exception, GetLastError());
}

Registry::Registry(const DWORD& _dwView) : m_dwView(_dwView) {}

Registry::~Registry() {
    // A closed object has nothing to release; Close(false) skips the flush.
    if (!IsOpen()) return;
    try {
        Close(false);
    } catch (const Exception&) {
        // A destructor cannot report it; the handle is the platform's to reclaim.
    }
}

REGSAM Registry::ViewFlag() const {
    switch (m_dwView) {
        // Any other view value passes 0, which leaves the platform's default view for the process.
        case kView32: return KEY_WOW64_32KEY;
        case kView64: return KEY_WOW64_64KEY;
        default: return 0;
    }
}

void Registry::RequireOpen() const {
    // Every operation on a key calls this, so using a closed key throws ERROR_INVALID_HANDLE.
    if (!IsOpen()) VX_THROW(Exception, ERROR_INVALID_HANDLE);
}

bool Registry::OpenWith(const Key& _key, const char16_t* _pszSubKey, REGSAM _samDesired, bool _bCreate) {
    HKEY root = _key.GetRootKey();
    if (!root) VX_THROW(Exception, ERROR_BAD_ARGUMENTS);
    // A null path stands for the root itself.
    std::u16string path = _key.GetPath() ? _key.GetPath() : u"";
    // Example: path "Software\\Vx" with sub-key "Cfg" becomes "Software\\Vx\\Cfg".
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    if (_pszSubKey) path += _pszSubKey;
    // The separator added for joining is removed again when no sub-key text follows it.
    // "Software\\Vx" with a null sub-key stays "Software\\Vx", and "A\\" with "" becomes "A".
    if (!path.empty() && path.back() == u'\\' && !(_pszSubKey && *_pszSubKey)) path.pop_back();

    HKEY key = nullptr;
    // Transacted calls are used only when the attached transaction kept its handle.
    HANDLE hTransaction = m_pTransaction ? m_pTransaction->GetHandle() : nullptr;
    if (_bCreate) {
        // The attributes object is passed as the security for a key that the call creates.
        AccessControl::SecurityAttributes attributes(AccessControl::kObjectRegistryKey, false);
        DWORD disposition = 0;
        VX_CHECK(hTransaction ? RegCreateKeyTransactedW(root, pal::W(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                        _samDesired | ViewFlag(), &attributes, &key, &disposition,
                                                        hTransaction, nullptr)
                              : RegCreateKeyExW(root, pal::W(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                _samDesired | ViewFlag(), &attributes, &key, &disposition));
    } else {
        // Opening never creates; a missing key throws with the platform's code.
        VX_CHECK(hTransaction ? RegOpenKeyTransactedW(root, pal::W(path), 0, _samDesired | ViewFlag(), &key,
                                                      hTransaction, nullptr)
                              : RegOpenKeyExW(root, pal::W(path), 0, _samDesired | ViewFlag(), &key));
    }
    // The fields change only after the call succeeds, because a failure has already thrown from
    // VX_CHECK.
    m_hRoot = root;
    m_hKey = key;
    m_szPath = std::move(path);
    return true;
}

bool Registry::Open(const Key& _key, const char16_t* _pszSubKey) {
    return OpenWith(_key, _pszSubKey, KEY_QUERY_VALUE, false);
}

bool Registry::Create(const Key& _key, const char16_t* _pszSubKey) {
    return OpenWith(_key, _pszSubKey, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, true);
}

bool Registry::OpenForDelete(const Key& _key, const char16_t* _pszSubKey) {
    return OpenWith(_key, _pszSubKey, DELETE | KEY_SET_VALUE, false);
}

bool Registry::OpenForEnumerate(const Key& _key, const char16_t* _pszSubKey) {
    return OpenWith(_key, _pszSubKey, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, false);
}

bool Registry::Close(const bool& _bFlush) {
    RequireOpen();
    // Flushing before the close means a flush failure throws while the handle is still held.
    if (_bFlush) Flush();
    VX_CHECK(RegCloseKey(m_hKey));
    m_hRoot = nullptr;
    m_hKey = nullptr;
    m_szPath.clear();
    return true;
}

bool Registry::Flush() {
    RequireOpen();
    VX_CHECK(RegFlushKey(m_hKey));
    return true;
}

std::vector<BYTE> Registry::ReadValue(const std::u16string& _szName, DWORD& _dwType) const {
    RequireOpen();
    // Most values fit the first buffer, so one registry call reads type, size and data; a
    // larger one is read again at its size (and again if a writer grew it meanwhile).
    std::vector<BYTE> data;
    DWORD size = kFirstReadBytes;
    for (;;) {
        try {
            // Each pass starts from a fresh zeroed buffer of the current size, which the previous
            // query may have raised.
            data.assign(size, 0);
        } catch (const std::bad_alloc&) {
            VX_THROW(Exception, ERROR_INVALID_HANDLE);
        }
        _dwType = REG_NONE;
        const LONG result = RegQueryValueExW(m_hKey, pal::W(_szName), nullptr, &_dwType, data.data(), &size);
        // On ERROR_MORE_DATA the query has written the needed size into size, so the loop retries
        // at that size. A 600-byte value fails at 256 bytes, then reads at 600.
        if (result == ERROR_MORE_DATA) continue;
        VX_CHECK(result);
        // Shrinks the buffer to the bytes written, so a 10-byte value read into 256 bytes comes
        // back as 10.
        data.resize(size);
        return data;
    }
}

LONG Registry::TryQueryValue(const std::u16string& _szName, DWORD& _dwValue) const {
    RequireOpen();
    // A four-byte buffer, so any longer value gives ERROR_MORE_DATA.
    BYTE data[sizeof(DWORD)] = {};
    DWORD type = REG_NONE, size = sizeof(data);
    const LONG result = RegQueryValueExW(m_hKey, pal::W(_szName), nullptr, &type, data, &size);
    // Returns codes instead of throwing, so callers can treat a missing value as ordinary; only a
    // closed key throws.
    if (result == ERROR_MORE_DATA) return ERROR_INVALID_DATA;  // longer than a DWORD
    if (result != ERROR_SUCCESS) return result;
    // A value of another type, or a REG_DWORD of another size, is rejected with the same code.
    if (type != REG_DWORD || size != sizeof(DWORD)) return ERROR_INVALID_DATA;
    // Assembled low byte first: bytes 0x78 0x56 0x34 0x12 give 0x12345678.
    _dwValue = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
               (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
    return ERROR_SUCCESS;
}

bool Registry::QueryValue(const std::u16string& _szName, ByteArray& _value) {
    DWORD type = REG_NONE;
    const std::vector<BYTE> data = ReadValue(_szName, type);
    // Only binary values are accepted here.
    if (type != REG_BINARY) VX_THROW(Exception, ERROR_INVALID_DATA);
    const DWORD size = static_cast<DWORD>(data.size());
    // An empty value returns true and leaves _value untouched.
    if (size == 0) return true;
    DWORD error = ERROR_SUCCESS;
    if (!_value.Create(size, &error)) VX_THROW(Exception, error);
    if (!_value.SetData(data.data(), size, &error)) VX_THROW(Exception, error);
    return true;
}

// The second argument only selects this overload; its value is not used.
std::u16string Registry::QueryValue(const std::u16string& _szName, const std::u16string&) {
    DWORD type = REG_NONE;
    const std::vector<BYTE> data = ReadValue(_szName, type);
    if (type != REG_SZ && type != REG_EXPAND_SZ) VX_THROW(Exception, ERROR_INVALID_DATA);
    // Two bytes per unit, low byte first, and an odd final byte is dropped. Bytes 61 00 62 00 00
    // 00 give three units, then u"ab" after the cut below.
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The stored data may or may not carry its terminator; the text ends at the first zero.
    const size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    return text;
}

// The second argument only selects the overload; any failure code from TryQueryValue is thrown.
DWORD Registry::QueryValue(const std::u16string& _szName, const DWORD&) {
    DWORD value = 0;
    const LONG result = TryQueryValue(_szName, value);
    if (result != ERROR_SUCCESS) VX_THROW(Exception, static_cast<DWORD>(result));
    return value;
}

void Registry::Write(const std::u16string& _szName, DWORD _dwType, const BYTE* _pbData, DWORD _dwSize) {
    RequireOpen();
    VX_CHECK(RegSetValueExW(m_hKey, pal::W(_szName), 0, _dwType, _pbData, _dwSize));
}

bool Registry::SetValue(const std::u16string& _szName, const ByteArray& _value) {
    Write(_szName, REG_BINARY, _value.GetData(), static_cast<DWORD>(_value.GetSizeOfArray()));
    return true;
}

bool Registry::SetValue(const std::u16string& _szName, const std::u16string& _szValue) {
    // One extra unit of zero bytes stores the terminator, so "ab" is written as the six bytes 61
    // 00 62 00 00 00.
    std::vector<BYTE> data((_szValue.size() + 1) * 2, 0);
    for (size_t i = 0; i < _szValue.size(); ++i) {
        data[2 * i] = static_cast<BYTE>(_szValue[i] & 0xFF);
        data[2 * i + 1] = static_cast<BYTE>(_szValue[i] >> 8);
    }
    Write(_szName, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    return true;
}

bool Registry::SetValue(const std::u16string& _szName, const ULONGLONG& _ullValue) {
    BYTE data[8];
    // Eight bytes, low byte first, as REG_QWORD expects.
    for (int i = 0; i < 8; ++i) data[i] = static_cast<BYTE>(_ullValue >> (8 * i));
    Write(_szName, REG_QWORD, data, 8);
    return true;
}

bool Registry::SetValue(const std::u16string& _szName, const DWORD& _dwValue) {
    BYTE data[4];
    for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(_dwValue >> (8 * i));
    Write(_szName, REG_DWORD, data, 4);
    return true;
}

bool Registry::DeleteKey() {
    RequireOpen();
    // Needs a key opened with DELETE access, which OpenForDelete requests.
    VX_CHECK(RegDeleteKeyW(m_hKey, pal::W(u"")));
    return true;
}

// A null name is turned into an empty one, which addresses the key's default value.
bool Registry::DeleteValue(const char16_t* _pszName) { return DeleteValue(std::u16string(_pszName ? _pszName : u"")); }

bool Registry::DeleteValue(const std::u16string& _szName) {
    RequireOpen();
    VX_CHECK(RegDeleteValueW(m_hKey, pal::W(_szName)));
    return true;
}

bool Registry::EnumerateKeys(std::vector<std::u16string>& _names) {
    // The lambdas supply only the platform call; EnumerateNames owns the buffer and the loop.
    return EnumerateNames(_names, [this](DWORD _dwIndex, char16_t* _pszName, DWORD* _pdwLength) {
        return RegEnumKeyExW(m_hKey, _dwIndex, pal::W(_pszName), _pdwLength, nullptr, nullptr, nullptr, nullptr);
    });
}

bool Registry::EnumerateValues(std::vector<std::u16string>& _names) {
    return EnumerateNames(_names, [this](DWORD _dwIndex, char16_t* _pszName, DWORD* _pdwLength) {
        return RegEnumValueW(m_hKey, _dwIndex, pal::W(_pszName), _pdwLength, nullptr, nullptr, nullptr, nullptr);
    });
}

template <class EnumerateOne>
bool Registry::EnumerateNames(std::vector<std::u16string>& _names, EnumerateOne _enumerate) {
    RequireOpen();
    // Indices run from 0 until ERROR_NO_MORE_ITEMS, and any other failure, such as a name longer
    // than the buffer, throws.
    for (DWORD index = 0;; ++index) {
        char16_t name[kNameBufferChars + 1];
        // The length goes in as the buffer size in characters, terminator included, and comes back
        // as the name's length without it.
        DWORD length = kNameBufferChars + 1;
        const LONG result = _enumerate(index, name, &length);
        if (result == ERROR_NO_MORE_ITEMS) return true;
        VX_CHECK(result);
        // Names are appended, so entries already in the vector are kept.
        _names.emplace_back(name, length);
    }
}

namespace Reg {
namespace {

// Opens root\path, runs read, closes; maps every failure to the error variable.
template <class Result, class Read>
Result ReadOnce(HKEY _hRoot, const std::u16string& _szPath, const DWORD& _dwView, DWORD* _pdwError, Result _failed,
                Read&& _read) {
    // If anything throws after Open, the Registry destructor closes the key.
    try {
        Registry registry(_dwView);
        registry.Open(Key(kStorageRegistry, _hRoot, _szPath.c_str()), nullptr);
        Result result = _read(registry);
        // The close runs before success is reported, so a failed close turns the result into
        // _failed with the close's code.
        registry.Close(false);
        if (_pdwError) *_pdwError = ERROR_SUCCESS;
        return result;
    } catch (const Exception& e) {
        if (_pdwError) *_pdwError = e.GetCode();
    } catch (...) {
        if (_pdwError) *_pdwError = kOtherFailure;
    }
    return _failed;
}

}  // namespace

DWORD QueryValue(HKEY _hRoot, const std::u16string& _szPath, const std::u16string& _szName, const DWORD& _dwDefault,
                 const DWORD& _dwView, DWORD* _pdwError) {
    // A missing DWORD (a setting left at its default) is common: read without an exception.
    LONG status = ERROR_SUCCESS;
    // The lambda reads with TryQueryValue, so a missing or mistyped value yields _dwDefault
    // without an exception.
    const DWORD value = ReadOnce<DWORD>(_hRoot, _szPath, _dwView, _pdwError, _dwDefault, [&](Registry& registry) {
        DWORD read = 0;
        status = registry.TryQueryValue(_szName, read);
        return status == ERROR_SUCCESS ? read : _dwDefault;
    });
    // ReadOnce reported success because nothing threw, so the read's own code replaces it. A
    // missing value thus reports ERROR_FILE_NOT_FOUND along with the default, while an open
    // failure keeps its own code.
    if (status != ERROR_SUCCESS && _pdwError && *_pdwError == ERROR_SUCCESS) *_pdwError = static_cast<DWORD>(status);
    return value;
}

std::u16string QueryValue(HKEY _hRoot, const std::u16string& _szPath, const std::u16string& _szName,
                          const std::u16string& _szDefault, const DWORD& _dwView, DWORD* _pdwError) {
    // The string reader throws on a wrong type, which ReadOnce turns into _szDefault plus the
    // code.
    return ReadOnce<std::u16string>(_hRoot, _szPath, _dwView, _pdwError, _szDefault,
                                    [&](Registry& registry) { return registry.QueryValue(_szName, _szDefault); });
}

bool QueryValue(HKEY _hRoot, const std::u16string& _szPath, const std::u16string& _szName, ByteArray& _value,
                const DWORD& _dwView, DWORD* _pdwError) {
    // An empty binary value returns true with _value unchanged.
    return ReadOnce<bool>(_hRoot, _szPath, _dwView, _pdwError, false,
                          [&](Registry& registry) { return registry.QueryValue(_szName, _value); });
}

}  // namespace Reg

}  // namespace VxCommon::Storage
