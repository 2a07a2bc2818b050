// Protected settings on Windows: a registry key under HKEY_LOCAL_MACHINE whose DACL admits
// SYSTEM and Administrators only, and the system-preferred random number generator.
#include "common/pal/protected_setting.h"

#include <bcrypt.h>
#include <sddl.h>

#include <memory>
#include <string>

namespace pal {
namespace {

// Full access for LocalSystem and BUILTIN\Administrators; "P": nothing inherited from the parent.
constexpr char16_t kProtectedSddl[] = u"D:P(A;;KA;;;SY)(A;;KA;;;BA)";
// Each setting's bytes live in one REG_BINARY value with this name.
constexpr char16_t kValueName[] = u"Data";

// Memory returned by the SDDL and security APIs is freed with LocalFree.
struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};
using UniqueLocal = std::unique_ptr<void, LocalFreer>;

// Owns one HKEY and closes it once on destruction. It is not copyable, so it is never closed
// twice. out() is handed to an open or create call to fill.
class Key {
public:
    Key() = default;
    ~Key() {
        if (m_key) RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

bool IsTrustee(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// 0 when every entry that grants access names SYSTEM or Administrators.
DWORD CheckDacl(HKEY key) {
    // With a null buffer the call should fail with ERROR_INSUFFICIENT_BUFFER and report the size.
    // Success there means no descriptor, which is reported as invalid.
    DWORD size = 0;
    LONG rc = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (rc != ERROR_INSUFFICIENT_BUFFER) return rc == ERROR_SUCCESS ? ERROR_INVALID_SECURITY_DESCR : rc;
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    rc = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.get(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(buffer.get(), &present, &dacl, &defaulted)) return GetLastError();
    if (!present || !dacl) return ERROR_INVALID_SECURITY_DESCR;  // a null DACL grants everyone everything
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return GetLastError();
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Deny entries only take access away, so they may name anyone.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Other entry kinds (object, callback …) are not inspected, so they are rejected outright.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return ERROR_INVALID_SECURITY_DESCR;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!IsTrustee(reinterpret_cast<PSID>(&allowed->SidStart))) return ERROR_INVALID_SECURITY_DESCR;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::u16string ProtectedSettingsRoot() { return u"SOFTWARE\\Velmora\\Kindara\\Orvexdal"; }

// On Windows the location itself names the setting.
std::u16string ProtectedSettingName(const std::u16string& location) { return location; }

DWORD ReadProtectedSetting(const std::u16string& location, size_t maxBytes, std::vector<uint8_t>& contents) {
    Key key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(location), 0, KEY_QUERY_VALUE | READ_CONTROL, key.out());
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The DACL is checked before any data is read, so an over-permissive key is refused even if
    // its value is fine.
    if (const DWORD check = CheckDacl(key.get()); check != ERROR_SUCCESS) return check;

    DWORD type = 0;
    DWORD size = 0;
    rc = RegQueryValueExW(key.get(), W(kValueName), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (type != REG_BINARY || size > maxBytes) return ERROR_INVALID_DATA;
    // At least one byte keeps data() non-null for an empty value.
    std::vector<uint8_t> data(size > 0 ? size : 1);
    rc = RegQueryValueExW(key.get(), W(kValueName), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;  // it grew while we read
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The type is checked again because the value could have been replaced between the two
    // queries.
    if (type != REG_BINARY) return ERROR_INVALID_DATA;
    data.resize(size);
    // contents is changed only on success.
    contents.swap(data);
    return ERROR_SUCCESS;
}

DWORD CreateProtectedSetting(const std::u16string& location, const void* data, size_t size) {
    // RegSetValueExW takes a DWORD length.
    if (size > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(W(kProtectedSddl), SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    UniqueLocal sdHolder(sd);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};

    // The key's creation decides, atomically, who creates the setting: an existing key is
    // never touched.
    Key key;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(location), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | KEY_QUERY_VALUE | WRITE_DAC | READ_CONTROL, &sa, key.out(), &disposition);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // An existing key reports REG_OPENED_EXISTING_KEY and is left as it was.
    if (disposition != REG_CREATED_NEW_KEY) return ERROR_FILE_EXISTS;

    // Set the DACL again after creation: not every implementation applies the one passed in.
    rc = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(key.get(), W(kValueName), 0, REG_BINARY, static_cast<const BYTE*>(data),
                            static_cast<DWORD>(size));
    }
    if (rc == ERROR_SUCCESS) rc = RegFlushKey(key.get());
    if (rc != ERROR_SUCCESS) {
        // Deleting the half-made key leaves no unprotected or empty setting behind, and a later
        // create can try again.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, W(location));
        return static_cast<DWORD>(rc);
    }
    return ERROR_SUCCESS;
}

DWORD DeleteProtectedSetting(const std::u16string& location) {
    // RegDeleteKeyW removes only a key without subkeys.
    return static_cast<DWORD>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, W(location)));
}

DWORD GenerateRandom(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // BCryptGenRandom takes a ULONG length, so large requests go in pieces of at most 256 MiB.
        // For example, 0x25000000 bytes become 0x10000000, 0x10000000 and 0x05000000.
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        const NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is a failure.
        if (status < 0) return ERROR_INVALID_FUNCTION;
        p += chunk;
        size -= chunk;
    }
    return ERROR_SUCCESS;
}

std::u16string EnvironmentValue(const char16_t* name) {
    // needed counts the terminator; 0 means the variable is not set.
    const DWORD needed = GetEnvironmentVariableW(W(name), nullptr, 0);
    if (needed == 0) return {};
    std::u16string value(needed, u'\0');
    const DWORD n = GetEnvironmentVariableW(W(name), W(value.data()), needed);
    // On success n is the length without the terminator, e.g. "abc": needed 4, n 3. If the value
    // grew between the calls, n is not below needed and the result is empty.
    value.resize(n < needed ? n : 0);
    return value;
}

DWORD SetEnvironmentValue(const char16_t* name, const std::u16string& value) {
    // An empty value deletes the variable.
    if (SetEnvironmentVariableW(W(name), value.empty() ? nullptr : W(value))) return ERROR_SUCCESS;
    const DWORD rc = GetLastError();
    // Deleting a variable that was not set counts as success.
    return value.empty() && rc == ERROR_ENVVAR_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace pal
