// Extraction of the scan data from intercepted messages, and the text helpers of the engine
// that need no configuration generation. The debug log gets lengths, never the content.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/wide.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

using namespace SrvFrwk;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

namespace {

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

bool EqualsNoCase(const std::string& _a, const char* _b) {
    const size_t length = std::strlen(_b);
    if (_a.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(_a[i]);
        const auto y = static_cast<unsigned char>(_b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

void Replace(std::string& _aszText, char _from, char _to) {
    for (char& c : _aszText)
        if (c == _from) c = _to;
}

// The values of a query, one per line: names, "=" and "&" go; "+" is a space. A query without
// "=" and "&" is one text whose "+" separate lines.
std::string QueryValues(const std::string& _aszQuery) {
    if (_aszQuery.find_first_of("=&") == std::string::npos) {
        std::string aszText = _aszQuery;
        Replace(aszText, '+', '\n');
        return aszText;
    }
    std::string aszText;
    auto append = [&aszText](std::string_view value) {
        if (!aszText.empty()) aszText += '\n';
        aszText.append(value);
    };
    const std::string_view query(_aszQuery);
    size_t pos = 0;
    while (pos < query.size()) {
        const size_t found = query.find_first_of("=&", pos);
        if (found == std::string_view::npos) {
            append(query.substr(pos));
            break;
        }
        if (found == pos) {
            ++pos;
            continue;
        }
        if (query[found] == '&') append(query.substr(pos, found - pos));  // else a name: skipped
        pos = found + 1;
    }
    Replace(aszText, '+', ' ');
    return aszText;
}

void SetScanData(std::vector<uint8_t>& _vScanData, const std::string& _aszText) {
    _vScanData.assign(_aszText.begin(), _aszText.end());
}

}  // namespace

int32_t CPrivacyDataProtection::ExtractScanDataHTTP(DataTypes::HttpScanData* pHttpScanData,
                                                    std::vector<uint8_t>& _vScanData) {
    try {
        _vScanData.clear();
        if (!pHttpScanData) {
            VXLOG(kLogError, u"*** _cScanData was invalid.");
            return Result::kInvalidArgument;
        }
        Provider::HttpDataHandler cHandler(pHttpScanData);
        const std::string aszRequestLine = cHandler.GetRequestLine();
        std::string aszMethod, aszUri, aszVersion;
        const bool bParsed =
            Provider::HttpParseUtil::ParseRequestLine(aszRequestLine, &aszMethod, &aszUri, &aszVersion);
        if (bParsed && aszVersion.size() > 5) {
            DWORD dwMajor = 0, dwMinor = 0;
            Provider::HttpParseUtil::ParseVersion(aszVersion, &dwMajor, &dwMinor);  // numbers not used
        }
        const std::string aszLogLine = Provider::WithoutQuery(aszRequestLine);
        VXLOG(kLogDetail, u"*** REQUEST LINE: [%s]", aszLogLine);

        if (EqualsNoCase(aszMethod, "GET")) {
            const std::string& aszUrl = pHttpScanData->m_aszUrl;
            const size_t question = aszUrl.find('?');
            if (question == std::string::npos) return Result::kSuccess;
            std::string aszValues = QueryValues(aszUrl.substr(question + 1));
            Provider::UrlDecode(aszValues);
            SetScanData(_vScanData, aszValues);
            return Result::kSuccess;
        }
        if (EqualsNoCase(aszMethod, "POST")) {
            std::vector<uint8_t> vBody;
            // A body that is there but cannot be read (a spool file gone) is not scanned, so the
            // request must not pass as allowed.
            const int32_t hBody = cHandler.CopyBodyToBuffer(&vBody);
            if (Result::Failed(hBody)) {
                VXLOG(kLogError, u"*** Cannot read the body of a POST reqeust. [0x%08x]", hBody);
                return hBody;
            }
            if (hBody != Result::kSuccess || vBody.empty()) {
                VXLOG(kLogDetail, u"*** There's no body or cannot get any body in POST reqeust");
                return Result::kSuccess;
            }
            std::string aszContentType;
            const bool bForm = cHandler.FindHeaderValue("Content-Type", &aszContentType) == Result::kSuccess &&
                               EqualsNoCase(aszContentType, kFormContentType);
            if (!bForm) {
                _vScanData = std::move(vBody);
                return Result::kSuccess;
            }
            // A form body is decoded as browsers encode it: the text ends at its first zero byte,
            // "+" is a space (an encoded "+" arrives as %2B), then %XX.
            std::string aszForm(vBody.begin(), std::find(vBody.begin(), vBody.end(), uint8_t{0}));
            Replace(aszForm, '+', ' ');
            Provider::UrlDecode(aszForm);
            SetScanData(_vScanData, aszForm);
            return Result::kSuccess;
        }
        VXLOG(kLogDetail, u"*** not support method [%s]", aszLogLine);
        return Result::kNotHandled;
    } catch (...) {
        VXLOG(kLogError, u"*** CPrivacyDataProtection::ExtractScanDataHTTP() - Unknown exception was caused.");
        _vScanData.clear();
        return Result::kInternalFailure;
    }
}

int32_t CPrivacyDataProtection::ExtractScanDataIM(DataTypes::ImScanData* pcImScanData,
                                                  std::vector<uint8_t>& _vScanData) {
    try {
        _vScanData.clear();
        if (!pcImScanData) {
            VXLOG(kLogError, u"*** _cScanData was invalid.");
            return Result::kInvalidArgument;
        }
        VXLOG(kLogDetail, u"*** pcImScanData->m_Messages.size() [%d]", pcImScanData->m_Messages.size());
        std::u16string wszData;
        for (const DataTypes::ImMessage& itImMessage : pcImScanData->m_Messages) {
            // Who talks to whom and what they say stay out of the log: lengths only.
            VXLOG(kLogDetail, u"*** itImMessage->m_nIMType [%d]", itImMessage.m_nIMType);
            VXLOG(kLogDetail, u"*** itImMessage->m_wszFromID length [%d]", itImMessage.m_wszFromID.size());
            VXLOG(kLogDetail, u"*** itImMessage->m_wszToID length [%d]", itImMessage.m_wszToID.size());
            VXLOG(kLogDetail, u"*** itImMessage->m_wszMessage length [%d]", itImMessage.m_wszMessage.size());
            wszData += itImMessage.m_wszMessage;
            wszData += u'\n';
        }
        VXLOG(kLogDetail, u"*** wszData(%d)", wszData.size());
        _vScanData.resize(wszData.size() * 2);
        for (size_t i = 0; i < wszData.size(); ++i) {
            _vScanData[2 * i] = static_cast<uint8_t>(wszData[i] & 0xFF);
            _vScanData[2 * i + 1] = static_cast<uint8_t>(wszData[i] >> 8);
        }
        return Result::kSuccess;
    } catch (...) {
        VXLOG(kLogError, u"*** CPrivacyDataProtection::ExtractScanDataIM() - Unknown exception was caused.");
        _vScanData.clear();
        return Result::kInternalFailure;
    }
}
