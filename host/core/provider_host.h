// ProviderHost: one enforce provider module, loaded by absolute path through its four exports,
// with its provider created. Everything it acquired is given back on every path: the
// destructor stops a started service, frees the provider, uninitialises and unloads the module.
//
// Thread rules: Scan, StoreItems and State may be called from many threads at once (the provider
// allows store-value and send-message calls to overlap); Open, Start, Stop and the destructor
// belong to one owner thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ProviderExports.h"
#include "host/core/privacy_item.h"

namespace host {

// A failure to bring a provider up: the message is one line for a person, the code the
// Win32 error or result code behind it.
class HostError : public std::runtime_error {
public:
    HostError(const std::string& _what, uint32_t _code) : std::runtime_error(_what), m_code(_code) {}
    uint32_t code() const { return m_code; }

private:
    uint32_t m_code;
};

class ProviderHost {
public:
    // Loads the module at _modulePath (must be absolute), resolves the four exports, initialises
    // it and creates the provider for its GUID (SrvFrwk_PrivacyProvider.h). Throws HostError.
    static std::unique_ptr<ProviderHost> Open(const std::u16string& _modulePath);
    ~ProviderHost();
    ProviderHost(const ProviderHost&) = delete;
    ProviderHost& operator=(const ProviderHost&) = delete;

    HRESULT Start();
    HRESULT Stop();
    // The service state (Interface::kState*), or 0 when the query failed.
    ULONG State();
    // A store-value call with _items (the host owns the record; it is released before return).
    HRESULT StoreItems(bool _bEnable, const std::vector<PrivacyItem>& _items);
    // A send-message call of value type 4 with _record; the answer lands in the record.
    HRESULT Scan(SrvFrwk::DataTypes::SendMessageContent& _record);
    // The file the loader actually loaded (on Linux the ".so" that stands for the ".dll").
    std::u16string ModuleFile() const;

private:
    class Manager;
    ProviderHost() = default;

    HMODULE m_module = nullptr;
    SrvFrwk::Exports::UninitializeFn m_uninitialize = nullptr;
    SrvFrwk::Exports::FreeProviderFn m_freeProvider = nullptr;
    bool m_initialized = false;
    bool m_started = false;
    std::unique_ptr<Manager> m_manager;
    SrvFrwk::Interface::IEnforceProvider* m_provider = nullptr;
};

// The module's name beside the running program: Orvexdal.dll (the platform layer maps the
// name to Orvexdal.so on Linux).
std::u16string ModuleBesideProgram(const std::u16string& _name = u"Orvexdal.dll");

// A service state as words ("Running").
const char* StateName(ULONG _state);

}  // namespace host
