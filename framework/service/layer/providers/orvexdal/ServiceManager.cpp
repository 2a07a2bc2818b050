#include "framework/service/layer/providers/orvexdal/ServiceManager.h"

#include <cstring>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

using namespace SrvFrwk;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

namespace {

// The only value type this provider scans: an intercepted message.
using PrivacyProvider::kValueTypeMessage;

bool IsProviderGuid(const GUID* _pGuid) { return *_pGuid == GUID_PrivacyDataProtectionProvider; }

// Runs a hook's body; an exception that escapes it is logged and answered as an internal failure
// so that none reaches the host through the interface.
template <class F>
HRESULT Guarded(const char16_t* _pszHook, F&& _fnBody) {
    try {
        return _fnBody();
    } catch (...) {
        VXLOG(kLogError, u"*** CServiceManager::%s() - Unknown exception was caused.", _pszHook);
        return Result::kInternalFailure;
    }
}

void LogValueType(const ULONG& _ulValueType, const ULONG& _ulValueSubType, const ULONG& _ulValueOption) {
    VXLOG(kLogDetail, u"*** _ulValueType: [0x%08x] _ulValueSubType: [%d] _ulValueOption: [0x%08x]", _ulValueType,
          _ulValueSubType, _ulValueOption);
}

}  // namespace

CServiceManager::CServiceManager(Interface::IProviderManager* pIProviderManager) : Handler(pIProviderManager) {}

HRESULT CServiceManager::OnInitialize(const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnInitialize()");
    return Result::kSuccess;
}

HRESULT CServiceManager::OnUninitialize(const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnUninitialize()");
    return Result::kSuccess;
}

HRESULT CServiceManager::OnStartService(const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnStartService()");
    return Guarded(u"OnStartService", [&]() -> HRESULT {
        if (m_pIProviderManager) m_pIProviderManager->ProviderStarting();  // its result is not used
        const HRESULT hResult = m_cPDPHandler.Initialize();
        if (Result::Failed(hResult))
            VXLOG(kLogError,
                  u"*** CServiceManager::OnStartService() - this->m_cPDPHandler.Initialize() failed. [0x%08x]",
                  hResult);
        return hResult;
    });
}

HRESULT CServiceManager::OnStopService(const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnStopService()");
    return Guarded(u"OnStopService", [&]() -> HRESULT {
        const HRESULT hResult = m_cPDPHandler.Terminate();
        if (Result::Failed(hResult))
            VXLOG(kLogError, u"*** CServiceManager::OnStopService() - this->m_cPDPHandler.Terminate() failed. [0x%08x]",
                  hResult);
        return hResult;
    });
}

HRESULT CServiceManager::OnStoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                      const ULONG& _ulValueOption, DataTypes::PdpStoreData* pcPdpStoreValue,
                                      const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnStoreValue()");
    if (!_pValueGuid || !IsProviderGuid(_pValueGuid)) {
        VXLOG(kLogError, u"*** CServiceManager::OnStoreValue() - Value Guid was invalid. [0x%08x]",
              _pValueGuid ? _pValueGuid->Data1 : 0u);
        return Result::kInvalidArgument;
    }
    LogValueType(_ulValueType, _ulValueSubType, _ulValueOption);
    if (!pcPdpStoreValue) {
        VXLOG(kLogError, u"*** CServiceManager::OnStoreValue() - pcPdpStoreValue is NULL");
        return Result::kNotHandled;
    }
    return Guarded(u"OnStoreValue", [&]() -> HRESULT { return m_cPDPHandler.StoreValue(pcPdpStoreValue); });
}

HRESULT CServiceManager::OnSendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                       const ULONG& _ulValueOption, DataTypes::SendMessageContent* _pcSendMessage,
                                       const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnSendMessage()");
    if (!_pValueGuid || !IsProviderGuid(_pValueGuid)) {
        VXLOG(kLogError, u"*** CServiceManager::OnSendMessage() - Value Guid was invalid. [0x%08x]",
              _pValueGuid ? _pValueGuid->Data1 : 0u);
        return Result::kInvalidArgument;
    }
    LogValueType(_ulValueType, _ulValueSubType, _ulValueOption);
    if (!_pcSendMessage) {
        // Hosts always pass the record; without one there is nothing to scan or report.
        VXLOG(kLogError, u"*** CServiceManager::OnSendMessage() - pcSendMessage is NULL");
        return Result::kInvalidArgument;
    }
    HRESULT hResult;
    if (_ulValueType != kValueTypeMessage) {
        VXLOG(kLogError, u"*** CServiceManager::OnSendMessage() - Value Type is not supported. [0x%08x]", _ulValueType);
        hResult = Result::kInvalidArgument;
    } else {
        const auto& connect = _pcSendMessage->m_vConnectContent;
        VXLOG(kLogDetail, u"*** m_eContentType: [%d]", _pcSendMessage->m_eContentType);
        VXLOG(kLogDetail, u"*** m_vConnectContent.szHostIpString: [%s]", connect.szHostIpString);
        VXLOG(kLogDetail, u"*** m_vConnectContent.vSessionNumber: [%d]", connect.vSessionNumber);
        VXLOG(kLogDetail, u"*** m_vConnectContent.usAddressFamily: [%d]", connect.usAddressFamily);
        VXLOG(kLogDetail, u"*** m_vConnectContent.usPortNumber: [%d]", connect.usPortNumber);
        VXLOG(kLogDetail, u"*** m_vConnectContent.szAppImageName: [%s]", connect.szAppImageName);
        VXLOG(kLogDetail, u"*** m_vConnectContent.vFilterRule.szEntryName: [%s]", connect.vFilterRule.szEntryName);
        hResult = Guarded(u"OnSendMessage", [&]() -> HRESULT { return m_cPDPHandler.Scan(_pcSendMessage); });
    }
    ReportPdpResult(*_pcSendMessage);
    VXLOG(kLogDetail, u"*** hResult: [0x%08x]", hResult);
    return hResult;
}

void CServiceManager::ReportPdpResult(const DataTypes::SendMessageContent& _cRecord) {
    const DataTypes::PdpOutput* pOutput = _cRecord.m_pPdpOutput;
    if (!pOutput) return;
    VXLOG(kLogDetail, u"<<PDP Result Begin>>");
    VXLOG(kLogDetail, u"[Result: %d (Allow 0, Block 1)]", pOutput->m_ulResult);
    VXLOG(kLogDetail, u"[Number of list: %d]", pOutput->m_vItemNames.size());
    for (const auto& szItemName : pOutput->m_vItemNames) {
        VXLOG(kLogDetail, u"  ----------------");
        VXLOG(kLogDetail, u"  [ItemName: %s]", szItemName);
    }
    VXLOG(kLogDetail, u"<<PDP Result End>>");
}
