/*
 * Runs the privacy data engine over generations of configuration. Initialize and StoreValue each
 * fill a CPrivacyGlobalData with keywords and the exclusion URLs from QueryExclusionUrls. Publish
 * then builds its key table under m_cLock and hands it to m_gMemoryControlBlock as the newest
 * generation. Scan takes a counted reference on the newest generation, extracts scan data by
 * traffic type and runs the exact and variant scans; BuildOutput turns the matched key ids into
 * blocked item names, skipping items excluded for an HTTP request's URL. A blocked HTTP request
 * also gets its replacement request and redirect from PrepareReplacement, and Terminate waits for
 * references to come back before ending the scanner binding.
 */
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

#include <memory>
#include <utility>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderWebAccessControl.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

using namespace SrvFrwk;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

namespace {

// Every exempt site covers every item a configuration can hold.
const SrvFrwk::Provider::ItemIndexMask kAllItems = SrvFrwk::Provider::ItemIndexMask().set();
// A separator that Scan logs twice after the size of non-empty scan data.
constexpr char16_t kDashLine[] =
    u"--------------------------------------------------------------------------------------";

// Gives a scan's reference on its generation back however the scan ends.
class GenerationReference {
public:
    GenerationReference(MemoryControlBlock<CPrivacyGlobalData>& _rBlock, CPrivacyGlobalData* _pObject)
        : m_rBlock(_rBlock), m_pObject(_pObject) {}
    // A null object means no reference was held, so nothing is released. Scan creates this right
    // after AddRefNewestObject, so every return and the catch path give the reference back, which
    // is what lets Terminate's wait end.
    ~GenerationReference() {
        if (m_pObject) m_rBlock.ReleaseObject(m_pObject);
    }
    // Not copyable: two copies would release the one reference twice.
    GenerationReference(const GenerationReference&) = delete;
    GenerationReference& operator=(const GenerationReference&) = delete;

private:
    MemoryControlBlock<CPrivacyGlobalData>& m_rBlock;
    CPrivacyGlobalData* m_pObject;
};

// Frees a scan's match result however the scan ends.
class MatchResult {
public:
    explicit MatchResult(CPrivacyStringScan& _rScan) : m_rScan(_rScan) {}
    // FreeResult is called with whatever m_pResult holds last, null included when no scan wrote a
    // result.
    ~MatchResult() { m_rScan.FreeResult(m_pResult); }
    MatchResult(const MatchResult&) = delete;
    MatchResult& operator=(const MatchResult&) = delete;
    // StringScan and ScanVariants both write through this pointer's address, so one object frees
    // the result of both.
    vxcf::Result* m_pResult = nullptr;

private:
    CPrivacyStringScan& m_rScan;
};

}  // namespace

CPrivacyDataProtection::CPrivacyDataProtection(MemoryControlBlock<CPrivacyGlobalData>::Deleter _pfnDeleter)
    : m_gMemoryControlBlock(_pfnDeleter) {}

CPrivacyDataProtection::~CPrivacyDataProtection() = default;

// Each step's failure returns before Publish, so m_gMemoryControlBlock is left as it was and a
// failed start publishes nothing.
int32_t CPrivacyDataProtection::Initialize() {
    VXLOG_SCOPE(u"CPrivacyDataProtection::Initialize()");
    // A start after a failed one binds again without an end in between: the binding grows its
    // pool by one block, which Terminate frees with the rest.
    int32_t lRtnSts = m_gcPrivacyStringScan.Initialize();
    if (lRtnSts != 0) {
        VXLOG(kLogError, u"*** Initialize() - Failed to m_gcPrivacyStringScan.Initialize(). lRtnSts=%ld", lRtnSts);
        return lRtnSts;
    }
    // Built on the stack with the scanner, through which its key table is made and freed; Publish
    // moves its contents into the block.
    CPrivacyGlobalData cPrivacyGloablData(&m_gcPrivacyStringScan);
    lRtnSts = cPrivacyGloablData.GetScanKeyword();
    // kNothingThere is no failure: the configuration stays without items and is published anyway,
    // and Scan then answers kSuccess at once for its empty m_vViewData.
    if (lRtnSts == Result::kNothingThere) {
        VXLOG(kLogDetail, u"*** Initialize() - There's no keyword");
    } else if (lRtnSts != 0) {
        VXLOG(kLogError, u"*** Initialize() - Failed to cPrivacyGloablData.GetScanKeyword(). lRtnSts=%ld", lRtnSts);
        return lRtnSts;
    }
    // On a refused URL the partly filled configuration is dropped with this local, and the URLs
    // added meanwhile never reach a generation.
    lRtnSts = AddExceptionUrl(cPrivacyGloablData);
    if (Result::Failed(lRtnSts)) {
        VXLOG(kLogError, u"*** CPrivacyDataProtection::Initialize() - this->AddExceptionUrl(). [0x%08x]", lRtnSts);
        return lRtnSts;
    }
    return Publish(std::move(cPrivacyGloablData), u"Initialize");
}

// The same path as Initialize, with the host's items in place of the registry's. StoreScanKeyword
// writes the items before the exclusions are fetched, so a failure of AddExceptionUrl returns with
// them written yet unpublished, and scans go on with the previous generation.
int32_t CPrivacyDataProtection::StoreValue(DataTypes::PdpStoreData* pcPdpStoreValue) {
    VXLOG_SCOPE(u"CPrivacyDataProtection::StoreValue()");
    CPrivacyGlobalData cPrivacyGloablData(&m_gcPrivacyStringScan);
    int32_t lRtnSts = cPrivacyGloablData.PdpStoreValue(pcPdpStoreValue);
    if (lRtnSts != 0) {
        VXLOG(kLogError, u"*** StoreValue() - Failed to cPrivacyGloablData.GetScanKeyword(). lRtnSts=%ld", lRtnSts);
        return lRtnSts;
    }
    lRtnSts = cPrivacyGloablData.StoreScanKeyword();
    if (lRtnSts != 0) {
        VXLOG(kLogError, u"*** StoreValue() - Failed to cPrivacyGloablData.StoreScanKeyword(). lRtnSts=%ld", lRtnSts);
        return lRtnSts;
    }
    lRtnSts = AddExceptionUrl(cPrivacyGloablData);
    if (Result::Failed(lRtnSts)) {
        VXLOG(kLogError, u"*** CPrivacyDataProtection::StoreValue() - this->AddExceptionUrl(). [0x%08x]", lRtnSts);
        return lRtnSts;
    }
    return Publish(std::move(cPrivacyGloablData), u"StoreValue");
}

int32_t CPrivacyDataProtection::Publish(CPrivacyGlobalData&& _rPrivacyGloablData, const char16_t* _pszCaller) {
    // The generation is completed, its key table built, before it becomes the newest: scans
    // starting meanwhile go on with the one before and never wait for a publish. Publishes take
    // their turn under m_cLock, so the last one to start is the newest.
    VxCommon::SingleLock cLock(&m_cLock);
    // The table build runs under the lock, so publishes never interleave; its code is kept and
    // returned, but the generation is stored even when it failed.
    const int32_t lRtnSts = _rPrivacyGloablData.CreateSearchTableArray();
    // Moves the contents in and makes them the newest generation, handing back a pointer with a
    // reference that is released below; null means nothing was stored.
    CPrivacyGlobalData* pStored = m_gMemoryControlBlock.AddGetObject(std::move(_rPrivacyGloablData));
    if (!pStored) {
        VXLOG(kLogError, u"*** %s() - Failed to m_gMemoryControlBlock.AddGetObject(). lRtnSts=%ld", _pszCaller, 0L);
        return Result::kOutOfMemory;
    }
    // A generation without a key table stays newest: scans on it fail instead of answering Allow
    // until a good publish replaces it.
    if (lRtnSts != 0)
        VXLOG(kLogError, u"*** %s() - Failed to cPrivacyGloablData.CreateSearchTableArray(). lRtnSts=%ld", _pszCaller,
              lRtnSts);
    // Only the reference AddGetObject took is dropped; the previous newest goes once no scan holds
    // it.
    m_gMemoryControlBlock.ReleaseObject(pStored);  // stays as the newest, also when the table failed
    return lRtnSts;
}

int32_t CPrivacyDataProtection::Terminate() {
    VXLOG_SCOPE(u"CPrivacyDataProtection::Terminate()");
    // Comes before the scanner's Terminate because held generations free their key tables through
    // m_gcPrivacyStringScan.
    const bool bDeleted = m_gMemoryControlBlock.WaitForDeleteObject(kDeleteWaitPeriodMs);
    if (!bDeleted) VXLOG(kLogError, u"*** Terminate() - Failed to m_gMemoryControlBlock.WaitForDeleteObject().");
    // Runs whether or not the wait succeeded, so the binding ends with every stop.
    m_gcPrivacyStringScan.Terminate();  // safe on an empty pool: a stop of a stopped service
    return bDeleted ? Result::kSuccess : Result::kInternalFailure;
}

int32_t CPrivacyDataProtection::QueryExclusionUrls(std::vector<std::string>& _vUrls) {
    return Provider::QueryPrivacyDataControlList(_vUrls);
}

int32_t CPrivacyDataProtection::AddExceptionUrl(CPrivacyGlobalData& _rPrivacyGloablData) {
    VXLOG_SCOPE(u"CPrivacyDataProtection::AddExceptionUrl()");
    std::vector<std::string> vUrls;
    int32_t hResult = QueryExclusionUrls(vUrls);
    if (Result::Failed(hResult)) {
        VXLOG(kLogError,
              u"*** CPrivacyDataProtection::AddExceptionUrl() - SrvFrwk::Provider::QueryPrivacyDataControlList() "
              u"failed. [0x%08x]",
              hResult);
        return hResult;
    }
    // A refusal does not stop the loop: the remaining URLs are still added. For {"a", "", "b"} the
    // empty URL is refused and "a" and "b" are added; the refusal's code is returned even though
    // "b" succeeds after it, and with no refusal the fetch's own code is returned.
    for (const std::string& aszUrl : vUrls) {
        // kAllItems has every bit set, so each URL exempts all items, index 40 as much as index 0.
        const int32_t hAdded = _rPrivacyGloablData.SetExclusionUrl(aszUrl, kAllItems);
        if (Result::Failed(hAdded)) {
            VXLOG(kLogError,
                  u"*** CPrivacyDataProtection::AddExceptionUrl() - _rPrivacyGloablData.SetExclusionUrl() failed. "
                  u"[0x%08x]",
                  hAdded);
            hResult = hAdded;
        }
    }
    return hResult;
}

int32_t CPrivacyDataProtection::Scan(DataTypes::SendMessageContent* _pcSendMessage) {
    VXLOG_SCOPE(u"CPrivacyDataProtection::Scan()");
    if (!_pcSendMessage) return Result::kInvalidArgument;
    // The newest generation is always a completed one (see Publish): no wait for a publish.
    CPrivacyGlobalData* lpPrivacyGlobalData = m_gMemoryControlBlock.AddRefNewestObject();
    if (!lpPrivacyGlobalData) {
        VXLOG(kLogError, u"*** Scan() - lpPrivacyGlobalData was invalid handle");
        return Result::kInternalFailure;
    }
    GenerationReference cReference(m_gMemoryControlBlock, lpPrivacyGlobalData);
    // An empty configuration answers kSuccess without touching m_pPdpOutput; the guard above gives
    // the reference back.
    if (lpPrivacyGlobalData->m_vViewData.empty()) return Result::kSuccess;

    try {
        // The traffic type picks the extractor: HTTP requests use the generation's scan scope, and
        // both IM kinds share one extractor.
        const LONG eTrafficType = _pcSendMessage->m_vConnectContent.eTrafficType;
        std::vector<uint8_t> vScanData;
        int32_t hResult;
        // The host may hand scan data of the other kind: it is then treated as missing.
        if (eTrafficType == DataTypes::kTrafficHttpRequest) {
            hResult = ExtractScanDataHTTP(dynamic_cast<DataTypes::HttpScanData*>(_pcSendMessage->m_pScanData),
                                          vScanData, lpPrivacyGlobalData->m_dwScanScope);
        } else if (eTrafficType == DataTypes::kTrafficImKind4 || eTrafficType == DataTypes::kTrafficImKind7) {
            hResult = ExtractScanDataIM(dynamic_cast<DataTypes::ImScanData*>(_pcSendMessage->m_pScanData), vScanData);
        } else {
            VXLOG(kLogDetail, u"*** Content type [%d] not support.", _pcSendMessage->m_eContentType);
            // Returns before an output is made, so the record keeps whatever m_pPdpOutput it had.
            return Result::kNotHandled;
        }
        if (hResult != 0) return hResult;  // no result for the record

        // Made before the scan, so every path below leaves an output in the record, empty scan
        // data and scan failures included. It has no names unless BuildOutput adds them.
        auto pcOutput = std::make_unique<DataTypes::PdpOutput>();
        if (!vScanData.empty()) {
            // The log gets the size of the scan data, never its bytes.
            VXLOG(kLogDetail, u"*** Scandata_size: [%d]", vScanData.size());
            VXLOG(kLogDetail, kDashLine);
            VXLOG(kLogDetail, kDashLine);
            MatchResult cMatches(m_gcPrivacyStringScan);
            // The exact scan against this generation's key table. On a generation published with a
            // failed table the scan fails, and Scan returns that failure with an empty output.
            hResult = m_gcPrivacyStringScan.StringScan(lpPrivacyGlobalData->GetKeyTable(), nullptr, vScanData.data(),
                                                       static_cast<uint32_t>(vScanData.size()), &cMatches.m_pResult);
            // The variant spellings: the canonical text against the canonical keys (nothing
            // at all when "MatchVariants" is 0). Its matches join the exact ones.
            if (hResult == 0)
                hResult = lpPrivacyGlobalData->ScanVariants(vScanData, eTrafficType != DataTypes::kTrafficHttpRequest,
                                                            &cMatches.m_pResult);
            // A failure of either scan is returned with no names: the matches, if any, are not
            // evaluated.
            if (hResult != 0) {
                VXLOG(kLogError, u"*** Scan() - Falied to m_gcPrivacyStringScan.StringScan(). hResult=%ld", hResult);
            } else if (cMatches.m_pResult && cMatches.m_pResult->pHead) {
                // Only the head is passed; BuildOutput walks pNext to the end of the list.
                hResult = BuildOutput(*lpPrivacyGlobalData, _pcSendMessage, cMatches.m_pResult->pHead, pcOutput.get());
                // Only a Block output becomes a block code. When BuildOutput returns a failure
                // from its last lookup or exclusion test, that failure is returned instead, and
                // any names it listed stay in the output.
                if (hResult == 0 && pcOutput->m_ulResult == DataTypes::PdpOutput::kBlock) {
                    if (eTrafficType == DataTypes::kTrafficImKind4) {
                        hResult = Result::kBlockedImKind4;
                    } else if (eTrafficType == DataTypes::kTrafficImKind7) {
                        hResult = Result::kBlockedImKind7;
                    } else {
                        hResult = Result::kBlockedHttp;
                        // Only HTTP requests get a replacement; an IM block is answered by its
                        // code alone.
                        PrepareReplacement(*_pcSendMessage, *pcOutput);
                    }
                }
            }
        }
        // The record owns its result; one left there by an earlier answer is replaced, not leaked.
        if (_pcSendMessage->m_pPdpOutput) _pcSendMessage->m_pPdpOutput->Release();
        // Ownership passes to the record here; before this line a throw frees the output through
        // pcOutput.
        _pcSendMessage->m_pPdpOutput = pcOutput.release();
        return hResult;
    } catch (...) {
        VXLOG(kLogError, u"*** CPrivacyDataProtection::Scan() - Unknown exception was caused.");
        return Result::kInternalFailure;
    }
}

void CPrivacyDataProtection::PrepareReplacement(DataTypes::SendMessageContent& _rcSendMessage,
                                                const DataTypes::PdpOutput& _rcOutput) {
    VXLOG_SCOPE(u"CPrivacyDataProtection::MakeDummyHttpReqeust()");
    DataTypes::ReplaceContent& rcReplace = _rcSendMessage.m_vReplaceContent;
    // Emptied first, so the record carries only the one request added below.
    rcReplace.ClearRequests();

    std::string aszRequest;
    // The static_cast relies on the caller: Scan calls this only for HTTP requests whose
    // extraction succeeded on HttpScanData.
    Provider::HttpDataHandler(static_cast<DataTypes::HttpScanData*>(_rcSendMessage.m_pScanData))
        .MakeDummyHttpReqeust(&aszRequest);
    VxCommon::ByteArray cRequest(reinterpret_cast<const BYTE*>(aszRequest.data()), aszRequest.size());
    VXLOG(kLogDetail, u"*** Replaced reqeust [%d]", cRequest.GetLength());  // its bytes name the site
    rcReplace.AddRequest(cRequest);

    VxCommon::ByteArray cResponse;
    MakeBlockingHttpResponse(&_rcOutput, cResponse);  // built even when the block page is missing
    VXLOG(kLogDetail, u"*** Replaced response [%d]", cResponse.GetLength());
    VXLOG_DUMP(kLogDetail, cResponse.GetData(), cResponse.GetLength());
    rcReplace.SetResponse(cResponse);
}

int32_t CPrivacyDataProtection::BuildOutput(CPrivacyGlobalData& _rPrivacyGlobalData,
                                            DataTypes::SendMessageContent* _pcSendMessage, const vxcf::Match* _pMatches,
                                            DataTypes::PdpOutput* _pcOutput) {
    VXLOG_SCOPE(u"CPrivacyDataProtection::BuildOutput()");
    std::vector<DWORD> vIdArray;
    // Collects the key ids in list order, repeats included, so FindViewData gets them all at once.
    for (const vxcf::Match* pMatch = _pMatches; pMatch; pMatch = pMatch->pNext) vIdArray.push_back(pMatch->dwKeyId);
    if (vIdArray.empty()) {
        VXLOG(kLogDetail, u"*** CPrivacyDataProtection::BuildOutput() - Id Array was empty.");
        return Result::kSuccess;
    }
    std::vector<CPrivacyViewData> vFoundItems;
    // Maps ids to items, one entry per item: in the tests ids 1 and 0 of one item give a single
    // name, and an unknown id 77 gives none. A failure is only logged; any items found are still
    // judged.
    int32_t hResult = _rPrivacyGlobalData.FindViewData(vFoundItems, vIdArray);
    if (Result::Failed(hResult))
        VXLOG(kLogError,
              u"*** CPrivacyDataProtection::BuildOutput() - _rPrivacyGlobalData.FindViewData() failed. [0x%08x]",
              hResult);
    VXLOG(kLogDetail, u"*** CPrivacyDataProtection::BuildOutput() - Matched item count[%d]", vFoundItems.size());
    if (vFoundItems.empty()) {
        VXLOG(kLogDetail, u"*** CPrivacyDataProtection::BuildOutput() - Found Item Array was empty.");
        return Result::kSuccess;
    }

    // Set only once some item was found; with none, the output keeps its default.
    _pcOutput->m_ulResult = DataTypes::PdpOutput::kAllow;
    const bool bHttp = _pcSendMessage->m_vConnectContent.eTrafficType == DataTypes::kTrafficHttpRequest;
    const auto* pHttpScanData = dynamic_cast<const DataTypes::HttpScanData*>(_pcSendMessage->m_pScanData);
    for (const CPrivacyViewData& cItem : vFoundItems) {
        // Instant messages have no exclusions. An item whose exclusion cannot be tested blocks.
        if (bHttp) {
            // No scan data means no exclusion test: the item falls through to block, and hResult
            // keeps FindViewData's code.
            if (!pHttpScanData) {
                VXLOG(kLogError, u"*** CPrivacyDataProtection::BuildOutput() - pHttpScanData was invalid.");
            } else {
                bool bException = false;
                // Overwrites hResult for each item, so the return is the last test's. A refusal
                // for one item followed by a success for the next returns 0, and the refused item
                // blocks.
                hResult = _rPrivacyGlobalData.CheckException(bException, cItem.m_dwItemIndex, pHttpScanData->m_aszUrl);
                if (Result::Failed(hResult)) {
                    VXLOG(kLogError,
                          u"*** CPrivacyDataProtection::BuildOutput() - _rPrivacyGlobalData.CheckException() failed. "
                          u"[0x%08x][0x%08x][%S]",
                          hResult, cItem.m_dwItemIndex, Provider::WithoutQuery(pHttpScanData->m_aszUrl));
                } else if (bException) {
                    VXLOG(kLogDetail,
                          u"*** CPrivacyDataProtection::BuildOutput() - Specified Item was exception so that it will "
                          u"be skipped. [0x%08x]",
                          cItem.m_dwItemIndex);
                    continue;
                }
            }
        }
        VXLOG(kLogDetail, u"*** CPrivacyDataProtection::BuildOutput() - Blocked. [0x%08x]", cItem.m_dwItemIndex);
        // Names follow FindViewData's order; Block is set by the first one and never reset.
        _pcOutput->m_vItemNames.push_back(cItem.m_szItemName);
        _pcOutput->m_ulResult = DataTypes::PdpOutput::kBlock;
    }
    return hResult;
}
