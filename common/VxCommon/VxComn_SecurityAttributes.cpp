/*
 * Builds a SECURITY_ATTRIBUTES record whose descriptor carries a DACL of seven access-allowed
 * entries, one per trustee in kTrustees, with the masks from the kMasks row of the object kind.
 * The constructor runs Build, which sizes and fills the ACL in m_acl, points the descriptor in
 * m_pDescriptor at it, and fills the record's fields last. Any exception from Build is swallowed
 * and the record reset to empty.
 */
#include "common/VxCommon/VxComn_SecurityAttributes.h"

#include <new>

#include "common/VxCommon/VxComn_ErrorOut.h"

namespace VxCommon::AccessControl {
namespace {

// Order matters: DACL entry i pairs kTrustees[i] with masks[i] of the chosen kind.
constexpr WELL_KNOWN_SID_TYPE kTrustees[7] = {
    WinBuiltinAdministratorsSid, WinBuiltinPowerUsersSid, WinLocalSystemSid,  WinAuthenticatedUserSid,
    WinBuiltinUsersSid,          WinInteractiveSid,       WinCreatorOwnerSid,
};

struct KindMasks {
    DWORD kind;
    DWORD masks[7];
};

// Kinds 3, 7 and 8 have no row, so MasksOf returns null for them and Build throws.
constexpr KindMasks kMasks[] = {
    {0, {0x13013F, 0x12002F, 0x13013F, 0x120029, 0x120029, 0x120029, 0x1F01FF}},
    {1, {0x1100C7, 0x100087, 0x1100C7, 0x100081, 0x100081, 0x100081, 0x1F01FF}},
    {2, {0x101F7, 0x18D, 0x1F5, 0x185, 0x185, 0x185, 0xF01FF}},
    {4, {0x1003F, 0x3F, 0x1003F, 0x20009, 0x20009, 0x20009, 0xF003F}},
    {5, {0x101FFB, 0x101E92, 0x101FFB, 0x101410, 0x101410, 0x101410, 0x1F1FFF}},
    {6, {0x1000FB, 0x10006A, 0x1000FB, 0x100048, 0x100048, 0x100048, 0x1F03FB}},
    {9, {0x100002, 0x100002, 0x100002, 0x100002, 0x100002, 0x100002, 0x100002}},
    {10, {0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003}},
    {11, {0x100001, 0x100001, 0x100001, 0x100001, 0x100001, 0x100001, 0x100001}},
    {12, {0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001}},
};

}  // namespace

Exception Exception::FromPlatform(DWORD _dwError, ULONG _ulLine, const char* _pszFile) {
    // The HRESULT becomes the code and the raw error is kept beside it; error 5 gives code
    // 0x80070005 with platform error 5.
    return Exception(static_cast<DWORD>(HResultFromWin32(_dwError)), _ulLine, _pszFile, _dwError);
}

const DWORD* SecurityAttributes::MasksOf(DWORD _dwObjectKind) {
    for (const auto& entry : kMasks)
        if (entry.kind == _dwObjectKind) return entry.masks;
    return nullptr;
}

SecurityAttributes::SecurityAttributes(const DWORD& _dwObjectKind, const bool& _bInheritable)
    : SECURITY_ATTRIBUTES{0, nullptr, FALSE}, m_dwObjectKind(_dwObjectKind), m_bInheritable(_bInheritable) {
    try {
        Build();
    } catch (...) {
        // Absorbed by design: an empty record means the platform's default security.
        m_pDescriptor.reset();
        m_acl.clear();
        nLength = 0;
        lpSecurityDescriptor = nullptr;
        bInheritHandle = FALSE;
    }
}

SecurityAttributes::~SecurityAttributes() = default;

// Reads GetLastError at the throw, so it must directly follow the failing call, before another
// call can overwrite the error.
#define VX_THROW_PLATFORM() throw Exception::FromPlatform(GetLastError(), __LINE__, __FILE__)

void SecurityAttributes::Build() {
    const DWORD* masks = MasksOf(m_dwObjectKind);
    if (!masks) VX_THROW(Exception, ERROR_NOT_SUPPORTED);

    BYTE sids[7][SECURITY_MAX_SID_SIZE];
    DWORD aclSize = sizeof(ACL);
    for (int i = 0; i < 7; ++i) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        if (!CreateWellKnownSid(kTrustees[i], nullptr, sids[i], &size)) VX_THROW_PLATFORM();
        // Per entry, the ACE size minus the SidStart DWORD that the SID overlays, plus the SID's
        // real length.
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sids[i]);
    }
    // Rounded up to a multiple of 4, e.g. 97 becomes 100.
    aclSize = (aclSize + 3) & ~3u;
    // The descriptor points into this vector, so it must not be resized after this.
    m_acl.assign(aclSize, 0);
    auto* acl = reinterpret_cast<PACL>(m_acl.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) VX_THROW_PLATFORM();
    for (int i = 0; i < 7; ++i)
        if (!AddAccessAllowedAce(acl, ACL_REVISION, masks[i], sids[i])) VX_THROW_PLATFORM();

    m_pDescriptor = std::make_unique<SECURITY_DESCRIPTOR>();
    if (!InitializeSecurityDescriptor(m_pDescriptor.get(), SECURITY_DESCRIPTOR_REVISION)) VX_THROW_PLATFORM();
    // DACL present and not defaulted; the descriptor refers to acl in place.
    if (!SetSecurityDescriptorDacl(m_pDescriptor.get(), TRUE, acl, FALSE)) VX_THROW_PLATFORM();

    nLength = sizeof(SECURITY_ATTRIBUTES);
    lpSecurityDescriptor = m_pDescriptor.get();
    bInheritHandle = m_bInheritable ? TRUE : FALSE;
}

}  // namespace VxCommon::AccessControl
