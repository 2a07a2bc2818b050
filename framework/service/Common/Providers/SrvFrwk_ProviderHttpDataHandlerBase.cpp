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
    VXLOG(kLogDetail, u"this->GetPayload(0x%08x) returned invalid value.", _ulKind);
    return false;
}

DataTypes::HttpStrData* HttpDataHandlerBase::GetStrData(ULONG _ulKind) {
    HttpPayload* pcPayload = nullptr;
    if (!FindPayload(_ulKind, &pcPayload)) return nullptr;
    auto* pHttpStrData = As<DataTypes::HttpStrData>(pcPayload, HttpPayload::kString);
    if (!pHttpStrData) VXLOG(kLogError, u"*** pHttpStrData was invalid. [0x%08x]", _ulKind);
    return pHttpStrData;
}

DataTypes::HttpStrArrayData* HttpDataHandlerBase::GetStrArrayData(ULONG _ulKind) {
    HttpPayload* pcPayload = nullptr;
    if (!FindPayload(_ulKind, &pcPayload)) return nullptr;
    auto* pHttpStrArrayData = As<DataTypes::HttpStrArrayData>(pcPayload, HttpPayload::kStringArray);
    if (!pHttpStrArrayData) VXLOG(kLogError, u"*** pHttpStrArrayData was invalid. [0x%08x]", _ulKind);
    return pHttpStrArrayData;
}

DataTypes::HttpByteArrayData* HttpDataHandlerBase::GetByteArrayData(ULONG _ulKind) {
    HttpPayload* pcPayload = nullptr;
    if (!FindPayload(_ulKind, &pcPayload)) return nullptr;
    auto* pHttpByteArrayData = As<DataTypes::HttpByteArrayData>(pcPayload, HttpPayload::kByteArray);
    if (!pHttpByteArrayData) VXLOG(kLogError, u"*** pHttpByteArrayData was invalid. [0x%08x]", _ulKind);
    return pHttpByteArrayData;
}

const std::string& HttpDataHandlerBase::RequestLine() {
    VXLOG_SCOPE(u"HttpDataHandlerBase::GetRequestLine()");
    static const std::string kNone;
    const DataTypes::HttpStrData* pcRequestLine = GetStrData(DataTypes::kPayloadRequestLine);
    if (!pcRequestLine) {
        VXLOG(kLogDetail, u"this->GetRequestLineData() returned invalid value.");
        return kNone;
    }
    return pcRequestLine->m_aszData;
}

std::string HttpDataHandlerBase::GetRequestLine() { return RequestLine(); }

}  // namespace SrvFrwk::Provider
