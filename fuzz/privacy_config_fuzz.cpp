// Fuzzes reading a privacy configuration from the registry: the input becomes the values of the
// PrivacyProtection key (counts, slot values of any type and size, cipher text that is raw or
// the encipherment of arbitrary bytes), then ReadConfigViewData, SetConfigSearchData and
// CreateSearchTableArray run over it, as a service start does. The store and the key setting
// are temporary files of this process.
//
// Input: a list of records, each
//   byte 0: what to write (low 3 bits: the value name, see kNames; bits 3-7: the slot)
//   byte 1: the registry type (low 3 bits) and whether binary data is enciphered first (bit 3)
//   byte 2: data length n; then n data bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/pal/protected_setting.h"
#include "common/pal/win32api.h"
#include "framework/Common/Frwk_CipherConverter.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

namespace {

const char16_t* const kNames[] = {u"ItemEntryCount", u"CharSetEntry", u"ItemIndex", u"ScanTarget",
                                  u"ItemName",       u"PrivacyData",  u"ItemName",  u"PrivacyData"};
const DWORD kTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_EXPAND_SZ, REG_QWORD, REG_MULTI_SZ, REG_NONE, REG_DWORD};

CPrivacyStringScan g_cScan;

std::u16string ValueName(uint8_t _byWhat) {
    const size_t nName = _byWhat & 7;
    std::u16string szName = kNames[nName];
    if (nName < 2) return szName;
    const unsigned slot = (_byWhat >> 3) == 31 ? 100 : (_byWhat >> 3);  // 100: beyond the maximum
    if (slot < 10) szName += u'0';
    for (char c : std::to_string(slot)) szName += char16_t(c);
    return szName;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto folder = std::filesystem::temp_directory_path() / ("vx-fuzz-privacy-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    setenv("ORVEXDAL_REGISTRY", (folder / "registry.db").c_str(), 1);
    const std::string keys = (folder / "CipherKeys").string();
    Frwk::Cryptograph::CipherKeys cKeys;
    if (!cKeys.Generate(nullptr)) abort();
    const std::u16string szKeys(keys.begin(), keys.end());
    if (!Frwk::Cryptograph::CipherKeySetting::Create(szKeys, cKeys, nullptr)) abort();
    pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, szKeys);
    if (g_cScan.Initialize() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string szPath = CPrivacyGlobalData::kPrivacyKeyPath;
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, pal::W(szPath));
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(szPath), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        abort();
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t byWhat = data[at], byHow = data[at + 1];
        size_t n = data[at + 2];
        at += 3;
        if (n > size - at) n = size - at;
        std::vector<BYTE> value(data + at, data + at + n);
        at += n;
        DWORD dwType = kTypes[byHow & 7];
        if (byHow & 8) {
            VxCommon::ByteArray cCipher;
            if (Frwk::Cryptograph::EncryptData(cCipher, value.empty() ? nullptr : value.data(), value.size(), 2, 0, 1,
                                               nullptr, 0, nullptr) &&
                cCipher.GetData()) {
                value.assign(cCipher.GetData(), cCipher.GetData() + cCipher.GetLength());
                dwType = REG_BINARY;
            }
        }
        RegSetValueExW(hKey, pal::W(ValueName(byWhat)), 0, dwType, value.empty() ? nullptr : value.data(),
                       static_cast<DWORD>(value.size()));
    }
    RegCloseKey(hKey);

    CPrivacyGlobalData cData(&g_cScan);
    cData.ReadConfigViewData();
    cData.SetConfigSearchData();
    cData.CreateSearchTableArray();
    // Whatever was read: at most 100 items, data indices dense, every keyword of a loaded item.
    if (cData.m_vViewData.size() > CPrivacyGlobalData::kMaxItems) __builtin_trap();
    for (size_t i = 0; i < cData.m_vSearchData.size(); ++i) {
        const auto& cSearch = cData.m_vSearchData[i];
        bool bOwned = false;
        for (const auto& cView : cData.m_vViewData) bOwned = bOwned || cView.m_dwItemIndex == cSearch.m_dwItemIndex;
        if (cSearch.m_dwDataIndex != i || !bOwned) __builtin_trap();
    }
    return 0;
}
