// Helpers for the scanner's tests, benchmark and fuzzer: results as plain records, a
// brute-force finder, and a key table built through one engine.
#pragma once

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "framework/service/layer/providers/orvexdal/scanner/VxcfEngine.h"

namespace scantest {

struct Record {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
    bool operator==(const Record& o) const { return id == o.id && offset == o.offset && length == o.length; }
    bool operator<(const Record& o) const { return std::tie(offset, length, id) < std::tie(o.offset, o.length, o.id); }
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{id " << r.id << ", offset " << r.offset << ", length " << r.length << "}";
}

struct Key {
    uint32_t id;
    std::string bytes;
};

// The result's records in list order; checks that the count matches the list.
inline std::vector<Record> Records(const vxcf::Result* _pResult, bool* _pCountMatches = nullptr) {
    std::vector<Record> out;
    if (!_pResult) return out;
    for (const vxcf::Match* m = _pResult->pHead; m; m = m->pNext) out.push_back({m->dwKeyId, m->dwOffset, m->dwLength});
    if (_pCountMatches) *_pCountMatches = out.size() == _pResult->dwCount;
    return out;
}

// Every occurrence of every key (keys shorter than 4 bytes are never registered), sorted.
inline std::vector<Record> BruteForce(const std::vector<Key>& _keys, const std::string& _text) {
    std::vector<Record> out;
    for (const Key& k : _keys) {
        if (k.bytes.size() < vxcf::kMinKeyLength) continue;
        for (size_t s = 0; s + k.bytes.size() <= _text.size(); ++s)
            if (std::memcmp(_text.data() + s, k.bytes.data(), k.bytes.size()) == 0)
                out.push_back({k.id, uint32_t(s + vxcf::kOffsetBias), uint32_t(k.bytes.size())});
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<Record> Sorted(std::vector<Record> _v) {
    std::sort(_v.begin(), _v.end());
    return _v;
}

// A key table of one engine, freed with it. A table that cannot be created, or a scan that fails
// while the caller did not ask for its code, throws: a test fails with the code in its message, a
// fuzzer or benchmark stops, and no failure passes as an empty result.
class Table {
public:
    explicit Table(const vxcf::Engine& _engine) : m_engine(_engine) {
        if (const int rc = _engine.pfnCreateKeyTable(&m_pTable); rc != vxcf::kOk)
            throw std::runtime_error("creating the key table failed with code " + std::to_string(rc));
    }
    ~Table() { m_engine.pfnFreeKeyTable(m_pTable); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    int Add(uint32_t _id, const std::string& _bytes) {
        return m_engine.pfnAddKey(m_pTable, _id, reinterpret_cast<const uint8_t*>(_bytes.data()),
                                  uint32_t(_bytes.size()));
    }
    // Adds every key of 4 bytes or more, then compacts the table as the module does once its
    // keys are in; the first failing code, else kOk.
    int AddAll(const std::vector<Key>& _keys) {
        for (const Key& k : _keys)
            if (k.bytes.size() >= vxcf::kMinKeyLength)
                if (int rc = Add(k.id, k.bytes); rc != vxcf::kOk) return rc;
        Compact();
        return vxcf::kOk;
    }
    void Compact() {
        if (m_engine.pfnCompactKeyTable) m_engine.pfnCompactKeyTable(m_pTable);
    }
    // One scan into a fresh result; the records in list order. Open candidates return to the
    // pool. *_pCode receives the engine code; without _pCode a failing scan throws.
    std::vector<Record> Scan(const std::string& _text, int* _pCode = nullptr) const {
        vxcf::ScanCursor cursor{reinterpret_cast<const uint8_t*>(_text.data()), uint32_t(_text.size()), 0, nullptr};
        vxcf::Result* result = nullptr;
        const int rc = m_engine.pfnScan(m_pTable, &cursor, &result);
        vxcf::pool::ReturnCandidates(cursor.pCandidates);
        std::vector<Record> out = Records(result);
        vxcf::FreeResult(result);
        if (_pCode)
            *_pCode = rc;
        else if (rc != vxcf::kOk)
            throw std::runtime_error("scan failed with code " + std::to_string(rc));
        return out;
    }

    vxcf::KeyTable* Get() const { return m_pTable; }

private:
    const vxcf::Engine& m_engine;
    vxcf::KeyTable* m_pTable = nullptr;
};

}  // namespace scantest
