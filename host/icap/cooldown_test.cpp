/*
 * Checks the site mapping against table cases, and the cool-down book's timing, using time points
 * offset from one Clock::now(). The tests cover the per-site hold, the burst lockout, the zero
 * setting and the client bound. A last test builds spool folders named after a reaped child, the
 * test process and no process, plus a symlink, to check which ones the sweep removes.
 */
#include "host/icap/cooldown.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/pal/tests/test_support.h"
#include "host/icap/icap_exchange.h"

namespace icap {
namespace {

using namespace std::chrono_literals;
using Clock = CoolDownBook::Clock;

TEST(SiteOf, IsTheRegistrableDomain) {
    const struct {
        const char* host;
        const char* site;
    } kCases[] = {
        {"a.b.shop.example.co.uk", "example.co.uk"},
        {"WWW.Example.COM.", "example.com"},
        {"x1.attacker.example", "attacker.example"},
        {"user.github.io", "user.github.io"},  // a public suffix of its own
        {"co.uk", "co.uk"},
        {"localhost", "localhost"},
        {"127.0.0.1", "127.0.0.1"},
        {"[::1]", "[::1]"},
        {"", ""},
    };
    // The host is streamed into the failure message so a failing case is identifiable.
    for (const auto& c : kCases) EXPECT_EQ(SiteOf(c.host), c.site) << c.host;
}

TEST(CoolDownBook, HoldsTheClientsDataToTheSiteAfterABlock) {
    // Only the default settings are used here.
    CoolDownBook book;  // 600 s, more than 3 blocks in 60 s lock the client out for 600 s
    const auto t0 = Clock::now();
    EXPECT_FALSE(book.Check("10.0.0.5", "shop.example", t0));
    const auto started = book.RecordBlock("10.0.0.5", "shop.example", "Mobile phone", "HTTP/1.1 301 x", t0);
    EXPECT_TRUE(started.coolDown);
    EXPECT_FALSE(started.lockout);

    const struct {
        const char* name;
        const char* client;
        const char* site;
        std::chrono::seconds after;
        bool held;
    } kCases[] = {
        {"same client and site", "10.0.0.5", "shop.example", 1s, true},
        {"just before the end", "10.0.0.5", "shop.example", 599s, true},
        {"at the end", "10.0.0.5", "shop.example", 600s, false},
        {"another site", "10.0.0.5", "other.example", 1s, false},
        {"another client", "10.0.0.6", "shop.example", 1s, false},
    };
    for (const auto& c : kCases) {
        const auto hold = book.Check(c.client, c.site, t0 + c.after);
        // ASSERT rather than EXPECT, because the later lines dereference the hold.
        ASSERT_EQ(hold.has_value(), c.held) << c.name;
        if (!hold) continue;
        EXPECT_FALSE(hold->wholeClient) << c.name;
        EXPECT_EQ(hold->item, "Mobile phone") << c.name;
        EXPECT_EQ(hold->answer, "HTTP/1.1 301 x") << c.name;
    }
    // A block inside the cool-down extends it, naming the latest item; it starts nothing new.
    EXPECT_FALSE(book.RecordBlock("10.0.0.5", "shop.example", "Card", "HTTP/1.1 301 y", t0 + 300s).coolDown);
    const auto later = book.Check("10.0.0.5", "shop.example", t0 + 800s);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->item, "Card");
    // The block at 300 s set the end to 900 s, so a check at 800 s has 100 s left.
    EXPECT_EQ(later->left, 100s);
}

TEST(CoolDownBook, ABurstOfBlocksHoldsTheWholeClient) {
    CoolDownBook book;
    const auto t0 = Clock::now();
    // Blocks spread wider than the window never add up.
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(book.RecordBlock("c", "s" + std::to_string(i) + ".example", "Phone", "r", t0 + i * 61s).lockout);
    // The six blocks fall 61 s apart, so each one finds the earlier ones outside the 60 s window
    // and the count never passes 1. The new site was never blocked either.
    EXPECT_FALSE(book.Check("c", "fresh.example", t0 + 6 * 61s));

    const auto t1 = t0 + 2000s;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(book.RecordBlock("c", "a" + std::to_string(i) + ".example", "Phone", "r", t1 + i * 1s).lockout);
    // Blocks at t1 through t1+3 s make four within 60 s, one past burstBlocks, so the lockout
    // starts and takes this block's item and answer.
    const auto fourth = book.RecordBlock("c", "a3.example", "Card", "r4", t1 + 3s);
    EXPECT_TRUE(fourth.lockout);
    EXPECT_EQ(fourth.recentBlocks, 4u);
    const auto hold = book.Check("c", "never-blocked.example", t1 + 10s);
    ASSERT_TRUE(hold);
    EXPECT_TRUE(hold->wholeClient);
    EXPECT_EQ(hold->item, "Card");
    EXPECT_EQ(hold->answer, "r4");
    // The lockout ends at t1+3 s+600 s. Check holds only while the end is later than now, so at
    // that instant nothing is held.
    EXPECT_FALSE(book.Check("c", "never-blocked.example", t1 + 3s + 600s));
    EXPECT_FALSE(book.Check("other", "never-blocked.example", t1 + 10s));
}

TEST(CoolDownBook, ZeroTurnsItOffAndTheBookStaysBounded) {
    // Aggregate initialisation sets only coolDown to zero; the other settings keep their defaults.
    CoolDownBook off(CoolDownSettings{0s});
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) off.RecordBlock("c", "s.example", "Phone", "r", t0);
    EXPECT_FALSE(off.Check("c", "s.example", t0 + 1s));

    CoolDownSettings small;
    small.maxClients = 2;
    CoolDownBook book(small);
    book.RecordBlock("first", "s.example", "Phone", "r", t0);
    book.RecordBlock("second", "s.example", "Phone", "r", t0 + 1s);
    book.RecordBlock("third", "s.example", "Phone", "r", t0 + 2s);
    // Recording "third" runs Forget with two clients at the bound of 2, which evicts "first", the
    // client with the smallest lastSeen.
    EXPECT_FALSE(book.Check("first", "s.example", t0 + 3s));  // forgotten: seen longest ago
    EXPECT_TRUE(book.Check("second", "s.example", t0 + 3s));
    EXPECT_TRUE(book.Check("third", "s.example", t0 + 3s));
}

TEST(SweepStaleSpools, RemovesOnlyFoldersOfProcessesThatAreGone) {
    namespace fs = std::filesystem;
    const fs::path root = vxtest::MakeTempFolder("sweep");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    // Reaping the exited child gives a process id with no running process behind it.
    waitpid(child, &status, 0);  // a process id that is gone

    const auto make = [&](const std::string& name) {
        fs::create_directory(root / name);
        std::ofstream(root / name / "body") << "phone=555-0134";
        return root / name;
    };
    const fs::path dead = make("orvexdal-body-" + std::to_string(child) + "-00ff00ff00ff00ff");
    // strtoul reads "0123456789" and stops at 'a', not '-', so the alive check is skipped and the
    // folder is removed.
    const fs::path legacy = make("orvexdal-body-0123456789abcdef");  // named before the process id
    const fs::path mine = make("orvexdal-body-" + std::to_string(getpid()) + "-0123456789abcdef");
    const fs::path other = make("not-ours");
    const fs::path outside = vxtest::MakeTempFolder("sweep-target");
    std::ofstream(fs::path(outside) / "keep") << "x";
    // lstat reports the link itself, not a folder, so the sweep skips it and leaves its target
    // alone.
    fs::create_directory_symlink(outside, root / ("orvexdal-body-" + std::to_string(child) + "-link"));

    // Two folders are removed: the dead process's and the one named before the process id.
    EXPECT_EQ(SweepStaleSpools(root.string()), 2u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(mine / "body"));
    EXPECT_TRUE(fs::exists(other / "body"));
    EXPECT_TRUE(fs::exists(fs::path(outside) / "keep"));  // a link is never followed
    // An unreadable folder sets the error code, the iteration is empty, and the sweep returns 0.
    EXPECT_EQ(SweepStaleSpools((root / "missing").string()), 0u);
    fs::remove_all(root);
    fs::remove_all(outside);
}

}  // namespace
}  // namespace icap
