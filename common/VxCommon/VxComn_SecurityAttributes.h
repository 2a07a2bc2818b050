// Security attributes for objects the product creates (registry keys): a descriptor whose
// DACL grants, in order, BUILTIN\Administrators, BUILTIN\Power Users, LocalSystem,
// Authenticated Users, BUILTIN\Users, Interactive and Creator Owner the access masks of the
// object kind. The object is a SECURITY_ATTRIBUTES record, so its address can be passed
// wherever the platform takes security attributes.
#pragma once

#include <memory>
#include <vector>

#include "common/VxCommon/VxComn_Exception.h"
#include "common/pal/win32api.h"

namespace VxCommon::AccessControl {

// A failure while building: code 50 for a kind without masks; for a platform error x > 0,
// code 0x80070000 | (x & 0xFFFF) and the platform error x alongside (x <= 0 is kept as is).
class Exception : public VxCommon::Exception::SourceBase {
public:
    Exception(DWORD _dwCode, ULONG _ulLine, const char* _pszFile, DWORD _dwPlatformError = 0)
        : SourceBase(_dwCode, _ulLine, _pszFile), m_dwPlatformError(_dwPlatformError) {}

    // The exception for a failed platform call that reported _dwError.
    static Exception FromPlatform(DWORD _dwError, ULONG _ulLine, const char* _pszFile);

    DWORD GetPlatformError() const { return m_dwPlatformError; }

private:
    DWORD m_dwPlatformError;
};

// Object kinds with masks: 0, 1, 2, 4 (registry key), 5, 6, 9, 10, 11, 12.
inline constexpr DWORD kObjectRegistryKey = 4;

class SecurityAttributes : public SECURITY_ATTRIBUTES {
public:
    // Builds the descriptor at once. A failure is absorbed: the record stays empty (length 0,
    // no descriptor), and whatever is created with it gets the platform's default security.
    SecurityAttributes(const DWORD& _dwObjectKind, const bool& _bInheritable);
    virtual ~SecurityAttributes();

    // The record points into the object itself.
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    DWORD GetObjectKind() const { return m_dwObjectKind; }
    bool IsInheritable() const { return m_bInheritable; }
    bool HasDescriptor() const { return lpSecurityDescriptor != nullptr; }

    // The seven access masks of an object kind, in trustee order; null for a kind without.
    static const DWORD* MasksOf(DWORD _dwObjectKind);

private:
    void Build();

    // The descriptor and the ACL it points to (both owned).
    std::unique_ptr<SECURITY_DESCRIPTOR> m_pDescriptor;
    std::vector<BYTE> m_acl;
    DWORD m_dwObjectKind;
    bool m_bInheritable;
};

}  // namespace VxCommon::AccessControl
