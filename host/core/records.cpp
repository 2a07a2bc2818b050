/*
 * Turns raw HTTP request text and instant messages into send-message records for the provider, and
 * reads the provider's answer back. ParseRawRequest finds where the head ends, ParseHttpHead
 * checks the request line and headers and derives an absolute URL, and the body is decoded by
 * Transfer-Encoding or Content-Length into a BodySpool. The spool holds small bodies in memory and
 * moves larger ones into a file in a freshly made private folder. BuildHttpRecord or BuildImRecord
 * fills the record a scan consumes, and ReadVerdict collects the verdict, matched item names and
 * replacement bytes from it afterwards.
 */
#include "host/core/records.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "common/pal/win32api.h"
#include "framework/Common/Frwk_Results.h"

namespace host {

using namespace SrvFrwk::DataTypes;

namespace {

// Compares case-insensitively byte by byte; the cast to unsigned char keeps tolower defined for
// bytes at or above 0x80. Different lengths never match.
bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A prefix longer than the string never matches, so the substr call below always has enough
// characters.
bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Strips only spaces and tabs, the optional whitespace around HTTP field values; CR and LF are
// left in place.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters (method and header names).
bool IsToken(std::string_view s) {
    // An empty name is no token, so a line such as ": x" is treated as no field.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Tab is allowed because it is legal whitespace inside field values; bytes at 0x80 and above are
// not counted as control characters.
bool HasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

// Splits off one line ended by LF (a CR before it is dropped); false when no LF is left.
bool NextLine(std::string_view& rest, std::string_view& line) {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    // Accepts both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The authority of an absolute URL (between "://" and the first "/", "?" or "#").
std::string_view Authority(std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    url.remove_prefix(start + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

// Returns the first header whose name matches case-insensitively, its value trimmed; any later
// duplicates are not seen.
std::optional<std::string> HttpHead::Header(std::string_view _name) const {
    for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && IEquals(std::string_view(line).substr(0, colon), _name))
            return std::string(Trim(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
}

// Works on the derived url, not on the Host header. Userinfo is cut at the last '@', and an IPv6
// literal keeps its brackets, so [::1]:8080 gives [::1] and h.example:8080 gives h.example.
std::string HttpHead::Host() const {
    std::string_view authority = Authority(url);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[')
        return std::string(authority.substr(0, authority.find(']') + 1));
    return std::string(authority.substr(0, authority.find(':')));
}

uint16_t HttpHead::Port() const {
    std::string_view authority = Authority(url);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto bracket = authority.find(']');
    // For a bracketed host the port colon is searched only from the closing bracket, so colons
    // inside the IPv6 address are skipped.
    const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    // A colon with nothing after it, as in h.example:, falls through to the scheme's default port.
    if (colon != std::string_view::npos && colon + 1 < authority.size()) {
        unsigned long port = 0;
        for (char c : authority.substr(colon + 1)) {
            // Any non-digit, or a value passing 65535, makes the port 0; h.example:8080 gives 8080
            // and h.example:99999 gives 0.
            if (!std::isdigit(static_cast<unsigned char>(c)) || (port = port * 10 + (c - '0')) > 65535) return 0;
        }
        return static_cast<uint16_t>(port);
    }
    // Without an explicit port, https gives 443 and every other scheme gives 80.
    return IStartsWith(url, "https:") ? 443 : 80;
}

// The request line must be exactly METHOD, target and an HTTP/d.d version separated by single
// spaces. The URL is built from the Host header for a path target, taken from an absolute http(s)
// target, or built from the target for CONNECT. Every refusal throws RecordError with one line
// naming the reason.
HttpHead ParseHttpHead(std::string_view _head, std::string_view _scheme) {
    HttpHead head;
    std::string_view rest = _head;
    std::string_view line;
    // The last line may come without its line end (the caller cut the empty line off).
    std::string buffer;
    // A LF is added so NextLine also returns a last line that has none. rest then views the local
    // buffer, which lives until the function returns.
    if (rest.empty() || rest.back() != '\n') {
        buffer.assign(rest);
        buffer += '\n';
        rest = buffer;
    }
    // Also refuses a head that opens with an empty line.
    if (!NextLine(rest, line) || line.empty()) throw RecordError("the request line is missing");
    if (HasControl(line)) throw RecordError("the request line holds a control character");
    // For "GET / HTTP/1.1", sp1 is 3 and sp2 is 5. A missing second space or any third space
    // refuses the line.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        throw RecordError("the request line is not \"METHOD target HTTP/1.x\"");
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.version = line.substr(sp2 + 1);
    if (!IsToken(head.method)) throw RecordError("the request method is not a token");
    if (head.target.empty()) throw RecordError("the request target is empty");
    // Only eight-character versions such as HTTP/1.1 pass; HTTP/2 or HTTP/1.10 is refused.
    if (head.version.size() != 8 || head.version.compare(0, 5, "HTTP/") != 0 || !std::isdigit(head.version[5]) ||
        head.version[6] != '.' || !std::isdigit(head.version[7]))
        throw RecordError("the HTTP version is not HTTP/<digit>.<digit>");

    // Header lines are read tolerantly, as the HTTP grammar lets a recipient: a folded line (obs-fold)
    // continues its field after one space; a line that is no field, or whose value holds a control
    // character, is left out of the record. Not so for a field the scan reads the request by (its
    // host, its body's length, coding and type): the request is then refused, never read otherwise
    // than the origin will read it.
    bool skipped = false;  // the last field was left out, and so is its continuation
    // Leaving out a field is refused, by throwing, when its trimmed name is Host,
    // Transfer-Encoding or starts with Content-. Otherwise the skipped flag makes the field's
    // folded continuation lines go too.
    const auto leaveOut = [&](std::string_view name, const char* why) {
        name = Trim(name);
        if (IEquals(name, "Host") || IEquals(name, "Transfer-Encoding") || IStartsWith(name, "Content-"))
            throw RecordError(std::string("a Host, Content- or Transfer-Encoding header ") + why);
        skipped = true;
    };
    while (NextLine(rest, line)) {
        if (line.empty()) break;
        // A line opening with space or tab continues the previous field.
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded line with no field before it, and none skipped, has nothing to continue.
            if (head.headers.empty() && !skipped) throw RecordError("the first header line is folded");
            if (skipped) continue;
            const std::string_view more = Trim(line);
            std::string& field = head.headers.back();
            // A control character in a continuation drops the whole field already stored, named by
            // its text before the colon, so the same protected-name rule applies.
            if (HasControl(more)) {
                const std::string name = field.substr(0, field.find(':'));
                head.headers.pop_back();
                leaveOut(name, "holds a control character");
                continue;
            }
            // Folded parts are joined with one space; a continuation that is blank after trimming
            // adds nothing.
            if (!more.empty()) (field += ' ') += more;
            continue;
        }
        // A new field line starts fresh, so only continuations of a left-out field are skipped.
        skipped = false;
        const auto colon = line.find(':');
        // With no colon the whole line stands as the name, so "Content-Length 5" is refused while
        // "Foo bar" is merely left out.
        if (colon == std::string_view::npos) {
            leaveOut(line, "is not \"Name: value\"");
        } else if (!IsToken(line.substr(0, colon))) {
            leaveOut(line.substr(0, colon), "has a name that is not a token");
        } else if (HasControl(line.substr(colon + 1))) {
            leaveOut(line.substr(0, colon), "holds a control character");
        } else {
            head.headers.emplace_back(line);
        }
    }

    if (head.target.front() == '/') {
        const auto host = head.Header("Host");
        if (!host || host->empty()) throw RecordError("an origin-form request needs a Host header");
        // These characters would change where the authority ends in the built URL, so a Host
        // holding them is refused.
        if (host->find_first_of("/?#@ ") != std::string::npos) throw RecordError("the Host header is not a host");
        head.url = Lower(_scheme) + "://" + *host + head.target;
    } else if (IStartsWith(head.target, "http://") || IStartsWith(head.target, "https://")) {
        const auto sep = head.target.find("://");
        head.url = Lower(std::string_view(head.target).substr(0, sep)) + head.target.substr(sep);
        if (Authority(head.url).empty()) throw RecordError("the request URL has no host");
    } else if (IEquals(head.method, "CONNECT")) {
        head.url = Lower(_scheme) + "://" + head.target;
    } else {
        throw RecordError("the request target is neither a path nor an http(s) URL");
    }
    return head;
}

// An empty _folder means the system temporary folder is used, looked up only when the body first
// spills to a file.
BodySpool::BodySpool(size_t _threshold, std::filesystem::path _folder)
    : m_threshold(_threshold), m_parent(std::move(_folder)) {}

// Both streams are closed before the folder is removed, and removal errors are ignored so the
// destructor never throws; the body file goes with its folder.
BodySpool::~BodySpool() {
    m_out.close();
    m_in.close();
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
}

// The body stays in memory while the total stays within the threshold. With threshold 10,
// appending 6 then 5 bytes spills on the second call: the 6 held bytes are written first, then the
// 5. Once a file exists, every later append goes to it.
void BodySpool::Append(const void* _data, size_t _size) {
    if (_size == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(_data);
    if (m_file.empty() && m_size + _size <= m_threshold) {
        m_memory.insert(m_memory.end(), bytes, bytes + _size);
        m_size += _size;
        return;
    }
    // Runs once, on the first append that exceeds the threshold.
    if (m_file.empty()) {
        // A folder of our own, made fresh (create_directory fails on anything already there,
        // links included), so nobody else can place or read the file.
        std::error_code error;
        const auto parent = m_parent.empty() ? std::filesystem::temp_directory_path(error) : m_parent;
        if (error) throw RecordError("no temporary folder for the request body: " + error.message());
        std::random_device random;
        // Each name joins the prefix, the process id and two random 32-bit values in hex. Up to
        // eight tries are made, since create_directory returns false when the name is already
        // taken.
        for (int attempt = 0; attempt < 8 && m_folder.empty(); ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "%s%lu-%08x%08x", kSpoolPrefix,
                          static_cast<unsigned long>(GetCurrentProcessId()), random(), random());
            const auto folder = parent / name;
            if (std::filesystem::create_directory(folder, error)) {
                std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, error);
                m_folder = folder;
            }
        }
        if (m_folder.empty()) throw RecordError("cannot make a folder for the request body in " + parent.string());
        m_file = m_folder / "body";
        m_out.open(m_file, std::ios::binary | std::ios::trunc);
        if (!m_out) throw RecordError("cannot create the request body file " + m_file.string());
        // The folder is closed to others already; the file is the owner's alone as well.
        std::filesystem::permissions(m_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, error);
        // The bytes held in memory go to the file first, so the file keeps the order in which
        // bytes were appended.
        m_out.write(reinterpret_cast<const char*>(m_memory.data()), static_cast<std::streamsize>(m_memory.size()));
        // Swapping with an empty vector releases the memory's capacity, not just its contents.
        std::vector<uint8_t>().swap(m_memory);
    }
    m_out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(_size));
    if (!m_out) throw RecordError("cannot write the request body file " + m_file.string());
    // The size grows only after a successful write.
    m_size += _size;
}

// An in-memory body is copied into the payload. A spilled body is handed over by file path only,
// so the spool, whose destructor deletes the file, must outlive any reader of that path.
std::unique_ptr<HttpByteArrayData> BodySpool::MakePayload() {
    auto payload = std::make_unique<HttpByteArrayData>();
    if (m_file.empty()) {
        payload->m_vData = m_memory;
    } else {
        // Flushed so a reader opening the file by path sees every appended byte.
        m_out.flush();
        if (!m_out) throw RecordError("cannot write the request body file " + m_file.string());
        payload->m_szSpoolFile = m_file.u16string();
    }
    return payload;
}

// Reads a spilled body back through its own stream, after flushing, so m_in's position is left
// untouched.
std::string BodySpool::Contents() {
    if (m_file.empty()) return std::string(m_memory.begin(), m_memory.end());
    m_out.flush();
    std::ifstream in(m_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns how many bytes were copied. With a body of 100 bytes, offset 90 and _size 50 copy 10;
// any offset at or past the end copies 0.
size_t BodySpool::Read(size_t _offset, void* _buffer, size_t _size) {
    if (_offset >= m_size) return 0;
    const size_t n = std::min(_size, m_size - _offset);
    if (m_file.empty()) {
        std::memcpy(_buffer, m_memory.data() + _offset, n);
        return n;
    }
    m_out.flush();
    // The reading stream is opened lazily and then reused across calls.
    if (!m_in.is_open()) m_in.open(m_file, std::ios::binary);
    // Clears eof or fail left by an earlier read so the seek and read below can succeed.
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(_offset));
    m_in.read(static_cast<char*>(_buffer), static_cast<std::streamsize>(n));
    if (m_in.gcount() != static_cast<std::streamsize>(n)) throw RecordError("cannot read back the request body file");
    return n;
}

// The connection part takes host and port from the derived URL. The scan part carries the URL, the
// request line and the header lines. A body payload is attached only when the spool holds at least
// one byte.
MessageRecord BuildHttpRecord(const HttpHead& _head, BodySpool* _body, const Origin& _origin) {
    MessageRecord record(new SendMessageContent);
    auto& connect = record->m_vConnectContent;
    connect.szHostIpString = pal::FromUtf8(_head.Host());
    // The family is set to AF_INET whatever form the host takes.
    connect.usAddressFamily = AF_INET;
    connect.usPortNumber = _head.Port();
    connect.szAppImageName = _origin.application;
    connect.eTrafficType = kTrafficHttpRequest;
    connect.vFilterRule.szEntryName = _origin.rule;

    auto* http = new HttpScanData;
    record->m_pScanData = http;
    http->m_aszUrl = _head.url;
    http->SetPayload(kPayloadRequestLine, new HttpStrData(_head.RequestLine()));
    http->SetPayload(kPayloadHeaders, new HttpStrArrayData(_head.headers));
    if (_body && _body->Size() > 0) http->SetPayload(kPayloadBody, _body->MakePayload().release());
    return record;
}

namespace {

// Parses a decimal number with nothing else around it; false on overflow or other characters.
bool ParseSize(std::string_view s, int base, size_t& value) {
    // Accepts base 10 or 16 digits, after trimming spaces and tabs; empty text or any other
    // character fails.
    s = Trim(s);
    if (s.empty()) return false;
    value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Fails before value * base + digit could pass SIZE_MAX, so a huge Content-Length or chunk
        // size is refused instead of wrapping.
        if (value > (SIZE_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    return true;
}

// For "5\r\nhello\r\n0\r\n\r\n" this appends "hello" and stops at the zero-size chunk. Chunk
// extensions after ';' are ignored, and anything after the last chunk is not read.
void DecodeChunked(std::string_view rest, BodySpool& body) {
    std::string_view line;
    for (;;) {
        if (!NextLine(rest, line)) throw RecordError("a chunk size line is missing");
        size_t size = 0;
        if (!ParseSize(line.substr(0, line.find(';')), 16, size)) throw RecordError("a chunk size is not hexadecimal");
        // Trailer lines after the last chunk, if any, are not part of the body.
        if (size == 0) return;  // trailers, if any, are not part of the body
        if (rest.size() < size) throw RecordError("a chunk is shorter than its size");
        body.Append(rest.data(), size);
        rest.remove_prefix(size);
        // Each chunk's data must be followed directly by an empty line.
        if (!NextLine(rest, line) || !line.empty()) throw RecordError("a chunk does not end with a line end");
    }
}

}  // namespace

// Splits the raw text at the first empty line, parses the head, then takes the body by chunked
// coding, by Content-Length, or as every remaining byte. A _threshold decides when the body spills
// from memory to a file.
RawRequest ParseRawRequest(std::string_view _raw, size_t _threshold, std::string_view _scheme) {
    // The head ends at the first empty line (CRLF CRLF or LF LF).
    size_t end = std::string_view::npos, skip = 0;
    // Only a LF directly followed by LF or by CRLF marks the end, so a lone CR inside a line never
    // does.
    for (size_t i = 0; i < _raw.size(); ++i) {
        if (_raw[i] != '\n') continue;
        if (i + 1 < _raw.size() && _raw[i + 1] == '\n') {
            // end is just past the first LF, so the head keeps its last line end, and skip steps
            // over the empty line.
            end = i + 1, skip = 1;
            break;
        }
        // For "Host: h\r\n\r\nbody" the LF ending the Host line is followed by CRLF, so the body
        // starts right after that CRLF.
        if (i + 2 < _raw.size() && _raw[i + 1] == '\r' && _raw[i + 2] == '\n') {
            end = i + 1, skip = 2;
            break;
        }
    }
    if (end == std::string_view::npos) throw RecordError("the request has no empty line after its headers");

    // The head is parsed before the body, so a refused head throws before any body byte is
    // spooled.
    RawRequest request{ParseHttpHead(_raw.substr(0, end), _scheme), std::make_unique<BodySpool>(_threshold)};
    std::string_view rest = _raw.substr(end + skip);
    const auto encoding = request.head.Header("Transfer-Encoding");
    const auto length = request.head.Header("Content-Length");
    // Chunked is matched case-insensitively after trimming; any other Transfer-Encoding value is
    // refused.
    if (encoding && IEquals(Trim(*encoding), "chunked")) {
        // With both headers the body length could be read two ways, so the request is refused.
        if (length) throw RecordError("a request may not carry both Content-Length and chunked coding");
        DecodeChunked(rest, *request.body);
    } else if (encoding) {
        throw RecordError("unsupported Transfer-Encoding \"" + *encoding + "\"");
    } else if (length) {
        size_t size = 0;
        if (!ParseSize(*length, 10, size)) throw RecordError("Content-Length is not a number");
        // Bytes beyond Content-Length are ignored; fewer than it states is refused.
        if (size > rest.size()) throw RecordError("the body is shorter than Content-Length");
        request.body->Append(rest.data(), size);
    } else {
        // Without either header, every byte after the head is taken as the body.
        request.body->Append(rest.data(), rest.size());
    }
    return request;
}

// The connection part names the loopback host and no port. Each ImText becomes one message in the
// scan data, in the given order.
MessageRecord BuildImRecord(const std::vector<ImText>& _messages, LONG _kind, const Origin& _origin) {
    MessageRecord record(new SendMessageContent);
    auto& connect = record->m_vConnectContent;
    connect.szHostIpString = u"127.0.0.1";
    connect.usAddressFamily = AF_INET;
    connect.szAppImageName = _origin.application;
    // _kind serves both as the traffic type and as each message's IM type.
    connect.eTrafficType = _kind;
    connect.vFilterRule.szEntryName = _origin.rule;
    auto* im = new ImScanData;
    record->m_pScanData = im;
    for (const auto& message : _messages) {
        ImMessage m;
        m.m_nIMType = _kind;
        m.m_wszFromID = message.from;
        m.m_wszToID = message.to;
        m.m_wszMessage = message.text;
        im->m_Messages.push_back(std::move(m));
    }
    return record;
}

// answered and blocked are set only when the provider attached an output; blocked holds only for
// the kBlock result. The matched item names come back as UTF-8.
Verdict ReadVerdict(HRESULT _result, const SendMessageContent& _record) {
    Verdict verdict;
    verdict.result = _result;
    // A record the provider left without output yields answered false, blocked false and no item
    // names.
    if (const PdpOutput* output = _record.m_pPdpOutput) {
        verdict.answered = true;
        verdict.blocked = output->m_ulResult == PdpOutput::kBlock;
        for (const auto& name : output->m_vItemNames) verdict.items.push_back(pal::ToUtf8(name));
    }
    // A null array, or one with no data, gives an empty string, so replacement content that is
    // absent reads as empty.
    const auto bytes = [](const VxCommon::ByteArray* array) {
        if (!array || !array->GetData()) return std::string();
        return std::string(reinterpret_cast<const char*>(array->GetData()), array->GetLength());
    };
    for (const auto* request : _record.m_vReplaceContent.m_vRequests) verdict.requests.push_back(bytes(request));
    verdict.response = bytes(_record.m_vReplaceContent.m_pResponse);
    return verdict;
}

}  // namespace host
