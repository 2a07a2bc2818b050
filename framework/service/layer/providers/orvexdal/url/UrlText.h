// Text helpers shared by the URL matching classes.
#pragma once

#include <string>
#include <string_view>

namespace SrvFrwk::Provider {

// Lower-cases the ASCII letters of _aszText; other bytes stay as they are.
inline void LowerAscii(std::string& _aszText) {
    for (char& c : _aszText)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Where a URL's host starts and where its path starts.
struct UrlLayout {
    size_t hostStart;  // just after "://", or 0
    size_t pathStart;  // the first "/" at or after hostStart, or npos
};

// "://" separates a scheme only when it comes before any "/", "?" or "#": a scheme cannot hold
// those, and "example.com/r?to=http://other" must keep "example.com" as its host.
inline UrlLayout LayoutOf(std::string_view _aszUrl) {
    size_t hostStart = 0;
    const size_t separator = _aszUrl.find("://");
    if (separator != std::string_view::npos && _aszUrl.find_first_of("/?#") >= separator) hostStart = separator + 3;
    return {hostStart, _aszUrl.find('/', hostStart)};
}

}  // namespace SrvFrwk::Provider
