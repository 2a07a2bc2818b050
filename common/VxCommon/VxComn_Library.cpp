#include "common/VxCommon/VxComn_Library.h"

namespace VxCommon::Library {

Base::~Base() {
    if (m_hModule) FreeLibrary(m_hModule);
}

Wrapper::~Wrapper() {
    if (m_bLoaded && m_hModule && FreeLibrary(m_hModule)) m_hModule = nullptr;
    // Specialisations are already destroyed here, so their entry points are cleared by their own
    // destructors; the flag is ours.
    m_bLoaded = false;
}

bool Wrapper::Load(const std::u16string& _szPath, DWORD* _pdwError) {
    if (m_bLoaded || m_hModule) {
        if (_pdwError) *_pdwError = ERROR_OBJECT_ALREADY_EXISTS;
        return false;
    }
    HMODULE module = LoadLibraryW(pal::W(_szPath));
    if (!module) {
        if (_pdwError) *_pdwError = GetLastError();
        return false;
    }
    m_hModule = module;
    return OnLoad(true, _pdwError);
}

bool Wrapper::Unload(DWORD* _pdwError) {
    if (!m_hModule) {
        if (_pdwError) *_pdwError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!FreeLibrary(m_hModule)) {
        if (_pdwError) *_pdwError = GetLastError();
        return false;
    }
    m_hModule = nullptr;
    return OnLoad(false, _pdwError);
}

bool Wrapper::GetProc(FARPROC* _ppfn, const char16_t* _pszName, DWORD* _pdwError) {
    if (!_ppfn || !_pszName) {
        if (_pdwError) *_pdwError = ERROR_BAD_ARGUMENTS;
        return false;
    }
    if (!m_hModule) {
        if (_pdwError) *_pdwError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Export names are ASCII; GetProcAddress takes them narrow.
    std::string name;
    for (const char16_t* p = _pszName; *p; ++p) name += static_cast<char>(*p);
    *_ppfn = GetProcAddress(m_hModule, name.c_str());
    if (!*_ppfn) {
        if (_pdwError) *_pdwError = GetLastError();
        return false;
    }
    return true;
}

std::u16string JoinPath(const std::u16string& _szFolder, const std::u16string& _szFile) {
    if (_szFolder.empty() || _szFolder.back() == u'\\') return _szFolder + _szFile;
    return _szFolder + u"\\" + _szFile;
}

}  // namespace VxCommon::Library
