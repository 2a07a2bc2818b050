// Helpers for suites that use the registry or profile files, on both builds.
#pragma once

#include <string>
#include <vector>

#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

namespace vxtest {

// POSIX: points the registry at a fresh store in a temporary folder (ORVEXDAL_REGISTRY) and
// returns the store's file name. Windows: the real registry serves; returns "".
std::string UseTemporaryRegistry();

// A key path below HKEY_CURRENT_USER that no other test program uses:
// "Software\VxTest\<tag>-<pid>-<n>". Nothing is created.
std::u16string UniqueTestKeyPath(const std::string& tag);

// Deletes the key root\path and everything below it; a missing key is fine.
void DeleteKeyTree(HKEY root, const std::u16string& path);

// Reads a whole file as bytes (for checking what profile writes left on disk).
std::string ReadFileBytes(const std::u16string& path);
// Writes bytes to a file, replacing it.
void WriteFileBytes(const std::u16string& path, const std::string& bytes);

}  // namespace vxtest
