// The one translation of errno values into Win32 error numbers for the POSIX layer, so that a
// correction lands in every call that reports a file-system failure.
#pragma once

#include "common/pal/win32api.h"

namespace pal::posix {

// The Win32 error number for `error` (an errno value); `fallback` for 0 and for every value
// without a closer Win32 meaning (a read fault where a read failed, a write fault where a
// write failed).
DWORD Win32ErrorFromErrno(int error, DWORD fallback);

}  // namespace pal::posix
