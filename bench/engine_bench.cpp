// The protection engine through the exported interface, with a 100-item configuration.
//
//   SendMessage/<traffic>: one send-message call through IEnforceProvider (one record per
//     thread, built beforehand and answered again each call): a 2 KB form POST that is allowed, the same POST
//     carrying one private text (blocked: replacement request and block page built), a PUT of
//     the same body, the same body gzip-encoded, a GET with a query, and an instant message.
//     Run with 1 and 2 threads.
//   BareScan/<traffic>: the keyword scanner alone on the same scan data and key
//     table: what the end-to-end call costs beyond the scan.
//   GzipDecode: the decompression alone of the gzip-encoded form body.
//   StoreValue/0: one store-value of the 100 items (registry write, keywords, key
//     table), ms. StoreValue/1: the same with the soak's configuration (99 notes of about 1000
//     characters, new texts each time); StoreValue/2: that with every spelling variant on.
// "CharSetEntry" is 3 (the default: UTF-16LE and US-ASCII), or every bit with --charsets=all.
// --no-summary leaves the summary out (for a profile of the chosen benchmarks alone).
// "MatchVariants" is 0 (exact matching) for the benchmarks; the summary then measures, in the
// same run, each traffic end to end and the bare scan with every variant on against off, and
// the key tables' sizes with and without the canonical keys.
// "ScanScope" is 0 too; the summary measures, in the same run, the allowed POST and GET end to
// end with every scope bit on against off, and a 1 MB docx upload (multipart/form-data).
// After the runs a summary prints the ratios (end-to-end / bare scan; 2 threads / 1 thread
// throughput; for the gzip body also the decompression alone) and the memory one generation
// holds (heap in use with the service started minus after its stop).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ScanScope.h"
#include "framework/service/Common/Providers/tests/zip_fixture.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"
#include "framework/service/Common/Providers/tests/content_coding_fixture.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

using namespace SrvFrwk;

namespace {

const ULONG kZero = 0;
const ULONG kMessage = 4;

using engine_test::NullManager;

std::unique_ptr<DataTypes::PdpStoreData> HundredItems() {
    auto pStore = std::make_unique<DataTypes::PdpStoreData>();
    for (int i = 0; i < 100; ++i) {
        const std::u16string n = pal::FromUtf8(std::to_string(1000 + i));
        switch (i % 4) {
            case 0: pStore->m_vItems.push_back({u"Name " + n, u"Person" + n + u" Lastname"}); break;
            case 1: pStore->m_vItems.push_back({u"Phone " + n, u"555-01-" + n}); break;
            case 2: pStore->m_vItems.push_back({u"Card " + n, u"4111 2222 3333 " + n}); break;
            default: pStore->m_vItems.push_back({u"Address " + n, u"" + n + u" Main Street"}); break;
        }
    }
    return pStore;
}

std::string FormBody(bool blocked) {
    std::string body;
    int field = 0;
    while (body.size() < 2048)
        body += "field" + std::to_string(field++) + "=Jane+Q.+Public%2C+42+Elm+Road%2C+Springfield%3B+ok&";
    if (blocked) body.replace(1000, 24, "x=Person1020+Lastname&y=");
    body.resize(2048);
    return body;
}

enum Traffic { kPostAllowed, kPostBlocked, kPutAllowed, kGzipPost, kGetQuery, kIm };
const char* const kTrafficNames[] = {"PostAllowed", "PostBlocked", "PutAllowed", "GzipPost", "GetQuery", "Im"};

const std::vector<uint8_t>& GzipFormBody() {
    static const std::vector<uint8_t> body = vxtest::Encode(Provider::ContentCoding::kGzip, FormBody(false));
    return body;
}

DataTypes::SendMessageContent* NewRecord(Traffic traffic) {
    const std::vector<std::string> headers = {"Host: shop.example", "User-Agent: Mozilla/5.0 (X11; Linux x86_64)",
                                              "Content-Type: application/x-www-form-urlencoded",
                                              "Accept-Language: en-US,en;q=0.9"};
    switch (traffic) {
        case kPostAllowed:
        case kPostBlocked:
            return engine_test::NewSendMessage(
                3, engine_test::NewHttpScanData({"POST /signup HTTP/1.1", headers, "http://shop.example/signup",
                                                 FormBody(traffic == kPostBlocked)}));
        case kPutAllowed:
            return engine_test::NewSendMessage(
                3, engine_test::NewHttpScanData(
                       {"PUT /signup HTTP/1.1", headers, "http://shop.example/signup", FormBody(false)}));
        case kGzipPost: {
            std::vector<std::string> gzipHeaders = headers;
            gzipHeaders.push_back("Content-Encoding: gzip");
            return engine_test::NewSendMessage(
                3, engine_test::NewHttpScanData({"POST /signup HTTP/1.1", gzipHeaders, "http://shop.example/signup",
                                                 std::string(GzipFormBody().begin(), GzipFormBody().end())}));
        }
        case kGetQuery:
            return engine_test::NewSendMessage(
                3, engine_test::NewHttpScanData({"GET /search?q=weather+tomorrow&lang=en&page=2 HTTP/1.1", headers,
                                                 "http://shop.example/search?q=weather+tomorrow&lang=en&page=2"}));
        case kIm:
            return engine_test::NewSendMessage(
                4, engine_test::NewImScanData(
                       {u"are we still on for tomorrow?", u"yes, 6pm at the usual place", u"great, see you then"}));
    }
    return nullptr;
}

// The machine, the configuration and the started provider, shared by every benchmark.
void SetPrivacyValue(const char16_t* _pszName, DWORD _dwValue) {
    HKEY hKey = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(CPrivacyGlobalData::kPrivacyKeyPath), 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &hKey, nullptr);
    RegSetValueExW(hKey, pal::W(_pszName), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&_dwValue), sizeof(_dwValue));
    RegCloseKey(hKey);
}

struct Setup {
    explicit Setup(DWORD charSetEntry) : env("engine-bench") {
        SetPrivacyValue(u"CharSetEntry", charSetEntry);
        SetPrivacyValue(MatchVariants::kValueName, 0);
        SetPrivacyValue(ScanScope::kValueName, 0);
        engine_test::Environment::SetExemptSites({u"http://safe.example/*", u"*.school.example/*"});
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        SfPv_CreateProvider(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr);
        provider->StartService(kZero, kZero, nullptr);
        Store();
        // The bare scan's key table: the same configuration, read back as a start reads it.
        scanner.Initialize();
        generation = std::make_unique<CPrivacyGlobalData>(&scanner);
        generation->GetScanKeyword();
        generation->CreateSearchTableArray();
    }
    ~Setup() {
        generation.reset();
        scanner.Terminate();
        provider->StopService(kZero, kZero, nullptr);
        SfPv_FreeProvider(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr);
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    }
    HRESULT Store() {
        return provider->StoreValue(&GUID_PrivacyDataProtectionProvider, kZero, kZero, kZero, items.get(), kZero, kZero,
                                    kZero, nullptr, nullptr, nullptr);
    }
    HRESULT Send(DataTypes::SendMessageContent* record) {
        return provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, kZero, kZero, record, kZero, kZero,
                                     kZero, nullptr, nullptr, nullptr);
    }
    std::vector<uint8_t> ScanData(Traffic traffic) {
        std::unique_ptr<DataTypes::SendMessageContent> record(NewRecord(traffic));
        std::vector<uint8_t> data;
        if (traffic == kIm)
            CPrivacyDataProtection::ExtractScanDataIM(static_cast<DataTypes::ImScanData*>(record->m_pScanData), data);
        else
            CPrivacyDataProtection::ExtractScanDataHTTP(static_cast<DataTypes::HttpScanData*>(record->m_pScanData),
                                                        data);
        return data;
    }

    engine_test::Environment env;
    std::unique_ptr<DataTypes::PdpStoreData> items = HundredItems();
    NullManager manager;
    Interface::IEnforceProvider* provider = nullptr;
    CPrivacyStringScan scanner;
    std::unique_ptr<CPrivacyGlobalData> generation;
};

std::unique_ptr<Setup> g_setup;
DWORD g_charSets = 3;

void SendMessage(benchmark::State& state) {
    const auto traffic = static_cast<Traffic>(state.range(0));
    const HRESULT expected = traffic == kPostBlocked ? Result::kBlockedHttp : Result::kSuccess;
    // One record per thread, answered again and again: each answer replaces the PDP result
    // (and for a block the replacement request) of the one before.
    std::unique_ptr<DataTypes::SendMessageContent> record(NewRecord(traffic));
    for (auto _ : state)
        if (g_setup->Send(record.get()) != expected) state.SkipWithError("unexpected result");
    state.SetLabel(kTrafficNames[traffic]);
}

void BareScan(benchmark::State& state) {
    const auto traffic = static_cast<Traffic>(state.range(0));
    const std::vector<uint8_t> data = g_setup->ScanData(traffic);
    for (auto _ : state) {
        vxcf::Result* result = nullptr;
        g_setup->scanner.StringScan(g_setup->generation->GetKeyTable(), nullptr, data.data(),
                                    static_cast<uint32_t>(data.size()), &result);
        benchmark::DoNotOptimize(result);
        g_setup->scanner.FreeResult(result);
    }
    state.SetLabel(kTrafficNames[traffic]);
}

// The decompression alone of the gzip form body, as the scan does it.
void GzipDecode(benchmark::State& state) {
    std::vector<uint8_t> decoded;
    for (auto _ : state)
        if (Provider::DecodeContent(Provider::ContentCoding::kGzip, GzipFormBody(),
                                    DataTypes::HttpByteArrayData::kMaxBodyBytes, &decoded) != 0)
            state.SkipWithError("decoding failed");
    state.SetLabel(std::to_string(GzipFormBody().size()) + " bytes to " + std::to_string(decoded.size()));
}

// The soak's publish: one short item and 99 notes of about 1000 characters, new texts each time.
std::unique_ptr<DataTypes::PdpStoreData> SoakItems(int _round) {
    auto pStore = std::make_unique<DataTypes::PdpStoreData>();
    pStore->m_vItems.push_back({u"Mobile phone", u"555-0134"});
    for (int i = 0; i < 99; ++i)
        pStore->m_vItems.push_back({u"Note " + pal::FromUtf8(std::to_string(i)),
                                    pal::FromUtf8("note " + std::to_string(_round) + "." + std::to_string(i) + " ") +
                                        std::u16string(1000, u'k')});
    return pStore;
}

void StoreValue(benchmark::State& state) {
    // A store-value reads "MatchVariants" anew: /2 publishes with every variant on, as sfhost
    // setup leaves a new installation.
    if (state.range(0) == 2) SetPrivacyValue(MatchVariants::kValueName, MatchVariants::kAll);
    int round = 0;
    for (auto _ : state) {
        HRESULT hr = 0;
        if (state.range(0) == 0) {
            hr = g_setup->Store();
        } else {
            state.PauseTiming();
            const auto pItems = SoakItems(++round);
            state.ResumeTiming();
            hr = g_setup->provider->StoreValue(&GUID_PrivacyDataProtectionProvider, kZero, kZero, kZero, pItems.get(),
                                               kZero, kZero, kZero, nullptr, nullptr, nullptr);
        }
        if (hr != 0) state.SkipWithError("store-value failed");
    }
    SetPrivacyValue(MatchVariants::kValueName, 0);
    if (state.range(0) != 0) g_setup->Store();  // the benchmarks' own configuration back
    state.SetLabel(state.range(0) == 0   ? "100 short items"
                   : state.range(0) == 1 ? "the soak's 100 items of ~1000 characters"
                                         : "the soak's items, every variant on");
}

// ns per call of _fn on _threads threads together, each making _calls calls.
template <class F>
double NsPerCall(int _threads, int _calls, F _fn) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < _threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < _calls; ++i) _fn();
        });
    for (auto& thread : threads) thread.join();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / (static_cast<double>(_threads) * _calls);
}

// Every variant on against off, same run: end to end (the provider started again on the
// setting, as after a publish) and the bare scans on one generation each.
void VariantSummary() {
    const Traffic kRows[] = {kPostAllowed, kPostBlocked, kGetQuery, kIm};
    double endToEnd[2][kIm + 1] = {};
    double records[2][kIm + 1] = {};  // building the record, the caller's cost, taken out
    size_t tables[2] = {};
    double bare[2][kIm + 1] = {};
    // Off, on, off, on ...: the best of three rounds each, so that a burst of other load on
    // the machine does not land on one side only.
    for (int round = 0; round < 6; ++round) {
        const int on = round % 2;
        SetPrivacyValue(MatchVariants::kValueName, on ? MatchVariants::kAll : 0);
        g_setup->provider->StopService(kZero, kZero, nullptr);
        g_setup->provider->StartService(kZero, kZero, nullptr);
        CPrivacyGlobalData generation(&g_setup->scanner);
        generation.GetScanKeyword();
        generation.CreateSearchTableArray();
        tables[on] = vxcf_keyTableBytes(generation.GetKeyTable()) +
                     (generation.GetVariantKeyTable() ? vxcf_keyTableBytes(generation.GetVariantKeyTable()) : 0);
        for (const Traffic traffic : kRows) {
            auto build = [&] { std::unique_ptr<DataTypes::SendMessageContent> record(NewRecord(traffic)); };
            const double call = NsPerCall(1, 3000, [&] {
                std::unique_ptr<DataTypes::SendMessageContent> record(NewRecord(traffic));
                g_setup->Send(record.get());
            });
            const double record = NsPerCall(1, 3000, build);
            const std::vector<uint8_t> data = g_setup->ScanData(traffic);
            const double scan = NsPerCall(1, 10000, [&] {
                vxcf::Result* result = nullptr;
                g_setup->scanner.StringScan(generation.GetKeyTable(), nullptr, data.data(),
                                            static_cast<uint32_t>(data.size()), &result);
                generation.ScanVariants(data, traffic == kIm, &result);
                g_setup->scanner.FreeResult(result);
            });
            if (round < 2 || call < endToEnd[on][traffic]) endToEnd[on][traffic] = call;
            if (round < 2 || record < records[on][traffic]) records[on][traffic] = record;
            if (round < 2 || scan < bare[on][traffic]) bare[on][traffic] = scan;
        }
    }
    SetPrivacyValue(MatchVariants::kValueName, 0);
    g_setup->provider->StopService(kZero, kZero, nullptr);
    g_setup->provider->StartService(kZero, kZero, nullptr);
    for (int on = 0; on < 2; ++on)
        for (const Traffic traffic : kRows) endToEnd[on][traffic] -= records[on][traffic];
    std::printf("  MatchVariants: every variant on against exact matching (best of 3 each)\n");
    for (const Traffic traffic : kRows)
        std::printf(
            "  %-12s end-to-end %8.0f ns against %8.0f ns (%.2fx); bare scan %8.0f ns against %8.0f ns (%.2fx)\n",
            kTrafficNames[traffic], endToEnd[1][traffic], endToEnd[0][traffic],
            endToEnd[1][traffic] / endToEnd[0][traffic], bare[1][traffic], bare[0][traffic],
            bare[1][traffic] / bare[0][traffic]);
    std::printf("  key tables: %zu bytes exact, %zu bytes with the canonical keys\n", tables[0], tables[1]);
}

// A multipart body holding a docx of about 1 MB: words that compress about as badly as prose
// does in a docx.
const std::string& DocxUploadBody() {
    static const std::string body = [] {
        std::string text;
        uint32_t x = 12345;
        while (text.size() < (2u << 20)) {
            x = x * 1103515245u + 12345u;
            text += "w" + std::to_string(x >> 12) + (x % 7 == 0 ? ". " : " ");
        }
        const std::string doc = vxtest::OfficeDocument(vxtest::OfficeKind::kDocx, text);
        return "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.docx\"\r\nContent-Type: " +
               std::string(vxtest::OfficeMediaType(vxtest::OfficeKind::kDocx)) + "\r\n\r\n" + doc + "\r\n--b--\r\n";
    }();
    return body;
}

DataTypes::SendMessageContent* NewDocxUpload() {
    return engine_test::NewSendMessage(
        3, engine_test::NewHttpScanData({"POST /upload HTTP/1.1",
                                         {"Host: files.example", "Content-Type: multipart/form-data; boundary=b"},
                                         "http://files.example/upload",
                                         DocxUploadBody()}));
}

// Every scope bit on against off, same run, provider started again on the setting.
void ScopeSummary() {
    const Traffic kRows[] = {kPostAllowed, kGetQuery};
    double endToEnd[2][3] = {};
    for (int round = 0; round < 6; ++round) {
        const int on = round % 2;
        SetPrivacyValue(ScanScope::kValueName, on ? ScanScope::kAll : 0);
        g_setup->provider->StopService(kZero, kZero, nullptr);
        g_setup->provider->StartService(kZero, kZero, nullptr);
        for (int row = 0; row < 3; ++row) {
            auto make = [&] { return row < 2 ? NewRecord(kRows[row]) : NewDocxUpload(); };
            const int calls = row < 2 ? 3000 : 20;
            const double call = NsPerCall(1, calls, [&] {
                std::unique_ptr<DataTypes::SendMessageContent> record(make());
                g_setup->Send(record.get());
            });
            const double build = NsPerCall(1, calls, [&] { std::unique_ptr<DataTypes::SendMessageContent> r(make()); });
            if (round < 2 || call - build < endToEnd[on][row]) endToEnd[on][row] = call - build;
        }
    }
    SetPrivacyValue(ScanScope::kValueName, 0);
    g_setup->provider->StopService(kZero, kZero, nullptr);
    g_setup->provider->StartService(kZero, kZero, nullptr);
    std::printf("  ScanScope: every part on against query values and body only (best of 3 each)\n");
    const char* const kNames[] = {"PostAllowed", "GetQuery", "DocxUpload"};
    for (int row = 0; row < 3; ++row)
        std::printf("  %-12s end-to-end %10.0f ns against %10.0f ns (%.2fx)\n", kNames[row], endToEnd[1][row],
                    endToEnd[0][row], endToEnd[1][row] / endToEnd[0][row]);
    std::printf("  DocxUpload: a %zu-byte multipart body holding one docx\n", DocxUploadBody().size());
}

void Summary() {
    std::printf("\nSummary (CharSetEntry 0x%08x)\n", static_cast<unsigned>(g_charSets));
    for (int t = kPostAllowed; t <= kIm; ++t) {
        const auto traffic = static_cast<Traffic>(t);
        const std::vector<uint8_t> data = g_setup->ScanData(traffic);
        const double bare = NsPerCall(1, 20000, [&] {
            vxcf::Result* result = nullptr;
            g_setup->scanner.StringScan(g_setup->generation->GetKeyTable(), nullptr, data.data(),
                                        static_cast<uint32_t>(data.size()), &result);
            g_setup->scanner.FreeResult(result);
        });
        auto send = [&] {
            std::unique_ptr<DataTypes::SendMessageContent> record(NewRecord(traffic));
            g_setup->Send(record.get());
        };
        auto build = [&] { std::unique_ptr<DataTypes::SendMessageContent> record(NewRecord(traffic)); };
        // Building the record is the caller's cost and is taken out of the end-to-end time; the
        // scaling compares whole calls (record included), which is what a host's threads see.
        const double single = NsPerCall(1, 5000, send);
        const double one = single - NsPerCall(1, 5000, build);
        const double scaling = single / NsPerCall(2, 5000, send);
        std::printf(
            "  %-12s end-to-end %8.0f ns, bare scan %8.0f ns, ratio %5.2f; 2 threads %.2fx the throughput of 1\n",
            kTrafficNames[t], one, bare, one / bare, scaling);
        if (traffic == kGzipPost) {
            std::vector<uint8_t> decoded;
            const double inflate = NsPerCall(1, 20000, [&] {
                Provider::DecodeContent(Provider::ContentCoding::kGzip, GzipFormBody(),
                                        DataTypes::HttpByteArrayData::kMaxBodyBytes, &decoded);
            });
            std::printf("  %-12s decompression alone %8.0f ns (%zu bytes to %zu)\n", "", inflate, GzipFormBody().size(),
                        decoded.size());
        }
    }
    VariantSummary();
    ScopeSummary();
    const size_t before = mallinfo2().uordblks;
    g_setup->provider->StopService(kZero, kZero, nullptr);
    const size_t stopped = mallinfo2().uordblks;
    g_setup->provider->StartService(kZero, kZero, nullptr);
    std::printf("  one generation of 100 items holds about %zu KiB (heap in use started minus stopped)\n",
                (before - stopped) / 1024);
}

}  // namespace

BENCHMARK(SendMessage)->DenseRange(kPostAllowed, kIm)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BareScan)->DenseRange(kPostAllowed, kIm);
BENCHMARK(GzipDecode);
BENCHMARK(StoreValue)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // "--charsets=all" runs with every bit of "CharSetEntry" set instead of the default 3.
    bool summary = true;
    for (int i = 1; i < argc;) {
        const std::string arg = argv[i];
        if (arg == "--charsets=all")
            g_charSets = 0xFFFFFFFF;
        else if (arg == "--no-summary")
            summary = false;
        else {
            ++i;
            continue;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    g_setup = std::make_unique<Setup>(g_charSets);
    std::printf("== CharSetEntry 0x%08x\n", static_cast<unsigned>(g_charSets));
    benchmark::RunSpecifiedBenchmarks();
    if (summary) Summary();
    g_setup.reset();
    benchmark::Shutdown();
    return 0;
}
