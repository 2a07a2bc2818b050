// The bridge between the Windows socket calls (socket.cpp) and the host system's resolver
// (socket_native.cpp). It names no constant of either side, so each file includes only its
// own system's headers: the Windows values of AF_INET6 and the host's cannot meet.
#pragma once

#include <cstdint>
#include <vector>

namespace pal::posix::socket_native {

struct Entry {
    int family;  // Windows value
    int socktype;
    int protocol;
    std::vector<uint8_t> address;  // the socket address in its Windows layout
};

// Resolves a numeric address (never a name) with Windows family, type, protocol and flags.
// Returns 0 with the entries, or a Windows socket error number.
int ResolveNumeric(const char* node, const char* service, int family, int socktype, int protocol, int flags,
                   std::vector<Entry>& entries);

}  // namespace pal::posix::socket_native
