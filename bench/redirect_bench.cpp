// The block page paths, on a real registry store (a temporary file on disk) and the real
// Lomatrix beside this program:
//   - QueryPrivacyDataControlList: load Lomatrix, query the list, unload it, decipher the block
//     page URL (runs on every start and store-value);
//   - one blocked request: GetRedirectUrl, the rule name parameter and the 301 header;
// and, to show where the time goes, the registry reads alone and the library load alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "common/VxCommon/VxComn_Registry.h"
#include "common/pal/protected_setting.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderWebAccessControl.h"
#include "host/tools/blocksetup/block_setup.h"

namespace {

std::u16string OwnFolder() {
    char16_t path[4096];
    const DWORD n = GetModuleFileNameW(nullptr, pal::W(path), 4096);
    std::u16string folder(path, n);
    folder.resize(folder.find_last_of(u"\\/") + 1);
    return folder;
}

// A fresh store and key setting under /var/tmp, and the settings an installation writes.
bool Prepare() {
    static const bool prepared = [] {
        const auto folder = std::filesystem::path("/var/tmp") / ("vx-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        setenv("ORVEXDAL_REGISTRY", (folder / "registry.db").c_str(), 1);
        const std::u16string keys = pal::FromUtf8((folder / "keys" / "CipherKeys").string());
        Frwk::Cryptograph::CipherKeys cipherKeys;
        if (!cipherKeys.Generate(nullptr) || !Frwk::Cryptograph::CipherKeySetting::Create(keys, cipherKeys, nullptr))
            return false;
        pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, keys);
        std::ostringstream out, err;
        return blocksetup::Run({"--block-page", "https://block.example:8443/pdp/block?Locale=&rulename=", "--locale",
                                "ja-jp", "--installed-folder", pal::ToUtf8(OwnFolder()), "--exempt", "*.bank.example/*",
                                "--exempt", "school.example/*", "--profile", "child"},
                               out, err) == 0;
    }();
    return prepared;
}

void BM_QueryPrivacyDataControlList(benchmark::State& state) {
    if (!Prepare()) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        std::vector<std::string> urls;
        if (SrvFrwk::Provider::QueryPrivacyDataControlList(urls) != 0 || urls.size() != 3)
            return state.SkipWithError("query failed");
        benchmark::DoNotOptimize(urls.data());
    }
}

void BM_BlockedRequestRedirect(benchmark::State& state) {
    if (!Prepare()) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        std::string url;
        if (SrvFrwk::Provider::GetRedirectUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, &url) != 0)
            return state.SkipWithError("no block page");
        size_t available = 0;
        VxCommon::ByteArray header;
        if (SrvFrwk::Provider::GetAvailableRidirectHeaderSize(&url, &available) == 0 && available >= 9)
            SrvFrwk::Provider::SetUrlParameterContainer({{"rulename=", "Card%201"}}, &url);
        if (SrvFrwk::Provider::CreateRedirectHeader(url, header) != 0) return state.SkipWithError("no header");
        benchmark::DoNotOptimize(header.GetData());
    }
}

// The registry reads of one blocked request alone: block page, Locale, the maximum twice.
void BM_BlockedRequestRegistryReads(benchmark::State& state) {
    if (!Prepare()) return state.SkipWithError("set-up failed");
    std::u16string keyPath, valueName, defaultUrl;
    Frwk::Utility::UtilityUrl::_QueryUrlPath(7, &keyPath, &valueName, &defaultUrl);
    for (auto _ : state) {
        VxCommon::ByteArray stored;
        VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, stored);
        benchmark::DoNotOptimize(VxCommon::Storage::Reg::QueryValue(
            HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath, Frwk::Utility::kLocaleValue, std::u16string(u"EN-US")));
        for (int i = 0; i < 2; ++i)
            benchmark::DoNotOptimize(
                VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, Frwk::Utility::kEnforceProviderCommonKeyPath,
                                                   SrvFrwk::Provider::kMaxRedirectHeaderSizeValue, DWORD{1023}));
    }
}

// Loading and unloading Lomatrix alone.
void BM_LomatrixLoadUnload(benchmark::State& state) {
    const std::u16string path = OwnFolder() + u"Lomatrix.dll";
    for (auto _ : state) {
        HMODULE module = LoadLibraryW(pal::W(path));
        if (!module) return state.SkipWithError("Lomatrix missing");
        FreeLibrary(module);
    }
}

BENCHMARK(BM_QueryPrivacyDataControlList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockedRequestRedirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockedRequestRegistryReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LomatrixLoadUnload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
