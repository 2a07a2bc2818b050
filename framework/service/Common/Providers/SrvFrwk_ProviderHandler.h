// The framework's implementation of the host's provider interface: it keeps the service state,
// refuses what the state does not allow, logs the state changes, and passes each call on to a
// hook the concrete provider overrides.
//
// Threads: any thread may call any operation. The state is one atomic word, read and written
// one access at a time; no lock is held across a hook, so calls that pass the Running check may
// overlap (the concrete provider makes them safe against each other).
#pragma once

#include <atomic>

#include "common/VxCommon/VxComn_Synchronize.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Interfaces.h"

namespace SrvFrwk::Provider {

// The service state holder.
class State {
public:
    State() = default;
    virtual ~State() = default;

    virtual ULONG GetState();
    virtual void SetState(const ULONG& _ulState);
    virtual bool IsRunning();

protected:
    // Read by every call (is the service running?) on any thread: one atomic word, no lock.
    std::atomic<ULONG> m_ulState{Interface::kStateStopped};
};

class Handler : public State, public Interface::IEnforceProvider {
public:
    // pIProviderManager: the host's interface, not owned.
    explicit Handler(Interface::IProviderManager* pIProviderManager);
    ~Handler() override = default;

    // IServiceBase
    HRESULT Initialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    HRESULT Uninitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    // Only from Stopped: Start Pending, then Running on success or Stopped on failure.
    HRESULT StartService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    // From any state: Stop Pending, then Stopped on success or Running on failure.
    HRESULT StopService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    HRESULT QueryServiceState(ULONG* _pulState, const ULONG& _ulParam2, const ULONG& _ulParam3,
                              PVOID _pvParam4) override;
    HRESULT SystemNotify(const GUID* _pNotifyGuid, const ULONG& _ulNotifyType, const ULONG& _ulNotifySubType,
                         const ULONG& _ulNotifyOption, PVOID _pvNotifyData, const ULONG& _ulParam6,
                         const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                         PVOID _pvParam11) override;
    // IServiceDeploy
    HRESULT Install(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                    PVOID _pvParam5) override;
    HRESULT Uninstall(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                      PVOID _pvParam5) override;
    HRESULT Update(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                   PVOID _pvParam5) override;
    // IServiceValue and IServiceMessage: only while Running.
    HRESULT QueryValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                       const ULONG& _ulValueOption, DataTypes::IValueData** _ppValue, const ULONG& _ulParam6,
                       const ULONG& _ulParam7, PVOID _pvParam8, PVOID _pvParam9) override;
    HRESULT StoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                       const ULONG& _ulValueOption, DataTypes::PdpStoreData* pcPdpStoreValue, const ULONG& _ulParam6,
                       const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                       PVOID _pvParam11) override;
    HRESULT SendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                        const ULONG& _ulValueOption, DataTypes::SendMessageContent* _pcSendMessage,
                        const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9,
                        PVOID _pvParam10, PVOID _pvParam11) override;

protected:
    // Hooks, one per operation, with its arguments. The defaults do nothing and answer
    // kNotHandled.
    virtual HRESULT OnInitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3);
    virtual HRESULT OnUninitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3);
    virtual HRESULT OnStartService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3);
    virtual HRESULT OnStopService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3);
    virtual HRESULT OnQueryServiceState(ULONG* _pulState, const ULONG& _ulParam2, const ULONG& _ulParam3,
                                        PVOID _pvParam4);
    virtual HRESULT OnSystemNotify(const GUID* _pNotifyGuid, const ULONG& _ulNotifyType, const ULONG& _ulNotifySubType,
                                   const ULONG& _ulNotifyOption, PVOID _pvNotifyData, const ULONG& _ulParam6,
                                   const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                                   PVOID _pvParam11);
    virtual HRESULT OnInstall(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                              PVOID _pvParam5);
    virtual HRESULT OnUninstall(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                                PVOID _pvParam5);
    virtual HRESULT OnUpdate(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                             PVOID _pvParam5);
    virtual HRESULT OnQueryValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                 const ULONG& _ulValueOption, DataTypes::IValueData** _ppValue, const ULONG& _ulParam6,
                                 const ULONG& _ulParam7, PVOID _pvParam8, PVOID _pvParam9);
    virtual HRESULT OnStoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                 const ULONG& _ulValueOption, DataTypes::PdpStoreData* pcPdpStoreValue,
                                 const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8,
                                 PVOID _pvParam9, PVOID _pvParam10, PVOID _pvParam11);
    virtual HRESULT OnSendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                  const ULONG& _ulValueOption, DataTypes::SendMessageContent* _pcSendMessage,
                                  const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8,
                                  PVOID _pvParam9, PVOID _pvParam10, PVOID _pvParam11);

    Interface::IProviderManager* m_pIProviderManager;

private:
    // One state change of the start or stop call: pending state, the hook, then the final state on
    // success or the fallback state on failure, with the lines of each step.
    struct Transition {
        const char16_t* pszOperation;
        const char16_t* pszHook;
        HRESULT (Handler::*pfnHook)(const ULONG&, const ULONG&, PVOID);
        ULONG ulPending;
        const char16_t* pszPending;
        ULONG ulDone;
        const char16_t* pszDone;
        ULONG ulOnFailure;
    };
    HRESULT Transit(const Transition& _rcTransition, const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3);

    // The Running rule of the value, notify and message calls: logs the refusal of _pszOperation.
    bool CheckRunning(const char16_t* _pszOperation);
};

}  // namespace SrvFrwk::Provider
