/*
 * Builds the text a privacy scan reads from an HTTP request. Each Append function adds pieces to
 * one output string, with a line feed between pieces and empty pieces skipped. A piece is a URL's
 * path or query, a header's name or value with decoded forms of cookies, percent escapes and Basic
 * credentials, a host in several spellings, or text found in a body. For a body, BodyReader splits
 * multipart content by the boundary of each multipart Content-Type reading, decodes transfer
 * encodings and charsets, and extracts office document text, recursing into nested multipart up to
 * a fixed depth. The output and the document text together are held to the body-size cap, with
 * kDecodedTooLarge past it.
 */
#include "framework/service/layer/providers/orvexdal/PrivacyScanScope.h"

#include <algorithm>

#include "common/pal/win32api.h"
// (wide.h builds on the platform's types)
#include "common/pal/wide.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/Common/Frwk_StringUtility.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ScanScope.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderMultipart.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderOfficeText.h"

namespace PrivacyScope {

namespace {

namespace scope = SrvFrwk::ScanScope;
using Frwk::Utility::EqualsNoCase;
using SrvFrwk::Provider::HeaderParameter;
using SrvFrwk::Provider::MediaType;

// Bound on the whole output string, and on the office text that all documents of one body may add
// together.
constexpr uint64_t kCap = SrvFrwk::DataTypes::HttpByteArrayData::kMaxBodyBytes;
// A multipart part may itself be multipart (multipart/mixed inside form data): this deep.
constexpr int kMaxNesting = 3;

// Adds a piece on a new line: with output "a", Piece("b") gives "a\nb"; an empty piece adds
// nothing, so no blank lines appear.
void Piece(std::string& _rOut, std::string_view _piece) {
    if (_piece.empty()) return;
    if (!_rOut.empty()) _rOut.push_back('\n');
    _rOut.append(_piece);
}

// Drops blanks and tabs in front, and blanks, tabs, CR and LF at the end; text of only blanks and
// tabs gives an empty view.
std::string_view Trim(std::string_view _text) {
    const size_t first = _text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = _text.find_last_not_of(" \t\r\n");
    return _text.substr(first, last + 1 - first);
}

// Plus signs become spaces before percent decoding, so an escaped "%2B" survives as '+' while a
// bare '+' reads as a space.
std::string Decoded(std::string_view _text, bool _bPlusIsSpace) {
    std::string text(_text);
    if (_bPlusIsSpace) std::replace(text.begin(), text.end(), '+', ' ');
    SrvFrwk::Provider::UrlDecode(text);
    return text;
}

// A value, and its percent-decoded form when it has one.
void PieceAndDecoded(std::string& _rOut, std::string_view _value) {
    Piece(_rOut, _value);
    // The decoded form is added only when there is an escape to decode, so a plain value is not
    // written twice.
    if (_value.find('%') != std::string_view::npos) Piece(_rOut, Decoded(_value, false));
}

// The authority of an absolute-form URL (empty for origin form).
std::string_view Authority(std::string_view _url) {
    const size_t scheme = _url.find("://");
    if (scheme == std::string_view::npos || _url.find_first_of("/?") < scheme) return {};
    std::string_view rest = _url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');  // user information is not the host
    return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

std::string_view HostWithoutPort(std::string_view _authority) {
    // A bracketed IPv6 literal is kept up to its ']' so its colons are not taken for a port;
    // otherwise the text before the first ':' is the host, "a.example:8080" giving "a.example".
    if (!_authority.empty() && _authority[0] == '[') return _authority.substr(0, _authority.find(']') + 1);
    return _authority.substr(0, _authority.find(':'));
}

// UTF-16 text as UTF-8 and as UTF-16LE bytes (the two ways a keyword of any item is there).
void PieceUtf16(std::string& _rOut, const std::u16string& _text) {
    if (_text.empty()) return;
    Piece(_rOut, pal::ToUtf8(_text));
    std::string wide;
    wide.reserve(_text.size() * 2);
    for (const char16_t unit : _text) {
        // Low byte first: u"A" adds the piece "A" and then the two bytes 'A', 0.
        wide.push_back(static_cast<char>(unit & 0xFF));
        wide.push_back(static_cast<char>(unit >> 8));
    }
    Piece(_rOut, wide);
}

// The code page of a MIME charset name, 0 when it is not one we read (UTF-8 and ASCII need no
// reading: they are scanned as they are).
UINT CodePageOfCharset(std::string_view _charset) {
    struct Name {
        const char* name;
        UINT codePage;
    };
    static constexpr Name kNames[] = {
        {"iso-8859-1", 28591},  {"latin1", 28591},      {"iso-8859-2", 28592},   {"iso-8859-3", 28593},
        {"iso-8859-4", 28594},  {"iso-8859-5", 28595},  {"iso-8859-6", 28596},   {"iso-8859-7", 28597},
        {"iso-8859-8", 28598},  {"iso-8859-9", 28599},  {"iso-8859-15", 28605},  {"windows-1250", 1250},
        {"windows-1251", 1251}, {"windows-1252", 1252}, {"windows-1253", 1253},  {"windows-1254", 1254},
        {"windows-1255", 1255}, {"windows-1256", 1256}, {"windows-1257", 1257},  {"windows-1258", 1258},
        {"koi8-r", 20866},      {"koi8-u", 21866},      {"shift_jis", 932},      {"windows-31j", 932},
        {"euc-jp", 20932},      {"iso-2022-jp", 50220}, {"gb2312", 936},         {"gbk", 936},
        {"big5", 950},          {"euc-kr", 949},        {"ks_c_5601-1987", 949}, {"iso-2022-kr", 50225},
    };
    // Matching ignores case, so "ISO-8859-1" finds the same entry as "iso-8859-1".
    for (const Name& n : kNames)
        if (EqualsNoCase(_charset, n.name)) return n.codePage;
    return 0;
}

// The part's text read in its charset, when that is neither UTF-8 nor ASCII.
void PieceInCharset(std::string& _rOut, std::string_view _bytes, std::string_view _charset) {
    if (_charset.empty() || _bytes.empty()) return;
    std::u16string text;
    // The three UTF-16 names are read here byte by byte; every other charset goes through the
    // table and the system conversion.
    const bool bLe = EqualsNoCase(_charset, "utf-16le"), bBe = EqualsNoCase(_charset, "utf-16be");
    if (bLe || bBe || EqualsNoCase(_charset, "utf-16")) {
        size_t i = 0;
        bool bigEndian = bBe;  // "utf-16" without a byte order mark is big-endian (RFC 2781)
        if (!bLe && !bBe && _bytes.size() >= 2) {
            const auto b0 = static_cast<uint8_t>(_bytes[0]), b1 = static_cast<uint8_t>(_bytes[1]);
            // With plain "utf-16", only an FF FE mark selects little-endian; FE FF or no mark
            // means big-endian. Either mark is skipped, so FF FE 41 00 reads as "A".
            bigEndian = !(b0 == 0xFF && b1 == 0xFE);
            if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) i = 2;
        }
        // Pairs are read only while two bytes remain, so an odd final byte is dropped.
        for (; i + 1 < _bytes.size(); i += 2) {
            const auto a = static_cast<uint8_t>(_bytes[i]), b = static_cast<uint8_t>(_bytes[i + 1]);
            text.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
        }
    } else {
        const UINT codePage = CodePageOfCharset(_charset);
        // The conversion call takes an int length, so a body longer than INT32_MAX bytes is not
        // converted.
        if (codePage == 0 || _bytes.size() > static_cast<size_t>(INT32_MAX)) return;
        const int cb = static_cast<int>(_bytes.size());
        // The first call, given no buffer, only asks how many UTF-16 units the bytes convert to;
        // the second fills a buffer of that size.
        const int cch = MultiByteToWideChar(codePage, 0, _bytes.data(), cb, nullptr, 0);
        if (cch <= 0) return;  // a charset this machine cannot read: the bytes are scanned as they are
        text.resize(static_cast<size_t>(cch));
        // The buffer is cut to what the second call wrote, or to nothing if that call failed and
        // returned 0.
        text.resize(static_cast<size_t>(
            std::max(0, MultiByteToWideChar(codePage, 0, _bytes.data(), cb, pal::W(text.data()), cch))));
    }
    PieceUtf16(_rOut, text);
}

// Reads one request body into the output for the given scope bits. The document budget and the
// result are shared by all parts and nesting levels of that body, and once the result is an error
// no later part is read.
class BodyReader {
public:
    BodyReader(uint32_t _dwScope, std::string& _rOut) : m_dwScope(_dwScope), m_rOut(_rOut) {}

    // Each multipart reading of the Content-Type splits the body by its boundary. The whole body
    // is then also offered as an office document, and the output size is checked against the cap
    // last.
    int32_t Read(std::string_view _body, const std::vector<std::string>& _vTypes, int _depth) {
        for (const std::string& type : _vTypes) {
            if (MediaType(type).compare(0, 10, "multipart/") != 0) continue;
            const std::string boundary = HeaderParameter(type, "boundary");
            SrvFrwk::Provider::ReadMultipart(_body, boundary, [&](const SrvFrwk::Provider::MultipartPart& _part) {
                // The parser calls back for every part, so after a failure the remaining parts are
                // skipped here.
                if (m_hResult == SrvFrwk::Result::kSuccess) m_hResult = Part(_part, _depth);
            });
            if (m_hResult != SrvFrwk::Result::kSuccess) return m_hResult;
        }
        if (m_hResult == SrvFrwk::Result::kSuccess) m_hResult = Document(_body);
        if (m_hResult == SrvFrwk::Result::kSuccess && m_rOut.size() > kCap)
            m_hResult = SrvFrwk::Result::kDecodedTooLarge;
        return m_hResult;
    }

private:
    // Transfer-decodes the part. When part text is in scope, it adds the decoded bytes, the
    // charset reading and the percent-decoded header values. It then reads the content as nested
    // multipart or as a document.
    int32_t Part(const SrvFrwk::Provider::MultipartPart& _part, int _depth) {
        const std::string_view encoding = Trim(_part.Header("Content-Transfer-Encoding"));
        std::string decoded;
        std::string_view content = _part.content;
        const bool bBase64 = EqualsNoCase(encoding, "base64");
        const bool bQuoted = EqualsNoCase(encoding, "quoted-printable");
        if (bBase64) SrvFrwk::Provider::DecodeBase64(content, &decoded);
        if (bQuoted) SrvFrwk::Provider::DecodeQuotedPrintable(content, &decoded);
        // An absent or unknown transfer encoding leaves the content as it is.
        if (bBase64 || bQuoted) content = decoded;
        const std::string_view type = _part.Header("Content-Type");
        if (m_dwScope & scope::kParts) {
            if (bBase64 || bQuoted) Piece(m_rOut, decoded);
            PieceInCharset(m_rOut, content, HeaderParameter(type, "charset"));
            // A file name or field name may be percent-encoded (RFC 5987's filename*=).
            for (const auto& [name, value] : _part.vHeaders)
                if (value.find('%') != std::string_view::npos) Piece(m_rOut, Decoded(value, false));
        }
        // Checked before going deeper, so one oversized part stops the whole body at once.
        if (m_rOut.size() > kCap) return SrvFrwk::Result::kDecodedTooLarge;
        // Depth starts at 0, so parts at depth 0 and 1 may be read as multipart again; parts at
        // depth 2 are only tried as documents.
        if (_depth + 1 < kMaxNesting && MediaType(type).compare(0, 10, "multipart/") == 0)
            return Read(content, {std::string(type)}, _depth + 1);
        return Document(content);
    }

    // An office document's text; one that cannot be read is left to the scan of its bytes.
    int32_t Document(std::string_view _data) {
        // Without the documents scope bit, or when the data does not look like a zip archive,
        // nothing is added.
        if (!(m_dwScope & scope::kDocuments) || !SrvFrwk::Provider::LooksLikeZip(_data))
            return SrvFrwk::Result::kSuccess;
        std::string text;
        // Reading is limited to the budget left: if the cap were 100 and an earlier document gave
        // 30 bytes of text, the next could give at most 70.
        switch (SrvFrwk::Provider::ReadOfficeText(_data, m_ullBudget, &text)) {
            case SrvFrwk::Provider::OfficeText::kTooLarge: return SrvFrwk::Result::kDecodedTooLarge;
            case SrvFrwk::Provider::OfficeText::kText:
                // The min keeps the budget from wrapping below zero if the text is longer than
                // what was left.
                m_ullBudget -= std::min<uint64_t>(m_ullBudget, text.size());
                Piece(m_rOut, text);
                return SrvFrwk::Result::kSuccess;
            default: return SrvFrwk::Result::kSuccess;
        }
    }

    const uint32_t m_dwScope;
    std::string& m_rOut;
    uint64_t m_ullBudget = kCap;  // what documents may still inflate to, all together
    // Sticky result of the body: it is set by the first failing part, document or cap check and is
    // returned from then on.
    int32_t m_hResult = SrvFrwk::Result::kSuccess;
};

}  // namespace

void AppendTarget(std::string_view _url, std::string& _rOut) {
    std::string_view target = _url.substr(0, _url.find('#'));
    const std::string_view authority = Authority(target);
    if (!authority.empty()) {
        // The target restarts just past the end of the authority, which lies inside the same
        // string, dropping everything before it.
        target = target.substr(static_cast<size_t>(authority.data() + authority.size() - target.data()));
    }
    const size_t question = target.find('?');
    Piece(_rOut, Decoded(target.substr(0, question), false));
    if (question != std::string_view::npos) Piece(_rOut, Decoded(target.substr(question + 1), true));
}

// Adds each header's name and trimmed value, skipping headers in the unscanned list entirely; a
// line without a colon adds only its trimmed text, as a name.
void AppendHeaders(const std::vector<std::string>& _vLines, std::string& _rOut) {
    for (const std::string& line : _vLines) {
        const size_t colon = line.find(':');
        const std::string_view name = Trim(std::string_view(line).substr(0, colon));
        if (std::any_of(std::begin(scope::kUnscannedHeaders), std::end(scope::kUnscannedHeaders),
                        [&](const char* _unscanned) { return EqualsNoCase(name, _unscanned); }))
            continue;
        Piece(_rOut, name);
        if (colon == std::string::npos) continue;
        const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
        if (EqualsNoCase(name, "Cookie")) {
            // name=value; name=value: the line as it is, then each name and each value on its own.
            Piece(_rOut, value);
            size_t pos = 0;
            // The loop lets pos reach the end so the last pair is read: "a=1; b=%41" adds the
            // whole line, then "a", "1", "b", "%41" and "A".
            while (pos <= value.size()) {
                const size_t semi = std::min(value.find(';', pos), value.size());
                const std::string_view pair = Trim(value.substr(pos, semi - pos));
                const size_t eq = pair.find('=');
                Piece(_rOut, Trim(pair.substr(0, eq)));
                if (eq != std::string_view::npos) PieceAndDecoded(_rOut, Trim(pair.substr(eq + 1)));
                pos = semi + 1;
            }
            continue;
        }
        PieceAndDecoded(_rOut, value);
        // For Basic credentials, the Base64 after the scheme is decoded too, so the decoded text
        // is scanned alongside the encoded value already added.
        if (EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization")) {
            const size_t blank = value.find_first_of(" \t");
            if (blank != std::string_view::npos && EqualsNoCase(value.substr(0, blank), "Basic")) {
                std::string credentials;
                SrvFrwk::Provider::DecodeBase64(value.substr(blank + 1), &credentials);
                Piece(_rOut, credentials);  // user:password
            }
        }
    }
}

// Adds each distinct host without its port, first from an absolute URL and then from Host headers.
// After each host come four spellings of it, with every '.' and '-' replaced by '.', '-', a space
// or nothing.
void AppendHost(const std::vector<std::string>& _vLines, std::string_view _url, std::string& _rOut) {
    std::vector<std::string_view> hosts;
    const std::string_view fromUrl = HostWithoutPort(Authority(_url));
    if (!fromUrl.empty()) hosts.push_back(fromUrl);
    for (const std::string& line : _vLines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !EqualsNoCase(Trim(std::string_view(line).substr(0, colon)), "Host"))
            continue;
        const std::string_view host = HostWithoutPort(Trim(std::string_view(line).substr(colon + 1)));
        // Hosts are compared exactly, so a host differing only in case is added again.
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    for (const std::string_view host : hosts) {
        Piece(_rOut, host);
        // For "a-b.example" this adds "a.b.example", "a-b-example", "a b example" and "abexample";
        // a spelling equal to the host is still added.
        for (const char* joint : {".", "-", " ", ""}) {
            std::string joined;
            for (const char c : host) {
                if (c == '.' || c == '-') {
                    joined += joint;
                } else {
                    joined.push_back(c);
                }
            }
            Piece(_rOut, joined);
        }
    }
}

// Gives each distinct, nonempty reading of the Content-Type values, in order of first appearance.
// A reading is the whole trimmed value, plus its list elements when there is more than one.
std::vector<std::string> ContentTypeReadings(const std::vector<std::string>& _vValues) {
    std::vector<std::string> readings;
    const auto add = [&](std::string_view _reading) {
        if (!_reading.empty() && std::find(readings.begin(), readings.end(), _reading) == readings.end())
            readings.emplace_back(_reading);
    };
    for (const std::string& value : _vValues) {
        add(Trim(value));
        const auto elements = SrvFrwk::Provider::HeaderListElements(value);
        if (elements.size() > 1)
            for (const std::string_view element : elements) add(element);
    }
    return readings;
}

int32_t AppendBody(std::string_view _body, const std::vector<std::string>& _vTypes, uint32_t _dwScope,
                   std::string& _rOut) {
    // Nothing is read from an empty body or when neither part text nor documents are in scope;
    // each call uses a fresh reader, so budget and result start over.
    if (!(_dwScope & (scope::kParts | scope::kDocuments)) || _body.empty()) return SrvFrwk::Result::kSuccess;
    return BodyReader(_dwScope, _rOut).Read(_body, _vTypes, 0);
}

}  // namespace PrivacyScope
