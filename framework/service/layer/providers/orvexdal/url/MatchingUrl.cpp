#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/layer/providers/orvexdal/url/UrlHostNormalizer.h"
#include "framework/service/layer/providers/orvexdal/url/UrlText.h"

namespace SrvFrwk::Provider {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986, 5.2.4, on a path that starts with "/": "." segments go, ".." takes the segment
// before it along (never above the root).
std::string RemoveDotSegments(const std::string& _aszPath) {
    std::vector<std::string_view> vSegments;
    const std::string_view path(_aszPath);
    bool bEndsInFolder = false;  // the last segment was "." or "..": the result ends with "/"
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        bEndsInFolder = segment == "." || segment == "..";
        if (segment == "..") {
            if (!vSegments.empty()) vSegments.pop_back();
        } else if (segment != ".") {
            vSegments.push_back(segment);
        }
        start = end + 1;
    }
    std::string aszOut;
    for (const auto& segment : vSegments) {
        aszOut += '/';
        aszOut += segment;
    }
    if (aszOut.empty() || bEndsInFolder) aszOut += '/';
    return aszOut;
}

}  // namespace

bool NormalizeUrlPath(const std::string& _aszRawPath, std::string* _paszPath) {
    std::string aszPath = _aszRawPath;
    UrlDecode(aszPath);
    if (aszPath.empty() || aszPath[0] != '/') return false;
    for (size_t i = 0; i < aszPath.size(); ++i) {
        const char c = aszPath[i];
        if (c == '\\' || c == ';' || c == '\0') return false;
        if (c == '/' && i + 1 < aszPath.size() && aszPath[i + 1] == '/') return false;
        if (c == '%' && i + 2 < aszPath.size() && IsHex(aszPath[i + 1]) && IsHex(aszPath[i + 2])) return false;
    }
    *_paszPath = RemoveDotSegments(aszPath);
    return true;
}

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
        // The path up to its query or fragment, as the origin will read it.
        const size_t pathEnd = std::min(aszPath.find('?'), aszPath.find('#'));
        std::string aszPathPart = aszPath.substr(0, pathEnd);
        const bool bPathNormalized = NormalizeUrlPath(aszPathPart, &aszPathPart);
        UrlDecode(aszScheme);
        UrlDecode(aszHost);
        if (bPathNormalized) {
            std::string aszRest = pathEnd == std::string::npos ? std::string() : aszPath.substr(pathEnd);
            UrlDecode(aszRest);
            aszPath = aszPathPart + aszRest;
        } else {
            UrlDecode(aszPath);
        }

        std::string aszNormalized;
        if (NormalizeIpv6Host(aszHost, &aszNormalized)) aszHost.swap(aszNormalized);
        LowerAscii(aszScheme);
        LowerAscii(aszHost);
        LowerAscii(aszPath);

        std::string aszSite = aszScheme + aszHost;
        m_aszSite.swap(aszSite);
        m_aszHost.swap(aszHost);
        m_aszPath.swap(aszPath);
        m_bPathNormalized = bPathNormalized;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace SrvFrwk::Provider
