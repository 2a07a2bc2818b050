// Where Lomatrix keeps what it serves, and the writer set-up tools and tests use.
//   HKEY_LOCAL_MACHINE\Software\Velmora\Kindara\1\ServiceFramework\Utility\WebAccessControl
//     "PrivacyDataExempt"  REG_MULTI_SZ  URL patterns exempt from privacy data control
//     Profiles\<name>      one subkey per profile: "Id" REG_QWORD, "Policy" REG_SZ
#pragma once

#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace lomatrix {

inline constexpr char16_t kSettingsKey[] =
    u"Software\\Velmora\\Kindara\\1\\ServiceFramework\\Utility\\WebAccessControl";
inline constexpr char16_t kExemptValue[] = u"PrivacyDataExempt";
inline constexpr char16_t kProfilesKey[] = u"Profiles";
inline constexpr char16_t kProfileIdValue[] = u"Id";
inline constexpr char16_t kProfilePolicyValue[] = u"Policy";

// Replaces the exempt patterns (an empty list removes the value). Patterns must be non-empty
// and hold no zero character (ERROR_INVALID_PARAMETER). Returns a Win32 error number.
DWORD WriteExemptUrls(const std::vector<std::u16string>& _patterns);

// Creates or updates one profile. Returns a Win32 error number.
DWORD WriteProfile(const std::u16string& _szName, ULONGLONG _ullId, const std::u16string& _szPolicy);

}  // namespace lomatrix
