// The reference engine: every 4-byte gram of every key in a 1021-bucket hash with sorted
// chains, and a scan that follows each possible match gram by gram through candidates.
// It is kept exactly as designed because it defines what a scan reports; the production
// engine is tested against it.
#include <cstring>

#include "framework/service/layer/providers/orvexdal/scanner/VxcfInternal.h"

namespace vxcf {

namespace {

constexpr uint32_t kBucketCount = 1021;

struct Posting {
    Posting* pNext;
    uint32_t dwKeyId;
    uint32_t dwPosition;  // 1-based gram number in the key
    uint32_t dwLast;      // 1 for the key's last gram
};

struct GramNode {
    GramNode* pNext;
    uint8_t abGram[4];
    Posting* pPostings;
};

struct RefTable {
    uint32_t dwBucketCount;
    GramNode** ppBuckets;
};

uint32_t GramBucket(const uint8_t* _pbGram) {
    const uint32_t h = (static_cast<uint32_t>(_pbGram[3]) << 15) + (static_cast<uint32_t>(_pbGram[0]) >> 3) +
                       (static_cast<uint32_t>(_pbGram[1]) << 5) + (static_cast<uint32_t>(_pbGram[2]) << 10);
    return h % kBucketCount;
}

// Byte by byte, unsigned, first byte first (memcmp's order).
int CompareGram(const uint8_t* _pbA, const uint8_t* _pbB) { return std::memcmp(_pbA, _pbB, 4); }

const GramNode* FindGram(const RefTable* _pTable, const uint8_t* _pbGram) {
    for (const GramNode* node = _pTable->ppBuckets[GramBucket(_pbGram)]; node; node = node->pNext) {
        const int cmp = CompareGram(node->abGram, _pbGram);
        if (cmp == 0) return node;
        if (cmp > 0) break;
    }
    return nullptr;
}

int InsertGram(RefTable* _pTable, const uint8_t* _pbGram, uint32_t _dwKeyId, uint32_t _dwPosition, uint32_t _dwLast) {
    auto* posting = static_cast<Posting*>(detail::Allocate(sizeof(Posting)));
    if (!posting) return kOutOfMemory;
    posting->dwKeyId = _dwKeyId;
    posting->dwPosition = _dwPosition;
    posting->dwLast = _dwLast;

    GramNode** link = &_pTable->ppBuckets[GramBucket(_pbGram)];
    while (*link && CompareGram((*link)->abGram, _pbGram) < 0) link = &(*link)->pNext;
    if (*link && CompareGram((*link)->abGram, _pbGram) == 0) {
        posting->pNext = (*link)->pPostings;
        (*link)->pPostings = posting;
        return kOk;
    }
    auto* node = static_cast<GramNode*>(detail::Allocate(sizeof(GramNode)));
    if (!node) {
        detail::Release(posting);
        return kOutOfMemory;
    }
    std::memcpy(node->abGram, _pbGram, 4);
    posting->pNext = nullptr;
    node->pPostings = posting;
    node->pNext = *link;
    *link = node;
    return kOk;
}

int RefCreateKeyTable(KeyTable** _ppTable) {
    if (!_ppTable) return kNullKey;
    *_ppTable = nullptr;
    auto* table = static_cast<RefTable*>(detail::Allocate(sizeof(RefTable)));
    if (!table) return kOutOfMemory;
    table->dwBucketCount = kBucketCount;
    table->ppBuckets = static_cast<GramNode**>(detail::Allocate(sizeof(GramNode*) * kBucketCount));
    if (!table->ppBuckets) {
        detail::Release(table);
        return kOutOfMemory;
    }
    for (uint32_t i = 0; i < kBucketCount; ++i) table->ppBuckets[i] = nullptr;
    *_ppTable = reinterpret_cast<KeyTable*>(table);
    return kOk;
}

int RefAddKey(KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwLength) {
    if (!_pbKey) return kNullKey;
    if (_dwLength < kMinKeyLength) return kShortKey;
    auto* table = reinterpret_cast<RefTable*>(_pTable);
    if (!table) return kOk;
    uint8_t window[4];
    std::memcpy(window, _pbKey, 4);
    for (uint32_t i = 4; i <= _dwLength; ++i) {
        const int rc = InsertGram(table, window, _dwKeyId, i - 3, i == _dwLength ? 1 : 0);
        if (rc != kOk) return rc;
        if (i < _dwLength) {
            std::memmove(window, window + 1, 3);
            window[3] = _pbKey[i];
        }
    }
    return kOk;
}

void DropCandidates(ScanCursor* _pCursor) {
    pool::ReturnCandidates(_pCursor->pCandidates);
    _pCursor->pCandidates = nullptr;
}

const Posting* FindPosting(const GramNode* _pNode, uint32_t _dwKeyId, uint32_t _dwPosition) {
    for (const Posting* p = _pNode->pPostings; p; p = p->pNext)
        if (p->dwKeyId == _dwKeyId && p->dwPosition == _dwPosition) return p;
    return nullptr;
}

int RefScan(const KeyTable* _pTable, ScanCursor* _pCursor, Result** _ppResult) {
    if (!_pCursor || !_ppResult) return kNullKey;
    if (!_pCursor->pbText && _pCursor->dwLength != 0) return kNullKey;
    const auto* table = reinterpret_cast<const RefTable*>(_pTable);
    if (!table) return kFailure;
    int rc = detail::EnsureResult(_ppResult);
    if (rc != kOk) return rc;
    Result* result = *_ppResult;

    const uint8_t* text = _pCursor->pbText;
    const uint32_t length = _pCursor->dwLength;
    uint8_t window[4];
    _pCursor->dwPosition = 0;
    while (_pCursor->dwPosition < 3) {
        if (_pCursor->dwPosition >= length) return kOk;
        window[_pCursor->dwPosition + 1] = text[_pCursor->dwPosition];
        ++_pCursor->dwPosition;
    }
    for (uint32_t t = 3; t < length; ++t) {
        std::memmove(window, window + 1, 3);
        window[3] = text[t];
        _pCursor->dwPosition = t;
        const GramNode* node = FindGram(table, window);
        if (!node) {
            DropCandidates(_pCursor);
            continue;
        }
        // Advance the open candidates.
        for (Candidate** link = &_pCursor->pCandidates; *link;) {
            Candidate* c = *link;
            const Posting* p = FindPosting(node, c->dwKeyId, c->dwPosition + 1);
            if (p && !p->dwLast) {
                ++c->dwPosition;
                link = &c->pNext;
                continue;
            }
            *link = c->pNext;
            if (p) rc = detail::PushMatch(result, c->dwKeyId, c->dwStart, t - c->dwStart + 4);
            detail::ReturnCandidate(c);
            if (rc != kOk) return rc;
        }
        // Keys of exactly 4 bytes match here and now.
        for (const Posting* p = node->pPostings; p; p = p->pNext) {
            if (p->dwPosition != 1 || !p->dwLast) continue;
            rc = detail::PushMatch(result, p->dwKeyId, t, 4);
            if (rc != kOk) return rc;
        }
        // Longer keys whose first gram this is start a candidate each.
        detail::PoolLock lock;
        for (const Posting* p = node->pPostings; p; p = p->pNext) {
            if (p->dwPosition != 1 || p->dwLast) continue;
            Candidate* c = detail::TakeCandidate();
            if (!c) return kOutOfMemory;
            c->dwStart = t;
            c->dwKeyId = p->dwKeyId;
            c->dwPosition = 1;
            c->dwLast = 0;
            c->pNext = _pCursor->pCandidates;
            _pCursor->pCandidates = c;
        }
    }
    return kOk;
}

void RefFreeKeyTable(KeyTable* _pTable) {
    auto* table = reinterpret_cast<RefTable*>(_pTable);
    if (!table) return;
    if (table->ppBuckets) {
        for (uint32_t i = 0; i < table->dwBucketCount; ++i) {
            for (GramNode* node = table->ppBuckets[i]; node;) {
                for (Posting* p = node->pPostings; p;) {
                    Posting* next = p->pNext;
                    detail::Release(p);
                    p = next;
                }
                GramNode* next = node->pNext;
                detail::Release(node);
                node = next;
            }
        }
        detail::Release(table->ppBuckets);
    }
    detail::Release(table);
}

}  // namespace

const Engine& ReferenceEngine() {
    static const Engine s_engine{"reference", &RefCreateKeyTable, &RefAddKey, &RefScan, &RefFreeKeyTable};
    return s_engine;
}

}  // namespace vxcf
