#include "framework/service/layer/providers/orvexdal/url/UrlHostNormalizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/pal/win32api.h"

namespace SrvFrwk::Provider {
namespace {

// A WSAStartup that is balanced when the scope ends.
class SocketStartup {
public:
    SocketStartup() {
        WSADATA wsaData;
        m_bStarted = WSAStartup(MAKEWORD(2, 2), &wsaData) == 0;
    }
    ~SocketStartup() {
        if (m_bStarted) WSACleanup();
    }
    SocketStartup(const SocketStartup&) = delete;
    SocketStartup& operator=(const SocketStartup&) = delete;
    bool Started() const { return m_bStarted; }

private:
    bool m_bStarted = false;
};

class AddrInfoList {
public:
    AddrInfoList() = default;
    ~AddrInfoList() { Reset(); }
    AddrInfoList(const AddrInfoList&) = delete;
    AddrInfoList& operator=(const AddrInfoList&) = delete;
    PADDRINFOW* Out() {
        Reset();
        return &m_pList;
    }
    PADDRINFOW Get() const { return m_pList; }

private:
    void Reset() {
        if (m_pList) FreeAddrInfoW(m_pList);
        m_pList = nullptr;
    }
    PADDRINFOW m_pList = nullptr;
};

bool IsNotInitialised(INT _nResult) {
    return _nResult == WSANOTINITIALISED || (_nResult != 0 && WSAGetLastError() == WSANOTINITIALISED);
}

// The 16 bytes of the first result when it is an IPv6 address.
bool FirstIpv6Address(const AddrInfoList& _cList, std::array<uint8_t, 16>& _address) {
    const ADDRINFOW* pInfo = _cList.Get();
    if (!pInfo || pInfo->ai_family != AF_INET6 || !pInfo->ai_addr || pInfo->ai_addrlen < sizeof(SOCKADDR_IN6))
        return false;
    const auto* pAddress = reinterpret_cast<const SOCKADDR_IN6*>(pInfo->ai_addr);
    std::copy(std::begin(pAddress->sin6_addr.u.Byte), std::end(pAddress->sin6_addr.u.Byte), _address.begin());
    return true;
}

}  // namespace

bool NormalizeIpv6Host(const std::string& _aszHost, std::string* _paszNormalized) {
    if (!_paszNormalized || std::count(_aszHost.begin(), _aszHost.end(), ':') < 2) return false;
    // The resolver would read only up to a zero byte, and "::1%00.example" must not pass for
    // "::1". Brackets belong to the URL, not to the address.
    if (_aszHost.find('\0') != std::string::npos || _aszHost.front() == '[') return false;

    // Every byte becomes one UTF-16 unit: a numeric address is ASCII, anything else fails.
    std::u16string szHost(_aszHost.size(), u'\0');
    std::transform(_aszHost.begin(), _aszHost.end(), szHost.begin(),
                   [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });

    ADDRINFOW hints{};
    hints.ai_family = AF_INET6;
    hints.ai_protocol = IPPROTO_TCP;
    // Numeric only: the scan waits on this call and must never wait on a name lookup.
    hints.ai_flags = AI_NUMERICHOST;

    std::array<uint8_t, 16> address{};
    {
        AddrInfoList cList;
        INT nResult = GetAddrInfoW(pal::W(szHost), nullptr, &hints, cList.Out());
        if (!IsNotInitialised(nResult)) {
            if (nResult != 0 || !FirstIpv6Address(cList, address)) return false;
        } else {
            // The socket library of this process was not started: start it for this one call.
            SocketStartup cStartup;
            if (!cStartup.Started()) return false;
            AddrInfoList cRetry;
            nResult = GetAddrInfoW(pal::W(szHost), nullptr, &hints, cRetry.Out());
            if (nResult != 0 || !FirstIpv6Address(cRetry, address)) return false;
        }
    }

    static constexpr char kHex[] = "0123456789abcdef";
    std::string aszNormalized;
    aszNormalized.reserve(40);
    for (size_t i = 0; i < address.size(); ++i) {
        if (i > 0 && i % 2 == 0) aszNormalized.push_back(':');
        aszNormalized.push_back(kHex[address[i] >> 4]);
        aszNormalized.push_back(kHex[address[i] & 0xF]);
    }
    aszNormalized.push_back('\n');
    _paszNormalized->swap(aszNormalized);
    return true;
}

}  // namespace SrvFrwk::Provider
