// Whole send-message records against a fixed configuration, through the exported interface of
// the module: no crash, no leak, and once every answer is given the engine holds one
// configuration generation again.
//
// Input: byte 0 picks the traffic type (3 HTTP, 4 and 7 instant messages, 5 other), byte 1 the
// Content-Type header added (none, the form type exactly, with a charset, text/plain); the
// rest is split at 0x1F into the request line, the header lines ("\n" between them), the URL,
// and the body (absent when the field is missing). For instant messages the body's lines,
// read as UTF-8, are the messages.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pal/win32api.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"
#include "framework/service/layer/providers/orvexdal/ServiceManager.h"

using namespace SrvFrwk;

namespace {

const ULONG kZero = 0;
const ULONG kMessage = 4;

using engine_test::NullManager;

Interface::IEnforceProvider* g_pProvider = nullptr;

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static engine_test::Environment env("fuzz");  // lives as long as the process
    static NullManager manager;
    if (!env.Ready() || !engine_test::Environment::SetExemptSites({u"http://safe.example/*"})) std::abort();
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    if (SfPv_CreateProvider(&g_pProvider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr) != 0 ||
        g_pProvider->StartService(kZero, kZero, nullptr) != 0)
        std::abort();
    DataTypes::PdpStoreData store;
    store.m_vItems = {{u"Name", u"Emily Johnson"}, {u"Phone", u"555-1234"}, {u"\u8EAB\u4EFD", u"\u5F20\u4F1F\u660E"}};
    for (int i = 3; i < 40; ++i) store.m_vItems.push_back({u"Filler", u"filler" + pal::FromUtf8(std::to_string(i))});
    if (g_pProvider->StoreValue(&GUID_PrivacyDataProtectionProvider, kZero, kZero, kZero, &store, kZero, kZero, kZero,
                                nullptr, nullptr, nullptr) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const LONG kTraffic[] = {3, 4, 7, 5};
    static const char* const kContentType[] = {nullptr, "Content-Type: application/x-www-form-urlencoded",
                                               "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                                               "Content-Type: text/plain"};
    const LONG traffic = kTraffic[data[0] % 4];
    const char* contentType = kContentType[data[1] % 4];
    const auto fields = Split(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), '\x1f');

    DataTypes::IValueData* pScanData;
    if (traffic == 3 || traffic == 5) {
        engine_test::HttpRequest request;
        request.aszRequestLine = fields[0];
        if (fields.size() > 1 && !fields[1].empty()) request.vHeaders = Split(fields[1], '\n');
        if (contentType) request.vHeaders.push_back(contentType);
        if (fields.size() > 2) request.aszUrl = fields[2];
        if (fields.size() > 3) request.body = fields[3];
        pScanData = engine_test::NewHttpScanData(request);
    } else {
        std::vector<std::u16string> messages;
        if (fields.size() > 3)
            for (const auto& line : Split(fields[3], '\n')) messages.push_back(pal::FromUtf8(line));
        pScanData = engine_test::NewImScanData(messages);
    }
    std::unique_ptr<DataTypes::SendMessageContent> record(engine_test::NewSendMessage(traffic, pScanData));
    const HRESULT hResult = g_pProvider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, kZero, kZero,
                                                     record.get(), kZero, kZero, kZero, nullptr, nullptr, nullptr);
    // A block always comes with its result; an HTTP block with the replacement.
    if (hResult == Result::kBlockedHttp &&
        (!record->m_pPdpOutput || record->m_vReplaceContent.m_vRequests.size() != 1 ||
         !record->m_vReplaceContent.m_pResponse))
        std::abort();
    if ((hResult == Result::kBlockedImKind4 || hResult == Result::kBlockedImKind7) &&
        (!record->m_pPdpOutput || record->m_pPdpOutput->m_ulResult != 1))
        std::abort();
    if (static_cast<CServiceManager*>(g_pProvider)->GetGenerationCount() != 1) std::abort();
    return 0;
}
