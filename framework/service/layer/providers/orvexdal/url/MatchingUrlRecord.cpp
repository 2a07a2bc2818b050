#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

#include <algorithm>
#include <new>

#include "framework/service/layer/providers/orvexdal/url/UrlHostNormalizer.h"
#include "framework/service/layer/providers/orvexdal/url/UrlText.h"

namespace SrvFrwk::Provider {

bool MatchingUrlRecord::SetUrl(DWORD _dwItemIndexMask, const std::string& _aszUrl) {
    if (_aszUrl.empty()) return false;
    try {
        // Split exactly as the request URL is, so that both sides mean the same site.
        const UrlLayout layout = LayoutOfUrl(_aszUrl);
        std::string aszSite = SiteOf(_aszUrl, layout);
        std::string aszPath;
        size_t hostEnd;
        if (layout.authorityEnd != std::string::npos) {
            aszPath = PathOf(_aszUrl, layout);
            hostEnd = layout.authorityEnd;
        } else {
            const bool bAnyPath = _aszUrl.back() == '*';
            aszPath = bAnyPath ? "*" : "/";
            // The trailing star is the pattern's, not part of an address.
            hostEnd = bAnyPath ? std::max(layout.hostStart, _aszUrl.size() - 1) : _aszUrl.size();
        }

        const std::string aszHost(_aszUrl, layout.hostStart, hostEnd - layout.hostStart);
        std::string aszNormalized;
        if (NormalizeIpv6Host(aszHost, &aszNormalized))
            aszSite.replace(layout.authorityStart, aszHost.size(), aszNormalized);

        std::string aszUrl = _aszUrl;
        if (!m_cSite.SetPattern(aszSite.c_str()) || !m_cPath.SetPattern(aszPath.c_str())) return false;
        m_aszUrl.swap(aszUrl);
        m_dwItemIndexMask = _dwItemIndexMask;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace SrvFrwk::Provider
