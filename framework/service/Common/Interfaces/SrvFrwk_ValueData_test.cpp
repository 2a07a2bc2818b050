/*
 * Tests for how the host-provider records copy and own their data: deep cloning of PdpOutput and
 * SendMessageContent, the ReplaceContent rules for requests and its single response, and
 * HttpByteArrayData::ConvertToMemory on in-memory, spooled, missing and oversized bodies. The
 * failing cases also check that data held before the call is left as it was.
 */
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pal/tests/test_support.h"

using namespace SrvFrwk::DataTypes;
using VxCommon::ByteArray;

namespace {

// Builds a ByteArray over the bytes of a text, for feeding AddRequest and SetResponse.
ByteArray Bytes(const std::string& text) { return ByteArray(reinterpret_cast<const BYTE*>(text.data()), text.size()); }

// Reads back the filled length (GetLength) as text. A null array reads as "<null>", so a copy that
// was never made shows plainly in a failed comparison.
std::string Text(const ByteArray* a) {
    return a ? std::string(reinterpret_cast<const char*>(a->GetData()), a->GetLength()) : "<null>";
}

TEST(PdpOutput, CloneCopiesResultAndNamesAndIsIndependent) {
    auto* output = new PdpOutput;
    output->m_ulResult = PdpOutput::kBlock;
    output->m_vItemNames = {u"Phone", u"Card"};
    PdpOutput* clone = output->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->m_ulResult, PdpOutput::kBlock);
    EXPECT_EQ(clone->m_vItemNames, (std::vector<std::u16string>{u"Phone", u"Card"}));
    // PdpOutput does not override GetStatus, so the base class's 0 is expected.
    EXPECT_EQ(clone->GetStatus(), 0u);
    clone->Release();
    EXPECT_EQ(output->m_vItemNames.size(), 2u) << "releasing the clone leaves the original intact";
    output->Release();
}

TEST(ReplaceContent, RequestsAndResponseFollowTheCopyRules) {
    ReplaceContent content;
    const ByteArray empty;
    // A default ByteArray has no data, so CopyOf refuses it and the request list stays empty.
    EXPECT_FALSE(content.AddRequest(empty));
    EXPECT_TRUE(content.m_vRequests.empty());

    // A source whose buffer is larger than its filled length is copied whole.
    ByteArray partial;
    ASSERT_TRUE(partial.Create(6));
    EXPECT_TRUE(content.AddRequest(partial));
    ASSERT_EQ(content.m_vRequests.size(), 1u);
    EXPECT_EQ(content.m_vRequests[0]->GetSizeOfArray(), 6u);
    EXPECT_EQ(content.m_vRequests[0]->GetLength(), 6u);

    EXPECT_TRUE(content.AddRequest(Bytes("GET / HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(content.m_vRequests.size(), 2u);
    EXPECT_EQ(Text(content.m_vRequests[1]), "GET / HTTP/1.0\r\n\r\n");
    // ClearRequests frees both copies and empties the list, so the response rules below are
    // checked on their own.
    content.ClearRequests();
    EXPECT_TRUE(content.m_vRequests.empty());

    EXPECT_FALSE(content.SetResponse(empty));
    EXPECT_EQ(content.m_pResponse, nullptr);
    EXPECT_TRUE(content.SetResponse(Bytes("HTTP/1.1 301 first")));
    EXPECT_FALSE(content.SetResponse(Bytes("HTTP/1.1 301 second")));
    EXPECT_EQ(Text(content.m_pResponse), "HTTP/1.1 301 first") << "the first response is kept";
}

TEST(SendMessageContent, CloneIsDeepAndOwnsItsParts) {
    auto* record = new SendMessageContent;
    record->m_vConnectContent.szHostIpString = u"192.0.2.7";
    record->m_vConnectContent.eTrafficType = kTrafficHttpRequest;
    auto* http = new HttpScanData;
    http->m_aszUrl = "http://example.test/form";
    http->SetPayload(kPayloadRequestLine, new HttpStrData("POST /form HTTP/1.1"));
    http->SetPayload(kPayloadHeaders, new HttpStrArrayData({"Host: example.test"}));
    http->SetPayload(kPayloadBody, new HttpByteArrayData({'a', '=', '1'}));
    record->m_pScanData = http;
    record->m_pPdpOutput = new PdpOutput;
    record->m_pPdpOutput->m_vItemNames = {u"Name"};
    record->m_vReplaceContent.AddRequest(Bytes("GET / HTTP/1.0\r\n\r\n"));
    record->m_vReplaceContent.SetResponse(Bytes("HTTP/1.1 301"));

    SendMessageContent* clone = record->Clone();
    ASSERT_NE(clone, nullptr);
    // The original is released before any check, so every check below reads only the clone's own
    // copies.
    record->Release();  // the clone must not share anything with the original

    EXPECT_EQ(clone->m_vConnectContent.szHostIpString, u"192.0.2.7");
    auto* copy = static_cast<HttpScanData*>(clone->m_pScanData);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->m_aszUrl, "http://example.test/form");
    ASSERT_EQ(copy->m_mapPayloads.size(), 3u);
    // Each payload is read through the concrete type it was filed as under its kind.
    EXPECT_EQ(static_cast<HttpStrData*>(copy->m_mapPayloads[kPayloadRequestLine])->m_aszData, "POST /form HTTP/1.1");
    EXPECT_EQ(static_cast<HttpByteArrayData*>(copy->m_mapPayloads[kPayloadBody])->m_vData.size(), 3u);
    ASSERT_NE(clone->m_pPdpOutput, nullptr);
    EXPECT_EQ(clone->m_pPdpOutput->m_vItemNames, (std::vector<std::u16string>{u"Name"}));
    ASSERT_EQ(clone->m_vReplaceContent.m_vRequests.size(), 1u);
    EXPECT_EQ(Text(clone->m_vReplaceContent.m_pResponse), "HTTP/1.1 301");
    clone->Release();
}

TEST(HttpByteArrayData, ConvertToMemoryReadsASpooledBody) {
    const auto folder = vxtest::MakeTempFolder("body");
    const auto file = std::filesystem::path(folder) / "body.bin";
    std::ofstream(file, std::ios::binary) << "name=Alice&card=4111";

    // A payload with no spool name converts at once and keeps its single byte.
    HttpByteArrayData inMemory({'x'});
    DWORD error = 0;
    EXPECT_TRUE(inMemory.ConvertToMemory(&error));
    EXPECT_EQ(inMemory.m_vData.size(), 1u);

    HttpByteArrayData spooled;
    spooled.m_szSpoolFile = file.u16string();
    ASSERT_TRUE(spooled.ConvertToMemory(&error));
    EXPECT_EQ(std::string(spooled.m_vData.begin(), spooled.m_vData.end()), "name=Alice&card=4111");

    // A spool name that does not exist fails with ERROR_FILE_NOT_FOUND before anything is read,
    // and the four bytes already held stay.
    HttpByteArrayData missing({'k', 'e', 'p', 't'});
    missing.m_szSpoolFile = (std::filesystem::path(folder) / "gone.bin").u16string();
    EXPECT_FALSE(missing.ConvertToMemory(&error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing.m_vData.size(), 4u) << "a failed conversion keeps what the payload held";
    std::filesystem::remove_all(folder);
}

// Spooled bodies up to the limit are taken whole; a longer one is refused with
// ERROR_FILE_TOO_LARGE, before it is read when its size says so, and the payload keeps what it
// held. The long files are sparse: they cost no disk.
TEST(HttpByteArrayData, ConvertToMemoryRefusesABodyPastTheLimit) {
    const auto folder = std::filesystem::path(vxtest::MakeTempFolder("limit"));
    // Writes a short text and then extends the file to _size. The text sits at the start and the
    // rest reads as zero bytes.
    const auto sparse = [&](const char* _name, uintmax_t _size) {
        const auto file = folder / _name;
        std::ofstream(file, std::ios::binary) << "card=4111";
        std::filesystem::resize_file(file, _size);
        return file;
    };
    constexpr uint64_t kLimit = HttpByteArrayData::kMaxBodyBytes;
    // taken says whether ConvertToMemory must accept the file.
    struct Case {
        const char* what;
        std::filesystem::path file;
        bool taken;
    } kCases[] = {
        {"exactly the limit", sparse("limit.bin", kLimit), true},
        {"one byte more", sparse("over.bin", kLimit + 1), false},
        {"3 GB", sparse("huge.bin", 3ull << 30), false},
        // A device that never ends: refused once the limit is read (POSIX only).
        {"endless device", std::filesystem::exists("/dev/zero") ? "/dev/zero" : "", false},
    };
    for (const auto& c : kCases) {
        // The device case has an empty path where /dev/zero does not exist, and is skipped.
        if (c.file.empty()) continue;
        HttpByteArrayData body({'o', 'l', 'd'});
        body.m_szSpoolFile = c.file.u16string();
        DWORD error = 0;
        // The two oversized regular files are refused by the size check before reading. /dev/zero
        // is not a regular file, so its size cannot be read and the read loop refuses it once the
        // limit is passed.
        EXPECT_EQ(body.ConvertToMemory(&error), c.taken) << c.what;
        if (c.taken) {
            // A file of exactly kMaxBodyBytes (64 MiB) is read whole. Its first 9 bytes are the
            // text written before the resize.
            ASSERT_EQ(body.m_vData.size(), kLimit) << c.what;
            EXPECT_EQ(std::string(body.m_vData.begin(), body.m_vData.begin() + 9), "card=4111") << c.what;
            EXPECT_TRUE(body.m_szSpoolFile.empty()) << c.what;
        } else {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE)) << c.what;
            // A refused body keeps both its old bytes and its spool name.
            EXPECT_EQ(body.m_vData, (std::vector<uint8_t>{'o', 'l', 'd'})) << c.what;
            EXPECT_EQ(body.m_szSpoolFile, c.file.u16string()) << c.what << ": the spool stays named";
        }
    }
    // The sparse files go with the folder.
    std::filesystem::remove_all(folder);
}

}  // namespace
