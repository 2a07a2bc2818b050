/*
 * Implements the provider base that the host calls: each public operation logs its scope, checks
 * the service state where the operation needs one, runs the matching virtual On hook and hands
 * back the hook's result, logging it when it is a failure. The state lives in State as one atomic
 * word, stored with release and loaded with acquire. StartService and StopService both go through
 * Transit, which sets a pending state, runs the hook and then stores the done or fallback state
 * from a constant Transition table. The value, message and notify calls run their hooks only while
 * Running; initialize, deploy and state queries run them in any state.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderHandler.h"

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"

namespace SrvFrwk::Provider {
namespace {

using VxCommon::kLogDetail;
using VxCommon::kLogError;
using namespace SrvFrwk::Result;

// Writes the hook failure line of _pszOperation for a negative result and returns the result.
HRESULT Checked(const char16_t* _pszOperation, const char16_t* _pszHook, HRESULT _hResult) {
    // Only results that Failed counts as failures are logged; success and positive answers such as
    // kNotHandled pass through with no line, which the tests rely on when they expect an empty
    // log.
    if (Failed(_hResult))
        VXLOG(kLogError, u"*** Handler::%s() - this->%s() failed. [0x%08x]", _pszOperation, _pszHook, _hResult);
    return _hResult;
}

}  // namespace

// Acquire pairs with the release in SetState, so a thread that reads Running also sees what was
// written before that state was stored.
ULONG State::GetState() { return m_ulState.load(std::memory_order_acquire); }

void State::SetState(const ULONG& _ulState) { m_ulState.store(_ulState, std::memory_order_release); }

// One fresh load compared with kStateRunning; a pending state in either direction counts as not
// running.
bool State::IsRunning() { return GetState() == Interface::kStateRunning; }

Handler::Handler(Interface::IProviderManager* pIProviderManager) : m_pIProviderManager(pIProviderManager) {}

// Shared gate of the value, message and notify calls; the refusal line names the caller's
// operation and the state from a second load, so StoreValue on a stopped service logs [0].
bool Handler::CheckRunning(const char16_t* _pszOperation) {
    if (IsRunning()) return true;
    VXLOG(kLogError, u"*** Handler::%s() - This Service is not running. [%d]", _pszOperation, GetState());
    return false;
}

// No state check: Initialize runs its hook in any state, leaves the state unchanged and returns
// the hook's result as is.
HRESULT Handler::Initialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) {
    VXLOG_SCOPE(u"Handler::Initialize()");
    return Checked(u"Initialize", u"OnInitialize", OnInitialize(_ulParam1, _ulParam2, _pvParam3));
}

HRESULT Handler::Uninitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) {
    VXLOG_SCOPE(u"Handler::Uninitialize()");
    return Checked(u"Uninitialize", u"OnUninitialize", OnUninitialize(_ulParam1, _ulParam2, _pvParam3));
}

// The pending state is stored before the hook runs, so IsRunning is false for the whole hook and
// the Running-only calls are refused meanwhile; a start goes Stopped, Start Pending, then Running
// only after OnStartService succeeds.
HRESULT Handler::Transit(const Transition& _rcTransition, const ULONG& _ulParam1, const ULONG& _ulParam2,
                         PVOID _pvParam3) {
    SetState(_rcTransition.ulPending);
    VXLOG(kLogDetail, u"*** Handler::%s() - Service State is changed to %s.", _rcTransition.pszOperation,
          _rcTransition.pszPending);
    // Calling through the member pointer still dispatches virtually, so the concrete provider's
    // override runs, not the kNotHandled default.
    const HRESULT hResult = (this->*_rcTransition.pfnHook)(_ulParam1, _ulParam2, _pvParam3);
    // On failure the hook line is logged before the fallback state is stored, and the line about
    // the done state is never written.
    if (Failed(hResult)) {
        Checked(_rcTransition.pszOperation, _rcTransition.pszHook, hResult);
        SetState(_rcTransition.ulOnFailure);
        return hResult;
    }
    // A positive result such as kNotHandled counts as success here, so a provider that leaves
    // OnStartService at its default still ends Running.
    SetState(_rcTransition.ulDone);
    VXLOG(kLogDetail, u"*** Handler::%s() - Service State is changed to %s.", _rcTransition.pszOperation,
          _rcTransition.pszDone);
    return hResult;
}

HRESULT Handler::StartService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) {
    VXLOG_SCOPE(u"Handler::StartService()");
    // Only Stopped may start: from Running the refusal line shows [2], from Stop Pending [3], and
    // neither the hook nor the state is touched.
    const ULONG ulState = GetState();
    if (ulState != Interface::kStateStopped) {
        VXLOG(kLogError, u"*** Handler::StartService() - Current Service State is not Stopped. [%d]", ulState);
        return kServiceState;
    }
    // Built once as a static constant; the fields in order are the operation, hook name, hook,
    // pending state and its name, done state and its name, and the state stored on failure.
    static constexpr Transition kStart = {u"StartService",
                                          u"OnStartService",
                                          &Handler::OnStartService,
                                          Interface::kStateStartPending,
                                          u"Start Pending",
                                          Interface::kStateRunning,
                                          u"Running",
                                          Interface::kStateStopped};
    return Transit(kStart, _ulParam1, _ulParam2, _pvParam3);
}

// No state check here: even a stopped service goes through Stop Pending and calls OnStopService.
HRESULT Handler::StopService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) {
    VXLOG_SCOPE(u"Handler::StopService()");
    // A failed stop leaves the service running, whatever state it was in before.
    static constexpr Transition kStop = {u"StopService",
                                         u"OnStopService",
                                         &Handler::OnStopService,
                                         Interface::kStateStopPending,
                                         u"Stop Pending",
                                         Interface::kStateStopped,
                                         u"Stopped",
                                         Interface::kStateRunning};
    return Transit(kStop, _ulParam1, _ulParam2, _pvParam3);
}

HRESULT Handler::QueryServiceState(ULONG* _pulState, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4) {
    VXLOG_SCOPE(u"Handler::QueryServiceState()");
    if (!_pulState) {
        // Nowhere to store the state: refuse rather than write through a null pointer.
        VXLOG(kLogError, u"*** Handler::QueryServiceState() - _pulState was invalid.");
        return kInvalidArgument;
    }
    *_pulState = GetState();
    return Checked(u"QueryServiceState", u"OnQueryServiceState",
                   OnQueryServiceState(_pulState, _ulParam2, _ulParam3, _pvParam4));
}

HRESULT Handler::SystemNotify(const GUID* _pNotifyGuid, const ULONG& _ulNotifyType, const ULONG& _ulNotifySubType,
                              const ULONG& _ulNotifyOption, PVOID _pvNotifyData, const ULONG& _ulParam6,
                              const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                              PVOID _pvParam11) {
    VXLOG_SCOPE(u"Handler::SystemNotify()");
    // Refused with kServiceState unless Running, and the hook is not called.
    if (!CheckRunning(u"SystemNotify")) return kServiceState;
    return Checked(u"SystemNotify", u"OnSystemNotify",
                   OnSystemNotify(_pNotifyGuid, _ulNotifyType, _ulNotifySubType, _ulNotifyOption, _pvNotifyData,
                                  _ulParam6, _ulParam7, _ulParam8, _pvParam9, _pvParam10, _pvParam11));
}

HRESULT Handler::Install(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                         PVOID _pvParam5) {
    VXLOG_SCOPE(u"Handler::Install()");
    // Install, Uninstall and Update have no state check and run their hooks in any state.
    return Checked(u"Install", u"OnInstall", OnInstall(_pGuid, _ulParam2, _ulParam3, _pvParam4, _pvParam5));
}

HRESULT Handler::Uninstall(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                           PVOID _pvParam5) {
    VXLOG_SCOPE(u"Handler::Uninstall()");
    return Checked(u"Uninstall", u"OnUninstall", OnUninstall(_pGuid, _ulParam2, _ulParam3, _pvParam4, _pvParam5));
}

HRESULT Handler::Update(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                        PVOID _pvParam5) {
    VXLOG_SCOPE(u"Handler::Update()");
    return Checked(u"Update", u"OnUpdate", OnUpdate(_pGuid, _ulParam2, _ulParam3, _pvParam4, _pvParam5));
}

HRESULT Handler::QueryValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                            const ULONG& _ulValueOption, DataTypes::IValueData** _ppValue, const ULONG& _ulParam6,
                            const ULONG& _ulParam7, PVOID _pvParam8, PVOID _pvParam9) {
    VXLOG_SCOPE(u"Handler::QueryValue()");
    if (!CheckRunning(u"QueryValue")) return kServiceState;
    return Checked(u"QueryValue", u"OnQueryValue",
                   OnQueryValue(_pValueGuid, _ulValueType, _ulValueSubType, _ulValueOption, _ppValue, _ulParam6,
                                _ulParam7, _pvParam8, _pvParam9));
}

HRESULT Handler::StoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                            const ULONG& _ulValueOption, DataTypes::PdpStoreData* pcPdpStoreValue,
                            const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9,
                            PVOID _pvParam10, PVOID _pvParam11) {
    VXLOG_SCOPE(u"Handler::StoreValue()");
    if (!CheckRunning(u"StoreValue")) return kServiceState;
    return Checked(u"StoreValue", u"OnStoreValue",
                   OnStoreValue(_pValueGuid, _ulValueType, _ulValueSubType, _ulValueOption, pcPdpStoreValue, _ulParam6,
                                _ulParam7, _ulParam8, _pvParam9, _pvParam10, _pvParam11));
}

HRESULT Handler::SendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                             const ULONG& _ulValueOption, DataTypes::SendMessageContent* _pcSendMessage,
                             const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9,
                             PVOID _pvParam10, PVOID _pvParam11) {
    VXLOG_SCOPE(u"Handler::SendMessage()");
    if (!CheckRunning(u"SendMessage")) return kServiceState;
    return Checked(u"SendMessage", u"OnSendMessage",
                   OnSendMessage(_pValueGuid, _ulValueType, _ulValueSubType, _ulValueOption, _pcSendMessage, _ulParam6,
                                 _ulParam7, _ulParam8, _pvParam9, _pvParam10, _pvParam11));
}

// Default hooks: each ignores its arguments and answers kNotHandled, which Checked does not log
// and which Transit treats as success.
HRESULT Handler::OnInitialize(const ULONG&, const ULONG&, PVOID) { return kNotHandled; }
HRESULT Handler::OnUninitialize(const ULONG&, const ULONG&, PVOID) { return kNotHandled; }
HRESULT Handler::OnStartService(const ULONG&, const ULONG&, PVOID) { return kNotHandled; }
HRESULT Handler::OnStopService(const ULONG&, const ULONG&, PVOID) { return kNotHandled; }
HRESULT Handler::OnQueryServiceState(ULONG*, const ULONG&, const ULONG&, PVOID) { return kNotHandled; }
HRESULT Handler::OnSystemNotify(const GUID*, const ULONG&, const ULONG&, const ULONG&, PVOID, const ULONG&,
                                const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    return kNotHandled;
}
HRESULT Handler::OnInstall(const GUID*, const ULONG&, const ULONG&, PVOID, PVOID) { return kNotHandled; }
HRESULT Handler::OnUninstall(const GUID*, const ULONG&, const ULONG&, PVOID, PVOID) { return kNotHandled; }
HRESULT Handler::OnUpdate(const GUID*, const ULONG&, const ULONG&, PVOID, PVOID) { return kNotHandled; }
HRESULT Handler::OnQueryValue(const GUID*, const ULONG&, const ULONG&, const ULONG&, DataTypes::IValueData**,
                              const ULONG&, const ULONG&, PVOID, PVOID) {
    return kNotHandled;
}
HRESULT Handler::OnStoreValue(const GUID*, const ULONG&, const ULONG&, const ULONG&, DataTypes::PdpStoreData*,
                              const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    return kNotHandled;
}
HRESULT Handler::OnSendMessage(const GUID*, const ULONG&, const ULONG&, const ULONG&, DataTypes::SendMessageContent*,
                               const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) {
    return kNotHandled;
}

}  // namespace SrvFrwk::Provider
