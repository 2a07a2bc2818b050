// Match evaluation and the blocking response of the engine, on generations built in the test
// and on the real registry settings of the block page.
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

#include <gtest/gtest.h>

#include <memory>

#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

using namespace SrvFrwk;
using DataTypes::PdpOutput;

namespace {

// Items 0 ("Phone"), 1 ("Name") and 40 ("Card"); keywords 0 and 1 belong to item 1, keyword 2
// to item 0, keyword 3 to item 40.
CPrivacyGlobalData MakeGeneration() {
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
    explicit MatchList(std::vector<uint32_t> ids) : nodes(ids.size()) {
        for (size_t i = 0; i < ids.size(); ++i) {
            nodes[i].dwKeyId = ids[i];
            nodes[i].pNext = i + 1 < ids.size() ? &nodes[i + 1] : nullptr;
        }
    }
    const vxcf::Match* Head() const { return nodes.empty() ? nullptr : nodes.data(); }
    std::vector<vxcf::Match> nodes;
};

class BuildOutputTest : public vxtest::ProductSettingsTest {};

TEST_F(BuildOutputTest, MatchesBecomeNamesUnlessExcluded) {
    const struct Case {
        const char* name;
        LONG eTrafficType;
        std::string aszUrl;
        std::vector<std::string> vExclusions;
        std::vector<uint32_t> vIds;
        int32_t result;
        ULONG ulResult;
        std::vector<std::u16string> vNames;
        DWORD dwMask = 0xFFFFFFFF;  // items the exclusions cover
    } kCases[] = {
        {"two_keywords_of_one_item", 3, "http://shop.example/", {}, {1, 0}, 0, 1, {u"Name"}},
        {"names_in_lookup_order", 3, "http://shop.example/", {}, {2, 1, 0}, 0, 1, {u"Name", u"Phone"}},
        {"excluded_url_allows", 3, "http://safe.example/form?q=1", {"http://safe.example/*"}, {2}, 0, 0, {}},
        {"one_of_two_excluded", 3, "http://safe.example/form", {"http://safe.example/*"}, {2, 0}, 0, 1, {u"Name"}, 0x1},
        // The result is that of the last test made: the excluded item 0 is looked up last.
        {"excluded_and_untestable", 3, "http://safe.example/form", {"http://safe.example/*"}, {2, 3}, 0, 1, {u"Card"}},
        {"untestable_tested_last",
         3,
         "http://safe.example/form",
         {"http://safe.example/*"},
         {3, 2},
         Result::kInvalidArgument,
         1,
         {u"Card"}},
        {"item_above_31_blocks_with_refusal",
         3,
         "http://shop.example/",
         {},
         {3},
         Result::kInvalidArgument,
         1,
         {u"Card"}},
        {"im_ignores_exclusions", 4, "", {"http://safe.example/*"}, {2}, 0, 1, {u"Phone"}},
        {"unknown_key_id", 3, "http://shop.example/", {}, {77}, 0, 0, {}},
    };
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
    ASSERT_EQ(cData.SetExclusionUrl("*", 0xFFFFFFFF), 0);
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(engine_test::NewSendMessage(3, nullptr));
    PdpOutput cOutput;
    CPrivacyDataProtection cEngine;
    const MatchList matches({2});
    EXPECT_EQ(CPrivacyDataProtection::BuildOutput(cData, pRecord.get(), matches.Head(), &cOutput), 0);
    EXPECT_EQ(cOutput.m_vItemNames, std::vector<std::u16string>{u"Phone"});
    const auto failures = Failures();
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(), [](const auto& f) { return f.first == u"!!!"; }), 1);
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        vxtest::Error(u"*** CPrivacyDataProtection::BuildOutput() - pHttpScanData was invalid.")),
              failures.end());
}

TEST_F(BuildOutputTest, RefusedExclusionTestLogsTheUrlWithoutItsQuery) {
    CPrivacyGlobalData cData = MakeGeneration();
    std::unique_ptr<DataTypes::SendMessageContent> pRecord(engine_test::NewSendMessage(
        3, engine_test::NewHttpScanData({"GET / HTTP/1.1", {}, "http://a.example/p?card=4111"})));
    PdpOutput cOutput;
    CPrivacyDataProtection cEngine;
    const MatchList matches({3});
    EXPECT_EQ(CPrivacyDataProtection::BuildOutput(cData, pRecord.get(), matches.Head(), &cOutput),
              Result::kInvalidArgument);
    const auto failures = Failures();
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        vxtest::Error(u"*** CPrivacyDataProtection::BuildOutput() - "
                                      u"_rPrivacyGlobalData.CheckException() failed. [0x80040204][0x00000028]"
                                      u"[http://a.example/p]")),
              failures.end());
}

}  // namespace
