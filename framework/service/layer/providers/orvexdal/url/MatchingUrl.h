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
    // lower-cased; a numeric IPv6 host is normalised (NormalizeIpv6Host). The path up to its
    // query or fragment is then read as the origin reads it (NormalizeUrlPath); when it cannot
    // be, PathNormalized() is false and the path is only decoded. False, and the object
    // unchanged, for a null URL or when memory runs out.
    bool SetUrl(const char* _pszUrl);

    const std::string& Site() const { return m_aszSite; }
    const std::string& Host() const { return m_aszHost; }  // the site without its scheme and "://"
    const std::string& Path() const { return m_aszPath; }
    // False when the path holds what origins read in different ways (see NormalizeUrlPath):
    // then no exclusion narrower than a whole site may apply to it.
    bool PathNormalized() const { return m_bPathNormalized; }

private:
    std::string m_aszSite;
    std::string m_aszHost;
    std::string m_aszPath;
    bool m_bPathNormalized = true;
};

// The path _aszRawPath (as sent, still percent-encoded, without query or fragment) as an
// origin serving it reads it: percent-decoded once (so "%2E" is a dot and "%2F" a slash), then
// its "." and ".." segments removed as RFC 3986 (5.2.4) removes them. False, and *_paszPath
// unspecified, when origins differ on it, so that nobody can say which resource it names: a
// "\", ";" or zero byte, an empty segment ("//"), or an escape left after decoding (a doubled
// encoding such as "%252e", which a second decoding would turn into a dot).
bool NormalizeUrlPath(const std::string& _aszRawPath, std::string* _paszPath);

}  // namespace SrvFrwk::Provider
