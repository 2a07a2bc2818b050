/*
 * Prepares the registry and cipher-key setting that the engine's tests expect, and offers setters
 * for single settings. The Environment constructor switches to a temporary registry, empties the
 * product key and builds a fresh cipher key setting. It then publishes that setting's location in
 * an environment variable and stores the locale, block page, an empty exempt list and the privacy
 * key. The destructor removes the product key and the key setting and clears the variable.
 * SetLogSettings writes the module's debug log values under the subkey for the current session.
 */
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"

#include "common/VxCommon/VxComn_Registry.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

namespace engine_test {

namespace {

constexpr char16_t kWebAccessControlKey[] =
    u"Software\\Velmora\\Kindara\\1\\ServiceFramework\\Utility\\WebAccessControl";

// Creates the key under HKEY_LOCAL_MACHINE when it is missing, then writes one value. The key is
// closed whether or not the write works, and the result is true only when the write succeeded.
bool SetRawValue(const std::u16string& _szPath, const char16_t* _pszName, DWORD _dwType, const void* _pData,
                 DWORD _cbData) {
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(_szPath), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const LSTATUS status =
        RegSetValueExW(hKey, pal::W(_pszName), 0, _dwType, static_cast<const BYTE*>(_pData), _cbData);
    RegCloseKey(hKey);
    return status == ERROR_SUCCESS;
}

bool CreateKey(const std::u16string& _szPath) {
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(_szPath), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

bool SetString(const std::u16string& _szPath, const char16_t* _pszName, const std::u16string& _szValue) {
    // The byte count includes the terminating zero: "en-us" is (5 + 1) * 2 = 12 bytes.
    return SetRawValue(_szPath, _pszName, REG_SZ, _szValue.c_str(),
                       static_cast<DWORD>((_szValue.size() + 1) * sizeof(char16_t)));
}

}  // namespace

void SetLogSettings(DWORD _dwLevel, const std::u16string& _szFolder, const std::u16string& _szFile) {
    DWORD dwSession = 1;
    ProcessIdToSessionId(GetCurrentProcessId(), &dwSession);
    VxCommon::Storage::Registry r;
    // Session 0 selects the ServiceSession subkey; any other session selects InteractiveSession.
    r.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara\\1\\DebugLog"),
             dwSession == 0 ? u"ServiceSession" : u"InteractiveSession");
    r.SetValue(u"Enable", DWORD{1});
    r.SetValue(u"Level", _dwLevel);
    r.SetValue(u"LogProcess", DWORD{0});
    r.SetValue(u"LogUnitType", DWORD{0});
    r.SetValue(u"LogFolder", _szFolder);
    r.SetValue(u"LogPrefix", std::u16string(u"mod"));
    r.SetValue(u"LogFile", _szFile);
    r.SetValue(u"LogExtension", std::u16string(u"log"));
    r.Close(false);
}

Environment::Environment(const std::string& _tag) {
    vxtest::UseTemporaryRegistry();
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath);
    m_szKeyLocation = vxtest::MakeSettingLocation(_tag);
    Frwk::Cryptograph::CipherKeys cKeys;
    // The && chain stops at the first failing step. That leaves m_bReady false and skips the later
    // steps, so the key setting's location is never published when Create fails.
    m_bReady = cKeys.Generate(nullptr) &&
               Frwk::Cryptograph::CipherKeySetting::Create(m_szKeyLocation, cKeys, nullptr) &&
               pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, m_szKeyLocation) == 0 &&
               SetString(Frwk::Utility::kProductKeyPath, Frwk::Utility::kLocaleValue, u"en-us") &&
               SetBlockPage(kBlockPage) && SetExemptSites({}) && CreateKey(CPrivacyGlobalData::kPrivacyKeyPath);
}

Environment::~Environment() {
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath);
    // Setting the variable to an empty string clears it. This undoes the constructor's step.
    pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, u"");
    vxtest::RemoveSettingLocation(m_szKeyLocation);
}

bool Environment::SetBlockPage(const std::u16string& _szUrl, DWORD _dwKeyType) {
    // A result of 0 from StoreUrl counts as success, and _dwKeyType selects how UtilityUrl stores
    // the URL.
    return Frwk::Utility::UtilityUrl(_dwKeyType).StoreUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, _szUrl) == 0;
}

bool Environment::SetExemptSites(const std::vector<std::u16string>& _vSites) {
    // This builds a REG_MULTI_SZ value in which each site ends in a zero and one more zero ends
    // the list. For example, {"a", "b"} gives "a\0b\0\0", which is 5 units or 10 bytes. An empty
    // list gives a single zero, which is 2 bytes.
    std::u16string szMulti;
    for (const auto& szSite : _vSites) {
        szMulti += szSite;
        szMulti += u'\0';
    }
    szMulti += u'\0';
    return SetRawValue(kWebAccessControlKey, u"PrivacyDataExempt", REG_MULTI_SZ, szMulti.data(),
                       static_cast<DWORD>(szMulti.size() * sizeof(char16_t)));
}

bool Environment::SetMaxRedirectHeaderSize(DWORD _dwSize) {
    return SetRawValue(Frwk::Utility::kEnforceProviderCommonKeyPath, u"MaxRedirectHeaderSize", REG_DWORD, &_dwSize,
                       sizeof(_dwSize));
}

bool Environment::BreakExemptSites() {
    const DWORD dwValue = 1;
    // This uses the same value name as SetExemptSites but stores a REG_DWORD, so the multi-string
    // list is replaced by a value of another type.
    return SetRawValue(kWebAccessControlKey, u"PrivacyDataExempt", REG_DWORD, &dwValue, sizeof(dwValue));
}

}  // namespace engine_test
