// Version, session, shell folders, directories and append-only files: the same expectations
// for our POSIX layer and for the real API under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

namespace {

// The EX structure is passed through the basic pointer type and must report version 6.1, service
// pack 1, workstation. The basic structure alone also succeeds, but a size field of 12 matches
// neither structure and must be refused.
TEST(System, VersionIsNt61ServicePack1) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
    EXPECT_EQ(info.dwPlatformId, 2u);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.wServicePackMajor, 1);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
    OSVERSIONINFOW basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    EXPECT_TRUE(GetVersionExW(&basic));
    basic.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&basic));
}

TEST(System, SystemLibrariesResolveByName) {
    struct Case {
        const char16_t* library;
        const char* function;
    };
    // The same DLL named in upper case must load too, so library names are matched without regard
    // to case.
    const Case kCases[] = {{u"kernel32.dll", "ProcessIdToSessionId"},
                           {u"KERNEL32.DLL", "GetNativeSystemInfo"},
                           {u"advapi32.dll", "CreateWellKnownSid"},
                           {u"advapi32.dll", "CheckTokenMembership"},
                           {u"Shell32.dll", "SHGetKnownFolderPath"}};
    for (const auto& c : kCases) {
        HMODULE module = LoadLibraryW(pal::W(c.library));
        ASSERT_NE(module, nullptr) << c.function;
        EXPECT_NE(GetProcAddress(module, c.function), nullptr) << c.function;
        // An export that does not exist resolves to null rather than to some default; each load is
        // paired with a FreeLibrary.
        EXPECT_EQ(GetProcAddress(module, "NoSuchFunctionAnywhere"), nullptr);
        EXPECT_TRUE(FreeLibrary(module));
    }
    DWORD session = 99;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    // 99 is a sentinel: the call must overwrite it.
    EXPECT_NE(session, 99u);
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
}

TEST(System, KnownFolderAndCreatingFolders) {
    PWSTR known = nullptr;
    // The returned folder must exist on disk, and the buffer must be released with CoTaskMemFree.
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &known), S_OK);
    ASSERT_NE(known, nullptr);
    EXPECT_NE(GetFileAttributesW(known), INVALID_FILE_ATTRIBUTES);
    CoTaskMemFree(known);

    const std::u16string base = pal::FromUtf8(vxtest::MakeTempFolder("shdir"));
    const std::u16string deep = base + u"\\a\\b\\c";
    // All three levels are absent first, so one call must create every missing parent. A repeat
    // call reports that the folder already exists, and a relative path is refused.
    EXPECT_EQ(GetFileAttributesW(pal::W(deep)), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, pal::W(deep), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(GetFileAttributesW(pal::W(deep)) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, pal::W(deep), nullptr), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, pal::W(u"relative\\folder"), nullptr), ERROR_BAD_PATHNAME);

    // Append-only files: each write lands at the end, whoever else appended meanwhile.
    const std::u16string file = base + u"\\a\\append.txt";
    // Two append handles on one file: each write lands at the current end. This gives 4 + 4 + 6 =
    // 14 bytes, which the second handle sees before any flush.
    HANDLE first = CreateFileW(pal::W(file), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE second = CreateFileW(pal::W(file), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(first, "one\n", 4, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_TRUE(WriteFile(second, "two\n", 4, &written, nullptr));
    EXPECT_TRUE(WriteFile(first, "three\n", 6, &written, nullptr));
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(second, &size));
    EXPECT_EQ(size.QuadPart, 14);
    EXPECT_TRUE(FlushFileBuffers(first));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(vxtest::ReadFileBytes(file), "one\ntwo\nthree\n");
    // OPEN_ALWAYS creates the file but not its folder, so a missing parent fails with path not
    // found.
    EXPECT_EQ(CreateFileW(pal::W(base + u"\\missing\\x.txt"), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    std::filesystem::remove_all(pal::ToUtf8(base));
}

#ifndef _WIN32
// A fresh account has no ~/.local/share yet; the known folder is made (private) rather than
// named and left missing.
TEST(System, KnownFolderOfAFreshAccountIsCreatedPrivate) {
    const std::string home = vxtest::MakeTempFolder("freshhome");
    // HOME and XDG_DATA_HOME are saved and restored before any ASSERT runs, so a failing check
    // cannot leave this process's environment changed for later tests.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* saved_xdg = std::getenv("XDG_DATA_HOME");
    const std::string xdg = saved_xdg ? saved_xdg : "";
    setenv("HOME", home.c_str(), 1);
    // Without XDG_DATA_HOME the folder is derived from HOME, giving <home>/.local/share.
    unsetenv("XDG_DATA_HOME");
    PWSTR known = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known), S_OK);
    WCHAR legacy[MAX_PATH] = {};
    // The older CSIDL call must name the same folder as the known-folder call.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, legacy), S_OK);
    // A home that is a file cannot hold the folder: the call fails instead of naming it.
    const std::string blocked = home + "/file-home";
    { std::ofstream(blocked) << "x"; }
    setenv("HOME", blocked.c_str(), 1);
    PWSTR none = nullptr;
    // HOME now names a regular file, so the folder cannot be made under it: the call must fail and
    // leave none null.
    const HRESULT refused = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &none);
    setenv("HOME", saved_home.c_str(), 1);
    if (saved_xdg) setenv("XDG_DATA_HOME", xdg.c_str(), 1);

    ASSERT_NE(known, nullptr);
    const std::string folder = pal::ToUtf8(known);
    CoTaskMemFree(known);
    EXPECT_EQ(folder, home + "/.local/share");
    EXPECT_EQ(pal::ToUtf8(legacy), folder);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Both the new folder and its new parent .local must be created 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((home + "/.local").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(FAILED(refused));
    EXPECT_EQ(none, nullptr);
    std::filesystem::remove_all(home);
}
// Append files are logs, which hold names and paths: private whatever the umask, never reached
// through a link or a pipe at their name, and never in a folder another account may change
// (unless it is sticky and the file is ours).
TEST(System, AppendFilesArePrivateAndFollowNoLink) {
    const std::string base = vxtest::MakeTempFolder("private");
    // With umask 0, any 0600 or 0700 seen below must come from the layer itself, not from the
    // process mask; the mask is restored at the end.
    const mode_t savedMask = umask(0);
    const auto open = [](const std::string& path) {
        return CreateFileW(pal::W(pal::FromUtf8(path)), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const auto mode = [](const std::string& path) {
        struct stat st {};
        // lstat reports a link's own mode rather than its target's; 0 means the path does not
        // exist.
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, pal::W(pal::FromUtf8(base + "/logs/day")), nullptr), ERROR_SUCCESS);
    // Every folder made along the way is private, not only the last one.
    EXPECT_EQ(mode(base + "/logs"), 0700u);
    EXPECT_EQ(mode(base + "/logs/day"), 0700u);
    HANDLE file = open(base + "/logs/day/new.log");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(mode(base + "/logs/day/new.log"), 0600u);
    { std::ofstream(base + "/logs/day/old.log") << "made before\n"; }  // 0666 under umask 0
    file = open(base + "/logs/day/old.log");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    // An existing 0666 file is narrowed to 0600 when opened, not only files the layer creates.
    EXPECT_EQ(mode(base + "/logs/day/old.log"), 0600u);

    // Another account's link or pipe at the name: refused, nothing written, nobody blocked.
    const std::string target = base + "/target";
    { std::ofstream(target) << "root's own\n"; }
    ASSERT_EQ(symlink(target.c_str(), (base + "/logs/day/link.log").c_str()), 0);
    ASSERT_EQ(mkfifo((base + "/logs/day/pipe.log").c_str(), 0666), 0);
    for (const char* name : {"link.log", "pipe.log"}) {
        SetLastError(0);
        EXPECT_EQ(open(base + "/logs/day/" + name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    }
    // The link's target still holds its text, so nothing was written through the link.
    EXPECT_EQ(vxtest::ReadFileBytes(pal::FromUtf8(target)), "root's own\n");

    // Folders by who may change them.
    const bool root = geteuid() == 0;
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t fileOwner;  // of a file that is there already; kNone: a new file
        bool opens;
    };
    constexpr uid_t kNone = static_cast<uid_t>(-1);
    const uid_t me = geteuid();
    const Case kCases[] = {
        {"our closed folder", 0700, me, kNone, true},
        {"our folder that others may read", 0755, me, kNone, true},
        {"a folder everyone may write", 0777, me, kNone, false},
        {"a folder the group may write", 0770, me, me, false},
        {"a sticky folder, a new file", 01777, me, kNone, true},
        {"a sticky folder, our file", 01777, me, me, true},
        {"a sticky folder, another's file", 01777, me, kOther, false},
        {"another account's closed folder", 0755, kOther, kNone, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Without root, the two cases that need another owner (another's file in a sticky folder,
        // another account's folder) are skipped.
        if (!root && (c.folderOwner != me || (c.fileOwner != kNone && c.fileOwner != me))) continue;
        // Each case gets its own folder, named by its index in kCases: "0" through "7".
        const std::string folder = base + "/" + std::to_string(&c - kCases);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string path = folder + "/x.log";
        // The existing file is created while the folder is still ours and 0700; ownership and mode
        // are applied to the folder afterwards.
        if (c.fileOwner != kNone) {
            { std::ofstream(path) << "there\n"; }
            ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        }
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        SetLastError(0);
        file = open(path);
        // On success a line is written. On refusal the error must be access denied and the file
        // unchanged: "there\n" if it existed, "" if no file existed.
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(file, "line\n", 5, &written, nullptr));
            CloseHandle(file);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(vxtest::ReadFileBytes(pal::FromUtf8(path)), c.fileOwner == kNone ? "" : "there\n");
        }
    }
    umask(savedMask);
    std::filesystem::remove_all(base);
}
#endif

}  // namespace
