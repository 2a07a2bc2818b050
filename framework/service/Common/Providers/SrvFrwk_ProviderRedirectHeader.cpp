#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_Registry.h"
#include "framework/Common/Frwk_StringUtility.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

namespace SrvFrwk::Provider {

namespace {

constexpr DWORD kRedirectUrlKeyType = 6;
constexpr char16_t kDefaultLocale[] = u"EN-US";
constexpr char kLocaleParameter[] = "Locale=";

// The locale for "Locale=": the stored value upper-cased, or the default (then *_pbFailed is
// set, after the failure line).
std::string QueryLocale(bool* _pbFailed) {
    DWORD dwError = ERROR_SUCCESS;
    std::u16string locale = VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath,
                                                               Frwk::Utility::kLocaleValue, kDefaultLocale,
                                                               VxCommon::Storage::kViewDefault, &dwError);
    if (dwError == ERROR_SUCCESS && Frwk::Utility::HasLineBreak(locale)) {
        // A line break would end up in the header: treat the value as unreadable.
        dwError = ERROR_INVALID_DATA;
        locale = kDefaultLocale;
    }
    if (dwError != ERROR_SUCCESS) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::GetRedirectUrl() - VxCommon::Storage::Reg::QueryValue() failed. [0x%08x]",
              dwError);
        if (_pbFailed) *_pbFailed = true;
    }
    return Frwk::Utility::WStringToAString(Frwk::Utility::ToUpperW(locale));
}

// The header in the log: its URL without the query, which may carry rule names.
void DumpHeader(const std::string& _aszHeader) {
    const std::string loggable = WithoutQuery(_aszHeader);
    VXLOG_DUMP(VxCommon::kLogError, loggable.data(), loggable.size());
}

int32_t AvailableSize(const std::string* _paszUrl, size_t maxSize, size_t* _pAvailable) {
    const size_t staticSize = kStaticRedirectHeaderSize + (_paszUrl ? _paszUrl->size() : 0);
    if (staticSize > maxSize) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::GetAvailableRidirectHeaderSize() - Header size wa invalid. StaticHeaderSize: "
              u"[0x%08x], MaxHeaderSize: [0x%08x]",
              staticSize, maxSize);
        return Result::kDataUnusable;
    }
    if (_pAvailable) *_pAvailable = maxSize - staticSize;
    return Result::kSuccess;
}

// The header for _aszUrl; _fnMax gives the limit once the header is built.
template <class MaxSize>
int32_t BuildHeader(const std::string& _aszUrl, VxCommon::ByteArray& _cByteArray, MaxSize&& _fnMax) {
    if (_cByteArray.GetData()) _cByteArray.Destroy();
    _cByteArray = VxCommon::ByteArray();

    if (Frwk::Utility::HasLineBreak(_aszUrl)) {
        VXLOG(VxCommon::kLogError, u"*** SrvFrwk::Provider::CreateRedirectHeader() - The URL holds a line break.");
        return Result::kInvalidArgument;
    }
    std::string header;
    header.reserve(kStaticRedirectHeaderSize + _aszUrl.size());
    header += "HTTP/1.1 301 Moved Permanently\r\n";
    header += "Location: ";
    header += _aszUrl;
    header += "\r\n";
    header += "Connection: close\r\n";
    header += "Content-Length: 0\r\n";
    header += "\r\n";

    const DWORD dwMax = _fnMax();
    if (dwMax < header.size()) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::CreateRedirectHeader() - Header size exceeded 0x%08x bytes.", dwMax);
        DumpHeader(header);
        return Result::kInvalidArgument;
    }
    DWORD dwError = ERROR_SUCCESS;
    if (!_cByteArray.Create(header.size(), &dwError)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::CreateRedirectHeader() - _cByteArray.Create(0x%08x) failed. [0x%08x]",
              header.size(), dwError);
        return Result::FromWin32(dwError);
    }
    if (!_cByteArray.SetData(reinterpret_cast<const BYTE*>(header.data()), header.size(), &dwError)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::CreateRedirectHeader() - _cByteArray.SetData() failed. [0x%08x]", dwError);
        DumpHeader(header);
        _cByteArray.Destroy();
        return Result::FromWin32(dwError);
    }
    return Result::kSuccess;
}

}  // namespace

int32_t GetRedirectUrl(const DWORD& _dwKind, std::string* _paszUrl, bool* _pbFailureLogged) {
    VXLOG_SCOPE(u"SrvFrwk::Provider::GetRedirectUrl()");
    _paszUrl->clear();
    Frwk::Utility::UtilityUrl cUrlUtility(kRedirectUrlKeyType);
    std::u16string url;
    const int32_t hr = cUrlUtility.QueryUrl(_dwKind, &url);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::GetRedirectUrl() - cUrlUtility.QueryUrl(0x%08x) failed. [0x%08x]", _dwKind, hr);
        return hr;
    }
    *_paszUrl = Frwk::Utility::WStringToAString(url);

    UrlParameterContainer parameters;
    parameters.emplace(kLocaleParameter, QueryLocale(_pbFailureLogged));
    SetUrlParameterContainer(parameters, _paszUrl);
    return Result::kSuccess;
}

void SetUrlParameterContainer(const UrlParameterContainer& _mapParameters, std::string* _paszUrl) {
    if (!_paszUrl || _paszUrl->empty()) return;
    for (const auto& [key, value] : _mapParameters) SetUrlParameter(_paszUrl, key, value);
}

void SetUrlParameter(std::string* _paszUrl, const std::string& _aszKey, const std::string& _aszValue) {
    if (!_paszUrl || _paszUrl->empty() || _aszKey.empty()) return;
    if (Frwk::Utility::HasLineBreak(_aszValue)) {
        VXLOG(VxCommon::kLogError, u"*** SrvFrwk::Provider::SetUrlParameter() - The value of %s holds a line break.",
              _aszKey);
        return;
    }
    std::string& url = *_paszUrl;
    size_t pos = url.find(_aszKey);
    while (pos != std::string::npos) {
        size_t end = pos + _aszKey.size();
        if (end == url.size() || url[end] == '&') {
            url.insert(end, _aszValue);
            // Go on after the value: a value that holds the key must not be filled again (and
            // again, without end).
            end += _aszValue.size();
        }
        pos = url.find(_aszKey, end);
    }
}

DWORD GetMaxRedirectHeaderSize(bool* _pbFailureLogged) {
    DWORD dwError = ERROR_SUCCESS;
    const DWORD dwMax = VxCommon::Storage::Reg::QueryValue(
        HKEY_LOCAL_MACHINE, Frwk::Utility::kEnforceProviderCommonKeyPath, kMaxRedirectHeaderSizeValue,
        kDefaultMaxRedirectHeaderSize, VxCommon::Storage::kViewDefault, &dwError);
    if (dwError != ERROR_SUCCESS && dwError != ERROR_FILE_NOT_FOUND) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Provider::CreateRedirectHeader() - VxCommon::Storage::Reg::QueryValue() failed. [0x%08x]",
              dwError);
        if (_pbFailureLogged) *_pbFailureLogged = true;
    }
    VXLOG(VxCommon::kLogDetail, u"SrvFrwk::Provider::GetMaxRedirectHeaderSize() - Max header size (bytes). [0x%08x]",
          dwMax);
    return dwMax;
}

int32_t GetAvailableRidirectHeaderSize(const std::string* _paszUrl, size_t* _pAvailable) {
    VXLOG_SCOPE(u"SrvFrwk::Provider::GetAvailableRidirectHeaderSize()");
    return AvailableSize(_paszUrl, GetMaxRedirectHeaderSize(), _pAvailable);
}

int32_t GetAvailableRidirectHeaderSize(const std::string* _paszUrl, DWORD _dwMax, size_t* _pAvailable) {
    VXLOG_SCOPE(u"SrvFrwk::Provider::GetAvailableRidirectHeaderSize()");
    return AvailableSize(_paszUrl, _dwMax, _pAvailable);
}

int32_t CreateRedirectHeader(const std::string& _aszUrl, VxCommon::ByteArray& _cByteArray) {
    VXLOG_SCOPE(u"SrvFrwk::Provider::CreateRedirectHeader()");
    return BuildHeader(_aszUrl, _cByteArray, [] { return GetMaxRedirectHeaderSize(); });
}

int32_t CreateRedirectHeader(const std::string& _aszUrl, DWORD _dwMax, VxCommon::ByteArray& _cByteArray) {
    VXLOG_SCOPE(u"SrvFrwk::Provider::CreateRedirectHeader()");
    return BuildHeader(_aszUrl, _cByteArray, [_dwMax] { return _dwMax; });
}

}  // namespace SrvFrwk::Provider
