// Protected settings: a few secret bytes that only privileged owners may read, stored where
// each platform protects such things best, and the system's random number generator.
// posix/protected_setting.cpp and windows/protected_setting.cpp implement this interface;
// CMake picks one.
//
// A setting's location is a path in the Windows spelling:
//   POSIX    a file (every '\' becomes '/'), with no permission bits for group or others;
//            created with mode 0600 and owned like the registry store (posix/private_files.h).
//   Windows  a registry key under HKEY_LOCAL_MACHINE holding the bytes in its binary value
//            "Data"; the key's DACL is protected (nothing inherited) and allows SYSTEM and
//            the Administrators group only.
//
// Every function returns a Win32 error number, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace pal {

// Where this machine keeps protected settings, without a trailing separator:
// "/etc/orvexdal" on POSIX, "SOFTWARE\Velmora\Kindara\Orvexdal" (under HKEY_LOCAL_MACHINE) on
// Windows.
PALAPI std::u16string ProtectedSettingsRoot();

// Reads a protected setting whole. Errors: 2 (or 3 for a missing folder on POSIX) when it does
// not exist; 1338 (ERROR_INVALID_SECURITY_DESCR) when anyone but its owner (POSIX) or anyone but
// SYSTEM and Administrators (Windows) may access it, and on POSIX also when it is a symbolic
// link, belongs to an account other than root and the caller's, or lies in a folder that
// group, others or such an account may write; 13 when it is larger than maxBytes or not a
// regular file (value); 5 when it is not ours to read. `contents` is replaced only on success.
PALAPI DWORD ReadProtectedSetting(const std::u16string& location, size_t maxBytes, std::vector<uint8_t>& contents);

// Creates a protected setting holding exactly `data`. Readers see no setting or the whole
// setting. Never replaces an existing one (80, ERROR_FILE_EXISTS). Missing parent folders
// (POSIX, mode 0700) or parent keys (Windows) are created.
PALAPI DWORD CreateProtectedSetting(const std::u16string& location, const void* data, size_t size);

// The location as this platform names it, for messages: the file's path on POSIX, the
// registry key's path below HKEY_LOCAL_MACHINE on Windows.
PALAPI std::u16string ProtectedSettingName(const std::u16string& location);

// Removes a protected setting (uninstalling, tests). 2 when there is none.
PALAPI DWORD DeleteProtectedSetting(const std::u16string& location);

// Fills the buffer from the operating system's cryptographic random number generator
// (getrandom / BCryptGenRandom).
PALAPI DWORD GenerateRandom(void* buffer, size_t size);

// The value of an environment variable; empty when it is unset.
PALAPI std::u16string EnvironmentValue(const char16_t* name);
// Sets an environment variable of this process; an empty value removes it.
PALAPI DWORD SetEnvironmentValue(const char16_t* name, const std::u16string& value);

}  // namespace pal
