// The text of zip-based office documents (Office Open XML: docx, xlsx, pptx; OpenDocument:
// odt, ods, odp) for the scanner: every XML member of the archive inflated and stripped of its
// markup, paragraphs and cells on lines of their own.
//
// The archive is read through its central directory, bounded everywhere: at most
// kMaxZipMembers members, each member's data inside the archive, stored or deflated only
// (zlib's raw inflate), and all members together inflated to at most the caller's limit, so an
// archive that expands without end (a zip bomb, overlapping members included) is refused after
// at most the limit. What is not an office document is left alone.
//
// Pure functions over their arguments: any thread, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace SrvFrwk::Provider {

constexpr size_t kMaxZipMembers = 4096;

enum class OfficeText {
    kText,         // *_pText holds the document's text
    kNotDocument,  // not a zip archive, or a zip that is no office document
    kUnreadable,   // an office document that cannot be read (corrupt, encrypted, zip64, another method)
    kTooLarge,     // its members inflate past the limit
};

// Whether _data starts like a zip archive (a local file header), the cheap test before reading.
bool LooksLikeZip(std::string_view _data);

// Reads the text of the office document _data, inflating at most _ullLimit bytes in all.
// *_pText is replaced; with anything but kText it is empty.
OfficeText ReadOfficeText(std::string_view _data, uint64_t _ullLimit, std::string* _pText);

// The text of one XML document: markup removed, the predefined and numeric character
// references undone (as UTF-8), a line break for the end of each paragraph, table cell, row,
// line or tab element. Appends to *_pText.
void AppendXmlText(std::string_view _xml, std::string* _pText);

}  // namespace SrvFrwk::Provider
