// Building one 100-item privacy configuration as a store-value does: the items taken from the
// host record and expanded into keywords (PdpStoreValue), written to the registry
// (StoreScanKeyword) and registered in a key table (CreateSearchTableArray). Runs with
// "CharSetEntry" 3 (the default) and with every bit set, on the POSIX store in a temporary file
// on disk and a freshly generated key setting. Reports milliseconds per configuration split
// into the three steps, the share of the 20 ms budget, the keyword count and the key table's
// bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/privacy_texts.h"
#include "common/VxCommon/VxComn_Registry.h"
#include "common/pal/protected_setting.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

namespace {

constexpr double kBudgetMs = 20.0;

// A registry store and a key setting of the benchmark's own, in a fresh folder under /var/tmp
// (on disk, so the store's syncs cost what they cost for the real one).
bool PrepareMachine() {
    static const bool ready = [] {
        const auto folder =
            std::filesystem::path("/var/tmp") / ("vx-bench-privacy-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        if (!std::getenv("ORVEXDAL_REGISTRY")) setenv("ORVEXDAL_REGISTRY", (folder / "registry.db").c_str(), 1);
        const std::string keys = (folder / "CipherKeys").string();
        Frwk::Cryptograph::CipherKeys cKeys;
        if (!cKeys.Generate(nullptr)) return false;
        const std::u16string szKeys(keys.begin(), keys.end());
        if (!Frwk::Cryptograph::CipherKeySetting::Create(szKeys, cKeys, nullptr)) return false;
        return pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, szKeys) == 0;
    }();
    return ready;
}

bool SetCharSetEntry(DWORD _dwMask) {
    try {
        VxCommon::Storage::Registry reg;
        reg.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        reg.SetValue(u"CharSetEntry", _dwMask);
        return true;
    } catch (const VxCommon::Storage::Exception&) {
        return false;
    }
}

SrvFrwk::DataTypes::PdpStoreData HostRecord() {
    SrvFrwk::DataTypes::PdpStoreData record;
    const auto& texts = vxbench::Texts();
    for (size_t i = 0; i < texts.size(); ++i) {
        // Names of realistic length: a label and a piece of the next text.
        std::u16string name = u"Item " + std::u16string(1, char16_t(u'A' + i % 26)) + u" ";
        name += texts[(i + 1) % texts.size()].substr(0, 12);
        record.m_vItems.push_back({name, texts[i]});
    }
    return record;
}

double Ms(std::chrono::steady_clock::duration _d) { return std::chrono::duration<double, std::milli>(_d).count(); }

void BM_BuildConfiguration(benchmark::State& state) {
    const DWORD dwMask = static_cast<DWORD>(state.range(0));
    if (!PrepareMachine() || !SetCharSetEntry(dwMask)) {
        state.SkipWithError("no registry store or key setting");
        return;
    }
    CPrivacyStringScan scan;
    scan.Initialize();
    const auto record = HostRecord();
    double msExpand = 0, msWrite = 0, msTable = 0;
    size_t nKeywords = 0, nTableBytes = 0;
    for (auto _ : state) {
        CPrivacyGlobalData data(&scan);
        const auto t0 = std::chrono::steady_clock::now();
        if (data.PdpStoreValue(&record) != 0) state.SkipWithError("PdpStoreValue failed");
        const auto t1 = std::chrono::steady_clock::now();
        if (data.StoreScanKeyword() != 0) state.SkipWithError("StoreScanKeyword failed");
        const auto t2 = std::chrono::steady_clock::now();
        if (data.CreateSearchTableArray() != 0) state.SkipWithError("CreateSearchTableArray failed");
        const auto t3 = std::chrono::steady_clock::now();
        msExpand += Ms(t1 - t0);
        msWrite += Ms(t2 - t1);
        msTable += Ms(t3 - t2);
        nKeywords = data.m_vSearchData.size();
        nTableBytes = vxcf_keyTableBytes(data.GetKeyTable());
    }
    scan.Terminate();
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ms_per_config"] = (msExpand + msWrite + msTable) / n;
    state.counters["ms_expand"] = msExpand / n;
    state.counters["ms_registry_write"] = msWrite / n;
    state.counters["ms_key_table"] = msTable / n;
    state.counters["of_budget"] = (msExpand + msWrite + msTable) / n / kBudgetMs;
    state.counters["keywords"] = static_cast<double>(nKeywords);
    state.counters["key_table_KiB"] = static_cast<double>(nTableBytes) / 1024.0;
}
BENCHMARK(BM_BuildConfiguration)->Arg(3)->Arg(0xFFFFFFFF)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read side of a service start for comparison: GetScanKeyword (registry read, decipher,
// expansion) and the key table.
void BM_ReadConfiguration(benchmark::State& state) {
    const DWORD dwMask = static_cast<DWORD>(state.range(0));
    if (!PrepareMachine() || !SetCharSetEntry(dwMask)) {
        state.SkipWithError("no registry store or key setting");
        return;
    }
    CPrivacyStringScan scan;
    scan.Initialize();
    {
        CPrivacyGlobalData data(&scan);
        const auto record = HostRecord();
        if (data.PdpStoreValue(&record) != 0 || data.StoreScanKeyword() != 0) state.SkipWithError("store failed");
    }
    for (auto _ : state) {
        CPrivacyGlobalData data(&scan);
        if (data.GetScanKeyword() != 0 || data.CreateSearchTableArray() != 0) state.SkipWithError("read failed");
    }
    scan.Terminate();
}
BENCHMARK(BM_ReadConfiguration)->Arg(3)->Arg(0xFFFFFFFF)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
