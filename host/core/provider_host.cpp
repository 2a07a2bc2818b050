/*
 * Loads an enforce provider module, resolves its four exports and creates the provider, then
 * forwards start, stop, state, store-value and send-message calls to it. Open builds the host
 * inside a unique_ptr and records each acquisition only once its step has succeeded, so a throw
 * part-way lets the destructor give back exactly what was taken, in reverse order. The nested
 * Manager is the provider manager handed over at creation and kept in m_manager for the host's
 * lifetime. ModuleBesideProgram and StateName are free helpers for locating the module and showing
 * a state.
 */
#include "host/core/provider_host.h"

#include <filesystem>

#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"

namespace host {

using namespace SrvFrwk;

namespace {
using PrivacyProvider::kValueTypeMessage;
using PrivacyProvider::kValueTypeStore;
// Every create, free, store and send call names this one provider GUID.
constexpr const GUID& kProviderGuid = PrivacyProvider::kGuid;
}  // namespace

// Answers success to the starting notice and to every event report, dropping the event. The
// destructor frees the provider in its body, before members are destroyed, so this manager
// outlives the provider it was given to.
class ProviderHost::Manager : public Interface::IProviderManager {
public:
    HRESULT ProviderStarting() override { return Result::kSuccess; }
    HRESULT ReportEvent(const GUID*, const ULONG&, PVOID) override { return Result::kSuccess; }
};

std::unique_ptr<ProviderHost> ProviderHost::Open(const std::u16string& _modulePath) {
    const std::string shown = pal::ToUtf8(_modulePath);
    // The path is checked before anything is loaded, so a relative name never reaches
    // LoadLibraryW.
    if (!std::filesystem::path(_modulePath).is_absolute())
        throw HostError("the module path must be absolute: " + shown, ERROR_INVALID_PARAMETER);

    // From here on, any throw destroys the partly built host, and the destructor releases only
    // what the flags and members show was acquired.
    std::unique_ptr<ProviderHost> host(new ProviderHost);
    host->m_module = LoadLibraryW(pal::W(_modulePath));
    if (!host->m_module) throw HostError("cannot load the module " + shown, GetLastError());

    auto initialize = pal::ProcAs<Exports::InitializeFn>(GetProcAddress(host->m_module, Exports::kInitialize));
    auto createProvider =
        pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(host->m_module, Exports::kCreateProvider));
    // Uninitialize and free are kept because the destructor needs them; initialize and create are
    // used only here.
    host->m_uninitialize = pal::ProcAs<Exports::UninitializeFn>(GetProcAddress(host->m_module, Exports::kUninitialize));
    host->m_freeProvider = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(host->m_module, Exports::kFreeProvider));
    // All four exports must resolve; one missing means the module is refused with
    // ERROR_PROC_NOT_FOUND.
    if (!initialize || !createProvider || !host->m_uninitialize || !host->m_freeProvider)
        throw HostError(shown + " is not an enforce provider (an entry point is missing)", ERROR_PROC_NOT_FOUND);

    // SfPv_Initialize answers "not handled" when it has nothing to do; only a failure counts.
    const HRESULT initialized = initialize(0, 0, nullptr);
    if (Result::Failed(initialized)) throw HostError("SfPv_Initialize failed", static_cast<uint32_t>(initialized));
    // Set only after initialisation succeeded, so the destructor never uninitialises a module that
    // was not initialised.
    host->m_initialized = true;

    host->m_manager = std::make_unique<Manager>();
    const HRESULT created = createProvider(&host->m_provider, &kProviderGuid, host->m_manager.get(), 0, 0, nullptr);
    if (Result::Failed(created) || !host->m_provider) {
        // Cleared so the destructor does not free a provider that creation did not deliver, even
        // when a pointer was written.
        host->m_provider = nullptr;
        throw HostError("SfPv_CreateProvider created no provider", static_cast<uint32_t>(created));
    }
    return host;
}

ProviderHost::~ProviderHost() {
    if (m_provider) {
        // A started service is stopped before its provider is freed; freeing comes before
        // uninitialising and unloading.
        if (m_started) Stop();
        m_freeProvider(m_provider, &kProviderGuid, 0, 0, nullptr);
    }
    if (m_initialized) m_uninitialize(0, 0, nullptr);
    if (m_module) FreeLibrary(m_module);
}

HRESULT ProviderHost::Start() {
    const HRESULT result = m_provider->StartService(0, 0, nullptr);
    // Only a successful start is recorded, so the destructor stops only what actually started.
    if (!Result::Failed(result)) m_started = true;
    return result;
}

HRESULT ProviderHost::Stop() {
    const HRESULT result = m_provider->StopService(0, 0, nullptr);
    // Cleared whatever the result, so the destructor does not try to stop the service a second
    // time.
    m_started = false;
    return result;
}

ULONG ProviderHost::State() {
    ULONG state = 0;
    // A failed query reports 0 rather than an error code.
    if (Result::Failed(m_provider->QueryServiceState(&state, 0, 0, nullptr))) return 0;
    return state;
}

HRESULT ProviderHost::StoreItems(bool _bEnable, const std::vector<PrivacyItem>& _items) {
    // The record is owned here and released when the call returns; the provider gets only a
    // pointer for the call.
    std::unique_ptr<DataTypes::PdpStoreData> record(new DataTypes::PdpStoreData);
    record->m_bEnable = _bEnable;
    for (const auto& item : _items) record->m_vItems.push_back({item.name, item.text});
    return m_provider->StoreValue(&kProviderGuid, kValueTypeStore, 0, 0, record.get(), 0, 0, 0, nullptr, nullptr,
                                  nullptr);
}

// The provider writes its answer (verdict and replacement content) into the caller's record.
HRESULT ProviderHost::Scan(DataTypes::SendMessageContent& _record) {
    return m_provider->SendMessage(&kProviderGuid, kValueTypeMessage, 0, 0, &_record, 0, 0, 0, nullptr, nullptr,
                                   nullptr);
}

std::u16string ProviderHost::ModuleFile() const {
    std::u16string path(4096, u'\0');
    const DWORD n = GetModuleFileNameW(m_module, pal::W(path.data()), static_cast<DWORD>(path.size()));
    // GetModuleFileNameW returns the full buffer size when the path was cut short; that case
    // yields an empty string rather than a partial path.
    path.resize(n < path.size() ? n : 0);
    return path;
}

std::u16string ModuleBesideProgram(const std::u16string& _name) {
    std::u16string path(4096, u'\0');
    const DWORD n = GetModuleFileNameW(nullptr, pal::W(path.data()), static_cast<DWORD>(path.size()));
    path.resize(n);
    const auto slash = path.find_last_of(u"\\/");
    // Keeps the folder with its trailing separator; for a program at C:\p\host.exe and _name X.dll
    // the result is C:\p\X.dll. With no separator, only _name is returned.
    path.resize(slash == std::u16string::npos ? 0 : slash + 1);
    return path + _name;
}

// Values outside the four known states all read as Unknown.
const char* StateName(ULONG _state) {
    switch (_state) {
        case Interface::kStateStopped: return "Stopped";
        case Interface::kStateStartPending: return "Start Pending";
        case Interface::kStateRunning: return "Running";
        case Interface::kStateStopPending: return "Stop Pending";
        default: return "Unknown";
    }
}

}  // namespace host
