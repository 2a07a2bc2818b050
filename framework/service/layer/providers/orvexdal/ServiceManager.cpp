/*
 * Implements the provider's hooks. Start and stop forward to the privacy data protection engine.
 * Store-value and send-message first pass CheckValue, which requires this provider's value GUID
 * and a record. Engine calls run inside Guarded, which turns any exception into kInternalFailure.
 * Send-message also accepts only the message value type, and it logs the connection fields and
 * then the PDP output left in the record.
 */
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

// Compares the whole GUID; the caller has already checked the pointer for null.
bool IsProviderGuid(const GUID* _pGuid) { return *_pGuid == GUID_PrivacyDataProtectionProvider; }

// Runs a hook's body; an exception that escapes it is logged and answered as an internal failure
// so that none reaches the host through the interface.
template <class F>
HRESULT Guarded(const char16_t* _pszHook, F&& _fnBody) {
    // Returns whatever the body returns; catch (...) also covers exceptions that are not
    // std::exception.
    try {
        return _fnBody();
    } catch (...) {
        VXLOG(kLogError, u"*** CServiceManager::%s() - Unknown exception was caused.", _pszHook);
        return Result::kInternalFailure;
    }
}

// What a value hook checks before anything else: the value is this provider's (else a failure
// line and kInvalidArgument), then, after the value's type is logged, its record is there (else a
// failure line naming _pszRecord and _hNoRecord). kSuccess when both hold.
HRESULT CheckValue(const char16_t* _pszHook, const GUID* _pValueGuid, const ULONG& _ulValueType,
                   const ULONG& _ulValueSubType, const ULONG& _ulValueOption, const void* _pRecord,
                   const char16_t* _pszRecord, HRESULT _hNoRecord) {
    // The GUID is checked before the type is logged, so a foreign value leaves only the failure
    // line with Data1, or 0 when the pointer is null.
    if (!_pValueGuid || !IsProviderGuid(_pValueGuid)) {
        VXLOG(kLogError, u"*** CServiceManager::%s() - Value Guid was invalid. [0x%08x]", _pszHook,
              _pValueGuid ? _pValueGuid->Data1 : 0u);
        return Result::kInvalidArgument;
    }
    VXLOG(kLogDetail, u"*** _ulValueType: [0x%08x] _ulValueSubType: [%d] _ulValueOption: [0x%08x]", _ulValueType,
          _ulValueSubType, _ulValueOption);
    // Each hook chooses its own missing-record result: store-value answers kNotHandled,
    // send-message kInvalidArgument.
    if (!_pRecord) {
        VXLOG(kLogError, u"*** CServiceManager::%s() - %s is NULL", _pszHook, _pszRecord);
        return _hNoRecord;
    }
    return Result::kSuccess;
}

}  // namespace

// Only the base handler keeps the host interface; the engine member is default-constructed and is
// not started until OnStartService.
CServiceManager::CServiceManager(Interface::IProviderManager* pIProviderManager) : Handler(pIProviderManager) {}

// Nothing to set up: the engine starts in OnStartService.
HRESULT CServiceManager::OnInitialize(const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnInitialize()");
    return Result::kSuccess;
}

HRESULT CServiceManager::OnUninitialize(const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnUninitialize()");
    return Result::kSuccess;
}

// Tells the host the provider is starting, when a host interface was given, and then initializes
// the engine. The engine's result is the hook's result.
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

// Terminates the engine; a failure is logged and returned to the host.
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

// The checks run outside Guarded; only the engine call is guarded.
HRESULT CServiceManager::OnStoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                      const ULONG& _ulValueOption, DataTypes::PdpStoreData* pcPdpStoreValue,
                                      const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnStoreValue()");
    const HRESULT hChecked = CheckValue(u"OnStoreValue", _pValueGuid, _ulValueType, _ulValueSubType, _ulValueOption,
                                        pcPdpStoreValue, u"pcPdpStoreValue", Result::kNotHandled);
    if (hChecked != Result::kSuccess) return hChecked;
    return Guarded(u"OnStoreValue", [&]() -> HRESULT { return m_cPDPHandler.StoreValue(pcPdpStoreValue); });
}

// Send-message passes CheckValue, then accepts only kValueTypeMessage. The type is checked before
// the record's fields are read or the engine runs.
HRESULT CServiceManager::OnSendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                       const ULONG& _ulValueOption, DataTypes::SendMessageContent* _pcSendMessage,
                                       const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    VXLOG_SCOPE(u"CServiceManager::OnSendMessage()");
    // Hosts always pass the record; without one there is nothing to scan or report.
    const HRESULT hChecked = CheckValue(u"OnSendMessage", _pValueGuid, _ulValueType, _ulValueSubType, _ulValueOption,
                                        _pcSendMessage, u"pcSendMessage", Result::kInvalidArgument);
    if (hChecked != Result::kSuccess) return hChecked;
    HRESULT hResult;
    if (_ulValueType != kValueTypeMessage) {
        VXLOG(kLogError, u"*** CServiceManager::OnSendMessage() - Value Type is not supported. [0x%08x]", _ulValueType);
        hResult = Result::kInvalidArgument;
    } else {
        // Logs the connection fields before the scan, so the log shows what was received even if
        // the scan throws.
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
    // Reached on both branches, whether the type was rejected or the scan succeeded or failed, so
    // whatever output the record holds is logged.
    ReportPdpResult(*_pcSendMessage);
    VXLOG(kLogDetail, u"*** hResult: [0x%08x]", hResult);
    return hResult;
}

// Logs the verdict and each matched item name between begin and end markers; no output, no log.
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
