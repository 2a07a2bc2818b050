/*
 * Keeps a privacy-protection configuration: a list of protected items, each with a name and a
 * secret text, plus the search keywords built from them, URL exclusions and the key tables handed
 * to a string scanner. Items come in two ways. PdpStoreValue takes them from a host record.
 * GetScanKeyword reads them from a registry key under HKEY_LOCAL_MACHINE and deciphers the stored
 * texts, and StoreScanKeyword enciphers and writes them back in one registry transaction.
 * SetConfigSearchData turns each item into one keyword per enabled character set, plus optional
 * canonical variant keys, all numbered by dense data indices. CreateSearchTableArray loads those
 * keywords into scanner key tables; after a scan, FindViewData maps hit indices back to items and
 * CheckException tells whether a URL is excluded for an item.
 */
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

#include <new>
#include <utility>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_ErrorOut.h"
#include "common/VxCommon/VxComn_Registry.h"
#include "framework/Common/Frwk_CipherConverter.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ScanScope.h"
#include "framework/service/layer/providers/orvexdal/CharSetConverter.h"
#include "framework/service/layer/providers/orvexdal/PrivacyVariantText.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

using namespace SrvFrwk::Result;
using SrvFrwk::DataTypes::PdpStoreData;
using SrvFrwk::Provider::MatchingUrl;
using SrvFrwk::Provider::MatchingUrlRecord;
using VxCommon::ByteArray;
using VxCommon::kLogError;
using VxCommon::kLogTrace;
using VxCommon::Storage::Key;
using VxCommon::Storage::Registry;

namespace {

// Constructed at module load, before any host thread can call in.
VxCommon::CriticalSection g_cPrivacyConfigurationLock;

// The cipher selectors of a stored private text.
constexpr DWORD kPrivacyKeyType = 2;
constexpr DWORD kPrivacyCipherType = Frwk::Cryptograph::kCipherTypeRijndael;
constexpr DWORD kPrivacyCipherMode = 1;

// Bit of the character-set mask that keeps a keyword in its own UTF-16 form; every other set bit
// is converted to a multibyte form by CCharSetConverter.
constexpr DWORD kCharSetUtf16 = 0x00000001;
// A stored item that could not be deciphered (the mark is internal; it never leaves here).
constexpr DWORD kItemUndecipherable = 11;
// The storage exception code for an absent key; the readers treat it as "nothing configured"
// rather than as a storage failure.
constexpr DWORD kErrorFileNotFound = 2;

using SrvFrwk::PrivacyProvider::kCharSetEntry;
using SrvFrwk::PrivacyProvider::kItemEntryCount;

// "Prefix%02d".
std::u16string SlotName(const char16_t* _pszPrefix, DWORD _dwSlot) {
    // Slot 3 gives "ItemIndex03" and slot 12 gives "ItemIndex12"; only single digits are padded,
    // so slot 100 gives "ItemIndex100".
    std::u16string szName(_pszPrefix);
    if (_dwSlot < 10) szName.push_back(u'0');
    for (char c : std::to_string(_dwSlot)) szName.push_back(static_cast<char16_t>(c));
    return szName;
}

// The one registry key every read and write here uses: kPrivacyKeyPath under HKEY_LOCAL_MACHINE,
// opened as registry storage.
Key PrivacyKey() {
    static const DWORD kType = VxCommon::Storage::kStorageRegistry;
    return Key(kType, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath);
}

// The plain block of a private text: its UTF-16LE bytes (B of them) and zero bytes up to S,
// where S is 96 below 80 bytes and B + (B mod 16) + 16 from there on.
std::vector<BYTE> PlainBlock(const std::u16string& _szText) {
    const size_t nText = _szText.size() * 2;
    // For example, 10 characters give B = 20 and a 96-byte block, while 50 characters give B = 100
    // and 100 + 4 + 16 = 120 bytes; either way at least 16 zero bytes follow the text, which is
    // where TextOfPlainBlock finds its end.
    const size_t nBlock = nText < 80 ? 96 : nText + (nText % 16) + 16;
    std::vector<BYTE> block(nBlock, 0);
    for (size_t i = 0; i < _szText.size(); ++i) {
        // Low byte first, so the block is UTF-16LE whatever the host's byte order.
        block[2 * i] = static_cast<BYTE>(_szText[i] & 0xFF);
        block[2 * i + 1] = static_cast<BYTE>(_szText[i] >> 8);
    }
    return block;
}

// Deciphered bytes read as a zero-terminated UTF-16LE string.
std::u16string TextOfPlainBlock(const ByteArray& _cPlain) {
    std::u16string szText;
    const BYTE* pb = _cPlain.GetData();
    // Stops at the first zero unit or at the end of the data; a trailing odd byte is ignored and a
    // null buffer gives an empty string.
    for (size_t i = 0; pb && i + 1 < _cPlain.GetLength(); i += 2) {
        const char16_t unit = static_cast<char16_t>(pb[i] | (pb[i + 1] << 8));
        if (unit == 0) break;
        szText.push_back(unit);
    }
    return szText;
}

void WipeText(std::u16string& _szText) { VxCommon::SecureZero(_szText.data(), _szText.size() * sizeof(char16_t)); }

void WipeBytes(ByteArray& _cBytes) {
    // Wipes GetSizeOfArray bytes rather than GetLength, so the zero padding of a deciphered block
    // is cleared along with the text.
    if (_cBytes.GetData()) VxCommon::SecureZero(_cBytes.GetData(), _cBytes.GetSizeOfArray());
}

// The storage object of one operation, or null after its failure line.
std::unique_ptr<Registry> NewStorage(const char16_t* _pszOperation) {
    // Allocated with nothrow so a shortage yields null; each caller then returns kOutOfMemory
    // before touching any member.
    std::unique_ptr<Registry> pStorage(new (std::nothrow) Registry());
    if (!pStorage) VXLOG(kLogError, u"*** CPrivacyGlobalData::%s() - pStorage was invalid.", _pszOperation);
    return pStorage;
}

// Writes the failure line of a storage exception and returns its code as a result.
int32_t StorageFailure(const char16_t* _pszOperation, const VxCommon::Storage::Exception& _e) {
    // The Win32 code carried by the exception becomes this layer's result code, so callers return
    // it like any other failure.
    const int32_t lRtnSts = FromWin32(_e.GetCode());
    VXLOG(kLogError,
          u"*** CPrivacyGlobalData::%s() - VxCommon::Storage::Exception was caused, [0x%08x],[0x%08x] at %s(%ld).",
          _pszOperation, lRtnSts, _e.GetCode(), _e.GetFile(), _e.GetLine());
    return lRtnSts;
}

// Failures that carry no storage code all map to kInternalFailure.
int32_t UnknownFailure(const char16_t* _pszOperation) {
    VXLOG(kLogError, u"*** CPrivacyGlobalData::%s() - Unknown exception was caused.", _pszOperation);
    return kInternalFailure;
}

}  // namespace

// Exposes the same lock GetScanKeyword and StoreScanKeyword take, so other code can serialize
// against reads and writes of the stored configuration.
VxCommon::CriticalSection& PrivacyConfigurationLock() { return g_cPrivacyConfigurationLock; }

// ----------------------------------------------------------------------------------------
// Life

CPrivacyGlobalData::~CPrivacyGlobalData() { FreeKeyTable(); }

// Copies the items, keywords, exclusions and settings but takes neither of the source's key
// tables, so a copy needs its own CreateSearchTableArray before it has tables to scan with.
CPrivacyGlobalData::CPrivacyGlobalData(const CPrivacyGlobalData& _other)
    : m_pStringScan(_other.m_pStringScan),
      m_vViewData(_other.m_vViewData),
      m_vSearchData(_other.m_vSearchData),
      m_vExclusionUrl(_other.m_vExclusionUrl),
      m_dwCharSetEntry(_other.m_dwCharSetEntry),
      m_dwMatchVariants(_other.m_dwMatchVariants),
      m_dwScanScope(_other.m_dwScanScope) {}

// Copy first, then move: if copying throws, this object is unchanged; the move then frees this
// object's key tables and takes the copy's.
CPrivacyGlobalData& CPrivacyGlobalData::operator=(const CPrivacyGlobalData& _other) {
    if (this != &_other) {
        CPrivacyGlobalData cCopy(_other);
        *this = std::move(cCopy);
    }
    return *this;
}

// Takes the source's key tables and nulls them in the source, so only this object frees them;
// m_pStringScan is copied, and both objects go on using the same scanner.
CPrivacyGlobalData::CPrivacyGlobalData(CPrivacyGlobalData&& _other) noexcept
    : m_pStringScan(_other.m_pStringScan),
      m_vViewData(std::move(_other.m_vViewData)),
      m_vSearchData(std::move(_other.m_vSearchData)),
      m_vExclusionUrl(std::move(_other.m_vExclusionUrl)),
      m_dwCharSetEntry(_other.m_dwCharSetEntry),
      m_dwMatchVariants(_other.m_dwMatchVariants),
      m_dwScanScope(_other.m_dwScanScope),
      m_pKeyTable(std::exchange(_other.m_pKeyTable, nullptr)),
      m_pVariantKeyTable(std::exchange(_other.m_pVariantKeyTable, nullptr)) {}

CPrivacyGlobalData& CPrivacyGlobalData::operator=(CPrivacyGlobalData&& _other) noexcept {
    if (this != &_other) {
        // This object's own tables are freed first; once the source's pointers overwrite them they
        // could no longer be returned to the scanner.
        FreeKeyTable();
        m_pStringScan = _other.m_pStringScan;
        m_vViewData = std::move(_other.m_vViewData);
        m_vSearchData = std::move(_other.m_vSearchData);
        m_vExclusionUrl = std::move(_other.m_vExclusionUrl);
        m_dwCharSetEntry = _other.m_dwCharSetEntry;
        m_dwMatchVariants = _other.m_dwMatchVariants;
        m_dwScanScope = _other.m_dwScanScope;
        m_pKeyTable = std::exchange(_other.m_pKeyTable, nullptr);
        m_pVariantKeyTable = std::exchange(_other.m_pVariantKeyTable, nullptr);
    }
    return *this;
}

// Tables are returned through the scanner that made them; without m_pStringScan they are not
// freed, but the pointers are cleared either way so no later call frees them a second time.
void CPrivacyGlobalData::FreeKeyTable() {
    if (m_pStringScan && m_pKeyTable) m_pStringScan->FreeKeyTable(m_pKeyTable);
    if (m_pStringScan && m_pVariantKeyTable) m_pStringScan->FreeKeyTable(m_pVariantKeyTable);
    m_pKeyTable = nullptr;
    m_pVariantKeyTable = nullptr;
}

// ----------------------------------------------------------------------------------------
// Items: host record and registry

int32_t CPrivacyGlobalData::PdpStoreValue(const PdpStoreData* _pcPdpStoreValue) {
    VXLOG_SCOPE(u"CPrivacyGlobalData::PdpStoreValue()");
    // A null record is refused before any member changes.
    if (!_pcPdpStoreValue) return kInvalidArgument;
    const size_t nItems = _pcPdpStoreValue->m_vItems.size();
    // An oversize list is only logged here; SetConfigViewData stops at kMaxItems, dropping the
    // rest.
    if (nItems > kMaxItems) {
        VXLOG(kLogError,
              u"*** CPrivacyGlobalData::WriteConfigViewData() - Trying to write more items than max. Count=%lu, "
              u"MaxCount=%lu",
              nItems, kMaxItems);
    }
    // Enabled appends the record's items and disabled empties the item list; either way the search
    // data is rebuilt afterwards. Nothing reaches the registry here; writing is StoreScanKeyword's
    // job.
    if (_pcPdpStoreValue->m_bEnable) {
        const int32_t lRtnSts = SetConfigViewData(_pcPdpStoreValue);
        if (lRtnSts != kSuccess) return lRtnSts;
    } else {
        VXLOG(kLogTrace, u"*** Disable PDP");
        m_vViewData.clear();
    }
    return SetConfigSearchData();
}

// Each item's index is its position in the record (0, 1, 2, ...) and its scan target is 1; the
// items are appended to what m_vViewData already holds.
int32_t CPrivacyGlobalData::SetConfigViewData(const PdpStoreData* _pcPdpStoreValue) {
    VXLOG_SCOPE(u"CPrivacyGlobalData::SetConfigViewData()");
    if (!_pcPdpStoreValue) return kInvalidArgument;
    try {
        DWORD i = 0;
        for (const auto& item : _pcPdpStoreValue->m_vItems) {
            if (i >= kMaxItems) break;
            CPrivacyViewData cView;
            cView.m_dwItemIndex = i;
            cView.m_dwScanTarget = 1;
            cView.m_szItemName = item.m_szItemName;
            // The stored form ends at the first zero character; the running configuration holds
            // the same text, so a restart scans for what the parent's last store scanned for.
            cView.m_szPrivacyData = item.m_szPrivacyData.substr(0, item.m_szPrivacyData.find(u'\0'));
            m_vViewData.push_back(std::move(cView));
            ++i;
        }
    } catch (...) {
        return UnknownFailure(u"SetConfigViewData");
    }
    return kSuccess;
}

// Fills m_vViewData from the registry: the slot count, then for each slot its index, scan target,
// name and enciphered text. Returns kNothingThere for a stored count of 0, the code of the last
// storage failure if any slot failed, and kSuccess otherwise.
int32_t CPrivacyGlobalData::ReadConfigViewData() {
    VXLOG_SCOPE(u"CPrivacyGlobalData::ReadConfigViewData()");
    std::unique_ptr<Registry> pStorage = NewStorage(u"ReadConfigViewData");
    if (!pStorage) return kOutOfMemory;
    int32_t lRtnSts = kSuccess;
    try {
        // One consistent state: never the count of one store-value with slots of another.
        VxCommon::Storage::RegistryTransaction cSnapshot;
        pStorage->UseTransaction(&cSnapshot);
        try {
            pStorage->Open(PrivacyKey(), nullptr);
        } catch (const VxCommon::Storage::Exception& e) {
            // Any other open failure goes to the outer handler; an absent key means no
            // configuration was ever stored and ends the read with kInternalFailure.
            if (e.GetCode() != kErrorFileNotFound) throw;
            VXLOG(kLogError, u"*** CPrivacyGlobalData::ReadConfigViewData() - Cannot get registry key. [%s]",
                  kPrivacyKeyPath);
            return kInternalFailure;
        }
        DWORD dwError = 0;
        // An unreadable count falls back to 0 and so yields kNothingThere.
        DWORD dwCount = pStorage->QueryValue(kItemEntryCount, DWORD(0), &dwError);
        if (dwError != 0) {
            VXLOG(kLogError,
                  u"*** CPrivacyGlobalData::ReadConfigViewData() - [%s] Query failed [0x%08x]. Use default value.",
                  kItemEntryCount, dwError);
        }
        lRtnSts = dwCount == 0 ? kNothingThere : kSuccess;
        // The writer never stores more than kMaxItems; a larger count is damage, and following
        // it would walk up to four billion missing slots.
        if (dwCount > kMaxItems) {
            VXLOG(kLogError,
                  u"*** CPrivacyGlobalData::ReadConfigViewData() - [%s] is over max. Count=%lu, MaxCount=%lu",
                  kItemEntryCount, dwCount, kMaxItems);
            dwCount = kMaxItems;
        }

        // Slots are read by position 0..count-1; the item index comes from the slot's own
        // ItemIndex value, not from its position.
        for (DWORD n = 0; n < dwCount; ++n) {
            CPrivacyViewData cView;
            // A storage failure in one slot records its code and drops only that slot; the slots
            // after it are still read.
            try {
                cView.m_dwItemIndex = pStorage->QueryValue(SlotName(u"ItemIndex", n), DWORD(0));
                cView.m_dwScanTarget = pStorage->QueryValue(SlotName(u"ScanTarget", n), DWORD(0));
                cView.m_szItemName = pStorage->QueryValue(SlotName(u"ItemName", n), std::u16string());
                ByteArray cCipher;
                pStorage->QueryValue(SlotName(u"PrivacyData", n), cCipher);

                DWORD dwItemStatus = 0;
                // An empty cipher is not deciphered; such a slot is left out further down.
                if (cCipher.GetLength() != 0) {
                    ByteArray cPlain;
                    DWORD dwCipherError = 0;
                    // The key type, cipher and mode must be the ones WriteConfigViewData enciphers
                    // with, or stored texts will not decipher.
                    if (Frwk::Cryptograph::DecryptData(cPlain, cCipher.GetData(), cCipher.GetLength(), kPrivacyKeyType,
                                                       kPrivacyCipherType, kPrivacyCipherMode, nullptr, 0,
                                                       &dwCipherError)) {
                        cView.m_szPrivacyData = TextOfPlainBlock(cPlain);
                        // The deciphered block holds the plain text, so it is wiped as soon as the
                        // string has been taken from it.
                        WipeBytes(cPlain);
                    } else {
                        VXLOG(kLogError,
                              u"*** CPrivacyGlobalData::ReadConfigViewData() - "
                              u"Frwk::Cryptograph::DecryptData() failed. [0x%08x],(%s)",
                              dwCipherError, cView.m_szItemName);
                        // An undecipherable slot is dropped rather than kept with an empty text,
                        // so it never yields a keyword.
                        dwItemStatus = kItemUndecipherable;
                    }
                }
                VXLOG(kLogTrace, u"*** CPrivacyViewData.m_dwItemIndex [%d]", cView.m_dwItemIndex);
                VXLOG(kLogTrace, u"*** CPrivacyViewData.m_dwScanTarget [0x%08x]", cView.m_dwScanTarget);
                VXLOG(kLogTrace, u"*** CPrivacyViewData.m_szItemName [%s]", cView.m_szItemName);
                // A stored but empty text protects nothing: the slot is left out.
                if (dwItemStatus == 0 && cCipher.GetLength() == 0) {
                    VXLOG(VxCommon::kLogDetail,
                          u"*** CPrivacyGlobalData::ReadConfigViewData() - The privacy data is empty. (%s)",
                          cView.m_szItemName);
                    // This skip comes before the wipe below, but no text was read on this path, so
                    // there is nothing to wipe.
                    continue;
                }
                if (dwItemStatus == 0) m_vViewData.push_back(std::move(cView));
            } catch (const VxCommon::Storage::Exception& e) {
                lRtnSts = StorageFailure(u"ReadConfigViewData", e);
            }
            // Wipes whatever text is left in the local item, whether it was kept, dropped or hit a
            // storage failure.
            WipeText(cView.m_szPrivacyData);
        }
        pStorage->Close(false);
    } catch (const VxCommon::Storage::Exception& e) {
        lRtnSts = StorageFailure(u"ReadConfigViewData", e);
    } catch (...) {
        return UnknownFailure(u"ReadConfigViewData");
    }
    return lRtnSts;
}

// Writes m_vViewData to the registry: four values per slot named by position, the new count, and
// the deletion of slots the old count had beyond the new one. If any text cannot be enciphered it
// returns kInternalFailure before anything is written.
int32_t CPrivacyGlobalData::WriteConfigViewData() {
    VXLOG_SCOPE(u"CPrivacyGlobalData::WriteConfigViewData()");
    std::unique_ptr<Registry> pStorage = NewStorage(u"WriteConfigViewData");
    if (!pStorage) return kOutOfMemory;
    try {
        // Every text is enciphered before anything is written, so that a failure leaves every
        // stored slot as it was (never a new name beside an old text).
        std::vector<ByteArray> vCipher;
        vCipher.reserve(m_vViewData.size());
        for (const auto& cView : m_vViewData) {
            std::vector<BYTE> plain;
            try {
                plain = PlainBlock(cView.m_szPrivacyData);
            } catch (const std::bad_alloc&) {
                VXLOG(kLogError, u"*** CPrivacyGlobalData::WriteConfigViewData() - ui8TextPlain was invalid.");
                VXLOG(kLogError, u"*** CPrivacyGlobalData::WriteConfigViewData() - error");
                return kInternalFailure;
            }
            ByteArray cCipher;
            DWORD dwCipherError = 0;
            const bool bEnciphered =
                Frwk::Cryptograph::EncryptData(cCipher, plain.data(), plain.size(), kPrivacyKeyType, kPrivacyCipherType,
                                               kPrivacyCipherMode, nullptr, 0, &dwCipherError);
            // The plain block is wiped whether or not enciphering succeeded.
            VxCommon::SecureZero(plain.data(), plain.size());
            if (!bEnciphered) {
                VXLOG(kLogError,
                      u"*** *** CPrivacyGlobalData::WriteConfigViewData() - Frwk::Cryptograph::EncryptData() failed. "
                      u"[0x%08x],(%s)",
                      dwCipherError, cView.m_szItemName);
                VXLOG(kLogError, u"*** CPrivacyGlobalData::WriteConfigViewData() - error");
                return kInternalFailure;
            }
            vCipher.push_back(std::move(cCipher));
        }

        // The whole configuration is one transaction: whatever stops the writing (a failure,
        // the process killed), the stored items stay the old ones or become the new ones.
        VxCommon::Storage::RegistryTransaction cTransaction;
        pStorage->UseTransaction(&cTransaction);
        DWORD dwOldCount = 0;
        bool bKeyExists = true;
        try {
            pStorage->Open(PrivacyKey(), nullptr);
        } catch (const VxCommon::Storage::Exception& e) {
            // No key yet: nothing is stored, so nothing needs deleting.
            if (e.GetCode() != kErrorFileNotFound) throw;
            bKeyExists = false;
        }
        if (bKeyExists) {
            DWORD dwError = 0;
            dwOldCount = pStorage->QueryValue(kItemEntryCount, DWORD(0), &dwError);
            if (dwError != 0) {
                VXLOG(kLogError,
                      u"*** CPrivacyGlobalData::WriteConfigViewData() - [%s] Query failed [0x%08x]. Use max count "
                      u"value.",
                      kItemEntryCount, dwError);
                // With the old count unknown, slots up to kMaxItems are assumed to exist, so the
                // deletion sweep below covers every one of them.
                dwOldCount = kMaxItems;
            }
            pStorage->Close(false);
        }

        // Create is used rather than Open so the first store also works when no key exists yet;
        // slot n is written from vCipher[n], the cipher of the n-th item.
        pStorage->Create(PrivacyKey(), nullptr);
        DWORD n = 0;
        for (const auto& cView : m_vViewData) {
            pStorage->SetValue(SlotName(u"ItemIndex", n), cView.m_dwItemIndex);
            pStorage->SetValue(SlotName(u"ScanTarget", n), cView.m_dwScanTarget);
            pStorage->SetValue(SlotName(u"ItemName", n), cView.m_szItemName);
            pStorage->SetValue(SlotName(u"PrivacyData", n), vCipher[n]);
            ++n;
        }
        pStorage->SetValue(kItemEntryCount, n);
        pStorage->Close(false);

        // Example: 5 stored slots and 3 items now delete slots 03 and 04, four values each;
        // deleting a value that is already absent is ignored.
        if (n < dwOldCount) {
            pStorage->OpenForDelete(PrivacyKey(), nullptr);
            for (DWORD slot = n; slot < dwOldCount; ++slot) {
                for (const char16_t* pszPrefix : {u"ItemIndex", u"ScanTarget", u"ItemName", u"PrivacyData"}) {
                    try {
                        pStorage->DeleteValue(SlotName(pszPrefix, slot));
                    } catch (const VxCommon::Storage::Exception&) {
                        // A slot that is already gone is what deleting wants.
                    }
                }
            }
            pStorage->Close(false);
        }
        // Reached only when every write and delete above succeeded; any exception skips the
        // commit.
        cTransaction.Commit();
    } catch (const VxCommon::Storage::Exception& e) {
        return StorageFailure(u"WriteConfigViewData", e);
    } catch (...) {
        return UnknownFailure(u"WriteConfigViewData");
    }
    return kSuccess;
}

// Reloads the stored items and rebuilds the search data under the configuration lock. The search
// data is rebuilt only on kSuccess, so an empty or missing store leaves it as it was.
int32_t CPrivacyGlobalData::GetScanKeyword() {
    VXLOG_SCOPE(u"CPrivacyGlobalData::GetScanKeyword()");
    VxCommon::SingleLock cLock(&g_cPrivacyConfigurationLock);
    int32_t lRtnSts = ReadConfigViewData();
    if (lRtnSts == kSuccess) lRtnSts = SetConfigSearchData();
    return lRtnSts;
}

// Takes the same lock as GetScanKeyword, so a store and a reload in this process never interleave.
int32_t CPrivacyGlobalData::StoreScanKeyword() {
    VXLOG_SCOPE(u"CPrivacyGlobalData::StoreScanKeyword()");
    VxCommon::SingleLock cLock(&g_cPrivacyConfigurationLock);
    const int32_t lRtnSts = WriteConfigViewData();
    if (lRtnSts != kSuccess)
        VXLOG(kLogError, u"*** CPrivacyGlobalData::StoreScanKeyword() - WriteConfigViewData() = [0x%08x]", lRtnSts);
    return lRtnSts;
}

// ----------------------------------------------------------------------------------------
// Search data and key table

int32_t CPrivacyGlobalData::SetConfigSearchData() {
    VXLOG_SCOPE(u"CPrivacyGlobalData::SetConfigSearchData()");
    // Reads three settings from the key, then appends to m_vSearchData one entry per item and
    // enabled character set, followed by canonical variant keys when variants are on.
    std::unique_ptr<Registry> pStorage = NewStorage(u"SetConfigSearchData");
    if (!pStorage) return kOutOfMemory;
    DWORD dwCharSetEntry = kDefaultCharSetEntry;
    DWORD dwMatchVariants = 0;
    DWORD dwScanScope = 0;
    try {
        pStorage->Open(PrivacyKey(), nullptr);
        // Absent is the usual case (exact matching), so it is not worth a line.
        DWORD dwVariantError = 0;
        dwMatchVariants = pStorage->QueryValue(SrvFrwk::MatchVariants::kValueName, DWORD(0), &dwVariantError);
        // A failed query counts as absent: 0, which means exact matching only.
        if (dwVariantError != 0) dwMatchVariants = 0;
        if (dwMatchVariants != 0) VXLOG(kLogTrace, u"*** dwMatchVariants [0x%08x]", dwMatchVariants);
        // Absent or unreadable: the query values and the body only, as before the setting.
        DWORD dwScopeError = 0;
        dwScanScope = pStorage->QueryValue(SrvFrwk::ScanScope::kValueName, DWORD(0), &dwScopeError);
        if (dwScopeError != 0) dwScanScope = 0;
        if (dwScanScope != 0) VXLOG(kLogTrace, u"*** dwScanScope [0x%08x]", dwScanScope);
        DWORD dwError = 0;
        dwCharSetEntry = pStorage->QueryValue(kCharSetEntry, kDefaultCharSetEntry, &dwError);
        if (dwError != 0) {
            VXLOG(kLogError,
                  u"*** CPrivacyGlobalData::SetConfigSearchData() - [%s] Query failed [0x%08x]. Use default value.",
                  kCharSetEntry, dwError);
        }
        VXLOG(kLogTrace, u"*** dwCharSetEntry [0x%08x]", dwCharSetEntry);
    } catch (const VxCommon::Storage::Exception& e) {
        // An absent key leaves all three settings at their defaults and keywords are still built;
        // any other storage failure returns before any member changes.
        if (e.GetCode() != kErrorFileNotFound) {
            return StorageFailure(u"SetConfigSearchData", e);
        }
        VXLOG(kLogError,
              u"*** CPrivacyGlobalData::SetConfigSearchData() - Cannot get configuration, use default value");
        dwCharSetEntry = kDefaultCharSetEntry;
    } catch (...) {
        return UnknownFailure(u"SetConfigSearchData");
    }
    // The key is closed before the settings are copied into the members.
    pStorage.reset();
    m_dwCharSetEntry = dwCharSetEntry;
    // Unknown bits are masked away, so a later test of m_dwMatchVariants != 0 means some known
    // variant is on.
    m_dwMatchVariants = dwMatchVariants & SrvFrwk::MatchVariants::kAll;
    m_dwScanScope = dwScanScope & SrvFrwk::ScanScope::kAll;

    try {
        DWORD dwDataIndex = 0;
        for (const auto& cView : m_vViewData) {
            const CCharSetConverter cConverter(cView.m_szPrivacyData);
            // Bits are visited from lowest to highest, so for each item the UTF-16 keyword (bit
            // 0x1) comes first and the multibyte forms follow in bit order.
            for (int nBit = 0; nBit < 32; ++nBit) {
                const DWORD dwBit = DWORD(1) << nBit;
                if ((dwCharSetEntry & dwBit) == 0) continue;
                CPrivacySearchData cSearch;
                if (dwBit == kCharSetUtf16) {
                    cSearch.m_szKeyword = cView.m_szPrivacyData;
                } else if (!cConverter.ConvertToMB(dwBit, cSearch.m_aszKeyword)) {
                    VXLOG(kLogTrace, u"*** Convert failed [%s] charset [0x%08x]", cView.m_szItemName, dwBit);
                }
                if (cSearch.m_szKeyword.empty() && cSearch.m_aszKeyword.empty()) continue;
                // Only the entry pushed just before is compared, so when two character sets give
                // the same bytes the second gives no extra key.
                if (dwBit != kCharSetUtf16 && !m_vSearchData.empty() &&
                    cSearch.m_aszKeyword == m_vSearchData.back().m_aszKeyword) {
                    VXLOG(kLogTrace, u"*** Skip same string. charset [0x%08x]", dwBit);
                    continue;
                }
                // Indices are dense in push order. Example: two items, charset bits 0x1 and 0x2,
                // both converting: item A gets 0 and 1, item B gets 2 and 3, and with variants on
                // their canonical keys get 4 and 5.
                cSearch.m_dwDataIndex = dwDataIndex++;
                cSearch.m_dwItemIndex = cView.m_dwItemIndex;
                cSearch.m_dwCharSet = dwBit;
                VXLOG(kLogTrace, u"*** CPrivacySearchData.m_dwDataIndex [%d]", cSearch.m_dwDataIndex);
                VXLOG(kLogTrace, u"*** CPrivacySearchData.m_dwItemIndex [%d]", cSearch.m_dwItemIndex);
                m_vSearchData.push_back(std::move(cSearch));
            }
        }
        // The canonical keys come after every keyword, so the keywords keep the data indices
        // they have without variants.
        if (m_dwMatchVariants != 0) {
            for (const auto& cView : m_vViewData) {
                CPrivacySearchData cSearch;
                // An empty canonical key is skipped and uses no index.
                cSearch.m_aszKeyword = PrivacyVariant::CanonicalKey(cView.m_szPrivacyData, m_dwMatchVariants);
                if (cSearch.m_aszKeyword.empty()) continue;
                cSearch.m_dwDataIndex = dwDataIndex++;
                cSearch.m_dwItemIndex = cView.m_dwItemIndex;
                // kCharSetVariant marks these entries, so AddSearchKeys leaves them out and
                // CreateVariantTable takes only them.
                cSearch.m_dwCharSet = kCharSetVariant;
                m_vSearchData.push_back(std::move(cSearch));
            }
        }
    } catch (...) {
        return UnknownFailure(u"SetConfigSearchData");
    }
    return kSuccess;
}

// Builds the scanner's key tables from m_vSearchData as the last SetConfigSearchData left it;
// fails without a scanner.
int32_t CPrivacyGlobalData::CreateSearchTableArray() {
    VXLOG_SCOPE(u"CPrivacyGlobalData::CreateSearchTableArray()");
    if (!m_pStringScan) {
        VXLOG(kLogError, u"*** CreateSearchTableArray() - m_pStringScan was invalid handle.");
        return kInternalFailure;
    }
    // Old tables go first so a rebuild does not leak them; on failure the partial tables are freed
    // too, leaving none rather than half a set.
    FreeKeyTable();
    const int32_t lRtnSts = AddSearchKeys();
    if (lRtnSts != kSuccess) FreeKeyTable();
    return lRtnSts;
}

int32_t CPrivacyGlobalData::AddSearchKeys() {
    // Each key is added under its data index, which is what a scan result reports and what
    // FindViewData maps back to an item.
    int32_t lRtnSts = m_pStringScan->CreateKeyTable(&m_pKeyTable);
    if (lRtnSts != kSuccess) {
        VXLOG(kLogError, u"*** CreateSearchTableArray() - Failed to m_pStringScan->CreateKeyTable(). lRtnSts=%ld",
              lRtnSts);
        return lRtnSts;
    }
    std::vector<uint8_t> key;
    // Outer loop over items, inner over the entries with the same item index, so keys enter the
    // table grouped by item; variant entries go to the other table.
    for (const auto& cView : m_vViewData) {
        for (const auto& cSearch : m_vSearchData) {
            if (cSearch.m_dwItemIndex != cView.m_dwItemIndex || cSearch.m_dwCharSet == kCharSetVariant) continue;
            try {
                key.clear();
                if (cSearch.m_dwCharSet == kCharSetUtf16) {
                    // UTF-16 keywords become little-endian byte pairs and multibyte ones keep
                    // their bytes; both stop at the first zero. "ab" in UTF-16 gives the 4 bytes
                    // 61 00 62 00.
                    for (const char16_t unit : cSearch.m_szKeyword) {
                        if (unit == 0) break;
                        key.push_back(static_cast<uint8_t>(unit & 0xFF));
                        key.push_back(static_cast<uint8_t>(unit >> 8));
                    }
                } else {
                    for (const char c : cSearch.m_aszKeyword) {
                        if (c == 0) break;
                        key.push_back(static_cast<uint8_t>(c));
                    }
                }
            } catch (const std::bad_alloc&) {
                VXLOG(kLogTrace, u"*** CreateSearchTableArray() - cannot allocate memory");
                return kOutOfMemory;
            }
            const uint32_t ui32Len = static_cast<uint32_t>(key.size());
            // A key shorter than vxcf::kMinKeyLength is skipped, not treated as an error; the item
            // just cannot match in that character set.
            if (ui32Len < vxcf::kMinKeyLength) {
                VXLOG(kLogTrace,
                      u"*** CreateSearchTableArray() - ui32Len was invalid size. it should be 4 and above bytes. "
                      u"ui32Len=%d",
                      ui32Len);
                continue;
            }
            lRtnSts = m_pStringScan->AddKey(m_pKeyTable, cSearch.m_dwDataIndex, key.data(), ui32Len);
            if (lRtnSts != kSuccess) {
                VXLOG(kLogError,
                      u"*** CreateSearchTableArray() - Failed to m_pStringScan->AddKey() as HTTP. lRtnSts=%ld",
                      lRtnSts);
                VxCommon::SecureZero(key.data(), key.size());
                return lRtnSts;
            }
        }
    }
    // One buffer is reused for every key, so wiping its full capacity once at the end clears
    // whatever key bytes are left in it.
    VxCommon::SecureZero(key.data(), key.capacity());
    // Compacting comes after the last AddKey of this table.
    m_pStringScan->CompactKeyTable(m_pKeyTable);
    return CreateVariantTable();
}

int32_t CPrivacyGlobalData::CreateVariantTable() {
    // With variants off no variant table is made, and ScanVariants then returns at once.
    if (m_dwMatchVariants == 0) return kSuccess;
    int32_t lRtnSts = m_pStringScan->CreateKeyTable(&m_pVariantKeyTable);
    if (lRtnSts != kSuccess) {
        VXLOG(kLogError, u"*** CreateSearchTableArray() - Failed to m_pStringScan->CreateKeyTable(). lRtnSts=%ld",
              lRtnSts);
        return lRtnSts;
    }
    for (const auto& cSearch : m_vSearchData) {
        if (cSearch.m_dwCharSet != kCharSetVariant) continue;
        const std::string& key = cSearch.m_aszKeyword;
        // A key holding an undecodable mark would match wherever the traffic does not decode.
        if (key.size() < vxcf::kMinKeyLength || key.find(PrivacyVariant::kNoCharacter) != std::string::npos) {
            VXLOG(kLogTrace, u"*** CreateSearchTableArray() - variant key skipped. ui32Len=%d", key.size());
            continue;
        }
        lRtnSts =
            m_pStringScan->AddKey(m_pVariantKeyTable, cSearch.m_dwDataIndex,
                                  reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()));
        if (lRtnSts != kSuccess) {
            VXLOG(kLogError,
                  u"*** CreateSearchTableArray() - Failed to m_pStringScan->AddKey() as variant. lRtnSts=%ld", lRtnSts);
            return lRtnSts;
        }
    }
    m_pStringScan->CompactKeyTable(m_pVariantKeyTable);
    return kSuccess;
}

// Scans bytes for canonical variant keys. The data is first reduced to canonical text, read as
// wide or narrow according to _bWide, and that text is scanned against the variant table. Without
// a variant table, a scanner or data it returns kSuccess and leaves *_ppResult untouched.
int32_t CPrivacyGlobalData::ScanVariants(const std::vector<uint8_t>& _vScanData, bool _bWide,
                                         vxcf::Result** _ppResult) const {
    if (!m_pVariantKeyTable || !m_pStringScan || _vScanData.empty()) return kSuccess;
    std::string canonical;
    try {
        PrivacyVariant::AppendCanonicalText(_vScanData.data(), _vScanData.size(),
                                            _bWide ? PrivacyVariant::Reading::kWide : PrivacyVariant::Reading::kNarrow,
                                            (m_dwCharSetEntry & kCharSetUtf16) != 0, m_dwMatchVariants, canonical);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    // StringScan takes a 32-bit length, so longer text is refused rather than cut short.
    if (canonical.size() > UINT32_MAX) return kOutOfMemory;
    const int32_t lRtnSts =
        m_pStringScan->StringScan(m_pVariantKeyTable, nullptr, reinterpret_cast<const uint8_t*>(canonical.data()),
                                  static_cast<uint32_t>(canonical.size()), _ppResult);
    // The canonical text is derived from the scanned data, so it is wiped once the scan is done.
    VxCommon::SecureZero(canonical.data(), canonical.size());
    return lRtnSts;
}

// Appends a copy of the item behind each hit data index, each item once even when several of its
// keywords hit or it was listed before the call. Example: hits {0, 1, 4}, where 0 and 1 belong to
// item 2 and 4 is item 5's variant key; walking backwards lists item 5, then item 2 once.
int32_t CPrivacyGlobalData::FindViewData(std::vector<CPrivacyViewData>& _rvViewData,
                                         const std::vector<DWORD>& _rvDataIndex) const {
    VXLOG_SCOPE(u"CPrivacyGlobalData::FindViewData()");
    for (auto it = _rvDataIndex.rbegin(); it != _rvDataIndex.rend(); ++it) {
        const DWORD d = *it;
        // Data indices are dense from 0, so the entry is normally at its own position.
        const CPrivacySearchData* pSearch = nullptr;
        if (d < m_vSearchData.size() && m_vSearchData[d].m_dwDataIndex == d) {
            pSearch = &m_vSearchData[d];
        } else {
            // Linear fallback for an index not at its own position; an unknown index is ignored.
            for (const auto& cSearch : m_vSearchData)
                if (cSearch.m_dwDataIndex == d) {
                    pSearch = &cSearch;
                    break;
                }
        }
        if (!pSearch) continue;
        const DWORD i = pSearch->m_dwItemIndex;
        const CPrivacyViewData* pView = nullptr;
        for (const auto& cView : m_vViewData)
            if (cView.m_dwItemIndex == i) {
                pView = &cView;
                break;
            }
        // A search entry whose item is no longer in m_vViewData is skipped.
        if (!pView) continue;
        VXLOG(kLogTrace, u"*** CPrivacyGlobalData::FindViewData() - Could find privacy data. Charset[0x%08x]",
              pSearch->m_dwCharSet);
        bool bListed = false;
        for (const auto& cOut : _rvViewData)
            if (cOut.m_dwItemIndex == i) {
                bListed = true;
                break;
            }
        if (!bListed) _rvViewData.push_back(*pView);
    }
    // Always succeeds; hits that map to nothing just add nothing.
    return kSuccess;
}

// ----------------------------------------------------------------------------------------
// Exclusions

int32_t CPrivacyGlobalData::SetExclusionUrl(const std::string& _szUrl,
                                            const SrvFrwk::Provider::ItemIndexMask& _cItemIndexMask) {
    // Adds one exclusion: a URL and the set of items it applies to. An empty URL or an empty mask
    // is refused.
    VXLOG_SCOPE(u"CPrivacyGlobalData::SetExclusionUrl()");
    if (_szUrl.empty() || _cItemIndexMask.none()) {
        VXLOG(kLogError, u"*** CPrivacyGlobalData::SetExclusionUrl() - _szUrl or _dwItemIndexMask was invalid.");
        return kInvalidArgument;
    }
    const std::string aszMask = SrvFrwk::Provider::ItemIndexMaskText(_cItemIndexMask);
    VXLOG(kLogTrace, u"*** CPrivacyGlobalData::SetExclusionUrl() - [%S][%s]", _szUrl, aszMask);
    try {
        CPrivacyExclusionUrl cExclusion;
        cExclusion.m_cItemIndexMask = _cItemIndexMask;
        cExclusion.m_aszUrl = _szUrl;
        auto pMatcher = std::make_shared<MatchingUrlRecord>();
        // A URL the matcher cannot parse is still recorded, without a matcher; CheckException
        // skips it with an error line.
        if (pMatcher->SetUrl(_cItemIndexMask, _szUrl)) cExclusion.m_pMatcher = std::move(pMatcher);
        m_vExclusionUrl.push_back(std::move(cExclusion));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    VXLOG(kLogTrace, u"*** CPrivacyGlobalData::SetExclusionUrl() - [%d][%s]", m_vExclusionUrl.size(), aszMask);
    return kSuccess;
}

// Sets _rbMatched when an exclusion whose mask includes _dwItemIndex matches _aszTargetUrl, and
// the first match ends the walk. A bad index or an unparsable target gives a failure with
// _rbMatched false.
int32_t CPrivacyGlobalData::CheckException(bool& _rbMatched, DWORD _dwItemIndex,
                                           const std::string& _aszTargetUrl) const {
    VXLOG_SCOPE(u"CPrivacyGlobalData::CheckException()");
    // Cleared first so that every return, failures included, leaves a defined answer.
    _rbMatched = false;
    if (_dwItemIndex >= kMaxItems) {
        VXLOG(kLogError, u"*** CPrivacyGlobalData::CheckException() - _dwItemIndex was over max value. [0x%08x]",
              _dwItemIndex);
        return kInvalidArgument;
    }
    MatchingUrl cTarget;
    // The target is parsed once and compared against every exclusion.
    if (!cTarget.SetUrl(_aszTargetUrl.c_str())) {
        VXLOG(kLogError, u"*** CPrivacyGlobalData::CheckException() - cTarget.SetUrl() failed.");
        return kInternalFailure;
    }
    for (const auto& cExclusion : m_vExclusionUrl) {
        if (!cExclusion.m_cItemIndexMask.test(_dwItemIndex)) {
            VXLOG(kLogTrace, u"*** CPrivacyDataProtection::CheckException() - Not target. [%s][0x%08x]",
                  SrvFrwk::Provider::ItemIndexMaskText(cExclusion.m_cItemIndexMask), _dwItemIndex);
            continue;
        }
        if (!cExclusion.m_pMatcher) {
            VXLOG(kLogError, u"*** CPrivacyDataProtection::CheckException() - cExclusion.SetUrl() failed.");
            continue;
        }
        if (cExclusion.m_pMatcher->IsMatch(cTarget)) {
            VXLOG(kLogTrace,
                  u"*** CPrivacyDataProtection::CheckException() - Matched to an exclusion item. [0x%08x][%s]",
                  _dwItemIndex, cExclusion.m_aszUrl);
            _rbMatched = true;
            break;
        }
        VXLOG(kLogTrace, u"*** CPrivacyDataProtection::CheckException() - Not match. [%s][%s]", cExclusion.m_aszUrl,
              SrvFrwk::Provider::WithoutQuery(_aszTargetUrl));
    }
    return kSuccess;
}
