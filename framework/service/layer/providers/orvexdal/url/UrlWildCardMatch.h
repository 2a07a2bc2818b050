// One "*" wildcard pattern of an exclusion URL, compared with the lower-cased, percent-decoded
// parts of a request URL. A "*" matches any run of bytes, including none; nothing else is
// special. An encoded star ("%2A") is a literal "*".
#pragma once

#include <string>
#include <vector>

namespace SrvFrwk::Provider {

class UrlWildCardMatch {
public:
    UrlWildCardMatch() = default;
    virtual ~UrlWildCardMatch() = default;

    // Replaces the pattern. The literal pieces between stars are percent-decoded and
    // lower-cased. A null or empty pattern matches everything. False only when memory runs out
    // (the previous pattern then stays).
    bool SetPattern(const char* _pszPattern);

    // True when _aszSubject (already lower-cased) matches the pattern as a whole.
    bool Match(const std::string& _aszSubject) const;

private:
    std::string m_aszPrefix;               // the subject's start; empty when the pattern starts with "*"
    std::string m_aszSuffix;               // the subject's end; empty when the pattern ends with "*"
    std::vector<std::string> m_vSegments;  // pieces between, in pattern order
    bool m_bExact = false;                 // no star at all: the subject must equal the prefix
};

}  // namespace SrvFrwk::Provider
