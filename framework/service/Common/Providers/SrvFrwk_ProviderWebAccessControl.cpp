/*
 * Builds the list of URL patterns exempt from privacy data control. A Utility::Provider loads the
 * utility library from the installed folder and reads its web access control list. The list's
 * exempt URLs are appended first, then one host wildcard pattern per profile for each exempt URL
 * kind. QueryPrivacyDataControlList drives this path, calling QueryWebAccessControlList,
 * QueryArrayOfUrlTypeForPrivacyDataControl and GetRedirectUrlHost, which reads a stored redirect
 * URL and trims it with CutToHostUrl. Each library query initializes the provider, asks once and
 * uninitializes it, so no state is kept between calls.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderWebAccessControl.h"

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/Common/Utilities/SrvFrwk_UtilityProvider.h"

namespace SrvFrwk::Provider {

namespace {
constexpr char16_t kUtilityLibraryFile[] = u"Lomatrix.dll";
// Passed by address as the zero arguments of the provider's Initialize and Uninitialize calls.
constexpr ULONG kZero = 0;
}  // namespace

int32_t QueryPrivacyDataControlList(std::vector<std::string>& _vUrls) {
    VXLOG_SCOPE(u"QueryPrivacyDataControlList()");
    Interface::WebAccessControlList cList;
    int32_t hr = QueryWebAccessControlList(cList);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** QueryPrivacyDataControlList() - Provider::QueryWebAccessControlList() failed. [0x%08x]", hr);
        return hr;
    }
    // Appended at once, after any entries the caller already had, so the exempt URLs stay in
    // _vUrls whatever happens to the kind lookups below.
    _vUrls.insert(_vUrls.end(), cList.ExemptUrls().begin(), cList.ExemptUrls().end());

    std::vector<DWORD> vKinds;
    // A failure here is only logged. hr keeps it and returns it, unless a later host lookup fails
    // and overwrites it.
    hr = QueryArrayOfUrlTypeForPrivacyDataControl(vKinds);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** QueryPrivacyDataControlList() - Provider::QueryArrayOfUrlTypeForPrivacyDataControl() failed. "
              u"[0x%08x]",
              hr);
    }
    // With no kinds, hr is returned as it stands: success, or the kind query's failure.
    if (vKinds.empty()) {
        VXLOG(VxCommon::kLogDetail, u"*** QueryPrivacyDataControlList() - ArrayOfUrlType was empty.");
        return hr;
    }
    const size_t profiles = cList.Profiles().size();
    for (const DWORD dwKind : vKinds) {
        std::string hostUrl;
        const int32_t hrHost = GetRedirectUrlHost(dwKind, hostUrl);
        if (Result::Failed(hrHost)) {
            VXLOG(VxCommon::kLogError,
                  u"*** QueryPrivacyDataControlList() - Provider::GetRedirectUrlHost() failed. [0x%08x]", hrHost);
            // A failing kind is logged and skipped while the other kinds still contribute; the
            // last such failure is what the function returns.
            hr = hrHost;
            continue;
        }
        if (hostUrl.empty()) continue;
        if (hostUrl.back() != '*') hostUrl += '*';
        _vUrls.insert(_vUrls.end(), profiles, hostUrl);
    }
    return hr;
}

int32_t QueryWebAccessControlList(Interface::WebAccessControlList& _cList) {
    VXLOG_SCOPE(u"QueryWebAccessControlList()");
    // Never by bare name: an absolute folder, ours when none is configured.
    const std::u16string folder = Frwk::Utility::GetLibraryFolder(Frwk::Utility::GetInstalledFolder());
    const std::u16string path = folder.empty() ? std::u16string() : folder + kUtilityLibraryFile;

    // Local provider: the library is loaded and released within this one call.
    Utility::Provider cUtilityProvider;
    int32_t hr = cUtilityProvider.Initialize(path, &Interface::kWebAccessControlUtilityId, &kZero, &kZero, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError, u"*** QueryWebAccessControlList() - cUtilityProvider.Initialize() failed. [0x%08x]",
              hr);
        return hr;
    }
    hr = cUtilityProvider.QueryValue(Interface::kUtilityValueWebAccessControlList, 0, 0, &_cList, 0, 0, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError, u"*** QueryWebAccessControlList() - cUtilityProvider.QueryValue() failed. [0x%08x]",
              hr);
        // Uninitialize still runs on a query failure so the library is released, but its result is
        // dropped so the query's failure is what returns.
        cUtilityProvider.Uninitialize(&kZero, &kZero, nullptr);
        return hr;
    }
    // On success the function returns Uninitialize's result, so a failure to release surfaces even
    // though _cList was filled.
    hr = cUtilityProvider.Uninitialize(&kZero, &kZero, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** QueryWebAccessControlList() - cUtilityProvider.Uninitialize() failed. [0x%08x]", hr);
    }
    return hr;
}

int32_t QueryArrayOfUrlTypeForPrivacyDataControl(std::vector<DWORD>& _vKinds) {
    // Appends rather than replaces: a vector holding 3 becomes {3, 7}.
    _vKinds.push_back(Frwk::Utility::kUrlPrivacyDataBlockPage);
    return Result::kSuccess;
}

int32_t GetRedirectUrlHost(const DWORD& _dwKind, std::string& _aszHostUrl) {
    VXLOG_SCOPE(u"GetRedirectUrlHost()");
    // Cleared first so every failure path leaves _aszHostUrl empty rather than stale.
    _aszHostUrl.clear();
    std::string url;
    const int32_t hr = GetRedirectUrl(_dwKind, &url);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError, u"*** GetRedirectUrlHost() - SrvFrwk::Provider::GetRedirectUrl() failed. [0x%08x]",
              hr);
        return hr;
    }
    const int32_t hrHost = CutToHostUrl(url);
    if (Result::Failed(hrHost)) return hrHost;
    // url is moved out only after the cut succeeds, so a refused URL never reaches the caller.
    _aszHostUrl = std::move(url);
    return hr;
}

int32_t CutToHostUrl(std::string& _aszUrl) {
    UrlString cUrlString;
    // The parse is judged by its scheme and host below. A text such as 'block.example/p' has no
    // accepted scheme and is refused with kDataUnusable.
    cUrlString.Parse(_aszUrl.c_str());
    if (cUrlString.Scheme() != kUrlSchemeHttp && cUrlString.Scheme() != kUrlSchemeHttps &&
        cUrlString.Scheme() != kUrlSchemeDns) {
        VXLOG(VxCommon::kLogError, u"*** GetRedirectUrlHost() - aszRedirectUrlHost was not supported.");
        return Result::kDataUnusable;
    }
    if (cUrlString.Host().empty()) {
        VXLOG(VxCommon::kLogError, u"*** GetRedirectUrlHost() - cUrlString.Host() was empty.");
        return Result::kDataUnusable;
    }
    const size_t at = _aszUrl.find(cUrlString.Host());
    if (at == std::string::npos) {
        VXLOG(VxCommon::kLogError, u"*** GetRedirectUrlHost() - cUrlString.Host() was not found.");
        return Result::kDataUnusable;
    }
    _aszUrl.resize(at + cUrlString.Host().size());
    if (_aszUrl.back() != '/') _aszUrl += '/';
    return Result::kSuccess;
}

}  // namespace SrvFrwk::Provider
