/*
 * Implements IniFile over the platform's private-profile calls. Open and its twins only store a
 * file path and a section, and each later read, write or delete passes both again, so nothing
 * stays open between calls. Empty locations or names throw 160 before any call, failed writes
 * throw the platform's last error, and reads grow their buffers in 256-character steps until the
 * result is whole.
 */
#include "common/VxCommon/VxComn_IniFile.h"

#include <new>

namespace VxCommon::Storage {
namespace {

constexpr DWORD kBufferStep = 256;      // the library's default buffer, and its growth
constexpr DWORD kSectionLimit = 32767;  // the largest section buffer the platform takes

// Falls back to ERROR_WRITE_FAULT when the last error is still success, so a failed write never
// reports code 0.
[[noreturn]] void ThrowLastError(ULONG _ulLine) {
    const DWORD error = GetLastError();
    throw Exception(error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_WRITE_FAULT), _ulLine, __FILE__);
}

}  // namespace

bool IniFile::Open(const Key& _key, const char16_t* _pszSection) {
    std::u16string file = _key.GetFolder() ? _key.GetFolder() : u"";
    const std::u16string name = _key.GetPath() ? _key.GetPath() : u"";
    std::u16string section = _pszSection ? _pszSection : u"";
    if (file.empty() || name.empty() || section.empty()) VX_THROW(Exception, ERROR_BAD_ARGUMENTS);
    // A folder given as "C:\x\" keeps its one backslash and "C:\x" gets one, so both give
    // "C:\x\log.ini".
    if (file.back() != u'\\') file += u'\\';
    m_szFile = file + name;
    m_szSection = std::move(section);
    return true;
}

bool IniFile::Create(const Key& _key, const char16_t* _pszSection) { return Open(_key, _pszSection); }

bool IniFile::OpenForDelete(const Key& _key, const char16_t* _pszSection) { return Open(_key, _pszSection); }

bool IniFile::Close(const bool& _bFlush) {
    // Flush must run before the clears, because it throws 160 once the file name is empty.
    const bool result = _bFlush ? Flush() : true;
    m_szFile.clear();
    m_szSection.clear();
    return result;
}

bool IniFile::Flush() {
    if (m_szFile.empty()) VX_THROW(Exception, ERROR_BAD_ARGUMENTS);
    // The flush form of the call reports FALSE whether or not it flushed (documented so), so its
    // result says nothing about a failure.
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, pal::W(m_szFile));
    return true;
}

void IniFile::RequireLocation() const {
    if (m_szFile.empty() || m_szSection.empty()) VX_THROW(Exception, ERROR_BAD_ARGUMENTS);
}

void IniFile::RequireName(const std::u16string& _szName) const {
    RequireLocation();
    if (_szName.empty()) VX_THROW(Exception, ERROR_BAD_ARGUMENTS);
}

std::u16string IniFile::QueryValue(const std::u16string& _szName, const std::u16string& _szDefault) {
    RequireName(_szName);
    // Grows by 256 until the text fits: for a 300-character entry, size 256 returns 255 (cut),
    // then size 512 returns 300 and the buffer is trimmed to that.
    for (DWORD size = kBufferStep;; size += kBufferStep) {
        std::u16string buffer;
        try {
            buffer.assign(size, u'\0');
        } catch (const std::bad_alloc&) {
            // Throws 6, the number this library reports when memory cannot be had.
            VX_THROW(Exception, ERROR_INVALID_HANDLE);
        }
        const DWORD length = GetPrivateProfileStringW(pal::W(m_szSection), pal::W(_szName), pal::W(_szDefault),
                                                      pal::W(buffer.data()), size, pal::W(m_szFile));
        if (length != size - 1) {  // size - 1 means the text may have been cut
            buffer.resize(length);
            return buffer;
        }
    }
}

DWORD IniFile::QueryValue(const std::u16string& _szName, const DWORD& _dwDefault) {
    RequireName(_szName);
    return GetPrivateProfileIntW(pal::W(m_szSection), pal::W(_szName), static_cast<INT>(_dwDefault), pal::W(m_szFile));
}

bool IniFile::SetValue(const std::u16string& _szName, const std::u16string& _szValue) {
    RequireName(_szName);
    if (!WritePrivateProfileStringW(pal::W(m_szSection), pal::W(_szName), pal::W(_szValue), pal::W(m_szFile)))
        ThrowLastError(__LINE__);
    return true;
}

bool IniFile::SetValue(const std::u16string& _szName, const DWORD& _dwValue) {
    std::u16string text;
    // Prepends the last digit each round: 305 gives "5", then "05" at 30, then "305" at 3, where
    // value < 10 stops; zero yields "0" because one digit is written before the test.
    for (DWORD value = _dwValue;; value /= 10) {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        if (value < 10) break;
    }
    return SetValue(_szName, text);
}

bool IniFile::DeleteKey() {
    RequireLocation();
    // A null entry name and value remove the whole section from the file.
    if (!WritePrivateProfileStringW(pal::W(m_szSection), nullptr, nullptr, pal::W(m_szFile))) ThrowLastError(__LINE__);
    return true;
}

bool IniFile::DeleteValue(const char16_t* _pszName) { return DeleteValue(std::u16string(_pszName ? _pszName : u"")); }

bool IniFile::DeleteValue(const std::u16string& _szName) {
    RequireName(_szName);
    if (!WritePrivateProfileStringW(pal::W(m_szSection), pal::W(_szName), nullptr, pal::W(m_szFile)))
        ThrowLastError(__LINE__);
    return true;
}

bool IniFile::EnumerateValues(std::vector<std::u16string>& _names) {
    RequireLocation();
    std::u16string buffer;
    DWORD length = 0;
    for (DWORD size = kBufferStep;; size += kBufferStep) {
        // The last size tried is 32512; the next step, 32768, reaches the limit and throws 6.
        if (size >= kSectionLimit) VX_THROW(Exception, ERROR_INVALID_HANDLE);
        buffer.assign(size, u'\0');
        // Cleared first so that a zero result with no error set reads as ERROR_FILE_NOT_FOUND, not
        // as an older error.
        SetLastError(ERROR_SUCCESS);
        length = GetPrivateProfileSectionW(pal::W(m_szSection), pal::W(buffer.data()), size, pal::W(m_szFile));
        if (length != size - 2) break;  // size - 2 means the list was cut
    }
    if (length == 0) {
        const DWORD error = GetLastError();
        VX_THROW(Exception, error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // "name=value\0name=value\0\0": the list must end with its extra zero.
    if (length + 1 >= buffer.size() || buffer[length] != u'\0') VX_THROW(Exception, ERROR_INVALID_DATA);
    std::vector<std::u16string> names;
    // Each item is cut at its first '=', so a value may itself hold '='; an item with no '='
    // throws 13.
    for (size_t start = 0; start < length;) {
        const size_t end = buffer.find(u'\0', start);
        const std::u16string_view item(buffer.data() + start, end - start);
        const size_t equals = item.find(u'=');
        if (equals == std::u16string_view::npos) VX_THROW(Exception, ERROR_INVALID_DATA);
        names.emplace_back(item.substr(0, equals));
        start = end + 1;
    }
    // Names are gathered apart and appended only once all are parsed, so a throw leaves _names as
    // it was.
    _names.insert(_names.end(), names.begin(), names.end());
    return true;
}

}  // namespace VxCommon::Storage
