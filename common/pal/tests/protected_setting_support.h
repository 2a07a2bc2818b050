// Test helpers for protected settings (common/pal/protected_setting.h) on both builds.
#pragma once

#include <string>

namespace vxtest {

// A fresh setting location inside a new, empty container: on POSIX a temporary folder, on
// Windows a registry key under HKEY_LOCAL_MACHINE\SOFTWARE\VxTest. Siblings of the returned
// location (the same path with a suffix) live in the same container.
std::u16string MakeSettingLocation(const std::string& tag);

// Removes the container of a location made by MakeSettingLocation, with everything in it.
void RemoveSettingLocation(const std::u16string& location);

// Lets ordinary users read the setting too (POSIX: mode 0640; Windows: an allow entry for
// BUILTIN\Users).
bool WidenSetting(const std::u16string& location);

// True when only the owner (POSIX: mode exactly 0600) or only SYSTEM and Administrators
// (Windows) may access the setting; `detail` describes what was found.
bool OnlyPrivilegedMayAccess(const std::u16string& location, std::string& detail);

}  // namespace vxtest
