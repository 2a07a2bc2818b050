/*
 * Builds the block page and recognises requests for it. RenderBlockPage reads the Locale and
 * rulename parameters through QueryParameter, whose values PercentDecode turns into bytes; the
 * rule name survives only when it equals one of the caller's item names, and is then HTML-escaped.
 * The locale's language may pick a row of kTexts shown before the English one, which is always
 * shown. IsBlockPageRequest compares two URLs after Site has reduced each to lower-cased scheme
 * and host plus path.
 */
#include "host/blockpage/blockpage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace host {

namespace {

// Returns -1 for any non-hex character, so PercentDecode leaves a malformed escape as it stands.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    // A "%" needs two hex digits after it: "%20" gives a space, while "50%" and "%zz" stay
    // literal; the result is raw bytes, so "%00" puts a NUL in the value.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// scheme://host/path of a URL, scheme and host lower-cased, without query or fragment.
std::string Site(std::string_view url) {
    // Query and fragment go first, so a "/" or "://" inside them cannot be taken for the path or
    // the scheme.
    url = url.substr(0, url.find_first_of("?#"));
    const auto sep = url.find("://");
    const auto pathStart = sep == std::string_view::npos ? std::string_view::npos : url.find('/', sep + 3);
    std::string out(url.substr(0, pathStart));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += pathStart == std::string_view::npos ? std::string_view("/") : url.substr(pathStart);
    return out;
}

struct Text {
    const char* language;  // the locale's language part
    const char* title;
    const char* stopped;  // followed by the item's kind
    const char* unnamed;
    const char* advice;
};

// The first row must stay English, since RenderBlockPage takes kTexts[0] as the English text;
// languages match the lower-cased part of the locale before "-" or "_".
constexpr Text kTexts[] = {
    {"en", "Private information blocked", "This page tried to send private information:", "private information",
     "Your parent asked to keep it from leaving this computer. Nothing was sent."},
    {"de", "Private Angaben gesperrt", "Diese Seite wollte private Angaben senden:", "private Angaben",
     "Deine Eltern haben festgelegt, dass sie diesen Computer nicht verlassen. Es wurde nichts gesendet."},
    {"fr",
     "Informations personnelles bloqu\xc3\xa9"
     "es",
     "Cette page a tent\xc3\xa9 d'envoyer des informations personnelles :", "informations personnelles",
     "Tes parents ont demand\xc3\xa9 qu'elles ne quittent pas cet ordinateur. Rien n'a \xc3\xa9t\xc3\xa9 "
     "envoy\xc3\xa9."},
    {"ja",
     "\xe5\x80\x8b\xe4\xba\xba\xe6\x83\x85\xe5\xa0\xb1\xe3\x82\x92\xe3\x83\x96\xe3\x83\xad\xe3\x83\x83\xe3\x82\xaf\xe3"
     "\x81\x97\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f",
     "\xe3\x81\x93\xe3\x81\xae\xe3\x83\x9a\xe3\x83\xbc\xe3\x82\xb8\xe3\x81\xaf\xe5\x80\x8b\xe4\xba\xba\xe6\x83\x85\xe5"
     "\xa0\xb1\xe3\x82\x92\xe9\x80\x81\xe4\xbf\xa1\xe3\x81\x97\xe3\x82\x88\xe3\x81\x86\xe3\x81\xa8\xe3\x81\x97\xe3\x81"
     "\xbe\xe3\x81\x97\xe3\x81\x9f:",
     "\xe5\x80\x8b\xe4\xba\xba\xe6\x83\x85\xe5\xa0\xb1",
     "\xe4\xbd\x95\xe3\x82\x82\xe9\x80\x81\xe4\xbf\xa1\xe3\x81\x95\xe3\x82\x8c\xe3\x81\xa6\xe3\x81\x84\xe3\x81\xbe\xe3"
     "\x81\x9b\xe3\x82\x93\xe3\x80\x82"},
};

}  // namespace

std::string QueryParameter(std::string_view _url, std::string_view _name) {
    const auto q = _url.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = _url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // Keys compare byte by byte ignoring ASCII case and are not percent-decoded; the first
        // matching pair wins, and a key without "=" gives an empty value.
        if (key.size() == _name.size() && std::equal(key.begin(), key.end(), _name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::string HtmlEscape(std::string_view _text) {
    std::string out;
    for (char c : _text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string RenderBlockPage(std::string_view _url, const std::vector<std::string>& _itemNames) {
    const std::string locale = QueryParameter(_url, "Locale");
    std::string rule = QueryParameter(_url, "rulename");
    // An exact, case-sensitive match after decoding: "mobile phone" or a trailing "%00" clears the
    // rule, and the page names the generic text.
    if (std::find(_itemNames.begin(), _itemNames.end(), rule) == _itemNames.end()) rule.clear();
    // "de-DE" gives "de", which picks the German row; "xx-YY" or an empty locale finds none, and
    // "en" never becomes local, so English is not shown twice.
    std::string language = locale.substr(0, locale.find_first_of("-_"));
    for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Text* local = nullptr;
    for (const auto& text : kTexts)
        if (language == text.language && language != "en") local = &text;
    const Text& en = kTexts[0];

    const auto section = [&](const Text& text, const char* lang) {
        std::string html = "<section lang=\"";
        html += lang;
        // Only the rule is escaped; the table texts go in as they are.
        html += "\">\n<h1>" + std::string(text.title) + "</h1>\n<p>" + text.stopped + " <strong class=\"rule\">" +
                HtmlEscape(rule.empty() ? text.unnamed : rule) + "</strong></p>\n<p>" + text.advice +
                "</p>\n</section>\n";
        return html;
    };
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"" + HtmlEscape(local ? local->language : "en") +
        "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
        std::string(local ? local->title : en.title) +
        "</title>\n<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;color:#222}"
        "h1{color:#a40000;font-size:1.4em}.rule{font-size:1.2em}section+section{border-top:1px solid #ccc;"
        "margin-top:2em}</style>\n</head>\n<body>\n";
    if (local) page += section(*local, local->language);
    page += section(en, "en");
    page += "</body>\n</html>\n";
    return page;
}

bool IsBlockPageRequest(std::string_view _url, std::string_view _blockPageUrl) {
    if (_blockPageUrl.empty()) return false;
    // A browser that upgrades navigations to HTTPS (HTTPS-only modes) asks for the page inside
    // a bumped tunnel: the same page either way, so neither scheme leaves for the network.
    const auto withoutScheme = [](std::string site) {
        for (const char* scheme : {"https://", "http://"})
            if (site.starts_with(scheme)) return site.substr(std::strlen(scheme));
        return std::string();
    };
    const std::string request = withoutScheme(Site(_url));
    // An empty request never matches, so ftp or scheme-less URLs fail even against each other;
    // with the scheme gone, an http or https request matches either configured scheme.
    return !request.empty() && request == withoutScheme(Site(_blockPageUrl));
}

}  // namespace host
