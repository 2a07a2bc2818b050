// The bool-and-error-number style of the cipher, the byte array and the library wrappers:
// the result is the bool, the Win32 error number goes to an optional out-variable.
#pragma once

#include <cstddef>

#include "common/pal/win32api.h"

namespace VxCommon {

// The error number these classes report when memory cannot be had. It is 6, not 8: callers and
// their failure lines have always seen 6 for a failed buffer allocation, so it stays.
constexpr DWORD kErrorAllocationFailed = ERROR_INVALID_HANDLE;

// Stores _dwCode in *_pdwError when given; returns false.
inline bool Fail(DWORD* _pdwError, DWORD _dwCode) {
    if (_pdwError) *_pdwError = _dwCode;
    return false;
}

// Stores ERROR_SUCCESS in *_pdwError when given; returns true.
inline bool Succeed(DWORD* _pdwError) {
    if (_pdwError) *_pdwError = ERROR_SUCCESS;
    return true;
}

// A Windows error number as a result code: 0x80070000 | (code & 0xFFFF) for a positive code,
// the value itself otherwise (0 stays success, a value that already is a failure code stays).
constexpr LONG HResultFromWin32(DWORD _dwCode) {
    return static_cast<LONG>(_dwCode) > 0 ? static_cast<LONG>(0x80070000u | (_dwCode & 0xFFFFu))
                                          : static_cast<LONG>(_dwCode);
}

// Clears memory that held key material or plain text; the compiler cannot drop the stores.
inline void SecureZero(void* _p, size_t _n) {
    volatile BYTE* p = static_cast<volatile BYTE*>(_p);
    while (_n--) *p++ = 0;
}

}  // namespace VxCommon
