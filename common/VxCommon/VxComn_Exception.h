// Root of the common library's exceptions. They are thrown by value and caught by const
// reference; each carries a Win32 error number and the place that threw it.
#pragma once

#include <string>

#include "common/pal/win32api.h"

namespace VxCommon::Exception {

class Base {
public:
    explicit Base(DWORD _dwCode) : m_dwCode(_dwCode) {}
    virtual ~Base() = default;

    DWORD GetCode() const { return m_dwCode; }

private:
    DWORD m_dwCode;
};

// An exception that remembers its source: line and file, the file as "\Name.ext" (the path
// from its last separator on, written with a backslash on every build).
class SourceBase : public Base {
public:
    SourceBase(DWORD _dwCode, ULONG _ulLine, const char* _pszFile);

    ULONG GetLine() const { return m_ulLine; }
    const std::u16string& GetFile() const { return m_szFile; }

private:
    ULONG m_ulLine;
    std::u16string m_szFile;
};

// Source file name of a compiler path, from its last '\' or '/' on, as "\Name.ext".
std::u16string SourceFileName(const char* _pszPath);

}  // namespace VxCommon::Exception

// Throws ExceptionType(code, __LINE__, __FILE__).
#define VX_THROW(ExceptionType, code) throw ExceptionType((code), __LINE__, __FILE__)
