/*
 * Runs the binding against both the production and the reference engine as a typed suite. It
 * covers match lists and their order, refused keys and scan arguments with their logged engine
 * codes, injected allocation failures, and the Enter/Leave trace lines. Each typed test starts
 * from a freshly initialised one-block pool and an empty recorder, and tear-down switches
 * allocation failures off before terminating the pool. A plain test checks MapEngineCode.
 * CandidatePoolTest follows the process-wide candidate pool through Initialize, Terminate and
 * growth using its block and free-candidate counts.
 */
#include "framework/service/layer/providers/orvexdal/scanner/PrivacyStringScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/scanner/ScannerTestSupport.h"

using scantest::Record;
namespace Result = SrvFrwk::Result;

namespace {

// Views a std::string's bytes, embedded zeros included, as the key and text bytes the binding
// takes; the string must outlive the pointer.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Engine selectors for the typed suite; each returns the engine its fixture binds.
struct Production {
    static const vxcf::Engine& Get() { return vxcf::ProductionEngine(); }
};
struct Reference {
    static const vxcf::Engine& Get() { return vxcf::ReferenceEngine(); }
};

// The failure lines ("***") among the recorded messages.
std::vector<std::u16string> FailureLines(const vxtest::LogRecorder& recorder) {
    std::vector<std::u16string> out;
    for (const auto& m : recorder.Messages())
        if (m.rfind(u"***", 0) == 0) out.push_back(m);
    return out;
}

template <class E>
class StringScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vxtest::LogRecorder::OpenLog(0xFFFFFFFF));
        // Terminate first empties whatever pool an earlier test left, so Initialize leaves exactly
        // one block; the trace lines of both calls are then cleared.
        scan.Terminate();
        ASSERT_EQ(scan.Initialize(), Result::kSuccess);
        recorder.Clear();
    }
    void TearDown() override {
        // Allocation failures are switched off before Terminate, so a test that ended with
        // injection still on does not affect the release or later tests.
        vxcf::testing::FailAllocationsAfter(-1);
        scan.Terminate();
        vxtest::LogRecorder::CloseLog();
    }

    // A table holding the keys, through the binding.
    vxcf::KeyTable* Build(const std::vector<scantest::Key>& keys) {
        // EXPECT rather than ASSERT, so a failed create or add is reported and the table, possibly
        // null, is still returned for the scan.
        vxcf::KeyTable* table = nullptr;
        EXPECT_EQ(scan.CreateKeyTable(&table), Result::kSuccess);
        for (const auto& k : keys)
            EXPECT_EQ(scan.AddKey(table, k.id, Bytes(k.bytes), uint32_t(k.bytes.size())), Result::kSuccess);
        return table;
    }

    std::vector<Record> ScanAll(vxcf::KeyTable* table, const std::string& text, int32_t* code = nullptr) {
        // Starts from a null result so the scan allocates its own. The result is freed before
        // returning, so the caller gets only the decoded records, plus the binding's code when
        // code is given.
        vxcf::Result* result = nullptr;
        const int32_t rc = scan.StringScan(table, nullptr, Bytes(text), uint32_t(text.size()), &result);
        if (code) *code = rc;
        bool countMatches = false;
        auto records = scantest::Records(result, &countMatches);
        // Checked whatever the scan returned, since the binding hands back a result to free even
        // after a failure.
        EXPECT_TRUE(result != nullptr) << "a scan always hands back a result";
        EXPECT_TRUE(countMatches) << "count equals the records in the list";
        scan.FreeResult(result);
        return records;
    }

    // Bound to the selector's engine, so every typed test runs once per engine.
    CPrivacyStringScan scan{E::Get()};
    vxtest::LogRecorder recorder;
};

using Engines = ::testing::Types<Production, Reference>;
class EngineNames {
public:
    template <class T>
    static std::string GetName(int) {
        // Uses the engine's own name as the suffix of each typed test's name.
        return T::Get().pszName;
    }
};
TYPED_TEST_SUITE(StringScanTest, Engines, EngineNames);

using namespace std::string_literals;

TYPED_TEST(StringScanTest, ReportsEveryOccurrenceNewestFirst) {
    struct Case {
        const char* name;
        std::vector<scantest::Key> keys;
        std::string text;
        std::vector<Record> expected;  // list order
    };
    // Each expected record is {key id, offset, key length}, listed newest first. In every case the
    // offset is three past the match's start: "abab" in "ababab.abab" starts at 7, 2 and 0 and is
    // listed as 10, 5, 3.
    const Case kCases[] = {
        {"4-byte key at every occurrence, overlapping ones too",
         {{7, "abab"}},
         "ababab.abab",
         {{7, 10, 4}, {7, 5, 4}, {7, 3, 4}}},
        {"two 6-byte keys in one 8-byte text", {{0, "abcdef"}, {1, "cdefgh"}}, "abcdefgh", {{1, 5, 6}, {0, 3, 6}}},
        {"overlapping occurrences of one key", {{0, "aaaaa"}}, "aaaaaa", {{0, 4, 5}, {0, 3, 5}}},
        {"a key twice: the later occurrence first", {{3, "secret"}}, "xsecretyysecret", {{3, 12, 6}, {3, 4, 6}}},
        {"keys sharing their first gram, followed from the same window",
         {{0, "abcde"}, {1, "abcdef"}, {2, "abcdXY"}},
         "abcdef abcdXY",
         {{2, 10, 6}, {1, 3, 6}, {0, 3, 5}}},
        {"records ending at one byte: 4-byte keys in add order, then longer keys, longest first, "
         "equal keys newest first",
         {{0, "abcdefgh"}, {1, "efgh"}, {2, "defgh"}, {3, "efgh"}, {4, "defgh"}},
         "abcdefgh",
         {{1, 7, 4}, {3, 7, 4}, {0, 3, 8}, {4, 6, 5}, {2, 6, 5}}},
        {"the same key under two ids", {{5, "token"}, {9, "token"}}, "a token", {{9, 5, 5}, {5, 5, 5}}},
        {"zero and high bytes are ordinary bytes",
         {{1, "a\0b\0"s}, {2, "\xff\0\x80\x01\x00"s}},
         "xa\0b\0a\0b\0\xff\0\x80\x01\x00"s,
         {{2, 12, 5}, {1, 8, 4}, {1, 4, 4}}},
        {"key at the very start and the very end", {{1, "head"}, {2, "tail!"}}, "head..tail!", {{2, 9, 5}, {1, 3, 4}}},
        {"a key longer than the text", {{1, "abcdefgh"}}, "abcdefg", {}},
        {"a prefix of a key is no match", {{1, "abcdefgh"}}, "abcdefgXabcdefg", {}},
        {"3-byte text", {{1, "abcd"}}, "abc", {}},
        {"empty text", {{1, "abcd"}}, "", {}},
        {"4-byte text", {{1, "abcd"}}, "abcd", {{1, 3, 4}}},
        {"no keys at all", {}, "anything at all", {}},
        {"a long key", {{4, std::string(70, 'q')}}, std::string(71, 'q'), {{4, 4, 70}, {4, 3, 70}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        vxcf::KeyTable* table = this->Build(c.keys);
        int32_t code = -1;
        EXPECT_EQ(this->ScanAll(table, c.text, &code), c.expected);
        EXPECT_EQ(code, Result::kSuccess);
        // BruteForce finds the matches without any engine, so a wrong expectation is told apart
        // from a wrong engine; Sorted drops the list order for that comparison.
        EXPECT_EQ(scantest::Sorted(c.expected), scantest::BruteForce(c.keys, c.text)) << "the table itself is right";
        this->scan.FreeKeyTable(table);
    }
    // Across all cases the scans wrote no failure line.
    EXPECT_TRUE(FailureLines(this->recorder).empty());
}

TYPED_TEST(StringScanTest, RefusesUnusableKeysAndLogsTheEngineCode) {
    struct Case {
        const char* name;
        const uint8_t* key;
        uint32_t length;
        const char16_t* line;
    };
    // Short and empty keys log -103 and a null key logs -102; both map to kInvalidArgument.
    const Case kCases[] = {
        {"3-byte key", Bytes("abc"), 3, u"*** CPrivacyStringScan::AddKey() - Failed to vxcf_addKey(). nRtnSts=-103"},
        {"empty key", Bytes(""), 0, u"*** CPrivacyStringScan::AddKey() - Failed to vxcf_addKey(). nRtnSts=-103"},
        {"null key", nullptr, 8, u"*** CPrivacyStringScan::AddKey() - Failed to vxcf_addKey(). nRtnSts=-102"},
    };
    // A usable key goes in first, so the scan below shows the refused adds left it working.
    vxcf::KeyTable* table = this->Build({{1, "abcd"}});
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        this->recorder.Clear();
        EXPECT_EQ(this->scan.AddKey(table, 2, c.key, c.length), Result::kInvalidArgument);
        EXPECT_EQ(FailureLines(this->recorder), std::vector<std::u16string>{c.line});
    }
    // "abcd" starts at offset 3 of "abcabcd" and is listed at 6; the partial "abc" before it
    // matches nothing.
    EXPECT_EQ(this->ScanAll(table, "abcabcd"), (std::vector<Record>{{1, 6, 4}})) << "refused keys left no trace";
    this->scan.FreeKeyTable(table);

    this->recorder.Clear();
    // With a null table a usable key is accepted and does nothing, yet a 3-byte key is still
    // refused, so the key is checked before the table. The accepted call writes no line.
    EXPECT_EQ(this->scan.AddKey(nullptr, 1, Bytes("abcd"), 4), Result::kSuccess) << "no table: nothing to do";
    EXPECT_EQ(this->scan.AddKey(nullptr, 1, Bytes("abc"), 3), Result::kInvalidArgument) << "the key is checked first";
    EXPECT_EQ(this->scan.CreateKeyTable(nullptr), Result::kInvalidArgument);
    EXPECT_EQ(FailureLines(this->recorder),
              (std::vector<std::u16string>{u"*** CPrivacyStringScan::AddKey() - Failed to vxcf_addKey(). nRtnSts=-103",
                                           u"*** CPrivacyStringScan::CreateKeyTable() - tbl was invalid parameter."}));
}

TYPED_TEST(StringScanTest, ScanArgumentsAndCodes) {
    vxcf::KeyTable* table = this->Build({{1, "abcd"}});
    const std::string text = "abcdabcd";
    vxcf::Result* result = nullptr;

    // A null table gives -101 and kInternalFailure; a null result pointer, or null text with
    // length 8, gives -102 and kInvalidArgument.
    EXPECT_EQ(this->scan.StringScan(nullptr, nullptr, Bytes(text), 8, &result), Result::kInternalFailure);
    EXPECT_EQ(this->scan.StringScan(table, nullptr, Bytes(text), 8, nullptr), Result::kInvalidArgument);
    EXPECT_EQ(this->scan.StringScan(table, nullptr, nullptr, 8, &result), Result::kInvalidArgument);
    EXPECT_EQ(result, nullptr) << "refused scans allocate nothing";
    EXPECT_EQ(
        FailureLines(this->recorder),
        (std::vector<std::u16string>{u"*** CPrivacyStringScan::StringScan() - Failed to vxcf_scan(). nRtnSts=-101",
                                     u"*** CPrivacyStringScan::StringScan() - Failed to vxcf_scan(). nRtnSts=-102",
                                     u"*** CPrivacyStringScan::StringScan() - Failed to vxcf_scan(). nRtnSts=-102"}));

    // A scan adds to an existing result, its own records ahead of the older ones.
    EXPECT_EQ(this->scan.StringScan(table, nullptr, nullptr, 0, &result), Result::kSuccess);
    // Null text with length 0 is no error: the scan allocates an empty result whose count is 0.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->dwCount, 0u);
    // The first 4 bytes give one match listed at 3; "..abcd" then adds offset 5 ahead of it, and
    // the count becomes 2.
    EXPECT_EQ(this->scan.StringScan(table, nullptr, Bytes(text), 4, &result), Result::kSuccess);
    EXPECT_EQ(this->scan.StringScan(table, nullptr, Bytes("..abcd"), 6, &result), Result::kSuccess);
    EXPECT_EQ(scantest::Records(result), (std::vector<Record>{{1, 5, 4}, {1, 3, 4}}));
    EXPECT_EQ(result->dwCount, 2u);
    this->scan.FreeResult(result);
    // Both free calls accept null.
    this->scan.FreeResult(nullptr);
    this->scan.FreeKeyTable(table);
    this->scan.FreeKeyTable(nullptr);
}

TYPED_TEST(StringScanTest, MemoryFailuresAreReportedAndLoseNothing) {
    // Creating a table.
    vxcf::KeyTable* table = reinterpret_cast<vxcf::KeyTable*>(&this->scan);
    // 0 fails the very next allocation and -1 turns injection off again; the engine's -100 maps to
    // kOutOfMemory.
    vxcf::testing::FailAllocationsAfter(0);
    EXPECT_EQ(this->scan.CreateKeyTable(&table), Result::kOutOfMemory);
    EXPECT_EQ(table, nullptr);
    vxcf::testing::FailAllocationsAfter(-1);

    // Adding a key: the keys added before still work.
    table = this->Build({{1, "abcd"}});
    vxcf::testing::FailAllocationsAfter(0);
    EXPECT_EQ(this->scan.AddKey(table, 2, Bytes("wxyz"), 4), Result::kOutOfMemory);
    vxcf::testing::FailAllocationsAfter(-1);
    // Only key 1 matches in "abcdwxyz": the failed add left no half-added key.
    EXPECT_EQ(this->ScanAll(table, "abcdwxyz"), (std::vector<Record>{{1, 3, 4}}));

    // Scanning: the result (one allocation) and one record succeed, the second record fails.
    vxcf::Result* result = nullptr;
    // Two allocations are allowed, the result and the record for offset 3; the record for the
    // second "abcd", at offset 7, fails.
    vxcf::testing::FailAllocationsAfter(2);
    EXPECT_EQ(this->scan.StringScan(table, nullptr, Bytes("abcdabcd"), 8, &result), Result::kOutOfMemory);
    vxcf::testing::FailAllocationsAfter(-1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(scantest::Records(result), (std::vector<Record>{{1, 3, 4}})) << "records found so far stay";
    EXPECT_EQ(result->dwCount, 1u);
    this->scan.FreeResult(result);
    this->scan.FreeKeyTable(table);

    EXPECT_EQ(
        FailureLines(this->recorder),
        (std::vector<std::u16string>{u"*** CPrivacyStringScan::CreateKeyTable() - Failed to vxcf_createKeyTable(tbl). "
                                     u"nRtnSts=-100",
                                     u"*** CPrivacyStringScan::AddKey() - Failed to vxcf_addKey(). nRtnSts=-100",
                                     u"*** CPrivacyStringScan::StringScan() - Failed to vxcf_scan(). nRtnSts=-100"}));
}

// VXLOG_SCOPE writes an Enter and a Leave line around each call, and nothing else is logged on
// success.
TYPED_TEST(StringScanTest, TracesEachOperation) {
    vxcf::KeyTable* table = nullptr;
    this->scan.CreateKeyTable(&table);
    this->scan.FreeKeyTable(table);
    EXPECT_EQ(this->recorder.Messages(),
              (std::vector<std::u16string>{
                  u"[Enter] CPrivacyStringScan::CreateKeyTable()", u"[Leave] CPrivacyStringScan::CreateKeyTable()",
                  u"[Enter] CPrivacyStringScan::FreeKeyTable()", u"[Leave] CPrivacyStringScan::FreeKeyTable()"}));
}

TEST(StringScanCodes, EngineCodesMapToResultCodes) {
    // Engine code 1 maps to kSuccess. 0 and every code outside the known set map to
    // kInvalidArgument.
    const std::pair<int, int32_t> kCases[] = {{1, Result::kSuccess},
                                              {-100, Result::kOutOfMemory},
                                              {-101, Result::kInternalFailure},
                                              {-102, Result::kInvalidArgument},
                                              {-103, Result::kInvalidArgument},
                                              {0, Result::kInvalidArgument},
                                              {-1, Result::kInvalidArgument},
                                              {7, Result::kInvalidArgument}};
    for (const auto& [code, expected] : kCases) EXPECT_EQ(CPrivacyStringScan::MapEngineCode(code), expected) << code;
}

// The candidate pool's life: it is process-wide, so these run on the reference engine, the
// one that takes candidates.
class CandidatePoolTest : public ::testing::Test {
protected:
    // The pool is shared by the whole process, so Terminate first empties anything an earlier test
    // left. Unlike the typed fixture, SetUp does not initialise it here.
    void SetUp() override {
        ASSERT_TRUE(vxtest::LogRecorder::OpenLog(0xFFFFFFFF));
        scan.Terminate();
    }
    void TearDown() override {
        vxcf::testing::FailAllocationsAfter(-1);
        scan.Terminate();
        vxtest::LogRecorder::CloseLog();
    }
    // Returns the pool's block count and its free-candidate count.
    static std::pair<size_t, size_t> Pool() {
        const auto s = vxcf::pool::GetStats();
        return {s.blocks, s.freeCandidates};
    }
    CPrivacyStringScan scan{vxcf::ReferenceEngine()};
    vxtest::LogRecorder recorder;
};

TEST_F(CandidatePoolTest, LifeCycle) {
    // Each block adds 100 free candidates: one Initialize gives {1, 100}, a second {2, 200}, and a
    // single Terminate frees every block.
    EXPECT_EQ(Pool(), std::make_pair(size_t{0}, size_t{0}));
    EXPECT_EQ(scan.Initialize(), Result::kSuccess);
    EXPECT_EQ(Pool(), std::make_pair(size_t{1}, size_t{100}));
    EXPECT_EQ(scan.Initialize(), Result::kSuccess) << "a second start without a stop is tolerated";
    EXPECT_EQ(Pool(), std::make_pair(size_t{2}, size_t{200}));
    scan.Terminate();
    EXPECT_EQ(Pool(), std::make_pair(size_t{0}, size_t{0}));
    scan.Terminate();  // a stop of a stopped engine
    EXPECT_EQ(Pool(), std::make_pair(size_t{0}, size_t{0}));
    EXPECT_EQ(scan.Initialize(), Result::kSuccess) << "a new pool after a stop";
    EXPECT_EQ(Pool(), std::make_pair(size_t{1}, size_t{100}));

    // And it works: a scan after the restart.
    scantest::Table table(vxcf::ReferenceEngine());
    table.Add(1, "abcde");
    EXPECT_EQ(table.Scan("xabcde"), (std::vector<Record>{{1, 4, 5}}));
    EXPECT_TRUE(FailureLines(recorder).empty());
}

TEST_F(CandidatePoolTest, InitializeFailsWhenTheFirstBlockCannotBeHad) {
    // The first allocation, the pool's block, fails. Initialize logs -100, returns kOutOfMemory
    // and leaves the pool empty, and a later Initialize still works.
    vxcf::testing::FailAllocationsAfter(0);
    EXPECT_EQ(scan.Initialize(), Result::kOutOfMemory);
    vxcf::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(
        FailureLines(recorder),
        (std::vector<std::u16string>{u"*** CPrivacyStringScan::Initialize() - Failed to lpFuncInit(). nRtnSts=-100"}));
    EXPECT_EQ(Pool(), std::make_pair(size_t{0}, size_t{0}));
    EXPECT_EQ(scan.Initialize(), Result::kSuccess) << "a later start succeeds";
    EXPECT_EQ(Pool(), std::make_pair(size_t{1}, size_t{100}));
}

TEST_F(CandidatePoolTest, GrowsInBlocksAndGetsEveryCandidateBack) {
    ASSERT_EQ(scan.Initialize(), Result::kSuccess);
    // 150 keys that share their first gram open 150 candidates in one window.
    vxcf::KeyTable* table = nullptr;
    ASSERT_EQ(scan.CreateKeyTable(&table), Result::kSuccess);
    // Keys gram1000 to gram1149 are all 8 bytes and share their first 4 bytes, "gram". One window
    // therefore opens 150 candidates, more than one block's 100.
    for (uint32_t i = 0; i < 150; ++i) {
        const std::string key = "gram" + std::to_string(1000 + i);
        ASSERT_EQ(scan.AddKey(table, i, Bytes(key), uint32_t(key.size())), Result::kSuccess);
    }
    // The text ends while every candidate is still open, and again after a full match.
    for (const std::string text : {"..gram10", "gram1149"}) {
        SCOPED_TRACE(text);
        vxcf::Result* result = nullptr;
        ASSERT_EQ(scan.StringScan(table, nullptr, Bytes(text), uint32_t(text.size()), &result), Result::kSuccess);
        EXPECT_EQ(Pool(), std::make_pair(size_t{2}, size_t{200})) << "grown by one block, all candidates returned";
        scan.FreeResult(result);
    }

    // A failed growth stops the scan with the out-of-memory code and loses no candidate.
    scan.Terminate();
    ASSERT_EQ(scan.Initialize(), Result::kSuccess);
    vxcf::Result* result = nullptr;
    // One allocation, the result, succeeds and the next one fails. The scan returns kOutOfMemory,
    // and the pool stays at one block with all 100 candidates back.
    vxcf::testing::FailAllocationsAfter(1);  // the result only
    EXPECT_EQ(scan.StringScan(table, nullptr, Bytes("gram1000"), 8, &result), Result::kOutOfMemory);
    vxcf::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(Pool(), std::make_pair(size_t{1}, size_t{100}));
    scan.FreeResult(result);
    scan.FreeKeyTable(table);
}

}  // namespace
