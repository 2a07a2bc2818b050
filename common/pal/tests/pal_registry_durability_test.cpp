// Durability of the POSIX registry store: a writer killed with SIGKILL at random moments
// loses none of the writes it saw succeed, the store opens cleanly afterwards, writers in two
// processes at once lose nothing, a process keeps the file locks of its connections
// whatever else it opens (another connection, a forked child's own), and what a process has
// read before is never served after another process changed it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

extern char** environ;

namespace {

std::vector<BYTE> ExpectedData(unsigned index) {  // as pal_registry_writer writes it
    std::vector<BYTE> data(512);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<BYTE>((index * 131u + k * 7u) & 0xFF);
    return data;
}

// Another process's change: pal_registry_writer's exit code is the registry's status. (A
// forked child would not do: a fork closes this process's connection and what it read.)
int ChangeInAnotherProcess(std::vector<std::string> args) {
    return vxtest::RunBeside("pal_registry_writer", std::move(args));
}

// A running writer process with its stdout on a pipe.
class Writer {
public:
    Writer(const std::string& prefix, unsigned count, std::vector<std::string> extra = {}) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string path = vxtest::ProgramBeside("pal_registry_writer");
        const std::string countText = std::to_string(count);
        std::vector<char*> argv = {path.data(), const_cast<char*>(prefix.c_str()),
                                   const_cast<char*>(countText.c_str())};
        for (auto& argument : extra) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0) << path;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
    }
    ~Writer() {
        if (m_pid > 0) Kill();
        if (m_out >= 0) close(m_out);
    }
    // Blocks until the writer has reported its first successful write (or has ended), so a
    // kill that follows lands while it is writing, however slowly the process started.
    void WaitForFirstWrite() {
        char buffer[4096];
        while (m_text.find('\n') == std::string::npos) {
            const ssize_t n = read(m_out, buffer, sizeof(buffer));
            if (n == 0 || (n < 0 && errno != EINTR)) return;
            if (n > 0) m_text.append(buffer, static_cast<size_t>(n));
        }
    }
    // Kills the writer and returns the indexes it reported.
    std::vector<unsigned> Kill() {
        kill(m_pid, SIGKILL);
        return Finish(nullptr);
    }
    // Waits for the writer to end; returns the indexes it reported.
    std::vector<unsigned> Finish(int* status) {
        std::string text = std::move(m_text);
        char buffer[4096];
        for (ssize_t n; (n = read(m_out, buffer, sizeof(buffer))) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        int waitStatus = 0;
        waitpid(m_pid, &waitStatus, 0);
        m_pid = -1;
        if (status) *status = waitStatus;
        std::vector<unsigned> indexes;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            indexes.push_back(static_cast<unsigned>(std::stoul(text.substr(start, end - start))));
        return indexes;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;  // reported before Finish
};

// The POSIX record locks that process pid holds on the file at path, as /proc/locks lists them
// (SQLite keeps one on -shm for as long as a connection has the WAL index open).
size_t LocksHeld(pid_t pid, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    size_t count = 0;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner, device;
        fields >> number >> kind;
        if (kind == "->") fields >> kind;  // a waiting lock
        fields >> mode >> access >> owner >> device;
        const size_t colon = device.rfind(':');
        if (kind == "POSIX" && owner == std::to_string(pid) && colon != std::string::npos &&
            device.substr(colon + 1) == std::to_string(st.st_ino))
            ++count;
    }
    return count;
}

class RegistryDurability : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("ORVEXDAL_REGISTRY");
        m_previous = previous ? previous : "";
        setenv("ORVEXDAL_REGISTRY", (vxtest::MakeTempFolder("durability") + "/registry.db").c_str(), 1);
    }
    void TearDown() override { setenv("ORVEXDAL_REGISTRY", m_previous.c_str(), 1); }

    // Checks that every reported value is in the store with its contents.
    static void ExpectStored(const std::string& prefix, const std::vector<unsigned>& indexes) {
        // The store opens cleanly whatever the writer was doing when it died.
        DWORD subkeys = 0;
        ASSERT_EQ(RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        if (indexes.empty()) return;  // killed before its first write returned
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        for (const unsigned i : indexes) {
            std::vector<BYTE> data(1024);
            DWORD size = static_cast<DWORD>(data.size()), type = 0;
            const std::u16string name = pal::FromUtf8(prefix + std::to_string(i));
            ASSERT_EQ(RegQueryValueExW(key, pal::W(name), nullptr, &type, data.data(), &size), ERROR_SUCCESS)
                << prefix << i;
            data.resize(size);
            EXPECT_EQ(data, ExpectedData(i)) << prefix << i;
        }
        RegCloseKey(key);
    }

    std::string m_previous;
};

TEST_F(RegistryDurability, AKilledWriterLosesNoWriteThatReturnedSuccess) {
    std::mt19937 random(std::random_device{}());
    size_t total = 0;
    for (int round = 0; round < 12; ++round) {
        const std::string prefix = "r" + std::to_string(round) + "-";
        Writer writer(prefix, 0);
        writer.WaitForFirstWrite();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 150));
        const auto reported = writer.Kill();
        total += reported.size();
        ExpectStored(prefix, reported);
    }
    EXPECT_GE(total, 12u);  // every writer was killed while it was writing
}

// A writer that puts all its values in one transaction, killed at random moments: the store
// holds all of them (the commit came first) or none.
TEST_F(RegistryDurability, AKilledTransactionLeavesAllItsWritesOrNone) {
    constexpr unsigned kCount = 5000;  // about 150 ms of writing
    std::mt19937 random(std::random_device{}());
    unsigned whole = 0, none = 0;
    HKEY created = nullptr;  // so that the key itself is never what a transaction adds
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &created, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(created);
    for (int round = 0; round < 16; ++round) {
        const std::string prefix = "t" + std::to_string(round) + "-";
        Writer writer(prefix, kCount, {"transaction"});
        writer.WaitForFirstWrite();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        writer.Kill();
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        unsigned stored = 0;
        for (unsigned i = 0; i < kCount; ++i) {
            const std::u16string name = pal::FromUtf8(prefix + std::to_string(i));
            stored += RegQueryValueExW(key, pal::W(name), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        EXPECT_TRUE(stored == 0 || stored == kCount) << "round " << round << ": " << stored << " of " << kCount;
        (stored == kCount ? whole : none) += 1;
    }
    // Both outcomes should turn up; a run where the timing gave only one is not a failure.
    std::printf("killed transactions: %u committed, %u left no trace\n", whole, none);
    std::vector<unsigned> all(kCount);
    for (unsigned i = 0; i < kCount; ++i) all[i] = i;
    Writer finished("done-", kCount, {"transaction"});
    int status = -1;
    EXPECT_EQ(finished.Finish(&status).size(), kCount);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExpectStored("done-", all);
}

TEST_F(RegistryDurability, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr unsigned kCount = 300;
    Writer first("a", kCount), second("b", kCount);
    int firstStatus = -1, secondStatus = -1;
    const auto firstDone = first.Finish(&firstStatus);
    const auto secondDone = second.Finish(&secondStatus);
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0);
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);
    ASSERT_EQ(firstDone.size(), kCount);
    ASSERT_EQ(secondDone.size(), kCount);
    ExpectStored("a", firstDone);
    ExpectStored("b", secondDone);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 2 * kCount);
    RegCloseKey(key);
}

// Processes that open a store that does not exist yet, all at once: each holds its first shared
// lock until all hold one, so every round has them collide where the store becomes a WAL
// database. All of them must get their writes in.
TEST_F(RegistryDurability, ProcessesCreatingTheStoreAtOnceAllSucceed) {
    constexpr unsigned kWriters = 3, kCount = 4;
    const std::string folder = vxtest::MakeTempFolder("creating");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string base = folder + "/" + std::to_string(round);
        const std::string meeting = base + "-meeting";
        ASSERT_EQ(mkdir(meeting.c_str(), 0700), 0);
        setenv("ORVEXDAL_REGISTRY", (base + ".db").c_str(), 1);
        std::vector<std::unique_ptr<Writer>> writers;
        for (unsigned w = 0; w < kWriters; ++w)
            writers.push_back(std::make_unique<Writer>(std::string(1, static_cast<char>('a' + w)), kCount,
                                                       std::vector<std::string>{meeting, std::to_string(kWriters)}));
        for (unsigned w = 0; w < kWriters; ++w) {
            int status = -1;
            const auto done = writers[w]->Finish(&status);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w << " status " << status;
            ASSERT_EQ(done.size(), kCount) << "writer " << w;
            ExpectStored(std::string(1, static_cast<char>('a' + w)), done);
        }
    }
}

// Two connections in one process (the process's own and a registry transaction's), then a second
// process: opening the second connection must not drop the first one's locks, or the second
// process finds the WAL index unused, resets it and truncates it under the first one's mapping.
TEST_F(RegistryDurability, AnotherConnectionKeepsTheLocksOfTheFirst) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::vector<BYTE> data = ExpectedData(7);
    ASSERT_EQ(RegSetValueExW(key, pal::W(u"first"), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    const std::string shm = std::string(std::getenv("ORVEXDAL_REGISTRY")) + "-shm";
    ASSERT_GT(LocksHeld(getpid(), shm), 0u) << "the process's connection holds no lock on " << shm;

    // Each begin opens a connection of its own. Once it has ended, both connections are idle
    // and hold only the lock that says the WAL index is in use, which must still be there.
    for (int round = 0; round < 3; ++round) {
        const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(RollbackTransaction(transaction));
        ASSERT_GT(LocksHeld(getpid(), shm), 0u) << "round " << round << ": the locks went with the new connection";
        CloseHandle(transaction);
        ASSERT_GT(LocksHeld(getpid(), shm), 0u) << "round " << round;
    }

    // Another process writes and checkpoints meanwhile; both connections of this one read on.
    const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(RollbackTransaction(transaction));
    Writer other("other", 50);
    int status = -1;
    EXPECT_EQ(other.Finish(&status).size(), 50u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<BYTE> read(1024);
    DWORD size = static_cast<DWORD>(read.size());
    ASSERT_EQ(RegQueryValueExW(key, pal::W(u"first"), nullptr, nullptr, read.data(), &size), ERROR_SUCCESS);
    read.resize(size);
    EXPECT_EQ(read, data);
    ExpectStored("other", {0, 49});
    CloseHandle(transaction);
    RegCloseKey(key);
}

// Runs check in a forked child and returns its exit status (0: every check held).
template <class Check>
int InForkedChild(Check&& check) {
    const pid_t child = fork();
    if (child == 0) _exit(check());
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A forked child (a c-icap worker) opens a connection of its own, with locks of its own, and
// never works on a connection of the parent's, not even that of the parent's transaction.
TEST_F(RegistryDurability, AForkedChildWorksOnAConnectionOfItsOwn) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string shm = std::string(std::getenv("ORVEXDAL_REGISTRY")) + "-shm";
    ASSERT_GT(LocksHeld(getpid(), shm), 0u);

    EXPECT_EQ(InForkedChild([&] {
                  HKEY own = nullptr;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, KEY_READ, &own) !=
                      ERROR_SUCCESS)
                      return 1;
                  return LocksHeld(getpid(), shm) > 0 ? 0 : 2;  // a connection on inherited state takes none
              }),
              0)
        << "1: the child could not read the store; 2: the child's connection holds no lock of its own";
    // The parent's key handle and connection work on.
    DWORD values = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_GT(LocksHeld(getpid(), shm), 0u);
    RegCloseKey(key);

    const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(transaction, INVALID_HANDLE_VALUE);
    EXPECT_EQ(InForkedChild([&] {
                  HKEY inherited = nullptr;
                  return RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, pal::W(u"Software"), 0, KEY_READ, &inherited,
                                               transaction, nullptr) == ERROR_TRANSACTION_NOT_ACTIVE
                             ? 0
                             : 1;
              }),
              0)
        << "the child used the parent's transaction";
    HKEY created = nullptr;
    EXPECT_EQ(RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability\\Parent"), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &created, nullptr, transaction, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(created);
    EXPECT_TRUE(CommitTransaction(transaction));
    CloseHandle(transaction);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability\\Parent"), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A process serves reads it made before from memory; whatever another process does in the
// meantime (a change, a removal, a creation, a transaction left open by a killed writer), the
// next read gives what the store holds at that moment.
TEST_F(RegistryDurability, ReadsAfterAnotherProcessWroteSeeItsWrite) {
    const auto text = [](const char16_t* value) {
        return std::vector<BYTE>(
            reinterpret_cast<const BYTE*>(value),
            reinterpret_cast<const BYTE*>(value) + 2 * (std::char_traits<char16_t>::length(value) + 1));
    };
    // What this process reads of Software\VxDurability\Cached "Value": its data, or the error.
    const auto read = [](std::vector<BYTE>* data) -> LSTATUS {
        HKEY key = nullptr;
        LSTATUS status =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability\\Cached"), 0, KEY_READ, &key);
        if (status != ERROR_SUCCESS) return status;
        data->assign(256, 0);
        DWORD size = static_cast<DWORD>(data->size());
        status = RegQueryValueExW(key, pal::W(u"Value"), nullptr, nullptr, data->data(), &size);
        data->resize(status == ERROR_SUCCESS ? size : 0);
        RegCloseKey(key);
        return status;
    };
    const auto other = ChangeInAnotherProcess;
    const std::string cached = "Software\\VxDurability\\Cached";
    const auto set = [&](const char16_t* value) {
        return value[0] ? other({"set", cached, "Value", pal::ToUtf8(value)}) : other({"delete", cached, "Value"});
    };
    const auto removeKey = [&] {
        return other({"delete", cached, "Value"}) == 0 && other({"delete-key", cached}) == 0 ? 0 : 1;
    };

    std::vector<BYTE> data;
    // Each step twice: the second read is the one a cache would answer.
    for (int again = 0; again < 2; ++again) EXPECT_EQ(read(&data), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(set(u"first"), 0);
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(read(&data), ERROR_SUCCESS) << "a key and value another process created";
        EXPECT_EQ(data, text(u"first"));
    }
    ASSERT_EQ(set(u"second, longer"), 0);
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(read(&data), ERROR_SUCCESS);
        EXPECT_EQ(data, text(u"second, longer")) << "a value another process changed";
    }
    ASSERT_EQ(set(u""), 0);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(read(&data), ERROR_FILE_NOT_FOUND) << "a value another process removed";
    ASSERT_EQ(set(u"third"), 0);
    ASSERT_EQ(read(&data), ERROR_SUCCESS);
    ASSERT_EQ(removeKey(), 0);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(read(&data), ERROR_FILE_NOT_FOUND) << "a key another process removed";

    // A writer killed inside its transaction: its writes never count, and reads go on.
    ASSERT_EQ(set(u"fourth"), 0);
    ASSERT_EQ(read(&data), ERROR_SUCCESS);
    {
        Writer writer("killed-", 0, {"transaction"});
        writer.WaitForFirstWrite();
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(read(&data), ERROR_SUCCESS) << "while another process's transaction is open";
            EXPECT_EQ(data, text(u"fourth"));
        }
        writer.Kill();
    }
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(read(&data), ERROR_SUCCESS) << "after a writer died inside its transaction";
        EXPECT_EQ(data, text(u"fourth"));
    }
    ASSERT_EQ(set(u"fifth"), 0);
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(read(&data), ERROR_SUCCESS);
        EXPECT_EQ(data, text(u"fifth")) << "the first write after a writer died";
    }
}

// A change notification hears of another process's write: the change stamp is shared.
TEST_F(RegistryDurability, AChangeNotificationFiresOnAnotherProcesssWrite) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, nullptr, 0, KEY_READ, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_EQ(ChangeInAnotherProcess({"set", "Software\\VxDurability\\Notified", "Value", "x"}), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    RegCloseKey(key);
}

}  // namespace
