// SIDs, ACLs and security descriptors in their Windows byte layouts.
#include <unistd.h>

#include <cstring>

#include "common/pal/posix/security_internal.h"
#include "common/pal/win32api.h"

namespace pal::posix {
namespace {

// Eight fixed bytes: the revision, the sub-authority count and a six-byte identifier authority. A
// SID with two sub-authorities therefore takes 8 + 4 * 2 = 16 bytes.
constexpr DWORD kSidHeader = 8;  // revision, count, authority

// Reads a T through memcpy, so headers, ACLs and ACEs can sit at any byte offset inside caller
// buffers or byte vectors without a misaligned access.
template <class T>
T Load(const void* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// The write counterpart of Load, again through memcpy, so the destination needs no alignment.
template <class T>
void Store(void* p, T value) {
    std::memcpy(p, &value, sizeof(T));
}

// Sets the thread's last-error code and returns FALSE, so each Win32-style entry point can report
// a failure in one return statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Size of a valid SID at p within limit bytes, or 0.
DWORD SidSize(const void* p, size_t limit = SECURITY_MAX_SID_SIZE) {
    // The size comes from the count byte alone, e.g. count 5 gives 8 + 20 = 28 bytes, and it must
    // fit within limit. The default limit is SECURITY_MAX_SID_SIZE, because callers that pass a
    // bare pointer give no buffer length.
    if (!p || limit < kSidHeader) return 0;
    const auto* b = static_cast<const BYTE*>(p);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    const DWORD size = kSidHeader + 4u * b[1];
    return size <= limit ? size : 0;
}

// Size of a valid ACL at p within limit bytes (its AclSize), or 0.
DWORD AclSize(const void* p, size_t limit = 0xFFFF) {
    // The revision must lie between ACL_REVISION and ACL_REVISION_DS, and AclSize must cover at
    // least the header without exceeding limit. The default 0xFFFF is the largest value the WORD
    // field can hold.
    if (!p || limit < sizeof(ACL)) return 0;
    const ACL acl = Load<ACL>(p);
    if (acl.AclRevision < ACL_REVISION || acl.AclRevision > ACL_REVISION_DS) return 0;
    if (acl.AclSize < sizeof(ACL) || acl.AclSize > limit) return 0;
    // Every ACE must lie inside the ACL.
    size_t offset = sizeof(ACL);
    const auto* b = static_cast<const BYTE*>(p);
    // Only the placement of the ACEs is checked, not their types or contents. With AclSize 8 and
    // AceCount 1, the first header would need bytes 8 to 11, so the ACL is rejected.
    for (WORD i = 0; i < acl.AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > acl.AclSize) return 0;
        const ACE_HEADER header = Load<ACE_HEADER>(b + offset);
        // An AceSize smaller than its header would keep offset from moving past that header, so it
        // is rejected too.
        if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > acl.AclSize) return 0;
        offset += header.AceSize;
    }
    // Returns the declared size, not the bytes the ACEs use, so free space after the last ACE
    // counts as part of the ACL.
    return acl.AclSize;
}

// Makes an owned copy of n bytes; every caller passes a length already checked by SidSize or
// AclSize.
Bytes Copy(const void* p, size_t n) {
    const auto* b = static_cast<const BYTE*>(p);
    return Bytes(b, b + n);
}

// A well-known SID: authority and sub-authorities.
struct WellKnown {
    WELL_KNOWN_SID_TYPE type;
    // Only the last byte of the six-byte identifier authority; MakeSid writes it at byte 7 and
    // leaves bytes 2 to 6 zero.
    BYTE authority;
    BYTE count;
    // Only the first count entries are used.
    DWORD sub[2];
};

// Searched linearly by type. For example, WinBuiltinAdministratorsSid (authority 5, count 2,
// sub-authorities 32 and 544) becomes a 16-byte SID.
constexpr WellKnown kWellKnown[] = {
    {WinNullSid, 0, 1, {0, 0}},
    {WinWorldSid, 1, 1, {0, 0}},
    {WinLocalSid, 2, 1, {0, 0}},
    {WinCreatorOwnerSid, 3, 1, {0, 0}},
    {WinCreatorGroupSid, 3, 1, {1, 0}},
    {WinCreatorOwnerServerSid, 3, 1, {2, 0}},
    {WinCreatorGroupServerSid, 3, 1, {3, 0}},
    {WinNtAuthoritySid, 5, 0, {0, 0}},
    {WinDialupSid, 5, 1, {1, 0}},
    {WinNetworkSid, 5, 1, {2, 0}},
    {WinBatchSid, 5, 1, {3, 0}},
    {WinInteractiveSid, 5, 1, {4, 0}},
    {WinServiceSid, 5, 1, {6, 0}},
    {WinAnonymousSid, 5, 1, {7, 0}},
    {WinProxySid, 5, 1, {8, 0}},
    {WinEnterpriseControllersSid, 5, 1, {9, 0}},
    {WinSelfSid, 5, 1, {10, 0}},
    {WinAuthenticatedUserSid, 5, 1, {11, 0}},
    {WinRestrictedCodeSid, 5, 1, {12, 0}},
    {WinTerminalServerSid, 5, 1, {13, 0}},
    {WinRemoteLogonIdSid, 5, 1, {14, 0}},
    {WinLocalSystemSid, 5, 1, {18, 0}},
    {WinLocalServiceSid, 5, 1, {19, 0}},
    {WinNetworkServiceSid, 5, 1, {20, 0}},
    {WinBuiltinDomainSid, 5, 1, {32, 0}},
    {WinBuiltinAdministratorsSid, 5, 2, {32, 544}},
    {WinBuiltinUsersSid, 5, 2, {32, 545}},
    {WinBuiltinGuestsSid, 5, 2, {32, 546}},
    {WinBuiltinPowerUsersSid, 5, 2, {32, 547}},
};

// Returns null for any type not in the table; CreateWellKnownSid checks this before it calls
// MakeSid.
const WellKnown* FindWellKnown(WELL_KNOWN_SID_TYPE type) {
    for (const auto& w : kWellKnown)
        if (w.type == type) return &w;
    return nullptr;
}

// The table entry is used without a null check, so callers pass only types that FindWellKnown
// knows. Sub-authorities are written with Store, in the machine's byte order.
Bytes MakeSid(WELL_KNOWN_SID_TYPE type) {
    const WellKnown* w = FindWellKnown(type);
    Bytes sid(kSidHeader + 4u * w->count, 0);
    sid[0] = SID_REVISION;
    sid[1] = w->count;
    sid[7] = w->authority;
    for (BYTE i = 0; i < w->count; ++i) Store<DWORD>(&sid[kSidHeader + 4u * i], w->sub[i]);
    return sid;
}

// The ACE is appended after the existing ones: 4 header bytes, a 4-byte mask, then the SID. For
// example, an empty 64-byte ACL has 8 bytes used, and adding a 12-byte SID makes a 20-byte ACE,
// leaving 28 bytes used.
BOOL AddAce(PACL pAcl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID pSid) {
    const DWORD aclSize = AclSize(pAcl);
    if (!aclSize) return Fail(ERROR_INVALID_ACL);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_INVALID_PARAMETER);
    // AceFlags is one byte, and only inheritance flags pass this check, so the BYTE cast below
    // loses nothing.
    if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) return Fail(ERROR_INVALID_FLAGS);
    const DWORD sidSize = SidSize(pSid);
    if (!sidSize) return Fail(ERROR_INVALID_SID);
    ACL acl = Load<ACL>(pAcl);
    auto* b = reinterpret_cast<BYTE*>(pAcl);
    size_t used = sizeof(ACL);
    // AclSize has just checked that every header lies inside the ACL, so this running sum stays
    // within AclSize.
    for (WORD i = 0; i < acl.AceCount; ++i) used += Load<ACE_HEADER>(b + used).AceSize;
    const DWORD aceSize = 8 + sidSize;
    if (used + aceSize > aclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    const ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
    Store(b + used, header);
    Store<DWORD>(b + used + 4, mask);
    std::memcpy(b + used + 8, pSid, sidSize);
    acl.AceCount++;
    // A higher ACE revision raises the ACL's revision; a lower one leaves it unchanged.
    if (revision > acl.AclRevision) acl.AclRevision = static_cast<BYTE>(revision);
    // The new AceCount and revision reach the caller's buffer only here, after the ACE bytes are
    // already in place.
    Store(pAcl, acl);
    return TRUE;
}

// The control word is at byte offset 2 in both the absolute and the self-relative layouts, so it
// can be read before the layout is known.
bool IsSelfRelative(const void* sd) {
    return (Load<SECURITY_DESCRIPTOR_CONTROL>(static_cast<const BYTE*>(sd) + 2) & SE_SELF_RELATIVE) != 0;
}

// Builds an ACL record from ACE records.
Bytes BuildAcl(const std::vector<Bytes>& aces) {
    // AclSize is exactly the header plus the ACEs, with no spare room, and the revision is always
    // ACL_REVISION.
    size_t size = sizeof(ACL);
    for (const auto& ace : aces) size += ace.size();
    Bytes acl(size, 0);
    const ACL header{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
    Store(acl.data(), header);
    size_t offset = sizeof(ACL);
    for (const auto& ace : aces) {
        std::memcpy(&acl[offset], ace.data(), ace.size());
        offset += ace.size();
    }
    return acl;
}

// Always an access-allowed ACE, 8 bytes plus the SID; a 16-byte SID gives a 24-byte ACE.
Bytes MakeAce(BYTE flags, DWORD mask, const Bytes& sid) {
    Bytes ace(8 + sid.size(), 0);
    const ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, flags, static_cast<WORD>(ace.size())};
    Store(ace.data(), header);
    Store<DWORD>(&ace[4], mask);
    std::memcpy(&ace[8], sid.data(), sid.size());
    return ace;
}

}  // namespace

// Turns either layout into owned copies of its parts. A self-relative offset of 0 and an absolute
// null pointer both mean the part is absent. Each present part must pass SidSize or AclSize with
// their default limits, because no descriptor length is passed in.
std::optional<DescriptorParts> ParseDescriptor(const void* descriptor) {
    if (!descriptor) return std::nullopt;
    const auto* b = static_cast<const BYTE*>(descriptor);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
    DescriptorParts parts;
    parts.control = Load<SECURITY_DESCRIPTOR_CONTROL>(b + 2);
    const void *owner, *group, *sacl, *dacl;
    if (parts.control & SE_SELF_RELATIVE) {
        const auto rel = Load<SECURITY_DESCRIPTOR_RELATIVE>(b);
        owner = rel.Owner ? b + rel.Owner : nullptr;
        group = rel.Group ? b + rel.Group : nullptr;
        sacl = rel.Sacl ? b + rel.Sacl : nullptr;
        dacl = rel.Dacl ? b + rel.Dacl : nullptr;
    } else {
        const auto abs = Load<SECURITY_DESCRIPTOR>(b);
        owner = abs.Owner;
        group = abs.Group;
        sacl = abs.Sacl;
        dacl = abs.Dacl;
    }
    if (owner) {
        const DWORD n = SidSize(owner);
        if (!n) return std::nullopt;
        parts.owner = Copy(owner, n);
    }
    if (group) {
        const DWORD n = SidSize(group);
        if (!n) return std::nullopt;
        parts.group = Copy(group, n);
    }
    // An ACL is taken only when its PRESENT bit is set. PRESENT with a null pointer leaves the
    // part empty, and the control bit still records that it was present.
    if ((parts.control & SE_SACL_PRESENT) && sacl) {
        const DWORD n = AclSize(sacl);
        if (!n) return std::nullopt;
        parts.sacl = Copy(sacl, n);
    }
    if ((parts.control & SE_DACL_PRESENT) && dacl) {
        const DWORD n = AclSize(dacl);
        if (!n) return std::nullopt;
        parts.dacl = Copy(dacl, n);
    }
    // The self-relative bit is cleared so the parts describe only the content; BuildSelfRelative
    // sets it again.
    parts.control &= static_cast<WORD>(~SE_SELF_RELATIVE);
    return parts;
}

// Parts are appended after the header in the order SACL, DACL, owner, group, and an empty part
// gets offset 0. For example, with a 20-byte header, a 48-byte DACL and a 16-byte owner, Dacl is
// 20, Owner is 68, and Sacl and Group are 0.
Bytes BuildSelfRelative(const DescriptorParts& parts) {
    Bytes out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
    SECURITY_DESCRIPTOR_RELATIVE rel{};
    rel.Revision = SECURITY_DESCRIPTOR_REVISION;
    rel.Control = static_cast<WORD>(parts.control | SE_SELF_RELATIVE);
    auto append = [&out](const Bytes& part) -> DWORD {
        if (part.empty()) return 0;
        const auto offset = static_cast<DWORD>(out.size());
        out.insert(out.end(), part.begin(), part.end());
        return offset;
    };
    rel.Sacl = append(parts.sacl);
    rel.Dacl = append(parts.dacl);
    rel.Owner = append(parts.owner);
    rel.Group = append(parts.group);
    // The header goes in last because the offsets are known only after the appends; until then out
    // holds zeros there.
    Store(out.data(), rel);
    return out;
}

// Keeps only the requested parts, with their DEFAULTED and PRESENT bits; both PROTECTED bits are
// always kept. An empty or unparsable stored record yields a bare header with no parts.
Bytes SelectParts(const Bytes& stored, SECURITY_INFORMATION info) {
    auto parsed = ParseDescriptor(stored.empty() ? nullptr : stored.data());
    DescriptorParts parts;
    if (parsed) {
        const WORD keep = SE_DACL_PROTECTED | SE_SACL_PROTECTED;
        parts.control = parsed->control & keep;
        if (info & OWNER_SECURITY_INFORMATION) {
            parts.owner = parsed->owner;
            parts.control |= parsed->control & SE_OWNER_DEFAULTED;
        }
        if (info & GROUP_SECURITY_INFORMATION) {
            parts.group = parsed->group;
            parts.control |= parsed->control & SE_GROUP_DEFAULTED;
        }
        if (info & DACL_SECURITY_INFORMATION) {
            parts.dacl = parsed->dacl;
            parts.control |= parsed->control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED);
        }
        if (info & SACL_SECURITY_INFORMATION) {
            parts.sacl = parsed->sacl;
            parts.control |= parsed->control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED);
        }
    }
    return BuildSelfRelative(parts);
}

// Starts from the stored parts, or from none when the record does not parse, and overwrites each
// selected part together with its control bits from update. An empty part in update removes that
// part, because append skips empty parts.
Bytes ReplaceParts(const Bytes& stored, const DescriptorParts& update, SECURITY_INFORMATION info) {
    DescriptorParts parts = ParseDescriptor(stored.empty() ? nullptr : stored.data()).value_or(DescriptorParts{});
    if (info & OWNER_SECURITY_INFORMATION) {
        parts.owner = update.owner;
        parts.control = (parts.control & ~SE_OWNER_DEFAULTED) | (update.control & SE_OWNER_DEFAULTED);
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        parts.group = update.group;
        parts.control = (parts.control & ~SE_GROUP_DEFAULTED) | (update.control & SE_GROUP_DEFAULTED);
    }
    if (info & DACL_SECURITY_INFORMATION) {
        const WORD bits = SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED;
        parts.dacl = update.dacl;
        parts.control = (parts.control & ~bits) | (update.control & bits);
    }
    if (info & SACL_SECURITY_INFORMATION) {
        const WORD bits = SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED;
        parts.sacl = update.sacl;
        parts.control = (parts.control & ~bits) | (update.control & bits);
    }
    return BuildSelfRelative(parts);
}

// The child gets a DACL made only of the parent's container-inheritable ACEs, and no owner or
// group. A parent without a DACL gives an empty DACL that is still marked present. ParseDescriptor
// has already checked the parent's ACL, so the walk below stays inside it.
Bytes InheritedDescriptor(const Bytes& parent) {
    DescriptorParts parts;
    parts.control = SE_DACL_PRESENT;
    std::vector<Bytes> aces;
    auto parsed = ParseDescriptor(parent.empty() ? nullptr : parent.data());
    if (parsed && !parsed->dacl.empty()) {
        const ACL acl = Load<ACL>(parsed->dacl.data());
        size_t offset = sizeof(ACL);
        for (WORD i = 0; i < acl.AceCount; ++i) {
            const ACE_HEADER header = Load<ACE_HEADER>(&parsed->dacl[offset]);
            if (header.AceFlags & CONTAINER_INHERIT_ACE) {
                Bytes ace(parsed->dacl.begin() + offset, parsed->dacl.begin() + offset + header.AceSize);
                BYTE flags = header.AceFlags | INHERITED_ACE;
                // INHERIT_ONLY is cleared so the copied ACE applies to the child itself, not only
                // to its descendants.
                flags &= ~INHERIT_ONLY_ACE;
                // NO_PROPAGATE stops inheritance after one level: the child's copy loses all
                // inheritance flags, so the child's own subkeys get nothing from it.
                if (header.AceFlags & NO_PROPAGATE_INHERIT_ACE)
                    flags &= ~(CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE);
                // Byte 1 of an ACE is its AceFlags.
                ace[1] = flags;
                aces.push_back(std::move(ace));
            }
            offset += header.AceSize;
        }
    }
    parts.dacl = BuildAcl(aces);
    return BuildSelfRelative(parts);
}

// CreateSchema stores this descriptor on every root row. All three ACEs carry
// CONTAINER_INHERIT_ACE, so InheritedDescriptor passes them on to new subkeys.
Bytes RootDescriptor() {
    const BYTE inherit = CONTAINER_INHERIT_ACE;
    DescriptorParts parts;
    parts.control = SE_DACL_PRESENT;
    parts.owner = MakeSid(WinBuiltinAdministratorsSid);
    parts.dacl = BuildAcl({MakeAce(inherit, KEY_ALL_ACCESS, MakeSid(WinLocalSystemSid)),
                           MakeAce(inherit, KEY_ALL_ACCESS, MakeSid(WinBuiltinAdministratorsSid)),
                           MakeAce(inherit, KEY_READ, MakeSid(WinBuiltinUsersSid))});
    return BuildSelfRelative(parts);
}

}  // namespace pal::posix

using namespace pal::posix;

extern "C" {

// The domain argument is ignored. A null buffer or one that is too small reports the needed size
// in *cbSid and fails with ERROR_INSUFFICIENT_BUFFER, so callers can query the size first.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD* cbSid) {
    if (!cbSid) return Fail(ERROR_INVALID_PARAMETER);
    if (!FindWellKnown(WellKnownSidType)) return Fail(ERROR_INVALID_PARAMETER);
    const Bytes sid = MakeSid(WellKnownSidType);
    if (!pSid || *cbSid < sid.size()) {
        *cbSid = static_cast<DWORD>(sid.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(pSid, sid.data(), sid.size());
    *cbSid = static_cast<DWORD>(sid.size());
    return TRUE;
}

BOOL WINAPI IsValidSid(PSID pSid) { return SidSize(pSid) != 0; }

// Returns 0 for an invalid SID, since SidSize does.
DWORD WINAPI GetLengthSid(PSID pSid) { return SidSize(pSid); }

// The last error is cleared on the comparison path, so a FALSE for two unequal SIDs can be told
// apart from invalid input.
BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    const DWORD n1 = SidSize(pSid1), n2 = SidSize(pSid2);
    if (!n1 || !n2) return Fail(ERROR_INVALID_SID);
    SetLastError(ERROR_SUCCESS);
    return n1 == n2 && std::memcmp(pSid1, pSid2, n1) == 0;
}

// Uses memmove, so the source and destination may overlap. A null destination also fails with
// ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    const DWORD n = SidSize(pSourceSid);
    if (!n) return Fail(ERROR_INVALID_SID);
    if (nDestinationSidLength < n || !pDestinationSid) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memmove(pDestinationSid, pSourceSid, n);
    return TRUE;
}

// The length must be a multiple of 4 and at most 0xFFFF. Only the 8-byte header is written; the
// rest of the buffer is left as it was, with AceCount 0.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (!pAcl) return Fail(ERROR_INVALID_PARAMETER);
    if (nAclLength < sizeof(ACL)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (nAclLength > 0xFFFF || (nAclLength & 3)) return Fail(ERROR_INVALID_PARAMETER);
    if (dwAclRevision < ACL_REVISION || dwAclRevision > ACL_REVISION_DS) return Fail(ERROR_INVALID_PARAMETER);
    const ACL acl{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength), 0, 0};
    Store(pAcl, acl);
    return TRUE;
}

BOOL WINAPI IsValidAcl(PACL pAcl) { return AclSize(pAcl) != 0; }

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    // Passes no ACE flags, so the ACE is not inheritable.
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

// Returns a pointer into the caller's ACL, not a copy. The index walk stays in bounds because
// AclSize has checked every ACE.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
    if (!AclSize(pAcl) || !pAce) return Fail(ERROR_INVALID_PARAMETER);
    const ACL acl = Load<ACL>(pAcl);
    if (dwAceIndex >= acl.AceCount) return Fail(ERROR_INVALID_PARAMETER);
    auto* b = reinterpret_cast<BYTE*>(pAcl);
    size_t offset = sizeof(ACL);
    for (DWORD i = 0; i < dwAceIndex; ++i) offset += Load<ACE_HEADER>(b + offset).AceSize;
    *pAce = b + offset;
    return TRUE;
}

// Writes a zeroed absolute descriptor: control 0 and no owner, group or ACLs.
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    SECURITY_DESCRIPTOR sd{};
    sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    Store(pSecurityDescriptor, sd);
    return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    if (!ParseDescriptor(pSecurityDescriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

// For an absolute descriptor, this is the struct size plus the sizes of the parts it points to.
// For a self-relative one, it is the size of the record BuildSelfRelative rebuilds from the parts.
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    const auto parts = ParseDescriptor(pSecurityDescriptor);
    if (!parts) return 0;
    if (!IsSelfRelative(pSecurityDescriptor))
        return static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR) + parts->owner.size() + parts->group.size() +
                                  parts->sacl.size() + parts->dacl.size());
    return static_cast<DWORD>(BuildSelfRelative(*parts).size());
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision) {
    // The revision and control are written before the revision is checked, so the outputs are
    // filled even when the call fails.
    if (!pSecurityDescriptor || !pControl || !lpdwRevision) return Fail(ERROR_INVALID_PARAMETER);
    const auto* b = static_cast<const BYTE*>(pSecurityDescriptor);
    *lpdwRevision = b[0];
    *pControl = Load<SECURITY_DESCRIPTOR_CONTROL>(b + 2);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    return TRUE;
}

// Only absolute descriptors are accepted. The caller's ACL pointer is stored, not copied, so that
// ACL must stay alive while the descriptor is used. The DEFAULTED bit is set only together with
// PRESENT.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
    if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (static_cast<const BYTE*>(pSecurityDescriptor)[0] != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_UNKNOWN_REVISION);
    if (IsSelfRelative(pSecurityDescriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    auto sd = Load<SECURITY_DESCRIPTOR>(pSecurityDescriptor);
    sd.Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd.Dacl = nullptr;
    if (bDaclPresent) {
        sd.Control |= SE_DACL_PRESENT;
        sd.Dacl = pDacl;
        if (bDaclDefaulted) sd.Control |= SE_DACL_DEFAULTED;
    }
    Store(pSecurityDescriptor, sd);
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                                      LPBOOL lpbDaclDefaulted) {
    if (!pSecurityDescriptor || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return Fail(ERROR_INVALID_PARAMETER);
    auto* b = static_cast<BYTE*>(pSecurityDescriptor);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    const auto control = Load<SECURITY_DESCRIPTOR_CONTROL>(b + 2);
    *lpbDaclPresent = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
    // When no DACL is present, *pDacl and *lpbDaclDefaulted are left as they were.
    if (!*lpbDaclPresent) return TRUE;
    *lpbDaclDefaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    if (control & SE_SELF_RELATIVE) {
        const DWORD offset = Load<SECURITY_DESCRIPTOR_RELATIVE>(b).Dacl;
        *pDacl = offset ? reinterpret_cast<PACL>(b + offset) : nullptr;
    } else {
        *pDacl = Load<SECURITY_DESCRIPTOR>(b).Dacl;
    }
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
    if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (static_cast<const BYTE*>(pSecurityDescriptor)[0] != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_UNKNOWN_REVISION);
    if (IsSelfRelative(pSecurityDescriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    auto sd = Load<SECURITY_DESCRIPTOR>(pSecurityDescriptor);
    // A null pOwner clears the owner.
    sd.Owner = pOwner;
    sd.Control = static_cast<WORD>((sd.Control & ~SE_OWNER_DEFAULTED) | (bOwnerDefaulted ? SE_OWNER_DEFAULTED : 0));
    Store(pSecurityDescriptor, sd);
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                       LPBOOL lpbOwnerDefaulted) {
    if (!pSecurityDescriptor || !pOwner || !lpbOwnerDefaulted) return Fail(ERROR_INVALID_PARAMETER);
    auto* b = static_cast<BYTE*>(pSecurityDescriptor);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    const auto control = Load<SECURITY_DESCRIPTOR_CONTROL>(b + 2);
    *lpbOwnerDefaulted = (control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    // In the self-relative case, the returned pointer points into the caller's descriptor.
    if (control & SE_SELF_RELATIVE) {
        const DWORD offset = Load<SECURITY_DESCRIPTOR_RELATIVE>(b).Owner;
        *pOwner = offset ? b + offset : nullptr;
    } else {
        *pOwner = Load<SECURITY_DESCRIPTOR>(b).Owner;
    }
    return TRUE;
}

BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                               PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor, LPDWORD lpdwBufferLength) {
    if (!lpdwBufferLength) return Fail(ERROR_INVALID_PARAMETER);
    // The input must be absolute. A null output buffer or one that is too small gets the needed
    // size written back, as in CreateWellKnownSid.
    if (!pAbsoluteSecurityDescriptor || IsSelfRelative(pAbsoluteSecurityDescriptor))
        return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
    const auto parts = ParseDescriptor(pAbsoluteSecurityDescriptor);
    if (!parts) return Fail(ERROR_INVALID_SECURITY_DESCR);
    const Bytes record = BuildSelfRelative(*parts);
    if (!pSelfRelativeSecurityDescriptor || *lpdwBufferLength < record.size()) {
        *lpdwBufferLength = static_cast<DWORD>(record.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(pSelfRelativeSecurityDescriptor, record.data(), record.size());
    *lpdwBufferLength = static_cast<DWORD>(record.size());
    return TRUE;
}

BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, LPBOOL IsMember) {
    // Only a null token, meaning the calling process, is accepted. World, Interactive,
    // Authenticated Users and Builtin Users match every caller; LocalSystem and Administrators
    // match only when the effective uid is 0. For example, uid 1000 asking about Administrators
    // gets TRUE returned with *IsMember FALSE.
    if (TokenHandle || !IsMember) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD n = SidSize(SidToCheck);
    if (!n) return Fail(ERROR_INVALID_SID);
    const Bytes sid = Copy(SidToCheck, n);
    const bool root = geteuid() == 0;
    *IsMember = FALSE;
    for (auto type : {WinWorldSid, WinInteractiveSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinLocalSystemSid,
                      WinBuiltinAdministratorsSid}) {
        const bool privileged = type == WinLocalSystemSid || type == WinBuiltinAdministratorsSid;
        if (privileged && !root) continue;
        if (MakeSid(type) == sid) *IsMember = TRUE;
    }
    return TRUE;
}

}  // extern "C"
