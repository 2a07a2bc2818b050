/*
 * Binds the utility library's four entry points onto a VxCommon::Library::Wrapper. Initialize
 * checks the path and loads through the Wrapper's Load. OnLoad fills or clears the four function
 * pointers and the loaded flag. Uninitialize unloads only a binding marked loaded, and both public
 * calls log failures with the error code they receive.
 */
#include "framework/service/Common/Library/SrvFrwk_LibraryUtility.h"

#include "common/VxCommon/VxComn_DebugLog.h"

namespace SrvFrwk::Library {

// The qualified call runs this class's OnLoad with false, which only clears the pointers and the
// flag.
Utility::~Utility() { Utility::OnLoad(false, nullptr); }

bool Utility::OnLoad(bool _bLoad, DWORD* _pdwError) {
    if (!_bLoad) {
        m_pfnInitialize = nullptr;
        m_pfnUninitialize = nullptr;
        m_pfnCreateUtility = nullptr;
        m_pfnFreeUtility = nullptr;
        m_bLoaded = false;
        return true;
    }
    bool bResult = true;
    bResult &= GetProcAs(&m_pfnInitialize, u"SfUt_Initialize", _pdwError);
    bResult &= GetProcAs(&m_pfnUninitialize, u"SfUt_Uninitialize", _pdwError);
    bResult &= GetProcAs(&m_pfnCreateUtility, u"SfUt_CreateUtility", _pdwError);
    bResult &= GetProcAs(&m_pfnFreeUtility, u"SfUt_FreeUtility", _pdwError);
    // m_bLoaded follows the combined result, so a partly resolved binding counts as not loaded and
    // Uninitialize refuses to unload it.
    m_bLoaded = bResult;
    return bResult;
}

bool Utility::Initialize(const std::u16string& _szPath) {
    VXLOG_SCOPE_AT(VxCommon::kLogDetail, u"LibSfUtility::Initialize()");
    if (_szPath.empty()) {
        VXLOG(VxCommon::kLogError, u"*** LibSfUtility::Initialize() - Parameter was invalid.");
        return false;
    }
    DWORD dwError = ERROR_SUCCESS;
    if (!Load(_szPath, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** LibSfUtility::Initialize() - InitializeLibrary() failed. [0x%08x]", dwError);
        return false;
    }
    return true;
}

bool Utility::Uninitialize() {
    VXLOG_SCOPE_AT(VxCommon::kLogDetail, u"LibSfUtility::Uninitialize()");
    // Preset so that a binding that is not loaded still logs a code, since Unload is then never
    // called.
    DWORD dwError = ERROR_INVALID_HANDLE;
    // A binding that never became loaded keeps its module until it is destroyed.
    if (IsLoaded() && Unload(&dwError)) return true;
    VXLOG(VxCommon::kLogError, u"*** LibSfUtility::Uninitialize() - UnInitializeLibrary() failed. [0x%08x]", dwError);
    return false;
}

}  // namespace SrvFrwk::Library
