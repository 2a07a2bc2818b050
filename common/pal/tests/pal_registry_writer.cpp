// A registry writer for the durability tests: writes values under
// HKEY_LOCAL_MACHINE\Software\VxDurability, one RegSetValueExW call each, and reports the
// index of each write that returned success on stdout, only after it returned.
//
//   pal_registry_writer <prefix> <count> [<meeting folder> <writers> | transaction]
//   pal_registry_writer set <key> <value name> <text> | delete <key> <value name> | delete-key <key>
//
// The second form makes one change under HKEY_LOCAL_MACHINE (set: a REG_SZ value, its key
// created when missing) from a process of its own, for tests of what other processes see.
//
// Value <prefix><i> holds 512 bytes that depend on i (see ExpectedData), so a reader can check
// contents and not just presence. Count 0: until killed. With a meeting folder, the writer
// holds the first shared lock it takes on the store until <writers> writers hold theirs (or 10
// seconds pass): every one of them is then inside the window in which processes opening a new
// store at once collide. With "transaction", every write goes through one registry transaction
// that is committed after the last (count 0: never). Exit code 0 when all writes succeeded
// (and the commit), 1 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/pal/win32api.h"

namespace {

std::vector<BYTE> ExpectedData(unsigned index) {
    std::vector<BYTE> data(512);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<BYTE>((index * 131u + k * 7u) & 0xFF);
    return data;
}

// SQLite's shared lock on a database file: a read lock on bytes from 2 past the pending byte.
constexpr off_t kSharedFirst = 0x40000000 + 2;

using Fcntl = int (*)(int, int, ...);
Fcntl g_fcntl = nullptr;
std::string g_meeting;
unsigned g_writers = 0;
bool g_met = false;

size_t Arrived() {
    size_t count = 0;
    if (DIR* dir = opendir(g_meeting.c_str())) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

void Meet() {
    std::fclose(std::fopen((g_meeting + "/" + std::to_string(getpid())).c_str(), "w"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Arrived() < g_writers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// SQLite takes its file locks through this (F_SETLK with a struct flock).
int MeetingFcntl(int fd, int op, ...) {
    va_list args;
    va_start(args, op);
    void* argument = va_arg(args, void*);
    va_end(args);
    const int rc = g_fcntl(fd, op, argument);
    const auto* lock = static_cast<const struct flock*>(argument);
    if (rc == 0 && op == F_SETLK && !g_met && lock->l_type == F_RDLCK && lock->l_start == kSharedFirst) {
        g_met = true;
        Meet();
    }
    return rc;
}

bool HoldFirstSharedLock(const char* meeting, const char* writers) {
    g_meeting = meeting;
    g_writers = static_cast<unsigned>(std::strtoul(writers, nullptr, 10));
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return false;
    g_fcntl = reinterpret_cast<Fcntl>(vfs->xGetSystemCall(vfs, "fcntl"));
    return g_fcntl &&
           vfs->xSetSystemCall(vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(MeetingFcntl)) == SQLITE_OK;
}

}  // namespace

// One change from the second form of the command line; the exit code is the registry's status.
int OneChange(int argc, char** argv) {
    const std::string verb = argv[1];
    const std::u16string path = pal::FromUtf8(argv[2]);
    if (verb == "delete-key" && argc == 3) return static_cast<int>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, pal::W(path)));
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    const std::u16string name = pal::FromUtf8(argv[3]);
    if (verb == "set" && argc == 5) {
        const std::u16string text = pal::FromUtf8(argv[4]);
        rc = RegSetValueExW(key, pal::W(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    } else if (verb == "delete" && argc == 4) {
        rc = RegDeleteValueW(key, pal::W(name));
    } else {
        rc = ERROR_INVALID_PARAMETER;
    }
    RegCloseKey(key);
    return static_cast<int>(rc);
}

int main(int argc, char** argv) {
    if (argc >= 3 && (std::string(argv[1]) == "set" || std::string(argv[1]) == "delete" ||
                      std::string(argv[1]) == "delete-key"))
        return OneChange(argc, argv);
    const bool transacted = argc == 4 && std::string(argv[3]) == "transaction";
    if (argc != 3 && argc != 5 && !transacted) {
        std::fprintf(stderr,
                     "usage: pal_registry_writer <prefix> <count> [<meeting folder> <writers> | transaction]\n");
        return 2;
    }
    if (argc == 5 && !HoldFirstSharedLock(argv[3], argv[4])) {
        std::fprintf(stderr, "cannot hook the store's locks\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    HANDLE transaction = nullptr;
    if (transacted) {
        transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        if (transaction == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "transaction failed: %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
    }
    HKEY key = nullptr;
    LONG rc = RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction, nullptr);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "create failed: %ld\n", static_cast<long>(rc));
        return 1;
    }
    for (unsigned long i = 0; count == 0 || i < count; ++i) {
        const std::u16string name = pal::FromUtf8(prefix + std::to_string(i));
        const auto data = ExpectedData(static_cast<unsigned>(i));
        rc = RegSetValueExW(key, pal::W(name), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "write %lu failed: %ld\n", i, static_cast<long>(rc));
            return 1;
        }
        const std::string line = std::to_string(i) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    RegCloseKey(key);
    if (transaction) {
        if (!CommitTransaction(transaction)) {
            std::fprintf(stderr, "commit failed: %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        CloseHandle(transaction);
    }
    return 0;
}
