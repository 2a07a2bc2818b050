// A request URL split into the parts that exclusion patterns are compared with.
#pragma once

#include <string>

namespace SrvFrwk::Provider {

class MatchingUrl {
public:
    MatchingUrl() = default;
    virtual ~MatchingUrl() = default;

    // Splits _pszUrl where its host ends, at the first "/", "?" or "#" after the scheme
    // separator: the site is everything before it (scheme, "://", host and port, without user
    // information up to the last "@"), the path everything from it, with a "/" put in front of
    // a query or fragment ("/" when nothing follows the host). Both are percent-decoded and
    // lower-cased; a numeric IPv6 host is normalised (NormalizeIpv6Host). False, and the object
    // unchanged, for a null URL or when memory runs out.
    bool SetUrl(const char* _pszUrl);

    const std::string& Site() const { return m_aszSite; }
    const std::string& Host() const { return m_aszHost; }  // the site without its scheme and "://"
    const std::string& Path() const { return m_aszPath; }

private:
    std::string m_aszSite;
    std::string m_aszHost;
    std::string m_aszPath;
};

}  // namespace SrvFrwk::Provider
