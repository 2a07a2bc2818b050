// The exports and the factory, both linked in and through the real module and loader.
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_Registry.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ProviderExports.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"
#include "framework/service/layer/providers/orvexdal/ServiceFactory.h"

using namespace SrvFrwk;
using Interface::IEnforceProvider;
using vxtest::LogRecorder;

namespace {

// Attach reads the log settings from the machine's registry: on POSIX a store of this test's own.
const std::string kStore = vxtest::UseTemporaryRegistry();
// The log-settings key that TearDown and the module test delete as a whole tree, so settings from
// one test do not carry over to the next.
constexpr const char16_t* kLogKey = u"Software\\Velmora\\Kindara\\1\\DebugLog";

// A GUID that differs from the provider's, used to make the factory reject create and free
// requests.
const GUID kForeignGuid = {0x47AAC812, 0xA9C8, 0x4226, {0x95, 0x58, 0xDF, 0xD8, 0x0A, 0xDA, 0xD1, 0x6E}};

// Each test starts with an open LogRecorder, so the messages an export logs can be compared in the
// order they were logged.
class ExportsTest : public ::testing::Test {
protected:
    // Attach keeps the recorder that is already open and takes its mask from the settings.
    void SetUp() override {
        // The settings are written before the recorder opens, because attach takes its mask from
        // them while keeping the open recorder.
        engine_test::SetLogSettings(0x100);
        ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    }
    void TearDown() override {
        // Detach runs only if a test left the factory alive, so tests that never attach do not
        // call it.
        if (g_pServiceFactory) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        LogRecorder::CloseLog();
        vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, kLogKey);
    }
    // The recorded log messages in order, as the tests compare whole vectors.
    std::vector<std::u16string> Failures() { return recorder.Messages(); }
    LogRecorder recorder;
    engine_test::NullManager manager;
};

// With no attach, g_pServiceFactory is null. Every export returns kObjectState, logs one line
// naming itself, and leaves the out pointer null.
TEST_F(ExportsTest, WithoutAFactoryEveryExportRefuses) {
    ASSERT_EQ(g_pServiceFactory, nullptr);
    IEnforceProvider* provider = nullptr;
    EXPECT_EQ(SfPv_Initialize(0, 0, nullptr), Result::kObjectState);
    EXPECT_EQ(SfPv_Uninitialize(0, 0, nullptr), Result::kObjectState);
    EXPECT_EQ(SfPv_CreateProvider(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr),
              Result::kObjectState);
    EXPECT_EQ(SfPv_FreeProvider(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), Result::kObjectState);
    EXPECT_EQ(provider, nullptr);
    EXPECT_EQ(Failures(), (std::vector<std::u16string>{
                              u"*** SfPv_Initialize() - ::g_pServiceFactory was invalid.",
                              u"*** SfPv_Uninitialize() - ::g_pServiceFactory was invalid.",
                              u"*** SfPv_CreateProvider() - ::g_pServiceFactory was invalid.",
                              u"*** SfPv_FreeProvider() - ::g_pServiceFactory was invalid.",
                          }));
}

TEST_F(ExportsTest, AttachAndDetachCreateAndDestroyTheFactory) {
    // The mask is changed just before attach, so the later check proves it was read at attach time
    // and not left over from SetUp.
    engine_test::SetLogSettings(0x110);
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_NE(g_pServiceFactory, nullptr);
    EXPECT_EQ(VxCommon::DebugLog::Instance().GetLevelMask(), 0x110u) << "the mask comes from the settings";
    // A thread attach returns true and adds no log line; only the two process lines appear below.
    EXPECT_TRUE(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(g_pServiceFactory, nullptr);
    EXPECT_FALSE(VxCommon::DebugLog::Instance().IsInitialized()) << "detach closes the log";
    EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"*** Orvexdal.dll was loaded as process attach.",
                                                       u"*** Orvexdal.dll was unloaded as process detach."}));
}

TEST_F(ExportsTest, FactoryRulesForCreateAndFree) {
    ASSERT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    // The attach line is cleared, so only the failures of this test are compared at the end.
    recorder.Clear();
    EXPECT_EQ(SfPv_Initialize(1, 2, nullptr), Result::kNotHandled) << "the factory keeps the default";
    EXPECT_EQ(SfPv_Uninitialize(1, 2, nullptr), Result::kNotHandled);

    // A non-null sentinel, so the test can see whether a rejected create wrote to the out pointer.
    IEnforceProvider* untouched = reinterpret_cast<IEnforceProvider*>(uintptr_t{0x1234});
    // A foreign GUID is checked first and logs its own message. The three calls below, each with
    // one null argument, all log one shared message.
    EXPECT_EQ(SfPv_CreateProvider(&untouched, &kForeignGuid, &manager, 0, 0, nullptr), Result::kInvalidArgument);
    EXPECT_EQ(untouched, reinterpret_cast<IEnforceProvider*>(uintptr_t{0x1234})) << "out pointer left alone";
    EXPECT_EQ(SfPv_CreateProvider(nullptr, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr),
              Result::kInvalidArgument);
    EXPECT_EQ(SfPv_CreateProvider(&untouched, &GUID_PrivacyDataProtectionProvider, nullptr, 0, 0, nullptr),
              Result::kInvalidArgument);
    EXPECT_EQ(SfPv_CreateProvider(&untouched, nullptr, &manager, 0, 0, nullptr), Result::kInvalidArgument);

    IEnforceProvider* first = nullptr;
    ASSERT_EQ(SfPv_CreateProvider(&first, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    ASSERT_NE(first, nullptr);
    // Rejected frees must not destroy first, which is still needed for the checks below.
    EXPECT_EQ(SfPv_FreeProvider(first, &kForeignGuid, 0, 0, nullptr), Result::kInvalidArgument);
    EXPECT_EQ(SfPv_FreeProvider(nullptr, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), Result::kInvalidArgument);

    // A second provider makes the factory forget the first, which can no longer be freed here.
    IEnforceProvider* second = nullptr;
    // The factory now tracks only second, so freeing first is refused as an unknown pointer.
    ASSERT_EQ(SfPv_CreateProvider(&second, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    EXPECT_EQ(SfPv_FreeProvider(first, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), Result::kInvalidArgument);
    EXPECT_EQ(SfPv_FreeProvider(second, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
    // After a successful free the factory tracks nothing, so the same pointer is refused.
    EXPECT_EQ(SfPv_FreeProvider(second, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), Result::kInvalidArgument)
        << "a second free of the same pointer";
    // FreeInterface finds no service manager, because the last tracked provider has just been
    // freed.
    EXPECT_EQ(g_pServiceFactory->FreeInterface(), Result::kObjectState) << "no manager left to free";
    // The factory no longer tracks first, so the test has to destroy it itself.
    delete first;  // the host's to destroy: the factory forgot it

    // One line per rejected call above, in call order. Each free of an unknown pointer logs the
    // same text.
    EXPECT_EQ(Failures(), (std::vector<std::u16string>{
                              u"*** FactoryBase::CreateProvider() - pProviderGuid was invalid.",
                              u"*** FactoryBase::CreateProvider() - _ppProviderContext, pIProviderManager, or "
                              u"pProviderGuid were invalid.",
                              u"*** FactoryBase::CreateProvider() - _ppProviderContext, pIProviderManager, or "
                              u"pProviderGuid were invalid.",
                              u"*** FactoryBase::CreateProvider() - _ppProviderContext, pIProviderManager, or "
                              u"pProviderGuid were invalid.",
                              u"*** FactoryBase::FreeProvider() - pProviderGuid was invalid.",
                              u"*** FactoryBase::FreeProvider() - pIEnforceProvider or pProviderGuid were invalid.",
                              u"*** FactoryBase::FreeProvider() - pIEnforceProvider was invalid.",
                              u"*** FactoryBase::FreeProvider() - pIEnforceProvider was invalid.",
                              u"*** CServiceFactory::FreeInterface() - this->m_pServiceManager was invalid.",
                          }));
}

// Builds a factory directly without DllMain, so only CreateInterface's own null check and its log
// line are tested.
TEST_F(ExportsTest, NullOutPointerToCreateInterfaceIsRefused) {
    CServiceFactory factory(&GUID_PrivacyDataProtectionProvider);
    EXPECT_EQ(factory.CreateInterface(nullptr, &manager), Result::kInvalidArgument);
    EXPECT_EQ(
        Failures(),
        (std::vector<std::u16string>{u"*** CServiceFactory::CreateInterface() - _ppIEnforceProvider was invalid."}));
}

// The real module with logging enabled: attach opens the log from the registry and the trace
// library beside the module writes its lines to the file the settings name; detach closes it.
TEST(OrvexdalModule, LoadingWritesTheLogTheSettingsName) {
    // Logging is set up through the settings to write into a fresh folder, with the name
    // "Orvexdal".
    const std::string folder = vxtest::MakeTempFolder("modlog");
    engine_test::SetLogSettings(0x10, pal::FromUtf8(folder), u"Orvexdal");
    const auto file = std::filesystem::path(folder) / "modOrvexdal.log";
    // Two load and unload rounds. The file is appended to rather than rewritten, so it holds 2
    // lines after round 1 and 4 after round 2.
    for (int round = 1; round <= 2; ++round) {
        HMODULE module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
        ASSERT_NE(module, nullptr) << GetLastError();
        // Read while the module is still loaded, so the attach line must already have been
        // written.
        const std::string loaded = vxtest::ReadFileBytes(pal::FromUtf8(file.string()));
        EXPECT_NE(loaded.find("@@@ <Orvexdal> *** Orvexdal.dll was loaded as process attach. - Orvexdal.cpp("),
                  std::string::npos)
            << loaded;
        EXPECT_TRUE(FreeLibrary(module));
        // Read after FreeLibrary, so the detach line, found with rfind as the latest, is present
        // and the line count is complete.
        const std::string text = vxtest::ReadFileBytes(pal::FromUtf8(file.string()));
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * round) << text;
        EXPECT_NE(text.rfind("*** Orvexdal.dll was unloaded as process detach."), std::string::npos);
    }
    // The settings and the log folder are removed, so other tests start without them.
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, kLogKey);
    std::filesystem::remove_all(folder);
}

}  // namespace
