/*
 * Implements the copy and ownership rules of the host-provider records. Clone on each record makes
 * a deep heap copy or returns null when memory runs out. ReplaceContent and HttpScanData own and
 * free the buffers and payloads filed in them. HttpByteArrayData::ConvertToMemory pulls a spooled
 * body into memory under a size limit. Out-of-memory failures in these routines end as a null or
 * false result.
 */
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

#include <filesystem>
#include <fstream>
#include <new>

namespace SrvFrwk::DataTypes {
namespace {

// A byte array holding a copy of _source's whole buffer, or null when there is nothing to copy
// or no memory.
VxCommon::ByteArray* CopyOf(const VxCommon::ByteArray& _source) {
    // The whole allocated buffer (GetSizeOfArray) is copied, not just the filled length, so a
    // 6-byte buffer with nothing written yields a 6-byte copy.
    if (!_source.GetData() || _source.GetSizeOfArray() == 0) return nullptr;
    auto* copy = new (std::nothrow) VxCommon::ByteArray(_source.GetData(), _source.GetSizeOfArray());
    // A copy that came back without a buffer is freed, so callers see a single failure case: null.
    if (copy && !copy->GetData()) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// Only std::bad_alloc is turned into null; any other exception from a copy constructor still
// escapes.
template <class T>
T* CloneOrNull(const T& _source) {
    try {
        return new T(_source);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

PdpOutput* PdpOutput::Clone() { return CloneOrNull(*this); }
PdpStoreData* PdpStoreData::Clone() { return CloneOrNull(*this); }
ImScanData* ImScanData::Clone() { return CloneOrNull(*this); }

ReplaceContent::~ReplaceContent() {
    ClearRequests();
    delete m_pResponse;
}

ReplaceContent::ReplaceContent(const ReplaceContent& _other) { CopyFrom(_other); }

// Adds to what this object already holds. An existing response is kept, because SetResponse
// refuses a second one, and null entries in the other's request list are skipped.
void ReplaceContent::CopyFrom(const ReplaceContent& _other) {
    m_ulFlags = _other.m_ulFlags;
    if (_other.m_pResponse) SetResponse(*_other.m_pResponse);
    for (const auto* request : _other.m_vRequests)
        if (request) AddRequest(*request);
}

void ReplaceContent::ClearRequests() {
    for (auto* request : m_vRequests) delete request;  // the destructor frees the buffer
    m_vRequests.clear();
}

bool ReplaceContent::AddRequest(const VxCommon::ByteArray& _source) {
    VxCommon::ByteArray* copy = CopyOf(_source);
    if (!copy) return false;
    try {
        // If the vector cannot grow, the copy is freed here, since nothing else holds it yet.
        m_vRequests.push_back(copy);
    } catch (const std::bad_alloc&) {
        delete copy;
        return false;
    }
    return true;
}

bool ReplaceContent::SetResponse(const VxCommon::ByteArray& _source) {
    if (m_pResponse) return false;
    m_pResponse = CopyOf(_source);
    return m_pResponse != nullptr;
}

bool HttpByteArrayData::ConvertToMemory(DWORD* _pdwError) {
    if (m_szSpoolFile.empty()) return true;
    const auto fail = [&](DWORD _dwError) {
        if (_pdwError) *_pdwError = _dwError;
        return false;
    };
    const std::filesystem::path path(m_szSpoolFile);
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail(ERROR_FILE_NOT_FOUND);
    // A file that claims too many bytes is refused before anything is read; the read itself
    // stops at the limit, so a file that grows meanwhile, or a device that never ends, costs
    // no more memory than the largest body taken.
    std::error_code sizeError;
    const uintmax_t claimed = std::filesystem::file_size(path, sizeError);
    if (!sizeError && claimed > kMaxBodyBytes) return fail(ERROR_FILE_TOO_LARGE);
    std::vector<uint8_t> body;
    try {
        body.reserve(sizeError ? 0 : static_cast<size_t>(claimed));
        char piece[64 * 1024];
        // read fails on the final short piece but still reports its count, so the tail is kept.
        // For example, 100,000 bytes are read as 65,536, then 34,464, and then a read of 0 ends
        // the loop.
        while (file.read(piece, sizeof piece) || file.gcount() > 0) {
            const auto count = static_cast<size_t>(file.gcount());
            // A body of exactly kMaxBodyBytes passes. The first piece that would go past the limit
            // fails the call and the partial body is dropped.
            if (body.size() + count > kMaxBodyBytes) return fail(ERROR_FILE_TOO_LARGE);
            body.insert(body.end(), piece, piece + count);
        }
        if (file.bad()) return fail(ERROR_READ_FAULT);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // m_vData and the spool name change only here, after the whole file was read, so every failure
    // above leaves the payload as it was.
    m_vData = std::move(body);
    m_szSpoolFile.clear();
    return true;
}

HttpScanData::~HttpScanData() {
    for (auto& [kind, payload] : m_mapPayloads) delete payload;
}

void HttpScanData::SetPayload(ULONG _ulKind, HttpPayload* _pPayload) {
    auto& slot = m_mapPayloads[_ulKind];
    delete slot;
    slot = _pPayload;
}

HttpScanData* HttpScanData::Clone() {
    auto* copy = new (std::nothrow) HttpScanData;
    if (!copy) return nullptr;
    try {
        copy->m_ulRequestId = m_ulRequestId;
        copy->m_aszUrl = m_aszUrl;
        // ClonePayload uses plain new and may throw std::bad_alloc. Payloads cloned so far are
        // already filed in copy, so deleting copy frees them too.
        for (const auto& [kind, payload] : m_mapPayloads)
            copy->SetPayload(kind, payload ? payload->ClonePayload() : nullptr);
    } catch (const std::bad_alloc&) {
        delete copy;
        return nullptr;
    }
    return copy;
}

SendMessageContent::~SendMessageContent() {
    if (m_pScanData) m_pScanData->Release();
    if (m_pPdpOutput) m_pPdpOutput->Release();
}

SendMessageContent* SendMessageContent::Clone() {
    auto* copy = new (std::nothrow) SendMessageContent;
    if (!copy) return nullptr;
    try {
        copy->m_ulMessageId = m_ulMessageId;
        copy->m_vConnectContent = m_vConnectContent;
        copy->m_eContentType = m_eContentType;
        copy->m_ulDirection = m_ulDirection;
        copy->m_ulHostFlags = m_ulHostFlags;
        copy->m_vReplaceContent.CopyFrom(m_vReplaceContent);
        // A null clone is raised as std::bad_alloc so that the single handler frees the partial
        // copy, whose destructor releases what was already cloned.
        if (m_pScanData && !(copy->m_pScanData = m_pScanData->Clone())) throw std::bad_alloc();
        if (m_pPdpOutput && !(copy->m_pPdpOutput = m_pPdpOutput->Clone())) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        delete copy;
        return nullptr;
    }
    return copy;
}

}  // namespace SrvFrwk::DataTypes
