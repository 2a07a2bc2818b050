/*
 * Manages one utility object from a dynamically loaded library. Initialize loads the library
 * binding, calls SfUt_Initialize, creates the utility through SfUt_CreateUtility and initialises
 * it; QueryValue forwards to that utility. Uninitialize and the destructor go through Release,
 * which undoes these steps in reverse order and unloads the library. A set m_pUtilityLibrary means
 * bound, and m_pIUtilityEx is stored only after every step has succeeded. Each failing step of
 * Initialize releases the binding itself.
 */
#include "framework/service/Common/Utilities/SrvFrwk_UtilityProvider.h"

#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"

namespace SrvFrwk::Utility {

namespace {
// A zero with static storage, so its address can be passed as both ULONG pointers in the cleanup
// calls.
constexpr ULONG kZero = 0;
}

Provider::~Provider() {
    if (m_pUtilityLibrary) Uninitialize(&kZero, &kZero, nullptr);
}

int32_t Provider::Initialize(const std::u16string& _szPath, const GUID* _pUtilityId, const ULONG* _pulFirst,
                             const ULONG* _pulSecond, PVOID /*_pvReserved*/) {
    VXLOG_SCOPE_AT(VxCommon::kLogDetail, u"SrvFrwk::Utility::Provider::Initialize()");
    if (_szPath.empty() || !_pUtilityId || !_pulFirst || !_pulSecond) {
        VXLOG(VxCommon::kLogError, u"*** SrvFrwk::Utility::Provider::Initialize() - Parameter was invalid.");
        return Result::kInvalidArgument;
    }
    // A second call on a bound provider is refused before anything changes, so the existing
    // binding keeps working.
    if (m_pIUtilityEx || m_pUtilityLibrary) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pIUtilityEx or this->m_pUtilityLibrary were "
              u"invalid.");
        return Result::kObjectState;
    }
    // Stored before loading because Release passes &m_guidUtility to SfUt_FreeUtility on every
    // cleanup path, the failure paths below included.
    m_guidUtility = *_pUtilityId;
    // The nothrow form turns a failed allocation into a null pointer, which is reported as
    // kObjectState, rather than an exception.
    m_pUtilityLibrary.reset(new (std::nothrow) Library::Utility());
    if (!m_pUtilityLibrary) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pUtilityLibrary was invalid.");
        return Result::kObjectState;
    }
    if (!m_pUtilityLibrary->Initialize(_szPath)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pUtilityLibrary->Initialize() failed. [%s]",
              _szPath);
        // m_pUtilityLibrary exists here, so Release runs, calls whichever release entry points the
        // binding resolved while its module is loaded, and unloads it.
        Uninitialize(&kZero, &kZero, nullptr);
        return Result::kUtilityLibrary;
    }
    int32_t hr = m_pUtilityLibrary->m_pfnInitialize(*_pulFirst, *_pulSecond, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pUtilityLibrary->SfUt_Initialize() failed. "
              u"[0x%08x]",
              hr);
        Uninitialize(&kZero, &kZero, nullptr);
        return hr;
    }
    Interface::IUtilityEx* pIUtilityEx = nullptr;
    hr = m_pUtilityLibrary->m_pfnCreateUtility(&pIUtilityEx, &m_guidUtility, *_pulFirst, *_pulSecond, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pUtilityLibrary->SfUt_CreateUtility() failed. "
              u"[0x%08x]",
              hr);
        Uninitialize(&kZero, &kZero, nullptr);
        return hr;
    }
    // A success without an object counts as failure; cleanup then hands SfUt_FreeUtility a null
    // utility, because m_pIUtilityEx is still unset.
    if (!pIUtilityEx) {
        VXLOG(VxCommon::kLogError, u"*** SrvFrwk::Utility::Provider::Initialize() - pIUtilityEx was invalid.");
        Uninitialize(&kZero, &kZero, nullptr);
        return Result::kObjectState;
    }
    hr = pIUtilityEx->Initialize(_pulFirst, _pulSecond, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::Initialize() - pIUtilityEx->Initialize() failed. [0x%08x]", hr);
        // The utility never became ready: it is not uninitialised, but it is handed back to
        // the library to be freed rather than lost.
        Release(&kZero, &kZero, pIUtilityEx);
        return hr;
    }
    // Set only now, so QueryValue and Release never reach a utility that is only partly
    // initialised.
    m_pIUtilityEx = pIUtilityEx;
    return Result::kSuccess;
}

int32_t Provider::QueryValue(const ULONG& _ulValueType, const ULONG& _ulValueSubType, const ULONG& _ulValueOption,
                             PVOID _pvOutput, const ULONG& _ulParam5, const ULONG& _ulParam6, PVOID /*_pvReserved*/) {
    VXLOG_SCOPE_AT(VxCommon::kLogDetail, u"SrvFrwk::Utility::Provider::QueryValue()");
    if (!m_pIUtilityEx) {
        VXLOG(VxCommon::kLogError, u"*** SrvFrwk::Utility::Provider::QueryValue() - this->m_pIUtilityEx was invalid.");
        return Result::kObjectState;
    }
    // The reference arguments are passed on by address, and the reserved pointer is not forwarded.
    // The result comes back unchanged; a failure only adds a log line with its type, subtype and
    // option.
    const int32_t hr = m_pIUtilityEx->QueryValue(&_ulValueType, &_ulValueSubType, &_ulValueOption, _pvOutput,
                                                 &_ulParam5, &_ulParam6, nullptr);
    if (Result::Failed(hr)) {
        VXLOG(VxCommon::kLogError,
              u"*** SrvFrwk::Utility::Provider::QueryValue() - this->m_pIUtility->QueryValue() failed. "
              u"[0x%08x],VT[0x%08x],VS[0x%08x],VO[0x%08x]",
              hr, _ulValueType, _ulValueSubType, _ulValueOption);
    }
    return hr;
}

int32_t Provider::Uninitialize(const ULONG* _pulFirst, const ULONG* _pulSecond, PVOID /*_pvReserved*/) {
    VXLOG_SCOPE_AT(VxCommon::kLogDetail, u"SrvFrwk::Utility::Provider::Uninitialize()");
    return Release(_pulFirst, _pulSecond, m_pIUtilityEx);
}

// _pIToFree is kept apart from m_pIUtilityEx so that Initialize can free a utility it never
// stored; that one is freed but not uninitialised. hr ends as SfUt_Uninitialize's result when that
// entry exists, and otherwise as the utility's Uninitialize result. A SfUt_FreeUtility failure is
// only logged.
int32_t Provider::Release(const ULONG* _pulFirst, const ULONG* _pulSecond, Interface::IUtilityEx* _pIToFree) {
    int32_t hr = Result::kSuccess;
    if (!m_pUtilityLibrary) return hr;
    // Null pointers count as zero, so the calls below receive these copies and never the caller's
    // pointers.
    const ULONG ulFirst = _pulFirst ? *_pulFirst : 0;
    const ULONG ulSecond = _pulSecond ? *_pulSecond : 0;
    if (m_pIUtilityEx) {
        hr = m_pIUtilityEx->Uninitialize(&ulFirst, &ulSecond, nullptr);
        if (Result::Failed(hr)) {
            VXLOG(VxCommon::kLogError,
                  u"*** SrvFrwk::Utility::Provider::Uninitialize() - this->m_pIUtilityEx->Uninitialize() failed. "
                  u"[0x%08x]",
                  hr);
        }
    }
    // Each entry point is checked on its own, so a binding whose load resolved only part of them
    // still gets the calls it has.
    if (m_pUtilityLibrary->GetModule()) {
        if (m_pUtilityLibrary->m_pfnFreeUtility) {
            const int32_t hrFree =
                m_pUtilityLibrary->m_pfnFreeUtility(_pIToFree, &m_guidUtility, ulFirst, ulSecond, nullptr);
            if (Result::Failed(hrFree)) {
                VXLOG(VxCommon::kLogError,
                      u"*** SrvFrwk::Utility::Provider::Uninitialize() - this->m_pUtilityLibrary->SfUt_FreeUtility() "
                      u"failed. [0x%08x]",
                      hrFree);
            }
        }
        if (m_pUtilityLibrary->m_pfnUninitialize) {
            hr = m_pUtilityLibrary->m_pfnUninitialize(ulFirst, ulSecond, nullptr);
            if (Result::Failed(hr)) {
                VXLOG(VxCommon::kLogError,
                      u"*** SrvFrwk::Utility::Provider::Uninitialize() - this->m_pUtilityLibrary->SfUt_Uninitialize() "
                      u"failed. [0x%08x]",
                      hr);
            }
        }
    }
    // Cleared before the module is unloaded, so no pointer into unloaded code is kept; reset then
    // makes IsBound false.
    m_pIUtilityEx = nullptr;
    m_pUtilityLibrary->Uninitialize();
    m_pUtilityLibrary.reset();
    return hr;
}

}  // namespace SrvFrwk::Utility
