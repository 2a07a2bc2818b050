// Drills on the POSIX files behind the registry and the key setting: a store that is missing,
// damaged or unreadable, and a key setting that is missing, open to others, malformed or a
// link. The service must fail loudly, keep blocking with what it runs on, and leave the files
// as they were.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/win32api.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_Results.h"
#include "host/VxDbg64/vxdbg64_test_support.h"
#include "tests/drills/drill_fixture.h"

namespace drills {
namespace {

using namespace SrvFrwk;
namespace fs = std::filesystem;

const std::vector<Item> kParent = {{u"Name", u"Emily Johnson"}, {u"Phone", u"555-0134"}};

std::string ReadAll(const fs::path& _path) {
    std::ifstream in(_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& _path, const std::string& _bytes) {
    std::ofstream(_path, std::ios::binary | std::ios::trunc) << _bytes;
}

std::string RandomBytes(size_t _count) {
    std::mt19937 gen(18);
    std::string bytes(_count, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    return bytes;
}

// Sets an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* _name, const std::string& _value) : m_name(_name) {
        if (const char* old = std::getenv(_name)) m_old = old;
        setenv(_name, _value.c_str(), 1);
    }
    ~EnvOverride() { setenv(m_name, m_old.c_str(), 1); }

private:
    const char* m_name;
    std::string m_old;
};

void ExpectStillBlocks(Drill* _drill, Verdict _verdict, const char* _what) {
    (void)_drill;
    EXPECT_EQ(_verdict.result, Result::kBlockedHttp) << _what;
    EXPECT_EQ(_verdict.names, std::vector<std::u16string>{u"Phone"}) << _what;
}

class StoreDrill : public Drill {};

TEST_F(StoreDrill, DamagedOrUnreadableStoreFailsLoudlyAndIsLeftAsItWas) {
    const fs::path good = std::getenv("ORVEXDAL_REGISTRY");
    const fs::path folder = vxtest::MakeTempFolder("drill-store");
    struct Case {
        const char* what;
        std::function<fs::path()> make;  // the store path to point at
    } kCases[] = {
        {"random bytes",
         [&] {
             WriteAll(folder / "random.db", RandomBytes(64 * 1024));
             return folder / "random.db";
         }},
        {"truncated",
         [&] {
             // A real store's header and first page, without the rest.
             std::string bytes = ReadAll(good);
             bytes.resize(std::min<size_t>(bytes.size(), 6000));
             bytes.replace(28, 4, std::string("\x00\x00\x01\x00", 4));  // claims 256 pages
             WriteAll(folder / "truncated.db", bytes);
             return folder / "truncated.db";
         }},
        {"a folder where the file should be",
         [&] {
             fs::create_directories(folder / "folder.db");
             return folder / "folder.db";
         }},
        {"missing, below a file",
         [&] {
             WriteAll(folder / "plain", "not a folder");
             return folder / "plain" / "registry.db";
         }},
    };
    for (const auto& c : kCases) {
        ASSERT_EQ(Start(), 0) << c.what;
        ASSERT_EQ(Store(kParent), 0) << c.what;
        const fs::path broken = c.make();
        const std::string before = fs::is_regular_file(broken) ? ReadAll(broken) : std::string();
        {
            EnvOverride store("ORVEXDAL_REGISTRY", broken.string());
            recorder.Clear();
            EXPECT_LT(Store({{u"Card", u"4111 1111"}}), 0) << c.what;
            EXPECT_FALSE(Failures().empty()) << c.what;
            ExpectStillBlocks(this, PostForm(u"555-0134"), c.what);
            EXPECT_EQ(State(), Interface::kStateRunning) << c.what;
            ASSERT_EQ(Stop(), 0) << c.what;

            recorder.Clear();
            const HRESULT started = Start();
            EXPECT_LT(started, 0) << c.what;
            EXPECT_EQ(State(), Interface::kStateStopped) << c.what;
            EXPECT_FALSE(Failures().empty()) << c.what;
            if (started == 0) Stop();
        }
        if (!before.empty()) {
            EXPECT_EQ(ReadAll(broken), before) << c.what << ": the damaged store was rewritten";
        }
        EXPECT_EQ(StoredItems().size(), kParent.size()) << c.what << ": the good store lost items";
    }
}

// Another process holds the store's write lock for longer than the store waits for it.
TEST_F(StoreDrill, StoreLockedLongerThanTheBusyTimeoutFailsTheStoreValue) {
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Store(kParent), 0);
    // The holder is the sqlite3 shell in its own process group: an exclusive lock taken by a
    // forked copy of this process would share SQLite's lock table with it.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0);
        dup2(out[1], 1);
        close(out[0]);
        execl("/bin/sh", "sh", "-c",
              "(printf '.bail on\\nBEGIN IMMEDIATE;\\n"
              "CREATE TABLE drill_lock(x);\\n.print locked\\n'; sleep 120) | sqlite3 \"$0\"",
              std::getenv("ORVEXDAL_REGISTRY"), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{holder};
    char said[7] = {};
    ASSERT_EQ(read(out[0], said, 6), 6) << "the sqlite3 shell did not take the lock";
    ASSERT_STREQ(said, "locked");
    recorder.Clear();
    EXPECT_LT(Store({{u"Card", u"4111 1111"}}), 0);
    EXPECT_FALSE(Failures().empty());
    ExpectStillBlocks(this, PostForm(u"555-0134"), "store locked");
    // A start meanwhile reads the items in one consistent state, which needs the lock too: it
    // fails with the store's busy code as an HRESULT and says so.
    ASSERT_EQ(Stop(), 0);
    recorder.Clear();
    EXPECT_EQ(Start(), static_cast<HRESULT>(0x800700AA));
    EXPECT_TRUE(AnyFailureContains(u"0x800700aa")) << "no failure line names the busy store";
    close(out[0]);
    // Reading takes the store's lock too (one consistent state), so the holder goes first.
    kill(-holder, SIGKILL);
    const auto stored = StoredItems();
    ASSERT_EQ(stored.size(), kParent.size());
    EXPECT_EQ(stored[0].text, kParent[0].text);
    EXPECT_EQ(stored[1].text, kParent[1].text);
}

class KeySettingDrill : public Drill {};

TEST_F(KeySettingDrill, UnusableKeySettingFailsTheStoreValueAndKeepsTheStoredItems) {
    const std::string location = std::getenv("ORVEXDAL_KEYS");
    const std::string good = pal::ToUtf8(pal::ProtectedSettingName(pal::FromUtf8(location)));
    ASSERT_TRUE(fs::is_regular_file(good)) << good;
    const fs::path folder = vxtest::MakeTempFolder("drill-keys");
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the setting location to use
        std::function<void()> undo;
    } kCases[] = {
        {"missing", [&] { return (folder / "none").string(); }, [] {}},
        {"open to others",
         [&] {
             chmod(good.c_str(), 0644);
             return location;
         },
         [&] { chmod(good.c_str(), 0600); }},
        {"malformed",
         [&] {
             const fs::path p = folder / "malformed";
             WriteAll(p, "1=00112233\n2=zz\nnot a key line\n");
             chmod(p.c_str(), 0600);
             return p.string();
         },
         [] {}},
        {"a link to the real setting",
         [&] {
             const fs::path p = folder / "link";
             fs::remove(p);
             fs::create_symlink(good, p);
             return p.string();
         },
         [] {}},
    };
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Store(kParent), 0);
    for (const auto& c : kCases) {
        {
            EnvOverride keys("ORVEXDAL_KEYS", c.make());
            recorder.Clear();
            EXPECT_LT(Store({{u"Card", u"4111 1111"}, {u"Phone", u"555-9999"}}), 0) << c.what;
            EXPECT_FALSE(Failures().empty()) << c.what;
            ExpectStillBlocks(this, PostForm(u"555-0134"), c.what);
            c.undo();
        }
        const auto stored = StoredItems();
        ASSERT_EQ(stored.size(), kParent.size()) << c.what;
        for (size_t n = 0; n < stored.size(); ++n) {
            EXPECT_EQ(stored[n].name, kParent[n].name) << c.what;
            EXPECT_EQ(stored[n].text, kParent[n].text) << c.what;
        }
    }
}

// A small tmpfs mounted for the life of the object (root only; Mounted() says whether it is).
class SmallDisk {
public:
    SmallDisk(const fs::path& _folder, const char* _size) : m_folder(_folder) {
        fs::create_directories(_folder);
        const std::string options = std::string("size=") + _size;
        m_mounted = mount("tmpfs", _folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        m_error = m_mounted ? 0 : errno;
    }
    ~SmallDisk() {
        if (m_mounted) umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }
    std::string Why() const { return std::strerror(m_error); }
    // Writes a file until the disk refuses more.
    void Fill(const fs::path& _file) {
        std::ofstream out(_file, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }

private:
    fs::path m_folder;
    bool m_mounted = false;
    int m_error = 0;
};

// The trace library behind the debug log: not there, unable to open its file (a log folder
// that cannot be created), a link at the file's name (to the full device: never followed), and
// writing to a full disk (a small tmpfs filled up where the machine lets us mount one). The
// module keeps protecting and no call waits on the log; a refused file or a full disk closes
// the log at its first line, for good: once the name is a plain file or there is room again,
// nothing more is written.
class TraceLibraryDrill : public Drill {};

TEST_F(TraceLibraryDrill, ServiceProtectsWhateverBecomesOfTheLog) {
    const fs::path folder = vxtest::MakeTempFolder("drill-trace");
    WriteAll(folder / "plain", "not a folder");
    fs::create_directories(folder / "full");
    fs::create_symlink("/dev/full", folder / "full" / "orvexdal.log");
    SmallDisk small(folder / "small", "64k");
    if (small.Mounted()) small.Fill(folder / "small" / "filler");
    struct Case {
        const char* what;
        std::u16string library;  // folder of the trace library
        fs::path logFolder;
        bool open;                       // the log opens (its file is opened with the first line)
        std::function<void()> makeRoom;  // frees space again (the link: a plain file in its place)
    } kCases[] = {
        {"library missing", pal::FromUtf8(folder.string()), folder, false, nullptr},
        {"log folder cannot be created", vxtest::BinaryFolder(), folder / "plain" / "logs", false, nullptr},
        {"a link at the file's name", vxtest::BinaryFolder(), folder / "full", true,
         [&] {
             fs::remove(folder / "full" / "orvexdal.log");
             WriteAll(folder / "full" / "orvexdal.log", "");
         }},
        {"small disk filled up", vxtest::BinaryFolder(), folder / "small", true,
         [&] { fs::remove(folder / "small" / "filler"); }},
    };
    for (const auto& c : kCases) {
        if (c.logFolder == folder / "small" && !small.Mounted()) {
            std::printf("note: no tmpfs could be mounted (%s); the small-disk row is skipped\n", small.Why().c_str());
            continue;
        }
        auto& log = VxCommon::DebugLog::Instance();
        log.Uninitialize();
        VxCommon::DebugLogConfig config;
        config.szLogFolder = pal::FromUtf8(c.logFolder.string());
        config.szLogFile = u"orvexdal";
        EXPECT_EQ(log.Open(u"Orvexdal", c.library, true, 0xFFFFFFFF, config), c.open) << c.what;
        EXPECT_EQ(log.IsInitialized(), c.open) << c.what;
        const fs::path file = c.logFolder / "orvexdal.log";
        if (c.makeRoom) {
            EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** first line on a full disk")) << c.what;
            EXPECT_EQ(vxtest::OpenDescriptorsOf(fs::canonical(file)), 0) << c.what << ": the log file is still open";
            c.makeRoom();
        }
        const uintmax_t before = fs::exists(file) ? fs::file_size(file) : 0;
        ASSERT_EQ(Start(), 0) << c.what;
        ASSERT_EQ(Store(kParent), 0) << c.what;
        ExpectStillBlocks(this, PostForm(u"555-0134"), c.what);
        ASSERT_EQ(Stop(), 0) << c.what;
        if (c.makeRoom) {
            EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** a line once there is room again")) << c.what;
            EXPECT_EQ(fs::file_size(file), before) << c.what << ": the closed log was written again";
        }
    }
    VxCommon::DebugLog::Instance().Uninitialize();
}

}  // namespace
}  // namespace drills
