// Extraction of the scan data from intercepted messages, and the text helpers of the engine
// that need no configuration generation. The debug log gets lengths, never the content.
#include <algorithm>
#include <string_view>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/Common/Frwk_StringUtility.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ScanScope.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"
#include "framework/service/layer/providers/orvexdal/PrivacyScanScope.h"

using namespace SrvFrwk;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

namespace {

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

using Frwk::Utility::EqualsNoCase;

void Replace(std::string& _aszText, char _from, char _to) {
    for (char& c : _aszText)
        if (c == _from) c = _to;
}

// The values of a query, one per line: names, "=" and "&" go; "+" is a space. A query without
// "=" and "&" is one text whose "+" separate lines.
std::string QueryValues(std::string_view _aszQuery) {
    // The next "=" or "&" from _from on (npos if none): a loop, as find_first_of searches its
    // set once per character.
    const auto nextSeparator = [](std::string_view _text, size_t _from) {
        for (size_t i = _from; i < _text.size(); ++i)
            if (_text[i] == '=' || _text[i] == '&') return i;
        return std::string_view::npos;
    };
    if (nextSeparator(_aszQuery, 0) == std::string_view::npos) {
        std::string aszText(_aszQuery);
        Replace(aszText, '+', '\n');
        return aszText;
    }
    std::string aszText;
    auto append = [&aszText](std::string_view value) {
        if (!aszText.empty()) aszText += '\n';
        aszText.append(value);
    };
    const std::string_view query = _aszQuery;
    size_t pos = 0;
    while (pos < query.size()) {
        const size_t found = nextSeparator(query, pos);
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

// The media type of a Content-Type value: the text before any parameter, without the blanks
// around it ("application/x-www-form-urlencoded;charset=UTF-8" is a form).
bool IsFormMediaType(std::string_view _aszContentType) {
    const std::string_view aszType = _aszContentType.substr(0, _aszContentType.find(';'));
    const size_t first = aszType.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const size_t last = aszType.find_last_not_of(" \t");
    return EqualsNoCase(aszType.substr(first, last + 1 - first), kFormContentType);
}

// The values of the header lines that say how the body is coded and what it is, in request
// order, found in one pass over the lines (a name is the text before the colon, any case).
struct BodyHeaders {
    std::vector<std::string> vEncodings;  // "Content-Encoding"
    std::vector<std::string> vTypes;      // "Content-Type"
};
BodyHeaders ReadBodyHeaders(Provider::HttpDataHandler& _rcHandler) {
    BodyHeaders cHeaders;
    const DataTypes::HttpStrArrayData* pcHeaders = _rcHandler.GetStrArrayData(DataTypes::kPayloadHeaders);
    if (!pcHeaders) return cHeaders;
    for (const std::string& aszLine : pcHeaders->m_vData) {
        const size_t colon = aszLine.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        size_t nameEnd = colon;
        while (nameEnd > 0 && (aszLine[nameEnd - 1] == ' ' || aszLine[nameEnd - 1] == '\t')) --nameEnd;
        const std::string_view name(aszLine.data(), nameEnd);
        std::vector<std::string>* pvValues = EqualsNoCase(name, "Content-Encoding") ? &cHeaders.vEncodings
                                             : EqualsNoCase(name, "Content-Type")   ? &cHeaders.vTypes
                                                                                    : nullptr;
        std::string aszValue;
        if (pvValues && _rcHandler.GetHeaderValue(aszLine, &aszValue) == Result::kSuccess)
            pvValues->push_back(std::move(aszValue));
    }
    return cHeaders;
}

// The scan data of a request's body: the body with its content codings undone, form-decoded
// when it is a form. Empty when there is no body. 0, or the failure that keeps the body from
// being scanned (unreadable, a coding not supported, undecodable, decoding past the body cap).
// The record's body is read where it lies: a plain form is decoded from it straight into the
// scan data, and any other body is copied once. Content-Type lines that disagree (two lines,
// or a comma-separated list) are each a reading, since origins pick differently: a body that
// may be a form is scanned both as it is and form-decoded. _dwScope's part and document bits
// add the body's decoded parts and documents to _rExtra.
int32_t ExtractBodyData(Provider::HttpDataHandler& _rcHandler, DWORD _dwScope, std::vector<uint8_t>& _vBodyData,
                        std::string& _rExtra) {
    _vBodyData.clear();
    // A body that is there but cannot be read (a spool file gone, too large) is not scanned,
    // so the request must not pass as allowed.
    const std::vector<uint8_t>* pvBody = nullptr;
    const int32_t hBody = _rcHandler.GetBodyInMemory(&pvBody);
    if (Result::Failed(hBody)) {
        VXLOG(kLogError, u"*** Cannot read the body of the reqeust. [0x%08x]", hBody);
        return hBody;
    }
    if (hBody != Result::kSuccess || !pvBody || pvBody->empty()) {
        VXLOG(kLogDetail, u"*** There's no body or cannot get any body in the reqeust");
        return Result::kSuccess;
    }

    // The coding's name is a header value: the line gives the code only.
    const BodyHeaders cHeaders = ReadBodyHeaders(_rcHandler);
    std::vector<Provider::ContentCoding> vCodings;
    int32_t hResult = Provider::ParseContentCodings(cHeaders.vEncodings, &vCodings);
    if (Result::Failed(hResult)) {
        VXLOG(kLogError, u"*** The request body's content coding is not supported. [0x%08x]", hResult);
        return hResult;
    }
    // A form body is decoded as browsers encode it: "+" is a space (an encoded "+" arrives as
    // %2B), then %XX. The whole body counts: a zero byte does not end it.
    const std::vector<std::string> vTypes = PrivacyScope::ContentTypeReadings(cHeaders.vTypes);
    const bool bForm = std::any_of(vTypes.begin(), vTypes.end(), IsFormMediaType);
    const bool bOther = vTypes.empty() || !std::all_of(vTypes.begin(), vTypes.end(), IsFormMediaType);
    const bool bScope = (_dwScope & (ScanScope::kParts | ScanScope::kDocuments)) != 0;
    if (vCodings.empty() && bForm && !bOther && !bScope) {
        _vBodyData.resize(pvBody->size());
        _vBodyData.resize(Provider::FormDecode(pvBody->data(), pvBody->size(), _vBodyData.data()));
        return Result::kSuccess;
    }
    _vBodyData.assign(pvBody->begin(), pvBody->end());
    hResult = Provider::DecodeContentChain(vCodings, DataTypes::HttpByteArrayData::kMaxBodyBytes, &_vBodyData);
    if (Result::Failed(hResult)) {
        _vBodyData.clear();
        return hResult;
    }
    if (bScope) {
        hResult = PrivacyScope::AppendBody(
            std::string_view(reinterpret_cast<const char*>(_vBodyData.data()), _vBodyData.size()), vTypes, _dwScope,
            _rExtra);
        if (Result::Failed(hResult)) {
            VXLOG(kLogError, u"*** A part or document of the request body decodes past the body cap. [0x%08x]",
                  hResult);
            _vBodyData.clear();
            return hResult;
        }
    }
    if (bForm) {
        const size_t size = _vBodyData.size();
        if (bOther) {
            _vBodyData.push_back('\n');
            _vBodyData.insert(_vBodyData.end(), _vBodyData.begin(), _vBodyData.begin() + static_cast<ptrdiff_t>(size));
        }
        const size_t start = bOther ? size + 1 : 0;
        _vBodyData.resize(start + Provider::FormDecode(_vBodyData.data() + start, _vBodyData.size() - start));
    }
    return Result::kSuccess;
}

// What the scope bits _dwScope add from the request line and headers (the body's part is
// ExtractBodyData's).
std::string RequestScopeData(Provider::HttpDataHandler& _rcHandler, const std::string& _aszUrl, DWORD _dwScope) {
    std::string aszData;
    const DataTypes::HttpStrArrayData* pcHeaders = _rcHandler.GetStrArrayData(DataTypes::kPayloadHeaders);
    static const std::vector<std::string> kNoLines;
    const std::vector<std::string>& vLines = pcHeaders ? pcHeaders->m_vData : kNoLines;
    if (_dwScope & ScanScope::kTarget) PrivacyScope::AppendTarget(_aszUrl, aszData);
    if (_dwScope & ScanScope::kHeaders) PrivacyScope::AppendHeaders(vLines, aszData);
    if (_dwScope & ScanScope::kHost) PrivacyScope::AppendHost(vLines, _aszUrl, aszData);
    return aszData;
}

}  // namespace

int32_t CPrivacyDataProtection::ExtractScanDataHTTP(DataTypes::HttpScanData* pHttpScanData,
                                                    std::vector<uint8_t>& _vScanData, DWORD _dwScanScope) {
    try {
        _vScanData.clear();
        if (!pHttpScanData) {
            VXLOG(kLogError, u"*** _cScanData was invalid.");
            return Result::kInvalidArgument;
        }
        Provider::HttpDataHandler cHandler(pHttpScanData);
        const std::string& aszRequestLine = cHandler.RequestLine();
        std::string aszMethod, aszVersion;
        const bool bParsed =
            Provider::HttpParseUtil::ParseRequestLine(aszRequestLine, &aszMethod, nullptr, &aszVersion);
        if (bParsed && aszVersion.size() > 5) {
            DWORD dwMajor = 0, dwMinor = 0;
            Provider::HttpParseUtil::ParseVersion(aszVersion, &dwMajor, &dwMinor);  // numbers not used
        }
        if (VxCommon::DebugLog::Instance().Writes(kLogDetail))
            VXLOG(kLogDetail, u"*** REQUEST LINE: [%s]", Provider::WithoutQuery(aszRequestLine));

        // A tunnel's data is not in this record: the requests inside it are scanned on their own.
        if (EqualsNoCase(aszMethod, "CONNECT")) return Result::kSuccess;

        // Any method may carry data in its query and its body, and either may hold a private
        // text: both are scanned, in one block so the items found are listed in one order.
        std::string aszQueryData;
        const std::string& aszUrl = pHttpScanData->m_aszUrl;
        const size_t question = aszUrl.find('?');
        if (question != std::string::npos) {
            aszQueryData = QueryValues(std::string_view(aszUrl).substr(question + 1));
            Provider::UrlDecode(aszQueryData);
        }
        std::vector<uint8_t> vBodyData;
        std::string aszBodyScope;
        const int32_t hBody = ExtractBodyData(cHandler, _dwScanScope, vBodyData, aszBodyScope);
        if (hBody != Result::kSuccess) return hBody;
        if (_dwScanScope != 0) {
            // What the scope adds goes after the body, each piece on a line of its own.
            std::string aszScope = RequestScopeData(cHandler, aszUrl, _dwScanScope);
            if (!aszBodyScope.empty()) {
                if (!aszScope.empty()) aszScope.push_back('\n');
                aszScope += aszBodyScope;
            }
            if (!aszScope.empty()) {
                if (!vBodyData.empty()) vBodyData.push_back('\n');
                vBodyData.insert(vBodyData.end(), aszScope.begin(), aszScope.end());
            }
        }

        if (aszQueryData.empty()) {
            _vScanData.swap(vBodyData);  // a body of up to the cap is not copied again
            return Result::kSuccess;
        }
        _vScanData.reserve(aszQueryData.size() + 1 + vBodyData.size());
        _vScanData.assign(aszQueryData.begin(), aszQueryData.end());
        if (!vBodyData.empty()) _vScanData.push_back('\n');
        _vScanData.insert(_vScanData.end(), vBodyData.begin(), vBodyData.end());
        return Result::kSuccess;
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
        // Every message and a line break after it, as UTF-16LE, written straight into the scan data.
        size_t units = 0;
        for (const DataTypes::ImMessage& itImMessage : pcImScanData->m_Messages)
            units += itImMessage.m_wszMessage.size() + 1;
        _vScanData.resize(units * 2);
        uint8_t* pOut = _vScanData.data();
        const auto put = [&pOut](char16_t _c) {
            *pOut++ = static_cast<uint8_t>(_c & 0xFF);
            *pOut++ = static_cast<uint8_t>(_c >> 8);
        };
        for (const DataTypes::ImMessage& itImMessage : pcImScanData->m_Messages) {
            // Who talks to whom and what they say stay out of the log: lengths only.
            VXLOG(kLogDetail, u"*** itImMessage->m_nIMType [%d]", itImMessage.m_nIMType);
            VXLOG(kLogDetail, u"*** itImMessage->m_wszFromID length [%d]", itImMessage.m_wszFromID.size());
            VXLOG(kLogDetail, u"*** itImMessage->m_wszToID length [%d]", itImMessage.m_wszToID.size());
            VXLOG(kLogDetail, u"*** itImMessage->m_wszMessage length [%d]", itImMessage.m_wszMessage.size());
            for (const char16_t c : itImMessage.m_wszMessage) put(c);
            put(u'\n');
        }
        VXLOG(kLogDetail, u"*** wszData(%d)", units);
        return Result::kSuccess;
    } catch (...) {
        VXLOG(kLogError, u"*** CPrivacyDataProtection::ExtractScanDataIM() - Unknown exception was caused.");
        _vScanData.clear();
        return Result::kInternalFailure;
    }
}
