// Allocation, results and the process-wide candidate pool.
#include <atomic>
#include <cstdlib>

#include "common/VxCommon/VxComn_Synchronize.h"
#include "framework/service/layer/providers/orvexdal/scanner/VxcfInternal.h"

namespace vxcf {

namespace {

// Negative means no limit; a value of zero or more is the count of engine allocations still
// allowed. FailAllocationsAfter sets it.
std::atomic<long> g_nAllocationsAllowed{-1};

// Takes one allowance. At -1 it returns true and changes nothing; at 0 it returns false; otherwise
// it decrements atomically. For example, after FailAllocationsAfter(2) two calls succeed (2 to 1,
// then 1 to 0) and the third fails. A failed compare_exchange reloads n. If a reset to -1 lands
// meanwhile, the loop ends and the call succeeds.
bool TakeAllowance() {
    long n = g_nAllocationsAllowed.load(std::memory_order_relaxed);
    while (n >= 0) {
        if (n == 0) return false;
        if (g_nAllocationsAllowed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return true;
}

// One malloc holds the link to the next block together with its kBlockCandidates candidates.
// Blocks are released only as a whole.
struct PoolBlock {
    PoolBlock* pNext;
    uint32_t dwAreaBytes;
    Candidate aCandidates[pool::kBlockCandidates];
};

// The pool and its lock. The lock lives as long as the process rather than from Init to
// Term: a second Init, a Term of an empty pool, or a scan after Term must find a valid lock,
// and a critical section deleted or initialised again under another thread is undefined.
struct Pool {
    VxCommon::CriticalSection cLock;
    PoolBlock* pBlocks = nullptr;
    Candidate* pFree = nullptr;

    ~Pool() { FreeBlocks(); }

    // Lock held.
    bool Grow() {
        // Chains the new block's candidates in array order. The last one points at the old free
        // list, so the new block's candidates are handed out first.
        auto* block = static_cast<PoolBlock*>(detail::Allocate(sizeof(PoolBlock)));
        if (!block) return false;
        block->dwAreaBytes = sizeof(block->aCandidates);
        for (uint32_t i = 0; i + 1 < pool::kBlockCandidates; ++i)
            block->aCandidates[i].pNext = &block->aCandidates[i + 1];
        block->aCandidates[pool::kBlockCandidates - 1].pNext = pFree;
        pFree = &block->aCandidates[0];
        block->pNext = pBlocks;
        pBlocks = block;
        return true;
    }

    // Lock held.
    void FreeBlocks() {
        while (pBlocks) {
            PoolBlock* next = pBlocks->pNext;
            detail::Release(pBlocks);
            pBlocks = next;
        }
        pFree = nullptr;
    }
};

// The pool is built on first use and destroyed at process exit, where ~Pool frees any blocks still
// held.
Pool& ThePool() {
    static Pool s_pool;
    return s_pool;
}

}  // namespace

namespace testing {
// Any negative argument is stored as -1, which means unlimited.
void FailAllocationsAfter(long _nAllowed) { g_nAllocationsAllowed.store(_nAllowed < 0 ? -1 : _nAllowed); }
}  // namespace testing

namespace detail {

void* Allocate(size_t _size) { return TakeAllowance() ? std::malloc(_size) : nullptr; }
bool AllocationAllowed() { return TakeAllowance(); }
void Release(void* _p) { std::free(_p); }

// A result that already exists is kept, so a scan adds its records in front of the caller's
// earlier ones.
int EnsureResult(Result** _ppResult) {
    if (*_ppResult) return kOk;
    auto* result = static_cast<Result*>(Allocate(sizeof(Result)));
    if (!result) return kOutOfMemory;
    result->dwCount = 0;
    result->pHead = nullptr;
    *_ppResult = result;
    return kOk;
}

int PushMatch(Result* _pResult, uint32_t _dwKeyId, uint32_t _dwOffset, uint32_t _dwLength) {
    // If this allocation fails, the result is left unchanged: the count and the list grow only
    // together.
    auto* match = static_cast<Match*>(Allocate(sizeof(Match)));
    if (!match) return kOutOfMemory;
    match->dwKeyId = _dwKeyId;
    match->dwOffset = _dwOffset;
    match->dwLength = _dwLength;
    match->pNext = _pResult->pHead;
    _pResult->pHead = match;
    ++_pResult->dwCount;
    return kOk;
}

PoolLock::PoolLock() { ThePool().cLock.Lock(); }
PoolLock::~PoolLock() { ThePool().cLock.Unlock(); }

Candidate* TakeCandidate() {
    Pool& p = ThePool();
    VxCommon::SingleLock lock(&p.cLock);  // growth takes the lock again from its holder
    // Growth happens only when the free list is empty, so the pool gains a block only when every
    // candidate is in use.
    if (!p.pFree && !p.Grow()) return nullptr;
    Candidate* c = p.pFree;
    p.pFree = c->pNext;
    return c;
}

void ReturnCandidate(Candidate* _pCandidate) {
    Pool& p = ThePool();
    VxCommon::SingleLock lock(&p.cLock);
    _pCandidate->pNext = p.pFree;
    p.pFree = _pCandidate;
}

}  // namespace detail

void FreeResult(Result* _pResult) {
    if (!_pResult) return;
    for (Match* m = _pResult->pHead; m;) {
        Match* next = m->pNext;
        detail::Release(m);
        m = next;
    }
    detail::Release(_pResult);
}

namespace pool {

// Each call adds another block on top of any already there.
int Init() {
    Pool& p = ThePool();
    VxCommon::SingleLock lock(&p.cLock);
    return p.Grow() ? kOk : kOutOfMemory;
}

void Term() {
    Pool& p = ThePool();
    VxCommon::SingleLock lock(&p.cLock);
    // Empties the free list as well, so the next take grows a fresh block.
    p.FreeBlocks();
}

void ReturnCandidates(Candidate* _pList) {
    if (!_pList) return;
    Pool& p = ThePool();
    VxCommon::SingleLock lock(&p.cLock);
    Candidate* last = _pList;
    while (last->pNext) last = last->pNext;
    last->pNext = p.pFree;
    p.pFree = _pList;
}

Stats GetStats() {
    Pool& p = ThePool();
    VxCommon::SingleLock lock(&p.cLock);
    // Counts by walking both lists under the lock. Once every candidate has come back,
    // freeCandidates equals blocks times kBlockCandidates.
    Stats s{0, 0};
    for (PoolBlock* b = p.pBlocks; b; b = b->pNext) ++s.blocks;
    for (Candidate* c = p.pFree; c; c = c->pNext) ++s.freeCandidates;
    return s;
}

}  // namespace pool

}  // namespace vxcf
