// The host system's side of GetAddrInfoW. Includes no Windows type header on purpose (see
// socket_native.h); the Windows numbers it needs are spelled here once.
#include "common/pal/posix/socket_native.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace pal::posix::socket_native {
namespace {

// Windows family and flag numbers as callers pass them; they are translated to the host's values,
// never passed through.
constexpr int kWinAfUnspec = 0;
constexpr int kWinAfInet = 2;
constexpr int kWinAfInet6 = 23;
constexpr int kWinAiPassive = 0x1;
constexpr int kWinAiCanonName = 0x2;
constexpr int kWinAiNumericHost = 0x4;

// Windows socket error numbers, the only errors handed back to socket.cpp.
constexpr int kWsaNotEnoughMemory = 8;
constexpr int kWsaEInval = 10022;
constexpr int kWsaESockTNoSupport = 10044;
constexpr int kWsaEAfNoSupport = 10047;
constexpr int kWsaTypeNotFound = 10109;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;

// The one place where resolver errors become Windows socket errors.
int FromEai(int eai) {
    // EAI_NODATA and EAI_ADDRFAMILY are not defined on every host, hence the #ifdef; any code not
    // listed, such as EAI_SYSTEM, becomes kWsaNoRecovery.
    switch (eai) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return kWsaHostNotFound;
        case EAI_AGAIN: return kWsaTryAgain;
        case EAI_FAMILY:
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return kWsaEAfNoSupport;
        case EAI_SOCKTYPE: return kWsaESockTNoSupport;
        case EAI_SERVICE: return kWsaTypeNotFound;
        case EAI_MEMORY: return kWsaNotEnoughMemory;
        case EAI_BADFLAGS: return kWsaEInval;
        default: return kWsaNoRecovery;
    }
}

// Lets unique_ptr release the resolver's list on every return path after getaddrinfo succeeds.
struct FreeAddrInfo {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

int ResolveNumeric(const char* node, const char* service, int family, int socktype, int protocol, int flags,
                   std::vector<Entry>& entries) {
    // Cleared first so entries is empty on every error return.
    entries.clear();
    addrinfo hints{};
    switch (family) {
        case kWinAfUnspec: hints.ai_family = AF_UNSPEC; break;
        case kWinAfInet: hints.ai_family = AF_INET; break;
        case kWinAfInet6: hints.ai_family = AF_INET6; break;
        // Any other family, for example 17, is refused before the resolver runs.
        default: return kWsaEAfNoSupport;
    }
    // Any bit outside the three accepted ones, for example 0x8, is invalid; the canonical-name bit
    // passes this check but is not forwarded.
    if (flags & ~(kWinAiPassive | kWinAiCanonName | kWinAiNumericHost)) return kWsaEInval;
    // Numeric only, whatever the caller asked: no name ever goes to a resolver.
    hints.ai_flags = AI_NUMERICHOST | ((flags & kWinAiPassive) ? AI_PASSIVE : 0);
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;

    addrinfo* raw = nullptr;
    const int eai = getaddrinfo(node, service, &hints, &raw);
    if (eai != 0) return FromEai(eai);
    std::unique_ptr<addrinfo, FreeAddrInfo> list(raw);

    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        int winFamily;
        // The length check means only whole host address structures of the two known families are
        // copied.
        if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(sockaddr_in)) {
            winFamily = kWinAfInet;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof(sockaddr_in6)) {
            winFamily = kWinAfInet6;
        } else {
            continue;
        }
        // sockaddr_in and sockaddr_in6 have the Windows layouts apart from the family value.
        Entry entry{winFamily, ai->ai_socktype, ai->ai_protocol,
                    std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(ai->ai_addr),
                                         reinterpret_cast<const uint8_t*>(ai->ai_addr) + ai->ai_addrlen)};
        // Writes the Windows family over the first two bytes of the copy, so an IPv6 entry carries
        // 23.
        const uint16_t family16 = static_cast<uint16_t>(winFamily);
        std::memcpy(entry.address.data(), &family16, sizeof family16);
        entries.push_back(std::move(entry));
    }
    // If getaddrinfo succeeded but every entry was skipped, the answer is still host not found.
    return entries.empty() ? kWsaHostNotFound : 0;
}

}  // namespace pal::posix::socket_native
