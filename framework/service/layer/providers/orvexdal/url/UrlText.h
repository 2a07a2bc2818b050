// Text helpers shared by the URL matching classes.
#pragma once

#include <string>
#include <string_view>

#include "framework/service/Common/Providers/SrvFrwk_ProviderUrlLayout.h"

namespace SrvFrwk::Provider {

// Lower-cases the ASCII letters of _aszText; other bytes stay as they are.
inline void LowerAscii(std::string& _aszText) {
    for (char& c : _aszText)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The path of a URL as a browser sends it: from the authority's end on, with a "/" in front of
// a query or fragment that has no path before it; "/" when nothing follows the authority.
inline std::string PathOf(std::string_view _aszUrl, const UrlLayout& _layout) {
    if (_layout.authorityEnd == std::string_view::npos) return "/";
    std::string aszPath(_aszUrl[_layout.authorityEnd] == '/' ? "" : "/");
    aszPath.append(_aszUrl.substr(_layout.authorityEnd));
    return aszPath;
}

}  // namespace SrvFrwk::Provider
