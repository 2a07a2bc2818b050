// The keyword scanner engine: finds, in one pass over a byte string, every occurrence of every
// registered key (raw bytes, at least 4 of them; the engine knows no character sets or case).
//
// Two engines answer the same entry points:
//   - the reference engine: a 1021-bucket hash of every 4-byte gram of every key with sorted
//     chains and postings, followed gram by gram through candidates taken from the
//     process-wide candidate pool. It is the definition of what a scan reports.
//   - the production engine (vxcf_*): filter-then-verify over a flat table. It reports the
//     same records in the same order as the reference for any key set whose ids name one key
//     each (the same bytes added twice under one id included).
//
// Threads: a key table is built by one thread and is read-only while scans run; any number of
// scans may run on one table at once. Results and cursors belong to one scan.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxcf {

// Engine codes.
enum : int {
    kOk = 1,
    kOutOfMemory = -100,
    kFailure = -101,
    kNullKey = -102,
    kShortKey = -103,
};

// The shortest key the engine accepts.
constexpr uint32_t kMinKeyLength = 4;

// A reported offset is the text offset of the last byte of the match's first 4-byte gram.
constexpr uint32_t kOffsetBias = kMinKeyLength - 1;

// One reported occurrence: offset is the 0-based text offset of its first byte plus kOffsetBias.
struct Match {
    Match* pNext;
    uint32_t dwKeyId;
    uint32_t dwOffset;
    uint32_t dwLength;
};

// A scan's matches, newest first. Allocated by a scan, freed by FreeResult.
struct Result {
    uint32_t dwCount;
    Match* pHead;
};

// A partial match in progress (reference engine only; taken from the candidate pool).
struct Candidate {
    Candidate* pNext;
    uint32_t dwStart;
    uint32_t dwKeyId;
    uint32_t dwPosition;
    uint32_t dwLast;
};

// One scan's state, owned by the caller of a scan. After the scan, pCandidates holds the
// candidates still open; the caller returns them to the pool (ReturnCandidates).
struct ScanCursor {
    const uint8_t* pbText;
    uint32_t dwLength;
    uint32_t dwPosition;
    Candidate* pCandidates;
};

// A key table. Opaque: each engine has its own layout; a table is used only with the engine
// that created it.
struct KeyTable;

// An engine's entry points.
struct Engine {
    const char* pszName;
    // Creates an empty table into *_ppTable. kOutOfMemory (and *_ppTable null) when memory fails.
    int (*pfnCreateKeyTable)(KeyTable** _ppTable);
    // Registers a key under an id. kNullKey, kShortKey, kOutOfMemory; a null table does nothing.
    int (*pfnAddKey)(KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwLength);
    // Scans the cursor's text, adding records at the head of *_ppResult (allocated when null).
    int (*pfnScan)(const KeyTable* _pTable, ScanCursor* _pCursor, Result** _ppResult);
    // Frees the table and everything in it (null does nothing).
    void (*pfnFreeKeyTable)(KeyTable* _pTable);
    // Gives back the room a table keeps for more keys, once its keys are all added; its keys
    // and what a scan finds stay the same. Null for an engine that keeps no such room.
    void (*pfnCompactKeyTable)(KeyTable* _pTable) = nullptr;
};

const Engine& ProductionEngine();
const Engine& ReferenceEngine();

// Frees every record and the result (null does nothing).
void FreeResult(Result* _pResult);

// The process-wide candidate pool: blocks of 100 candidates, never released before PoolTerm.
// Every change runs under the pool lock, which its holder may take again.
namespace pool {

constexpr uint32_t kBlockCandidates = 100;

// Adds one block. kOutOfMemory when it cannot be allocated.
int Init();
// Frees every block; the free list becomes empty. Safe on an empty pool.
void Term();
// Returns a whole candidate list to the free list (null does nothing).
void ReturnCandidates(Candidate* _pList);

struct Stats {
    size_t blocks;
    size_t freeCandidates;
};
Stats GetStats();

}  // namespace pool

// Fault injection for tests: the next _nAllowed engine allocations succeed and every later
// one fails, until reset with -1.
namespace testing {
void FailAllocationsAfter(long _nAllowed);
}

}  // namespace vxcf

// The production engine's entry points.
int vxcf_createKeyTable(vxcf::KeyTable** _ppTable);
int vxcf_addKey(vxcf::KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwLength);
int vxcf_scan(const vxcf::KeyTable* _pTable, vxcf::ScanCursor* _pCursor, vxcf::Result** _ppResult);
void vxcf_freeKeyTable(vxcf::KeyTable* _pTable);
void vxcf_compactKeyTable(vxcf::KeyTable* _pTable);
// Bytes the production table occupies (for reports).
size_t vxcf_keyTableBytes(const vxcf::KeyTable* _pTable);
