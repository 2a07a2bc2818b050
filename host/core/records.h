// Host records built from what the host intercepted, and the provider's answer read back.
// This is the one place that knows the layouts and ownership rules of the shared records
// (framework/service/Common/Interfaces/SrvFrwk_ValueData.h): the host allocates a
// SendMessageContent, the provider writes its PdpOutput and replacement content into it, and
// the host releases the whole record, answer included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

namespace host {

// Input that cannot be made into a record; what() is one line naming the fault.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request line and header lines of an HTTP/1.x request.
struct HttpHead {
    std::string method;
    std::string target;                // as sent: origin form ("/a?b") or absolute form ("http://h/a?b")
    std::string version;               // "HTTP/1.1"
    std::vector<std::string> headers;  // "Name: value", in request order
    std::string url;                   // absolute: scheme, host, then the path and query

    std::string RequestLine() const { return method + " " + target + " " + version; }
    // The value of the first header called _name (case-insensitive), without surrounding blanks.
    std::optional<std::string> Header(std::string_view _name) const;
    // The host part of url ("shop.example", "[::1]") and its port (the scheme's default if none).
    std::string Host() const;
    uint16_t Port() const;
};

// Parses _head: the request line and the header lines up to (not including) the empty line,
// lines ended by CRLF or LF. _scheme is used when the target is in origin form ("https" for
// requests that came over TLS). Throws RecordError on a malformed request line or header, an
// origin-form target without a Host header, or a target that is neither origin nor absolute form.
HttpHead ParseHttpHead(std::string_view _head, std::string_view _scheme = "http");

// A request body collected in pieces: in memory up to a threshold, then in a file of its own
// (0600) in a folder only this user can enter, named kSpoolPrefix, the process id, "-" and a
// random part, so a folder whose process is gone can be told and swept. The file goes with the spool, so keep the spool
// alive while a record built from it is in use.
class BodySpool {
public:
    static constexpr char kSpoolPrefix[] = "orvexdal-body-";
    static constexpr size_t kDefaultThreshold = 1 << 20;
    // _folder: where spool folders are made (default: the system temporary folder).
    explicit BodySpool(size_t _threshold = kDefaultThreshold, std::filesystem::path _folder = {});
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    // Throws RecordError when the spool file cannot be made or written.
    void Append(const void* _data, size_t _size);
    size_t Size() const { return m_size; }
    bool Spooled() const { return !m_file.empty(); }
    // The payload for the record: the bytes, or the spool file's name for ConvertToMemory.
    std::unique_ptr<SrvFrwk::DataTypes::HttpByteArrayData> MakePayload();
    // Every byte collected so far (reads the file back when spooled).
    std::string Contents();
    // Up to _size bytes from _offset into _buffer; the count copied (0 at the end).
    size_t Read(size_t _offset, void* _buffer, size_t _size);

private:
    size_t m_threshold;
    std::filesystem::path m_parent;
    std::filesystem::path m_folder;
    std::filesystem::path m_file;
    std::ofstream m_out;
    std::ifstream m_in;
    std::vector<uint8_t> m_memory;
    size_t m_size = 0;
};

struct RecordReleaser {
    void operator()(SrvFrwk::DataTypes::IValueData* _p) const { _p->Release(); }
};
using MessageRecord = std::unique_ptr<SrvFrwk::DataTypes::SendMessageContent, RecordReleaser>;

// Where the traffic came from, for the connection part of the record (logged by the provider).
struct Origin {
    std::u16string application = u"sfhost";
    std::u16string rule = u"Web";
};

// The send-message record of one HTTP request: request line, header lines, body and the
// absolute URL. A body with content is handed over as _body's payload (memory or spool file).
MessageRecord BuildHttpRecord(const HttpHead& _head, BodySpool* _body, const Origin& _origin = {});

// A raw HTTP/1.1 request as read from a file or a socket: the head and the body (by
// Content-Length or the chunked transfer coding, else the rest of the input).
struct RawRequest {
    HttpHead head;
    std::unique_ptr<BodySpool> body;
};
// Throws RecordError on malformed input (no empty line after the headers, a Content-Length that
// is not a number or promises more than there is, a broken chunk).
// _scheme as for ParseHttpHead.
RawRequest ParseRawRequest(std::string_view _raw, size_t _threshold = BodySpool::kDefaultThreshold,
                           std::string_view _scheme = "http");

struct ImText {
    std::u16string from;
    std::u16string to;
    std::u16string text;
};
// The send-message record of a batch of instant messages of kind _kind (4 or 7).
MessageRecord BuildImRecord(const std::vector<ImText>& _messages, LONG _kind = SrvFrwk::DataTypes::kTrafficImKind4,
                            const Origin& _origin = {u"messenger", u"IM"});

// What the provider answered about one record.
struct Verdict {
    HRESULT result = 0;
    bool answered = false;  // the provider wrote a PDP result
    bool blocked = false;
    std::vector<std::string> items;     // item names, UTF-8, in the order found
    std::vector<std::string> requests;  // replacement request(s)
    std::string response;               // the blocking response, empty if none
};
Verdict ReadVerdict(HRESULT _result, const SrvFrwk::DataTypes::SendMessageContent& _record);

}  // namespace host
