// One spelling per site, so a block or a hold on a site cannot be stepped around by writing
// its name another way: a browser and the resolver read "2135752705", "0x7f4d0001",
// "127.77.1", "0177.0115.0.1" and "[::ffff:127.77.0.1]" as the same IPv4 address, and host
// names without regard to case or a trailing dot.
#pragma once

#include <string>
#include <string_view>

namespace book {

// The canonical form of the host part of a URL (no port, no user information):
//   an IPv4 address in any form inet_aton accepts (1 to 4 parts, each decimal, octal with a
//     leading 0, or hex with 0x) -> dotted decimal ("127.77.0.1");
//   an IPv6 literal in brackets -> its RFC 5952 text in brackets, and one that maps or embeds
//     an IPv4 address (::ffff:a.b.c.d) -> that IPv4 address, as a browser connects to it;
//   a name -> lower case ASCII without the trailing dots.
// A name that only looks numeric but is not a valid address ("1.2.3.4.5", "0x1g") stays a name.
std::string CanonicalHost(std::string_view _host);

}  // namespace book
