// Windows Sockets, the part the product calls: library start-up and clean-up, the thread's
// socket error, and numeric name resolution (GetAddrInfoW). Types have their Windows layouts
// and constants their Windows values (AF_INET6 is 23 here, whatever the host system uses).
//
// Resolution never leaves the machine: AI_NUMERICHOST is always in force, so a host name is
// never sent to a resolver and fails like an unknown name (WSAHOST_NOT_FOUND). As on Windows,
// GetAddrInfoW fails with WSANOTINITIALISED until WSAStartup has succeeded more often than
// WSACleanup.
#pragma once

#include "common/pal/posix/win32_types.h"

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004

#define SOCKET_ERROR (-1)
#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)((low)&0xff)) | (((WORD)((BYTE)((high)&0xff))) << 8)))
#endif
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)((w)&0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))
#endif

#define WSA_NOT_ENOUGH_MEMORY 8
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAESOCKTNOSUPPORT 10044
#define WSAEAFNOSUPPORT 10047
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef USHORT ADDRESS_FAMILY;
typedef unsigned char UCHAR;

// The 64-bit Windows layout (the vendor pointer comes before the texts there).
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct sockaddr_win {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR;

typedef struct in6_addr_win {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
} IN6_ADDR;

typedef struct sockaddr_in6_win {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;  // network byte order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6;

typedef struct addrinfoW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    PWSTR ai_canonname;  // always null: canonical names are not supported
    SOCKADDR* ai_addr;
    struct addrinfoW* ai_next;
} ADDRINFOW, *PADDRINFOW;

static_assert(sizeof(SOCKADDR) == 16 && sizeof(SOCKADDR_IN6) == 28, "Windows socket address layouts");

extern "C" {

// Starts the socket library for the caller; balanced by WSACleanup. Versions from 1.0 up are
// accepted and answered with at most 2.2. Returns 0 or the error (WSAVERNOTSUPPORTED,
// WSAEFAULT for a null record); does not set the thread's error.
PALAPI int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// Ends one WSAStartup. SOCKET_ERROR with WSANOTINITIALISED when none is outstanding.
PALAPI int WINAPI WSACleanup(void);
// The thread's last socket error (the thread's last error, as on Windows).
PALAPI int WINAPI WSAGetLastError(void);
PALAPI void WINAPI WSASetLastError(int iError);

// Resolves a numeric IPv4 or IPv6 address (and an optional service) into a list the caller
// frees with FreeAddrInfoW. Returns 0, or the error, which is also the thread's last error.
PALAPI INT WINAPI GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult);
PALAPI void WINAPI FreeAddrInfoW(PADDRINFOW pAddrInfo);

}  // extern "C"
