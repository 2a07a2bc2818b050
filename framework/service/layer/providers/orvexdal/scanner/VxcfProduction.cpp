// The production engine: filter, then verify.
//
// Keys fall in two classes, 4 to 7 bytes and 8 bytes or more. Each class filters on grams of
// one width W and hashes one window every S bytes (its stride); both follow from the class's
// shortest key L: every key files its grams at key offsets 0 .. S-1, so an occurrence at text
// offset s shows exactly one of them at the one offset j = s + o that is a multiple of S,
// which needs W + S - 1 <= L. The short class takes 3-byte grams (stride L - 2); the long
// class the widest gram from 6 to 8 bytes that still leaves the longest stride up to 8 (a
// UTF-16 key's first 4 bytes are only two characters, which ordinary text repeats far too
// often to filter on, so a gram never narrows below 6 there). A longer stride means fewer
// windows hashed and fewer false hits to verify, which is where a scan spends its time.
// Only windows whose bit is set in the class's 64-Kbit filter walk a short bucket chain of
// probes; a probe's key is then checked at its last bytes and only then compared whole.
// No candidates, no pool and no lock are involved, so scans share a table freely.
//
// The records are then put into the reference engine's order (see PushOrder).
#include <algorithm>
#include <bit>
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
constexpr uint32_t kMaxStride = 8;

// Grams are the low bytes of a little-endian load.
static_assert(std::endian::native == std::endian::little);

inline uint64_t Load(const uint8_t* _p, unsigned _width) {
    if (_width == 8) {
        uint64_t v;
        std::memcpy(&v, _p, sizeof v);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, _p, sizeof v);
    return v;
}

// Load of _width bytes of which only _available exist; the missing ones read as zero.
inline uint64_t LoadPartial(const uint8_t* _p, unsigned _width, size_t _available) {
    if (_available >= _width) return Load(_p, _width);
    uint64_t v = 0;
    std::memcpy(&v, _p, _available);
    return v;
}

template <unsigned W>
inline uint32_t Hash(uint64_t _gram) {
    if constexpr (W == 8) {
        return static_cast<uint32_t>((_gram * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
    } else {
        return (static_cast<uint32_t>(_gram) * 0x9E3779B1u) >> (32 - kFilterBits);
    }
}
inline bool TestBit(const uint64_t* _pFilter, uint32_t _h) { return (_pFilter[_h >> 6] >> (_h & 63)) & 1; }
inline uint32_t BucketOf(uint32_t _h) { return _h >> (kFilterBits - kBucketBits); }

struct Entry {
    uint32_t dwOffset;  // of the key's bytes in vKeyBytes
    uint32_t dwLength;
    uint32_t dwKeyId;
};

// Width of a key's tail: the text's bytes there are compared before the whole key, so a
// near miss (a key less its last bytes, the usual false hit) costs one load.
constexpr unsigned TailWidth(uint32_t _dwLength) { return _dwLength >= 8 ? 8 : 4; }

// One gram of one key, filed at key offset dwGramOffset. It carries what rejects a false hit
// (the key's length and tail), so a rejection reads nothing but the probe.
struct Probe {
    uint64_t qwGram;  // as Load reads it
    uint64_t qwTail;  // the key's last TailWidth bytes, as Load reads them
    uint32_t dwEntry;
    uint32_t dwLength;
    uint32_t dwGramOffset;
    int32_t nNext;  // next probe of the same bucket, -1 ends
};

// The keys of one length class. Its grams are read by loads of 4 bytes (short class) or 8
// (long class) and masked to the class's gram width.
struct ClassIndex {
    uint64_t aqwFilter[kFilterWords];
    int32_t anHead[kBuckets];
    std::vector<Probe> vProbes;
    uint32_t dwKeys = 0;
    uint32_t dwStride = 0;  // 0 while the class is empty
    uint32_t dwGramWidth = 0;
    uint64_t qwGramMask = 0;
    uint32_t dwMinLength = UINT32_MAX;

    ClassIndex() { Clear(); }
    void Clear() {
        std::fill(std::begin(aqwFilter), std::end(aqwFilter), 0);
        std::fill(std::begin(anHead), std::end(anHead), -1);
        vProbes.clear();
    }
};

struct FastTable {
    ClassIndex cShort;            // 4 to 7 bytes, 4-byte grams
    ClassIndex cLong;             // 8 bytes or more, 8-byte grams
    std::vector<Entry> vEntries;  // in the order added: the index is the key's add order
    std::vector<uint8_t> vKeyBytes;
};

// The load width of a key's class: 4 for keys of 4 to 7 bytes, 8 for longer ones.
constexpr unsigned WidthOf(uint32_t _dwLength) { return _dwLength >= 8 ? 8 : 4; }

struct ClassShape {
    uint32_t dwGramWidth;
    uint32_t dwStride;
};

// Gram width and stride of a class whose shortest key has _dwMinLength bytes.
ClassShape ShapeFor(uint32_t _dwMinLength, unsigned _loadWidth) {
    const uint32_t narrowest = _loadWidth == 8 ? 6 : 3;
    const uint32_t width =
        std::clamp<uint32_t>(_dwMinLength - std::min(_dwMinLength, kMaxStride - 1), narrowest, _loadWidth == 8 ? 8 : 3);
    return {width, std::min<uint32_t>(kMaxStride, _dwMinLength - width + 1)};
}

void SetShape(ClassIndex& _c, ClassShape _shape) {
    _c.dwGramWidth = _shape.dwGramWidth;
    _c.dwStride = _shape.dwStride;
    _c.qwGramMask = _shape.dwGramWidth == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * _shape.dwGramWidth)) - 1;
}

// Files the key's grams at offsets 0 .. stride-1. The probes must have room reserved.
void FileKey(ClassIndex& _c, const FastTable& _t, uint32_t _dwEntry, unsigned _width) {
    const Entry& e = _t.vEntries[_dwEntry];
    const uint8_t* key = _t.vKeyBytes.data() + e.dwOffset;
    const unsigned tail = TailWidth(e.dwLength);
    for (uint32_t o = 0; o < _c.dwStride; ++o) {
        const uint64_t gram = LoadPartial(key + o, _width, e.dwLength - o) & _c.qwGramMask;
        const uint32_t h = _width == 8 ? Hash<8>(gram) : Hash<4>(gram);
        _c.aqwFilter[h >> 6] |= uint64_t{1} << (h & 63);
        int32_t& head = _c.anHead[BucketOf(h)];
        _c.vProbes.push_back(Probe{gram, Load(key + e.dwLength - tail, tail), _dwEntry, e.dwLength, o, head});
        head = int32_t(_c.vProbes.size() - 1);
    }
}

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
    if (_a.dwEnd != _b.dwEnd) return _a.dwEnd < _b.dwEnd;
    const bool a4 = _a.dwLength == kMinKeyLength;
    const bool b4 = _b.dwLength == kMinKeyLength;
    if (a4 != b4) return b4;
    if (a4) return _a.dwSeq > _b.dwSeq;
    if (_a.dwStart != _b.dwStart) return _a.dwStart > _b.dwStart;
    return _a.dwSeq < _b.dwSeq;
}

class Scanner {
public:
    Scanner(const FastTable& _table, const uint8_t* _pbText, size_t _length, std::vector<Hit>& _hits)
        : m_t(_table), m_keys(_table.vKeyBytes.data()), m_p(_pbText), m_n(_length), m_hits(_hits) {}

    void Run() {
        Pass<8>(m_t.cLong);
        Pass<4>(m_t.cShort);
    }

private:
    // W is the class's load width; its grams are the low dwGramWidth bytes of each load.
    template <unsigned W>
    void Pass(const ClassIndex& _c) {
        if (_c.dwStride == 0 || m_n < _c.dwGramWidth) return;
        const size_t stride = _c.dwStride;
        const size_t last = m_n - _c.dwGramWidth;  // the last window that fits
        const uint64_t mask = _c.qwGramMask;
        const uint64_t* filter = _c.aqwFilter;
        size_t j = 0;
        if (m_n >= 3 * stride + W) {
            for (; j <= m_n - W - 3 * stride; j += 4 * stride) {
                const bool b0 = TestBit(filter, Hash<W>(Load(m_p + j, W) & mask));
                const bool b1 = TestBit(filter, Hash<W>(Load(m_p + j + stride, W) & mask));
                const bool b2 = TestBit(filter, Hash<W>(Load(m_p + j + 2 * stride, W) & mask));
                const bool b3 = TestBit(filter, Hash<W>(Load(m_p + j + 3 * stride, W) & mask));
                if (b0 | b1 | b2 | b3) [[unlikely]] {
                    // Loaded and hashed again here rather than kept: the common path then
                    // keeps no gram alive across the test.
                    if (b0) VerifyAt<W>(_c, j);
                    if (b1) VerifyAt<W>(_c, j + stride);
                    if (b2) VerifyAt<W>(_c, j + 2 * stride);
                    if (b3) VerifyAt<W>(_c, j + 3 * stride);
                }
            }
        }
        for (; j <= last; j += stride) {
            const uint64_t g = LoadPartial(m_p + j, W, m_n - j) & mask;
            const uint32_t h = Hash<W>(g);
            if (TestBit(filter, h)) Verify(_c, j, g, h);
        }
    }

    // The window at _j, which a full load can read.
    template <unsigned W>
    void VerifyAt(const ClassIndex& _c, size_t _j) {
        const uint64_t g = Load(m_p + _j, W) & _c.qwGramMask;
        Verify(_c, _j, g, Hash<W>(g));
    }

    void Verify(const ClassIndex& _c, size_t _j, uint64_t _gram, uint32_t _h) {
        for (int32_t i = _c.anHead[BucketOf(_h)]; i >= 0;) {
            const Probe& probe = _c.vProbes[size_t(i)];
            i = probe.nNext;
            if (probe.qwGram != _gram || probe.dwGramOffset > _j) continue;
            const size_t s = _j - probe.dwGramOffset;
            if (probe.dwLength > m_n - s) continue;
            const unsigned tail = TailWidth(probe.dwLength);
            if (Load(m_p + s + probe.dwLength - tail, tail) != probe.qwTail) continue;
            const Entry& k = m_t.vEntries[probe.dwEntry];
            if (std::memcmp(m_p + s, m_keys + k.dwOffset, k.dwLength - tail) == 0)
                m_hits.push_back(Hit{uint32_t(s), uint32_t(s + k.dwLength - 1), k.dwLength, probe.dwEntry, k.dwKeyId});
        }
    }

    const FastTable& m_t;
    const uint8_t* m_keys;
    const uint8_t* m_p;
    size_t m_n;
    std::vector<Hit>& m_hits;
};

int FastCreateKeyTable(KeyTable** _ppTable) {
    if (!_ppTable) return kNullKey;
    *_ppTable = nullptr;
    if (!detail::AllocationAllowed()) return kOutOfMemory;
    // The handle owns the table from here until vxcf_freeKeyTable.
    auto* table = new (std::nothrow) FastTable();
    if (!table) return kOutOfMemory;
    *_ppTable = reinterpret_cast<KeyTable*>(table);
    return kOk;
}

// Room for _needed elements, grown by doubling: reserving exactly what each key needs would copy
// the whole table again for every key added.
template <class V>
void ReserveFor(V& _v, size_t _needed) {
    if (_needed > _v.capacity()) _v.reserve(std::max(_needed, _v.capacity() * 2));
}

int FastAddKey(KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwLength) {
    if (!_pbKey) return kNullKey;
    if (_dwLength < kMinKeyLength) return kShortKey;
    auto* t = reinterpret_cast<FastTable*>(_pTable);
    if (!t) return kOk;
    if (!detail::AllocationAllowed()) return kOutOfMemory;
    const unsigned width = WidthOf(_dwLength);
    ClassIndex& c = width == 8 ? t->cLong : t->cShort;
    const uint32_t minLength = std::min(c.dwMinLength, _dwLength);
    const ClassShape shape = ShapeFor(minLength, width);
    const uint32_t stride = shape.dwStride;
    if (t->vEntries.size() >= size_t(INT32_MAX) / kMaxStride || t->vKeyBytes.size() + _dwLength > UINT32_MAX)
        return kOutOfMemory;
    try {
        ReserveFor(t->vEntries, t->vEntries.size() + 1);
        ReserveFor(t->vKeyBytes, t->vKeyBytes.size() + _dwLength);
        ReserveFor(c.vProbes, size_t(c.dwKeys + 1) * stride);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    // Nothing below allocates: the table changes completely or not at all.
    const uint32_t entry = uint32_t(t->vEntries.size());
    t->vEntries.push_back(Entry{uint32_t(t->vKeyBytes.size()), _dwLength, _dwKeyId});
    t->vKeyBytes.insert(t->vKeyBytes.end(), _pbKey, _pbKey + _dwLength);
    ++c.dwKeys;
    c.dwMinLength = minLength;
    if (stride != c.dwStride || shape.dwGramWidth != c.dwGramWidth) {
        // A shorter key changes the stride or the gram width: file every key of the class again.
        SetShape(c, shape);
        c.Clear();
        for (uint32_t e = 0; e < t->vEntries.size(); ++e)
            if (WidthOf(t->vEntries[e].dwLength) == width) FileKey(c, *t, e, width);
    } else {
        FileKey(c, *t, entry, width);
    }
    return kOk;
}

int FastScan(const KeyTable* _pTable, ScanCursor* _pCursor, Result** _ppResult) {
    if (!_pCursor || !_ppResult) return kNullKey;
    if (!_pCursor->pbText && _pCursor->dwLength != 0) return kNullKey;
    const auto* t = reinterpret_cast<const FastTable*>(_pTable);
    if (!t) return kFailure;
    int rc = detail::EnsureResult(_ppResult);
    if (rc != kOk) return rc;
    _pCursor->dwPosition = _pCursor->dwLength < kOffsetBias ? _pCursor->dwLength : kOffsetBias;

    std::vector<Hit> hits;
    try {
        Scanner(*t, _pCursor->pbText, _pCursor->dwLength, hits).Run();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    if (_pCursor->dwLength > kOffsetBias) _pCursor->dwPosition = _pCursor->dwLength - 1;
    if (!std::is_sorted(hits.begin(), hits.end(), PushOrder)) std::sort(hits.begin(), hits.end(), PushOrder);
    for (const Hit& h : hits) {
        rc = detail::PushMatch(*_ppResult, h.dwKeyId, h.dwStart + kOffsetBias, h.dwLength);
        if (rc != kOk) return rc;
    }
    return kOk;
}

void FastFreeKeyTable(KeyTable* _pTable) { delete reinterpret_cast<FastTable*>(_pTable); }

// Adding keys grows the arrays by doubling; a finished table keeps only what it holds. A shrink
// that finds no memory leaves an array as it was.
void FastCompactKeyTable(KeyTable* _pTable) {
    auto* t = reinterpret_cast<FastTable*>(_pTable);
    if (!t) return;
    t->vEntries.shrink_to_fit();
    t->vKeyBytes.shrink_to_fit();
    t->cShort.vProbes.shrink_to_fit();
    t->cLong.vProbes.shrink_to_fit();
}

}  // namespace

const Engine& ProductionEngine() {
    static const Engine s_engine{"production", &FastCreateKeyTable, &FastAddKey, &FastScan, &FastFreeKeyTable,
                                 &FastCompactKeyTable};
    return s_engine;
}

}  // namespace vxcf

int vxcf_createKeyTable(vxcf::KeyTable** _ppTable) { return vxcf::FastCreateKeyTable(_ppTable); }
int vxcf_addKey(vxcf::KeyTable* _pTable, uint32_t _dwKeyId, const uint8_t* _pbKey, uint32_t _dwLength) {
    return vxcf::FastAddKey(_pTable, _dwKeyId, _pbKey, _dwLength);
}
void vxcf_compactKeyTable(vxcf::KeyTable* _pTable) { vxcf::FastCompactKeyTable(_pTable); }
int vxcf_scan(const vxcf::KeyTable* _pTable, vxcf::ScanCursor* _pCursor, vxcf::Result** _ppResult) {
    return vxcf::FastScan(_pTable, _pCursor, _ppResult);
}
void vxcf_freeKeyTable(vxcf::KeyTable* _pTable) { vxcf::FastFreeKeyTable(_pTable); }
size_t vxcf_keyTableBytes(const vxcf::KeyTable* _pTable) {
    const auto* t = reinterpret_cast<const vxcf::FastTable*>(_pTable);
    if (!t) return 0;
    return sizeof(*t) + t->vEntries.capacity() * sizeof(vxcf::Entry) + t->vKeyBytes.capacity() +
           (t->cShort.vProbes.capacity() + t->cLong.vProbes.capacity()) * sizeof(vxcf::Probe);
}
