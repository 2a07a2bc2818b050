// The production engine: filter, then verify.
//
// Every key is filed under a prefix gram: keys of 4 to 7 bytes under their first 4 bytes,
// longer keys under their first 8 (a UTF-16 key's first 4 bytes are only two characters,
// which ordinary text repeats far too often to be a useful filter). The scan hashes the
// 4- and 8-byte windows at each text offset and tests one bit per window in a 64-Kbit
// filter; only offsets whose bit is set walk a short bucket chain and compare whole keys.
// No candidates, no pool and no lock are involved, so scans share a table freely.
//
// The records are then put into the reference engine's order (see PushOrder).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "framework/service/layer/providers/orvexdal/scanner/VxcfInternal.h"

namespace vxcf {

namespace {

constexpr unsigned kFilterBits = 16;
constexpr unsigned kBucketBits = 12;
constexpr size_t kFilterWords = (size_t{1} << kFilterBits) / 64;
constexpr size_t kBuckets = size_t{1} << kBucketBits;

inline uint32_t Load32(const uint8_t* _p) {
    uint32_t v;
    std::memcpy(&v, _p, sizeof v);
    return v;
}
inline uint64_t Load64(const uint8_t* _p) {
    uint64_t v;
    std::memcpy(&v, _p, sizeof v);
    return v;
}

inline uint32_t Hash4(uint32_t _a) {
    return (_a * 0x9E3779B1u) >> (32 - kFilterBits);
}
inline uint32_t Hash8(uint64_t _w) {
    return static_cast<uint32_t>((_w * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
}
inline bool TestBit(const uint64_t* _pFilter, uint32_t _h) {
    return (_pFilter[_h >> 6] >> (_h & 63)) & 1;
}
inline uint32_t BucketOf(uint32_t _h) {
    return _h >> (kFilterBits - kBucketBits);
}

struct Entry {
    uint64_t qwPrefix;  // the filed gram as Load32/Load64 reads it
    uint32_t dwOffset;  // of the key's bytes in vKeyBytes
    uint32_t dwLength;
    uint32_t dwKeyId;
    int32_t nNext;  // next entry of the same bucket, -1 ends
};

struct FastTable {
    uint64_t aqwFilter4[kFilterWords] = {};
    uint64_t aqwFilter8[kFilterWords] = {};
    int32_t anHead4[kBuckets];
    int32_t anHead8[kBuckets];
    std::vector<Entry> vEntries;  // in the order added: the index is the key's add order
    std::vector<uint8_t> vKeyBytes;
    uint32_t dwShortKeys = 0;
    uint32_t dwLongKeys = 0;

    FastTable() {
        std::fill(std::begin(anHead4), std::end(anHead4), -1);
        std::fill(std::begin(anHead8), std::end(anHead8), -1);
    }
};

struct Hit {
    uint32_t dwStart;
    uint32_t dwEnd;  // offset of the last byte
    uint32_t dwLength;
    uint32_t dwSeq;  // add order of the key
    uint32_t dwKeyId;
};

// The order in which the reference engine puts records at the head of the result, so that
// pushing hits in this order yields the reference's list. At each end byte the reference
// first completes the candidates it follows (keys longer than 4 bytes), latest start first
// and, for equal starts (equal keys), the key added first first; then it reports the 4-byte
// keys, the key added last first.
bool PushOrder(const Hit& _a, const Hit& _b) {
    if (_a.dwEnd != _b.dwEnd)
        return _a.dwEnd < _b.dwEnd;
    const bool a4 = _a.dwLength == kMinKeyLength;
    const bool b4 = _b.dwLength == kMinKeyLength;
    if (a4 != b4)
        return b4;
    if (a4)
        return _a.dwSeq > _b.dwSeq;
    if (_a.dwStart != _b.dwStart)
        return _a.dwStart > _b.dwStart;
    return _a.dwSeq < _b.dwSeq;
}

class Scanner {
public:
    Scanner(const FastTable& _table, const uint8_t* _pbText, size_t _length,
            std::vector<Hit>& _hits)
        : m_t(_table), m_keys(_table.vKeyBytes.data()), m_p(_pbText), m_n(_length), m_hits(_hits) {}

    void Run() {
        if (m_n < kMinKeyLength)
            return;
        const bool shortKeys = m_t.dwShortKeys != 0;
        const bool longKeys = m_t.dwLongKeys != 0;
        if (shortKeys && longKeys) {
            Main<true, true>();
        } else if (longKeys) {
            Main<false, true>();
        } else if (shortKeys) {
            Main<true, false>();
        }
        if (shortKeys)
            Tail();
    }

private:
    // Offsets with 8 readable bytes.
    template <bool kShort, bool kLong>
    void Main() {
        if (m_n < 8)
            return;
        const size_t end = m_n - 8 + 1;
        size_t i = 0;
        for (; i + 4 <= end; i += 4) {
            unsigned bits = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const uint64_t w = Load64(m_p + i + k);
                if constexpr (kShort)
                    bits |= unsigned(TestBit(m_t.aqwFilter4, Hash4(uint32_t(w)))) << k;
                if constexpr (kLong)
                    bits |= unsigned(TestBit(m_t.aqwFilter8, Hash8(w))) << (k + 4);
            }
            if (bits) [[unlikely]] {
                for (unsigned k = 0; k < 4; ++k) {
                    if constexpr (kShort)
                        if (bits & (1u << k))
                            VerifyShort(i + k);
                    if constexpr (kLong)
                        if (bits & (1u << (k + 4)))
                            VerifyLong(i + k);
                }
            }
        }
        for (; i < end; ++i) {
            const uint64_t w = Load64(m_p + i);
            if constexpr (kShort)
                if (TestBit(m_t.aqwFilter4, Hash4(uint32_t(w))))
                    VerifyShort(i);
            if constexpr (kLong)
                if (TestBit(m_t.aqwFilter8, Hash8(w)))
                    VerifyLong(i);
        }
    }

    // Offsets with 4 to 7 readable bytes: only short keys can start there.
    void Tail() {
        for (size_t i = m_n >= 8 ? m_n - 7 : 0; i + kMinKeyLength <= m_n; ++i)
            if (TestBit(m_t.aqwFilter4, Hash4(Load32(m_p + i))))
                VerifyShort(i);
    }

    void VerifyShort(size_t _i) {
        const uint32_t a = Load32(m_p + _i);
        for (int32_t e = m_t.anHead4[BucketOf(Hash4(a))]; e >= 0;) {
            const Entry& k = m_t.vEntries[e];
            if (uint32_t(k.qwPrefix) == a && k.dwLength <= m_n - _i &&
                std::memcmp(m_p + _i + 4, m_keys + k.dwOffset + 4, k.dwLength - 4) == 0)
                Record(_i, k, e);
            e = k.nNext;
        }
    }

    void VerifyLong(size_t _i) {
        const uint64_t w = Load64(m_p + _i);
        for (int32_t e = m_t.anHead8[BucketOf(Hash8(w))]; e >= 0;) {
            const Entry& k = m_t.vEntries[e];
            if (k.qwPrefix == w && k.dwLength <= m_n - _i &&
                std::memcmp(m_p + _i + 8, m_keys + k.dwOffset + 8, k.dwLength - 8) == 0)
                Record(_i, k, e);
            e = k.nNext;
        }
    }

    void Record(size_t _i, const Entry& _k, int32_t _seq) {
        m_hits.push_back(Hit{uint32_t(_i), uint32_t(_i + _k.dwLength - 1), _k.dwLength,
                             uint32_t(_seq), _k.dwKeyId});
    }

    const FastTable& m_t;
    const uint8_t* m_keys;
    const uint8_t* m_p;
    size_t m_n;
    std::vector<Hit>& m_hits;
};

int FastCreateKeyTable(KeyTable** _ppTable) {
    if (!_ppTable)
        return kNullKey;
    *_ppTable = nullptr;
    if (!detail::AllocationAllowed())
        return kOutOfMemory;
    // The handle owns the table from here until vxcf_freeKeyTable.
    auto* table = new (std::nothrow) FastTable();
    if (!table)
        return kOutOfMemory;
    *_ppTable = reinterpret_cast<KeyTable*>(table);
    return kOk;
}

int FastAddKey(KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwLength) {
    if (!_pbKey)
        return kNullKey;
    if (_dwLength < kMinKeyLength)
        return kShortKey;
    auto* t = reinterpret_cast<FastTable*>(_pTable);
    if (!t)
        return kOk;
    if (!detail::AllocationAllowed())
        return kOutOfMemory;
    if (t->vEntries.size() >= size_t(INT32_MAX) || t->vKeyBytes.size() + _dwLength > UINT32_MAX)
        return kOutOfMemory;
    try {
        t->vEntries.reserve(t->vEntries.size() + 1);
        t->vKeyBytes.reserve(t->vKeyBytes.size() + _dwLength);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    // Nothing below allocates: the table changes completely or not at all.
    const bool isLong = _dwLength >= 8;
    Entry e{};
    e.qwPrefix = isLong ? Load64(_pbKey) : Load32(_pbKey);
    e.dwOffset = uint32_t(t->vKeyBytes.size());
    e.dwLength = _dwLength;
    e.dwKeyId = _dwKeyId;
    const uint32_t h = isLong ? Hash8(e.qwPrefix) : Hash4(uint32_t(e.qwPrefix));
    uint64_t* filter = isLong ? t->aqwFilter8 : t->aqwFilter4;
    int32_t* head = isLong ? &t->anHead8[BucketOf(h)] : &t->anHead4[BucketOf(h)];
    filter[h >> 6] |= uint64_t{1} << (h & 63);
    e.nNext = *head;
    *head = int32_t(t->vEntries.size());
    t->vEntries.push_back(e);
    t->vKeyBytes.insert(t->vKeyBytes.end(), _pbKey, _pbKey + _dwLength);
    ++(isLong ? t->dwLongKeys : t->dwShortKeys);
    return kOk;
}

int FastScan(const KeyTable* _pTable, ScanCursor* _pCursor, Result** _ppResult) {
    if (!_pCursor || !_ppResult)
        return kNullKey;
    if (!_pCursor->pbText && _pCursor->dwLength != 0)
        return kNullKey;
    const auto* t = reinterpret_cast<const FastTable*>(_pTable);
    if (!t)
        return kFailure;
    int rc = detail::EnsureResult(_ppResult);
    if (rc != kOk)
        return rc;
    _pCursor->dwPosition = _pCursor->dwLength < 3 ? _pCursor->dwLength : 3;

    std::vector<Hit> hits;
    try {
        Scanner(*t, _pCursor->pbText, _pCursor->dwLength, hits).Run();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    if (_pCursor->dwLength > 3)
        _pCursor->dwPosition = _pCursor->dwLength - 1;
    if (!std::is_sorted(hits.begin(), hits.end(), PushOrder))
        std::sort(hits.begin(), hits.end(), PushOrder);
    for (const Hit& h : hits) {
        rc = detail::PushMatch(*_ppResult, h.dwKeyId, h.dwStart + 3, h.dwLength);
        if (rc != kOk)
            return rc;
    }
    return kOk;
}

void FastFreeKeyTable(KeyTable* _pTable) {
    delete reinterpret_cast<FastTable*>(_pTable);
}

}  // namespace

const Engine& ProductionEngine() {
    static const Engine s_engine{"production", &FastCreateKeyTable, &FastAddKey, &FastScan,
                                 &FastFreeKeyTable};
    return s_engine;
}

}  // namespace vxcf

int vxcf_createKeyTable(vxcf::KeyTable** _ppTable) {
    return vxcf::FastCreateKeyTable(_ppTable);
}
int vxcf_addKey(vxcf::KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey,
                uint32_t _dwLength) {
    return vxcf::FastAddKey(_pTable, _dwKeyId, _pbKey, _dwLength);
}
int vxcf_scan(const vxcf::KeyTable* _pTable, vxcf::ScanCursor* _pCursor, vxcf::Result** _ppResult) {
    return vxcf::FastScan(_pTable, _pCursor, _ppResult);
}
void vxcf_freeKeyTable(vxcf::KeyTable* _pTable) {
    vxcf::FastFreeKeyTable(_pTable);
}
size_t vxcf_keyTableBytes(const vxcf::KeyTable* _pTable) {
    const auto* t = reinterpret_cast<const vxcf::FastTable*>(_pTable);
    if (!t)
        return 0;
    return sizeof(*t) + t->vEntries.capacity() * sizeof(vxcf::Entry) + t->vKeyBytes.capacity();
}
