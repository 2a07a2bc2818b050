// One privacy configuration: the parent's privacy items, their keywords in every enabled
// character set, the exclusion URLs and the scanner's key table built from the keywords.
//
// Life of an object: a controller operation builds one privately (items from the host record
// or the registry, then the search data and the exclusions), copies the completed object into
// its list of generations and builds the key table on that copy. A copy never takes the key
// table: only the object that built a table frees it, so no two objects can free one table.
//
// Threads: an object belongs to one thread while it is built; once complete it is read-only
// and CheckException and FindViewData may run on it from any number of threads. The registry
// operations GetScanKeyword and StoreScanKeyword serialise on one process-wide lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/VxCommon/VxComn_Synchronize.h"
#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"
#include "framework/service/layer/providers/orvexdal/scanner/PrivacyStringScan.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

namespace SrvFrwk::Provider {
class MatchingUrlRecord;
}

// One privacy item.
class CPrivacyViewData {
public:
    DWORD m_dwItemIndex = 0;   // 0 to 99; also the item's bit in exclusion masks
    DWORD m_dwScanTarget = 0;  // 1 for every item the host stores
    std::u16string m_szItemName;
    std::u16string m_szPrivacyData;  // plain text, held in memory only
};

// One keyword: a privacy item's text in one character set.
class CPrivacySearchData {
public:
    DWORD m_dwDataIndex = 0;     // running number, the key id the scanner reports
    DWORD m_dwItemIndex = 0;     // the item it comes from
    DWORD m_dwCharSet = 0;       // one character-set bit; kCharSetVariant for a canonical key
    std::string m_aszKeyword;    // the bytes in that character set; empty for UTF-16LE
    std::u16string m_szKeyword;  // the text, for UTF-16LE (bit 0x00000001) only
};

// One exclusion URL and the items it covers. The matcher is built once, when the exclusion is
// set, and shared by every copy of the configuration; null when the URL could not be parsed.
class CPrivacyExclusionUrl {
public:
    SrvFrwk::Provider::ItemIndexMask m_cItemIndexMask;
    std::string m_aszUrl;
    std::shared_ptr<const SrvFrwk::Provider::MatchingUrlRecord> m_pMatcher;
};

class CPrivacyGlobalData {
public:
    static constexpr DWORD kMaxItems = SrvFrwk::PrivacyProvider::kMaxItems;
    static_assert(kMaxItems == SrvFrwk::Provider::kItemIndexCount, "an exclusion mask has a bit for every item");
    static constexpr DWORD kDefaultCharSetEntry = 3;  // UTF-16LE and US-ASCII
    // The "character set" of a canonical key (UTF-8 of the canonical form, PrivacyVariantText.h),
    // searched in the canonical text when "MatchVariants" enables a variant.
    static constexpr DWORD kCharSetVariant = 0;
    // HKEY_LOCAL_MACHINE\ this key holds the items and "CharSetEntry".
    static constexpr const char16_t* kPrivacyKeyPath = SrvFrwk::PrivacyProvider::kSettingsKey;

    // _pStringScan (not owned, may be null) frees the key table and must outlive the object.
    explicit CPrivacyGlobalData(CPrivacyStringScan* _pStringScan = nullptr) : m_pStringScan(_pStringScan) {}
    // Frees the key table through m_pStringScan when both are set.
    virtual ~CPrivacyGlobalData();

    // Copies binding, items, keywords and exclusions; the copy has no key table (build it with
    // CreateSearchTableArray). Assignment first frees the target's own table.
    CPrivacyGlobalData(const CPrivacyGlobalData& _other);
    CPrivacyGlobalData& operator=(const CPrivacyGlobalData& _other);
    // Moving hands the key table over; the source is left without one.
    CPrivacyGlobalData(CPrivacyGlobalData&& _other) noexcept;
    CPrivacyGlobalData& operator=(CPrivacyGlobalData&& _other) noexcept;

    // Items from the host record (at most 100; the protection switch off clears them), then
    // the search data. The result of SetConfigViewData when it failed, else that of
    // SetConfigSearchData.
    int32_t PdpStoreValue(const SrvFrwk::DataTypes::PdpStoreData* _pcPdpStoreValue);
    // Appends the record's first 100 items as items 0, 1, 2 ... with scan target 1. 0;
    // kInternalFailure on an unexpected exception.
    int32_t SetConfigViewData(const SrvFrwk::DataTypes::PdpStoreData* _pcPdpStoreValue);
    // Appends the items stored in the registry. 0; kNothingThere when none is stored; kInternalFailure
    // when the key is missing; a storage failure as 0x8007xxxx (the other slots still load).
    // Slots that cannot be deciphered or hold an empty text are left out.
    int32_t ReadConfigViewData();
    // Stores the items in slots 00, 01 ... and deletes the slots beyond them. 0; kInternalFailure
    // when a text cannot be enciphered (nothing is then written); 0x8007xxxx for a storage
    // failure.
    int32_t WriteConfigViewData();
    // Under the configuration lock: ReadConfigViewData, then SetConfigSearchData when it gave 0.
    int32_t GetScanKeyword();
    // Under the configuration lock: WriteConfigViewData.
    int32_t StoreScanKeyword();

    // Expands every item into one keyword per character set enabled by "CharSetEntry" (default
    // 3); a keyword equal to the one just before it is left out. With "MatchVariants" (default
    // 0) each item also gets its canonical key, after all the keywords. 0; 0x8007xxxx when the key
    // exists but cannot be read; kInternalFailure on an unexpected exception.
    int32_t SetConfigSearchData();
    // Builds the key table from the keywords (keys under 4 bytes are skipped), and the variant
    // key table from the canonical keys when variants are enabled. 0; kInternalFailure
    // without a scanner binding; the scanner's failure; kOutOfMemory when memory fails. A table
    // built before is freed first. On failure neither table is kept: a table holding only some
    // of the keys would let the others through unscanned, and without one every scan fails.
    int32_t CreateSearchTableArray();
    // Appends to _rvViewData the item of each data index, walking the indices from last to
    // first, each item once. Always 0.
    int32_t FindViewData(std::vector<CPrivacyViewData>& _rvViewData, const std::vector<DWORD>& _rvDataIndex) const;

    // Adds an exclusion for the items of _cItemIndexMask. 0; kInvalidArgument for an empty URL or an
    // empty mask.
    int32_t SetExclusionUrl(const std::string& _szUrl, const SrvFrwk::Provider::ItemIndexMask& _cItemIndexMask);
    // _rbMatched: whether an exclusion for item _dwItemIndex covers _aszTargetUrl. 0;
    // kInvalidArgument for an item index above 99; kInternalFailure when the target cannot be parsed.
    int32_t CheckException(bool& _rbMatched, DWORD _dwItemIndex, const std::string& _aszTargetUrl) const;

    const vxcf::KeyTable* GetKeyTable() const { return m_pKeyTable; }
    // Null unless variants are enabled and CreateSearchTableArray built it.
    const vxcf::KeyTable* GetVariantKeyTable() const { return m_pVariantKeyTable; }

    // Searches the canonical text of _vScanData for the canonical keys, adding the matches to
    // *_ppResult as StringScan does (their ids are the canonical keys' data indices). _bWide:
    // the data is UTF-16LE (instant messages); otherwise it is read as UTF-8, and also as
    // UTF-16LE when that character set is enabled. 0 at once without a variant table;
    // otherwise StringScan's result.
    int32_t ScanVariants(const std::vector<uint8_t>& _vScanData, bool _bWide, vxcf::Result** _ppResult) const;

    CPrivacyStringScan* m_pStringScan;
    std::vector<CPrivacyViewData> m_vViewData;
    std::vector<CPrivacySearchData> m_vSearchData;
    std::vector<CPrivacyExclusionUrl> m_vExclusionUrl;
    DWORD m_dwCharSetEntry = kDefaultCharSetEntry;  // as SetConfigSearchData read them
    DWORD m_dwMatchVariants = 0;
    DWORD m_dwScanScope = 0;  // "ScanScope": what of an HTTP request is scanned besides query and body

private:
    void FreeKeyTable();
    int32_t AddSearchKeys();
    int32_t CreateVariantTable();

    vxcf::KeyTable* m_pKeyTable = nullptr;         // owned
    vxcf::KeyTable* m_pVariantKeyTable = nullptr;  // owned
};

// The process-wide lock around registry reads and writes of privacy items.
VxCommon::CriticalSection& PrivacyConfigurationLock();
