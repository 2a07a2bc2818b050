/*
 * Splits a multipart body into parts and decodes their content. ReadMultipart skips text before
 * the first delimiter line. For each part it then reads header lines up to the empty line, and
 * content up to the line break before the next delimiter; LineAt and IsDelimiter drive both scans.
 * Each part goes to the callback as soon as it is built. The other functions read header values
 * (media type, comma lists, one parameter) and append base64 or quoted-printable content to a
 * string.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderMultipart.h"

#include "framework/Common/Frwk_StringUtility.h"

namespace SrvFrwk::Provider {

namespace {

using Frwk::Utility::EqualsNoCase;

constexpr size_t kMaxBoundary = 200;  // RFC 2046 allows 70; some senders write more

// Leading blanks are only spaces and tabs; trailing ones also include CR and LF. So " a\r\n" gives
// "a", and all-blank text gives an empty view.
std::string_view Trim(std::string_view _text) {
    const size_t first = _text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = _text.find_last_not_of(" \t\r\n");
    return _text.substr(first, last + 1 - first);
}

int HexValue(char _c) {
    if (_c >= '0' && _c <= '9') return _c - '0';
    if (_c >= 'a' && _c <= 'f') return _c - 'a' + 10;
    if (_c >= 'A' && _c <= 'F') return _c - 'A' + 10;
    return -1;
}

// The line starting at _pos (without its CR LF or LF) and the position after its line break.
std::string_view LineAt(std::string_view _text, size_t _pos, size_t* _pNext) {
    const size_t lf = _text.find('\n', _pos);
    const size_t end = lf == std::string_view::npos ? _text.size() : lf;
    *_pNext = lf == std::string_view::npos ? _text.size() : lf + 1;
    std::string_view line = _text.substr(_pos, end - _pos);
    // Only one CR is removed. A last line without an LF ends at the end of the text, and *_pNext
    // becomes the text's size.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Whether _line is the delimiter "--" _boundary (optionally closing, "--" after it), blanks
// after it allowed. *_pClosing tells which.
bool IsDelimiter(std::string_view _line, std::string_view _boundary, bool* _pClosing) {
    // With boundary "xyz", "--xyz" opens a part, "--xyz-- " closes the body, and "--xyzw" is
    // rejected because "w" is not blank.
    if (_line.size() < _boundary.size() + 2 || _line[0] != '-' || _line[1] != '-') return false;
    if (_line.substr(2, _boundary.size()) != _boundary) return false;
    std::string_view rest = _line.substr(2 + _boundary.size());
    *_pClosing = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
    if (*_pClosing) rest.remove_prefix(2);
    return rest.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// The first header whose name matches without regard to case wins; a missing header gives an empty
// view, the same as an empty value.
std::string_view MultipartPart::Header(std::string_view _name) const {
    for (const auto& [name, value] : vHeaders)
        if (EqualsNoCase(name, _name)) return value;
    return {};
}

// Takes the text before the first ";", trims it and lowers its ASCII letters: "Text/HTML;
// charset=x" gives "text/html".
std::string MediaType(std::string_view _value) {
    std::string type(Trim(_value.substr(0, _value.find(';'))));
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return type;
}

// Commas inside double quotes do not split, and a backslash inside quotes skips the next
// character. Quotes stay in the element and empty elements are dropped: a, "b,c", ,d gives a,
// "b,c" and d. The loop runs to i == size so that the last element is flushed.
std::vector<std::string_view> HeaderListElements(std::string_view _value) {
    std::vector<std::string_view> elements;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= _value.size(); ++i) {
        if (i < _value.size()) {
            const char c = _value[i];
            if (quoted && c == '\\') {
                ++i;
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (c != ',' || quoted) continue;
        }
        const std::string_view element = Trim(_value.substr(start, i - start));
        if (!element.empty()) elements.push_back(element);
        start = i + 1;
    }
    return elements;
}

// Skips the value before the first ";" and checks each parameter in order, returning the first
// whose name matches without regard to case, or an empty string. Quoted values lose their quotes
// and backslash escapes; unquoted values are trimmed.
std::string HeaderParameter(std::string_view _value, std::string_view _name) {
    size_t pos = _value.find(';');
    while (pos != std::string_view::npos && pos < _value.size()) {
        ++pos;
        while (pos < _value.size() && (_value[pos] == ' ' || _value[pos] == '\t')) ++pos;
        const size_t eq = _value.find_first_of("=;", pos);
        // When neither "=" nor ";" is left, a trailing name without a value ends the search.
        if (eq == std::string_view::npos) return {};
        if (_value[eq] == ';') {
            pos = eq;
            continue;
        }
        const std::string_view name = Trim(_value.substr(pos, eq - pos));
        size_t i = eq + 1;
        while (i < _value.size() && (_value[i] == ' ' || _value[i] == '\t')) ++i;
        std::string result;
        if (i < _value.size() && _value[i] == '"') {
            for (++i; i < _value.size() && _value[i] != '"'; ++i) {
                if (_value[i] == '\\' && i + 1 < _value.size()) ++i;
                result.push_back(_value[i]);
            }
            pos = _value.find(';', i);
        } else {
            const size_t end = _value.find(';', i);
            result = std::string(Trim(_value.substr(i, end == std::string_view::npos ? end : end - i)));
            pos = end;
        }
        if (EqualsNoCase(name, _name)) return result;
    }
    return {};
}

// Returns false only for an empty or over-long boundary, or when there is no delimiter line.
// Otherwise it returns true, even with zero parts when the first delimiter is already the closing
// one. Reading stops at the closing delimiter, at the end of the body, or after kMaxMultipartParts
// parts.
bool ReadMultipart(std::string_view _body, std::string_view _boundary,
                   const std::function<void(const MultipartPart&)>& _onPart) {
    if (_boundary.empty() || _boundary.size() > kMaxBoundary) return false;
    // The first delimiter line: at the start or after a line break.
    size_t pos = 0, next = 0;
    bool closing = false, found = false;
    while (pos < _body.size()) {
        const std::string_view line = LineAt(_body, pos, &next);
        if (IsDelimiter(line, _boundary, &closing)) {
            found = true;
            break;
        }
        pos = next;
    }
    if (!found) return false;
    size_t parts = 0;
    while (!closing && next < _body.size() && parts < kMaxMultipartParts) {
        MultipartPart part;
        // Header lines up to the empty line (a folded line continues the header before it).
        pos = next;
        while (pos < _body.size()) {
            const std::string_view line = LineAt(_body, pos, &next);
            pos = next;
            if (line.empty()) break;
            // Continuation lines are skipped, so a folded header keeps only the value on its first
            // line; lines without a colon are ignored.
            if ((line[0] == ' ' || line[0] == '\t') && !part.vHeaders.empty()) continue;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            part.vHeaders.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        // Content up to the line break before the next delimiter line, or the end of the body.
        const size_t start = pos;
        size_t end = _body.size();
        bool more = false;
        while (pos < _body.size()) {
            const std::string_view line = LineAt(_body, pos, &next);
            if (IsDelimiter(line, _boundary, &closing)) {
                end = pos;
                // One line break before the delimiter belongs to it: "data\r\n--b" gives "data".
                if (end > start && _body[end - 1] == '\n') --end;
                if (end > start && _body[end - 1] == '\r') --end;
                more = true;
                break;
            }
            pos = next;
        }
        part.content = _body.substr(start, end - start);
        _onPart(part);
        ++parts;
        // A part with no later delimiter takes the rest of the body and is the last part.
        if (!more) break;
    }
    return true;
}

// Appends to *_pOut and accepts both the standard and the URL-safe alphabet. Other characters,
// such as line breaks, are skipped, and the first "=" ends the input. Each four sextets give three
// bytes.
void DecodeBase64(std::string_view _in, std::string* _pOut) {
    uint32_t bits = 0;
    int count = 0;
    for (const char c : _in) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+' || c == '-') {  // "-" and "_": the URL-safe alphabet
            v = 62;
        } else if (c == '/' || c == '_') {
            v = 63;
        } else if (c == '=') {
            break;
        } else {
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            _pOut->push_back(static_cast<char>((bits >> 16) & 0xFF));
            _pOut->push_back(static_cast<char>((bits >> 8) & 0xFF));
            _pOut->push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // Leftover sextets: two (12 bits) give one byte, three (18 bits) give two, and a single one is
    // dropped. "QQ==" gives bits 16*64+16 = 1040, and 1040 >> 4 = 65, which is "A".
    if (count == 2) {
        _pOut->push_back(static_cast<char>((bits >> 4) & 0xFF));
    } else if (count == 3) {
        _pOut->push_back(static_cast<char>((bits >> 10) & 0xFF));
        _pOut->push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
}

// Appends to *_pOut. An "=XX" with hex digits of either case becomes one byte, a soft line break
// is removed, and any other "=" is copied: "a=3Db=\r\nc" gives "a=bc".
void DecodeQuotedPrintable(std::string_view _in, std::string* _pOut) {
    for (size_t i = 0; i < _in.size(); ++i) {
        const char c = _in[i];
        if (c != '=') {
            _pOut->push_back(c);
            continue;
        }
        // A soft line break: "=", optional blanks, CR LF or LF (or the end of the part, whose
        // last line break belongs to the boundary).
        size_t j = i + 1;
        while (j < _in.size() && (_in[j] == ' ' || _in[j] == '\t')) ++j;
        // An "=" followed only by blanks up to the end is dropped together with the blanks.
        if (j == _in.size()) break;
        if (_in[j] == '\r' || _in[j] == '\n') {
            if (_in[j] == '\r' && j + 1 < _in.size() && _in[j + 1] == '\n') ++j;
            i = j;
            continue;
        }
        // An "=4" at the end fails this test, so "=" and then "4" are copied.
        if (i + 2 < _in.size() && HexValue(_in[i + 1]) >= 0 && HexValue(_in[i + 2]) >= 0) {
            _pOut->push_back(static_cast<char>(HexValue(_in[i + 1]) * 16 + HexValue(_in[i + 2])));
            i += 2;
            continue;
        }
        _pOut->push_back(c);
    }
}

}  // namespace SrvFrwk::Provider
