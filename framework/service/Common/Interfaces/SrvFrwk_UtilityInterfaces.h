// What the framework's utility library (Lomatrix.dll) and the module share: the four plain entry
// points, the utility object's interface IUtilityEx, and the web access control list that
// QueryValue fills for value type 16.
//
// The library and the module may be built with different compilers' runtimes, so nothing
// allocated on one side is ever freed on the other: the list is created, filled and released in
// the module, and the library only calls its virtual Append operations, which run the module's
// own code (the object's table is the module's). No exception crosses the boundary: the Append
// operations report failure by result code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace SrvFrwk::Interface {

// Value types of IUtilityEx::QueryValue.
enum : ULONG { kUtilityValueWebAccessControlList = 0x10 };

// The identifier under which the module asks for its utility object.
// {92CBB9DE-F3AF-4511-BAA0-5BEE3622E27D}
inline constexpr GUID kWebAccessControlUtilityId = {
    0x92CBB9DE, 0xF3AF, 0x4511, {0xBA, 0xA0, 0x5B, 0xEE, 0x36, 0x22, 0xE2, 0x7D}};

// Result codes on this boundary (the rest of the framework's codes are in framework/Common/Frwk_Results.h).
enum : int32_t {
    kUtilityNotImplemented = static_cast<int32_t>(0x80004001),
    kUtilityOutOfMemory = static_cast<int32_t>(0x80040207),
    kUtilityInvalidArgument = static_cast<int32_t>(0x80040204),
};

// Table 2: one entry per configured profile.
struct WebAccessControlProfile {
    std::string szName;
    ULONGLONG ullId = 0;
    std::string szPolicy;
};

// Table 3: a numbered rule with its text and the profile it applies to.
struct WebAccessControlRule {
    DWORD dwNumber = 0;
    std::string szText;
    WebAccessControlProfile profile;
};

// The web access control list: five tables. Tables 1 and 4 hold narrow strings whose meaning is
// the library's; table 5 holds the URL patterns exempt from privacy data control.
class WebAccessControlList {
public:
    enum : DWORD { kTableStrings1 = 1, kTableStrings4 = 4, kTableExemptUrls = 5 };

    WebAccessControlList() = default;
    virtual ~WebAccessControlList() = default;
    WebAccessControlList(const WebAccessControlList&) = delete;
    WebAccessControlList& operator=(const WebAccessControlList&) = delete;

    // Appends _cch bytes of _psz to table 1, 4 or 5. Returns 0, kUtilityInvalidArgument for
    // another table or a null text with a length, kUtilityOutOfMemory.
    virtual int32_t AppendString(DWORD _dwTable, const char* _psz, size_t _cch) noexcept {
        std::vector<std::string>* table = Strings(_dwTable);
        if (!table || (!_psz && _cch)) return kUtilityInvalidArgument;
        return Guard([&] { table->emplace_back(_psz ? std::string(_psz, _cch) : std::string()); });
    }
    // Appends a table-2 entry.
    virtual int32_t AppendProfile(const char* _pszName, size_t _cchName, ULONGLONG _ullId, const char* _pszPolicy,
                                  size_t _cchPolicy) noexcept {
        if ((!_pszName && _cchName) || (!_pszPolicy && _cchPolicy)) return kUtilityInvalidArgument;
        return Guard([&] { m_vProfiles.push_back(MakeProfile(_pszName, _cchName, _ullId, _pszPolicy, _cchPolicy)); });
    }
    // Appends a table-3 entry.
    virtual int32_t AppendRule(DWORD _dwNumber, const char* _pszText, size_t _cchText, const char* _pszName,
                               size_t _cchName, ULONGLONG _ullId, const char* _pszPolicy, size_t _cchPolicy) noexcept {
        if ((!_pszText && _cchText) || (!_pszName && _cchName) || (!_pszPolicy && _cchPolicy)) {
            return kUtilityInvalidArgument;
        }
        return Guard([&] {
            m_vRules.push_back(
                {_dwNumber, Text(_pszText, _cchText), MakeProfile(_pszName, _cchName, _ullId, _pszPolicy, _cchPolicy)});
        });
    }

    const std::vector<std::string>& Table1() const { return m_vTable1; }
    const std::vector<WebAccessControlProfile>& Profiles() const { return m_vProfiles; }
    const std::vector<WebAccessControlRule>& Rules() const { return m_vRules; }
    const std::vector<std::string>& Table4() const { return m_vTable4; }
    const std::vector<std::string>& ExemptUrls() const { return m_vExemptUrls; }

private:
    std::vector<std::string>* Strings(DWORD _dwTable) {
        switch (_dwTable) {
            case kTableStrings1: return &m_vTable1;
            case kTableStrings4: return &m_vTable4;
            case kTableExemptUrls: return &m_vExemptUrls;
            default: return nullptr;
        }
    }
    static std::string Text(const char* _psz, size_t _cch) { return _psz ? std::string(_psz, _cch) : std::string(); }
    static WebAccessControlProfile MakeProfile(const char* _pszName, size_t _cchName, ULONGLONG _ullId,
                                               const char* _pszPolicy, size_t _cchPolicy) {
        return {Text(_pszName, _cchName), _ullId, Text(_pszPolicy, _cchPolicy)};
    }
    template <class Append>
    static int32_t Guard(Append _append) noexcept {
        try {
            _append();
            return 0;
        } catch (...) {  // std::bad_alloc or std::length_error: nothing was appended
            return kUtilityOutOfMemory;
        }
    }

    std::vector<std::string> m_vTable1;
    std::vector<WebAccessControlProfile> m_vProfiles;
    std::vector<WebAccessControlRule> m_vRules;
    std::vector<std::string> m_vTable4;
    std::vector<std::string> m_vExemptUrls;
};

// The utility object. Slot order is fixed (the module calls through the table): QueryValue is
// second, Initialize and Uninitialize follow six operations the module does not call. Every
// operation returns a result code, negative on failure, and throws nothing.
class IUtilityEx {
public:
    virtual int32_t GetVersion(ULONG* _pulVersion, PVOID _pvReserved) = 0;
    // Fills _pvOutput, whose kind _pulValueType selects (16: a WebAccessControlList).
    virtual int32_t QueryValue(const ULONG* _pulValueType, const ULONG* _pulValueSubType, const ULONG* _pulValueOption,
                               PVOID _pvOutput, const ULONG* _pulParam5, const ULONG* _pulParam6,
                               PVOID _pvReserved) = 0;
    virtual int32_t SetValue(const ULONG* _pulValueType, const ULONG* _pulValueSubType, PVOID _pvInput,
                             PVOID _pvReserved) = 0;
    virtual int32_t DeleteValue(const ULONG* _pulValueType, const ULONG* _pulValueSubType, PVOID _pvReserved) = 0;
    virtual int32_t QueryValueSize(const ULONG* _pulValueType, ULONG* _pulSize, PVOID _pvReserved) = 0;
    virtual int32_t Refresh(PVOID _pvReserved) = 0;
    virtual int32_t Subscribe(PVOID _pvSink, PVOID _pvReserved) = 0;
    virtual int32_t Unsubscribe(PVOID _pvSink, PVOID _pvReserved) = 0;
    virtual int32_t Initialize(const ULONG* _pulParam1, const ULONG* _pulParam2, PVOID _pvReserved) = 0;
    virtual int32_t Uninitialize(const ULONG* _pulParam1, const ULONG* _pulParam2, PVOID _pvReserved) = 0;
    virtual ~IUtilityEx() = default;
};

// The library's entry points. "First" and "second" are passed through every call.
using SfUtInitializeFn = int32_t (*)(ULONG _ulFirst, ULONG _ulSecond, PVOID _pvReserved);
using SfUtUninitializeFn = int32_t (*)(ULONG _ulFirst, ULONG _ulSecond, PVOID _pvReserved);
using SfUtCreateUtilityFn = int32_t (*)(IUtilityEx** _ppUtility, const GUID* _pUtilityId, ULONG _ulFirst,
                                        ULONG _ulSecond, PVOID _pvReserved);
using SfUtFreeUtilityFn = int32_t (*)(IUtilityEx* _pUtility, const GUID* _pUtilityId, ULONG _ulFirst, ULONG _ulSecond,
                                      PVOID _pvReserved);

}  // namespace SrvFrwk::Interface
