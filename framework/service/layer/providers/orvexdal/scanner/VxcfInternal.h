// Helpers shared by the two engines (not part of the engine's interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/service/layer/providers/orvexdal/scanner/VxcfEngine.h"

namespace vxcf::detail {

// malloc, except when a test has asked allocations to fail (then null).
void* Allocate(size_t _size);
// Consumes one allowed allocation without allocating: false when a test makes it fail. For
// containers that allocate on their own.
bool AllocationAllowed();
void Release(void* _p);

// Allocates an empty result into *_ppResult when it is null.
int EnsureResult(Result** _ppResult);
// Puts one record at the head of the result.
int PushMatch(Result* _pResult, uint32_t _dwKeyId, uint32_t _dwOffset, uint32_t _dwLength);

// Candidates of the pool for the reference engine; the caller holds the pool lock (PoolLock).
Candidate* TakeCandidate();  // null when a new block cannot be allocated
void ReturnCandidate(Candidate* _pCandidate);

// The pool lock, for the reference engine's runs of takes and returns.
class PoolLock {
public:
    PoolLock();
    ~PoolLock();
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

}  // namespace vxcf::detail
