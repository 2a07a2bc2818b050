// Conformance of the registry calls and the security descriptors stored with keys. The same
// file runs against our POSIX layer (on a temporary store) and, in the Windows build, against
// the real registry under Wine (below HKEY_CURRENT_USER\Software\VxTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#endif

namespace {

// Initialized when the test binary starts, before any test body runs. RegistryStore's TearDown
// writes this path back into ORVEXDAL_REGISTRY, so a test that points the store at another file
// hands the usual temporary store back to the tests that follow.
const std::string kStore = vxtest::UseTemporaryRegistry();

// Every test works below its own fresh key, removed again afterwards.
class Registry : public ::testing::Test {
protected:
    // Each test gets a fresh, uniquely named key below HKEY_CURRENT_USER, held open with
    // KEY_ALL_ACCESS so the helpers can create, set and enumerate through it. A failed create here
    // is fatal, and gtest then skips the test body.
    void SetUp() override {
        m_path = vxtest::UniqueTestKeyPath("reg");
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr),
            ERROR_SUCCESS);
    }
    // Runs after every test, including one that failed partway, so whatever a test created below
    // m_path goes with the tree and nothing carries over into the next test.
    void TearDown() override {
        RegCloseKey(m_key);
        vxtest::DeleteKeyTree(HKEY_CURRENT_USER, m_path);
    }

    // Creates or opens a key relative to m_key. A failure is recorded as non-fatal, with the
    // subkey name in UTF-8. The returned handle then stays null, which callers pass on to
    // RegCloseKey unchanged.
    HKEY Create(const std::u16string& sub, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(m_key, pal::W(sub), 0, nullptr, 0, access, nullptr, &key, disposition), ERROR_SUCCESS)
            << pal::ToUtf8(sub);
        return key;
    }
    // Returns the status instead of asserting on it, so tests can expect failures such as
    // ERROR_FILE_NOT_FOUND. An empty sub opens m_key itself again, with only the rights asked for.
    LONG Open(const std::u16string& sub, REGSAM access, HKEY* key) {
        return RegOpenKeyExW(m_key, pal::W(sub), 0, access, key);
    }
    // Stores the four bytes of the local copy as they lie in memory, so the value's byte order is
    // the host's.
    static LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
        return RegSetValueExW(key, pal::W(name), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    }
    // The size counts the terminator in UTF-16 units of two bytes. For "hello" that is (5 + 1) * 2
    // = 12, the byte count QueryValueFollowsTheBufferRules expects back.
    static LONG SetString(HKEY key, const char16_t* name, const std::u16string& value) {
        return RegSetValueExW(key, pal::W(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * 2));
    }
    // Walks the indexes from 0 until ERROR_NO_MORE_ITEMS. length goes in as the buffer's 256
    // characters and comes back as the name's length without the terminator, and that length
    // builds the string. Any other status is a non-fatal failure and ends the walk, so a broken
    // enumeration cannot loop forever.
    static std::vector<std::u16string> SubkeyNames(HKEY key) {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD length = 256;
            const LONG rc = RegEnumKeyExW(key, i, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(rc, ERROR_SUCCESS);
            if (rc != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }
    // The same walk over value names, asking for no type or data. The order is whatever the store
    // returns, which is why callers that compare value names sort them first.
    static std::vector<std::u16string> ValueNames(HKEY key) {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD length = 256;
            const LONG rc = RegEnumValueW(key, i, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(rc, ERROR_SUCCESS);
            if (rc != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }

    // Relative to HKEY_CURRENT_USER; TearDown removes the tree below it.
    std::u16string m_path;
    // Open for the whole test and closed in TearDown.
    HKEY m_key = nullptr;
};

// One call must build the intermediate keys A and A\B as well as C.
TEST_F(Registry, CreateReportsWhetherTheKeyIsNewAndBuildsIntermediateKeys) {
    DWORD disposition = 0;
    HKEY deep = Create(u"A\\B\\C", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(deep);
    // A path that differs only in case reaches the same key, so this time the disposition reports
    // an existing key.
    HKEY again = Create(u"a\\b\\c", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(again);
    HKEY middle = nullptr;
    EXPECT_EQ(Open(u"A\\B", KEY_READ, &middle), ERROR_SUCCESS);
    RegCloseKey(middle);
    HKEY trailing = nullptr;  // a trailing backslash names the same key
    EXPECT_EQ(Open(u"A\\B\\C\\", KEY_READ, &trailing), ERROR_SUCCESS);
    RegCloseKey(trailing);
    HKEY self = nullptr;  // no subkey: a second handle to the same key
    // With a null subkey, RegOpenKeyExW returns a second handle on m_key. Its only subkey is A,
    // which shows that B and C were nested below A and not created beside it.
    EXPECT_EQ(RegOpenKeyExW(m_key, nullptr, 0, KEY_READ, &self), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(self), std::vector<std::u16string>{u"A"});
    RegCloseKey(self);
    HKEY missing = nullptr;
    // The parent exists but the leaf does not, and that alone must give ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Open(u"A\\Nope", KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
}

// Case folding must cover non-ASCII letters too: U+00C4 and U+00E4 are the capital and small forms
// of the same letter.
TEST_F(Registry, NamesIgnoreCaseAndKeepTheCaseTheyWereCreatedWith) {
    RegCloseKey(Create(u"MixedCase\u00C4"));
    HKEY key = nullptr;
    ASSERT_EQ(Open(u"mIXEDcASE\u00E4", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Enumeration reports the name with the case given at creation, not the case used to open it.
    EXPECT_EQ(SubkeyNames(m_key), std::vector<std::u16string>{u"MixedCase\u00C4"});

    ASSERT_EQ(SetDword(key, u"Alpha", 1), ERROR_SUCCESS);
    // Differs from the first name only in case, so it replaces the value instead of adding a
    // second one.
    ASSERT_EQ(SetDword(key, u"ALPHA", 2), ERROR_SUCCESS);  // the same value
    DWORD value = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, pal::W(u"alpha"), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    // Only one value remains, and it keeps the case of its first write, "Alpha", even though the
    // last write used "ALPHA".
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"Alpha"});
    EXPECT_EQ(RegDeleteValueW(key, pal::W(u"aLpHa")), ERROR_SUCCESS);
    EXPECT_TRUE(ValueNames(key).empty());
    RegCloseKey(key);
}

// Covers one value of each type, the empty value and the default value. Each goes through a
// size-only query, an exact-size read and a too-short read.
TEST_F(Registry, QueryValueFollowsTheBufferRules) {
    const std::u16string text = u"hello";
    const ULONGLONG qword = 0x1122334455667788ull;
    const BYTE binary[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(SetString(m_key, u"Sz", text), ERROR_SUCCESS);
    // 14 bytes is the six characters of %TEMP% plus the terminator, two bytes each.
    ASSERT_EQ(RegSetValueExW(m_key, pal::W(u"Expand"), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(u"%TEMP%"), 14),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(m_key, pal::W(u"Bin"), 0, REG_BINARY, binary, 4), ERROR_SUCCESS);
    // A null buffer with size 0 stores an empty REG_BINARY value, which must read back with size
    // 0.
    ASSERT_EQ(RegSetValueExW(m_key, pal::W(u"Empty"), 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(m_key, u"Dw", 0xFFFFFFFFu), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(m_key, pal::W(u"Qw"), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8),
              ERROR_SUCCESS);
    // A null name sets the key's default value; the case table reads it back under the empty name.
    ASSERT_EQ(SetString(m_key, nullptr, u"default"), ERROR_SUCCESS);

    struct Case {
        const char16_t* name;
        DWORD type;
        std::string bytes;
    };
    // The expected bytes include each string's terminator ("default" is (7 + 1) * 2 = 16 bytes).
    // The REG_QWORD row lists the qword's bytes in little-endian order.
    const Case cases[] = {
        {u"Sz", REG_SZ, std::string(reinterpret_cast<const char*>(u"hello"), 12)},
        {u"Expand", REG_EXPAND_SZ, std::string(reinterpret_cast<const char*>(u"%TEMP%"), 14)},
        {u"Bin", REG_BINARY, std::string("\0\1\2\xFF", 4)},
        {u"Empty", REG_BINARY, std::string()},
        {u"Dw", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4)},
        {u"Qw", REG_QWORD, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8)},
        {u"", REG_SZ, std::string(reinterpret_cast<const char*>(u"default"), 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pal::ToUtf8(c.name));
        // 99 is no type the values use, so the check proves the call wrote the type. A null data
        // pointer with size 0 asks for the size alone.
        DWORD type = 99, size = 0;
        ASSERT_EQ(RegQueryValueExW(m_key, pal::W(c.name), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.bytes.size());
        // A buffer larger than the value, offered with exactly the value's size: the call must
        // accept a size equal to the data and leave it as it is.
        std::vector<BYTE> buffer(size + 8, 0xCC);
        DWORD exact = size;
        ASSERT_EQ(RegQueryValueExW(m_key, pal::W(c.name), nullptr, nullptr, buffer.data(), &exact), ERROR_SUCCESS);
        EXPECT_EQ(exact, size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size), c.bytes);
        // The too-short read is skipped for the empty value, where size - 1 would wrap around. For
        // Dw, offering 3 bytes must give ERROR_MORE_DATA, set the size to 4 and still report the
        // type.
        if (size > 0) {
            DWORD shortSize = size - 1;
            type = 99;
            EXPECT_EQ(RegQueryValueExW(m_key, pal::W(c.name), nullptr, &type, buffer.data(), &shortSize),
                      ERROR_MORE_DATA);
            EXPECT_EQ(shortSize, size);
            EXPECT_EQ(type, c.type);
        }
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(m_key, pal::W(u"Missing"), nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    BYTE byte = 0;
    // A data buffer without a size pointer is refused outright, not read into.
    EXPECT_EQ(RegQueryValueExW(m_key, pal::W(u"Dw"), nullptr, nullptr, &byte, nullptr), ERROR_INVALID_PARAMETER);
    // A null name and an empty name are both the default value.
    EXPECT_EQ(RegQueryValueExW(m_key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    // The size of "default" with its terminator, found under a null name.
    EXPECT_EQ(size, 16u);
    // Deleting a value that does not exist reports it missing.
    EXPECT_EQ(RegDeleteValueW(m_key, pal::W(u"Missing")), ERROR_FILE_NOT_FOUND);
}

// In the case table, 0 is ERROR_SUCCESS and 5 is ERROR_ACCESS_DENIED; each column is compared
// directly with the status of one call.
TEST_F(Registry, HandlesOnlyAllowWhatTheyWereOpenedFor) {
    RegCloseKey(Create(u"Sub"));
    ASSERT_EQ(SetDword(m_key, u"V", 7), ERROR_SUCCESS);
    struct Case {
        const char* what;
        REGSAM access;
        LONG set, query, enumKeys, enumValues, createNew;
    };
    // KEY_READ allows querying and both enumerations but no writing. KEY_WRITE allows setting and
    // creating subkeys but no reading. The WOW64 view flags must not change what a handle may do.
    const Case cases[] = {
        {"query only", KEY_QUERY_VALUE, 5, 0, 5, 0, 5},
        {"set only", KEY_SET_VALUE, 0, 5, 5, 5, 5},
        {"read", KEY_READ, 5, 0, 0, 0, 5},
        {"write", KEY_WRITE, 0, 5, 5, 5, 0},
        {"read, WOW64 32-bit view", KEY_READ | KEY_WOW64_32KEY, 5, 0, 0, 0, 5},
        {"all, WOW64 64-bit view", KEY_ALL_ACCESS | KEY_WOW64_64KEY, 0, 0, 0, 0, 0},
    };
    // Windows refuses to create a subkey through a handle without KEY_CREATE_SUB_KEY; Wine 8
    // does not check that right, so there the creations succeed.
    const bool checksCreateRight = !vxtest::RunningUnderWine();
    // Counts only successful creations, so each case tries a name New<n> that does not exist yet,
    // even where creations succeed in every row.
    int created = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key = nullptr;
        // Rights are fixed when a handle is opened, so each case opens a fresh handle on m_path
        // with only its own access mask.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, c.access, &key), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(key, u"W", 1), c.set);
        // Where setting is refused, W never came to exist, so the delete must be refused for the
        // missing right and not report the value as missing: the right is checked before the name
        // is looked up.
        EXPECT_EQ(RegDeleteValueW(key, pal::W(u"W")), c.set);  // deleting needs the same right
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key, pal::W(u"V"), nullptr, nullptr, nullptr, &size), c.query);
        char16_t name[256];
        DWORD length = 256;
        EXPECT_EQ(RegEnumKeyExW(key, 0, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr), c.enumKeys);
        length = 256;
        EXPECT_EQ(RegEnumValueW(key, 0, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr), c.enumValues);
        HKEY child = nullptr;
        const std::u16string newName = u"New" + pal::FromUtf8(std::to_string(created));
        const LONG rc = RegCreateKeyExW(key, pal::W(newName), 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr);
        // The result is compared only where the create right is enforced. Any child that did get
        // created is still closed and counted below.
        if (checksCreateRight) {
            EXPECT_EQ(rc, c.createNew);
        }
        if (rc == ERROR_SUCCESS) {
            RegCloseKey(child);
            ++created;
        }
        RegCloseKey(key);
    }
}

// A key with a subkey cannot be deleted; a value on it is no obstacle, as the later delete of
// PARENT shows.
TEST_F(Registry, DeleteKeyRefusesKeysWithSubkeys) {
    RegCloseKey(Create(u"Parent\\Child"));
    HKEY parent = nullptr;
    ASSERT_EQ(Open(u"Parent", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(parent, u"V", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(m_key, pal::W(u"Parent")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(m_key, pal::W(u"Parent\\Child")), ERROR_SUCCESS);
    // Deleting the same key a second time finds nothing.
    EXPECT_EQ(RegDeleteKeyW(m_key, pal::W(u"Parent\\Child")), ERROR_FILE_NOT_FOUND);
    // The path differs in case from the created key and still reaches it.
    EXPECT_EQ(RegDeleteKeyW(m_key, pal::W(u"PARENT")), ERROR_SUCCESS);
    // The open handle now names a deleted key.
    DWORD size = 0;
    // The handle outlives its key. Reads and writes through it report ERROR_KEY_DELETED, while
    // closing it still succeeds.
    EXPECT_EQ(RegQueryValueExW(parent, pal::W(u"V"), nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(parent, u"V", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(m_key).empty());

    // An empty subkey deletes the handle's own key, whatever the handle was opened for (the
    // key is opened afresh for DELETE).
    RegCloseKey(Create(u"Self"));
    HKEY readOnly = nullptr;
    ASSERT_EQ(Open(u"Self", KEY_READ, &readOnly), ERROR_SUCCESS);
    // The handle was opened with KEY_READ only, yet the empty subkey deletes its key.
    EXPECT_EQ(RegDeleteKeyW(readOnly, pal::W(u"")), ERROR_SUCCESS);
    RegCloseKey(readOnly);
    EXPECT_TRUE(SubkeyNames(m_key).empty());
}

TEST_F(Registry, EnumerationListsSubkeysInNameOrderAndEndsWithNoMoreItems) {
    for (const char16_t* name : {u"delta", u"Bravo", u"alpha", u"Charlie"}) RegCloseKey(Create(name));
    // The order ignores case: alpha, Bravo, Charlie, delta. Plain UTF-16 order would put Bravo and
    // Charlie before alpha.
    EXPECT_EQ(SubkeyNames(m_key), (std::vector<std::u16string>{u"alpha", u"Bravo", u"Charlie", u"delta"}));

    for (const char16_t* name : {u"z", u"Y", u"x"}) ASSERT_EQ(SetDword(m_key, name, 1), ERROR_SUCCESS);
    auto values = ValueNames(m_key);
    // No order is required for values, so they are sorted by code unit, where Y (0x59) comes
    // before x (0x78) and z.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::u16string>{u"Y", u"x", u"z"}));

    // A name buffer without room for the terminator is too short.
    char16_t name[5];
    // "alpha" is the first subkey and has 5 characters, so a length of 5 leaves no room for the
    // terminator.
    DWORD length = 5;
    EXPECT_EQ(RegEnumKeyExW(m_key, 0, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // With 6 characters of room the call succeeds and hands back 5, the length without the
    // terminator.
    length = 6;
    char16_t fits[6];
    EXPECT_EQ(RegEnumKeyExW(m_key, 0, pal::W(fits), &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::u16string(fits), u"alpha");
    length = 6;
    // Four subkeys take the indexes 0 to 3, so index 4 is past the end.
    EXPECT_EQ(RegEnumKeyExW(m_key, 4, pal::W(fits), &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Value data comes with the name, and follows the same size rules as RegQueryValueExW.
    DWORD type = 0, data = 0, dataSize = 2;
    length = 6;
    EXPECT_EQ(RegEnumValueW(m_key, 0, pal::W(fits), &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 4u);
    length = 6;
    // Three values take the indexes 0 to 2.
    EXPECT_EQ(RegEnumValueW(m_key, 3, pal::W(fits), &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // The expected maxima come from the data above: 7 is the length of "Charlie", 1 is the length
    // of each single-letter value name, and 4 is the size of a DWORD value.
    DWORD subkeys = 0, maxSubkey = 0, valueCount = 0, maxValueName = 0, maxValue = 0;
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &valueCount,
                               &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 4u);
    EXPECT_EQ(maxSubkey, 7u);
    EXPECT_EQ(valueCount, 3u);
    EXPECT_EQ(maxValueName, 1u);
    EXPECT_EQ(maxValue, 4u);
}

TEST_F(Registry, RootsAndHandlesFollowTheHandleRules) {
    // Closing a predefined root handle reports success.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined roots never close
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A closed handle is invalid for a second close and for any later call.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, pal::W(u"V"), nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(m_key), ERROR_SUCCESS);
    HKEY software = nullptr;
    // The root's own subkeys are matched without regard to case as well.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(u"software"), 0, KEY_READ, &software), ERROR_SUCCESS);
    RegCloseKey(software);
}

// A change notification sets its event once a key below the watched one changes, once: it is
// armed again by a new call. A read never sets it.
TEST_F(Registry, ChangeNotificationFiresOnceAfterAWrite) {
    // CHANGE_NAME covers subkeys created or deleted; CHANGE_LAST_SET covers values written.
    constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    // A manual-reset event that starts unset.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HKEY deeper = Create(u"Deeper\\Still");
    ASSERT_EQ(SetDword(deeper, u"V", 1), ERROR_SUCCESS);

    // Watches the whole subtree (TRUE) and returns at once, setting the event later (the last
    // TRUE).
    ASSERT_EQ(RegNotifyChangeKeyValue(m_key, TRUE, kFilter, event, TRUE), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof(value);
    // A read through a key two levels down must leave the event unset.
    EXPECT_EQ(RegQueryValueExW(deeper, pal::W(u"V"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "nothing was written";

    ASSERT_EQ(SetDword(deeper, u"V", 2), ERROR_SUCCESS);
    // Waits up to five seconds, because the event may be set after SetDword has already returned.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "a value set two keys below";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";

    // The event is reset by hand and not armed again, so a second write must leave it unset.
    ASSERT_TRUE(ResetEvent(event));
    ASSERT_EQ(SetDword(deeper, u"V", 3), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "one-shot: it fired already";

    // A new call arms the watch again; it must not fire for the writes made before it.
    ASSERT_EQ(RegNotifyChangeKeyValue(m_key, TRUE, kFilter, event, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "armed again, nothing written since";
    // Creating a subkey is a name change, which the filter includes.
    HKEY added = Create(u"Added");
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "a subkey created";
    RegCloseKey(added);
    RegCloseKey(deeper);
    CloseHandle(event);
}

TEST_F(Registry, ChangeNotificationRefusesWhatItCannotWatch) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HKEY queryOnly = nullptr;
    // The empty subkey reopens m_key itself with KEY_QUERY_VALUE only, a handle that lacks
    // KEY_NOTIFY.
    ASSERT_EQ(Open(u"", KEY_QUERY_VALUE, &queryOnly), ERROR_SUCCESS);
    HKEY closed = nullptr;
    // Opened and closed at once, so closed holds a handle value that is no longer valid.
    ASSERT_EQ(Open(u"", KEY_READ, &closed), ERROR_SUCCESS);
    RegCloseKey(closed);
    struct Case {
        const char* name;
        HKEY key;
        DWORD filter;
        HANDLE event;
        LSTATUS expected;
    };
    const Case kCases[] = {
        {"a closed key", closed, REG_NOTIFY_CHANGE_LAST_SET, event, ERROR_INVALID_HANDLE},
        {"a filter bit that is none", m_key, REG_NOTIFY_CHANGE_LAST_SET | 0x100, event, ERROR_INVALID_PARAMETER},
        {"a key without KEY_NOTIFY", queryOnly, REG_NOTIFY_CHANGE_LAST_SET, event, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : kCases) {
#if defined(_WIN32)
        // Wine 8 registers a notification whatever bits the filter holds (Windows refuses them).
        if (c.filter & ~static_cast<DWORD>(REG_LEGAL_CHANGE_FILTER)) continue;
#endif
        // Each case must fail with its own status and register no notification.
        EXPECT_EQ(RegNotifyChangeKeyValue(c.key, TRUE, c.filter, c.event, TRUE), c.expected) << c.name;
    }
    RegCloseKey(queryOnly);
    CloseHandle(event);
}

// Each of the 4 threads opens its own handle and writes 50 values named t<thread>-<i>, so no two
// threads share a name. Each write is read back through the same handle.
TEST_F(Registry, ThreadsWritingThroughTheirOwnHandlesLoseNothing) {
    constexpr int kThreads = 4, kValues = 50;
    std::vector<std::thread> threads;
    // Atomic because every thread may count failures at the same time.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kValues; ++i) {
                const std::u16string name = pal::FromUtf8("t" + std::to_string(t) + "-" + std::to_string(i));
                // Each value encodes both thread and index; thread 2's value 7 holds 2007, so a
                // value that landed under another thread's name would be caught.
                if (SetDword(key, name.c_str(), static_cast<DWORD>(t * 1000 + i)) != ERROR_SUCCESS) ++failures;
                DWORD value = 0, size = 4;
                if (RegQueryValueExW(key, pal::W(name), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
                        ERROR_SUCCESS ||
                    value != static_cast<DWORD>(t * 1000 + i))
                    ++failures;
            }
            RegCloseKey(key);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Nothing lost or merged: 4 * 50 = 200 distinct value names.
    EXPECT_EQ(ValueNames(m_key).size(), static_cast<size_t>(kThreads * kValues));
}

// Transactions. Wine has no transacted registry (RegCreateKeyTransactedW answers
// ERROR_CALL_NOT_IMPLEMENTED there), so these tests skip on that build.
class RegistryTransaction : public Registry {
protected:
    // Probes for transacted registry support by creating T inside a throwaway transaction. Rolling
    // back before End leaves no T behind, and a platform without the feature skips the test.
    void SetUp() override {
        Registry::SetUp();
        Begin();
        const LONG rc = CreateIn(m_transaction, u"T", &m_inside);
        RollbackTransaction(m_transaction);
        End();
        if (rc == ERROR_CALL_NOT_IMPLEMENTED) GTEST_SKIP() << "this platform has no transacted registry";
        ASSERT_EQ(rc, ERROR_SUCCESS);
    }
    // End runs first: it closes the transaction and key handles of a test that left them open.
    // Closing an uncommitted transaction discards it and releases the store's write lock, which
    // the tree removal in Registry::TearDown needs.
    void TearDown() override {
        End();
        Registry::TearDown();
    }
    // A transaction with m_path\T created in it. Writes outside it are made before: here a
    // transaction holds the store's write lock until it ends.
    void Begin() {
        m_transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        ASSERT_NE(m_transaction, INVALID_HANDLE_VALUE) << GetLastError();
    }
    // Begins a transaction and creates m_path\T inside it, reached through m_inside.
    void BeginWithKey() {
        Begin();
        ASSERT_EQ(CreateIn(m_transaction, u"T", &m_inside), ERROR_SUCCESS);
    }
    // Resets both members after closing them, so calling it twice, as SetUp and TearDown may, does
    // nothing the second time.
    void End() {
        if (m_inside) RegCloseKey(m_inside);
        if (m_transaction != INVALID_HANDLE_VALUE) CloseHandle(m_transaction);
        m_inside = nullptr;
        m_transaction = INVALID_HANDLE_VALUE;
    }
    // Creates the subkey relative to m_key as part of the given transaction.
    LONG CreateIn(HANDLE transaction, const std::u16string& sub, HKEY* key) {
        return RegCreateKeyTransactedW(m_key, pal::W(sub), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr,
                                       transaction, nullptr);
    }
    // Checks the status against expected and returns 0 when the read fails, so a caller that
    // expects an error can ignore the value.
    static DWORD ReadDword(HKEY key, const char16_t* name, LONG expected = ERROR_SUCCESS) {
        DWORD value = 0, size = 4;
        EXPECT_EQ(RegQueryValueExW(key, pal::W(name), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  expected)
            << pal::ToUtf8(name);
        return value;
    }

    // INVALID_HANDLE_VALUE while no transaction is open.
    HANDLE m_transaction = INVALID_HANDLE_VALUE;
    HKEY m_inside = nullptr;  // m_path\T, created in the transaction
};

TEST_F(RegistryTransaction, WritesAppearTogetherAtCommitAndOnlyThen) {
    // Written before BeginWithKey, because the transaction holds the store's write lock until it
    // ends.
    HKEY outside = Create(u"Existing");
    ASSERT_EQ(SetDword(outside, u"Old", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(outside, u"Kept", 2), ERROR_SUCCESS);
    BeginWithKey();
    HKEY existing = nullptr;
    // Opening an existing key inside the transaction makes writes through this handle part of it.
    ASSERT_EQ(RegOpenKeyTransactedW(m_key, pal::W(u"Existing"), 0, KEY_ALL_ACCESS, &existing, m_transaction, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(m_inside, u"A", 10), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(existing, u"Old", 11), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(existing, pal::W(u"Kept")), ERROR_SUCCESS);

    // Inside, the transaction's own writes; outside, the store as it was.
    EXPECT_EQ(ReadDword(m_inside, u"A"), 10u);
    EXPECT_EQ(ReadDword(existing, u"Old"), 11u);
    // Inside the transaction, the deleted value is already gone.
    ReadDword(existing, u"Kept", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadDword(outside, u"Old"), 1u);
    EXPECT_EQ(ReadDword(outside, u"Kept"), 2u);
    HKEY notYet = nullptr;
    // Outside, the key created in the transaction does not exist yet.
    EXPECT_EQ(Open(u"T", KEY_READ, &notYet), ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(CommitTransaction(m_transaction)) << GetLastError();
    // The outside handle, opened before the transaction, sees the committed values at once.
    EXPECT_EQ(ReadDword(outside, u"Old"), 11u);
    ReadDword(outside, u"Kept", ERROR_FILE_NOT_FOUND);
    HKEY created = nullptr;
    ASSERT_EQ(Open(u"T", KEY_READ, &created), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(created, u"A"), 10u);
    RegCloseKey(created);

    // A finished transaction takes nothing more.
    EXPECT_EQ(SetDword(m_inside, u"B", 1), ERROR_TRANSACTION_NOT_ACTIVE);
    // A second commit fails and says why through the last error.
    EXPECT_FALSE(CommitTransaction(m_transaction));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_ALREADY_COMMITTED));
    RegCloseKey(existing);
    RegCloseKey(outside);
}

TEST_F(RegistryTransaction, RollbackOrClosingTheLastHandleLeavesNoTrace) {
    ASSERT_EQ(SetDword(m_key, u"Outside", 1), ERROR_SUCCESS);
    // First an explicit rollback before closing, then a transaction that is only closed: both must
    // leave the store as it was.
    for (const bool rollback : {true, false}) {
        SCOPED_TRACE(rollback ? "rolled back" : "closed");
        HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
        HKEY key = nullptr;
        // Creates two levels inside the transaction; afterwards even the intermediate key Gone
        // must be absent.
        ASSERT_EQ(CreateIn(transaction, u"Gone\\Deeper", &key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key, u"V", 1), ERROR_SUCCESS);
        if (rollback) {
            ASSERT_TRUE(RollbackTransaction(transaction));
            // A second rollback fails and sets ERROR_TRANSACTION_ALREADY_ABORTED.
            EXPECT_FALSE(RollbackTransaction(transaction));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_ALREADY_ABORTED));
        }
        ASSERT_TRUE(CloseHandle(transaction));
        // The key handle outlives its transaction but refuses further writes.
        EXPECT_EQ(SetDword(key, u"W", 1), ERROR_TRANSACTION_NOT_ACTIVE);
        RegCloseKey(key);
        HKEY gone = nullptr;
        EXPECT_EQ(Open(u"Gone", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
        // A value written outside any transaction is untouched by the rollback.
        EXPECT_EQ(ReadDword(m_key, u"Outside"), 1u);
    }
}

// A thread of the same process that writes elsewhere meanwhile is not shut out for good: it
// goes on once the transaction ends (on Windows at once; here it waits for the store's lock).
TEST_F(RegistryTransaction, AnotherThreadWritingMeanwhileGetsItsWriteIn) {
    // Created before the transaction for the same reason: the transaction takes the store's write
    // lock.
    HKEY other = Create(u"Other");
    BeginWithKey();
    std::atomic<LONG> written{-1};
    // The thread may block in SetDword until the transaction releases the store's lock.
    std::thread writer([&] { written = SetDword(other, u"V", 7); });
    // Twenty writes inside the transaction while the other thread waits; 0 is ERROR_SUCCESS.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(SetDword(m_inside, pal::FromUtf8("v" + std::to_string(i)).c_str(), i), 0);
    ASSERT_TRUE(CommitTransaction(m_transaction));
    // Joined only after the commit: while the transaction is open, the writer cannot get the lock,
    // so joining earlier would wait forever.
    writer.join();
    EXPECT_EQ(written.load(), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(other, u"V"), 7u);
    RegCloseKey(other);
}

TEST_F(Registry, PathsMayNotStartWithABackslash) {
    HKEY key = nullptr;
    // A leading backslash is refused, and no key must be created by the attempt.
    EXPECT_EQ(RegCreateKeyExW(m_key, pal::W(u"\\Leading"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_TRUE(SubkeyNames(m_key).empty());
}

// A descriptor with two entries of our own, in absolute form.
struct TwoEntryDescriptor {
    // Builds the two SIDs into this object's buffers and adds an ACCESS_ALLOWED entry for each, in
    // a fixed order that DaclOf's comparison depends on. An absolute descriptor refers to its ACL
    // by pointer, here into this object's own acl array, so a copy of the object would still point
    // into the original.
    TwoEntryDescriptor() {
        DWORD size = sizeof(admins);
        EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
        size = sizeof(users);
        EXPECT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
        EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl), sizeof(acl), ACL_REVISION));
        EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, KEY_ALL_ACCESS, admins));
        EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, 0x20009, users));
        EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE));
    }
    // Aligned so the bytes can be used as SID and ACL structures.
    alignas(8) BYTE admins[SECURITY_MAX_SID_SIZE];
    alignas(8) BYTE users[SECURITY_MAX_SID_SIZE];
    alignas(8) BYTE acl[256];
    SECURITY_DESCRIPTOR descriptor;
};

// The DACL entries of a key: (mask, sid bytes) per entry.
std::vector<std::pair<DWORD, std::string>> DaclOf(HKEY key) {
    DWORD size = 0;
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> record(size);
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, record.data(), &size), ERROR_SUCCESS);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(record.data(), &present, &dacl, &defaulted));
    std::vector<std::pair<DWORD, std::string>> entries;
    if (!present || !dacl) return entries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        EXPECT_TRUE(GetAce(dacl, i, &ace));
        // Every entry is read as an allowed entry; the keys here are given only those.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        entries.emplace_back(allowed->Mask, std::string(reinterpret_cast<const char*>(sid), GetLengthSid(sid)));
    }
    return entries;
}

TEST_F(Registry, KeysKeepTheDescriptorTheyAreGiven) {
    TwoEntryDescriptor wanted;
    // The same two entries in the same order, with each SID as its raw bytes.
    const std::vector<std::pair<DWORD, std::string>> expected = {
        {KEY_ALL_ACCESS, std::string(reinterpret_cast<char*>(wanted.admins), GetLengthSid(wanted.admins))},
        {0x20009u, std::string(reinterpret_cast<char*>(wanted.users), GetLengthSid(wanted.users))},
    };
    // The descriptor is applied at creation; the FALSE means the handle is not inheritable.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &wanted.descriptor, FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(m_key, pal::W(u"Secured"), 0, nullptr, 0, KEY_ALL_ACCESS, &attributes, &key, nullptr),
              ERROR_SUCCESS);
    if (vxtest::RunningUnderWine()) {
        // Wine 8 ignores the descriptor passed at creation (the key gets its 2 default entries);
        // setting it afterwards works there and is what we compare.
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &wanted.descriptor), ERROR_SUCCESS);
    }
    EXPECT_EQ(DaclOf(key), expected);

    // Replacing the DACL needs WRITE_DAC; reading it needs READ_CONTROL.
    HKEY reader = nullptr;
    // KEY_QUERY_VALUE includes neither READ_CONTROL nor WRITE_DAC, so both security calls below
    // must be refused.
    ASSERT_EQ(Open(u"Secured", KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
    DWORD size = 0;
    // Refused even when asking only for the size.
    EXPECT_EQ(RegGetKeySecurity(reader, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetKeySecurity(reader, DACL_SECURITY_INFORMATION, &wanted.descriptor), ERROR_ACCESS_DENIED);
    RegCloseKey(reader);
    RegCloseKey(key);
}

TEST(Security, WellKnownSidsHaveTheirWindowsBytes) {
    struct Case {
        WELL_KNOWN_SID_TYPE type;
        BYTE authority;
        std::vector<DWORD> subs;
    };
    const Case cases[] = {
        {WinBuiltinAdministratorsSid, 5, {32, 544}},
        {WinBuiltinPowerUsersSid, 5, {32, 547}},
        {WinLocalSystemSid, 5, {18}},
        {WinAuthenticatedUserSid, 5, {11}},
        {WinBuiltinUsersSid, 5, {32, 545}},
        {WinInteractiveSid, 5, {4}},
        {WinCreatorOwnerSid, 3, {0}},
        {WinWorldSid, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        DWORD size = 0;
        // A null buffer with size 0 fails and fills in the size needed.
        EXPECT_FALSE(CreateWellKnownSid(c.type, nullptr, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // 8 bytes of header plus 4 per subauthority: two subauthorities give 16 bytes.
        ASSERT_EQ(size, 8 + 4 * c.subs.size());
        BYTE sid[SECURITY_MAX_SID_SIZE] = {};
        ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, sid, &size));
        EXPECT_TRUE(IsValidSid(sid));
        // Byte 0 is the revision and byte 1 the subauthority count. The six-byte authority is
        // stored big-endian in bytes 2 to 7, so its value sits in byte 7.
        EXPECT_EQ(sid[0], 1);
        EXPECT_EQ(sid[1], c.subs.size());
        EXPECT_EQ(sid[7], c.authority);
        for (size_t i = 0; i < c.subs.size(); ++i) {
            DWORD sub;
            // Copied out rather than cast, so the read needs no alignment. Each subauthority is
            // compared in the host's little-endian byte order.
            std::memcpy(&sub, sid + 8 + 4 * i, 4);
            EXPECT_EQ(sub, c.subs[i]);
        }
    }
}

TEST(Security, AclsRefuseEntriesBeyondTheirSize) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
    // Header (8) + one entry (8 + 16) fits exactly; a second one does not.
    alignas(8) BYTE buffer[32];
    auto* acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
    // The 16-byte SID of two subauthorities makes the entry 24 bytes, which with the 8-byte header
    // exactly fills the 32-byte ACL.
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, sid));
    // The failed add must leave the ACL as it was: one entry, with the first entry's mask.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 2, sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    EXPECT_EQ(acl->AceCount, 1);
    void* ace = nullptr;
    EXPECT_TRUE(GetAce(acl, 0, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 1u);
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Header.AceSize, 24);
    // Index 1 is past the only entry.
    EXPECT_FALSE(GetAce(acl, 1, &ace));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Four bytes cannot hold even the 8-byte ACL header.
    EXPECT_FALSE(InitializeAcl(acl, 4, ACL_REVISION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

#if !defined(_WIN32)
// The POSIX store itself: where it lives, how it is created, what a damaged file gives.
class RegistryStore : public ::testing::Test {
protected:
    // Puts the suite's temporary store back, so later tests do not keep using a file one of these
    // tests chose.
    void TearDown() override { setenv("ORVEXDAL_REGISTRY", kStore.c_str(), 1); }
    // Changing the variable is enough: the next registry call works on the named file, as
    // HandlesBelongToTheStoreTheyWereOpenedIn shows.
    static void UseStore(const std::string& file) { setenv("ORVEXDAL_REGISTRY", file.c_str(), 1); }
    // Keeps the setuid, setgid and sticky bits along with the permissions, so an unexpected extra
    // bit fails the comparison too.
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

TEST_F(RegistryStore, IsCreatedPrivateToItsOwnerWhateverTheUmask) {
    const std::string folder = vxtest::MakeTempFolder("store");
    const std::string file = folder + "/a/b/registry.db";
    UseStore(file);
    // With umask 0, files and folders created with default modes would be open to every account;
    // the store must still come out at 0700 and 0600.
    const mode_t previous = umask(0);  // the store must not depend on the caller's umask
    HKEY key = nullptr;
    const LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\Test"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr);
    // Restored before asserting, so a failure does not leave the process running with umask 0.
    umask(previous);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    RegCloseKey(key);
    // Both folders on the way to the file did not exist before; the store creates them itself.
    EXPECT_EQ(ModeOf(folder + "/a"), 0700u);
    EXPECT_EQ(ModeOf(folder + "/a/b"), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(file + suffix), 0600u) << suffix;
}

TEST_F(RegistryStore, AStoreOthersCouldReadIsMadePrivateWhenItsOwnerOpensIt) {
    const std::string folder = vxtest::MakeTempFolder("store");
    const std::string file = folder + "/registry.db";
    UseStore(file);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\Test"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Loosens all three files to 0644 while they already exist, so only opening them can make them
    // private again.
    for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(chmod((file + suffix).c_str(), 0644), 0);
    UseStore(folder + "/other.db");  // the next call opens the first store afresh
    ASSERT_EQ(RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    UseStore(file);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\Test"), 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Opening the existing store as its owner must have tightened all three files back to 0600.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(file + suffix), 0600u) << suffix;
}

// What another local account can do to the store: nothing. Runs the attempt as "nobody".
TEST_F(RegistryStore, AnotherAccountCannotOpenOrLockTheStore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another account";
    // Checks that runuser works at all before relying on its exit status.
    if (system("runuser -u nobody -- true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "runuser -u nobody is not available here";
    // A folder every account may pass through, as a store's folder made by an administrator may be.
    const std::string folder = vxtest::MakeTempFolder("store");
    // The folder lets every account through, so the files' own modes are all that keep nobody out.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string file = folder + "/registry.db";
    UseStore(file);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\Test"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The shared lock on the WAL index that would stop every reader and writer of the
        // service, and any read of the item names, start with opening the file.
        const std::string command = "runuser -u nobody -- sh -c 'exec 3<\"$1\"' sh " + file + suffix + " 2>/dev/null";
        EXPECT_NE(system(command.c_str()), 0) << "nobody opened " << file << suffix;
    }
    const DWORD value = 1;
    // The store still works for its owner after the attempts.
    EXPECT_EQ(RegSetValueExW(key, pal::W(u"v"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Root's tools working on the store of a service that runs under its own account keep the
// files that account's.
TEST_F(RegistryStore, RootCreatesTheStoreForTheOwnerOfItsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can create files for another account";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "there is no account nobody here";
    const std::string folder = vxtest::MakeTempFolder("store");
    // The folder belongs to nobody, and the service subfolder does not exist yet, so the store has
    // to create it.
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string file = folder + "/service/registry.db";
    UseStore(file);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\Test"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The created folder and all three files must belong to the folder's owner, not to root.
    for (const std::string& path : {folder + "/service", file, file + "-wal", file + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
    }
}

TEST_F(RegistryStore, ADamagedFileIsReportedNotUsed) {
    const std::string file = vxtest::MakeTempFolder("store") + "/registry.db";
    // 4096 bytes of 'x' are no database the store can open.
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    UseStore(file);
    HKEY key = nullptr;
    // Both opening and creating report ERROR_BADDB instead of replacing the file.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software"), 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_BADDB);
    std::ifstream in(file, std::ios::binary);
    // The file must come out byte for byte as it was written, neither repaired nor overwritten.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));  // untouched
}

TEST_F(RegistryStore, HandlesBelongToTheStoreTheyWereOpenedIn) {
    const std::string folder = vxtest::MakeTempFolder("store");
    UseStore(folder + "/first.db");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\OnlyInFirst"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    UseStore(folder + "/second.db");
    DWORD size = 0;
    // A handle from the first store is invalid once the variable names another file.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    HKEY other = nullptr;
    // The key exists only in the first store.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\OnlyInFirst"), 0, KEY_READ, &other),
              ERROR_FILE_NOT_FOUND);
    UseStore(folder + "/first.db");
    // Back in the first store, the key created earlier is found again.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\OnlyInFirst"), 0, KEY_READ, &other), ERROR_SUCCESS);
    RegCloseKey(other);
}
#endif

}  // namespace
