/*
 * Exercises ProviderHost against the real provider module beside the test program: a full load,
 * start, scan, stop cycle, and the three ways Open refuses a path. The fixture prepares the
 * machine once per suite with a temporary registry, a private cipher key setting location and the
 * same Setup call the host makes, and tears the key location down afterwards.
 */
#include "host/core/provider_host.h"

#include <gtest/gtest.h>

#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "common/pal/tests/registry_test_support.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Results.h"
#include "host/core/configuration.h"
#include "host/core/records.h"

namespace host {
namespace {

using Frwk::Cryptograph::CipherKeySetting;

// The provider starts only on a machine that is set up: a private store and key setting, then
// the same set-up sfhost does.
class ProviderHostTest : public ::testing::Test {
protected:
    // Runs once for the suite, because every test needs the same set-up machine and the provider
    // starts only on one.
    static void SetUpTestSuite() {
        vxtest::UseTemporaryRegistry();
        s_keys = new std::u16string(vxtest::MakeSettingLocation("hostcore"));
        // The key setting is looked up through this environment variable, so pointing it at a
        // private location keeps the test off any real key setting.
        ASSERT_EQ(pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, *s_keys), 0u);
        // Empty options keep stored values or fill in defaults; the program's own folder serves as
        // the default installed folder.
        host::Setup({}, ModuleBesideProgram(u""));
    }
    static void TearDownTestSuite() {
        // The variable is cleared before its location is removed, so nothing is left pointing at a
        // removed location.
        pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, u"");
        vxtest::RemoveSettingLocation(*s_keys);
        delete s_keys;
    }
    // Heap-held so it is created in SetUpTestSuite and destroyed in TearDownTestSuite, not at
    // static initialisation.
    static std::u16string* s_keys;
};
std::u16string* ProviderHostTest::s_keys = nullptr;

TEST_F(ProviderHostTest, LoadsStartsScansAndStopsTheModule) {
    // A freshly opened provider must report Stopped until Start succeeds.
    auto provider = ProviderHost::Open(ModuleBesideProgram());
    EXPECT_EQ(provider->State(), SrvFrwk::Interface::kStateStopped);
    ASSERT_FALSE(SrvFrwk::Result::Failed(provider->Start()));
    EXPECT_EQ(provider->State(), SrvFrwk::Interface::kStateRunning);

    // A GET with no body, so the record carries only the request line and headers.
    RawRequest request = ParseRawRequest("GET /?q=1 HTTP/1.1\r\nHost: h.example\r\n\r\n");
    MessageRecord record = BuildHttpRecord(request.head, request.body.get());
    EXPECT_FALSE(SrvFrwk::Result::Failed(provider->Scan(*record)));
    // No StoreItems call is made in this test, so nothing is expected to be blocked.
    EXPECT_FALSE(ReadVerdict(0, *record).blocked);

    EXPECT_FALSE(SrvFrwk::Result::Failed(provider->Stop()));
    EXPECT_EQ(provider->State(), SrvFrwk::Interface::kStateStopped);
    // A scan after the stop is refused by the service state.
    MessageRecord late = BuildHttpRecord(request.head, request.body.get());
    // The provider reports exactly kServiceState for a send-message on a stopped service.
    EXPECT_EQ(provider->Scan(*late), SrvFrwk::Result::kServiceState);
}

TEST_F(ProviderHostTest, RefusesWhatIsNotAProviderWithOneClearError) {
    // Each path fails at a different step of Open: the absolute-path check, the load, and the
    // export lookup.
    const struct {
        const char* name;
        std::u16string path;
        const char* words;
    } kCases[] = {
        {"relative path", u"Orvexdal.dll", "must be absolute"},
        {"no such file", ModuleBesideProgram(u"NoSuchModule.dll"), "cannot load"},
        {"a library without the entry points", ModuleBesideProgram(u"VxDbg64.dll"), "not an enforce provider"},
    };
    // SCOPED_TRACE names the failing case in any assertion message.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            ProviderHost::Open(c.path);
            // Reached only when Open returned; the provider it returned is discarded at once.
            ADD_FAILURE() << "opened";
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            // Each refusal carries a nonzero code: ERROR_INVALID_PARAMETER, the loader's last
            // error, or ERROR_PROC_NOT_FOUND.
            EXPECT_NE(e.code(), 0u);
        }
    }
}

}  // namespace
}  // namespace host
