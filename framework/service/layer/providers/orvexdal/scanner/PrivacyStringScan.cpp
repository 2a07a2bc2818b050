/*
 * Binds a vxcf::Engine function table and turns each engine call into a framework result. On any
 * code other than kOk it writes one error line with the raw code and returns MapEngineCode of that
 * code. The engine address is fixed at construction, and only the key-table and scan calls go
 * through it. Initialize, Terminate, FreeResult and the candidate return after a scan call the
 * vxcf pool and free functions directly, so every binding in the process shares one pool.
 * Initialize must come before scans, and Terminate after them.
 */
#include "framework/service/layer/providers/orvexdal/scanner/PrivacyStringScan.h"

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"

namespace Result = SrvFrwk::Result;

// Stores only the engine's address, so the engine object must outlive this binding.
CPrivacyStringScan::CPrivacyStringScan() : m_pEngine(&vxcf::ProductionEngine()) {}

CPrivacyStringScan::CPrivacyStringScan(const vxcf::Engine& _engine) : m_pEngine(&_engine) {}

// Only three engine codes have a result of their own. Every other code, 0 and unknown positive
// codes included, becomes kInvalidArgument.
int32_t CPrivacyStringScan::MapEngineCode(int _nCode) {
    switch (_nCode) {
        case vxcf::kOk: return Result::kSuccess;
        case vxcf::kOutOfMemory: return Result::kOutOfMemory;
        case vxcf::kFailure: return Result::kInternalFailure;
        default: return Result::kInvalidArgument;
    }
}

int32_t CPrivacyStringScan::Initialize() {
    VXLOG_SCOPE(u"CPrivacyStringScan::Initialize()");
    // Grows the process-wide pool through vxcf::pool, not through m_pEngine.
    const int nRtnSts = vxcf::pool::Init();
    if (nRtnSts != vxcf::kOk) {
        VXLOG(VxCommon::kLogError, u"*** CPrivacyStringScan::Initialize() - Failed to lpFuncInit(). nRtnSts=%d",
              nRtnSts);
        return MapEngineCode(nRtnSts);
    }
    return Result::kSuccess;
}

int32_t CPrivacyStringScan::CreateKeyTable(vxcf::KeyTable** _ppTable) {
    VXLOG_SCOPE(u"CPrivacyStringScan::CreateKeyTable()");
    // A null out-pointer is refused here, before the engine is called, since there would be
    // nowhere to write the table.
    if (!_ppTable) {
        VXLOG(VxCommon::kLogError, u"*** CPrivacyStringScan::CreateKeyTable() - tbl was invalid parameter.");
        return Result::kInvalidArgument;
    }
    const int nRtnSts = m_pEngine->pfnCreateKeyTable(_ppTable);
    // On failure *_ppTable is reset to null whatever the engine left there, so callers can test
    // the pointer alone.
    if (nRtnSts != vxcf::kOk) {
        *_ppTable = nullptr;
        VXLOG(VxCommon::kLogError,
              u"*** CPrivacyStringScan::CreateKeyTable() - Failed to vxcf_createKeyTable(tbl). "
              u"nRtnSts=%d",
              nRtnSts);
        return MapEngineCode(nRtnSts);
    }
    return Result::kSuccess;
}

int32_t CPrivacyStringScan::AddKey(vxcf::KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey,
                                   uint32_t _dwKeyLength) {
    VXLOG_SCOPE(u"CPrivacyStringScan::AddKey()");
    // Argument checks are left to the engine: a null table with a usable key returns kOk, while a
    // bad key is refused first.
    const int nRtnSts = m_pEngine->pfnAddKey(_pTable, _dwKeyId, _pbKey, _dwKeyLength);
    if (nRtnSts != vxcf::kOk) {
        VXLOG(VxCommon::kLogError, u"*** CPrivacyStringScan::AddKey() - Failed to vxcf_addKey(). nRtnSts=%d", nRtnSts);
        return MapEngineCode(nRtnSts);
    }
    return Result::kSuccess;
}

int32_t CPrivacyStringScan::StringScan(const vxcf::KeyTable* _pTable, void* /*_pReserved*/, const uint8_t* _pbText,
                                       uint32_t _dwTextLength, vxcf::Result** _ppResult) {
    VXLOG_SCOPE(u"CPrivacyStringScan::StringScan()");
    // A cursor over the text, starting at offset 0 with no open candidates; the engine chains the
    // candidates it opens onto it.
    vxcf::ScanCursor cursor{_pbText, _dwTextLength, 0, nullptr};
    const int nRtnSts = m_pEngine->pfnScan(_pTable, &cursor, _ppResult);
    // Candidates still open when the scan stopped go back to the pool.
    vxcf::pool::ReturnCandidates(cursor.pCandidates);
    // The candidates were returned above, before this check, so a failed scan, out of memory
    // included, still gives every one back to the pool.
    if (nRtnSts != vxcf::kOk) {
        VXLOG(VxCommon::kLogError, u"*** CPrivacyStringScan::StringScan() - Failed to vxcf_scan(). nRtnSts=%d",
              nRtnSts);
        return MapEngineCode(nRtnSts);
    }
    return Result::kSuccess;
}

void CPrivacyStringScan::FreeResult(vxcf::Result* _pResult) {
    VXLOG_SCOPE(u"CPrivacyStringScan::FreeResult()");
    // Calls vxcf::FreeResult, not the engine table, so results from either engine are freed the
    // same way.
    vxcf::FreeResult(_pResult);
}

void CPrivacyStringScan::CompactKeyTable(vxcf::KeyTable* _pTable) {
    // The compaction entry may be missing from an engine table; if so, this does nothing.
    if (_pTable && m_pEngine->pfnCompactKeyTable) m_pEngine->pfnCompactKeyTable(_pTable);
}

void CPrivacyStringScan::FreeKeyTable(vxcf::KeyTable* _pTable) {
    VXLOG_SCOPE(u"CPrivacyStringScan::FreeKeyTable()");
    m_pEngine->pfnFreeKeyTable(_pTable);
}

void CPrivacyStringScan::Terminate() {
    VXLOG_SCOPE(u"CPrivacyStringScan::Terminate()");
    // Frees every block of the shared pool, however many Initialize calls added.
    vxcf::pool::Term();
}
