// Lomatrix: the framework's utility library. It hands out one kind of utility object, whose
// QueryValue serves the web access control list (value type 16) from its registry key
// (lomatrix_settings.h) as follows:
//   "PrivacyDataExempt" (REG_MULTI_SZ)  table 5: URL patterns exempt from privacy data control,
//                                       in the order written;
//   "Profiles\<name>" (subkeys)         table 2: one entry per profile, in name order: its name,
//                                       "Id" (REG_QWORD, 0 when missing) and "Policy" (REG_SZ,
//                                       empty when missing). With no profile configured, one
//                                       entry "Default" with id 0 and no policy.
// Tables 1, 3 and 4 stay empty. Text reaches the tables in the ANSI code page.
//
// The list belongs to the caller: it is filled only through its Append operations, so nothing
// allocated here is released there, whatever runtimes the two sides are built with.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/pal/export.h"
#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_UtilityInterfaces.h"
#include "host/Lomatrix/lomatrix_settings.h"

using SrvFrwk::Interface::IUtilityEx;
using SrvFrwk::Interface::WebAccessControlList;

namespace {

using lomatrix::kExemptValue;
using lomatrix::kProfilesKey;
using lomatrix::kSettingsKey;
constexpr int32_t kInvalidArgument = SrvFrwk::Interface::kUtilityInvalidArgument;
constexpr int32_t kNotImplemented = SrvFrwk::Interface::kUtilityNotImplemented;
constexpr int32_t kOutOfMemory = SrvFrwk::Interface::kUtilityOutOfMemory;
constexpr int32_t kDataUnusable = static_cast<int32_t>(0x80040206);

int32_t FromWin32(LSTATUS status) { return static_cast<int32_t>(0x80070000u | (static_cast<DWORD>(status) & 0xFFFF)); }

class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (m_hKey) RegCloseKey(m_hKey);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    LSTATUS Open(HKEY _hParent, const char16_t* _pszPath) {
        return RegOpenKeyExW(_hParent, pal::W(_pszPath), 0, KEY_READ, &m_hKey);
    }
    HKEY Get() const { return m_hKey; }

    // The raw bytes and type of a value; ERROR_FILE_NOT_FOUND when it does not exist.
    LSTATUS Read(const char16_t* _pszName, DWORD& _dwType, std::vector<BYTE>& _data) const {
        for (;;) {
            DWORD dwSize = 0;
            LSTATUS status = RegQueryValueExW(m_hKey, pal::W(_pszName), nullptr, &_dwType, nullptr, &dwSize);
            if (status != ERROR_SUCCESS) return status;
            _data.assign(dwSize, 0);
            status = RegQueryValueExW(m_hKey, pal::W(_pszName), nullptr, &_dwType, _data.data(), &dwSize);
            if (status == ERROR_MORE_DATA) continue;  // it grew in between
            if (status == ERROR_SUCCESS) _data.resize(dwSize);
            return status;
        }
    }

private:
    HKEY m_hKey = nullptr;
};

std::string ToAnsi(const std::u16string& _szWide) {
    if (_szWide.empty()) return {};
    const int cch = static_cast<int>(_szWide.size());
    const int needed = WideCharToMultiByte(CP_ACP, 0, pal::W(_szWide), cch, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string narrow(static_cast<size_t>(needed), '\0');
    const int written = WideCharToMultiByte(CP_ACP, 0, pal::W(_szWide), cch, narrow.data(), needed, nullptr, nullptr);
    narrow.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return narrow;
}

// UTF-16LE bytes as text (an odd last byte is ignored).
std::u16string WideOf(const std::vector<BYTE>& _data) {
    std::u16string text(_data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(_data[2 * i] | (_data[2 * i + 1] << 8));
    return text;
}

// Table 5 from a REG_MULTI_SZ: the strings up to the first empty one.
int32_t AppendExemptUrls(const RegKey& _key, WebAccessControlList& _list) {
    DWORD dwType = 0;
    std::vector<BYTE> data;
    const LSTATUS status = _key.Read(kExemptValue, dwType, data);
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) return FromWin32(status);
    if (dwType != REG_MULTI_SZ) return kDataUnusable;
    const std::u16string all = WideOf(data);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(u'\0', start);
        if (end == std::u16string::npos) end = all.size();
        if (end == start) break;
        const std::string pattern = ToAnsi(all.substr(start, end - start));
        if (const int32_t hr =
                _list.AppendString(WebAccessControlList::kTableExemptUrls, pattern.data(), pattern.size());
            hr < 0) {
            return hr;
        }
        start = end + 1;
    }
    return 0;
}

int32_t AppendProfile(HKEY _hProfiles, const std::u16string& _szName, WebAccessControlList& _list) {
    RegKey profile;
    ULONGLONG ullId = 0;
    std::string policy;
    if (profile.Open(_hProfiles, _szName.c_str()) == ERROR_SUCCESS) {
        DWORD dwType = 0;
        std::vector<BYTE> data;
        if (profile.Read(lomatrix::kProfileIdValue, dwType, data) == ERROR_SUCCESS && dwType == REG_QWORD &&
            data.size() == 8) {
            for (int i = 7; i >= 0; --i) ullId = (ullId << 8) | data[static_cast<size_t>(i)];
        }
        if (profile.Read(lomatrix::kProfilePolicyValue, dwType, data) == ERROR_SUCCESS && dwType == REG_SZ) {
            std::u16string text = WideOf(data);
            text.resize(std::min(text.size(), text.find(u'\0')));
            policy = ToAnsi(text);
        }
    }
    const std::string name = ToAnsi(_szName);
    return _list.AppendProfile(name.data(), name.size(), ullId, policy.data(), policy.size());
}

// Table 2: one entry per subkey of "Profiles", or the default profile.
int32_t AppendProfiles(const RegKey& _key, WebAccessControlList& _list) {
    std::vector<std::u16string> names;
    RegKey profiles;
    if (_key.Get() && profiles.Open(_key.Get(), kProfilesKey) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD cch = 256;
            const LSTATUS status =
                RegEnumKeyExW(profiles.Get(), i, pal::W(name), &cch, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS) return FromWin32(status);
            names.emplace_back(name, cch);
        }
    }
    if (names.empty()) {
        static constexpr char kDefault[] = "Default";
        return _list.AppendProfile(kDefault, sizeof kDefault - 1, 0, "", 0);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (const int32_t hr = AppendProfile(profiles.Get(), name, _list); hr < 0) return hr;
    }
    return 0;
}

class Utility final : public IUtilityEx {
public:
    int32_t GetVersion(ULONG* _pulVersion, PVOID) override {
        if (!_pulVersion) return kInvalidArgument;
        *_pulVersion = 0x00010000;
        return 0;
    }
    int32_t QueryValue(const ULONG* _pulValueType, const ULONG* _pulValueSubType, const ULONG* _pulValueOption,
                       PVOID _pvOutput, const ULONG*, const ULONG*, PVOID) override {
        if (!_pulValueType || !_pulValueSubType || !_pulValueOption || !_pvOutput) return kInvalidArgument;
        if (*_pulValueType != SrvFrwk::Interface::kUtilityValueWebAccessControlList || *_pulValueSubType != 0 ||
            *_pulValueOption != 0) {
            return kInvalidArgument;
        }
        auto& list = *static_cast<WebAccessControlList*>(_pvOutput);
        RegKey key;
        const LSTATUS status = key.Open(HKEY_LOCAL_MACHINE, kSettingsKey);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromWin32(status);
        if (status == ERROR_SUCCESS) {
            if (const int32_t hr = AppendExemptUrls(key, list); hr < 0) return hr;
        }
        return AppendProfiles(key, list);
    }
    int32_t SetValue(const ULONG*, const ULONG*, PVOID, PVOID) override { return kNotImplemented; }
    int32_t DeleteValue(const ULONG*, const ULONG*, PVOID) override { return kNotImplemented; }
    int32_t QueryValueSize(const ULONG*, ULONG*, PVOID) override { return kNotImplemented; }
    int32_t Refresh(PVOID) override { return 0; }
    int32_t Subscribe(PVOID, PVOID) override { return kNotImplemented; }
    int32_t Unsubscribe(PVOID, PVOID) override { return kNotImplemented; }
    int32_t Initialize(const ULONG*, const ULONG*, PVOID) override { return 0; }
    int32_t Uninitialize(const ULONG*, const ULONG*, PVOID) override { return 0; }
};

}  // namespace

extern "C" {

VX_EXPORT int32_t SfUt_Initialize(ULONG, ULONG, PVOID) { return 0; }

VX_EXPORT int32_t SfUt_Uninitialize(ULONG, ULONG, PVOID) { return 0; }

VX_EXPORT int32_t SfUt_CreateUtility(IUtilityEx** _ppUtility, const GUID* _pUtilityId, ULONG, ULONG, PVOID) {
    if (!_ppUtility || !_pUtilityId) return kInvalidArgument;
    *_ppUtility = nullptr;
    if (*_pUtilityId != SrvFrwk::Interface::kWebAccessControlUtilityId) return kInvalidArgument;
    *_ppUtility = new (std::nothrow) Utility();
    return *_ppUtility ? 0 : kOutOfMemory;
}

VX_EXPORT int32_t SfUt_FreeUtility(IUtilityEx* _pUtility, const GUID*, ULONG, ULONG, PVOID) {
    // Only objects of this library come back here; null is nothing to free.
    delete static_cast<Utility*>(_pUtility);
    return 0;
}

}  // extern "C"
