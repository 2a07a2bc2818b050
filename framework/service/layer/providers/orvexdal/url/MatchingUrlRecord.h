// One exclusion: a site pattern and a path pattern made from one exclusion URL, and the mask
// of the privacy items it covers. A temporary object of one check: build it, ask it, drop it.
#pragma once

#include <bitset>
#include <string>

#include "common/pal/win32api.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"
#include "framework/service/layer/providers/orvexdal/url/UrlWildCardMatch.h"

namespace SrvFrwk::Provider {

// The privacy items an exclusion covers: bit n stands for the item whose index is n, for every
// item a configuration can hold.
constexpr size_t kItemIndexCount = 100;
using ItemIndexMask = std::bitset<kItemIndexCount>;

// A mask as log lines show it: "0x" and lower-case hexadecimal digits, at least eight.
std::string ItemIndexMaskText(const ItemIndexMask& _cMask);

class MatchingUrlRecord {
public:
    MatchingUrlRecord() = default;
    virtual ~MatchingUrlRecord() = default;

    // Splits _aszUrl like MatchingUrl does, user information left out. When something follows
    // the host, the site pattern is the text before it and the path pattern the rest. When
    // nothing does, the site pattern is the whole URL and the path pattern "*" when the URL ends
    // with "*" (any path), else "/" (the site's root only). A numeric IPv6 host is normalised as
    // in MatchingUrl. False for an empty URL or when memory runs out.
    bool SetUrl(const ItemIndexMask& _cItemIndexMask, const std::string& _aszUrl);

    // True when _dwItemIndex (0 to 99) has its bit in the mask.
    bool AppliesTo(DWORD _dwItemIndex) const {
        return _dwItemIndex < kItemIndexCount && m_cItemIndexMask.test(_dwItemIndex);
    }
    // True when the target's site matches the site pattern and its path the path pattern. A
    // path that could not be normalised matches only a pattern of every path ("*", "/*"): which
    // resource it names is not known, so only an exclusion of the whole site covers it.
    bool IsMatch(const MatchingUrl& _cTarget) const {
        return m_cSite.Match(_cTarget.Site()) &&
               (_cTarget.PathNormalized() ? m_cPath.Match(_cTarget.Path()) : m_bAnyPath);
    }

    const std::string& Url() const { return m_aszUrl; }
    const ItemIndexMask& ItemMask() const { return m_cItemIndexMask; }

private:
    UrlWildCardMatch m_cSite;
    UrlWildCardMatch m_cPath;
    std::string m_aszUrl;
    ItemIndexMask m_cItemIndexMask;
    bool m_bAnyPath = false;  // the path pattern matches every path
};

}  // namespace SrvFrwk::Provider
