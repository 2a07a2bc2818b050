// Run-time binding of companion libraries: the module handle and the table of entry points.
#pragma once

#include <string>

#include "common/pal/win32api.h"

namespace VxCommon::Library {

// Owns a module handle; the destructor frees a module still loaded (failures ignored).
class Base {
public:
    Base() = default;
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    HMODULE GetModule() const { return m_hModule; }

protected:
    HMODULE m_hModule = nullptr;
};

// A library whose named entry points must all resolve. Specialisations implement OnLoad:
// with true it resolves every entry point and reports whether all did, with false it clears them.
class Wrapper : public Base {
public:
    ~Wrapper() override;

    // Loads _szPath and resolves the entry points. Refused (error 5010) while a module is held.
    // A library that loads but lacks an entry point stays mapped with IsLoaded() false.
    bool Load(const std::u16string& _szPath, DWORD* _pdwError = nullptr);
    // Frees the module and clears the entry points.
    bool Unload(DWORD* _pdwError = nullptr);
    bool IsLoaded() const { return m_bLoaded; }

protected:
    virtual bool OnLoad(bool _bLoaded, DWORD* _pdwError) = 0;

    // Resolves one export by name. Errors: 160 without name or output, 6 without a module,
    // otherwise the platform's last error.
    bool GetProc(FARPROC* _ppfn, const char16_t* _pszName, DWORD* _pdwError);

    template <class Function>
    bool GetProcAs(Function* _ppfn, const char16_t* _pszName, DWORD* _pdwError) {
        FARPROC proc = nullptr;
        const bool ok = GetProc(&proc, _pszName, _pdwError);
        *_ppfn = ok ? pal::ProcAs<Function>(proc) : nullptr;
        return ok;
    }

    bool m_bLoaded = false;
};

// Joins a folder and a file name with one backslash.
std::u16string JoinPath(const std::u16string& _szFolder, const std::u16string& _szFile);

}  // namespace VxCommon::Library
