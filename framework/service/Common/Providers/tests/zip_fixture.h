// Zip archives and office documents for the tests of the document reader (unit, module end to
// end, benchmark), written as office suites write them: local headers, the members' data, the
// central directory and its end record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxtest {

struct ZipMember {
    std::string name;
    std::string data;
    bool deflate = true;  // else stored
};

// The archive of _vMembers, in order.
std::string MakeZip(const std::vector<ZipMember>& _vMembers);

enum class OfficeKind { kDocx, kXlsx, kPptx, kOdt, kOds, kOdp };

// A document of _eKind whose text is _text, the text split into runs after every fourth
// character as editors split it (each run its own element), plus _extra members.
std::string OfficeDocument(OfficeKind _eKind, const std::string& _text, const std::vector<ZipMember>& _extra = {});

// The file name suffix of _eKind ("docx" ...) and its media type.
const char* OfficeSuffix(OfficeKind _eKind);
const char* OfficeMediaType(OfficeKind _eKind);

}  // namespace vxtest
