// Conformance of the protected-file calls: the same tests run on our POSIX layer and, under
// Wine, on the Windows implementation.
#include "common/pal/secure_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/pal/tests/test_support.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

#if defined(_WIN32)
// The trustees that the file's DACL allows, as SID strings.
std::set<std::u16string> AllowedTrustees(const std::u16string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::set<std::u16string> trustees;
    // When the DACL cannot be read, the result is a one-element set holding a placeholder rather
    // than an empty set, so the exact comparison in OnlyPrivilegedMayAccess fails and the
    // placeholder shows up in the failure message.
    if (GetNamedSecurityInfoW(pal::W(path), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return {u"<unreadable>"};
    // A null DACL ends the loop at once and yields an empty set. Only access-allowed entries are
    // collected; deny entries and other ACE types are skipped.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
        // A std::set collapses duplicates, so two allowed entries for the same SID count once.
        trustees.insert(pal::U(text));
        LocalFree(text);
    }
    // The DACL points into sd, so sd is freed only after the loop has finished reading the
    // entries.
    LocalFree(sd);
    return trustees;
}
bool OnlyPrivilegedMayAccess(const std::u16string& path, std::string& detail) {
    const auto trustees = AllowedTrustees(path);
    for (const auto& t : trustees) detail += pal::ToUtf8(t) + " ";
    // Exact set equality: one extra trustee or one missing trustee fails, and order does not
    // matter. detail lists every trustee found, for the failure message.
    return trustees == std::set<std::u16string>{u"S-1-5-18", u"S-1-5-32-544"};
}
// Lets BUILTIN\Users read the file too.
bool Widen(const std::u16string& path) {
    PACL dacl = nullptr, widened = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(pal::W(path), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    PSID users = nullptr;
    // GENERIC_READ for this group is merged by SetEntriesInAclW into a new ACL built from the
    // file's current DACL. That new ACL is then written back to the file.
    ConvertStringSidToSidW(L"S-1-5-32-545", &users);
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_READ;
    access.grfAccessMode = GRANT_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(users);
    bool ok = SetEntriesInAclW(1, &access, dacl, &widened) == ERROR_SUCCESS &&
              SetNamedSecurityInfoW(const_cast<LPWSTR>(pal::W(path)), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, widened,
                                    nullptr) == ERROR_SUCCESS;
    // The three buffers are released whether the grant succeeded or not.
    LocalFree(widened);
    LocalFree(users);
    LocalFree(sd);
    return ok;
}
#else
// Tests build paths with backslashes, in the Windows form; POSIX calls need slashes.
std::string Native(const std::u16string& path) {
    std::string s = pal::ToUtf8(path);
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}
bool OnlyPrivilegedMayAccess(const std::u16string& path, std::string& detail) {
    struct stat st;
    if (stat(Native(path).c_str(), &st) != 0)
        return false;
    // The mask keeps the setuid, setgid and sticky bits, so any of them also fails the check.
    // detail prints the mode in decimal, so 0600 appears as 384.
    detail = "mode " + std::to_string(st.st_mode & 07777);
    return (st.st_mode & 07777) == 0600;
}
bool Widen(const std::u16string& path) {
    // 0640 adds group read, which is enough for ReadProtectedFile to refuse the file.
    return chmod(Native(path).c_str(), 0640) == 0;
}
#endif

class SecureFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder, and the protected file has not been created yet.
        m_folder = vxtest::MakeTempFolder("secure");
        m_path = pal::FromUtf8(m_folder) + u"\\secret";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps teardown from throwing when removal fails.
        std::filesystem::remove_all(m_folder, ignored);
    }
    std::vector<uint8_t> Read(const std::u16string& path, DWORD& error, size_t maxBytes = 64) {
        // The single 0xEE byte lets a test tell whether a failed read left the caller's vector
        // untouched.
        std::vector<uint8_t> contents{0xEE};
        error = pal::ReadProtectedFile(path, maxBytes, contents);
        return contents;
    }
    size_t FilesInFolder() const {
        // Counts every entry in the test folder, so a leftover temporary file from
        // CreateProtectedFile makes the count exceed 1.
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(m_folder), {}));
    }
    std::string m_folder;
    std::u16string m_path;
};

TEST_F(SecureFileTest, CreatedForPrivilegedOwnersOnlyAndReadBack) {
    const std::string secret = "seven keys";
    ASSERT_EQ(pal::CreateProtectedFile(m_path, secret.data(), secret.size()), 0u);
    std::string detail;
    EXPECT_TRUE(OnlyPrivilegedMayAccess(m_path, detail)) << detail;
    DWORD error = 99;
    const auto contents = Read(m_path, error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(std::string(contents.begin(), contents.end()), secret);
    EXPECT_EQ(FilesInFolder(), 1u) << "no temporary file is left behind";
}

TEST_F(SecureFileTest, AnExistingFileIsNeverReplaced) {
    ASSERT_EQ(pal::CreateProtectedFile(m_path, "first", 5), 0u);
    // Creating over an existing file must fail with 80. The following reads show the first
    // contents survived and no second file appeared.
    EXPECT_EQ(pal::CreateProtectedFile(m_path, "second", 6), 80u);
    DWORD error = 99;
    const auto contents = Read(m_path, error);
    EXPECT_EQ(std::string(contents.begin(), contents.end()), "first");
    EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(SecureFileTest, WiderAccessIsRefused) {
    ASSERT_EQ(pal::CreateProtectedFile(m_path, "secret", 6), 0u);
    ASSERT_TRUE(Widen(m_path));
    DWORD error = 0;
    const auto contents = Read(m_path, error);
    // The file is intact but now readable by more accounts, so the read must fail with 1338 and
    // hand back nothing.
    EXPECT_EQ(error, 1338u);
    EXPECT_EQ(contents, std::vector<uint8_t>{0xEE}) << "nothing is handed out";
}

TEST_F(SecureFileTest, ReadRefusals) {
    ASSERT_EQ(pal::CreateProtectedFile(m_path, "0123456789", 10), 0u);
    struct Case {
        const char* name;
        std::u16string path;
        size_t maxBytes;
        std::set<DWORD> errors;
    };
    // Each case lists every acceptable error code: a missing folder may be reported as 2 or 3
    // depending on the layer. A maxBytes of 9 against the 10-byte file must be refused, while 10
    // is accepted further down.
    const Case kCases[] = {
        {"missing file", m_path + u".absent", 64, {2}},
        {"missing folder", pal::FromUtf8(m_folder) + u"\\absent\\secret", 64, {2, 3}},
        {"a folder", pal::FromUtf8(m_folder), 64, {5}},
        {"larger than allowed", m_path, 9, {13}},
    };
    for (const auto& c : kCases) {
        DWORD error = 0;
        const auto contents = Read(c.path, error, c.maxBytes);
        EXPECT_TRUE(c.errors.count(error)) << c.name << ": error " << error;
        EXPECT_EQ(contents, std::vector<uint8_t>{0xEE}) << c.name;
    }
    DWORD error = 99;
    EXPECT_EQ(Read(m_path, error, 10).size(), 10u) << "exactly the limit is fine";
    EXPECT_EQ(error, 0u);
    // Creating in a missing folder must fail; the folder is not created along the way.
    EXPECT_EQ(pal::CreateProtectedFile(pal::FromUtf8(m_folder) + u"\\absent\\secret", "x", 1) == 0,
              false);
}

TEST(SecureRandom, FillsWithFreshBytes) {
    std::vector<uint8_t> a(64), b(64);
    ASSERT_EQ(pal::GenerateRandom(a.data(), a.size()), 0u);
    ASSERT_EQ(pal::GenerateRandom(b.data(), b.size()), 0u);
    // Two separate 64-byte draws must differ, and neither may be all zeros.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
    std::vector<uint8_t> large(1 << 20);
    ASSERT_EQ(pal::GenerateRandom(large.data(), large.size()), 0u);
    // Checking the last 64 bytes of the 1 MiB buffer shows the fill reached the end of a large
    // request.
    EXPECT_NE(std::vector<uint8_t>(large.end() - 64, large.end()), std::vector<uint8_t>(64, 0));
    // A null buffer with zero length is accepted as a no-op.
    EXPECT_EQ(pal::GenerateRandom(nullptr, 0), 0u);
}

TEST(Environment, SetReadAndRemove) {
    const char16_t* name = u"VXPAL_TEST_VARIABLE";
    ASSERT_EQ(pal::SetEnvironmentValue(name, u"value \u00e9"), 0u);
    EXPECT_EQ(pal::EnvironmentValue(name), u"value \u00e9");
    // Setting an empty value removes the variable; removing it a second time must still succeed.
    ASSERT_EQ(pal::SetEnvironmentValue(name, u""), 0u);
    EXPECT_EQ(pal::EnvironmentValue(name), u"");
    EXPECT_EQ(pal::SetEnvironmentValue(name, u""), 0u) << "removing an absent variable is fine";
    EXPECT_FALSE(pal::MachineSettingsFolder().empty());
}

}  // namespace
