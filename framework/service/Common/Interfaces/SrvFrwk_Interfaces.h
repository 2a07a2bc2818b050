// The interface family through which the service host drives an enforce provider, and the
// host's provider-manager interface. Interfaces are abstract classes whose slot order is fixed
// (the host calls through the tables): do not reorder, insert or remove operations.
//
// Arguments are the host's and are forwarded unchanged; 32-bit inputs are passed by reference.
// Every operation returns a 32-bit result code (negative values are failures).
#pragma once

#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

namespace SrvFrwk::Interface {

using DataTypes::PdpStoreData;
using DataTypes::SendMessageContent;

// Service states reported by QueryServiceState.
enum ServiceState : ULONG {
    kStateStopped = 0,
    kStateStartPending = 1,
    kStateRunning = 2,
    kStateStopPending = 3,
};

class IServiceBase {
public:
    virtual HRESULT Initialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) = 0;
    virtual HRESULT Uninitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) = 0;
    virtual HRESULT StartService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) = 0;
    virtual HRESULT StopService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) = 0;
    // Stores the service state through _pulState (must not be null).
    virtual HRESULT QueryServiceState(ULONG* _pulState, const ULONG& _ulParam2, const ULONG& _ulParam3,
                                      PVOID _pvParam4) = 0;
    virtual HRESULT SystemNotify(const GUID* _pNotifyGuid, const ULONG& _ulNotifyType, const ULONG& _ulNotifySubType,
                                 const ULONG& _ulNotifyOption, PVOID _pvNotifyData, const ULONG& _ulParam6,
                                 const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                                 PVOID _pvParam11) = 0;
    virtual ~IServiceBase() = default;
};

class IServiceDeploy {
public:
    virtual HRESULT Install(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                            PVOID _pvParam5) = 0;
    virtual HRESULT Uninstall(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                              PVOID _pvParam5) = 0;
    virtual HRESULT Update(const GUID* _pGuid, const ULONG& _ulParam2, const ULONG& _ulParam3, PVOID _pvParam4,
                           PVOID _pvParam5) = 0;
    virtual ~IServiceDeploy() = default;
};

class IServiceValue {
public:
    virtual HRESULT QueryValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                               const ULONG& _ulValueOption, DataTypes::IValueData** _ppValue, const ULONG& _ulParam6,
                               const ULONG& _ulParam7, PVOID _pvParam8, PVOID _pvParam9) = 0;
    // The first five arguments are the value GUID, its type, subtype and option, and the record.
    virtual HRESULT StoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                               const ULONG& _ulValueOption, PdpStoreData* pcPdpStoreValue, const ULONG& _ulParam6,
                               const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                               PVOID _pvParam11) = 0;
    virtual ~IServiceValue() = default;
};

class IServiceMessage {
public:
    // The first five arguments are the value GUID, its type, subtype and option, and the record.
    virtual HRESULT SendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                                const ULONG& _ulValueOption, SendMessageContent* _pcSendMessage, const ULONG& _ulParam6,
                                const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9, PVOID _pvParam10,
                                PVOID _pvParam11) = 0;
    virtual ~IServiceMessage() = default;
};

class IProviderMethod : public IServiceValue, public IServiceMessage {};

// What the host holds: the IServiceBase sub-object, which begins the provider object; the other
// interfaces are the base sub-objects that follow it.
class IEnforceProvider : public IServiceBase, public IServiceDeploy, public IProviderMethod {};

// The host's side. A provider calls only the first operation, once per start, before it
// builds its data.
class IProviderManager {
public:
    virtual HRESULT ProviderStarting() = 0;
    virtual HRESULT ReportEvent(const GUID* _pProviderGuid, const ULONG& _ulEvent, PVOID _pvData) = 0;
    virtual ~IProviderManager() = default;
};

}  // namespace SrvFrwk::Interface
