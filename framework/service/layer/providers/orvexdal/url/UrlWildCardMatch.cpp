#include "framework/service/layer/providers/orvexdal/url/UrlWildCardMatch.h"

#include <new>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/layer/providers/orvexdal/url/UrlText.h"

namespace SrvFrwk::Provider {

bool UrlWildCardMatch::SetPattern(const char* _pszPattern) {
    try {
        std::string aszPrefix, aszSuffix;
        std::vector<std::string> vSegments;
        bool bExact = false;
        const std::string_view pattern = _pszPattern ? std::string_view(_pszPattern) : std::string_view();

        for (size_t start = 0; start < pattern.size();) {
            size_t star = pattern.find('*', start);
            if (star == std::string_view::npos) star = pattern.size();
            if (star > start) {
                std::string aszSegment(pattern.substr(start, star - start));
                UrlDecode(aszSegment);
                LowerAscii(aszSegment);
                vSegments.push_back(std::move(aszSegment));
            }
            start = star + 1;
        }

        const bool bStarFirst = !pattern.empty() && pattern.front() == '*';
        const bool bStarLast = !pattern.empty() && pattern.back() == '*';
        if (!bStarFirst && !vSegments.empty()) {
            aszPrefix = std::move(vSegments.front());
            vSegments.erase(vSegments.begin());
            bExact = vSegments.empty() && !bStarLast;
        }
        if (!bStarLast && !vSegments.empty()) {
            aszSuffix = std::move(vSegments.back());
            vSegments.pop_back();
        }

        m_aszPrefix.swap(aszPrefix);
        m_aszSuffix.swap(aszSuffix);
        m_vSegments.swap(vSegments);
        m_bExact = bExact;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool UrlWildCardMatch::Match(const std::string& _aszSubject) const {
    size_t position = 0;
    if (!m_aszPrefix.empty()) {
        if (!_aszSubject.starts_with(m_aszPrefix)) return false;
        if (m_bExact) return _aszSubject == m_aszPrefix;
        position = m_aszPrefix.size();
    }
    // Each piece at its first occurrence after the previous one; for "*" alone as the
    // wildcard the leftmost occurrence is always the best choice, so no backtracking is needed.
    size_t consumed = 0;
    for (; consumed < m_vSegments.size() && position < _aszSubject.size(); ++consumed) {
        const size_t found = _aszSubject.find(m_vSegments[consumed], position);
        if (found == std::string::npos) return false;
        position = found + m_vSegments[consumed].size();
    }
    if (consumed < m_vSegments.size()) return false;
    if (m_aszSuffix.empty()) return true;
    // The suffix may not reuse bytes that the prefix or a piece already took.
    if (_aszSubject.size() - position < m_aszSuffix.size()) return false;
    return _aszSubject.ends_with(m_aszSuffix);
}

}  // namespace SrvFrwk::Provider
