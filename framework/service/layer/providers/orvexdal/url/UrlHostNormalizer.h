// The one spelling of an IPv6 host that URL comparison uses, so that differently abbreviated
// forms of the same address compare equal.
#pragma once

#include <string>

namespace SrvFrwk::Provider {

// When _aszHost is a numeric IPv6 address (it has at least two ":"), writes its 16 bytes to
// *_paszNormalized as eight groups of four lower-case hex digits joined by ":" and followed by
// one line feed ("0000:0000:0000:0000:0000:0000:0000:0001\n") and returns true. Anything else,
// including an address in brackets, a host name and a host with a zero byte, gives false and
// leaves the output alone. No name is ever looked up.
bool NormalizeIpv6Host(const std::string& _aszHost, std::string* _paszNormalized);

}  // namespace SrvFrwk::Provider
