// Conformance of the socket calls: start-up counting and numeric resolution. The same file
// runs against our POSIX layer and, in the Windows build, against the real ws2_32 under Wine.
//
// Wine differs from Windows in one point that matters here: its resolver works without
// WSAStartup and never reports WSANOTINITIALISED (10093), and it accepts an IPv6 address in
// brackets as numeric. The two tests of those answers accept Wine's and say so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/pal/win32api.h"

namespace {

bool RunningOnWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Starts the socket library for one test and ends it again.
class SocketLibrary {
public:
    SocketLibrary() { started_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~SocketLibrary() {
        if (started_) WSACleanup();
    }
    bool Started() const { return started_; }

private:
    WSADATA data_{};
    bool started_ = false;
};

// GetAddrInfoW for a node with hints of family, protocol and flags; the result list is freed.
struct Resolved {
    int error = -1;
    int family = -1;
    size_t addrlen = 0;
    int entries = 0;
    IN6_ADDR address6{};
    USHORT port = 0;
};

Resolved Resolve(const std::u16string& node, int family, int flags, const char16_t* service = nullptr) {
    ADDRINFOW hints{};
    hints.ai_family = family;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    PADDRINFOW list = nullptr;
    Resolved r;
    r.error = GetAddrInfoW(pal::W(node), service ? pal::W(service) : nullptr, &hints, &list);
    if (r.error == 0 && list) {
        r.family = list->ai_family;
        r.addrlen = list->ai_addrlen;
        if (list->ai_family == AF_INET6 && list->ai_addrlen >= sizeof(SOCKADDR_IN6)) {
            const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(list->ai_addr);
            r.address6 = in6->sin6_addr;
            r.port = in6->sin6_port;
        }
        for (PADDRINFOW ai = list; ai; ai = ai->ai_next) ++r.entries;
    }
    if (list) FreeAddrInfoW(list);
    return r;
}

TEST(SocketStartup, CountsStartupsAndCleanups) {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));

    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    WSASetLastError(0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(SocketStartup, RefusesVersionZero) {
    WSADATA data{};
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 2), &data), WSAVERNOTSUPPORTED);
    WSASetLastError(0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "a refused start-up must not count";
}

TEST(SocketStartup, LastSocketErrorIsTheThreadsLastError) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAHOST_NOT_FOUND));
    SetLastError(WSAEINVAL);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(AddrInfo, WithoutStartupIsNotInitialised) {
    const Resolved r = Resolve(u"::1", AF_INET6, AI_NUMERICHOST);
    if (RunningOnWine()) {
        EXPECT_EQ(r.error, 0) << "Wine resolves without WSAStartup";
    } else {
        EXPECT_EQ(r.error, WSANOTINITIALISED);
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    }
}

TEST(AddrInfo, NumericIpv6Addresses) {
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    const struct {
        const char16_t* node;
        uint8_t bytes[16];
    } cases[] = {
        {u"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {u"::", {0}},
        {u"0:0:0:0:0:0:0:1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {u"2001:DB8::8a2e:370:7334", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34}},
        {u"fe80::1:2", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
        {u"::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pal::ToUtf8(c.node));
        const Resolved r = Resolve(c.node, AF_INET6, 0);
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.family, AF_INET6);
        EXPECT_EQ(r.addrlen, sizeof(SOCKADDR_IN6));
        EXPECT_EQ(r.entries, 1);
        EXPECT_EQ(std::memcmp(r.address6.u.Byte, c.bytes, 16), 0);
        EXPECT_EQ(r.port, 0);
    }
}

TEST(AddrInfo, ServicePortIsInNetworkOrder) {
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    const Resolved r = Resolve(u"::1", AF_INET6, AI_NUMERICHOST, u"8080");
    ASSERT_EQ(r.error, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r.port);
    EXPECT_EQ(bytes[0], 0x1F);
    EXPECT_EQ(bytes[1], 0x90);
}

TEST(AddrInfo, Ipv4AddressForUnspecifiedFamily) {
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    const Resolved r = Resolve(u"127.0.0.1", AF_UNSPEC, AI_NUMERICHOST);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.family, AF_INET);
    EXPECT_EQ(r.addrlen, sizeof(SOCKADDR));
}

TEST(AddrInfo, RejectsWhatIsNotANumericIpv6Address) {
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    // AI_NUMERICHOST is passed so that no row is ever looked up by name, on any build.
    const char16_t* rejected[] = {u"1::2::3",   u"::1:", u"12345::1", u"::g",
                                  u"localhost", u"",     u"::1 ",     u"1:2:3:4:5:6:7:8:9"};
    for (const char16_t* node : rejected) {
        SCOPED_TRACE(pal::ToUtf8(node));
        const Resolved r = Resolve(node, AF_INET6, AI_NUMERICHOST);
        EXPECT_NE(r.error, 0);
        EXPECT_EQ(WSAGetLastError(), r.error);
    }
}

TEST(AddrInfo, BracketedAddressIsNotNumeric) {
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    const Resolved r = Resolve(u"[::1]", AF_INET6, AI_NUMERICHOST);
    if (RunningOnWine()) {
        EXPECT_EQ(r.error, 0) << "Wine strips the brackets; Windows and our layer refuse them";
    } else {
        EXPECT_NE(r.error, 0);
    }
}

TEST(AddrInfo, MissingNodeAndServiceFail) {
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    PADDRINFOW list = nullptr;
    EXPECT_EQ(GetAddrInfoW(nullptr, nullptr, nullptr, &list), WSAHOST_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
}

#ifndef _WIN32
TEST(AddrInfo, OurLayerNeverResolvesANameEvenWhenAskedTo) {
    // Windows would resolve "localhost" from its hosts file; our layer takes no name at all,
    // so that a URL's host can never cause a lookup.
    SocketLibrary library;
    ASSERT_TRUE(library.Started());
    EXPECT_EQ(Resolve(u"localhost", AF_UNSPEC, 0).error, WSAHOST_NOT_FOUND);
    EXPECT_EQ(Resolve(u"ip6-localhost", AF_INET6, 0).error, WSAHOST_NOT_FOUND);
}
#endif

}  // namespace
