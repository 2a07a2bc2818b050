// The privacy data protection engine: builds configuration generations at start and on each
// store-value, scans intercepted messages against the newest one, and for a blocked HTTP
// request prepares the replacement request and the redirect to the block page.
//
// Threads: Scan and StoreValue may run on any number of host threads at once; Initialize and
// Terminate run inside the service's start and stop. Publishes take their turn under m_cLock
// and build a generation completely before it becomes the newest; a scan takes only the
// block's section, to take and give back its reference, and never waits for a publish. Lock
// order: m_cLock, then the block's section; the privacy configuration lock is never held
// together with m_cLock. A scan holds no lock while it extracts and scans: its reference keeps
// its generation alive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/VxCommon/VxComn_Synchronize.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"
#include "framework/service/layer/providers/orvexdal/MemoryControlBlock.h"
#include "framework/service/layer/providers/orvexdal/scanner/PrivacyStringScan.h"

class CPrivacyGlobalData;

class CPrivacyDataProtection {
public:
    // The poll period of a stop waiting for running scans; a scan's release ends it earlier.
    static constexpr DWORD kDeleteWaitPeriodMs = 5000;

    // _pfnDeleter: called on each generation just before it is destroyed (tests count them).
    explicit CPrivacyDataProtection(MemoryControlBlock<CPrivacyGlobalData>::Deleter _pfnDeleter = nullptr);
    virtual ~CPrivacyDataProtection();
    CPrivacyDataProtection(const CPrivacyDataProtection&) = delete;
    CPrivacyDataProtection& operator=(const CPrivacyDataProtection&) = delete;

    // Start: binds the scanner and publishes a generation read from the registry (an empty one
    // when no item is stored). 0 or the failing step's code; the generations stay as they were
    // on failure.
    int32_t Initialize();
    // Takes the host's items, writes them to the registry and publishes them. 0 or the failing
    // step's code; the generations stay as they were on failure.
    int32_t StoreValue(SrvFrwk::DataTypes::PdpStoreData* pcPdpStoreValue);
    // Stop: waits until no scan holds a generation, drops them all and ends the scanner binding.
    // 0; kInternalFailure when there was no generation or the wait broke.
    int32_t Terminate();
    // Fills the generation's exclusion list from the web access control list (every exclusion
    // applies to every item). The fetch's result, or the last refusal of a URL.
    int32_t AddExceptionUrl(CPrivacyGlobalData& _rPrivacyGloablData);

    // Answers one send-message record: 0 (allowed or nothing to scan), kBlockedHttp (HTTP request
    // blocked; m_vReplaceContent holds the replacement), kBlockedImKind4/kBlockedImKind7 (IM blocked),
    // kNotHandled (traffic type not handled), or a failure code (among them a body that cannot
    // be read or decoded: the host must not send it on). Never throws.
    int32_t Scan(SrvFrwk::DataTypes::SendMessageContent* _pcSendMessage);

    // The scan data of an HTTP request of any method but CONNECT (which has none): the query
    // values, a line feed when both are there, then the body with its content codings undone
    // (form-decoded when its media type is application/x-www-form-urlencoded, whatever its
    // parameters). 0; kInvalidArgument for no record; the body's failure when it cannot be read, its
    // coding is not supported (kCodingNotSupported), it does not decode (kDataUnusable) or it decodes past
    // the body cap (kDecodedTooLarge); kInternalFailure on an unexpected failure. The bits of
    // _dwScanScope ("ScanScope", SrvFrwk_ScanScope.h) add, after them, the target, headers,
    // host, decoded parts and documents' text; a document or the parts together decoding past
    // the body cap is kDecodedTooLarge.
    static int32_t ExtractScanDataHTTP(SrvFrwk::DataTypes::HttpScanData* pHttpScanData,
                                       std::vector<uint8_t>& _vScanData, DWORD _dwScanScope = 0);
    // The scan data of instant messages: their texts, each followed by a line feed, as UTF-16LE.
    // 0; kInvalidArgument for no record; kInternalFailure on an unexpected failure.
    static int32_t ExtractScanDataIM(SrvFrwk::DataTypes::ImScanData* pcImScanData, std::vector<uint8_t>& _vScanData);

    // Fills _pcOutput from the scanner's matches: Block with the name of each found item that is
    // not excluded for the request's URL. An item whose exclusion cannot be tested blocks.
    // Returns the result of the last FindViewData/CheckException call (0 when none was made).
    static int32_t BuildOutput(CPrivacyGlobalData& _rPrivacyGlobalData,
                               SrvFrwk::DataTypes::SendMessageContent* _pcSendMessage, const vxcf::Match* _pMatches,
                               SrvFrwk::DataTypes::PdpOutput* _pcOutput);

    // The 301 redirect to the block page, naming the first blocked item ("rulename=") when it
    // fits; built with an empty URL when the block page cannot be had. _cResponse is emptied
    // first. The redirect header builder's result.
    static int32_t MakeBlockingHttpResponse(const SrvFrwk::DataTypes::PdpOutput* _pcOutput,
                                            VxCommon::ByteArray& _cResponse);

    // Number of generations held (tests and benchmarks).
    size_t GetGenerationCount() { return m_gMemoryControlBlock.GetObjectCount(); }

protected:
    // The exclusion URLs AddExceptionUrl adds: those the web access control list hands out
    // (QueryPrivacyDataControlList). Tests give their own.
    virtual int32_t QueryExclusionUrls(std::vector<std::string>& _vUrls);

private:
    // Builds the key table of the completed configuration and makes it the newest generation,
    // taking its contents. _pszCaller names the operation in the failure lines.
    int32_t Publish(CPrivacyGlobalData&& _rPrivacyGloablData, const char16_t* _pszCaller);
    void PrepareReplacement(SrvFrwk::DataTypes::SendMessageContent& _rcSendMessage,
                            const SrvFrwk::DataTypes::PdpOutput& _rcOutput);

    VxCommon::CriticalSection m_cLock;
    // Before the block: generations the block still holds free their key tables through it.
    CPrivacyStringScan m_gcPrivacyStringScan;
    MemoryControlBlock<CPrivacyGlobalData> m_gMemoryControlBlock;
};

// The escaped form of a rule name in the block page's URL: UTF-8, with every byte other than
// "A"-"Z", "a"-"z", "0"-"9", "*", "-", ".", "_", "+" and "/" written as "%XX" (upper case).
std::string EscapeRuleName(const std::u16string& _szItemName);
