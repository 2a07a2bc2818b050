// Conformance of protected settings: the same tests run on our POSIX layer (owner-only files)
// and, under Wine, on the Windows implementation (registry keys with a restricted DACL).
#include "common/pal/protected_setting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/pal/tests/protected_setting_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#endif

namespace {

// Each test gets a fresh setting location from MakeSettingLocation, and TearDown removes it.
class ProtectedSettingTest : public ::testing::Test {
protected:
    void SetUp() override { m_location = vxtest::MakeSettingLocation("setting"); }
    void TearDown() override { vxtest::RemoveSettingLocation(m_location); }
    // The output vector starts as the single byte 0xEE. A refused read that leaves it untouched
    // can therefore be told apart from one that wrote anything. The return value of
    // ReadProtectedSetting is the error code, passed out through `error`.
    std::vector<uint8_t> Read(const std::u16string& location, DWORD& error, size_t maxBytes = 64) {
        std::vector<uint8_t> contents{0xEE};
        error = pal::ReadProtectedSetting(location, maxBytes, contents);
        return contents;
    }
    static std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
    std::u16string m_location;
};

// Creating returns 0 on success. After the delete, both a read and a second delete report 2, so
// deleting twice is reported rather than silently accepted.
TEST_F(ProtectedSettingTest, CreatedForPrivilegedOwnersOnlyAndReadBack) {
    const std::string secret = "seven keys";
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, secret.data(), secret.size()), 0u);
    std::string detail;
    EXPECT_TRUE(vxtest::OnlyPrivilegedMayAccess(m_location, detail)) << detail;
    DWORD error = 99;
    EXPECT_EQ(Text(Read(m_location, error)), secret);
    EXPECT_EQ(error, 0u);

    EXPECT_EQ(pal::DeleteProtectedSetting(m_location), 0u);
    Read(m_location, error);
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(pal::DeleteProtectedSetting(m_location), 2u);
}

TEST_F(ProtectedSettingTest, AnExistingSettingIsNeverReplaced) {
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "first", 5), 0u);
    // The second create reports 80, and the read below shows that "first" stayed in place.
    EXPECT_EQ(pal::CreateProtectedSetting(m_location, "second", 6), 80u);
    DWORD error = 99;
    EXPECT_EQ(Text(Read(m_location, error)), "first");

    // Backslash separates the levels of a location. This one has two levels that do not exist yet,
    // so the create has to make the whole parent chain.
    const std::u16string nested = m_location + u".parent\\child\\setting";
    ASSERT_EQ(pal::CreateProtectedSetting(nested, "nested", 6), 0u) << "missing parents are created";
    EXPECT_EQ(Text(Read(nested, error)), "nested");
}

TEST_F(ProtectedSettingTest, WiderAccessIsRefused) {
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "secret", 6), 0u);
    ASSERT_TRUE(vxtest::WidenSetting(m_location));
    DWORD error = 0;
    EXPECT_EQ(Read(m_location, error), std::vector<uint8_t>{0xEE}) << "nothing is handed out";
    // A widened setting is refused with 1338, and the 0xEE sentinel shows that no bytes were
    // copied.
    EXPECT_EQ(error, 1338u);
}

TEST_F(ProtectedSettingTest, ReadRefusals) {
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "0123456789", 10), 0u);
    struct Case {
        const char* name;
        std::u16string location;
        size_t maxBytes;
        // Several codes may be accepted per case. For the missing container, either 2 or 3 passes.
        std::set<DWORD> errors;
    };
    const Case kCases[] = {
        {"missing", m_location + u".absent", 64, {2}},
        {"missing container", m_location + u".absent\\setting", 64, {2, 3}},
        {"larger than allowed", m_location, 9, {13}},
    };
    for (const auto& c : kCases) {
        DWORD error = 0;
        EXPECT_EQ(Read(c.location, error, c.maxBytes), std::vector<uint8_t>{0xEE}) << c.name;
        EXPECT_TRUE(c.errors.count(error)) << c.name << ": error " << error;
    }
    DWORD error = 99;
    // The 10-byte value is read with a limit of 10. The limit is inclusive, while the limit of 9
    // in the table above gives 13.
    EXPECT_EQ(Read(m_location, error, 10).size(), 10u) << "exactly the limit is fine";
    EXPECT_EQ(error, 0u);
}

#if !defined(_WIN32)
// What another account could have planted at the setting's place, or could still replace, is
// refused before a byte is read; a FIFO does not hang the reader.
TEST_F(ProtectedSettingTest, RefusesWhatAnotherAccountCouldPlantOrReplace) {
    // The folder is everything before the last backslash, taken as a POSIX path. The created
    // setting is then expected at folder/setting, and the cases copy from that file.
    const std::string folder = pal::ToUtf8(m_location.substr(0, m_location.rfind(u'\\')));
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "secret", 6), 0u);
    const std::string file = folder + "/setting";
    // nobody is set only when running as root and that account exists. Otherwise the cases that
    // need another owner return an empty path and are skipped by the loop.
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;

    struct Case {
        const char* name;
        DWORD error;
        std::string (*prepare)(const std::string& folder, const passwd* nobody);  // returns the path to read
    };
    const Case kCases[] = {
        {"a symbolic link to a private file", 1338,
         [](const std::string& f, const passwd*) {
             // The link's target is the genuine private setting, so its contents would pass. Any
             // refusal has to come from the link itself.
             EXPECT_EQ(symlink((f + "/setting").c_str(), (f + "/link").c_str()), 0);
             return f + "/link";
         }},
        {"a folder others may write", 1338,
         [](const std::string& f, const passwd*) {
             const std::string sub = f + "/open";
             EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
             EXPECT_TRUE(std::filesystem::copy_file(f + "/setting", sub + "/setting"));
             // Mode 01777 is world-writable with the sticky bit set. The file copied inside is
             // otherwise identical to the valid setting.
             EXPECT_EQ(chmod(sub.c_str(), 01777), 0);
             return sub + "/setting";
         }},
        {"a folder its group may write", 1338,
         [](const std::string& f, const passwd*) {
             const std::string sub = f + "/group";
             EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
             EXPECT_TRUE(std::filesystem::copy_file(f + "/setting", sub + "/setting"));
             EXPECT_EQ(chmod(sub.c_str(), 0770), 0);
             return sub + "/setting";
         }},
        {"a FIFO", 13,
         [](const std::string& f, const passwd*) {
             // Unlike the ownership cases, a FIFO is expected to give 13, not 1338.
             EXPECT_EQ(mkfifo((f + "/fifo").c_str(), 0600), 0);
             return f + "/fifo";
         }},
        {"a private file of another account", 1338,
         [](const std::string& f, const passwd* n) {
             const std::string other = f + "/other";
             EXPECT_TRUE(std::filesystem::copy_file(f + "/setting", other));
             // A failed chown is recorded as a failure, but the path is still returned and read.
             if (n && chown(other.c_str(), n->pw_uid, n->pw_gid) != 0) ADD_FAILURE() << "chown";
             return n ? other : std::string();
         }},
        {"a folder of another account", 1338,
         [](const std::string& f, const passwd* n) {
             const std::string sub = f + "/theirs";
             EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
             EXPECT_TRUE(std::filesystem::copy_file(f + "/setting", sub + "/setting"));
             if (n && chown(sub.c_str(), n->pw_uid, n->pw_gid) != 0) ADD_FAILURE() << "chown";
             return n ? sub + "/setting" : std::string();
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.prepare(folder, nobody);
        if (path.empty()) continue;  // needs root and an account "nobody"
        DWORD error = 0;
        EXPECT_EQ(Read(pal::FromUtf8(path), error), std::vector<uint8_t>{0xEE});
        EXPECT_EQ(error, c.error);
    }
    // The hazards sit at sibling paths inside the same folder. The original setting must still
    // read as before.
    DWORD error = 99;
    EXPECT_EQ(Text(Read(m_location, error)), "secret") << "the setting itself stays readable";
}

// Root's tools creating the setting in the folder of the account a service runs as hand it to
// that account; the folders they create are private.
TEST_F(ProtectedSettingTest, RootCreatesTheSettingForTheOwnerOfItsFolder) {
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (!nobody) GTEST_SKIP() << "needs root and an account nobody";
    const std::string folder = pal::ToUtf8(m_location.substr(0, m_location.rfind(u'\\')));
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // With the umask at 0, the modes checked below come only from the create call. The mask is
    // restored before any ASSERT, so a failure cannot leave the process with umask 0.
    const mode_t previous = umask(0);
    const DWORD rc = pal::CreateProtectedSetting(m_location + u".d\\setting", "secret", 6);
    umask(previous);
    ASSERT_EQ(rc, 0u);
    struct stat st {};
    // The location m_location + ".d\setting" maps to folder/setting.d/setting. The new folder and
    // file must both belong to the account that owns the enclosing folder, with modes 0700 and
    // 0600.
    ASSERT_EQ(stat((folder + "/setting.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    ASSERT_EQ(stat((folder + "/setting.d/setting").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// A setting read before is handed out again only while its file and folder are unchanged: after
// each of these changes the next read sees the change.
TEST_F(ProtectedSettingTest, AChangeAfterAReadIsSeenByTheNextRead) {
    const std::string file = pal::ToUtf8(pal::ProtectedSettingName(m_location));
    const std::string folder = std::filesystem::path(file).parent_path().string();
    struct Case {
        const char* change;
        // The cases capture file, folder and m_location by reference, so they are stored as
        // std::function.
        std::function<void()> apply;
        DWORD error;
        std::string contents;
    };
    const std::vector<Case> cases = {
        {"replaced by another of the same size",
         [&] {
             ASSERT_EQ(pal::DeleteProtectedSetting(m_location), 0u);
             ASSERT_EQ(pal::CreateProtectedSetting(m_location, "SECRET", 6), 0u);
         },
         0, "SECRET"},
        {"rewritten in place, same size",
         [&] {
             const int fd = open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // The rewrite keeps the same size in place. Noticing it therefore takes more than a
             // size comparison.
             ASSERT_EQ(pwrite(fd, "secreT", 6, 0), 6);
             close(fd);
         },
         0, "secreT"},
        {"its folder made writable by the group", [&] { chmod(folder.c_str(), 0770); }, 1338, "\xEE"},
        {"made readable by others", [&] { chmod(file.c_str(), 0604); }, 1338, "\xEE"},
        {"removed", [&] { ASSERT_EQ(pal::DeleteProtectedSetting(m_location), 0u); }, 2, "\xEE"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.change);
        // Every case starts from a freshly created "secret" in a private folder. The result of the
        // delete is ignored, because the previous case may already have removed the setting.
        pal::DeleteProtectedSetting(m_location);
        ASSERT_EQ(pal::CreateProtectedSetting(m_location, "secret", 6), 0u);
        chmod(folder.c_str(), 0700);
        // Settled: a setting changed within the file system's clock tick is never kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        DWORD error = 99;
        // The second read may be served from what the first one kept, so the read after the change
        // checks that a kept result is not handed out again.
        for (int again = 0; again < 2; ++again) ASSERT_EQ(Text(Read(m_location, error)), "secret");
        test.apply();
        EXPECT_EQ(Text(Read(m_location, error)), test.contents);
        EXPECT_EQ(error, test.error);
        // The folder mode is restored so the next case, and TearDown, start from a private folder.
        chmod(folder.c_str(), 0700);
    }
}
#endif

TEST(SecureRandom, FillsWithFreshBytes) {
    // Two fresh 64-byte fills are expected to differ and to be nonzero. The 1 MiB buffer starts
    // zeroed, so checking its last 64 bytes shows that the fill reached the end. A null pointer
    // with a length of 0 succeeds.
    std::vector<uint8_t> a(64), b(64);
    ASSERT_EQ(pal::GenerateRandom(a.data(), a.size()), 0u);
    ASSERT_EQ(pal::GenerateRandom(b.data(), b.size()), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
    std::vector<uint8_t> large(1 << 20);
    ASSERT_EQ(pal::GenerateRandom(large.data(), large.size()), 0u);
    EXPECT_NE(std::vector<uint8_t>(large.end() - 64, large.end()), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(pal::GenerateRandom(nullptr, 0), 0u);
}

TEST(Environment, SetReadAndRemove) {
    const char16_t* name = u"VXPAL_TEST_VARIABLE";
    ASSERT_EQ(pal::SetEnvironmentValue(name, u"value \u00e9"), 0u);
    EXPECT_EQ(pal::EnvironmentValue(name), u"value \u00e9");
    // Setting the empty string removes the variable, after which EnvironmentValue returns an empty
    // string.
    ASSERT_EQ(pal::SetEnvironmentValue(name, u""), 0u);
    EXPECT_EQ(pal::EnvironmentValue(name), u"");
    EXPECT_EQ(pal::SetEnvironmentValue(name, u""), 0u) << "removing an absent variable is fine";
    EXPECT_FALSE(pal::ProtectedSettingsRoot().empty());
}

}  // namespace
