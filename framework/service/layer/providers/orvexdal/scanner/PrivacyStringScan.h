// Binding of the keyword scanner engine for the rest of the module: maps the engine's codes
// to result codes, writes the failure lines, and runs the life cycle of the process-wide
// candidate pool.
#pragma once

#include <cstdint>

#include "framework/service/layer/providers/orvexdal/scanner/VxcfEngine.h"

class CPrivacyStringScan {
public:
    // Binds the production engine.
    CPrivacyStringScan();
    // Binds the given engine (the reference engine in tests and benchmarks). The engine's
    // tables must only meet this binding.
    explicit CPrivacyStringScan(const vxcf::Engine& _engine);
    virtual ~CPrivacyStringScan() = default;

    // Adds a block to the candidate pool. 0; kOutOfMemory when it cannot be allocated. A second
    // call without Terminate grows the pool by one block.
    int32_t Initialize();
    // Creates an empty key table into *_ppTable. 0; kInvalidArgument for a null _ppTable;
    // kOutOfMemory when memory fails (*_ppTable null).
    int32_t CreateKeyTable(vxcf::KeyTable** _ppTable);
    // Registers _pbKey[0.._dwKeyLength) under _dwKeyId. 0 (also for a null table);
    // kInvalidArgument for null key bytes or a key shorter than 4 bytes; kOutOfMemory when memory fails.
    int32_t AddKey(vxcf::KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwKeyLength);
    // Gives back the room the table keeps for more keys, once they are all added (null does nothing).
    void CompactKeyTable(vxcf::KeyTable* _pTable);
    // Scans _pbText[0.._dwTextLength) and adds the matches at the head of *_ppResult
    // (allocated when null; the caller frees it with FreeResult, also after a failure).
    // _pReserved is ignored. 0; kOutOfMemory when memory fails; kInternalFailure for a null table;
    // kInvalidArgument for a null _ppResult or null text with a length.
    int32_t StringScan(const vxcf::KeyTable* _pTable, void* _pReserved, const uint8_t* _pbText, uint32_t _dwTextLength,
                       vxcf::Result** _ppResult);
    // Frees every record and the result (null does nothing).
    void FreeResult(vxcf::Result* _pResult);
    // Frees the table and all it holds (null does nothing). No scan may be running on it.
    void FreeKeyTable(vxcf::KeyTable* _pTable);
    // Frees the candidate pool. Once, after every scan has ended; safe on an empty pool.
    void Terminate();

    // The result code of an engine code.
    static int32_t MapEngineCode(int _nCode);

private:
    const vxcf::Engine* m_pEngine;
};
