/*
 * Converts UTF-16 text to the thread's ANSI code page, upper-cases wide text, detects CR or LF,
 * and strips query strings from text before it is logged. Each function works alone on its
 * argument and keeps no state.
 */
#include "framework/Common/Frwk_StringUtility.h"

#include <climits>
#include <cwctype>

#include "common/pal/win32api.h"

namespace Frwk::Utility {

std::string WStringToAString(std::u16string_view _szWide) {
    const size_t zero = _szWide.find(u'\0');
    if (zero != std::u16string_view::npos) _szWide = _szWide.substr(0, zero);
    // Empty input returns empty without calling the converter, and the length cap keeps the count
    // within the int the API takes.
    if (_szWide.empty() || _szWide.size() > INT_MAX / 4) return {};
    const int cch = static_cast<int>(_szWide.size());
    const LPCWSTR source = pal::W(_szWide.data());
    // A first call with no buffer yields the byte count needed; the second fills a string of that
    // size, which is trimmed to what was actually written.
    const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, source, cch, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string narrow(static_cast<size_t>(needed), '\0');
    const int written = WideCharToMultiByte(CP_THREAD_ACP, 0, source, cch, narrow.data(), needed, nullptr, nullptr);
    if (written <= 0) return {};
    narrow.resize(static_cast<size_t>(written));
    return narrow;
}

std::u16string ToUpperW(std::u16string_view _szWide) {
    std::u16string upper(_szWide);
    for (char16_t& c : upper) {
        // Surrogate halves are not characters of their own: leave them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        c = static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return upper;
}

bool HasLineBreak(std::string_view _sz) { return _sz.find_first_of("\r\n") != std::string_view::npos; }

bool HasLineBreak(std::u16string_view _sz) { return _sz.find_first_of(u"\r\n") != std::u16string_view::npos; }

std::string WithoutQuery(std::string_view _aszText) {
    std::string aszOut;
    aszOut.reserve(_aszText.size());
    bool bInQuery = false;
    for (const char c : _aszText) {
        // A '?' starts skipping, itself included; a blank or line end stops it and is kept, so
        // "/p?a b" becomes "/p b".
        if (c == '?') bInQuery = true;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') bInQuery = false;
        if (!bInQuery) aszOut.push_back(c);
    }
    return aszOut;
}

}  // namespace Frwk::Utility
