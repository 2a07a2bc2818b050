// Protected files and random bytes on Windows: DACLs that admit SYSTEM and Administrators
// only, and the system-preferred random number generator.
#include "common/pal/secure_file.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <string>

namespace pal {
namespace {

// Full access for LocalSystem and BUILTIN\Administrators; "P" stops inheritance from the folder.
constexpr char16_t kProtectedSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Accepts both null and INVALID_HANDLE_VALUE, the two failure values CreateFileW-style APIs use.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};
using UniqueLocal = std::unique_ptr<void, LocalFreer>;

// Turns INVALID_HANDLE_VALUE into null, so "!file" detects a failed CreateFileW.
UniqueHandle Wrap(HANDLE h) {
    return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

bool IsTrustee(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// True when every entry that grants access names SYSTEM or Administrators.
DWORD CheckDacl(HANDLE file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // GetSecurityInfo allocates sd, and dacl points into it. The holder below keeps sd alive for
    // the loop and frees it afterwards.
    const DWORD rc = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
        return rc;
    UniqueLocal holder(sd);
    if (!dacl)
        return ERROR_INVALID_SECURITY_DESCR;  // a null DACL grants everyone everything
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return GetLastError();
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Deny entries only remove access, so any trustee may appear in them.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        // Any other entry kind is refused rather than interpreted.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return ERROR_INVALID_SECURITY_DESCR;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!IsTrustee(reinterpret_cast<PSID>(&allowed->SidStart)))
            return ERROR_INVALID_SECURITY_DESCR;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::u16string EnvironmentValue(const char16_t* name) {
    const DWORD needed = GetEnvironmentVariableW(W(name), nullptr, 0);
    // needed includes the terminator; 0 means the variable is not set.
    if (needed == 0)
        return {};
    std::u16string value(needed, u'\0');
    const DWORD n = GetEnvironmentVariableW(W(name), W(value.data()), needed);
    // n below needed is the copied length. Otherwise the value changed between calls and the
    // result is empty.
    value.resize(n < needed ? n : 0);
    return value;
}

DWORD SetEnvironmentValue(const char16_t* name, const std::u16string& value) {
    // Passing null removes the variable.
    if (SetEnvironmentVariableW(W(name), value.empty() ? nullptr : W(value)))
        return ERROR_SUCCESS;
    const DWORD rc = GetLastError();
    // Removing a variable that did not exist is treated as success.
    return value.empty() && rc == ERROR_ENVVAR_NOT_FOUND ? ERROR_SUCCESS : rc;
}

std::u16string MachineSettingsFolder() {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)))
        return u"C:\\ProgramData";
    std::u16string folder = U(path);
    // The shell allocates the path with CoTaskMemFree's allocator, so it is copied before being
    // freed.
    CoTaskMemFree(path);
    return folder;
}

DWORD ReadProtectedFile(const std::u16string& path, size_t maxBytes,
                        std::vector<uint8_t>& contents) {
    // FILE_SHARE_READ keeps writers out while the file is read. READ_CONTROL lets CheckDacl query
    // the DACL on this handle.
    UniqueHandle file = Wrap(CreateFileW(W(path), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return GetLastError();
    // Pipes, consoles and devices are refused; only disk files count.
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return ERROR_ACCESS_DENIED;
    if (const DWORD rc = CheckDacl(file.get()); rc != ERROR_SUCCESS)
        return rc;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size))
        return GetLastError();
    // A file already larger than maxBytes is refused before any read.
    if (static_cast<uint64_t>(size.QuadPart) > maxBytes)
        return ERROR_INVALID_DATA;

    // One byte of room beyond maxBytes lets the loop notice a file that grew after the size check.
    std::vector<uint8_t> data(maxBytes + 1);
    size_t total = 0;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), data.data() + total, static_cast<DWORD>(data.size() - total), &n,
                      nullptr))
            return GetLastError();
        // A zero-byte read marks the end of the file.
        if (n == 0)
            break;
        total += n;
        if (total > maxBytes)
            return ERROR_INVALID_DATA;
    }
    data.resize(total);
    // contents is changed only on success.
    contents.swap(data);
    return ERROR_SUCCESS;
}

DWORD CreateProtectedFile(const std::u16string& path, const void* data, size_t size) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(W(kProtectedSddl), SDDL_REVISION_1,
                                                              &sd, nullptr))
        return GetLastError();
    UniqueLocal sdHolder(sd);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};

    // Write a temporary file beside the target, then move it into place without replacing:
    // the file appears complete or not at all, and an existing one is never touched.
    uint8_t tag[8];
    // The 8 random bytes become 16 hex digits, e.g. 0x3a gives "3a", so the temporary name is
    // "<path>.<16 hex>".
    if (const DWORD rc = GenerateRandom(tag, sizeof(tag)); rc != ERROR_SUCCESS)
        return rc;
    std::u16string temp = path + u".";
    for (uint8_t b : tag) {
        temp += u"0123456789abcdef"[b >> 4];
        temp += u"0123456789abcdef"[b & 15];
    }

    DWORD result = ERROR_SUCCESS;
    {
        // CREATE_NEW fails if the temporary name exists. Share mode 0 keeps anyone else from
        // opening the file while it is written.
        UniqueHandle file = Wrap(CreateFileW(W(temp), GENERIC_WRITE | WRITE_DAC, 0, &sa, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return GetLastError();
        // Set the DACL again on the open handle, in case the creation did not apply it.
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        // Pulls the DACL out of the descriptor made from kProtectedSddl so it can be applied to
        // the handle.
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        DWORD written = 0;
        // PROTECTED_DACL_SECURITY_INFORMATION stops the folder's inheritable entries from being
        // merged in.
        if (SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
            // Falls back to a fixed error if GetLastError is 0, so a failure is never reported as
            // success.
            result = GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
        } else if (size > 0 &&
                   (!WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr) ||
                    written != size)) {
            result = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        } else if (!FlushFileBuffers(file.get())) {
            result = GetLastError();
        }
    }
    // The handle was closed at the end of the block above. Without MOVEFILE_REPLACE_EXISTING the
    // move fails if the target exists, and WRITE_THROUGH returns only after the move reaches disk.
    if (result == ERROR_SUCCESS && !MoveFileExW(W(temp), W(path), MOVEFILE_WRITE_THROUGH)) {
        result = GetLastError();
        if (result == ERROR_ALREADY_EXISTS)
            result = ERROR_FILE_EXISTS;
    }
    // Runs on every path. After a successful move the temporary name is gone and this has nothing
    // to delete; after a failure it removes the leftover.
    DeleteFileW(W(temp));
    return result;
}

DWORD GenerateRandom(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // At most 0x10000000 bytes (256 MiB) per call, because BCryptGenRandom takes a ULONG
        // length.
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        const NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is a failure.
        if (status < 0)
            return ERROR_INVALID_FUNCTION;
        p += chunk;
        size -= chunk;
    }
    return ERROR_SUCCESS;
}

}  // namespace pal
