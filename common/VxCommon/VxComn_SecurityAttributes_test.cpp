/*
 * Checks built records with the platform's own descriptor and ACL readers, across kinds with,
 * between and beyond the mask table, and checks how Exception::FromPlatform maps platform errors
 * to codes.
 */
#include "common/VxCommon/VxComn_SecurityAttributes.h"

#include <gtest/gtest.h>

namespace {

using VxCommon::AccessControl::Exception;
using VxCommon::AccessControl::SecurityAttributes;

TEST(SecurityAttributes, BuildsSevenEntriesForEveryKindWithMasks) {
    const WELL_KNOWN_SID_TYPE trustees[7] = {WinBuiltinAdministratorsSid, WinBuiltinPowerUsersSid, WinLocalSystemSid,
                                             WinAuthenticatedUserSid,     WinBuiltinUsersSid,      WinInteractiveSid,
                                             WinCreatorOwnerSid};
    // First and last masks of each kind, straight from the mask table.
    struct Case {
        DWORD kind;
        bool built;
        DWORD first, last;
    };
    // Kinds 3, 7, 8, 13 and 1000 have no masks, so the constructor's absorbed failure must leave
    // the empty record.
    const Case cases[] = {
        {0, true, 0x13013F, 0x1F01FF},
        {1, true, 0x1100C7, 0x1F01FF},
        {2, true, 0x101F7, 0xF01FF},
        {3, false, 0, 0},
        {4, true, 0x1003F, 0xF003F},
        {5, true, 0x101FFB, 0x1F1FFF},
        {6, true, 0x1000FB, 0x1F03FB},
        {7, false, 0, 0},
        {8, false, 0, 0},
        {9, true, 0x100002, 0x100002},
        {10, true, 0x1F0003, 0x1F0003},
        {11, true, 0x100001, 0x100001},
        {12, true, 0x1F0001, 0x1F0001},
        {13, false, 0, 0},
        {1000, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SecurityAttributes attributes(c.kind, true);
        if (!c.built) {
            EXPECT_EQ(attributes.nLength, 0u);
            EXPECT_EQ(attributes.lpSecurityDescriptor, nullptr);
            EXPECT_EQ(attributes.bInheritHandle, FALSE);
            continue;
        }
        // 24 is sizeof(SECURITY_ATTRIBUTES) with 8-byte pointers: a 4-byte length, 4 of padding,
        // the pointer, a 4-byte BOOL and 4 of padding.
        EXPECT_EQ(attributes.nLength, 24u);
        EXPECT_EQ(attributes.bInheritHandle, TRUE);
        ASSERT_NE(attributes.lpSecurityDescriptor, nullptr);
        EXPECT_TRUE(IsValidSecurityDescriptor(attributes.lpSecurityDescriptor));
        // Seeded with the opposite of the expected answers, so the checks show the call really
        // wrote them.
        BOOL present = FALSE, defaulted = TRUE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(attributes.lpSecurityDescriptor, &present, &dacl, &defaulted));
        EXPECT_TRUE(present);
        EXPECT_FALSE(defaulted);
        ASSERT_NE(dacl, nullptr);
        ASSERT_EQ(dacl->AceCount, 7);
        const DWORD* masks = SecurityAttributes::MasksOf(c.kind);
        ASSERT_NE(masks, nullptr);
        // Comparing with the literals ties MasksOf to the table's values, not just to itself.
        EXPECT_EQ(masks[0], c.first);
        EXPECT_EQ(masks[6], c.last);
        for (DWORD i = 0; i < 7; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            // Flags 0: no entry carries inheritance flags.
            EXPECT_EQ(allowed->Header.AceFlags, 0);
            EXPECT_EQ(allowed->Mask, masks[i]);
            BYTE sid[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof(sid);
            ASSERT_TRUE(CreateWellKnownSid(trustees[i], nullptr, sid, &size));
            // SidStart is where the entry's SID begins, so EqualSid compares the whole SID in
            // place.
            EXPECT_TRUE(EqualSid(&allowed->SidStart, sid)) << "entry " << i;
        }
        // The descriptor names no owner.
        PSID owner = nullptr;
        BOOL ownerDefaulted = FALSE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(attributes.lpSecurityDescriptor, &owner, &ownerDefaulted));
        EXPECT_EQ(owner, nullptr);
    }
    // Inheritability only changes bInheritHandle; the descriptor is still built.
    SecurityAttributes notInherited(4, false);
    EXPECT_EQ(notInherited.bInheritHandle, FALSE);
    EXPECT_NE(notInherited.lpSecurityDescriptor, nullptr);
}

TEST(SecurityAttributes, PlatformErrorsBecomeWin32Results) {
    struct Case {
        DWORD platform;
        DWORD code;
    };
    // 0x12345 keeps its low 16 bits, giving 0x80072345; 0 and 0x80004005, which is negative as a
    // signed value, pass through unchanged.
    const Case cases[] = {{5, 0x80070005u}, {0x12345, 0x80072345u}, {0, 0}, {0x80004005u, 0x80004005u}};
    for (const auto& c : cases) {
        const Exception e = Exception::FromPlatform(c.platform, 10, "x/VxComn_SecurityAttributes.cpp");
        EXPECT_EQ(e.GetCode(), c.code) << c.platform;
        EXPECT_EQ(e.GetPlatformError(), c.platform);
        // Only the name after the last '/' is kept, with a leading backslash, as UTF-16.
        EXPECT_EQ(e.GetFile(), u"\\VxComn_SecurityAttributes.cpp");
    }
}

}  // namespace
