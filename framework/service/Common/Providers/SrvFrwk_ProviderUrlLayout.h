// Where the parts of a URL's authority lie, for the code that compares URLs or rebuilds a
// request from one. Nothing is decoded.
#pragma once

#include <string>
#include <string_view>

namespace SrvFrwk::Provider {

struct UrlLayout {
    size_t authorityStart;  // just after "://", or 0
    size_t hostStart;       // just after the authority's last "@" (user information), else authorityStart
    size_t authorityEnd;    // the first "/", "?" or "#" at or after authorityStart, or npos
};

// "://" separates a scheme only when it comes before any "/", "?" or "#": a scheme cannot hold
// those, and "example.com/r?to=http://other" must keep "example.com" as its host. The
// authority ends at the first "/", "?" or "#", as in a browser: "http://a?.b" is a request to
// "a". User information ("name:password@") is no part of the host, and its last "@" counts:
// "http://b.example:443@evil.example/" goes to "evil.example".
inline UrlLayout LayoutOfUrl(std::string_view _aszUrl) {
    size_t authorityStart = 0;
    const size_t separator = _aszUrl.find("://");
    if (separator != std::string_view::npos && _aszUrl.find_first_of("/?#") >= separator)
        authorityStart = separator + 3;
    const size_t authorityEnd = _aszUrl.find_first_of("/?#", authorityStart);
    const std::string_view authority =
        _aszUrl.substr(authorityStart,
                       authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    const size_t hostStart = at == std::string_view::npos ? authorityStart : authorityStart + at + 1;
    return {authorityStart, hostStart, authorityEnd};
}

// The site of a URL: its scheme part and its host (port included), without user information
// and without anything from the first "/", "?" or "#" on.
inline std::string SiteOf(std::string_view _aszUrl, const UrlLayout& _layout) {
    std::string aszSite(_aszUrl.substr(0, _layout.authorityStart));
    aszSite.append(_aszUrl.substr(_layout.hostStart, _layout.authorityEnd == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : _layout.authorityEnd - _layout.hostStart));
    return aszSite;
}

}  // namespace SrvFrwk::Provider
