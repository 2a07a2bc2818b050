/*
 * Builds the source part of exceptions: SourceFileName keeps a compiler path from its last '\' or
 * '/' on and prefixes a backslash, so "src/a/B.cpp" becomes "\B.cpp"; SourceBase stores that with
 * line and code.
 */
#include "common/VxCommon/VxComn_Exception.h"

#include <cstring>

namespace VxCommon::Exception {

std::u16string SourceFileName(const char* _pszPath) {
    if (!_pszPath) return std::u16string();
    const char* name = _pszPath;
    for (const char* p = _pszPath; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    std::u16string result(1, u'\\');
    for (const char* p = name; *p; ++p) result += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return result;
}

SourceBase::SourceBase(DWORD _dwCode, ULONG _ulLine, const char* _pszFile)
    : Base(_dwCode), m_ulLine(_ulLine), m_szFile(SourceFileName(_pszFile)) {}

}  // namespace VxCommon::Exception
