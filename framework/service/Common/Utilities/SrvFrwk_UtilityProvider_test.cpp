/*
 * Checks Provider against test builds of the utility library, one build per fault. Each result is
 * compared with the call sequence the build recorded and with the "***" lines written to the log.
 * The fixture opens the log for each test. Failures both reads and clears the recorded messages,
 * so each check sees only the lines written since the previous check. The last two tests use the
 * real library and the library binding directly.
 */
#include "framework/service/Common/Utilities/SrvFrwk_UtilityProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/tests/test_support.h"
#include "framework/Common/Frwk_Results.h"

using SrvFrwk::Interface::kWebAccessControlUtilityId;
using SrvFrwk::Interface::WebAccessControlList;
using SrvFrwk::Library::Utility;
using SrvFrwk::Utility::Provider;
using vxtest::LogRecorder;
using Lines = std::vector<std::u16string>;

namespace {

// The failure code the fault builds return; the tests compare results and logged hexadecimal text
// against it.
constexpr int32_t kFailure = static_cast<int32_t>(0x80004005);
constexpr ULONG kZero = 0;

// Each test build lives in its own folder under the binary folder, and all of them share the same
// file name.
std::u16string LibraryIn(const std::u16string& folder) { return vxtest::BinaryFolder() + folder + u"\\Lomatrix.dll"; }

// A test build of the utility library, held by the test so its call record outlives the
// provider's unload.
class FaultLibrary {
public:
    // Loading the build here holds a second load, so the module and its call record stay after the
    // provider unloads. The record is reset so that it holds only this test's calls.
    explicit FaultLibrary(const std::u16string& folder)
        : m_path(LibraryIn(u"utility-" + folder)), m_module(LoadLibraryW(pal::W(m_path))) {
        EXPECT_NE(m_module, nullptr) << pal::ToUtf8(m_path);
        if (m_module) pal::ProcAs<void (*)()>(GetProcAddress(m_module, "UtilityFaultReset"))();
    }
    ~FaultLibrary() {
        if (m_module) FreeLibrary(m_module);
    }
    std::string Calls() const {
        // Without a module the record reads as empty.
        return m_module ? pal::ProcAs<const char* (*)()>(GetProcAddress(m_module, "UtilityFaultCalls"))() : "";
    }
    const std::u16string& Path() const { return m_path; }

private:
    std::u16string m_path;
    HMODULE m_module;
};

class UtilityProvider : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF)); }
    void TearDown() override { LogRecorder::CloseLog(); }

    // Keeps only the lines that start with "***", the marker of failure messages. It then clears
    // the recorder so that the next call starts afresh.
    Lines Failures() {
        Lines failures;
        for (const auto& m : m_recorder.Messages())
            if (m.rfind(u"***", 0) == 0) failures.push_back(m);
        m_recorder.Clear();
        return failures;
    }
    static int32_t Init(Provider& provider, const std::u16string& path) {
        return provider.Initialize(path, &kWebAccessControlUtilityId, &kZero, &kZero, nullptr);
    }
    // Type 16 is the only type the fault builds answer; any other type makes their QueryValue
    // fail.
    static int32_t Query(Provider& provider, WebAccessControlList& list, ULONG type = 16) {
        return provider.QueryValue(type, 0, 0, &list, 0, 0, nullptr);
    }

    LogRecorder m_recorder;
};

TEST_F(UtilityProvider, FullLifeCycleInOrder) {
    FaultLibrary library(u"none");
    Provider provider;
    ASSERT_EQ(Init(provider, library.Path()), 0);
    WebAccessControlList list;
    ASSERT_EQ(Query(provider, list), 0);
    EXPECT_EQ(list.ExemptUrls(), std::vector<std::string>{"a.example/*"});

    // A second Initialize is refused and leaves the first binding working.
    EXPECT_EQ(Init(provider, library.Path()), SrvFrwk::Result::kObjectState);
    EXPECT_EQ(Failures(), Lines{u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pIUtilityEx or "
                                u"this->m_pUtilityLibrary were invalid."});
    EXPECT_EQ(Query(provider, list), 0);

    EXPECT_EQ(provider.Uninitialize(&kZero, &kZero, nullptr), 0);
    EXPECT_FALSE(provider.IsBound());
    // There are two QueryValue calls and no second SfUt_Initialize, because the refused Initialize
    // reached no library code. The release steps follow in the reverse order of setup.
    EXPECT_EQ(library.Calls(),
              "SfUt_Initialize SfUt_CreateUtility Utility.Initialize QueryValue QueryValue Utility.Uninitialize "
              "SfUt_FreeUtility SfUt_Uninitialize");
    EXPECT_EQ(Failures(), Lines{});

    // Empty again: queries are refused without the library, Uninitialize is quiet.
    EXPECT_EQ(Query(provider, list), SrvFrwk::Result::kObjectState);
    EXPECT_EQ(Failures(), Lines{u"*** SrvFrwk::Utility::Provider::QueryValue() - this->m_pIUtilityEx was invalid."});
    EXPECT_EQ(provider.Uninitialize(&kZero, &kZero, nullptr), 0);
    EXPECT_EQ(Failures(), Lines{});
}

TEST_F(UtilityProvider, FailedInitializeUndoesItsWork) {
    const std::u16string bindFailed =
        u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pUtilityLibrary->Initialize() failed. [";
    // Logged by the binding's own Uninitialize when Release tidies up after a load that failed.
    const std::u16string unloadSix = u"*** LibSfUtility::Uninitialize() - UnInitializeLibrary() failed. [0x00000006]";
    struct Case {
        std::u16string folder;
        int32_t result;
        std::string calls;
        Lines failures;  // {path} stands for the library's path
    };
    const Case kCases[] = {
        {u"absent",
         SrvFrwk::Result::kUtilityLibrary,
         "",
         {u"*** LibSfUtility::Initialize() - InitializeLibrary() failed. [0x0000007e]", bindFailed + u"{path}]",
          unloadSix}},
        // Loads but lacks SfUt_FreeUtility: the resolved SfUt_Uninitialize is still called, the
        // missing entry is not.
        {u"no-free",
         SrvFrwk::Result::kUtilityLibrary,
         "SfUt_Uninitialize",
         {u"*** LibSfUtility::Initialize() - InitializeLibrary() failed. [0x0000007f]", bindFailed + u"{path}]",
          unloadSix}},
        {u"initialize-fails",
         kFailure,
         "SfUt_Initialize SfUt_FreeUtility(null) SfUt_Uninitialize",
         {u"*** SrvFrwk::Utility::Provider::Initialize() - this->m_pUtilityLibrary->SfUt_Initialize() failed. "
          u"[0x80004005]"}},
        {u"null-utility",
         SrvFrwk::Result::kObjectState,
         "SfUt_Initialize SfUt_CreateUtility SfUt_FreeUtility(null) SfUt_Uninitialize",
         {u"*** SrvFrwk::Utility::Provider::Initialize() - pIUtilityEx was invalid."}},
        // The utility that failed to initialise is freed, not uninitialised.
        {u"utility-initialize-fails",
         kFailure,
         "SfUt_Initialize SfUt_CreateUtility Utility.Initialize SfUt_FreeUtility SfUt_Uninitialize",
         {u"*** SrvFrwk::Utility::Provider::Initialize() - pIUtilityEx->Initialize() failed. [0x80004005]"}},
    };
    // The call record is read while the test's load still holds the module; the block then
    // destroys provider and library in reverse order.
    for (const auto& c : kCases) {
        SCOPED_TRACE(pal::ToUtf8(c.folder));
        const std::u16string path = LibraryIn(u"utility-" + c.folder);
        std::string calls;
        {
            std::unique_ptr<FaultLibrary> library;
            // The absent case loads nothing, so its call record stays empty.
            if (c.folder != u"absent") library = std::make_unique<FaultLibrary>(c.folder);
            Provider provider;
            EXPECT_EQ(Init(provider, path), c.result);
            // Whichever step failed, Initialize has already released the binding.
            EXPECT_FALSE(provider.IsBound());
            if (library) calls = library->Calls();
        }
        EXPECT_EQ(calls, c.calls);
        Lines expected;
        for (auto line : c.failures) {
            // 6 is the length of "{path}"; the message carries the path the provider was given.
            if (auto at = line.find(u"{path}"); at != std::u16string::npos) line.replace(at, 6, path);
            expected.push_back(line);
        }
        EXPECT_EQ(Failures(), expected);
    }
}

TEST_F(UtilityProvider, RefusedArgumentsAndFailedQueries) {
    Provider provider;
    // An empty path is refused before any library is loaded, which leaves the provider unbound.
    EXPECT_EQ(Init(provider, u""), SrvFrwk::Result::kInvalidArgument);
    EXPECT_FALSE(provider.IsBound());
    EXPECT_EQ(Failures(), Lines{u"*** SrvFrwk::Utility::Provider::Initialize() - Parameter was invalid."});

    FaultLibrary library(u"query-fails");
    // The same provider binds after the refusal, which shows that the refusal changed nothing.
    ASSERT_EQ(Init(provider, library.Path()), 0);
    WebAccessControlList list;
    EXPECT_EQ(Query(provider, list), kFailure);
    EXPECT_EQ(Failures(),
              Lines{u"*** SrvFrwk::Utility::Provider::QueryValue() - this->m_pIUtility->QueryValue() failed. "
                    u"[0x80004005],VT[0x00000010],VS[0x00000000],VO[0x00000000]"});
    EXPECT_EQ(provider.Uninitialize(&kZero, &kZero, nullptr), 0);
}

// Leaving the scope without calling Uninitialize still runs the whole release sequence, through
// the destructor.
TEST_F(UtilityProvider, DestroyingABoundProviderReleasesIt) {
    FaultLibrary library(u"none");
    {
        Provider provider;
        ASSERT_EQ(Init(provider, library.Path()), 0);
    }
    EXPECT_EQ(library.Calls(),
              "SfUt_Initialize SfUt_CreateUtility Utility.Initialize Utility.Uninitialize SfUt_FreeUtility "
              "SfUt_Uninitialize");
}

// Uses the real library beside the test binary. Types other than 16, a null output and subtype 1
// each return a negative result and leave the list empty.
TEST_F(UtilityProvider, RealLibraryRefusesUnknownValueTypes) {
    Provider provider;
    ASSERT_EQ(Init(provider, vxtest::BinaryFolder() + u"Lomatrix.dll"), 0);
    WebAccessControlList list;
    for (ULONG type : {0u, 15u, 17u, 0xFFFFFFFFu}) EXPECT_LT(Query(provider, list, type), 0) << type;
    EXPECT_LT(provider.QueryValue(16, 0, 0, nullptr, 0, 0, nullptr), 0);
    EXPECT_LT(provider.QueryValue(16, 1, 0, &list, 0, 0, nullptr), 0);
    EXPECT_TRUE(list.ExemptUrls().empty());
    EXPECT_EQ(provider.Uninitialize(&kZero, &kZero, nullptr), 0);
}

// Exercises the library binding alone. Entry points are null until Initialize loads the module and
// are resolved afterwards. A second Initialize on a loaded binding and an empty path both fail,
// each with its own log line. Uninitialize clears the module and the entry points, and a second
// Uninitialize fails and logs.
TEST_F(UtilityProvider, LibraryBindingStates) {
    Utility binding;
    EXPECT_EQ(binding.GetModule(), nullptr);
    EXPECT_FALSE(binding.IsLoaded());
    EXPECT_EQ(binding.m_pfnInitialize, nullptr);
    ASSERT_TRUE(binding.Initialize(LibraryIn(u"utility-none")));
    EXPECT_TRUE(binding.IsLoaded());
    EXPECT_NE(binding.m_pfnInitialize, nullptr);
    EXPECT_NE(binding.m_pfnUninitialize, nullptr);
    EXPECT_NE(binding.m_pfnCreateUtility, nullptr);
    EXPECT_NE(binding.m_pfnFreeUtility, nullptr);
    EXPECT_FALSE(binding.Initialize(LibraryIn(u"utility-none")));
    EXPECT_FALSE(binding.Initialize(u""));
    EXPECT_EQ(Failures(), (Lines{u"*** LibSfUtility::Initialize() - InitializeLibrary() failed. [0x00001392]",
                                 u"*** LibSfUtility::Initialize() - Parameter was invalid."}));
    EXPECT_TRUE(binding.Uninitialize());
    EXPECT_EQ(binding.GetModule(), nullptr);
    EXPECT_EQ(binding.m_pfnFreeUtility, nullptr);
    EXPECT_FALSE(binding.Uninitialize());
    EXPECT_EQ(Failures(), Lines{u"*** LibSfUtility::Uninitialize() - UnInitializeLibrary() failed. [0x00000006]"});
}

}  // namespace
