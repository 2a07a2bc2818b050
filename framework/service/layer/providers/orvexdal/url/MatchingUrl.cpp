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
        const UrlLayout layout = LayoutOf(url);
        const size_t hostEnd = layout.pathStart == std::string_view::npos ? url.size() : layout.pathStart;

        // Decoding the scheme part and the host apart is decoding the site as a whole: an
        // escape cannot straddle the "://" between them.
        std::string aszScheme(url.substr(0, layout.hostStart));
        std::string aszHost(url.substr(layout.hostStart, hostEnd - layout.hostStart));
        std::string aszPath = layout.pathStart == std::string_view::npos ? "/" : std::string(url.substr(hostEnd));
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
