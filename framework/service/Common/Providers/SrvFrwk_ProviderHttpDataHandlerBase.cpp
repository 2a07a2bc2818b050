/*
 * Hands out the payloads of the host's record by kind, each as the type its getter asks for.
 * FindPayload does the map lookup and writes a detail line on a miss. GetTypedData adds the
 * type-tag check and a failure line on top of it; the three getters only supply the tag and the
 * name for that line. RequestLine reads the kind-1 string payload and falls back to a static empty
 * string, so the reference it returns is always valid; GetRequestLine copies that result.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandlerBase.h"

#include "common/VxCommon/VxComn_DebugLog.h"

namespace SrvFrwk::Provider {
namespace {

using DataTypes::HttpPayload;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

// The payload when it is of type T. The type tag is checked instead of dynamic_cast, which
// does not work reliably across the host's and the provider's modules.
template <class T>
T* As(HttpPayload* _pcPayload, HttpPayload::Type _eType) {
    // A null entry fails here like a wrong tag, so it is logged as a failure rather than as a
    // missing entry.
    return _pcPayload && _pcPayload->GetPayloadType() == _eType ? static_cast<T*>(_pcPayload) : nullptr;
}

}  // namespace

bool HttpDataHandlerBase::FindPayload(ULONG _ulKind, HttpPayload** _ppcPayload) {
    *_ppcPayload = nullptr;
    if (m_pcHttpScanData) {
        const auto it = m_pcHttpScanData->m_mapPayloads.find(_ulKind);
        if (it != m_pcHttpScanData->m_mapPayloads.end()) {
            *_ppcPayload = it->second;
            return true;
        }
    }
    // Reached both for a null record and for a kind with no entry.
    VXLOG(kLogDetail, u"this->GetPayload(0x%08x) returned invalid value.", _ulKind);
    return false;
}

// Defined only in this file, since the three getters below are its only instantiations.
template <class T>
T* HttpDataHandlerBase::GetTypedData(ULONG _ulKind, HttpPayload::Type _eType, const char16_t* _pszName) {
    HttpPayload* pcPayload = nullptr;
    if (!FindPayload(_ulKind, &pcPayload)) return nullptr;
    T* pcData = As<T>(pcPayload, _eType);
    // A missing entry has already logged its detail line in FindPayload, so each failed lookup
    // writes exactly one line.
    if (!pcData) VXLOG(kLogError, u"*** %s was invalid. [0x%08x]", _pszName, _ulKind);
    return pcData;
}

DataTypes::HttpStrData* HttpDataHandlerBase::GetStrData(ULONG _ulKind) {
    return GetTypedData<DataTypes::HttpStrData>(_ulKind, HttpPayload::kString, u"pHttpStrData");
}

DataTypes::HttpStrArrayData* HttpDataHandlerBase::GetStrArrayData(ULONG _ulKind) {
    return GetTypedData<DataTypes::HttpStrArrayData>(_ulKind, HttpPayload::kStringArray, u"pHttpStrArrayData");
}

DataTypes::HttpByteArrayData* HttpDataHandlerBase::GetByteArrayData(ULONG _ulKind) {
    return GetTypedData<DataTypes::HttpByteArrayData>(_ulKind, HttpPayload::kByteArray, u"pHttpByteArrayData");
}

const std::string& HttpDataHandlerBase::RequestLine() {
    VXLOG_SCOPE(u"HttpDataHandlerBase::GetRequestLine()");
    // Static so the returned reference outlives the call; initialising a function-local static is
    // thread-safe in C++11.
    static const std::string kNone;
    const DataTypes::HttpStrData* pcRequestLine = GetStrData(DataTypes::kPayloadRequestLine);
    if (!pcRequestLine) {
        VXLOG(kLogDetail, u"this->GetRequestLineData() returned invalid value.");
        return kNone;
    }
    return pcRequestLine->m_aszData;
}

// A copy, so the result stays valid after the handler and the record are gone.
std::string HttpDataHandlerBase::GetRequestLine() { return RequestLine(); }

}  // namespace SrvFrwk::Provider
