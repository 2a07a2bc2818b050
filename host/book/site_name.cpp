/*
 * Reduces a URL host to one spelling. The text is lower-cased and its trailing dots are removed. A
 * bracketed IPv6 literal is reparsed with inet_pton and printed with inet_ntop, or as dotted IPv4
 * when it carries the ::ffff: prefix. Anything else is tried as an inet_aton-style number by
 * NumericIpv4, which splits on dots and reads each part with NumberPart. Whatever fails to parse
 * comes back as the lower-cased name.
 */
#include "host/book/site_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace book {

namespace {

// One part of a numeric IPv4 host as inet_aton reads it: "0x.." hex, "0.." octal, else decimal.
std::optional<uint64_t> NumberPart(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return uint64_t{0};  // "0x" alone is 0, as inet_aton has it
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return std::nullopt;
        // Rejects a digit beyond the base, such as the 8 in the octal part "0189".
        if (digit >= base) return std::nullopt;
        value = value * base + static_cast<uint64_t>(digit);
        // Checked after each digit, so the value never overflows and "4294967296" fails.
        if (value > 0xffffffffull) return std::nullopt;
    }
    return value;
}

std::optional<uint32_t> NumericIpv4(std::string_view host) {
    std::vector<uint64_t> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        const auto part =
            NumberPart(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
        // A dot after the fourth part means a fifth part: "1.2.3.4.5" stays a name.
        if (parts.size() == 4) return std::nullopt;
    }
    // a.b.c.d, a.b.c (c 16 bits), a.b (b 24 bits), a (32 bits)
    const size_t n = parts.size();
    uint32_t address = 0;
    // Every part but the last fills one byte from the top. Example "127.5046273": 127 << 24, then
    // the last part fills the low 24 bits; 5046273 = 77 × 65536 + 1, giving 127.77.0.1.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255) return std::nullopt;
        address |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
    }
    const unsigned lastBits = 32 - 8 * static_cast<unsigned>(n - 1);
    // With one part lastBits is 32, and the test is skipped instead of shifting by 32. With three
    // parts the last gets 16 bits, so "1.2.65536" fails.
    if (lastBits < 32 && parts[n - 1] >> lastBits) return std::nullopt;
    return address | static_cast<uint32_t>(parts[n - 1]);
}

std::string DottedQuad(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

std::string CanonicalHost(std::string_view _host) {
    std::string host;
    host.reserve(_host.size());
    for (char c : _host) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        const size_t zone = inner.find('%');
        // The zone after "%" is dropped and does not appear in the result.
        if (zone != std::string::npos) inner.resize(zone);
        in6_addr address{};
        // An unparsable literal is returned lower-cased with its brackets.
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return host;
        const uint8_t* b = address.s6_addr;
        // Ten zero bytes then 0xff 0xff: the last four bytes are the IPv4 address.
        const bool mapped = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
        if (mapped)
            return DottedQuad(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                              static_cast<uint32_t>(b[14]) << 8 | b[15]);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &address, text, sizeof text);
        return "[" + std::string(text) + "]";
    }
    if (const auto ipv4 = NumericIpv4(host)) return DottedQuad(*ipv4);
    return host;
}

}  // namespace book
