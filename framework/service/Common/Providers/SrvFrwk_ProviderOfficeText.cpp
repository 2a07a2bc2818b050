/*
 * Extracts text from zip-based office documents. ReadDirectory finds the end record and lists the
 * central directory's members as Member values whose names are views into the caller's data.
 * MemberData locates a member's bytes through its local header. Stored members are copied and
 * deflated ones are inflated by Inflate, with every member's output charged against one shared
 * budget. AppendXmlText strips each XML member down to text. ReadOfficeText runs these steps in
 * that order and classifies the data as text, no document, unreadable or too large.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderOfficeText.h"

#include <zlib.h>

#include <climits>
#include <vector>

#include "framework/Common/Frwk_StringUtility.h"

namespace SrvFrwk::Provider {

namespace {

// The signatures are read little-endian, so the bytes "PK\x03\x04" give kLocalHeaderSignature. The
// sizes are the fixed parts of the end record, a central entry and a local header, and kMaxComment
// is the largest comment a 16-bit length can describe.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xFFFF;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;

// Reads little-endian without bounds checks, so every caller first makes sure _at + 1 (or _at + 3
// for Read32) is inside _d.
uint16_t Read16(std::string_view _d, size_t _at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(_d[_at]) | (static_cast<uint8_t>(_d[_at + 1]) << 8));
}
uint32_t Read32(std::string_view _d, size_t _at) {
    return static_cast<uint32_t>(Read16(_d, _at)) | (static_cast<uint32_t>(Read16(_d, _at + 2)) << 16);
}

bool EndsWithNoCase(std::string_view _text, std::string_view _suffix) {
    return _text.size() >= _suffix.size() &&
           Frwk::Utility::EqualsNoCase(_text.substr(_text.size() - _suffix.size()), _suffix);
}

// Filled from one central directory entry; name is a view into the archive, and localOffset is
// where the member's local header starts.
struct Member {
    std::string_view name;
    uint16_t flags;
    uint16_t method;
    uint32_t compressedSize;
    uint32_t size;
    uint32_t localOffset;
};

// kTooLarge comes only from the budget, so callers can tell an oversized document from a corrupt
// one.
enum class Read { kOk, kUnreadable, kTooLarge };

// The central directory's members, or kUnreadable when it is not there or not sound.
Read ReadDirectory(std::string_view _data, std::vector<Member>* _pMembers) {
    // The search walks backward from the last place a 22-byte record fits. A signature counts only
    // when its comment length, at offset 20, makes the record end exactly at the data's end, which
    // rejects signature bytes that appear inside a comment. For example, in 100 bytes with no
    // comment the record must start at 78.
    if (_data.size() < kEndSize) return Read::kUnreadable;
    // The end record is within the last 22 + 65535 bytes; its comment runs to the end.
    const size_t lowest = _data.size() > kEndSize + kMaxComment ? _data.size() - kEndSize - kMaxComment : 0;
    size_t end = _data.size() - kEndSize;
    bool found = false;
    // end is unsigned, so the loop breaks on reaching lowest instead of testing end >= lowest,
    // which would always be true.
    for (;; --end) {
        if (Read32(_data, end) == kEndSignature && end + kEndSize + Read16(_data, end + 20) == _data.size()) {
            found = true;
            break;
        }
        if (end == lowest) break;
    }
    if (!found) return Read::kUnreadable;
    // Offset 10 holds the total entry count, offset 12 the directory size and offset 16 its offset
    // from the archive's start.
    const uint16_t count = Read16(_data, end + 10);
    const uint32_t dirSize = Read32(_data, end + 12), dirOffset = Read32(_data, end + 16);
    // 0xFFFF / 0xFFFFFFFF: a zip64 archive, which no office document needs.
    if (count == 0xFFFF || dirOffset == 0xFFFFFFFF || count > kMaxZipMembers) return Read::kUnreadable;
    // The directory must end before the end record. The test is written as subtractions so that a
    // large offset cannot overflow.
    if (dirOffset > end || dirSize > end - dirOffset) return Read::kUnreadable;
    size_t at = dirOffset;
    // Each entry is checked against the end record before any field is read, and count is at most
    // kMaxZipMembers, so the walk is bounded.
    for (uint16_t i = 0; i < count; ++i) {
        if (end - at < kCentralSize || Read32(_data, at) != kCentralSignature) return Read::kUnreadable;
        Member m;
        m.flags = Read16(_data, at + 8);
        m.method = Read16(_data, at + 10);
        m.compressedSize = Read32(_data, at + 20);
        m.size = Read32(_data, at + 24);
        const size_t nameLen = Read16(_data, at + 28), extraLen = Read16(_data, at + 30),
                     commentLen = Read16(_data, at + 32);
        m.localOffset = Read32(_data, at + 42);
        // The name, extra field and comment must fit before the end record. Three 16-bit lengths
        // cannot overflow size_t when added.
        if (end - at - kCentralSize < nameLen + extraLen + commentLen) return Read::kUnreadable;
        m.name = _data.substr(at + kCentralSize, nameLen);
        _pMembers->push_back(m);
        at += kCentralSize + nameLen + extraLen + commentLen;
    }
    return Read::kOk;
}

// The member's data as stored in the archive, or false when its local header is not sound.
bool MemberData(std::string_view _data, const Member& _m, std::string_view* _pOut) {
    // The local header's own name and extra lengths, at offsets 26 and 28, may differ from the
    // central entry's, so the data start is computed from the local header. The size and flags
    // still come from the directory.
    const size_t at = _m.localOffset;
    if (at > _data.size() || _data.size() - at < kLocalSize || Read32(_data, at) != kLocalHeaderSignature) return false;
    const size_t start = at + kLocalSize + Read16(_data, at + 26) + Read16(_data, at + 28);
    // The start is checked before the subtraction so the comparison cannot wrap around.
    if (start > _data.size() || _data.size() - start < _m.compressedSize) return false;
    *_pOut = _data.substr(start, _m.compressedSize);
    return true;
}

// Inflates a member into *_pOut (appended), spending *_pBudget; the budget bounds the
// output whatever the member claims its size is.
Read Inflate(std::string_view _in, std::string* _pOut, uint64_t* _pBudget) {
    // Negative window bits select raw deflate with no zlib header, which is the form a zip member
    // stores. The End guard calls inflateEnd on every return path.
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return Read::kUnreadable;
    struct End {
        z_stream* p;
        ~End() { inflateEnd(p); }
    } cEnd{&stream};
    // zlib's input pointer is not const, although inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(_in.data()));
    stream.avail_in = static_cast<uInt>(_in.size());
    char chunk[16384];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = sizeof chunk - stream.avail_out;
        // Each chunk is checked against the budget before it is appended, so the output never
        // exceeds the budget. For example, with 10000 bytes left, a full 16384-byte chunk returns
        // kTooLarge and nothing more is appended.
        if (produced > *_pBudget) return Read::kTooLarge;
        *_pBudget -= produced;
        _pOut->append(chunk, produced);
        if (rc == Z_STREAM_END) return Read::kOk;
        if (rc != Z_OK) return Read::kUnreadable;  // corrupt, or the data ended early (Z_BUF_ERROR)
        // Once the input is used up and inflate produced nothing, another call cannot make
        // progress, so the stream ended before its final block.
        if (produced == 0 && stream.avail_in == 0) return Read::kUnreadable;
    }
}

// Appends _c as UTF-8 (a code point out of range or a surrogate adds nothing).
void AppendUtf8(std::string* _pOut, uint32_t _c) {
    // For example, 0xE9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
    if (_c < 0x80) {
        _pOut->push_back(static_cast<char>(_c));
    } else if (_c < 0x800) {
        _pOut->push_back(static_cast<char>(0xC0 | (_c >> 6)));
        _pOut->push_back(static_cast<char>(0x80 | (_c & 0x3F)));
    } else if (_c < 0x10000) {
        if (_c >= 0xD800 && _c <= 0xDFFF) return;
        _pOut->push_back(static_cast<char>(0xE0 | (_c >> 12)));
        _pOut->push_back(static_cast<char>(0x80 | ((_c >> 6) & 0x3F)));
        _pOut->push_back(static_cast<char>(0x80 | (_c & 0x3F)));
    } else if (_c < 0x110000) {
        _pOut->push_back(static_cast<char>(0xF0 | (_c >> 18)));
        _pOut->push_back(static_cast<char>(0x80 | ((_c >> 12) & 0x3F)));
        _pOut->push_back(static_cast<char>(0x80 | ((_c >> 6) & 0x3F)));
        _pOut->push_back(static_cast<char>(0x80 | (_c & 0x3F)));
    }
}

// Whether an element (its local name, without a prefix) ends a unit of text: a paragraph,
// heading, table cell or row, line break or tab (Word, Excel, PowerPoint and OpenDocument).
bool EndsText(std::string_view _localName) {
    // Local names are compared exactly and case-sensitively. Closing or self-closing one of these
    // elements adds a line break.
    static constexpr std::string_view kNames[] = {"p",  "h",   "tc",         "tr",         "c",         "row",
                                                  "si", "br",  "cr",         "table-cell", "table-row", "is",
                                                  "v",  "tab", "line-break", "list-item"};
    for (const std::string_view name : kNames)
        if (_localName == name) return true;
    return false;
}

}  // namespace

// Only the first local header's signature is checked. The directory is read later by
// ReadOfficeText.
bool LooksLikeZip(std::string_view _data) { return _data.size() >= 4 && Read32(_data, 0) == kLocalHeaderSignature; }

// A '<' with no later '>' ends the scan, so the text after it is dropped. Declarations, comments
// and processing instructions are skipped up to the next '>'. Start tags add nothing; only end
// tags and self-closing tags can add a line break.
void AppendXmlText(std::string_view _xml, std::string* _pText) {
    size_t i = 0;
    while (i < _xml.size()) {
        const char c = _xml[i];
        if (c == '<') {
            const size_t close = _xml.find('>', i);
            if (close == std::string_view::npos) return;
            std::string_view tag = _xml.substr(i + 1, close - i - 1);
            i = close + 1;
            if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
            const bool endTag = tag[0] == '/';
            if (endTag) tag.remove_prefix(1);
            const bool emptyElement = !tag.empty() && tag.back() == '/';
            // The name ends at a blank or '/', and a prefix is removed at the first colon, so
            // "w:p" is matched as "p".
            const size_t nameEnd = tag.find_first_of(" \t\r\n/");
            std::string_view name = tag.substr(0, nameEnd);
            const size_t colon = name.find(':');
            if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
            if ((endTag || emptyElement) && EndsText(name)) _pText->push_back('\n');
            continue;
        }
        if (c == '&') {
            const size_t semi = _xml.find(';', i);
            // A reference may span at most 10 characters from '&' to ';'. Anything else falls
            // through and is copied as text, starting with the '&'.
            if (semi != std::string_view::npos && semi - i <= 10) {
                const std::string_view ref = _xml.substr(i + 1, semi - i - 1);
                uint32_t value = 0;
                bool known = true;
                if (ref == "lt") {
                    value = '<';
                } else if (ref == "gt") {
                    value = '>';
                } else if (ref == "amp") {
                    value = '&';
                } else if (ref == "quot") {
                    value = '"';
                } else if (ref == "apos") {
                    value = '\'';
                } else if (ref.size() >= 2 && ref[0] == '#') {
                    const bool hex = ref[1] == 'x' || ref[1] == 'X';
                    const std::string_view digits = ref.substr(hex ? 2 : 1);
                    known = !digits.empty();
                    for (const char d : digits) {
                        int v = d >= '0' && d <= '9' ? d - '0' : -1;
                        if (hex && v < 0)
                            v = d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
                        // Checking the limit before each multiplication keeps value within uint32.
                        // For example, in "&#99999999;" the value is 9999999 after seven digits,
                        // which exceeds 0x10FFFF, so the eighth digit marks the reference unknown
                        // and it stays as text. A value that only passes 0x10FFFF on its last
                        // digit is consumed, and AppendUtf8 adds nothing for it.
                        if (v < 0 || value > 0x10FFFF) {
                            known = false;
                            break;
                        }
                        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                    }
                } else {
                    known = false;
                }
                if (known) {
                    AppendUtf8(_pText, value);
                    i = semi + 1;
                    continue;
                }
            }
        }
        // Text up to the next markup or reference, in one piece.
        size_t end = i + 1;
        while (end < _xml.size() && _xml[end] != '<' && _xml[end] != '&') ++end;
        _pText->append(_xml.data() + i, end - i);
        i = end;
    }
}

OfficeText ReadOfficeText(std::string_view _data, uint64_t _ullLimit, std::string* _pText) {
    // Clearing first means every early return below leaves the text empty.
    _pText->clear();
    if (!LooksLikeZip(_data)) return OfficeText::kNotDocument;
    std::vector<Member> members;
    if (ReadDirectory(_data, &members) != Read::kOk) {
        // A zip whose directory cannot be read: a document only if it says so at its start
        // (the first member of every office document is "[Content_Types].xml" or "mimetype").
        if (_data.size() < kLocalSize) return OfficeText::kNotDocument;
        // The first local header's name length is at offset 26. The size check above makes reading
        // it possible, and substr shortens a name that runs past the data.
        const std::string_view first = _data.substr(kLocalSize, Read16(_data, 26));
        return first == "[Content_Types].xml" || first == "mimetype" ? OfficeText::kUnreadable
                                                                     : OfficeText::kNotDocument;
    }
    // Office Open XML lists its parts' types in "[Content_Types].xml"; OpenDocument names its
    // type in the member "mimetype".
    bool document = false;
    // The Office Open XML marker may be any member. The OpenDocument "mimetype" member counts only
    // when it is stored uncompressed and begins with the 35-character prefix; shorter data
    // compares unequal.
    for (const Member& m : members) {
        if (m.name == "[Content_Types].xml") document = true;
        std::string_view data;
        if (m.name == "mimetype" && m.method == kMethodStored && MemberData(_data, m, &data) &&
            data.substr(0, 35) == "application/vnd.oasis.opendocument.")
            document = true;
    }
    if (!document) return OfficeText::kNotDocument;

    // One budget covers all members, so a member listed several times in the directory is charged
    // once for each listing.
    uint64_t budget = _ullLimit;
    std::string xml;
    for (const Member& m : members) {
        // Only names ending in ".xml", in any case, are read; other members are never located or
        // inflated.
        if (!EndsWithNoCase(m.name, ".xml")) continue;
        std::string_view data;
        // The encryption flag is taken from the directory entry; the local header's flags are not
        // consulted.
        if ((m.flags & kFlagEncrypted) || !MemberData(_data, m, &data)) {
            _pText->clear();
            return OfficeText::kUnreadable;
        }
        xml.clear();
        Read read = Read::kOk;
        if (m.method == kMethodStored) {
            // A stored member is charged its full size, just as an inflated one is charged its
            // output.
            if (data.size() > budget) {
                read = Read::kTooLarge;
            } else {
                budget -= data.size();
                xml.assign(data);
            }
        } else if (m.method == kMethodDeflated) {
            read = Inflate(data, &xml, &budget);
        } else {
            read = Read::kUnreadable;
        }
        if (read != Read::kOk) {
            _pText->clear();
            return read == Read::kTooLarge ? OfficeText::kTooLarge : OfficeText::kUnreadable;
        }
        AppendXmlText(xml, _pText);
        // A line break after each member keeps the last word of one member from joining the first
        // word of the next.
        _pText->push_back('\n');
    }
    return OfficeText::kText;
}

}  // namespace SrvFrwk::Provider
