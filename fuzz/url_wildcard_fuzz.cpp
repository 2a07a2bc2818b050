// UrlWildCardMatch against an independent glob matcher (a dynamic programme over pattern tokens and
// subject prefixes). The input is a pattern and a subject separated by the first zero byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/layer/providers/orvexdal/url/UrlWildCardMatch.h"

namespace {

// The pattern as tokens: a star, or one literal byte of a decoded, lower-cased piece.
struct Token {
    bool star;
    char byte;
};

std::vector<Token> Tokens(const std::string& pattern) {
    std::vector<Token> tokens;
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t star = pattern.find('*', start);
        if (star == std::string::npos) star = pattern.size();
        std::string piece = pattern.substr(start, star - start);
        SrvFrwk::Provider::UrlDecode(piece);
        for (char c : piece) tokens.push_back({false, (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c});
        if (star < pattern.size()) tokens.push_back({true, 0});
        start = star + 1;
    }
    return tokens;
}

bool Glob(const std::vector<Token>& p, const std::string& s) {
    // dp[j]: the tokens so far match s[0, j).
    std::vector<char> dp(s.size() + 1, 0), next(s.size() + 1);
    dp[0] = 1;
    for (const Token& t : p) {
        std::fill(next.begin(), next.end(), 0);
        if (t.star) {
            char any = 0;
            for (size_t j = 0; j <= s.size(); ++j) next[j] = any = any || dp[j];
        } else {
            for (size_t j = 1; j <= s.size(); ++j) next[j] = dp[j - 1] && s[j - 1] == t.byte;
        }
        dp.swap(next);
    }
    return dp[s.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* zero = static_cast<const char*>(std::memchr(text, 0, size));
    if (!zero) return 0;
    const std::string pattern(text, zero);
    const std::string subject(zero + 1, text + size);

    SrvFrwk::Provider::UrlWildCardMatch matcher;
    if (!matcher.SetPattern(pattern.c_str())) std::abort();
    // An empty pattern matches everything; otherwise the matcher is a glob.
    const bool expected = pattern.empty() || Glob(Tokens(pattern), subject);
    if (matcher.Match(subject) != expected) std::abort();
    return 0;
}
