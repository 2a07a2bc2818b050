/*
 * Reads the HTTP payload of a provider call: it looks up header values by name, loads the body
 * into memory and hands it out or copies it, and builds a minimal GET request from the request
 * line and Host header. Headers and body come from GetStrArrayData and GetByteArrayData keyed by
 * payload part. GetBodyInMemory runs ConvertBodyToMemory before reading the body, and
 * CopyBodyToBuffer builds on GetBodyInMemory.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"

#include <string_view>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/Common/Frwk_StringUtility.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderUrlLayout.h"

namespace SrvFrwk::Provider {
namespace {

using VxCommon::kLogDetail;
using VxCommon::kLogError;
using namespace SrvFrwk::Result;

using Frwk::Utility::StartsWithNoCase;

}  // namespace

HRESULT HttpDataHandler::FindHeaderValue(const char* _pszName, std::string* _paszValue) {
    VXLOG_SCOPE(u"HttpDataHandler::FindHeaderValue()");
    if (!_pszName) {
        VXLOG(kLogError, u"*** _pszName was invalid.");
        return kInvalidArgument;
    }
    if (!_paszValue) {
        VXLOG(kLogError, u"*** _paszValue was invalid.");
        return kInvalidArgument;
    }
    const DataTypes::HttpStrArrayData* pcHeaders = GetStrArrayData(DataTypes::kPayloadHeaders);
    if (!pcHeaders) {
        VXLOG(kLogError, u"*** Header was not found.");
        return kHeaderNotFound;
    }

    // The match is a case-insensitive prefix test, so the name should carry its colon, as "Host:"
    // does, to keep a longer header name from matching; the first matching line wins and later
    // duplicates are ignored.
    const std::string_view aszName(_pszName);
    for (const std::string& aszLine : pcHeaders->m_vData) {
        if (!StartsWithNoCase(aszLine, aszName)) continue;
        const HRESULT hResult = GetHeaderValue(aszLine, _paszValue);
        if (Failed(hResult))
            VXLOG(kLogError, u"*** this->GetHeaderValue(%u bytes) failed. [0x%08x]", aszLine.size(), hResult);
        return hResult;
    }
    VXLOG(kLogDetail, u"Header was not found.");
    return kHeaderNotFound;
}

HRESULT HttpDataHandler::GetHeaderValue(const std::string& _aszLine, std::string* _paszValue) {
    VXLOG_SCOPE(u"HttpDataHandler::GetHeaderValue()");
    if (!_paszValue) {
        VXLOG(kLogError, u"*** _paszValue was invalid.");
        return kInvalidArgument;
    }
    // The first colon splits name from value, so later colons stay in the value. For "Host:  a.b
    // \r\n" the colon is at 4, valueStart 7 and valueLast 9, giving the 3 characters "a.b".
    const size_t colon = _aszLine.find(':');
    if (colon == std::string::npos) {
        VXLOG(kLogError, u"*** Not found ':'");
        return kHeaderNotFound;
    }
    const size_t valueStart = _aszLine.find_first_not_of(" \t", colon + 1);
    // A value that is nothing but line-end characters is no value either: it trims to empty.
    const size_t valueLast = _aszLine.find_last_not_of(" \t\r\n");
    if (valueStart == std::string::npos || valueLast == std::string::npos || valueLast < valueStart) {
        VXLOG(kLogDetail, u"No header value.");
        _paszValue->clear();
        return kSuccess;
    }
    _paszValue->assign(_aszLine, valueStart, valueLast + 1 - valueStart);
    return kSuccess;
}

HRESULT HttpDataHandler::ConvertBodyToMemory() {
    VXLOG_SCOPE(u"HttpDataHandler::ConvertBodyToMemory()");
    // A missing body is not an error here: it yields kNothingThere, logged only at detail level.
    DataTypes::HttpByteArrayData* pBody = GetByteArrayData(DataTypes::kPayloadBody);
    if (!pBody) {
        VXLOG(kLogDetail, u"this->GetBodyData() returned NULL.");
        return kNothingThere;
    }
    DWORD dwError = 0;
    // dwError is read only when the conversion reports failure.
    if (pBody->ConvertToMemory(&dwError)) return kSuccess;
    VXLOG(kLogError, u"*** pBody->ConvertToMemory() failed. [0x%08x]", dwError);
    return kInternalFailure;
}

HRESULT HttpDataHandler::GetBodyInMemory(const std::vector<uint8_t>** _ppvBody) {
    VXLOG_SCOPE(u"HttpDataHandler::GetBodyInMemory()");
    if (!_ppvBody) {
        VXLOG(kLogError, u"*** _ppvBody was invalid.");
        return kInvalidArgument;
    }
    *_ppvBody = nullptr;
    const HRESULT hResult = ConvertBodyToMemory();
    // A failed conversion still hands on what the payload holds; the result tells the caller.
    if (Failed(hResult)) VXLOG(kLogError, u"*** this->ConvertBodyToMemory() failed. [0x%08x]", hResult);
    const DataTypes::HttpByteArrayData* pBody = GetByteArrayData(DataTypes::kPayloadBody);
    if (!pBody) {
        VXLOG(kLogDetail, u"this->GetBodyData() returned NULL.");
        return kNothingThere;
    }
    *_ppvBody = &pBody->m_vData;
    return hResult;
}

HRESULT HttpDataHandler::CopyBodyToBuffer(std::vector<uint8_t>* _pvBuffer) {
    VXLOG_SCOPE(u"HttpDataHandler::CopyBodyToBuffer()");
    if (!_pvBuffer) {
        VXLOG(kLogError, u"*** _pvBuffer was invalid.");
        return kInvalidArgument;
    }
    // Cleared first, so a call that finds no body leaves the buffer empty rather than holding old
    // data; when a body exists it is copied even if the result is a failure.
    _pvBuffer->clear();
    const std::vector<uint8_t>* pvBody = nullptr;
    const HRESULT hResult = GetBodyInMemory(&pvBody);
    if (pvBody) _pvBuffer->assign(pvBody->begin(), pvBody->end());
    return hResult;
}

void HttpDataHandler::MakeDummyHttpReqeust(std::string* _paszRequest) {
    VXLOG_SCOPE(u"HttpDataHandler::MakeDummyHttpReqeust()");
    if (!_paszRequest) {
        VXLOG(kLogError, u"*** _paszRequest was invalid.");
        return;
    }
    std::string aszHost;
    // A missing header and an empty value both leave aszHost empty, and then no Host line is
    // written.
    if (FindHeaderValue("Host:", &aszHost) != kSuccess) {
        VXLOG(kLogError, u"*** HttpDataHandler::MakeDummyHttpReqeust() There's no Host: header");
        aszHost.clear();
    }

    std::string aszRequest;
    const std::string aszRequestLine = GetRequestLine();
    std::string aszUri;
    if (HttpParseUtil::ParseRequestLine(aszRequestLine, nullptr, &aszUri, nullptr)) {
        // Only the site goes on: user information ("4111111111111111@evil.example") and a
        // query right after the host may carry the very text the request was blocked for.
        UrlString cUri;
        cUri.Parse(SiteOf(aszUri, LayoutOfUrl(aszUri)).c_str());
        const std::string& aszUriHost = cUri.Host();
        if (!aszUriHost.empty())
            aszRequest = "GET http://" + aszUriHost + "/ HTTP/1.0\r\n";
        else
            aszRequest = "GET / HTTP/1.0\r\n";
    } else {
        // The request line is logged through WithoutQuery so its query part stays out of the log.
        VXLOG(kLogError, u"*** HttpDataHandler::ParseRequestLine(%s) failed.", WithoutQuery(aszRequestLine));
        aszRequest = "GET / HTTP/1.0\r\n";
    }
    if (!aszHost.empty()) aszRequest += "Host: " + aszHost + "\r\n";
    aszRequest += "\r\n";
    // Built in a local string and swapped in at the end, so *_paszRequest changes once, with the
    // whole request.
    _paszRequest->swap(aszRequest);
}

}  // namespace SrvFrwk::Provider
