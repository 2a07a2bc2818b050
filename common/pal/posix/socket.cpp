// Windows Sockets start-up counting and GetAddrInfoW over the host's numeric resolver.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/pal/posix/socket_native.h"
#include "common/pal/win32api.h"

namespace {

// Reported as wHighVersion on every successful start-up, and granted as wVersion whenever the
// request is above 2.2.
constexpr WORD kHighestVersion = MAKEWORD(2, 2);

// Outstanding WSAStartup calls of the process.
std::atomic<long> g_startups{0};

// One entry of a result list and its socket address in one allocation, so that FreeAddrInfoW
// needs nothing but the list.
struct Node {
    // info must stay the first member: the ADDRINFOW pointer handed to callers is then the Node's
    // own address, which FreeAddrInfoW casts back to free the Node.
    ADDRINFOW info;
    // Sized for the larger IPv6 address and aligned so it can be read as either address structure.
    alignas(8) uint8_t address[sizeof(SOCKADDR_IN6)];
};

// Stores the error as the last error and returns it, so callers can write return Fail(code).
int Fail(int error) {
    SetLastError(static_cast<DWORD>(error));
    return error;
}

}  // namespace

extern "C" {

// The low byte is the major version and the high byte the minor, so MAKEWORD(2, 2) is 0x0202; a
// request for 3.0 is granted 2.2 and one for 1.1 is granted 1.1, and only major 0 is refused.
// These early returns leave the last error untouched.
int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    const BYTE major = LOBYTE(wVersionRequested);
    const BYTE minor = HIBYTE(wVersionRequested);
    if (major < 1) return WSAVERNOTSUPPORTED;
    if (!lpWSAData) return WSAEFAULT;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    const bool above = major > 2 || (major == 2 && minor > 2);
    lpWSAData->wVersion = above ? kHighestVersion : wVersionRequested;
    lpWSAData->wHighVersion = kHighestVersion;
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    // Each success adds one start-up that a later WSACleanup must take back.
    ++g_startups;
    return 0;
}

// Takes back one start-up; with none outstanding it fails and the count never goes below zero.
int WINAPI WSACleanup(void) {
    long outstanding = g_startups.load();
    do {
        if (outstanding <= 0) {
            Fail(WSANOTINITIALISED);
            return SOCKET_ERROR;
        }
    } while (!g_startups.compare_exchange_weak(outstanding, outstanding - 1));
    return 0;
}

int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
void WINAPI WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

INT WINAPI GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult) {
    // Resolution is refused unless start-ups outnumber clean-ups.
    if (g_startups.load() <= 0) return Fail(WSANOTINITIALISED);
    if (!ppResult) return Fail(WSAEINVAL);
    *ppResult = nullptr;
    if (!pNodeName && !pServiceName) return Fail(WSAHOST_NOT_FOUND);
    try {
        // A null name becomes an empty string here, but a null pointer is what reaches the
        // resolver, so an absent part stays absent.
        const std::string node = pNodeName ? pal::ToUtf8(pal::U(pNodeName)) : std::string();
        const std::string service = pServiceName ? pal::ToUtf8(pal::U(pServiceName)) : std::string();
        std::vector<pal::posix::socket_native::Entry> entries;
        const int error = pal::posix::socket_native::ResolveNumeric(
            pNodeName ? node.c_str() : nullptr, pServiceName ? service.c_str() : nullptr,
            pHints ? pHints->ai_family : AF_UNSPEC, pHints ? pHints->ai_socktype : 0, pHints ? pHints->ai_protocol : 0,
            pHints ? pHints->ai_flags : 0, entries);
        if (error != 0) return Fail(error);

        // tail always points at the link to fill next, so entries keep the resolver's order
        // without walking the list.
        PADDRINFOW head = nullptr;
        PADDRINFOW* tail = &head;
        for (const auto& entry : entries) {
            // Value-initialising zeroes ai_next and ai_canonname.
            auto* item = new (std::nothrow) Node{};
            if (!item) {
                // Frees the nodes built so far; head is still null when the first allocation
                // fails.
                FreeAddrInfoW(head);
                return Fail(WSA_NOT_ENOUGH_MEMORY);
            }
            std::memcpy(item->address, entry.address.data(), entry.address.size());
            // The flags echo the caller's hints, not anything the resolver reported.
            item->info.ai_flags = pHints ? pHints->ai_flags : 0;
            item->info.ai_family = entry.family;
            item->info.ai_socktype = entry.socktype;
            item->info.ai_protocol = entry.protocol;
            item->info.ai_addrlen = entry.address.size();
            item->info.ai_addr = reinterpret_cast<SOCKADDR*>(item->address);
            *tail = &item->info;
            tail = &item->info.ai_next;
        }
        *ppResult = head;
        SetLastError(0);
        return 0;
    } catch (const std::bad_alloc&) {
        return Fail(WSA_NOT_ENOUGH_MEMORY);
    }
}

void WINAPI FreeAddrInfoW(PADDRINFOW pAddrInfo) {
    while (pAddrInfo) {
        PADDRINFOW next = pAddrInfo->ai_next;
        delete reinterpret_cast<Node*>(pAddrInfo);  // info is the first member of its Node
        pAddrInfo = next;
    }
}

}  // extern "C"
