// Match evaluation and the blocking response of the engine, on generations built in the test
// and on the real registry settings of the block page.
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"
#include "framework/service/layer/providers/orvexdal/scanner/VxcfEngine.h"

using namespace SrvFrwk;
using DataTypes::PdpOutput;

namespace {

// Items 0 ("Phone"), 1 ("Name") and 40 ("Card"); keywords 0 and 1 belong to item 1, keyword 2
// to item 0, keyword 3 to item 40.
CPrivacyGlobalData MakeGeneration() {
    // No key table and no scanner: BuildOutput gets match ids directly, so only the item, keyword
    // and exclusion vectors matter.
    CPrivacyGlobalData cData;
    for (auto [dwIndex, szName] : {std::pair<DWORD, std::u16string>{0, u"Phone"}, {1, u"Name"}, {40, u"Card"}}) {
        CPrivacyViewData cItem;
        cItem.m_dwItemIndex = dwIndex;
        cItem.m_dwScanTarget = 1;
        cItem.m_szItemName = szName;
        cData.m_vViewData.push_back(cItem);
    }
    const DWORD kOwners[] = {1, 1, 0, 40};
    for (DWORD d = 0; d < 4; ++d) {
        CPrivacySearchData cKeyword;
        cKeyword.m_dwDataIndex = d;
        cKeyword.m_dwItemIndex = kOwners[d];
        cKeyword.m_dwCharSet = 2;
        cData.m_vSearchData.push_back(cKeyword);
    }
    return cData;
}

// The scanner's match list for the given key ids, newest first as the scanner gives it.
struct MatchList {
    // The links point into nodes, so the list holds only while this object lives; nodes is sized
    // here and never resized.
    explicit MatchList(std::vector<uint32_t> ids) : nodes(ids.size()) {
        for (size_t i = 0; i < ids.size(); ++i) {
            nodes[i].dwKeyId = ids[i];
            nodes[i].pNext = i + 1 < ids.size() ? &nodes[i + 1] : nullptr;
        }
    }
    // An empty id list gives a null head, which BuildOutput answers with 0 and no result set.
    const vxcf::Match* Head() const { return nodes.empty() ? nullptr : nodes.data(); }
    std::vector<vxcf::Match> nodes;
};

class BuildOutputTest : public vxtest::ProductSettingsTest {};

TEST_F(BuildOutputTest, MatchesBecomeNamesUnlessExcluded) {
    const struct Case {
        const char* name;
        // 3 gets HTTP scan data with aszUrl as its URL. Any other type gets IM data, for which
        // BuildOutput tests no exclusion: im_ignores_exclusions blocks Phone despite an exclusion.
        LONG eTrafficType;
        std::string aszUrl;
        // Added with dwMask straight into the generation, not through AddExceptionUrl, so each
        // case picks its own mask.
        std::vector<std::string> vExclusions;
        // Matched key ids, newest first. In names_in_lookup_order keys 2, 1, 0 find Phone and
        // Name, yet the names come out Name then Phone: the order is FindViewData's, not the match
        // list's.
        std::vector<uint32_t> vIds;
        // BuildOutput's return, 0 in every case: the last exclusion test's or lookup's code, or
        // the early success of unknown_key_id.
        int32_t result;
        // 1 when a name is listed, 0 otherwise; unknown_key_id returns before the result is set,
        // so its 0 is the output's default.
        ULONG ulResult;
        std::vector<std::u16string> vNames;
        // 0xFFFFFFFF reaches item indexes 0 to 31. In item_40_outside_a_32_bit_mask keys 3 and 2
        // find Card and Phone: Phone is exempt, while Card, item 40, still blocks. In
        // one_of_two_excluded 0x1 exempts item 0 alone, so Name blocks.
        SrvFrwk::Provider::ItemIndexMask dwMask = 0xFFFFFFFF;  // items the exclusions cover
    } kCases[] = {
        {"two_keywords_of_one_item", 3, "http://shop.example/", {}, {1, 0}, 0, 1, {u"Name"}},
        {"names_in_lookup_order", 3, "http://shop.example/", {}, {2, 1, 0}, 0, 1, {u"Name", u"Phone"}},
        {"excluded_url_allows", 3, "http://safe.example/form?q=1", {"http://safe.example/*"}, {2}, 0, 0, {}},
        {"one_of_two_excluded", 3, "http://safe.example/form", {"http://safe.example/*"}, {2, 0}, 0, 1, {u"Name"}, 0x1},
        // Every exempt site covers every item, the 41st as the first.
        {"item_40_excluded_like_the_first",
         3,
         "http://safe.example/form",
         {"http://safe.example/*"},
         {2, 3},
         0,
         0,
         {},
         SrvFrwk::Provider::ItemIndexMask().set()},
        {"item_40_outside_a_32_bit_mask",
         3,
         "http://safe.example/form",
         {"http://safe.example/*"},
         {3, 2},
         0,
         1,
         {u"Card"}},
        {"item_40_on_another_site_blocks",
         3,
         "http://shop.example/",
         {"http://safe.example/*"},
         {3},
         0,
         1,
         {u"Card"},
         SrvFrwk::Provider::ItemIndexMask().set()},
        {"im_ignores_exclusions", 4, "", {"http://safe.example/*"}, {2}, 0, 1, {u"Phone"}},
        {"unknown_key_id", 3, "http://shop.example/", {}, {77}, 0, 0, {}},
    };
    // A fresh generation per case, so the exclusions of one case never reach the next.
    for (const Case& c : kCases) {
        CPrivacyGlobalData cData = MakeGeneration();
        for (const auto& aszExclusion : c.vExclusions) ASSERT_EQ(cData.SetExclusionUrl(aszExclusion, c.dwMask), 0);
        DataTypes::IValueData* pScanData =
            c.eTrafficType == 3
                ? static_cast<DataTypes::IValueData*>(engine_test::NewHttpScanData({"GET / HTTP/1.1", {}, c.aszUrl}))
                : engine_test::NewImScanData({u"x"});
        std::unique_ptr<DataTypes::SendMessageContent> pRecord(engine_test::NewSendMessage(c.eTrafficType, pScanData));
        PdpOutput cOutput;
        const MatchList matches(c.vIds);
        EXPECT_EQ(CPrivacyDataProtection::BuildOutput(cData, pRecord.get(), matches.Head(), &cOutput), c.result)
            << c.name;
        EXPECT_EQ(cOutput.m_ulResult, c.ulResult) << c.name;
        EXPECT_EQ(cOutput.m_vItemNames, c.vNames) << c.name;
    }
}

TEST_F(BuildOutputTest, HttpRecordWithoutScanDataBlocks) {
    CPrivacyGlobalData cData = MakeGeneration();
    // Even this exclusion cannot save Phone: with no scan data BuildOutput runs no exclusion test.
    ASSERT_EQ(cData.SetExclusionUrl("*", 0xFFFFFFFF), 0);
    // HTTP traffic with null scan data, so the dynamic_cast in BuildOutput yields null.
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(engine_test::NewSendMessage(3, nullptr));
    PdpOutput cOutput;
    CPrivacyDataProtection cEngine;
    const MatchList matches({2});
    // 0 is FindViewData's code, as no exclusion test ran to replace it.
    EXPECT_EQ(CPrivacyDataProtection::BuildOutput(cData, pRecord.get(), matches.Head(), &cOutput), 0);
    EXPECT_EQ(cOutput.m_vItemNames, std::vector<std::u16string>{u"Phone"});
    const auto failures = Failures();
    // Exactly one entry tagged "!!!": the missing scan data is logged once and nothing else fails.
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(), [](const auto& f) { return f.first == u"!!!"; }), 1);
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        vxtest::Error(u"*** CPrivacyDataProtection::BuildOutput() - pHttpScanData was invalid.")),
              failures.end());
}

TEST_F(BuildOutputTest, RefusedExclusionTestLogsTheUrlWithoutItsQuery) {
    CPrivacyGlobalData cData = MakeGeneration();
    // An index no configuration holds: the exclusion test refuses it, and the item blocks.
    cData.m_vViewData[2].m_dwItemIndex = 100;
    // The keyword moves with its item, so key 3 still leads to it.
    cData.m_vSearchData[3].m_dwItemIndex = 100;
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(engine_test::NewSendMessage(
        3, engine_test::NewHttpScanData({"GET / HTTP/1.1", {}, "http://a.example/p?card=4111"})));
    PdpOutput cOutput;
    CPrivacyDataProtection cEngine;
    const MatchList matches({3});
    // The refusal is returned because CheckException is the last call made.
    EXPECT_EQ(CPrivacyDataProtection::BuildOutput(cData, pRecord.get(), matches.Head(), &cOutput),
              Result::kInvalidArgument);
    const auto failures = Failures();
    // The log holds the URL up to its path, with "?card=4111" left out by WithoutQuery, and item
    // index 100 as 0x00000064.
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        vxtest::Error(u"*** CPrivacyDataProtection::BuildOutput() - "
                                      u"_rPrivacyGlobalData.CheckException() failed. [0x80040204][0x00000064]"
                                      u"[http://a.example/p]")),
              failures.end());
}

// The engine's life on real threads, against the real registry store and utility library.
std::atomic<int> g_nGenerationsDestroyed{0};
// The deleter given to each engine: it counts generations destroyed, and SetUp resets the count.
void CountGeneration(CPrivacyGlobalData*) { ++g_nGenerationsDestroyed; }

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.Ready());
        g_nGenerationsDestroyed = 0;
    }
    // Each pair names an item and the text that blocks it, as the scans below show:
    // "alpha-private" blocks Alpha.
    static std::unique_ptr<DataTypes::PdpStoreData> Items(std::vector<DataTypes::PdpStoreItem> items) {
        auto pStore = std::make_unique<DataTypes::PdpStoreData>();
        pStore->m_vItems = std::move(items);
        return pStore;
    }
    engine_test::Environment env{"engine"};
    // Declared after env, so the engine is destroyed first.
    CPrivacyDataProtection engine{&CountGeneration};
};

TEST_F(EngineTest, ScansSeeOneWholeGenerationWhileStoreValuesPublish) {
    // The start publishes generation one, and alpha below becomes generation two.
    ASSERT_EQ(engine.Initialize(), 0);
    // Generation A knows only "alpha", B only "bravo": a scan of a text holding both names
    // exactly one item of one generation.
    const auto alpha = Items({{u"Alpha", u"alpha-private"}, {u"Spare", u"spare-private-a"}});
    const auto bravo = Items({{u"Bravo", u"bravo-private"}});
    ASSERT_EQ(engine.StoreValue(alpha.get()), 0);

    std::atomic<bool> bStop{false};
    std::atomic<int> nScans{0}, nWrong{0};
    std::vector<std::thread> scanners;
    // Three scanners loop until bStop, each on a fresh IM record of traffic type 4.
    for (int t = 0; t < 3; ++t) {
        scanners.emplace_back([&] {
            while (!bStop) {
                std::unique_ptr<DataTypes::SendMessageContent> pRecord(
                    engine_test::NewSendMessage(4, engine_test::NewImScanData({u"alpha-private bravo-private"})));
                const int32_t hResult = engine.Scan(pRecord.get());
                const auto* pOutput = pRecord->m_pPdpOutput;
                // A scan seeing parts of two generations, or none, would list two names or none
                // and count as wrong.
                const bool bWhole = hResult == Result::kBlockedImKind4 && pOutput &&
                                    pOutput->m_vItemNames.size() == 1 &&
                                    (pOutput->m_vItemNames[0] == u"Alpha" || pOutput->m_vItemNames[0] == u"Bravo");
                if (!bWhole) ++nWrong;
                ++nScans;
            }
        });
    }
    constexpr int kPublications = 20;
    // Even n publishes bravo and odd n alpha, so the first differs from the alpha already
    // published and each publish changes the items.
    for (int n = 0; n < kPublications; ++n) {
        ASSERT_EQ(engine.StoreValue(n % 2 ? alpha.get() : bravo.get()), 0);
        const int nTarget = nScans + 3;  // let scans run on this generation before the next
        while (nScans < nTarget) std::this_thread::yield();
    }
    bStop = true;
    for (auto& scanner : scanners) scanner.join();
    EXPECT_EQ(nWrong, 0);
    EXPECT_EQ(engine.GetGenerationCount(), 1u) << "older generations go with their last scan";
    // Twenty-two generations were made: the start's, alpha's and twenty more. All but the newest
    // went with their last scan: 21.
    EXPECT_EQ(g_nGenerationsDestroyed, kPublications + 1);
    EXPECT_EQ(engine.Terminate(), 0);
    // Terminate destroys the newest: 22.
    EXPECT_EQ(g_nGenerationsDestroyed, kPublications + 2);
    EXPECT_EQ(engine.Terminate(), Result::kInternalFailure) << "nothing left to stop";
}

TEST_F(EngineTest, AFailedStoreValueLeavesTheGenerationsAsTheyWere) {
    ASSERT_EQ(engine.Initialize(), 0);
    const auto first = Items({{u"Name", u"Emily Johnson"}});
    ASSERT_EQ(engine.StoreValue(first.get()), 0);
    // Makes the exemption fetch fail, so StoreValue fails in AddExceptionUrl after writing its
    // items and publishes nothing.
    ASSERT_TRUE(engine_test::Environment::BreakExemptSites());
    const auto second = Items({{u"Phone", u"555-1234"}});
    EXPECT_LT(engine.StoreValue(second.get()), 0) << "the exempt sites cannot be fetched";
    // The start's generation went when the first items were published, as no scan held it.
    EXPECT_EQ(engine.GetGenerationCount(), 1u);
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(
        engine_test::NewSendMessage(7, engine_test::NewImScanData({u"Emily Johnson 555-1234"})));
    // Traffic type 7 answers kBlockedImKind7; 555-1234 is not found, as its items were never
    // published.
    EXPECT_EQ(engine.Scan(pRecord.get()), Result::kBlockedImKind7);
    ASSERT_NE(pRecord->m_pPdpOutput, nullptr);
    EXPECT_EQ(pRecord->m_pPdpOutput->m_vItemNames, std::vector<std::u16string>{u"Name"}) << "still the first items";
    EXPECT_EQ(engine.Terminate(), 0);
}

// An engine that takes its exclusion URLs from the test instead of the web access control list.
class EngineWithExclusions : public CPrivacyDataProtection {
public:
    explicit EngineWithExclusions(std::vector<std::string> _vUrls)
        : CPrivacyDataProtection(&CountGeneration), vUrls(std::move(_vUrls)) {}
    std::vector<std::string> vUrls;

protected:
    // Hands out the test's URLs with success, so AddExceptionUrl tries each one.
    int32_t QueryExclusionUrls(std::vector<std::string>& _vUrls) override {
        _vUrls = vUrls;
        return 0;
    }
};

TEST_F(EngineTest, ARefusedExclusionFailsTheOperationWhileTheOthersAreAdded) {
    // The empty URL is refused; a later exclusion that is added must not hide the refusal.
    const std::vector<std::string> kUrls = {"http://a.example/*", "", "http://b.example/*"};
    EngineWithExclusions cEngine(kUrls);
    CPrivacyGlobalData cData;
    EXPECT_EQ(cEngine.AddExceptionUrl(cData), Result::kInvalidArgument);
    std::vector<std::string> vAdded;
    for (const auto& cExclusion : cData.m_vExclusionUrl) {
        vAdded.push_back(cExclusion.m_aszUrl);
        EXPECT_TRUE(cExclusion.m_cItemIndexMask.all()) << cExclusion.m_aszUrl << " covers every item";
    }
    EXPECT_EQ(vAdded, (std::vector<std::string>{"http://a.example/*", "http://b.example/*"}));

    // The same refusal fails the start in AddExceptionUrl, before Publish.
    EXPECT_EQ(cEngine.Initialize(), Result::kInvalidArgument);
    EXPECT_EQ(cEngine.GetGenerationCount(), 0u) << "a failed start publishes nothing";

    cEngine.vUrls = {"http://a.example/*"};
    // Succeeds once the refused URL is gone.
    ASSERT_EQ(cEngine.Initialize(), 0);
    const auto first = Items({{u"Name", u"Emily Johnson"}});
    ASSERT_EQ(cEngine.StoreValue(first.get()), 0);
    cEngine.vUrls = kUrls;
    const auto second = Items({{u"Phone", u"555-1234"}});
    // The refusal fails the store before its publish, and the first items stay the newest.
    EXPECT_EQ(cEngine.StoreValue(second.get()), Result::kInvalidArgument);
    EXPECT_EQ(cEngine.GetGenerationCount(), 1u);
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(
        engine_test::NewSendMessage(7, engine_test::NewImScanData({u"Emily Johnson 555-1234"})));
    EXPECT_EQ(cEngine.Scan(pRecord.get()), Result::kBlockedImKind7);
    ASSERT_NE(pRecord->m_pPdpOutput, nullptr);
    EXPECT_EQ(pRecord->m_pPdpOutput->m_vItemNames, std::vector<std::u16string>{u"Name"}) << "still the first items";
    EXPECT_EQ(cEngine.Terminate(), 0);
}

// A publish whose key table cannot be built still becomes the newest generation: scans on it
// fail (the host refuses the traffic) rather than answer Allow, until a good publish follows.
TEST_F(EngineTest, APublishWhoseKeyTableFailsStaysNewestAndItsScansFail) {
    ASSERT_EQ(engine.Initialize(), 0);
    const auto first = Items({{u"Name", u"Emily Johnson"}});
    ASSERT_EQ(engine.StoreValue(first.get()), 0);
    const auto second = Items({{u"Phone", u"555-1234"}});
    const auto scan = [&] {
        std::unique_ptr<DataTypes::SendMessageContent> pRecord(
            engine_test::NewSendMessage(7, engine_test::NewImScanData({u"Emily Johnson 555-1234"})));
        const int32_t hResult = engine.Scan(pRecord.get());
        const PdpOutput* pOutput = pRecord->m_pPdpOutput;
        return std::make_pair(hResult, pOutput ? pOutput->m_vItemNames : std::vector<std::u16string>{});
    };
    // The table cannot be created; it is created but its first key, or its second, cannot be
    // added (a table with some keys would let the others through).
    const int faults[] = {0, 1, 2};
    for (const int fault : faults) {
        SCOPED_TRACE("allocations before the failure: " + std::to_string(fault));
        // Lets fault allocations succeed and fails the rest, breaking the key table build at the
        // step the comment above names.
        vxcf::testing::FailAllocationsAfter(fault);
        const int32_t hStored = engine.StoreValue(second.get());
        // Turned off right after the store, so the scans and good publishes below allocate
        // normally.
        vxcf::testing::FailAllocationsAfter(-1);
        // The failed table's code comes back from StoreValue, yet Publish stored the generation.
        EXPECT_EQ(hStored, Result::kOutOfMemory);
        // One: the failed generation is newest, and the previous one went, as no scan held it.
        EXPECT_EQ(engine.GetGenerationCount(), 1u);
        // The failed generation answers kInternalFailure with no names; the previous one no longer
        // serves scans.
        EXPECT_EQ(scan(), std::make_pair(Result::kInternalFailure, std::vector<std::u16string>{}));

        ASSERT_EQ(engine.StoreValue(second.get()), 0);
        EXPECT_EQ(scan(), std::make_pair(Result::kBlockedImKind7, std::vector<std::u16string>{u"Phone"}));
        // Back to the first items, so each fault starts from the same generation.
        ASSERT_EQ(engine.StoreValue(first.get()), 0);
    }
    EXPECT_EQ(engine.Terminate(), 0);
    // The start's and the first store's, then three per fault: the failed one and two good ones.
    EXPECT_EQ(g_nGenerationsDestroyed, 2 + 3 * static_cast<int>(std::size(faults)))
        << "every generation, the failed ones included, is destroyed once";
}

// A request body the host still has to read in: the scan holds its generation meanwhile.
class HeldBody : public DataTypes::HttpByteArrayData {
public:
    // The body's bytes are the text scanned; only reading them in is held.
    explicit HeldBody(std::string body) : HttpByteArrayData({body.begin(), body.end()}) {}
    // Called by the scan while extracting: it marks reading, wakes WaitUntilReading, then blocks
    // until Release, with the scan holding its generation reference all the while.
    bool ConvertToMemory(DWORD*) override {
        std::unique_lock<std::mutex> lock(mutex);
        reading = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return true;
    }
    void WaitUntilReading() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return reading; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // mutex guards reading and released; changed signals each change of them.
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool released = false;
};

TEST_F(EngineTest, StopWaitsForTheRunningScanOnly) {
    ASSERT_EQ(engine.Initialize(), 0);
    const auto items = Items({{u"Name", u"Emily Johnson"}});
    ASSERT_EQ(engine.StoreValue(items.get()), 0);

    // A POST whose held body carries "Emily Johnson", the first items' text.
    auto* pHttp = engine_test::NewHttpScanData({"POST /f HTTP/1.1", {"Host: shop.example"}, "http://shop.example/f"});
    auto* pBody = new HeldBody("Emily Johnson");
    pHttp->SetPayload(DataTypes::kPayloadBody, pBody);
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(engine_test::NewSendMessage(3, pHttp));
    std::atomic<int32_t> hScan{1};
    std::thread scan([&] { hScan = engine.Scan(pRecord.get()); });
    // From here the scan is inside extraction, holding the generation.
    pBody->WaitUntilReading();

    std::atomic<bool> bStopped{false};
    std::atomic<int32_t> hStop{1};
    std::thread stop([&] {
        hStop = engine.Terminate();
        bStopped = true;
    });
    // 100 ms is well under the 5000 ms poll period; a stop still running then is waiting for the
    // scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bStopped) << "the stop must wait for the scan";
    // Terminate has not dropped the generation the scan holds.
    EXPECT_EQ(engine.GetGenerationCount(), 1u) << "the scan's generation is still there";
    pBody->Release();
    scan.join();
    stop.join();  // ends with the scan's release, not at the next poll
    // The body's name blocks the HTTP request, though the stop began meanwhile.
    EXPECT_EQ(hScan, Result::kBlockedHttp);
    EXPECT_EQ(hStop, 0);
    EXPECT_EQ(engine.GetGenerationCount(), 0u);
    // The start's generation, gone when the items were published, and the items' one, gone with
    // the stop.
    EXPECT_EQ(g_nGenerationsDestroyed, 2);
}

}  // namespace
