/*
 * Maps each URL kind to a registry key and value name, and reads or writes the URL there,
 * enciphered with the Rijndael cipher in CBC mode under the key type given at construction.
 * QueryUrl and StoreUrl both look the kind up through _QueryUrlPath, so they read and write the
 * same value, and the value name's UTF-16LE bytes serve as the chaining vector in both directions.
 * _DecryptQuery reads, deciphers, trims at the first zero character and checks that the text looks
 * like an http or https URL before handing it out.
 */
#include "framework/Common/Frwk_UtilityUrl.h"

#include <string_view>
#include <vector>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_Registry.h"
#include "framework/Common/Frwk_CipherConverter.h"
#include "framework/Common/Frwk_StringUtility.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_Results.h"

namespace Frwk::Utility {

namespace {

// One row of the kind table: the kind number, the key below HKEY_LOCAL_MACHINE and the value name.
struct UrlPath {
    DWORD dwKind;
    const char16_t* pszKeyPath;
    const char16_t* pszValueName;
};

// Searched linearly; kinds not listed, such as 1 to 4, are unknown and fail with kUnknownUrlKind.
constexpr UrlPath kUrlPaths[] = {
    {kUrlManageConsole, kConsoleKeyPath, u"ManageConsole"},
    {kUrlForgetAccount, kConsoleKeyPath, u"ForgetAccount"},
    {kUrlForgetPassword, kConsoleKeyPath, u"ForgetPassword"},
    {kUrlPrivacyDataBlockPage, kEnforceProviderCommonKeyPath, u"{7265A1A0-1A07-4f5b-BC68-73D569CF37A8}"},
    {8, kEnforceProviderCommonKeyPath, u"{C0DF1DF6-2A54-4410-879E-B6EE8F09208A}"},
    {9, kEnforceProviderCommonKeyPath, u"{83F9B040-BAAD-4c0b-9E38-97F3F40AB697}"},
    {10, kEnforceProviderCommonKeyPath, u"{F94D0A77-1FA5-480c-8851-CE49A316E3E5}"},
    {11, kEnforceProviderCommonKeyPath, u"{9AF31F90-20FC-44a1-B52B-52A7E1304D32}"},
    {12, kEnforceProviderCommonKeyPath, u"{E167CDC5-2431-4cc3-9F9A-742EEDBD2570}"},
    {13, kEnforceProviderCommonKeyPath, u"{8AB9BCBE-B0C9-488f-8DBA-D23CC9A29DB6}"},
};

// Mode argument passed to both EncryptData and DecryptData; the two must match or the stored text
// will not come back.
constexpr DWORD kCbcMode = 1;

// The chaining vector of a stored URL: its value name's UTF-16LE bytes, without terminator.
std::vector<BYTE> ValueNameVector(const std::u16string& _szValueName) {
    // Low byte first, then high: "ManageConsole" gives a 26-byte vector.
    std::vector<BYTE> vector;
    vector.reserve(_szValueName.size() * 2);
    for (char16_t c : _szValueName) {
        vector.push_back(static_cast<BYTE>(c & 0xFF));
        vector.push_back(static_cast<BYTE>(c >> 8));
    }
    return vector;
}

// True for a deciphered text that can stand in a Location header: "http://" or "https://" with
// a host, every character printable (no blank, control, lone surrogate or non-character). Text
// deciphered with another key than it was enciphered with fails here, not in the browser.
bool IsUsableUrl(const std::u16string& _szUrl) {
    const auto startsWith = [&](std::u16string_view _szScheme) {
        // The URL must be longer than the scheme, and the scheme is compared with upper-case ASCII
        // letters folded to lower case.
        if (_szUrl.size() <= _szScheme.size()) return false;
        for (size_t i = 0; i < _szScheme.size(); ++i) {
            char16_t c = _szUrl[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != _szScheme[i]) return false;
        }
        return std::u16string_view(u"/?#").find(_szUrl[_szScheme.size()]) == std::u16string_view::npos;
    };
    if (!startsWith(u"http://") && !startsWith(u"https://")) return false;
    for (size_t i = 0; i < _szUrl.size(); ++i) {
        const char16_t c = _szUrl[i];
        // Rejects blank and C0 controls, DEL through U+00A0, the replacement character and the two
        // non-characters at the top of the plane.
        if (c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xFFFD || c == 0xFFFE || c == 0xFFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate needs its low one
            if (i + 1 == _szUrl.size() || _szUrl[i + 1] < 0xDC00 || _szUrl[i + 1] > 0xDFFF) return false;
            // Skips the low half that was just checked.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool UtilityUrl::_QueryUrlPath(DWORD _dwKind, std::u16string* _pszKeyPath, std::u16string* _pszValueName,
                               std::u16string* _pszDefaultUrl) {
    // Outputs are cleared first, so an unknown kind leaves all three empty.
    _pszKeyPath->clear();
    _pszValueName->clear();
    _pszDefaultUrl->clear();  // no kind has a default URL
    for (const UrlPath& path : kUrlPaths) {
        // The first matching row wins.
        if (path.dwKind != _dwKind) continue;
        *_pszKeyPath = path.pszKeyPath;
        *_pszValueName = path.pszValueName;
        return true;
    }
    return false;
}

int32_t UtilityUrl::QueryUrl(DWORD _dwKind, std::u16string* _pszUrl) {
    VXLOG_SCOPE(u"UtilityUrl::QueryUrl()");
    // Cleared up front so that an unknown kind hands back an empty URL.
    _pszUrl->clear();
    std::u16string keyPath, valueName, defaultUrl;
    if (!_QueryUrlPath(_dwKind, &keyPath, &valueName, &defaultUrl)) {
        VXLOG(VxCommon::kLogError, u"*** UtilityUrl::QueryUrl() - this->_QueryUrlPath() failed. [%d].", _dwKind);
        return SrvFrwk::Result::kUnknownUrlKind;
    }
    // defaultUrl is always empty here, since _QueryUrlPath sets none.
    const int32_t hr = _DecryptQuery(keyPath, valueName, _pszUrl, defaultUrl);
    if (SrvFrwk::Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError, u"*** UtilityUrl::QueryUrl() - this->_DecryptQuery() failed. [0x%08x].", hr);
    }
    return hr;
}

int32_t UtilityUrl::StoreUrl(DWORD _dwKind, const std::u16string& _szUrl) {
    std::u16string keyPath, valueName, defaultUrl;
    if (!_QueryUrlPath(_dwKind, &keyPath, &valueName, &defaultUrl)) return SrvFrwk::Result::kUnknownUrlKind;
    // A line break is refused before anything is enciphered or written, so no stored URL can later
    // split a Location header.
    if (HasLineBreak(_szUrl)) return SrvFrwk::Result::kInvalidArgument;
    std::vector<BYTE> plain;
    plain.reserve(_szUrl.size() * 2);
    // Same byte order as ValueNameVector: each code unit low byte, then high byte.
    for (char16_t c : _szUrl) {
        plain.push_back(static_cast<BYTE>(c & 0xFF));
        plain.push_back(static_cast<BYTE>(c >> 8));
    }
    VxCommon::ByteArray cCipher;
    // An empty URL is not enciphered: an empty value is written, which QueryUrl later returns as
    // an empty URL with success.
    if (!plain.empty()) {
        const std::vector<BYTE> vector = ValueNameVector(valueName);
        DWORD dwError = ERROR_SUCCESS;
        if (!Frwk::Cryptograph::EncryptData(cCipher, plain.data(), plain.size(), m_dwKeyType,
                                            Frwk::Cryptograph::kCipherTypeRijndael, kCbcMode, vector.data(),
                                            vector.size(), &dwError)) {
            return SrvFrwk::Result::kDataUnusable;
        }
    }
    try {
        VxCommon::Storage::Registry cRegistry;
        cRegistry.Create(
            VxCommon::Storage::Key(VxCommon::Storage::kStorageRegistry, HKEY_LOCAL_MACHINE, keyPath.c_str()), nullptr);
        cRegistry.SetValue(valueName, cCipher);
        cRegistry.Close(true);
    } catch (const VxCommon::Exception::Base& e) {
        // Exception codes are Win32 numbers; FromWin32 turns a code such as 5 into 0x80070005.
        return SrvFrwk::Result::FromWin32(e.GetCode());
    }
    return SrvFrwk::Result::kSuccess;
}

int32_t UtilityUrl::_DecryptQuery(const std::u16string& _szKeyPath, const std::u16string& _szValueName,
                                  std::u16string* _pszUrl, const std::u16string& _szDefaultUrl) {
    *_pszUrl = _szDefaultUrl;
    // Stays kUrlException unless the try block finishes; each early return below leaves *_pszUrl
    // at the default.
    int32_t hr = SrvFrwk::Result::kUrlException;
    try {
        VxCommon::ByteArray cStored;
        DWORD dwError = ERROR_SUCCESS;
        if (!VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, _szKeyPath, _szValueName, cStored,
                                                VxCommon::Storage::kViewDefault, &dwError)) {
            // A missing value is logged only as a trace and gets its own code, distinct from other
            // read failures.
            if (dwError == ERROR_FILE_NOT_FOUND) {
                VXLOG(VxCommon::kLogTrace, u"*** UtilityUrl::_DecryptQuery() - Registry entry(%s) not found.",
                      _szValueName);
                return SrvFrwk::Result::kRegistryValueMissing;
            }
            VXLOG(VxCommon::kLogError,
                  u"*** UtilityUrl::_DecryptQuery() - VxCommon::Storage::Reg::QueryValue(%s) failed. [0x%08x].",
                  _szValueName, dwError);
            return SrvFrwk::Result::kInternalFailure;
        }
        std::u16string url;
        // A zero-length stored value skips deciphering and passes through as an empty URL.
        if (cStored.GetSizeOfArray() != 0) {
            VxCommon::ByteArray cPlain;
            DWORD dwCipherError = ERROR_SUCCESS;
            // The same vector StoreUrl enciphered with; another value name or key type yields
            // garbled text.
            const std::vector<BYTE> vector = ValueNameVector(_szValueName);
            if (!Frwk::Cryptograph::DecryptData(cPlain, cStored.GetData(), cStored.GetSizeOfArray(), m_dwKeyType,
                                                Frwk::Cryptograph::kCipherTypeRijndael, kCbcMode, vector.data(),
                                                vector.size(), &dwCipherError)) {
                VXLOG(VxCommon::kLogError,
                      u"*** UtilityUrl::_DecryptQuery() - Frwk::Cryptograph::DecryptData() failed. [0x%08x]",
                      dwCipherError);
                return SrvFrwk::Result::kDataUnusable;
            }
            // Bytes become code units two by two; an odd trailing byte is dropped.
            url = ByteArrayToWString(cPlain);
            // The text ends at its first zero character; padding after it is not part of the URL.
            const size_t zero = url.find(u'\0');
            if (zero != std::u16string::npos) url.resize(zero);
        }
        // A text that is no URL (deciphered with another key, or written so) is as unreadable as
        // one that does not decipher: a redirect to it would send the browser nowhere, and a line
        // break in it would split the header it is put into.
        if (!url.empty() && !IsUsableUrl(url)) {
            // The text is discarded here and the output keeps the default, so callers never see a
            // garbled URL.
            VXLOG(VxCommon::kLogError,
                  u"*** UtilityUrl::_DecryptQuery() - Frwk::Cryptograph::DecryptData() failed. [0x%08x]",
                  DWORD{ERROR_INVALID_DATA});
            return SrvFrwk::Result::kDataUnusable;
        }
        *_pszUrl = std::move(url);
        // Success only after the output holds a checked URL or an empty one.
        hr = SrvFrwk::Result::kSuccess;
    } catch (const VxCommon::Exception::SourceBase& e) {
        VXLOG(VxCommon::kLogError,
              u"*** UtilityUrl::_DecryptQuery() - SrvFrwk::Exception::Base was caused, [0x%08x],[0x%08x] at %s(%ld).",
              e.GetCode(), DWORD{0}, e.GetFile(), e.GetLine());
        // The exception carries a Win32 number; as a result it must read as a failure.
        hr = SrvFrwk::Result::FromWin32(e.GetCode());
    } catch (...) {
        VXLOG(VxCommon::kLogError, u"*** UtilityUrl::_DecryptQuery() - Unknown exception was caused.");
        // Exceptions not derived from the library's SourceBase map to the generic kUrlException;
        // the output stays at the default.
        hr = SrvFrwk::Result::kUrlException;
    }
    return hr;
}

}  // namespace Frwk::Utility
