// Test builds of the utility library, one per fault (UTILITY_FAULT): each records the calls it
// receives, in order, for the test to read through UtilityFaultCalls (the test holds its own
// load, so the record outlives the provider's unload).
//   0 none: a working library whose QueryValue puts "a.example/*" into table 5
//   1 no SfUt_FreeUtility export
//   2 SfUt_CreateUtility succeeds without an object
//   3 QueryValue fails
//   4 SfUt_Initialize fails
//   5 the utility's Initialize fails
#include <string>

#include "common/pal/export.h"
#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_UtilityInterfaces.h"

using SrvFrwk::Interface::IUtilityEx;
using SrvFrwk::Interface::WebAccessControlList;

namespace {

constexpr int32_t kFailure = static_cast<int32_t>(0x80004005);
std::string g_calls;

void Record(const char* _pszCall) {
    if (!g_calls.empty()) g_calls += ' ';
    g_calls += _pszCall;
}

class Utility final : public IUtilityEx {
public:
    int32_t GetVersion(ULONG*, PVOID) override { return kFailure; }
    int32_t QueryValue(const ULONG* _pulType, const ULONG*, const ULONG*, PVOID _pvOutput, const ULONG*, const ULONG*,
                       PVOID) override {
        Record("QueryValue");
        if (UTILITY_FAULT == 3 || *_pulType != 16) return kFailure;
        return static_cast<WebAccessControlList*>(_pvOutput)->AppendString(5, "a.example/*", 11);
    }
    int32_t SetValue(const ULONG*, const ULONG*, PVOID, PVOID) override { return kFailure; }
    int32_t DeleteValue(const ULONG*, const ULONG*, PVOID) override { return kFailure; }
    int32_t QueryValueSize(const ULONG*, ULONG*, PVOID) override { return kFailure; }
    int32_t Refresh(PVOID) override { return kFailure; }
    int32_t Subscribe(PVOID, PVOID) override { return kFailure; }
    int32_t Unsubscribe(PVOID, PVOID) override { return kFailure; }
    int32_t Initialize(const ULONG*, const ULONG*, PVOID) override {
        Record("Utility.Initialize");
        return UTILITY_FAULT == 5 ? kFailure : 0;
    }
    int32_t Uninitialize(const ULONG*, const ULONG*, PVOID) override {
        Record("Utility.Uninitialize");
        return 0;
    }
};

}  // namespace

extern "C" {

VX_EXPORT const char* UtilityFaultCalls() { return g_calls.c_str(); }
VX_EXPORT void UtilityFaultReset() { g_calls.clear(); }

VX_EXPORT int32_t SfUt_Initialize(ULONG, ULONG, PVOID) {
    Record("SfUt_Initialize");
    return UTILITY_FAULT == 4 ? kFailure : 0;
}

VX_EXPORT int32_t SfUt_Uninitialize(ULONG, ULONG, PVOID) {
    Record("SfUt_Uninitialize");
    return 0;
}

VX_EXPORT int32_t SfUt_CreateUtility(IUtilityEx** _ppUtility, const GUID*, ULONG, ULONG, PVOID) {
    Record("SfUt_CreateUtility");
    *_ppUtility = UTILITY_FAULT == 2 ? nullptr : new Utility();
    return 0;
}

#if UTILITY_FAULT != 1
VX_EXPORT int32_t SfUt_FreeUtility(IUtilityEx* _pUtility, const GUID*, ULONG, ULONG, PVOID) {
    Record(_pUtility ? "SfUt_FreeUtility" : "SfUt_FreeUtility(null)");
    delete static_cast<Utility*>(_pUtility);
    return 0;
}
#endif

}  // extern "C"
