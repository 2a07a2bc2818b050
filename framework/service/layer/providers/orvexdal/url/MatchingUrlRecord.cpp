#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

#include <algorithm>
#include <new>

#include "framework/service/layer/providers/orvexdal/url/UrlHostNormalizer.h"
#include "framework/service/layer/providers/orvexdal/url/UrlText.h"

namespace SrvFrwk::Provider {

std::string ItemIndexMaskText(const ItemIndexMask& _cMask) {
    constexpr size_t kNibbles = (kItemIndexCount + 3) / 4;
    std::string aszDigits;
    for (size_t nibble = kNibbles; nibble-- > 0;) {
        unsigned value = 0;
        for (size_t bit = 4; bit-- > 0;) {
            const size_t index = nibble * 4 + bit;
            value = value << 1 | (index < kItemIndexCount && _cMask.test(index) ? 1u : 0u);
        }
        aszDigits += "0123456789abcdef"[value];
    }
    const size_t first = std::min(aszDigits.find_first_not_of('0'), aszDigits.size() - 8);
    return "0x" + aszDigits.substr(first);
}

bool MatchingUrlRecord::SetUrl(const ItemIndexMask& _cItemIndexMask, const std::string& _aszUrl) {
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
        // "*" or "/" and stars: every path (each one starts with "/").
        const size_t firstNonStar = aszPath.find_first_not_of('*', aszPath[0] == '/' ? 1 : 0);
        m_bAnyPath = firstNonStar == std::string::npos && aszPath.find('*') != std::string::npos;
        m_aszUrl.swap(aszUrl);
        m_cItemIndexMask = _cItemIndexMask;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace SrvFrwk::Provider
