/*
 * Tests BlockBook against a real database file in a fresh temporary directory per test. The tests
 * cover escalation and expiry of holds, purging and the file mode, visibility across forked
 * processes, a writer killed mid-transaction, and the errors for unusable paths. Times are fixed
 * seconds from t0, passed in explicitly, so each expiry is checked at its exact boundary.
 */
#include "host/book/block_book.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

using book::Answer;
using book::BlockBook;
using book::BookSettings;
using book::Entry;
using namespace std::chrono_literals;

class BlockBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's in place, and TearDown removes the whole directory.
        char dir[] = "/tmp/orvexdal-book-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        m_dir = dir;
        m_path = m_dir + "/book.db";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    Entry Block(const std::string& client, const std::string& domain, int64_t time, Answer answer = Answer::kBlock) {
        return Entry{time, client, "www." + domain, domain, answer == Answer::kFlood ? "" : "Phone", "POST", answer};
    }

    std::string m_dir, m_path;
    const int64_t t0 = 1'800'000'000;
};

TEST_F(BlockBookTest, HoldsEscalateAcrossSitesAndExpire) {
    BookSettings settings;
    settings.siteHold = 600s;
    settings.clientHold = 30s;
    settings.maxClientHold = 3600s;
    BlockBook book(m_path, settings);
    // An empty book holds nobody.
    EXPECT_FALSE(book.Check("10.0.0.5", "a01.test", t0));

    // First block: the site for 600 s, every site for 30 s; another client is not held.
    auto started = book.RecordBlock(Block("10.0.0.5", "a01.test", t0), "HTTP/1.1 301 Moved Permanently\r\n");
    EXPECT_EQ(started.blocksToday, 1u);
    EXPECT_EQ(started.clientHold, 30s);
    // The client-wide 30 s hold covers another domain up to t0+29 and ends at t0+30.
    auto hold = book.Check("10.0.0.5", "a02.test", t0 + 29);
    ASSERT_TRUE(hold);
    EXPECT_TRUE(hold->wholeClient);
    EXPECT_EQ(hold->item, "Phone");
    EXPECT_EQ(hold->response, "HTTP/1.1 301 Moved Permanently\r\n");
    EXPECT_FALSE(book.Check("10.0.0.5", "a02.test", t0 + 30));
    EXPECT_FALSE(book.Check("10.0.0.6", "a01.test", t0 + 1));
    // The domain hold outlives the client-wide one: 600 s on a01.test only.
    hold = book.Check("10.0.0.5", "a01.test", t0 + 599);
    ASSERT_TRUE(hold);
    EXPECT_FALSE(hold->wholeClient);
    EXPECT_FALSE(book.Check("10.0.0.5", "a01.test", t0 + 600));

    // Each further block (a flood counts) within the window doubles the client-wide hold, up to the cap.
    const std::chrono::seconds expected[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
    // Each next block lands at the end of the previous client-wide hold, so every check tests one
    // hold's two boundaries.
    int64_t now = t0 + 100;
    for (auto want : expected) {
        started = book.RecordBlock(Block("10.0.0.5", "b.test", now, Answer::kFlood), "generic");
        EXPECT_EQ(started.clientHold, want);
        EXPECT_TRUE(book.Check("10.0.0.5", "c.test", now + want.count() - 1));
        EXPECT_FALSE(book.Check("10.0.0.5", "c.test", now + want.count()));
        now += want.count();
    }
    // A day later the count starts again.
    started = book.RecordBlock(Block("10.0.0.5", "b.test", now + 86400), "r");
    EXPECT_EQ(started.blocksToday, 1u);
    EXPECT_EQ(started.clientHold, 30s);
}

TEST_F(BlockBookTest, RecordsHoldNoTextAndArePurgedAfterTheRetention) {
    BookSettings settings;
    settings.retention = 24h;
    BlockBook book(m_path, settings);
    book.RecordBlock(Block("alice", "a.test", t0), "r");
    book.Record(Block("alice", "b.test", t0 + 5, Answer::kHold));
    auto entries = book.List(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].answer, Answer::kBlock);
    EXPECT_EQ(entries[0].site, "www.a.test");
    EXPECT_EQ(entries[0].domain, "a.test");
    EXPECT_EQ(entries[1].answer, Answer::kHold);
    EXPECT_EQ(book.List(t0 + 1).size(), 1u);
    // The cutoff is t0+3: the block at t0 goes, the hold record at t0+5 stays, so one record is
    // removed.
    EXPECT_EQ(book.Purge(t0 + 86400 + 3), 1u);
    EXPECT_EQ(book.List(0).size(), 1u);
    // Writes purge too (at most hourly): a day later the hold is gone without a call.
    book.Record(Block("alice", "c.test", t0 + 2 * 86400, Answer::kHold));
    entries = book.List(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].domain, "c.test");

    struct stat info {};
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The columns are the whole record: nothing else is kept.
    sqlite3* db = nullptr;
    // Opens the file directly to read the column names.
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM records", -1, &stmt, nullptr), SQLITE_OK);
    std::string columns;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) columns += std::string(sqlite3_column_name(stmt, i)) + " ";
    EXPECT_EQ(columns, "time client site domain item method answer ");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(BlockBookTest, AnotherProcessSeesTheHold) {
    // The parent's book opens nothing before the fork. The child opens its own connection, and the
    // parent opens afterwards and reads the child's hold.
    BlockBook::Prepare(m_path);
    BlockBook book(m_path, {});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BlockBook other(m_path, {});
        other.RecordBlock(Block("10.0.0.9", "x.test", t0), "r");
        // _exit skips the child's destructors and atexit handlers.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(book.Check("10.0.0.9", "y.test", t0 + 1));
}

TEST_F(BlockBookTest, AWriterKilledMidWriteLeavesAReadableBook) {
    BlockBook::Prepare(m_path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BlockBook writer(m_path, {});
        // Writes until killed, each block in its own transaction.
        for (int64_t i = 0;; ++i) writer.RecordBlock(Block("c" + std::to_string(i % 50), "x.test", t0 + i), "r");
    }
    // Let it write for a while, then kill it wherever it is.
    BlockBook reader(m_path, {});
    // Waits up to 200 pauses of 10 ms, about two seconds, for at least 200 records.
    for (int i = 0; i < 200 && reader.List(0).size() < 200; ++i) usleep(10000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const size_t before = reader.List(0).size();
    EXPECT_GE(before, 200u);
    // A fresh book must open after the kill, lose no committed row, and accept new writes.
    BlockBook after(m_path, {});
    EXPECT_GE(after.List(0).size(), before);
    EXPECT_NO_THROW(after.RecordBlock(Block("again", "x.test", t0), "r"));
    EXPECT_TRUE(after.Check("again", "z.test", t0 + 1));
}

TEST_F(BlockBookTest, AnUnusableBookSaysWhy) {
    struct Case {
        const char* name;
        std::string path;
        const char* says;
    } const cases[] = {
        {"missing folder", m_dir + "/missing/book.db", "cannot be created"},
        {"a folder", m_dir, "not a regular file"},
    };
    for (const auto& c : cases) {
        BlockBook book(c.path, {});
        try {
            book.Check("a", "b", t0);
            ADD_FAILURE() << c.name;
        } catch (const book::BookError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The link is dangling, and lstat sees the link itself, so the first use throws.
    std::filesystem::create_symlink(m_dir + "/elsewhere.db", m_dir + "/link.db");
    BlockBook linked(m_dir + "/link.db", {});
    EXPECT_THROW(linked.Check("a", "b", t0), book::BookError);
}

}  // namespace
