// Host records for the engine's tests, benchmark and fuzz target, built the way a host builds
// them: an HTTP request from its request line, header lines, URL and body; instant messages
// from their texts.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "framework/service/Common/Interfaces/SrvFrwk_Interfaces.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

namespace engine_test {

// A provider manager that accepts every call: what a host that reports nothing hands over. It
// counts the starts it is told of.
class NullManager : public SrvFrwk::Interface::IProviderManager {
public:
    HRESULT ProviderStarting() override {
        ++starts;
        return 0;
    }
    HRESULT ReportEvent(const GUID*, const ULONG&, PVOID) override { return 0; }
    std::atomic<int> starts{0};
};

// A machine prepared for the engine, as an installation prepares it: a fresh registry store
// (POSIX; Windows uses its registry) with the product key emptied, a fresh cipher key setting,
// the product's locale and a block page. The utility library (Lomatrix) is found beside the
// module. Undone when destroyed.
class Environment {
public:
    static constexpr char16_t kBlockPage[] = u"https://console.example/block?Locale=&rulename=";

    explicit Environment(const std::string& _tag);
    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // False when a step failed (the caller should stop).
    bool Ready() const { return m_bReady; }

    static bool SetBlockPage(const std::u16string& _szUrl, DWORD _dwKeyType = 6);
    // The exempt site patterns the web access control list hands out, in order.
    static bool SetExemptSites(const std::vector<std::u16string>& _vSites);
    static bool SetMaxRedirectHeaderSize(DWORD _dwSize);
    // Stores the exempt sites with a type the utility library refuses: the list query fails.
    static bool BreakExemptSites();

private:
    std::u16string m_szKeyLocation;
    bool m_bReady = false;
};

// The module's debug log settings (enabled, at _dwLevel) for the session this process runs in:
// "<_szFolder>/mod<_szFile or the date>.log".
void SetLogSettings(DWORD _dwLevel, const std::u16string& _szFolder = u"", const std::u16string& _szFile = u"");

struct HttpRequest {
    std::string aszRequestLine;                      // "POST /form HTTP/1.1"
    std::vector<std::string> vHeaders;               // "Host: example.com", one line each
    std::string aszUrl;                              // as the host records it, query included
    std::optional<std::string> body = std::nullopt;  // no body payload when unset
};

inline SrvFrwk::DataTypes::HttpScanData* NewHttpScanData(const HttpRequest& _request) {
    using namespace SrvFrwk::DataTypes;
    auto* pHttp = new HttpScanData;
    pHttp->m_aszUrl = _request.aszUrl;
    pHttp->SetPayload(kPayloadRequestLine, new HttpStrData(_request.aszRequestLine));
    pHttp->SetPayload(kPayloadHeaders, new HttpStrArrayData(_request.vHeaders));
    if (_request.body)
        pHttp->SetPayload(kPayloadBody, new HttpByteArrayData({_request.body->begin(), _request.body->end()}));
    return pHttp;
}

inline SrvFrwk::DataTypes::ImScanData* NewImScanData(const std::vector<std::u16string>& _vMessages, LONG _nType = 1) {
    auto* pIm = new SrvFrwk::DataTypes::ImScanData;
    for (const auto& szMessage : _vMessages) {
        SrvFrwk::DataTypes::ImMessage cMessage;
        cMessage.m_nIMType = _nType;
        cMessage.m_wszFromID = u"parent@example.com";
        cMessage.m_wszToID = u"friend@example.com";
        cMessage.m_wszMessage = szMessage;
        pIm->m_Messages.push_back(std::move(cMessage));
    }
    return pIm;
}

// A send-message record of the given traffic type owning _pScanData.
inline SrvFrwk::DataTypes::SendMessageContent* NewSendMessage(LONG _eTrafficType,
                                                              SrvFrwk::DataTypes::IValueData* _pScanData) {
    auto* pRecord = new SrvFrwk::DataTypes::SendMessageContent;
    pRecord->m_vConnectContent.szHostIpString = u"192.0.2.80";
    pRecord->m_vConnectContent.usAddressFamily = 2;
    pRecord->m_vConnectContent.usPortNumber = 80;
    pRecord->m_vConnectContent.szAppImageName = u"browser.exe";
    pRecord->m_vConnectContent.eTrafficType = _eTrafficType;
    pRecord->m_vConnectContent.vFilterRule.szEntryName = u"Web";
    pRecord->m_pScanData = _pScanData;
    return pRecord;
}

inline std::vector<uint8_t> Utf16LeBytes(const std::u16string& _szText) {
    std::vector<uint8_t> vBytes;
    for (char16_t c : _szText) {
        vBytes.push_back(static_cast<uint8_t>(c & 0xFF));
        vBytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return vBytes;
}

}  // namespace engine_test
