// This provider's concrete handler: checks that each value and message is addressed to this
// provider, logs what it received and what it answers, and turns the host's calls into calls
// of the privacy data protection engine. No hook lets an exception out: an unexpected one is
// answered with kInternalFailure.
#pragma once

#include "framework/service/Common/Providers/SrvFrwk_ProviderHandler.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

class CServiceManager : public SrvFrwk::Provider::Handler {
public:
    // pIProviderManager: the host's interface (not owned); its first operation is called once
    // per start.
    explicit CServiceManager(SrvFrwk::Interface::IProviderManager* pIProviderManager);
    ~CServiceManager() override = default;

    // Number of configuration generations the engine holds (tests and fuzzing).
    size_t GetGenerationCount() { return m_cPDPHandler.GetGenerationCount(); }

protected:
    HRESULT OnInitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    HRESULT OnUninitialize(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    HRESULT OnStartService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    HRESULT OnStopService(const ULONG& _ulParam1, const ULONG& _ulParam2, PVOID _pvParam3) override;
    // Only the value GUID and the record pointer are checked; any type, subtype and option pass.
    HRESULT OnStoreValue(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                         const ULONG& _ulValueOption, SrvFrwk::DataTypes::PdpStoreData* pcPdpStoreValue,
                         const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9,
                         PVOID _pvParam10, PVOID _pvParam11) override;
    // Value type 4 only; the PDP result left in the record is reported whatever the outcome.
    HRESULT OnSendMessage(const GUID* _pValueGuid, const ULONG& _ulValueType, const ULONG& _ulValueSubType,
                          const ULONG& _ulValueOption, SrvFrwk::DataTypes::SendMessageContent* _pcSendMessage,
                          const ULONG& _ulParam6, const ULONG& _ulParam7, const ULONG& _ulParam8, PVOID _pvParam9,
                          PVOID _pvParam10, PVOID _pvParam11) override;

private:
    void ReportPdpResult(const SrvFrwk::DataTypes::SendMessageContent& _cRecord);

    CPrivacyDataProtection m_cPDPHandler;
};
