/*
 * Tests ReadOfficeText and AppendXmlText. It checks text from every supported document kind built
 * by the zip fixture, markup and character-reference handling, the classification of data that is
 * not a document or cannot be read, and refusal of archives that inflate past the limit, either
 * from one large member or from one member listed many times in the directory.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderOfficeText.h"

#include <gtest/gtest.h>

#include "framework/service/Common/Providers/tests/zip_fixture.h"

using namespace SrvFrwk::Provider;
using vxtest::OfficeKind;

namespace {

// The limit is 1 MiB, which is enough for every fixture document except the deliberately oversized
// ones.
constexpr uint64_t kLimit = 1 << 20;

TEST(OfficeText, ReadsTheTextOfEveryKind) {
    for (const OfficeKind kind : {OfficeKind::kDocx, OfficeKind::kXlsx, OfficeKind::kPptx, OfficeKind::kOdt,
                                  OfficeKind::kOds, OfficeKind::kOdp}) {
        std::string text;
        ASSERT_EQ(ReadOfficeText(vxtest::OfficeDocument(kind, "Call my mum on 555-0134"), kLimit, &text),
                  OfficeText::kText)
            << vxtest::OfficeSuffix(kind);
        // The trailing line break shows that the sentence's paragraph end was turned into a line
        // break.
        EXPECT_NE(text.find("Call my mum on 555-0134\n"), std::string::npos) << vxtest::OfficeSuffix(kind) << text;
    }
}

// The last case yields three line breaks, one each for the closing v, c and row elements.
TEST(OfficeText, MarkupAndReferences) {
    const struct {
        const char* xml;
        const char* expected;
    } kCases[] = {
        {"<w:p><w:r><w:t>555-</w:t></w:r><w:r><w:t xml:space=\"preserve\">0134</w:t></w:r></w:p>", "555-0134\n"},
        {"<w:p>a</w:p><w:p>b<w:br/>c</w:p>", "a\nb\nc\n"},
        {"<t>Zo&#233; &amp; &#x45;mily &lt;x&gt; &quot;&apos;</t>", "Zo\xC3\xA9 & Emily <x> \"'"},
        {"<t>&unknown; &#xZZ; &#99999999; &</t>", "&unknown; &#xZZ; &#99999999; &"},
        {"<?xml version=\"1.0\"?><!-- c --><a>x</a>", "x"},
        {"<a>unterminated <tag", "unterminated "},
        {"<row><c><v>5550134</v></c></row>", "5550134\n\n\n"},
    };
    for (const auto& c : kCases) {
        std::string text;
        AppendXmlText(c.xml, &text);
        EXPECT_EQ(text, c.expected) << c.xml;
    }
}

TEST(OfficeText, WhatIsNoDocumentOrCannotBeRead) {
    const std::string doc = vxtest::OfficeDocument(OfficeKind::kDocx, "555-0134");
    std::string corruptData = vxtest::MakeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "x"}});
    corruptData[corruptData.find("word/document.xml") + 17] ^= 0x55;  // the member's deflated byte
    std::string encrypted = doc;
    // Offset 6 is the general-purpose flags of the first local header, after 4 signature bytes and
    // 2 version bytes. Setting bit 0 there still reads as text, because only the directory's flags
    // are checked.
    encrypted[6] = 1;  // the first local header's flags (the directory's are what count)
    std::string encryptedDir = doc;
    // The last central entry's flags sit at offset 8, the field ReadDirectory reads.
    encryptedDir[encryptedDir.rfind(std::string("PK\x01\x02", 4)) + 8] = 1;
    const struct {
        const char* name;
        std::string data;
        OfficeText expected;
    } kCases[] = {
        {"empty", "", OfficeText::kNotDocument},
        {"text", "hello 555-0134", OfficeText::kNotDocument},
        {"zip_of_other_files", vxtest::MakeZip({{"notes.xml", "<a>555-0134</a>"}}), OfficeText::kNotDocument},
        {"truncated", doc.substr(0, doc.size() / 2), OfficeText::kUnreadable},
        {"no_end_record", doc.substr(0, doc.size() - 22), OfficeText::kUnreadable},
        {"corrupt_member", corruptData, OfficeText::kUnreadable},
        {"encrypted_member", encryptedDir, OfficeText::kUnreadable},
        {"local_flags_alone_do_not_count", encrypted, OfficeText::kText},
        {"signature_only", std::string("PK\x03\x04", 4), OfficeText::kNotDocument},
    };
    for (const auto& c : kCases) {
        // Starting from "old" checks that every result other than kText leaves the text empty.
        std::string text = "old";
        EXPECT_EQ(ReadOfficeText(c.data, kLimit, &text), c.expected) << c.name;
        if (c.expected != OfficeText::kText) {
            EXPECT_EQ(text, "") << c.name;
        }
    }
}

TEST(OfficeText, AnArchiveInflatingPastTheLimitIsRefused) {
    std::string text;
    // 4 MiB of zeros in a member of a few KiB.
    const std::string zeros(4 << 20, '\0');
    EXPECT_EQ(ReadOfficeText(vxtest::OfficeDocument(OfficeKind::kDocx, "x", {{"word/bomb.xml", zeros}}), kLimit, &text),
              OfficeText::kTooLarge);
    EXPECT_EQ(text, "");
    // One member of 512 KiB listed 8 times in the directory (members overlapping in the
    // archive): each inflation counts against the one limit.
    const std::string zip =
        vxtest::MakeZip({{"[Content_Types].xml", "<Types/>"}, {"a.xml", zeros.substr(0, 512 << 10)}});
    // end assumes a 22-byte end record with no comment, and entry is the last central entry, the
    // one for a.xml.
    const size_t end = zip.size() - 22, entry = zip.rfind(std::string("PK\x01\x02", 4));
    const std::string member = zip.substr(entry, end - entry);
    std::string overlapping = zip.substr(0, end);
    // Seven copies of the a.xml entry follow the two original entries, giving 9 entries with a.xml
    // listed 8 times, all pointing at the same local data.
    for (int i = 0; i < 7; ++i) overlapping += member;
    std::string record = zip.substr(end);
    const uint32_t count = 9;
    // Offsets 8 and 10 hold the entry counts. 9 fits in the low byte, and the high byte is already
    // zero.
    record[8] = record[10] = static_cast<char>(count);
    const uint32_t dirOffset = static_cast<uint8_t>(record[16]) | (static_cast<uint8_t>(record[17]) << 8) |
                               (static_cast<uint8_t>(record[18]) << 16) | (static_cast<uint8_t>(record[19]) << 24);
    // The directory size is recomputed from its unchanged offset to the end of the enlarged
    // directory.
    const uint32_t dirSize = static_cast<uint32_t>(overlapping.size() - dirOffset);
    for (int b = 0; b < 4; ++b) record[12 + b] = static_cast<char>((dirSize >> (8 * b)) & 0xFF);
    overlapping += record;
    // Eight listings of 512 KiB need 4 MiB, which fits within 8 MiB but not within 3 MiB, so the
    // second read is refused.
    EXPECT_EQ(ReadOfficeText(overlapping, 8 << 20, &text), OfficeText::kText);
    EXPECT_EQ(ReadOfficeText(overlapping, 3 << 20, &text), OfficeText::kTooLarge);
}

}  // namespace
