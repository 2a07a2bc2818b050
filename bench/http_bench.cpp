// HTTP request handling and exclusion URL matching, ns per operation.
//
//   ParseAndExtractPost: what a scan does with a typical 2 KB form POST before scanning:
//     split and check the request line, find "Content-Type", copy the body out and
//     percent-decode it.
//   CheckExclusions/Reparse: one request URL against 50 exclusion URLs the way a check runs,
//     every exclusion parsed afresh (nothing is cached between checks); no pattern matches,
//     so all 50 are tried.
//   CheckExclusions/Prebuilt: the same comparisons with the 50 records built once, to show what
//     the re-parsing costs (compare the two lines).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

using namespace SrvFrwk;
using namespace SrvFrwk::Provider;

namespace {

std::vector<std::string> Headers() {
    return {"Host: accounts.example.com",
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
            "Gecko) "
            "Chrome/120.0.0.0 Safari/537.36",
            "Accept: "
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
            "Accept-Language: en-US,en;q=0.9",
            "Accept-Encoding: gzip, deflate, br",
            "Referer: https://accounts.example.com/signup?step=2",
            "Origin: https://accounts.example.com",
            "Cookie: session=6f1c2a9d8e7b4c3a2f1e0d9c8b7a6f5e; prefs=lang%3Den%26tz%3DUTC",
            "Connection: keep-alive",
            "Content-Type: application/x-www-form-urlencoded",
            "Content-Length: 1536"};
}

// About 1.5 KB of form fields, a fair share of them percent-encoded.
std::vector<uint8_t> FormBody() {
    std::string body;
    int field = 0;
    while (body.size() < 1536) {
        body += "field" + std::to_string(field++) +
                "=Jane+Q.+Public%2C+42+Main+Street%2C+Springfield%3B+%E3%81%82%E3%81%84&";
    }
    body.resize(1536);
    return {body.begin(), body.end()};
}

void ParseAndExtractPost(benchmark::State& state) {
    DataTypes::HttpScanData record;
    record.m_aszUrl = "https://accounts.example.com/signup/submit";
    record.SetPayload(DataTypes::kPayloadRequestLine, new DataTypes::HttpStrData("POST /signup/submit HTTP/1.1"));
    record.SetPayload(DataTypes::kPayloadHeaders, new DataTypes::HttpStrArrayData(Headers()));
    record.SetPayload(DataTypes::kPayloadBody, new DataTypes::HttpByteArrayData(FormBody()));

    size_t requestBytes = 0;
    for (const auto& line : Headers()) requestBytes += line.size() + 2;
    requestBytes += FormBody().size() + 30;

    std::vector<uint8_t> body;
    for (auto _ : state) {
        HttpDataHandler handler(&record);
        HttpParseUtil parsed;
        const std::string line = handler.GetRequestLine();
        bool ok =
            HttpParseUtil::ParseRequestLine(line, &parsed.m_aszMethod, &parsed.m_aszRequestUri, &parsed.m_aszVersion) &&
            HttpParseUtil::ParseVersion(parsed.m_aszVersion, &parsed.m_dwMajor, &parsed.m_dwMinor);
        std::string contentType;
        ok = ok && handler.FindHeaderValue("Content-Type", &contentType) == Result::kSuccess;
        ok = ok && handler.CopyBodyToBuffer(&body) == Result::kSuccess;
        std::string form(body.begin(), body.end());
        UrlDecode(form);
        benchmark::DoNotOptimize(form.data());
        if (!ok) state.SkipWithError("the request did not parse");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * requestBytes));
    state.counters["request_bytes"] = static_cast<double>(requestBytes);
}
BENCHMARK(ParseAndExtractPost);

// 50 exclusions of the usual shapes: site with any path, site root only, subdomains, final
// star, paths, and a few IPv6 literals. None of them covers the target.
std::vector<std::string> Exclusions() {
    std::vector<std::string> urls;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        urls.push_back("https://www.site" + n + ".example/*");
        urls.push_back("http://shop" + n + ".example");
        urls.push_back("*.partner" + n + ".example/*");
        urls.push_back("https://login.bank" + n + ".example*");
        urls.push_back(i % 2 ? "https://forms" + n + ".example/contact/*" : "http://2001:db8::" + n + "/*");
    }
    return urls;
}

const char kTarget[] = "https://accounts.example.com/signup/submit?step=3&ref=mail%20campaign";

void CheckExclusionsReparse(benchmark::State& state) {
    const std::vector<std::string> exclusions = Exclusions();
    const DWORD itemIndex = 0;
    for (auto _ : state) {
        MatchingUrl target;
        bool matched = false;
        if (target.SetUrl(kTarget)) {
            for (const auto& url : exclusions) {
                MatchingUrlRecord exclusion;
                if (!exclusion.SetUrl(0xFFFFFFFF, url) || !exclusion.AppliesTo(itemIndex)) continue;
                if (exclusion.IsMatch(target)) {
                    matched = true;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(matched);
        if (matched) state.SkipWithError("no exclusion should match");
    }
    state.counters["patterns"] = static_cast<double>(exclusions.size());
}
BENCHMARK(CheckExclusionsReparse)->Name("CheckExclusions/Reparse");

void CheckExclusionsPrebuilt(benchmark::State& state) {
    const std::vector<std::string> urls = Exclusions();
    std::vector<MatchingUrlRecord> exclusions(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) exclusions[i].SetUrl(0xFFFFFFFF, urls[i]);
    for (auto _ : state) {
        MatchingUrl target;
        bool matched = false;
        if (target.SetUrl(kTarget)) {
            for (const auto& exclusion : exclusions) {
                if (exclusion.IsMatch(target)) {
                    matched = true;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(matched);
        if (matched) state.SkipWithError("no exclusion should match");
    }
    state.counters["patterns"] = static_cast<double>(exclusions.size());
}
BENCHMARK(CheckExclusionsPrebuilt)->Name("CheckExclusions/Prebuilt");

}  // namespace

BENCHMARK_MAIN();
