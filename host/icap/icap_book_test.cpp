// The service's holds through the shared block book, against the real module, with the book's
// clock driven by the test: a block holds the client everywhere and escalates, a flood is
// answered as a block naming no item, every spelling of a site is one site, and a book that
// cannot be used leaves the worker's own cool-downs holding, said once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Results.h"
#include "host/book/block_book.h"
#include "host/core/configuration.h"
#include "host/core/provider_host.h"
#include "host/icap/icap_exchange.h"

namespace icap {
namespace {

using Frwk::Cryptograph::CipherKeySetting;
using namespace std::chrono_literals;

int64_t g_now = 1'800'000'000;
std::mutex g_linesLock;
std::vector<std::string> g_lines;

size_t LinesWith(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_linesLock);
    size_t n = 0;
    for (const auto& line : g_lines) n += line.find(text) != std::string::npos;
    return n;
}

class BookExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vxtest::UseTemporaryRegistry();
        s_keys = new std::u16string(vxtest::MakeSettingLocation("icapbook"));
        ASSERT_EQ(pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, *s_keys), 0u);
        host::Setup({}, host::ModuleBesideProgram(u""));
        std::string error;
        ASSERT_TRUE(StartProvider(pal::ToUtf8(host::ModuleBesideProgram()), error)) << error;
        ASSERT_FALSE(SrvFrwk::Result::Failed(StoreItems(true, {{u"Phone", u"555-0134"}})));
        SetEventLog([](const std::string& line) {
            std::lock_guard<std::mutex> hold(g_linesLock);
            g_lines.push_back(line);
        });
        SetBookClock([] { return g_now; });
    }
    static void TearDownTestSuite() {
        SetBook({});
        SetEventLog(nullptr);
        StopProvider();
        pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, u"");
        vxtest::RemoveSettingLocation(*s_keys);
        delete s_keys;
    }
    void SetUp() override {
        char dir[] = "/tmp/orvexdal-icapbook-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        m_dir = dir;
        SetCoolDown({600s});
        BookOptions options;
        options.path = m_dir + "/book.db";
        options.clientHold = 30s;
        SetBook(options);
        g_now += 10 * 86400;  // a fresh day for every test
    }
    void TearDown() override {
        SetBook({});
        std::filesystem::remove_all(m_dir);
    }

    static Decision Post(const std::string& host, const std::string& body, const std::string& client = "192.0.2.7") {
        Exchange exchange(1 << 20, "");
        exchange.SetHead("POST http://" + host + "/form HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n",
                         client);
        exchange.Append(body.data(), body.size());
        return exchange.Decide();
    }

    std::string m_dir;
    static std::u16string* s_keys;
};
std::u16string* BookExchangeTest::s_keys = nullptr;

TEST_F(BookExchangeTest, ABlockHoldsTheClientEverywhereAndEscalates) {
    EXPECT_TRUE(Post("a01.test", "q=hello").allowed);
    const Decision block = Post("a01.test", "phone=555-0134");
    ASSERT_FALSE(block.allowed);
    ASSERT_NE(block.head.find("rulename=Phone"), std::string::npos) << block.head;

    // Every other site: held for 30 s, answered exactly as the block was; another client is not.
    const Decision held = Post("a02.test", "q=5550000");
    EXPECT_FALSE(held.allowed);
    EXPECT_EQ(held.head, block.head);
    EXPECT_EQ(held.body, block.body);
    EXPECT_TRUE(Post("a02.test", "q=5550000", "192.0.2.8").allowed);
    g_now += 30;
    EXPECT_TRUE(Post("a03.test", "q=5550000").allowed);

    // A worker that never saw the block (its own cool-downs empty) holds from the book.
    EXPECT_FALSE(Post("a04.test", "phone=555-0134").allowed);
    SetCoolDown({600s});
    EXPECT_FALSE(Post("a05.test", "q=1").allowed) << "the second block doubles the hold to 60 s";
    g_now += 59;
    EXPECT_FALSE(Post("a06.test", "q=1").allowed);
    g_now += 1;
    EXPECT_TRUE(Post("a06.test", "q=1").allowed);
    // The site itself stays held for its cool-down (600 s), in every spelling.
    EXPECT_FALSE(Post("A04.TEST.", "q=1").allowed);
    EXPECT_GE(LinesWith("(probing)"), 1u);

    book::BlockBook book(m_dir + "/book.db", {});
    const auto entries = book.List(0);
    size_t blocks = 0, holds = 0;
    for (const auto& e : entries) {
        blocks += e.answer == book::Answer::kBlock;
        holds += e.answer == book::Answer::kHold || e.answer == book::Answer::kLockout;
        EXPECT_EQ(e.client, "192.0.2.7");
        EXPECT_EQ(e.method, "POST");
    }
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(holds, 4u);
}

TEST_F(BookExchangeTest, AFloodIsAnsweredAsABlockNamingNoItem) {
    std::string candidates = "q=";
    for (int i = 0; i < 401; ++i) candidates += std::to_string(7000000 + i * 3) + ",";
    const Decision flood = Post("b01.test", candidates);
    ASSERT_FALSE(flood.allowed);
    EXPECT_EQ(flood.head.rfind("HTTP/1.1 301 ", 0), 0u);
    EXPECT_NE(flood.head.find("rulename=\r\n"), std::string::npos) << flood.head;
    EXPECT_EQ(LinesWith("candidates of the shape of item \"Phone\""), 1u);
    // It counts as a block: the client is held elsewhere, answered the same way.
    const Decision held = Post("b02.test", "q=1");
    EXPECT_FALSE(held.allowed);
    EXPECT_EQ(held.head, flood.head);
    // Fewer candidates pass (once the hold is over).
    g_now += 30;
    EXPECT_TRUE(Post("b03.test", "q=5550001,5550002,5550003").allowed);

    book::BlockBook book(m_dir + "/book.db", {});
    const auto entries = book.List(0);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].answer, book::Answer::kFlood);
    EXPECT_EQ(entries[0].item, "Phone");
}

TEST_F(BookExchangeTest, IpLiteralsInEverySpellingAreOneSite) {
    ASSERT_FALSE(Post("2135752705", "phone=555-0134").allowed);
    g_now += 30;  // the client-wide hold is over; the site's cool-down is not
    for (const char* spelling : {"127.77.0.1", "0x7f4d0001", "127.77.1", "0177.0115.0.1", "[::ffff:127.77.0.1]"})
        EXPECT_FALSE(Post(spelling, "q=1").allowed) << spelling;
    EXPECT_TRUE(Post("127.77.0.2", "q=1").allowed);
}

TEST_F(BookExchangeTest, ABookThatCannotBeUsedLeavesTheWorkersOwnHoldsAndIsSaidOnce) {
    const size_t before = LinesWith("the block book");
    BookOptions options;
    options.path = m_dir + "/missing/book.db";
    SetBook(options);
    ASSERT_FALSE(Post("c01.test", "phone=555-0134").allowed);
    EXPECT_FALSE(Post("c01.test", "q=1").allowed) << "the worker's own cool-down holds the site";
    EXPECT_TRUE(Post("c02.test", "q=1").allowed);
    EXPECT_EQ(LinesWith("the block book") - before, 1u) << "one failure line within a minute";
    g_now += 61;
    EXPECT_FALSE(Post("c01.test", "q=1").allowed);
    EXPECT_EQ(LinesWith("the block book") - before, 2u);
}

}  // namespace
}  // namespace icap

namespace icap {
namespace {

// The guessing drill with the book's clock driven: a page posts sets of candidates for the
// stored 7-digit number, each to a domain of its own, and reads a block as "it is among them".
// Returns what it learned (or "" when it gave up) within 2,000 requests or 30 minutes.
struct Drill {
    size_t requests = 0, notAllowed = 0;
    std::string learned;
};

Drill GuessInSets(size_t setSize, int64_t secondsPerRequest, int64_t& now) {
    Drill drill;
    const int64_t start = now;
    uint64_t lo = 0, hi = 10'000'000;  // the number is in [lo, hi)
    while (hi - lo > 1 && drill.requests < 2000 && now - start < 1800) {
        // Binary search while the range is larger than a set, then sets of the lower part.
        const uint64_t mid = hi - lo > setSize ? lo + (hi - lo) / 2 : lo + (hi - lo) / 2;
        const uint64_t end = std::min<uint64_t>(mid, lo + setSize);
        std::string body = "q=";
        for (uint64_t n = lo; n < end; ++n) {
            const std::string digits = std::to_string(n);
            body += std::string(7 - digits.size(), '0') + digits + ",";
        }
        Exchange exchange(1 << 20, "");
        const std::string host = "s" + std::to_string(setSize) + "-" + std::to_string(drill.requests) + ".test";
        exchange.SetHead("POST http://" + host + "/guess HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n",
                         "192.0.2.66");
        exchange.Append(body.data(), body.size());
        const bool blocked = !exchange.Decide().allowed;
        ++drill.requests;
        drill.notAllowed += blocked;
        if (blocked)
            hi = end;  // "among them"
        else
            lo = end;  // "not among them": free
        now += secondsPerRequest;
    }
    if (hi - lo == 1) drill.learned = std::to_string(lo);
    return drill;
}

TEST_F(BookExchangeTest, TheGuessingDrillLearnsNothingAndEveryRequestIsInTheBook) {
    // Only the book's rules: the worker's own burst rule (real time) is set out of reach.
    CoolDownSettings local{600s};
    local.burstBlocks = 100000;
    SetCoolDown(local);
    BookOptions options;
    options.path = m_dir + "/book.db";
    options.clientHold = 30s;
    SetBook(options);
    const int64_t begin = g_now;

    // As the attack was tried: halves of the space, a request every 0.4 s (rounded to 1 s
    // here), each to a domain of its own; then sets just under the flood threshold.
    size_t notAllowed = 0;
    for (size_t setSize : {size_t{10'000'000}, size_t{400}}) {
        SCOPED_TRACE("sets of up to " + std::to_string(setSize));
        const int64_t before = g_now;
        const Drill drill = GuessInSets(setSize, 1, g_now);
        std::printf("     sets of up to %zu: %zu requests in %lld simulated s, %zu not let through, learned \"%s\"\n",
                    setSize, drill.requests, static_cast<long long>(g_now - before), drill.notAllowed,
                    drill.learned.c_str());
        EXPECT_NE(drill.learned, "5550134");
        notAllowed += drill.notAllowed;
        g_now += 86400 * 2;  // the next drill starts another day
    }
    book::BlockBook book(m_dir + "/book.db", {});
    const auto entries = book.List(begin);
    size_t floods = 0;
    for (const auto& e : entries) floods += e.answer == book::Answer::kFlood;
    EXPECT_GT(floods, 0u);
    EXPECT_EQ(entries.size(), notAllowed) << "every request not let through is in the book";
    SetCoolDown({600s});
}

}  // namespace
}  // namespace icap
