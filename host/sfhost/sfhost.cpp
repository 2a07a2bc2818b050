// sfhost: a small service host. It loads an enforce provider module through its four exports,
// creates the provider for the provider GUID, drives its service life and prints what each
// call answered.
//
//   sfhost [--module <path>]      default: Orvexdal.dll beside this program
#include <cstdio>
#include <cstring>
#include <string>

#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ProviderExports.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"

using namespace SrvFrwk;

namespace {

const GUID kProviderGuid = {0x47AAC812, 0xA9C8, 0x4226, {0x95, 0x58, 0xDF, 0xD8, 0x0A, 0xDA, 0xD1, 0x6D}};
constexpr ULONG kValueTypeMessage = 4;

const char* StateName(ULONG state) {
    switch (state) {
        case Interface::kStateStopped: return "Stopped";
        case Interface::kStateStartPending: return "Start Pending";
        case Interface::kStateRunning: return "Running";
        case Interface::kStateStopPending: return "Stop Pending";
        default: return "?";
    }
}

void Report(const char* call, HRESULT result) {
    std::printf("  %-34s -> 0x%08x%s\n", call, static_cast<unsigned>(result),
                Result::Failed(result) ? "  (failed)" : "");
}

class HostProviderManager : public Interface::IProviderManager {
public:
    HRESULT ProviderStarting() override {
        std::printf("  provider manager: the provider is starting\n");
        return Result::kSuccess;
    }
    HRESULT ReportEvent(const GUID*, const ULONG&, PVOID) override { return Result::kSuccess; }
};

std::u16string DefaultModulePath() {
    char16_t path[4096];
    const DWORD n = GetModuleFileNameW(nullptr, pal::W(path), 4096);
    std::u16string folder(path, n);
    const auto slash = folder.find_last_of(u"\\/");
    folder.resize(slash == std::u16string::npos ? 0 : slash + 1);
    return folder + u"Orvexdal.dll";
}

DataTypes::PdpStoreData* SampleConfiguration() {
    auto* record = new DataTypes::PdpStoreData;
    record->m_bEnable = true;
    record->m_vItems = {{u"Mobile phone", u"555-0134"}, {u"Card", u"4111 1111 1111 1111"}};
    return record;
}

DataTypes::SendMessageContent* SampleFormPost() {
    auto* record = new DataTypes::SendMessageContent;
    auto& connect = record->m_vConnectContent;
    connect.szHostIpString = u"192.0.2.80";
    connect.usAddressFamily = 2;
    connect.usPortNumber = 80;
    connect.szAppImageName = u"browser.exe";
    connect.eTrafficType = DataTypes::kTrafficHttpRequest;
    connect.vFilterRule.szEntryName = u"Web";
    auto* http = new DataTypes::HttpScanData;
    http->m_aszUrl = "http://shop.example/checkout";
    http->SetPayload(DataTypes::kPayloadRequestLine, new DataTypes::HttpStrData("POST /checkout HTTP/1.1"));
    http->SetPayload(
        DataTypes::kPayloadHeaders,
        new DataTypes::HttpStrArrayData({"Host: shop.example", "Content-Type: application/x-www-form-urlencoded"}));
    const std::string body = "name=Ann&phone=555-0134";
    http->SetPayload(DataTypes::kPayloadBody, new DataTypes::HttpByteArrayData({body.begin(), body.end()}));
    record->m_pScanData = http;
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    std::u16string modulePath = DefaultModulePath();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
            modulePath = pal::FromUtf8(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: sfhost [--module <path>]\n");
            return 2;
        }
    }

    std::printf("loading %s\n", pal::ToUtf8(modulePath).c_str());
    HMODULE module = LoadLibraryW(pal::W(modulePath));
    if (!module) {
        std::fprintf(stderr, "sfhost: cannot load the module (error %u)\n", static_cast<unsigned>(GetLastError()));
        return 1;
    }
    auto initialize = pal::ProcAs<Exports::InitializeFn>(GetProcAddress(module, Exports::kInitialize));
    auto uninitialize = pal::ProcAs<Exports::UninitializeFn>(GetProcAddress(module, Exports::kUninitialize));
    auto createProvider = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
    auto freeProvider = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
    if (!initialize || !uninitialize || !createProvider || !freeProvider) {
        std::fprintf(stderr, "sfhost: the module lacks an enforce provider entry point\n");
        FreeLibrary(module);
        return 1;
    }
    std::printf("module loaded; entry points resolved\n");

    int exitCode = 0;
    HostProviderManager manager;
    Report("SfPv_Initialize", initialize(0, 0, nullptr));
    Interface::IEnforceProvider* provider = nullptr;
    const HRESULT created = createProvider(&provider, &kProviderGuid, &manager, 0, 0, nullptr);
    Report("SfPv_CreateProvider", created);
    if (Result::Failed(created) || !provider) {
        std::fprintf(stderr, "sfhost: no provider was created\n");
        exitCode = 1;
    } else {
        const ULONG zero = 0;
        ULONG state = 0;
        const auto showState = [&] {
            provider->QueryServiceState(&state, zero, zero, nullptr);
            std::printf("  %-34s    %u (%s)\n", "service state", static_cast<unsigned>(state), StateName(state));
        };
        showState();
        Report("StartService", provider->StartService(zero, zero, nullptr));
        showState();

        DataTypes::PdpStoreData* configuration = SampleConfiguration();
        const ULONG storeType = 1;
        Report("StoreValue (2 privacy items)",
               provider->StoreValue(&kProviderGuid, storeType, zero, zero, configuration, zero, zero, zero, nullptr,
                                    nullptr, nullptr));
        configuration->Release();

        DataTypes::SendMessageContent* message = SampleFormPost();
        Report("SendMessage (HTTP form POST)",
               provider->SendMessage(&kProviderGuid, kValueTypeMessage, zero, zero, message, zero, zero, zero, nullptr,
                                     nullptr, nullptr));
        if (message->m_pPdpOutput)
            std::printf("  %-34s    %s, %zu item(s)\n", "PDP result",
                        message->m_pPdpOutput->m_ulResult == DataTypes::PdpOutput::kBlock ? "Block" : "Allow",
                        message->m_pPdpOutput->m_vItemNames.size());
        else
            std::printf("  %-34s    none\n", "PDP result");
        message->Release();

        Report("StopService", provider->StopService(zero, zero, nullptr));
        showState();
        const HRESULT freed = freeProvider(provider, &kProviderGuid, 0, 0, nullptr);
        Report("SfPv_FreeProvider", freed);
        if (Result::Failed(freed))
            exitCode = 1;
        else
            std::printf("provider freed\n");
    }
    Report("SfPv_Uninitialize", uninitialize(0, 0, nullptr));
    FreeLibrary(module);
    std::printf("module unloaded\n");
    return exitCode;
}
