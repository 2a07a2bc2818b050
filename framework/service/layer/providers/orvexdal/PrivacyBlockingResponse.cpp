// The blocking response of the engine: the 301 redirect to the block page that a browser gets
// instead of the answer to its blocked request.
#include <cstring>
#include <optional>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectCache.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

using namespace SrvFrwk;
using VxCommon::kLogError;

std::string EscapeRuleName(const std::u16string& _szItemName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string aszUtf8 = pal::ToUtf8(_szItemName);
    std::string aszEscaped;
    for (const char c : aszUtf8) {
        if (c == '\0') break;  // the name ends at its terminator
        const auto b = static_cast<unsigned char>(c);
        const bool bKept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                           std::strchr("*-._+/", b) != nullptr;
        if (bKept) {
            aszEscaped += c;
        } else {
            aszEscaped += '%';
            aszEscaped += kHex[b >> 4];
            aszEscaped += kHex[b & 0x0F];
        }
    }
    return aszEscaped;
}

int32_t CPrivacyDataProtection::MakeBlockingHttpResponse(const DataTypes::PdpOutput* _pcOutput,
                                                         VxCommon::ByteArray& _cResponse) {
    VXLOG_SCOPE(u"CPrivacyDataProtection::MakeBlockingHttpResponse()");
    _cResponse = VxCommon::ByteArray();

    // The block page's URL and the header limit: those kept from an earlier block while a fresh
    // read would give the same, else read afresh (and kept when the read succeeds in full).
    Provider::RedirectCache& cCache = Provider::RedirectCache::BlockPage();
    Provider::RedirectSettings cSettings;
    std::string aszUrl;
    bool bUsable = true;
    size_t sizeAvailable = 0;
    std::optional<Provider::RedirectCache::Ticket> oTicket;  // set: read afresh
    // A read that wrote a failure line (no "Locale", an unreadable limit) is not kept: a block
    // served from kept values would not write it, and each block must.
    bool bReadLoggedFailure = false;
    if (cCache.Lookup(&cSettings)) {
        aszUrl = cSettings.aszUrl;
        // Kept only when the URL fitted this limit.
        Provider::GetAvailableRidirectHeaderSize(&aszUrl, cSettings.dwMaxHeaderSize, &sizeAvailable);
    } else {
        oTicket = cCache.BeginRead();
        if (Result::Failed(
                Provider::GetRedirectUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, &aszUrl, &bReadLoggedFailure))) {
            VXLOG(kLogError,
                  u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - SrvFrwk::Provider::GetRedirectUrl(0x%08x) "
                  u"failed. [0x%08x]",
                  Frwk::Utility::kUrlPrivacyDataBlockPage, Result::kUnknownUrlKind);
            bUsable = false;
        }
        cSettings.aszUrl = aszUrl;
        cSettings.dwMaxHeaderSize = bUsable ? Provider::GetMaxRedirectHeaderSize(&bReadLoggedFailure) : 0;
        if (bUsable && Result::Failed(Provider::GetAvailableRidirectHeaderSize(&aszUrl, cSettings.dwMaxHeaderSize,
                                                                               &sizeAvailable))) {
            VXLOG(kLogError,
                  u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - "
                  u"SrvFrwk::Provider::GetAvailableRidirectHeaderSize(%s) failed. [0x%08x]",
                  aszUrl, Result::kUnknownUrlKind);
            bUsable = false;
        }
    }
    if (!bUsable) {
        aszUrl.clear();
    } else if (_pcOutput && !_pcOutput->m_vItemNames.empty()) {
        const std::string aszRuleName = EscapeRuleName(_pcOutput->m_vItemNames.front());
        if (aszRuleName.size() > sizeAvailable) {
            VXLOG(kLogError,
                  u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - Total size exceeded available size. "
                  u"TotalSize: [0x%08x], AvailableSize: [0x%08x]",
                  aszRuleName.size(), sizeAvailable);
        } else {
            Provider::SetUrlParameterContainer({{"rulename=", aszRuleName}}, &aszUrl);
        }
    }
    // A fresh read reads the limit again for the header, as it always did; a change between the
    // two reads fires the notification, so Keep then keeps nothing.
    const int32_t hResult = oTicket ? Provider::CreateRedirectHeader(aszUrl, _cResponse)
                                    : Provider::CreateRedirectHeader(aszUrl, cSettings.dwMaxHeaderSize, _cResponse);
    if (oTicket && bUsable && !bReadLoggedFailure && !Result::Failed(hResult)) cCache.Keep(*oTicket, cSettings);
    if (Result::Failed(hResult))
        VXLOG(kLogError,
              u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - SrvFrwk::Provider::CreateRedirectHeader(%s) "
              u"failed. [0x%08x]",
              aszUrl, hResult);
    return hResult;
}
