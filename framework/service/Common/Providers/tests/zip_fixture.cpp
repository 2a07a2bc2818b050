/*
 * Assembles zip archives byte by byte and wraps text into minimal office documents. MakeZip writes
 * each member's local header and data, collecting the matching central directory entry in a second
 * string. It then appends that directory and the end record pointing at it, writing every field
 * little-endian through Put16 and Put32. OfficeDocument picks the member set for an Office Open
 * XML or OpenDocument kind and splits the text into four-character runs with Runs. It then adds
 * any extra members and hands them all to MakeZip.
 */
#include "framework/service/Common/Providers/tests/zip_fixture.h"

#include <zlib.h>

#include <stdexcept>

namespace vxtest {

namespace {

// Little-endian: 0x1234 is written as 0x34, then 0x12.
void Put16(std::string& _out, uint32_t _v) {
    _out.push_back(static_cast<char>(_v & 0xFF));
    _out.push_back(static_cast<char>((_v >> 8) & 0xFF));
}
// Low half first, so all four bytes go out lowest first.
void Put32(std::string& _out, uint32_t _v) {
    Put16(_out, _v & 0xFFFF);
    Put16(_out, _v >> 16);
}

// Raw deflate, with negative window bits, because zip members carry no zlib header; compression
// level 6 and memory level 8.
std::string RawDeflate(const std::string& _data) {
    z_stream s{};
    if (deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&s, static_cast<uLong>(_data.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(_data.data()));
    s.avail_in = static_cast<uInt>(_data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// The text in runs of four characters, each run in the element <_run>, in one paragraph <_para>.
std::string Runs(const std::string& _text, const std::string& _para, const std::string& _run) {
    std::string xml = "<" + _para + ">";
    // 'Hello' inside w:t gives <w:t>Hell</w:t><w:t>o</w:t>; an empty text gives an empty
    // paragraph.
    for (size_t i = 0; i < _text.size(); i += 4) xml += "<" + _run + ">" + _text.substr(i, 4) + "</" + _run + ">";
    return xml + "</" + _para + ">";
}

}  // namespace

std::string MakeZip(const std::vector<ZipMember>& _vMembers) {
    std::string zip, directory;
    for (const ZipMember& m : _vMembers) {
        // Members with deflate false are stored and keep their bytes as they are.
        const std::string data = m.deflate ? RawDeflate(m.data) : m.data;
        // The CRC and the uncompressed size are taken from the original data, while the compressed
        // size is that of the bytes actually written.
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
        // The offset of the local header is recorded before the header is written; the central
        // entry points back to it.
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        // One lambda writes both headers so their shared fields cannot drift apart. The central
        // form adds the version made by at the front, and comment, disk, attributes and offset
        // after the extra length.
        const auto header = [&](std::string& out, bool central) {
            Put32(out, central ? 0x02014b50 : 0x04034b50);
            if (central) Put16(out, 20);  // made by
            Put16(out, 20);               // needed
            Put16(out, 0);                // flags
            // Method 8 for deflated members, 0 for stored ones.
            Put16(out, m.deflate ? 8 : 0);
            Put32(out, 0);  // time, date
            Put32(out, crc);
            Put32(out, static_cast<uint32_t>(data.size()));
            Put32(out, static_cast<uint32_t>(m.data.size()));
            // Only the name's length goes here; the name itself follows the fixed fields.
            Put16(out, static_cast<uint32_t>(m.name.size()));
            Put16(out, 0);  // extra
            if (central) {
                Put16(out, 0);  // comment
                Put16(out, 0);  // disk
                Put16(out, 0);  // internal attributes
                Put32(out, 0);  // external attributes
                Put32(out, offset);
            }
            out += m.name;
        };
        header(zip, false);
        zip += data;
        header(directory, true);
    }
    // The central directory starts where the last member's data ends.
    const uint32_t dirOffset = static_cast<uint32_t>(zip.size());
    zip += directory;
    // End record: its signature, two zero disk numbers, the entry count on this disk and in total,
    // the directory's size and offset, and a zero comment length.
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<uint32_t>(_vMembers.size()));
    Put16(zip, static_cast<uint32_t>(_vMembers.size()));
    Put32(zip, static_cast<uint32_t>(directory.size()));
    Put32(zip, dirOffset);
    Put16(zip, 0);
    return zip;
}

const char* OfficeSuffix(OfficeKind _eKind) {
    // Indexed by the enum's order, which both tables must follow.
    static const char* const kSuffixes[] = {"docx", "xlsx", "pptx", "odt", "ods", "odp"};
    return kSuffixes[static_cast<int>(_eKind)];
}

const char* OfficeMediaType(OfficeKind _eKind) {
    static const char* const kTypes[] = {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                         "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                                         "application/vnd.oasis.opendocument.text",
                                         "application/vnd.oasis.opendocument.spreadsheet",
                                         "application/vnd.oasis.opendocument.presentation"};
    return kTypes[static_cast<int>(_eKind)];
}

std::string OfficeDocument(OfficeKind _eKind, const std::string& _text, const std::vector<ZipMember>& _extra) {
    std::vector<ZipMember> members;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    switch (_eKind) {
        case OfficeKind::kDocx:
        case OfficeKind::kXlsx:
        case OfficeKind::kPptx: {
            // Office Open XML kinds get content types, package relationships and one part for the
            // text; docx also puts a 'Hello' paragraph before the text.
            members.push_back({"[Content_Types].xml", decl + "<Types xmlns=\"http://schemas.openxmlformats.org/"
                                                             "package/2006/content-types\"/>"});
            members.push_back({"_rels/.rels", decl + "<Relationships/>"});
            if (_eKind == OfficeKind::kDocx)
                members.push_back({"word/document.xml", decl + "<w:document><w:body>" + Runs("Hello", "w:p", "w:t") +
                                                            Runs(_text, "w:p", "w:t") + "</w:body></w:document>"});
            if (_eKind == OfficeKind::kXlsx)
                members.push_back({"xl/sharedStrings.xml", decl + "<sst>" + Runs(_text, "si", "t") + "</sst>"});
            if (_eKind == OfficeKind::kPptx)
                members.push_back({"ppt/slides/slide1.xml",
                                   decl + "<p:sld><p:txBody>" + Runs(_text, "a:p", "a:t") + "</p:txBody></p:sld>"});
            break;
        }
        default: {
            const std::string type = OfficeMediaType(_eKind);
            // OpenDocument packages put mimetype first and uncompressed, so it is stored rather
            // than deflated.
            members.push_back({"mimetype", type, false});
            members.push_back({"META-INF/manifest.xml", decl + "<manifest:manifest/>"});
            members.push_back({"content.xml", decl + "<office:document-content><office:body>" +
                                                  Runs(_text, "text:p", "text:span") +
                                                  "</office:body></office:document-content>"});
            break;
        }
    }
    // Extra members follow the generated ones, so a name repeated in _extra appears twice in the
    // archive.
    members.insert(members.end(), _extra.begin(), _extra.end());
    return MakeZip(members);
}

}  // namespace vxtest
