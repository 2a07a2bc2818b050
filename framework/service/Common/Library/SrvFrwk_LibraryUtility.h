// Binding of the framework's utility library (Lomatrix.dll): its four entry points.
// An object belongs to one thread at a time (its owner, SrvFrwk::Utility::Provider).
#pragma once

#include <string>

#include "common/VxCommon/VxComn_Library.h"
#include "framework/service/Common/Interfaces/SrvFrwk_UtilityInterfaces.h"

namespace SrvFrwk::Library {

class Utility : public VxCommon::Library::Wrapper {
public:
    Utility() { Utility::OnLoad(false, nullptr); }
    // Frees a module still held (the Wrapper's and Base's destructors) and clears the entries.
    ~Utility() override;

    // Loads the library at _szPath (an absolute path) and resolves the four entry points.
    // False after a failure line for an empty path, a load refused (5010 while a module is
    // held), a file that cannot be loaded or an entry point that is missing; a module that did
    // load stays held until Uninitialize or destruction.
    bool Initialize(const std::u16string& _szPath);
    // Unloads the library. False after a failure line with 6 when the binding is not loaded or
    // holds no module, or with the platform's error when freeing fails.
    bool Uninitialize();

    // True: resolves the entry points in the order SfUt_Initialize, SfUt_Uninitialize,
    // SfUt_CreateUtility, SfUt_FreeUtility, all of them even after a failure, and reports
    // whether all resolved (the last failure's code in *_pdwError). False: clears them.
    bool OnLoad(bool _bLoad, DWORD* _pdwError) override;

    Interface::SfUtInitializeFn m_pfnInitialize = nullptr;
    Interface::SfUtUninitializeFn m_pfnUninitialize = nullptr;
    Interface::SfUtCreateUtilityFn m_pfnCreateUtility = nullptr;
    Interface::SfUtFreeUtilityFn m_pfnFreeUtility = nullptr;
};

}  // namespace SrvFrwk::Library
