// Read access to the host's record of an intercepted HTTP request: its payloads by kind.
//
// The handler does not own the record; it only reads it (and asks the body payload to bring
// its bytes into memory). It lives no longer than the message it reads, keeps no state besides
// the record pointer, takes no locks and is used by one thread; the record must not change
// while the handler reads it.
#pragma once

#include <string>

#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

namespace SrvFrwk::Provider {

class HttpDataHandlerBase {
public:
    // _pcHttpScanData: the host's record, not owned; may be null (then no payload is found).
    explicit HttpDataHandlerBase(DataTypes::HttpScanData* _pcHttpScanData) : m_pcHttpScanData(_pcHttpScanData) {}
    virtual ~HttpDataHandlerBase() = default;
    HttpDataHandlerBase(const HttpDataHandlerBase&) = delete;
    HttpDataHandlerBase& operator=(const HttpDataHandlerBase&) = delete;

    // The payload filed under _ulKind when it is of the getter's type, else null. A missing
    // entry is a detail line; an entry that is null or of another type is a failure line.
    DataTypes::HttpStrData* GetStrData(ULONG _ulKind);
    DataTypes::HttpStrArrayData* GetStrArrayData(ULONG _ulKind);
    DataTypes::HttpByteArrayData* GetByteArrayData(ULONG _ulKind);

    // The request line (payload kind 1), or an empty string when there is none: RequestLine
    // refers to the record's own (valid while the record is), GetRequestLine copies it.
    const std::string& RequestLine();
    std::string GetRequestLine();

protected:
    // The entry filed under _ulKind (which may hold null) in *_ppcPayload; false, with a detail
    // line, when there is no such entry.
    bool FindPayload(ULONG _ulKind, DataTypes::HttpPayload** _ppcPayload);

    DataTypes::HttpScanData* m_pcHttpScanData;

private:
    // The getters' one body: the entry of _ulKind as T when it has type _eType; _pszName names
    // the getter's payload in its failure line.
    template <class T>
    T* GetTypedData(ULONG _ulKind, DataTypes::HttpPayload::Type _eType, const char16_t* _pszName);
};

}  // namespace SrvFrwk::Provider
