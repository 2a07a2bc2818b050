/*
 * Tests the registry store end to end against the registry under HKEY_CURRENT_USER. Each test gets
 * a fresh key, which the fixture fills with one value per stored type through an open writer and
 * removes with its whole tree afterwards. Reads go through Registry objects, through the one-shot
 * Reg helpers, and through raw registry calls that bypass the store to see the stored type, bytes
 * and security descriptor. Failures are checked by the exact code the Storage::Exception carries,
 * so a change to which registry status is passed through shows up here.
 */
#include "common/VxCommon/VxComn_Registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/VxCommon/VxComn_SecurityAttributes.h"
#include "common/pal/tests/registry_test_support.h"

namespace {

using VxCommon::ByteArray;
using VxCommon::Storage::Exception;
using VxCommon::Storage::Key;
using VxCommon::Storage::Registry;
using VxCommon::Storage::RegistryTransaction;
namespace Reg = VxCommon::Storage::Reg;

// Called at namespace scope, so it runs during static initialization, before main and before any
// test.
const std::string kStore = vxtest::UseTemporaryRegistry();

// Runs f and returns the code of the Storage::Exception it throws (0 when it throws none).
DWORD CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        // Only Storage::Exception is caught: any other exception escapes and fails the test. An
        // exception carrying code 0 would look the same as no exception.
        return e.GetCode();
    }
    return 0;
}

// Fixture: a unique key holding five values, one per type the store writes, with m_writer left
// open on that key for the test.
class RegistryStorage : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh path per test keeps one test's leftovers, such as Child keys, from reaching
        // another.
        m_path = vxtest::UniqueTestKeyPath("storage");
        // The writer stays open after SetUp; tests that need it closed close it themselves,
        // because Create does not close a key that is already open.
        ASSERT_TRUE(m_writer.Create(Key(0, HKEY_CURRENT_USER, m_path.c_str()), nullptr));
        const BYTE binary[] = {1, 2, 3};
        // All bits set, so a read that used the default or kept only some bytes would show a
        // different number.
        ASSERT_TRUE(m_writer.SetValue(u"Dw", DWORD{0xFFFFFFFFu}));
        ASSERT_TRUE(m_writer.SetValue(u"Sz", std::u16string(u"text")));
        ASSERT_TRUE(m_writer.SetValue(u"Qw", ULONGLONG{0x0102030405060708ull}));
        ASSERT_TRUE(m_writer.SetValue(u"Bin", ByteArray(binary, 3)));
        // An empty array writes a binary value of zero bytes;
        // ValuesAreStoredWithTheirRegistryTypes checks it has no data.
        ASSERT_TRUE(m_writer.SetValue(u"NoBytes", ByteArray()));
    }
    void TearDown() override {
        // Some tests have closed the writer already, and Close on a closed object throws 6.
        if (m_writer.IsOpen()) m_writer.Close(false);
        // Removes the whole tree, including any Child, Secured or Default key a test created under
        // it.
        vxtest::DeleteKeyTree(HKEY_CURRENT_USER, m_path);
    }
    Key TestKey() const { return Key(0, HKEY_CURRENT_USER, m_path.c_str()); }

    std::u16string m_path;
    Registry m_writer;
};

// Keys opened in a transaction: their writes show together at Commit and vanish without one.
// Where the platform has no transacted registry (Wine) the transaction is inactive and the
// writes go straight to the registry.
TEST_F(RegistryStorage, KeysOpenedInATransactionWriteOnlyWhenItCommits) {
    // Create would not close the key SetUp left open, so the writer is closed before each pass
    // reopens it.
    m_writer.Close(false);
    // The dropped pass runs first, so the committed pass also shows that a rollback left the key
    // usable.
    for (const bool bCommit : {false, true}) {
        SCOPED_TRACE(bCommit ? "committed" : "dropped");
        ASSERT_TRUE(m_writer.Create(TestKey(), nullptr));
        // Dw is written again each pass because an inactive transaction deleted it from the
        // registry in the pass before.
        ASSERT_TRUE(m_writer.SetValue(u"Dw", DWORD{0xFFFFFFFFu}));
        ASSERT_TRUE(m_writer.Close(false));
        bool bActive = false;
        {
            // The constructor throws when no transaction can begin; under Wine it yields an
            // inactive object instead.
            RegistryTransaction cTransaction;
            bActive = cTransaction.IsActive();
            Registry cStorage;
            // Set before Create, so both keys opened below belong to the transaction.
            cStorage.UseTransaction(&cTransaction);
            ASSERT_TRUE(cStorage.Create(TestKey(), u"Child"));
            ASSERT_TRUE(cStorage.SetValue(u"Count", DWORD{3}));
            ASSERT_TRUE(cStorage.Close(false));
            ASSERT_TRUE(cStorage.OpenForDelete(TestKey(), nullptr));
            ASSERT_TRUE(cStorage.DeleteValue(u"Dw"));
            ASSERT_TRUE(cStorage.Close(false));
            DWORD dwError = 0;
            // Read through a key opened outside the transaction: while active, the delete is not
            // yet visible and Dw reads (code 0); when inactive, the delete already happened.
            Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Dw", DWORD{0}, 0, &dwError);
            EXPECT_EQ(dwError, bActive ? 0u : static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "seen before the commit";
            // Without Commit, leaving the scope runs the destructor, which rolls back the new key
            // and the delete.
            if (bCommit) cTransaction.Commit();
        }
        DWORD dwError = 0;
        const DWORD dwCount = Reg::QueryValue(HKEY_CURRENT_USER, m_path + u"\\Child", u"Count", DWORD{0}, 0, &dwError);
        // An inactive transaction wrote straight away, so its dropped pass ends like a committed
        // one.
        if (bCommit || !bActive) {
            EXPECT_EQ(dwCount, 3u);
            Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Dw", DWORD{0}, 0, &dwError);
            EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        } else {
            // In the active dropped pass Child never existed, so the one-shot read fails for the
            // missing key itself.
            EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "the dropped transaction left its key";
            EXPECT_EQ(Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Dw", DWORD{0}, 0, &dwError), 0xFFFFFFFFu);
        }
    }
}

TEST_F(RegistryStorage, EachReadAcceptsOnlyItsOwnType) {
    Registry reader;
    ASSERT_TRUE(reader.Open(TestKey(), nullptr));
    EXPECT_EQ(reader.QueryValue(u"Dw", DWORD{7}), 0xFFFFFFFFu);  // the default is not used
    EXPECT_EQ(reader.QueryValue(u"Sz", std::u16string(u"dflt")), u"text");
    ByteArray bytes;
    EXPECT_TRUE(reader.QueryValue(u"Bin", bytes));
    ASSERT_EQ(bytes.GetLength(), 3u);
    EXPECT_EQ(bytes.GetData()[2], 3);

    struct Case {
        const char* what;
        std::function<void()> read;
        DWORD code;
    };
    ByteArray sink;
    // Each wrong read runs through CodeOf; the 64-bit value is refused as a 32-bit one even though
    // both are numbers, because type and size must both match.
    const Case cases[] = {
        {"32-bit value as string", [&] { reader.QueryValue(u"Dw", std::u16string()); }, ERROR_INVALID_DATA},
        {"string as 32-bit value", [&] { reader.QueryValue(u"Sz", DWORD{0}); }, ERROR_INVALID_DATA},
        {"64-bit value as 32-bit", [&] { reader.QueryValue(u"Qw", DWORD{0}); }, ERROR_INVALID_DATA},
        {"string as binary", [&] { reader.QueryValue(u"Sz", sink); }, ERROR_INVALID_DATA},
        {"missing string", [&] { reader.QueryValue(u"Missing", std::u16string()); }, ERROR_FILE_NOT_FOUND},
        {"missing 32-bit value", [&] { reader.QueryValue(u"Missing", DWORD{0}); }, ERROR_FILE_NOT_FOUND},
        {"missing binary", [&] { reader.QueryValue(u"Missing", sink); }, ERROR_FILE_NOT_FOUND},
        {"write through a read-only handle", [&] { reader.SetValue(u"X", DWORD{1}); }, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) EXPECT_EQ(CodeOf(c.read), c.code) << c.what;

    // The twins return the default and report the code; on success they leave it untouched.
    DWORD error = 12345;
    // These overloads, taking an error pointer, come from Base through the using-declaration and
    // report the code instead of throwing.
    EXPECT_EQ(reader.QueryValue(u"Missing", std::u16string(u"dflt"), &error), u"dflt");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(reader.QueryValue(u"Sz", DWORD{42}, &error), 42u);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(reader.QueryValue(u"Missing", sink, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Reset to the sentinel so the successful read below can prove it leaves the code alone.
    error = 12345;
    EXPECT_EQ(reader.QueryValue(u"Dw", DWORD{42}, &error), 0xFFFFFFFFu);
    EXPECT_EQ(error, 12345u);
}

TEST_F(RegistryStorage, ValuesAreStoredWithTheirRegistryTypes) {
    HKEY key = nullptr;
    // A raw handle so the stored type and bytes are seen as the registry holds them, not as
    // Registry decodes them.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, KEY_READ, &key), ERROR_SUCCESS);
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    const Case cases[] = {
        {u"Dw", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {u"Sz", REG_SZ, {'t', 0, 'e', 0, 'x', 0, 't', 0, 0, 0}},  // with its terminator
        {u"Qw", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
        {u"Bin", REG_BINARY, {1, 2, 3}},
        {u"NoBytes", REG_BINARY, {}},
    };
    for (const auto& c : cases) {
        // 64 bytes is more than any case needs; the query then lowers size to the real length, and
        // the resize trims the vector to it.
        std::vector<BYTE> data(64);
        DWORD type = 0, size = 64;
        ASSERT_EQ(RegQueryValueExW(key, pal::W(c.name), nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        data.resize(size);
        EXPECT_EQ(type, c.type) << pal::ToUtf8(c.name);
        EXPECT_EQ(data, c.bytes) << pal::ToUtf8(c.name);
    }
    RegCloseKey(key);

    // An expandable string is read as it stands; a value of no bytes leaves the array empty.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // 14 bytes: six characters plus the terminator, two bytes each.
    ASSERT_EQ(RegSetValueExW(key, pal::W(u"Ex"), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(u"%PATH%"), 14),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Registry reader;
    ASSERT_TRUE(reader.Open(TestKey(), nullptr));
    // The variable reference comes back literally: the string read does not expand REG_EXPAND_SZ.
    EXPECT_EQ(reader.QueryValue(u"Ex", std::u16string()), u"%PATH%");
    ByteArray empty;
    EXPECT_TRUE(reader.QueryValue(u"NoBytes", empty));
    EXPECT_EQ(empty.GetSizeOfArray(), 0u);
    // A binary read needs an empty array: the array's own code (5010) comes through.
    const BYTE one = 1;
    ByteArray full(&one, 1);
    // The error from the array is passed through unchanged as the exception's code.
    EXPECT_EQ(CodeOf([&] { reader.QueryValue(u"Bin", full); }), static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS));
}

TEST_F(RegistryStorage, AClosedObjectRefusesEverythingWithSix) {
    // Default-constructed and never opened, so every operation meets the not-open check.
    Registry closed;
    ByteArray sink;
    std::vector<std::u16string> names;
    const std::function<void()> operations[] = {
        [&] { closed.Close(false); },
        [&] { closed.Close(true); },
        [&] { closed.Flush(); },
        [&] { closed.QueryValue(u"Dw", DWORD{0}); },
        [&] { closed.QueryValue(u"Sz", std::u16string()); },
        [&] { closed.QueryValue(u"Bin", sink); },
        [&] { closed.SetValue(u"Dw", DWORD{0}); },
        [&] { closed.SetValue(u"Sz", std::u16string()); },
        [&] { closed.DeleteValue(u"Dw"); },
        [&] { closed.DeleteKey(); },
        [&] { closed.EnumerateKeys(names); },
        [&] { closed.EnumerateValues(names); },
    };
    // The index in the message names which lambda failed.
    for (size_t i = 0; i < std::size(operations); ++i)
        EXPECT_EQ(CodeOf(operations[i]), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "operation " << i;

    // The exception tells where it was thrown.
    try {
        closed.Flush();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The exception records only the source file's name with a leading backslash, and a line
        // number above zero.
        EXPECT_EQ(e.GetFile(), u"\\VxComn_Registry.cpp");
        EXPECT_GT(e.GetLine(), 0u);
    }
    // A Key without a root is refused with 160.
    EXPECT_EQ(CodeOf([&] { closed.Open(Key(0, static_cast<HKEY>(nullptr), u"Software"), nullptr); }),
              static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

TEST_F(RegistryStorage, PathsJoinWithOneBackslashAndCloseFlushes) {
    // The root path already ends in a backslash; GetPath shows the join adds no second one.
    ASSERT_TRUE(m_writer.Create(Key(0, HKEY_CURRENT_USER, (m_path + u"\\").c_str()), u"Child"));
    EXPECT_EQ(m_writer.GetPath(), m_path + u"\\Child");
    EXPECT_TRUE(m_writer.SetValue(u"Late", DWORD{5}));
    // Close with flushing succeeds and clears both the open state and the stored path.
    EXPECT_TRUE(m_writer.Close(true));
    EXPECT_FALSE(m_writer.IsOpen());
    EXPECT_TRUE(m_writer.GetPath().empty());
    // The one-shot read opens its own key, so it sees what the closed writer stored.
    EXPECT_EQ(Reg::QueryValue(HKEY_CURRENT_USER, m_path + u"\\Child", u"Late", DWORD{0}), 5u);
}

TEST_F(RegistryStorage, EnumerationAppendsAndDeletionFollowsTheKeyRules) {
    Registry child;
    ASSERT_TRUE(child.Create(TestKey(), u"Child"));
    ASSERT_TRUE(child.Close(false));

    Registry lister;
    ASSERT_TRUE(lister.OpenForEnumerate(TestKey(), nullptr));
    // The list starts non-empty to show that enumeration appends rather than replacing.
    std::vector<std::u16string> names{u"kept"};
    EXPECT_TRUE(lister.EnumerateKeys(names));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"Child"}));
    names.clear();
    EXPECT_TRUE(lister.EnumerateValues(names));
    // The five values SetUp wrote.
    EXPECT_EQ(names.size(), 5u);
    lister.Close(false);

    Registry leaf;
    ASSERT_TRUE(leaf.OpenForEnumerate(TestKey(), u"Child"));
    names = {u"kept"};
    EXPECT_TRUE(leaf.EnumerateKeys(names));  // no subkeys: true, list unchanged
    EXPECT_EQ(names, std::vector<std::u16string>{u"kept"});
    leaf.Close(false);

    Registry parent;
    ASSERT_TRUE(parent.OpenForDelete(TestKey(), nullptr));
    // A key that still has a subkey cannot be deleted; the registry's access-denied status comes
    // through as the code.
    EXPECT_EQ(CodeOf([&] { parent.DeleteKey(); }),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));  // has a subkey
    EXPECT_TRUE(parent.DeleteValue(u"Dw"));
    // A null name is the key's default value, which this key does not have.
    EXPECT_EQ(CodeOf([&] { parent.DeleteValue(static_cast<const char16_t*>(nullptr)); }),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    parent.Close(false);
    Registry doomed;
    // Deleting the leaf succeeds because it has no subkeys.
    ASSERT_TRUE(doomed.OpenForDelete(TestKey(), u"Child"));
    EXPECT_TRUE(doomed.DeleteKey());
    doomed.Close(false);
    DWORD error = 0;
    // The one-shot read fails on the missing key, which proves the delete reached the registry.
    Reg::QueryValue(HKEY_CURRENT_USER, m_path + u"\\Child", u"x", DWORD{0}, 0, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryStorage, OneShotReadsReportCodesAndNeverThrow) {
    struct Case {
        const char* what;
        std::u16string path;
        const char16_t* name;
        DWORD expectedValue;
        DWORD expectedError;
    };
    const Case cases[] = {
        {"present", m_path, u"Dw", 0xFFFFFFFFu, 0},
        {"missing value", m_path, u"Missing", 77, ERROR_FILE_NOT_FOUND},
        {"missing key", m_path + u"\\Nowhere", u"Dw", 77, ERROR_FILE_NOT_FOUND},
        {"wrong type", m_path, u"Sz", 77, ERROR_INVALID_DATA},
        {"four bytes, not a DWORD", m_path, u"Bin4", 77, ERROR_INVALID_DATA},
        {"a DWORD of two bytes", m_path, u"Short", 77, ERROR_INVALID_DATA},
        {"a DWORD of eight bytes", m_path, u"Long", 77, ERROR_INVALID_DATA},
        {"a QWORD", m_path, u"Qw", 77, ERROR_INVALID_DATA},
    };
    {
        HKEY key = nullptr;
        // Writes malformed values with raw calls, because Registry's own SetValue always stores
        // the right size for each type.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(RegSetValueExW(key, pal::W(u"Bin4"), 0, REG_BINARY, bytes, 4), ERROR_SUCCESS);
        // A REG_DWORD of two bytes; the next line writes one of eight, and both must be refused
        // like a wrong type.
        ASSERT_EQ(RegSetValueExW(key, pal::W(u"Short"), 0, REG_DWORD, bytes, 2), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, pal::W(u"Long"), 0, REG_DWORD, bytes, 8), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    for (const auto& c : cases) {
        // Starts at a sentinel, so every case, success included, must overwrite it; unlike the
        // Registry twins, a one-shot read writes 0 on success.
        DWORD error = 12345;
        EXPECT_EQ(Reg::QueryValue(HKEY_CURRENT_USER, c.path, c.name, DWORD{77}, 0, &error), c.expectedValue) << c.what;
        EXPECT_EQ(error, c.expectedError) << c.what;
    }
    DWORD error = 12345;
    EXPECT_EQ(Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Sz", std::u16string(u"d"), 0, &error), u"text");
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Dw", std::u16string(u"d"), 0, &error), u"d");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
    ByteArray bytes;
    EXPECT_TRUE(Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Bin", bytes, 0, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(bytes.GetLength(), 3u);
    ByteArray none;
    EXPECT_FALSE(Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Missing", none, 0, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Another view of the same key reads the same value (one view on POSIX and in WOW64-free
    // 64-bit processes for this part of the registry).
    EXPECT_EQ(Reg::QueryValue(HKEY_CURRENT_USER, m_path, u"Dw", DWORD{0}, 2, &error), 0xFFFFFFFFu);
}

TEST_F(RegistryStorage, CreatedKeysCarryTheRegistryKeyEntriesInOrder) {
    if (vxtest::RunningUnderWine())
        GTEST_SKIP() << "Wine 8 ignores the descriptor passed to RegCreateKeyExW (the key gets Wine's two "
                        "default entries); the platform suite checks the stored descriptor there.";
    Registry created;
    ASSERT_TRUE(created.Create(TestKey(), u"Secured"));
    created.Close(false);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path + u"\\Secured"), 0, READ_CONTROL, &key), ERROR_SUCCESS);
    DWORD size = 0;
    // The first call, with no buffer, only reports the size the descriptor needs.
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<BYTE> record(size);
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, record.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(record.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    EXPECT_FALSE(defaulted);
    ASSERT_NE(dacl, nullptr);
    // Exactly seven entries, and the loop checks them in this order.
    ASSERT_EQ(dacl->AceCount, 7);
    const WELL_KNOWN_SID_TYPE trustees[7] = {WinBuiltinAdministratorsSid, WinBuiltinPowerUsersSid, WinLocalSystemSid,
                                             WinAuthenticatedUserSid,     WinBuiltinUsersSid,      WinInteractiveSid,
                                             WinCreatorOwnerSid};
    const DWORD masks[7] = {0x1003F, 0x3F, 0x1003F, 0x20009, 0x20009, 0x20009, 0xF003F};
    for (DWORD i = 0; i < 7; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        // Each entry is viewed as an access-allowed entry; the next check confirms its type.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // Flags 0: no entry is inherited by subkeys.
        EXPECT_EQ(allowed->Header.AceFlags, 0) << "entry " << i;
        EXPECT_EQ(allowed->Mask, masks[i]) << "entry " << i;
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof(sid);
        // Well-known SIDs here need no domain SID, hence null.
        ASSERT_TRUE(CreateWellKnownSid(trustees[i], nullptr, sid, &sidSize));
        EXPECT_TRUE(EqualSid(&allowed->SidStart, sid)) << "entry " << i;
    }
}

TEST_F(RegistryStorage, AKindWithoutMasksStillCreatesTheKey) {
    // Kind 3 gives a zero length and no descriptor, and the call below shows the registry still
    // creates a key with it.
    VxCommon::AccessControl::SecurityAttributes none(3, false);
    EXPECT_EQ(none.nLength, 0u);
    EXPECT_EQ(none.lpSecurityDescriptor, nullptr);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, pal::W(m_path + u"\\Default"), 0, nullptr, 0, KEY_ALL_ACCESS, &none,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
