// Records exchanged between the service host and its providers. They are shared in-memory
// objects, not serialised: the host and the provider are built from these headers with the
// same compiler and standard library. The host allocates the incoming records and owns them;
// a provider reads them and writes its answer (a PdpOutput) and, for a blocked HTTP request,
// the replacement content into the send-message record, which the host then owns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/pal/win32api.h"

namespace SrvFrwk::DataTypes {

// Every value object passed by pointer between the host and a provider.
class IValueData {
public:
    virtual ~IValueData() = default;
    virtual ULONG GetStatus() { return 0; }
    // A new heap copy of the object, or null when it cannot be made. The caller releases it.
    virtual IValueData* Clone() = 0;
    // Destroys the object (the module that allocated it frees it).
    virtual void Release() = 0;
};

// The PDP result: Allow 0 or Block 1, with the names of the privacy items that blocked.
class PdpOutput : public IValueData {
public:
    enum : ULONG { kAllow = 0, kBlock = 1 };

    PdpOutput() = default;
    PdpOutput* Clone() override;
    void Release() override { delete this; }

    ULONG m_ulResult = kAllow;
    std::vector<std::u16string> m_vItemNames;
};

// One privacy item as the host sends it.
struct PdpStoreItem {
    std::u16string m_szItemName;     // display name
    std::u16string m_szPrivacyData;  // the private text
};

// The store-value record: the parent's privacy items and the protection switch.
class PdpStoreData : public IValueData {
public:
    PdpStoreData* Clone() override;
    void Release() override { delete this; }

    ULONG m_ulRevision = 0;  // the host's own revision counter; providers do not read it
    bool m_bEnable = true;   // false switches the protection off
    std::vector<PdpStoreItem> m_vItems;
};

// The host's filter rule that intercepted the traffic.
struct FilterRule {
    ULONG ulRuleId = 0;  // host's; not read by providers
    std::u16string szEntryName;
};

// Traffic kinds of ConnectContent::eTrafficType.
enum TrafficType : LONG {
    kTrafficHttpRequest = 3,
    kTrafficImKind4 = 4,
    kTrafficImKind7 = 7,
};

// The connection of the intercepted traffic.
struct ConnectContent {
    std::u16string szHostIpString;  // remote address as text
    int64_t vSessionNumber = 0;
    USHORT usAddressFamily = 0;
    USHORT usPortNumber = 0;
    std::u16string szAppImageName;  // image name of the sending application
    LONG eTrafficType = 0;          // TrafficType: selects HttpScanData or ImScanData
    FilterRule vFilterRule;
};

// Replacement data for a blocked HTTP request. Owns its byte arrays.
class ReplaceContent {
public:
    ReplaceContent() = default;
    ~ReplaceContent();
    ReplaceContent(const ReplaceContent& _other);
    ReplaceContent& operator=(const ReplaceContent&) = delete;

    // Replaces nothing: adds copies of _other's response (when none is set) and requests.
    void CopyFrom(const ReplaceContent& _other);
    // Frees every request and empties the list.
    void ClearRequests();
    // Appends a copy of _source (size and length both the source's allocated size). False, and
    // nothing added, when the source holds no data or memory runs out.
    bool AddRequest(const VxCommon::ByteArray& _source);
    // Stores a copy of _source as the response. False, and nothing changed, when a response is
    // already set, the source holds no data, or memory runs out.
    bool SetResponse(const VxCommon::ByteArray& _source);

    ULONG m_ulFlags = 0;  // host's; not read by providers
    VxCommon::ByteArray* m_pResponse = nullptr;
    std::vector<VxCommon::ByteArray*> m_vRequests;
};

// Payloads of an intercepted HTTP request, filed by kind in HttpScanData.
class HttpPayload {
public:
    enum Type : ULONG { kString = 1, kStringArray = 2, kByteArray = 3 };
    virtual ~HttpPayload() = default;
    virtual Type GetPayloadType() const = 0;
    virtual HttpPayload* ClonePayload() const = 0;
};

class HttpStrData : public HttpPayload {
public:
    explicit HttpStrData(std::string _aszData = {}) : m_aszData(std::move(_aszData)) {}
    Type GetPayloadType() const override { return kString; }
    HttpPayload* ClonePayload() const override { return new HttpStrData(*this); }
    std::string m_aszData;
};

class HttpStrArrayData : public HttpPayload {
public:
    explicit HttpStrArrayData(std::vector<std::string> _vData = {}) : m_vData(std::move(_vData)) {}
    Type GetPayloadType() const override { return kStringArray; }
    HttpPayload* ClonePayload() const override { return new HttpStrArrayData(*this); }
    std::vector<std::string> m_vData;
};

// The body. The host may keep a large body spooled in a file; ConvertToMemory brings it into
// m_vData.
class HttpByteArrayData : public HttpPayload {
public:
    // The largest spooled body ConvertToMemory takes into memory. A scan holds a body about
    // twice over (four times for a form, decoded), so this bounds what one scan can take;
    // a host spools larger bodies without limit and must not let them pass unscanned.
    static constexpr uint64_t kMaxBodyBytes = 64ull << 20;

    explicit HttpByteArrayData(std::vector<uint8_t> _vData = {}) : m_vData(std::move(_vData)) {}
    Type GetPayloadType() const override { return kByteArray; }
    HttpPayload* ClonePayload() const override { return new HttpByteArrayData(*this); }

    // True when m_vData holds the whole body: at once for an in-memory body, after reading the
    // spool file otherwise. On failure *_pdwError gets the Win32 error (ERROR_FILE_NOT_FOUND,
    // ERROR_READ_FAULT, ERROR_NOT_ENOUGH_MEMORY, or ERROR_FILE_TOO_LARGE for a file longer than
    // kMaxBodyBytes, refused without reading it) and m_vData keeps what it held.
    virtual bool ConvertToMemory(DWORD* _pdwError);

    std::vector<uint8_t> m_vData;
    std::u16string m_szSpoolFile;  // empty: the body is in m_vData
};

// Payload kinds of an HTTP request.
enum HttpPayloadKind : ULONG {
    kPayloadRequestLine = 1,  // HttpStrData
    kPayloadHeaders = 3,      // HttpStrArrayData, one line each, in request order
    kPayloadBody = 4,         // HttpByteArrayData
};

// An intercepted HTTP request. Owns its payloads.
class HttpScanData : public IValueData {
public:
    HttpScanData() = default;
    ~HttpScanData() override;
    HttpScanData(const HttpScanData&) = delete;
    HttpScanData& operator=(const HttpScanData&) = delete;
    HttpScanData* Clone() override;
    void Release() override { delete this; }

    // Files _pPayload (ownership passes) under _ulKind, replacing what was there.
    void SetPayload(ULONG _ulKind, HttpPayload* _pPayload);

    ULONG m_ulRequestId = 0;  // host's; not read by providers
    std::string m_aszUrl;     // the request URL as recorded, query included
    std::map<ULONG, HttpPayload*> m_mapPayloads;
};

struct ImMessage {
    ULONG m_ulSequence = 0;  // host's; not read by providers
    LONG m_nIMType = 0;
    std::u16string m_wszFromID;
    std::u16string m_wszToID;
    std::u16string m_wszMessage;
};

class ImScanData : public IValueData {
public:
    ImScanData* Clone() override;
    void Release() override { delete this; }

    ULONG m_ulSessionId = 0;  // host's; not read by providers
    std::vector<ImMessage> m_Messages;
};

// The send-message record: an intercepted message and the provider's answer. Owns its scan
// data, its PDP result and its replacement content.
class SendMessageContent : public IValueData {
public:
    SendMessageContent() = default;
    ~SendMessageContent() override;
    SendMessageContent(const SendMessageContent&) = delete;
    SendMessageContent& operator=(const SendMessageContent&) = delete;
    SendMessageContent* Clone() override;
    void Release() override { delete this; }

    ULONG m_ulMessageId = 0;  // host's; not read by providers
    ConnectContent m_vConnectContent;
    LONG m_eContentType = 0;
    IValueData* m_pScanData = nullptr;  // HttpScanData or ImScanData, by eTrafficType
    ULONG m_ulDirection = 0;            // host's; not read by providers
    PdpOutput* m_pPdpOutput = nullptr;  // the provider's answer
    ULONG m_ulHostFlags = 0;            // host's; not read by providers
    ReplaceContent m_vReplaceContent;
};

}  // namespace SrvFrwk::DataTypes
