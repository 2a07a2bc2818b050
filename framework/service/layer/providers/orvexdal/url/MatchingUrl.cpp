#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"

#include <new>
#include <string_view>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/layer/providers/orvexdal/url/UrlHostNormalizer.h"
#include "framework/service/layer/providers/orvexdal/url/UrlText.h"

namespace SrvFrwk::Provider {

bool MatchingUrl::SetUrl(const char* _pszUrl) {
    if (!_pszUrl) return false;
    try {
        const std::string_view url(_pszUrl);
        // The parts are split before decoding: an encoded "/", "?", "#" or "@" is data, never
        // a separator.
        const UrlLayout layout = LayoutOfUrl(url);
        std::string aszScheme(url.substr(0, layout.authorityStart));
        std::string aszHost = SiteOf(url, layout).substr(layout.authorityStart);
        std::string aszPath = PathOf(url, layout);
        UrlDecode(aszScheme);
        UrlDecode(aszHost);
        UrlDecode(aszPath);

        std::string aszNormalized;
        if (NormalizeIpv6Host(aszHost, &aszNormalized)) aszHost.swap(aszNormalized);
        LowerAscii(aszScheme);
        LowerAscii(aszHost);
        LowerAscii(aszPath);

        std::string aszSite = aszScheme + aszHost;
        m_aszSite.swap(aszSite);
        m_aszHost.swap(aszHost);
        m_aszPath.swap(aszPath);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace SrvFrwk::Provider
