/*
 * Test helpers that make, loosen and inspect protected settings. On Windows a setting is a
 * registry key below HKEY_LOCAL_MACHINE; on POSIX it is a file in a temporary folder. Every
 * location is spelled with backslashes, and Container strips the last component to find the folder
 * or key that holds a setting and its siblings. A test calls MakeSettingLocation, lets the product
 * create the setting, then may call WidenSetting or OnlyPrivilegedMayAccess, and finally
 * RemoveSettingLocation.
 */
#include "common/pal/tests/protected_setting_support.h"

#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace vxtest {
namespace {

// Drops the last backslash component, e.g. "SOFTWARE\VxTest\t-7\setting" becomes
// "SOFTWARE\VxTest\t-7". With no backslash, find_last_of yields npos and substr returns the whole
// string.
std::u16string Container(const std::u16string& location) { return location.substr(0, location.find_last_of(u'\\')); }

}  // namespace

#if defined(_WIN32)

std::u16string MakeSettingLocation(const std::string& tag) {
    // The random suffix gives each call its own container key; no key is created here.
    std::random_device random;
    return u"SOFTWARE\\VxTest\\" + pal::FromUtf8(tag + "-" + std::to_string(random())) + u"\\setting";
}

void RemoveSettingLocation(const std::u16string& location) {
    // Neither result is checked, so a container that is already gone is not an error.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, pal::W(Container(location)));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, pal::W(Container(location)));
}

namespace {
// The DACL pointer points into buffer, so buffer must stay alive while dacl is used.
struct Security {
    std::unique_ptr<BYTE[]> buffer;
    PACL dacl = nullptr;
};
bool ReadDacl(HKEY key, Security& security) {
    DWORD size = 0;
    // This first call only learns the size; a size of 0 means nothing could be read.
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (size == 0) return false;
    security.buffer.reset(new BYTE[size]);
    BOOL present = FALSE, defaulted = FALSE;
    return RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, security.buffer.get(), &size) == ERROR_SUCCESS &&
           GetSecurityDescriptorDacl(security.buffer.get(), &present, &security.dacl, &defaulted);
}
}  // namespace

bool WidenSetting(const std::u16string& location) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(location), 0, READ_CONTROL | WRITE_DAC, &key) != ERROR_SUCCESS)
        return false;
    Security security;
    PACL widened = nullptr;
    PSID users = nullptr;
    // The Users group SID is built with LocalAlloc, so it is released with LocalFree below.
    bool ok = ReadDacl(key, security) && ConvertStringSidToSidW(L"S-1-5-32-545", &users);
    if (ok) {
        EXPLICIT_ACCESS_W access{};
        access.grfAccessPermissions = KEY_READ;
        access.grfAccessMode = GRANT_ACCESS;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        // With TRUSTEE_IS_SID the name field carries the SID pointer, not a string.
        access.Trustee.ptstrName = static_cast<LPWSTR>(users);
        SECURITY_DESCRIPTOR sd;
        // SetEntriesInAclW merges one KEY_READ grant into a copy of the existing DACL. The copy is
        // then installed through an absolute descriptor built on the stack.
        ok = SetEntriesInAclW(1, &access, security.dacl, &widened) == ERROR_SUCCESS &&
             InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&sd, TRUE, widened, FALSE) &&
             RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd) == ERROR_SUCCESS;
    }
    // LocalFree accepts the null pointers left by an early failure, so cleanup runs on every path.
    LocalFree(widened);
    LocalFree(users);
    RegCloseKey(key);
    return ok;
}

bool OnlyPrivilegedMayAccess(const std::u16string& location, std::string& detail) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(location), 0, READ_CONTROL, &key) != ERROR_SUCCESS) return false;
    Security security;
    std::set<std::u16string> trustees;
    const bool read = ReadDacl(key, security);
    RegCloseKey(key);
    // If the DACL could not be read, the loop does not run, trustees stays empty, and the result
    // is false.
    for (DWORD i = 0; read && security.dacl && i < security.dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(security.dacl, i, &ace);
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
        trustees.insert(pal::U(text));
        LocalFree(text);
    }
    for (const auto& t : trustees) detail += pal::ToUtf8(t) + " ";
    // The set removes duplicates and orders the SIDs, so the test passes only if the allow entries
    // name exactly SYSTEM and Administrators. Deny entries were skipped above.
    return trustees == std::set<std::u16string>{u"S-1-5-18", u"S-1-5-32-544"};
}

#else

namespace {
// Turns the backslash spelling into a POSIX path.
std::string Native(const std::u16string& path) {
    std::string s = pal::ToUtf8(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}
}  // namespace

// The temporary folder is the container, and "\setting" is the file inside it.
std::u16string MakeSettingLocation(const std::string& tag) { return pal::FromUtf8(MakeTempFolder(tag)) + u"\\setting"; }

void RemoveSettingLocation(const std::u16string& location) {
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing when the folder is missing.
    std::filesystem::remove_all(Native(Container(location)), ignored);
}

// 0640 lets the owner read and write and the group read.
bool WidenSetting(const std::u16string& location) { return chmod(Native(location).c_str(), 0640) == 0; }

bool OnlyPrivilegedMayAccess(const std::u16string& location, std::string& detail) {
    struct stat st;
    if (stat(Native(location).c_str(), &st) != 0) return false;
    // Prints the owner, group and other digits, e.g. st_mode 0100600 gives "mode 0600".
    detail = "mode 0" + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
             std::to_string(st.st_mode & 7);
    // The mask keeps the setuid, setgid and sticky bits but drops the file-type bits, so any extra
    // bit fails the exact 0600 match.
    return (st.st_mode & 07777) == 0600;
}

#endif

}  // namespace vxtest
