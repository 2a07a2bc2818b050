// The life cycle of one utility object of the framework's utility library: load the library,
// initialise it, create and initialise the utility, query values, and all of it undone again.
// A provider is used by one thread at a time; several may exist at once (the platform counts
// the library's loads).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/service/Common/Interfaces/SrvFrwk_UtilityInterfaces.h"
#include "framework/service/Common/Library/SrvFrwk_LibraryUtility.h"

namespace SrvFrwk::Utility {

class Provider {
public:
    Provider() = default;
    // Undoes a binding its owner left in place (Uninitialize with two zero values).
    virtual ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Binds the library at _szPath and creates the utility _pUtilityId names. Returns 0;
    // kInvalidArgument for an empty path; kObjectState when already bound or when the library hands
    // out no utility; kUtilityLibrary when the library cannot be loaded or lacks an entry point;
    // otherwise the failing call's result. A failed Initialize has already undone its work.
    int32_t Initialize(const std::u16string& _szPath, const GUID* _pUtilityId, const ULONG* _pulFirst,
                       const ULONG* _pulSecond, PVOID _pvReserved);
    // Asks the utility for a value into _pvOutput. kObjectState without a utility, otherwise
    // the utility's result.
    int32_t QueryValue(const ULONG& _ulValueType, const ULONG& _ulValueSubType, const ULONG& _ulValueOption,
                       PVOID _pvOutput, const ULONG& _ulParam5, const ULONG& _ulParam6, PVOID _pvReserved);
    // Uninitialises and frees the utility, uninitialises and unloads the library; the provider
    // is empty afterwards. Returns SfUt_Uninitialize's result (0 when nothing was bound, or the
    // utility's Uninitialize result when the library's entry is missing).
    int32_t Uninitialize(const ULONG* _pulFirst, const ULONG* _pulSecond, PVOID _pvReserved);

    bool IsBound() const { return m_pUtilityLibrary != nullptr; }

private:
    // Uninitialises the stored utility, hands _pIToFree to SfUt_FreeUtility, uninitialises and
    // unloads the library and empties the provider.
    int32_t Release(const ULONG* _pulFirst, const ULONG* _pulSecond, Interface::IUtilityEx* _pIToFree);

    GUID m_guidUtility{};
    Interface::IUtilityEx* m_pIUtilityEx = nullptr;
    std::unique_ptr<Library::Utility> m_pUtilityLibrary;
};

}  // namespace SrvFrwk::Utility
