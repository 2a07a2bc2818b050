// The URL patterns exempt from privacy data control: those the web access control list of the
// framework's utility library names (its table 5), and one wildcard pattern for the host of
// each exempt block page. Every query loads the utility library, asks it once and unloads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_UtilityInterfaces.h"

namespace SrvFrwk::Provider {

// Appends table 5 of the list to _vUrls, then "<block page host URL>*" once per table-2 entry
// for each exempt URL kind. Returns the list query's failure (and _vUrls is unchanged), else
// the last failure of the kinds' host lookups, else 0. Table 5 stays appended on any later
// failure.
int32_t QueryPrivacyDataControlList(std::vector<std::string>& _vUrls);

// Fills _cList through the utility library "Lomatrix.dll" of the installed folder (the module's
// own folder when none is configured). Returns 0, or the binding's or the query's failure.
int32_t QueryWebAccessControlList(Interface::WebAccessControlList& _cList);

// Appends the URL kinds whose block pages are exempt from privacy data control (7). Returns 0.
int32_t QueryArrayOfUrlTypeForPrivacyDataControl(std::vector<DWORD>& _vKinds);

// The scheme and host of the kind's URL as written, ending in "/" (port, path and query cut).
// Returns 0; GetRedirectUrl's failure; kDataUnusable when the URL has no usable host.
int32_t GetRedirectUrlHost(const DWORD& _dwKind, std::string& _aszHostUrl);

// GetRedirectUrlHost's cut of a URL it already has: 0, or kDataUnusable (the URL unchanged).
int32_t CutToHostUrl(std::string& _aszUrl);

}  // namespace SrvFrwk::Provider
