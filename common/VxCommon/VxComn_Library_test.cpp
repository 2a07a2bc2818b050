// Version kinds, the run-time resolved platform queries and where companions load from.
#include "common/VxCommon/VxComn_Library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/pal/tests/test_support.h"

using namespace VxCommon::Library;

namespace {

TEST(OsVersion, KindsAgainstVersions) {
    // Fields in declaration order are platform, major, minor, service pack and product type. k2003
    // is NT 5.2 SP1 as a server (3), and kMe is platform 1 with version 4.90.
    const OsVersion kMe{1, 4, 90, 0, 0}, k2000{2, 5, 0, 4, 1}, kXp{2, 5, 1, 0, 1}, kXpSp1{2, 5, 1, 1, 1},
        kXpSp2{2, 5, 1, 2, 1}, kXp64{2, 5, 2, 0, 1}, k2003{2, 5, 2, 1, 3}, kVista{2, 6, 0, 0, 1},
        kVistaSp2{2, 6, 0, 2, 1}, k7Sp1{2, 6, 1, 1, 1}, k10{2, 10, 0, 0, 1};
    struct Case {
        DWORD kind;
        std::vector<const OsVersion*> trueFor;  // all others false
        bool amd64 = false;
    };
    // Every case is checked against every version, so each list also fixes all of that kind's
    // false answers.
    const std::vector<const OsVersion*> all = {&kMe,   &k2000,  &kXp,       &kXpSp1, &kXpSp2, &kXp64,
                                               &k2003, &kVista, &kVistaSp2, &k7Sp1,  &k10};
    // Worked rows: kOsXpSp3OrLater includes kXp64 (5.2 SP0) because a higher minor wins before the
    // pack is compared. kOsVista64 appears twice, and with amd64 false it matches nothing. Kind 23
    // is unknown and false for every version.
    const Case kCases[] = {
        {kOsWinMe, {&kMe}},
        {kOsWin9x, {&kMe}},
        {kOsWin2000, {&k2000}},
        {kOsServer2003, {&k2003}},
        {kOsWinXp, {&kXp, &kXpSp1, &kXpSp2}},
        {kOsWinXp64, {&kXp64}},
        {kOsWinXpAny, {&kXp, &kXpSp1, &kXpSp2, &kXp64}},
        {kOsVista32, {&kVista, &kVistaSp2}},
        {kOsVista64, {}},
        {kOsVista64, {&kVista, &kVistaSp2}, true},
        {kOsVista, {&kVista, &kVistaSp2}},
        {kOsWin7Plus, {&k7Sp1}},
        {kOsWin7Plus64, {&k7Sp1}, true},
        {kOsWin7Plus32, {}, true},
        {kOsNt, {&k2000, &kXp, &kXpSp1, &kXpSp2, &kXp64, &k2003, &kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsNt5OrLater, {&k2000, &kXp, &kXpSp1, &kXpSp2, &kXp64, &k2003, &kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsNt51OrLater, {&kXp, &kXpSp1, &kXpSp2, &kXp64, &k2003, &kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsXpSp1OrLater, {&kXpSp1, &kXpSp2, &kXp64, &k2003, &kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsXpSp2OrLater, {&kXpSp2, &kXp64, &k2003, &kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsXpSp3OrLater, {&kXp64, &k2003, &kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsVistaOrLater, {&kVista, &kVistaSp2, &k7Sp1, &k10}},
        {kOsVistaSp1OrLater, {&kVistaSp2, &k7Sp1, &k10}},
        {kOsVistaSp2OrLater, {&kVistaSp2, &k7Sp1, &k10}},
        {kOsMajor6Minor1OrMore, {&k7Sp1}},  // 10.0 has minor 0
        {23, {}},
    };
    for (const auto& c : kCases)
        for (const OsVersion* v : all) {
            // Membership is decided by pointer identity, not by comparing field values.
            const bool expected = std::find(c.trueFor.begin(), c.trueFor.end(), v) != c.trueFor.end();
            // The message names kind, version and pack, so a failing pair can be found in the
            // table.
            EXPECT_EQ(MatchOsVersion(*v, c.kind, c.amd64), expected)
                << "kind " << c.kind << " on " << v->dwMajor << "." << v->dwMinor << " sp" << v->wServicePackMajor;
        }
}

// Both builds report NT 6.1 with service pack 1 on an AMD64 machine (Wine as Windows 7; the
// POSIX layer as its documented answer).
TEST(OsVersion, RunningSystemIsNt61) {
    // For 6.1 SP1 on AMD64, atLeast passes at the minor step for the 6.0 and 5.1 thresholds, so
    // kinds 16 and 20 hold, and 11 holds because the processor is AMD64.
    for (DWORD kind : {12u, 14u, 15u, 16u, 19u, 22u, 11u, 13u, 20u}) EXPECT_TRUE(IsOsVersion(kind)) << kind;
    // Kind 10 fails only on the processor, 9 and 5 need other minors, 2 needs 5.0, 0 and 1 need
    // platform 1, and 99 is unknown.
    for (DWORD kind : {0u, 1u, 5u, 9u, 10u, 2u, 99u}) EXPECT_FALSE(IsOsVersion(kind)) << kind;
    // A successful version read leaves error 0.
    EXPECT_EQ(GetOsVersionError(), 0u);
    EXPECT_TRUE(IsNativeAmd64());
}

// A query that cannot be resolved answers false and leaves nothing cached: the next query that
// can be resolved still reads the real processor.
TEST(OsVersion, AnUnresolvedProcessorQueryIsNotCached) {
    // Clears the cached answer first, so the next call really queries the redirected library.
    VxCommon::Library::testing::ForgetNativeArchitecture();
    VxCommon::Library::testing::SetNativeSystemInfoLibrary(u"no-such-system-library.dll");
    EXPECT_FALSE(IsNativeAmd64());
    EXPECT_FALSE(IsOsVersion(kOsWin7Plus64)) << "the processor kinds ask the same query";
    // Null restores the default library; the cache is still unread, so the next call queries it
    // again.
    VxCommon::Library::testing::SetNativeSystemInfoLibrary(nullptr);
    EXPECT_TRUE(IsNativeAmd64());
    EXPECT_TRUE(IsOsVersion(kOsWin7Plus64));
}

// A library whose entry points the test resolves one by one.
class ProcLibrary : public Wrapper {
public:
    using Wrapper::GetProc;

protected:
    // Sets the flag as asked and reports success, so Load succeeds without resolving anything and
    // the test calls GetProc itself.
    bool OnLoad(bool _bLoaded, DWORD*) override {
        m_bLoaded = _bLoaded;
        return true;
    }
};

TEST(LibraryWrapper, GetProcErrors) {
    ProcLibrary library;
    FARPROC proc = nullptr;
    DWORD error = 0;
    // Error 6 is ERROR_INVALID_HANDLE and 160 below is ERROR_BAD_ARGUMENTS, as the header lists.
    EXPECT_FALSE(library.GetProc(&proc, u"VxDbgTrace", &error));
    EXPECT_EQ(error, 6u) << "no module";
    error = 0;
    EXPECT_FALSE(library.GetProc(nullptr, u"VxDbgTrace", &error));
    EXPECT_EQ(error, 160u) << "no output, checked before the module";

    // Loads a library from the test binaries' folder; the error is printed if this fails.
    ASSERT_TRUE(library.Load(vxtest::BinaryFolder() + u"recorder\\VxDbg64.dll", &error)) << error;
    error = 0;
    EXPECT_FALSE(library.GetProc(&proc, nullptr, &error));
    EXPECT_EQ(error, 160u) << "no name";
    error = 0;
    EXPECT_FALSE(library.GetProc(nullptr, u"VxDbgTrace", &error));
    EXPECT_EQ(error, 160u) << "no output";
    error = 0;
    EXPECT_FALSE(library.GetProc(&proc, u"VxDbgNoSuchEntry", &error));
    EXPECT_EQ(error, 127u) << "the platform's error for a missing export";
    // A failed lookup leaves the output null.
    EXPECT_EQ(proc, nullptr);
    EXPECT_TRUE(library.GetProc(&proc, u"VxDbgTrace", &error));
    EXPECT_NE(proc, nullptr);
    // Unload clears the handle, so the next GetProc reports no module again.
    EXPECT_TRUE(library.Unload(&error));
    error = 0;
    EXPECT_FALSE(library.GetProc(&proc, u"VxDbgTrace", &error));
    EXPECT_EQ(error, 6u) << "unloaded";
}

TEST(PlatformQueries, SessionAndMembershipAgreeWithThePlatform) {
    DWORD expected = 12345;
    // The platform function, called directly, is the reference answer.
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &expected));
    DWORD session = 12345;
    EXPECT_TRUE(GetCurrentSessionId(session));
    EXPECT_EQ(session, expected);

    // Each type is asked twice, once of the platform directly and once through the run-time
    // resolved wrapper.
    for (DWORD type : {22u /* LocalSystem */, 1u /* Everyone */, 26u /* Administrators */}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        ASSERT_TRUE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(type), nullptr, sid, &size));
        BOOL platform = FALSE;
        ASSERT_TRUE(CheckTokenMembership(nullptr, sid, &platform));
        // Preset to the opposite of the platform's answer, so a value left unchanged would fail
        // the comparison.
        bool member = !platform;
        EXPECT_TRUE(IsTokenMemberOfWellKnownSid(member, type)) << type;
        EXPECT_EQ(member, platform != FALSE) << type;
    }
    // Preset to true so that the failure path is seen to reset it to false.
    bool member = true;
    EXPECT_FALSE(IsTokenMemberOfWellKnownSid(member, 0xFFFF)) << "no such well-known SID";
    EXPECT_FALSE(member);
}

TEST(LibraryFolder, RelativeFoldersAreBelowTheModulesOwnFolder) {
    std::u16string own = vxtest::BinaryFolder();
    own.pop_back();  // without its trailing separator
    const std::u16string ownFolder = GetOwnModuleFolder();
    // The POSIX layer names the folder with '/', the test support with '\'.
    std::u16string normalised = ownFolder, expected = own;
    for (auto* s : {&normalised, &expected})
        for (auto& c : *s)
            if (c == u'/') c = u'\\';
    // Only the separators may differ between the two layers; the folders must otherwise agree.
    EXPECT_EQ(normalised, expected);

    struct Case {
        std::u16string folder, resolved;
    };
    // ".\\", "." and "" all resolve to the own folder. "recorder\\" keeps its trailing separator,
    // and the three absolute forms come back unchanged.
    const Case kCases[] = {
        {u".\\", ownFolder},
        {u".", ownFolder},
        {u"", ownFolder},
        {u".\\recorder", ownFolder + u"\\recorder"},
        {u"recorder\\", ownFolder + u"\\recorder\\"},
        {u"C:\\Program Files\\Velmora\\", u"C:\\Program Files\\Velmora\\"},
        {u"/opt/velmora", u"/opt/velmora"},
        {u"\\\\server\\share", u"\\\\server\\share"},
    };
    // The folder is converted to UTF-8 only for the failure message.
    for (const auto& c : kCases) EXPECT_EQ(ResolveLibraryFolder(c.folder), c.resolved) << pal::ToUtf8(c.folder);
}

}  // namespace
