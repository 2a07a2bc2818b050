// Small files that hold secrets, readable by privileged owners only, and the system's random
// number generator. One interface; posix/secure_file.cpp and windows/secure_file.cpp implement
// it, and CMake picks one.
//
// "Protected" means:
//   POSIX    a regular file with no permission bits for group or others (mode 0600 when we
//            create it);
//   Windows  a file whose DACL is protected (no inherited entries) and allows access to
//            SYSTEM and the Administrators group only.
//
// Paths use the Windows spelling on both builds: on POSIX every '\' becomes '/'.
// Every function returns a Win32 error number, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace pal {

// The value of an environment variable; empty when it is unset.
PALAPI std::u16string EnvironmentValue(const char16_t* name);
// Sets an environment variable of this process; an empty value removes it.
PALAPI DWORD SetEnvironmentValue(const char16_t* name, const std::u16string& value);

// The machine-wide folder for program settings, without a trailing separator: "/etc" on
// POSIX, the ProgramData known folder on Windows.
PALAPI std::u16string MachineSettingsFolder();

// Reads a protected file whole. Errors: 2/3 missing, 5 not a regular file or not ours to
// read, 1338 (ERROR_INVALID_SECURITY_DESCR) when anyone but its owner (POSIX) or anyone but
// SYSTEM and Administrators (Windows) may access it, 13 when it is larger than maxBytes.
// `contents` is replaced only on success.
PALAPI DWORD ReadProtectedFile(const std::u16string& path, size_t maxBytes,
                               std::vector<uint8_t>& contents);

// Creates a protected file holding exactly `data`, atomically: readers see no file or the
// whole file. Never replaces an existing file (80, ERROR_FILE_EXISTS). The parent folder
// must exist.
PALAPI DWORD CreateProtectedFile(const std::u16string& path, const void* data, size_t size);

// Fills the buffer from the operating system's cryptographic random number generator
// (getrandom / BCryptGenRandom).
PALAPI DWORD GenerateRandom(void* buffer, size_t size);

}  // namespace pal
