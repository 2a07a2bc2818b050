// The provider's view of an intercepted HTTP request: the request line, header lookup, the
// body, and the short replacement request sent instead of a blocked one. Same ownership and
// thread rules as HttpDataHandlerBase. Log lines never carry header values, bodies or query
// strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandlerBase.h"

namespace SrvFrwk::Provider {

class HttpDataHandler : public HttpDataHandlerBase {
public:
    using HttpDataHandlerBase::HttpDataHandlerBase;
    ~HttpDataHandler() override = default;

    // The value of the first header line (payload kind 3) whose first strlen(_pszName)
    // characters equal _pszName, ASCII case-insensitive; the name may or may not include the
    // colon. 0 with the value; kHeaderNotFound when there is no header payload, no matching line, or
    // the line has no ":"; kInvalidArgument for a null argument.
    HRESULT FindHeaderValue(const char* _pszName, std::string* _paszValue);

    // The value of one header line: the text after the first ":" and the blanks that follow it,
    // without its trailing blanks, CR and LF. 0 with the value (empty when there is none);
    // kHeaderNotFound, value untouched, when the line has no ":"; kInvalidArgument for a null output.
    HRESULT GetHeaderValue(const std::string& _aszLine, std::string* _paszValue);

    // Asks the body payload (kind 4) to bring its bytes into memory. 0 on success, kNothingThere
    // when there is no body payload, kInternalFailure when the conversion fails.
    HRESULT ConvertBodyToMemory();

    // Points *_ppvBody at the body's bytes in memory, without copying them (valid while the
    // record is). Result as ConvertBodyToMemory, except that a failed conversion still points at
    // what the payload holds; null and kNothingThere without a body payload; kInvalidArgument
    // for a null output.
    HRESULT GetBodyInMemory(const std::vector<uint8_t>** _ppvBody);

    // Replaces *_pvBuffer with the body's bytes. Result as GetBodyInMemory; kInvalidArgument for
    // a null buffer.
    HRESULT CopyBodyToBuffer(std::vector<uint8_t>* _pvBuffer);

    // Replaces *_paszRequest with a body-less "GET / HTTP/1.0" request for the same site:
    // "GET http://<URI host>/ HTTP/1.0" for an absolute-form request URI, the request's own
    // "Host:" value (port included) when it has one, and the empty line. The URI's scheme,
    // user information, port, path and query never reach it. A null output is ignored.
    void MakeDummyHttpReqeust(std::string* _paszRequest);
};

}  // namespace SrvFrwk::Provider
