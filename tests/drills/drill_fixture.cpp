/*
 * Test fixture that drives the module the way a host does. SetUp attaches the module and creates
 * the provider, then clears the recorder so only the test's own trace lines are seen; TearDown
 * stops a running provider, frees it, then detaches and closes the log. The helpers pass zero for
 * every unused provider argument. Send takes ownership of the record and copies its output out
 * before freeing it. Failures filters the recorded lines, StoredItems reads the store directly,
 * and FormValue percent-encodes form text.
 */
#include "tests/drills/drill_fixture.h"

#include <cctype>

#include "common/pal/win32api.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

namespace drills {

using namespace SrvFrwk;

namespace {
const ULONG kZero = 0;
const ULONG kMessageType = 4;
}  // namespace

void Drill::SetUp() {
    ASSERT_TRUE(env.Ready());
    // Attach reads the log settings from the registry and keeps the recorder already open.
    engine_test::SetLogSettings(0x100);
    ASSERT_TRUE(vxtest::LogRecorder::OpenLog(0x100));
    ASSERT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    ASSERT_EQ(SfPv_CreateProvider(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    // Lines written during attach and provider creation are dropped so Failures only reports what
    // the test caused.
    recorder.Clear();
}

void Drill::TearDown() {
    // provider stays null if SetUp failed before creating it; detach and log close run either way.
    if (provider) {
        if (State() != 0) Stop();
        EXPECT_EQ(SfPv_FreeProvider(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
    }
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    vxtest::LogRecorder::CloseLog();
}

HRESULT Drill::Start() { return provider->StartService(kZero, kZero, nullptr); }
HRESULT Drill::Stop() { return provider->StopService(kZero, kZero, nullptr); }

ULONG Drill::State() {
    // Preset so a failed query returns 99 rather than an uninitialised value; the call's own
    // result is ignored.
    ULONG state = 99;
    provider->QueryServiceState(&state, kZero, kZero, nullptr);
    return state;
}

HRESULT Drill::Store(const std::vector<Item>& _items, bool _bEnable) {
    DataTypes::PdpStoreData record;
    record.m_bEnable = _bEnable;
    for (const auto& item : _items) record.m_vItems.push_back({item.name, item.text});
    return provider->StoreValue(&GUID_PrivacyDataProtectionProvider, kZero, kZero, kZero, &record, kZero, kZero, kZero,
                                nullptr, nullptr, nullptr);
}

Verdict Drill::Send(DataTypes::SendMessageContent* _pRecord) {
    // The record must be heap-allocated and not used by the caller afterwards; it is freed on
    // every return path.
    std::unique_ptr<DataTypes::SendMessageContent> record(_pRecord);
    Verdict verdict;
    verdict.result = provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessageType, kZero, kZero,
                                           record.get(), kZero, kZero, kZero, nullptr, nullptr, nullptr);
    // The output fields are copied only when the provider attached an output; otherwise hasOutput
    // stays false, pdpResult 0 and names empty.
    if (record && record->m_pPdpOutput) {
        verdict.hasOutput = true;
        verdict.pdpResult = record->m_pPdpOutput->m_ulResult;
        verdict.names = record->m_pPdpOutput->m_vItemNames;
    }
    return verdict;
}

Verdict Drill::PostForm(const std::u16string& _text) {
    // Content-Length is the body's byte count: text u"a b" gives "comment=a%20b&send=1", 20 bytes.
    const std::string body = "comment=" + FormValue(_text) + "&send=1";
    return Send(engine_test::NewSendMessage(
        DataTypes::kTrafficHttpRequest,
        engine_test::NewHttpScanData({"POST /comment HTTP/1.1",
                                      {"Host: blog.example", "Content-Type: application/x-www-form-urlencoded",
                                       "Content-Length: " + std::to_string(body.size())},
                                      "http://blog.example/comment",
                                      body})));
}

std::vector<std::u16string> Drill::Failures() const {
    std::vector<std::u16string> lines;
    // A failure line is any line starting with "***".
    for (const auto& line : recorder.Messages())
        if (line.rfind(u"***", 0) == 0) lines.push_back(line);
    return lines;
}

bool Drill::AnyFailureContains(const std::u16string& _part) const {
    for (const auto& line : Failures())
        if (line.find(_part) != std::u16string::npos) return true;
    return false;
}

std::vector<Item> Drill::StoredItems(int32_t* _pResult) {
    CPrivacyGlobalData data;
    // The read result goes out through the optional pointer; the items are returned whatever it
    // was.
    const int32_t result = data.ReadConfigViewData();
    if (_pResult) *_pResult = result;
    std::vector<Item> items;
    for (const auto& view : data.m_vViewData) items.push_back({view.m_szItemName, view.m_szPrivacyData});
    return items;
}

std::string FormValue(const std::u16string& _text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works on the UTF-8 bytes as unsigned values, so a byte like 0xC3 encodes as "%C3", and "é"
    // becomes "%C3%A9"; a space becomes "%20".
    for (unsigned char c : pal::ToUtf8(_text)) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace drills
