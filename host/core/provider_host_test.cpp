#include "host/core/provider_host.h"

#include <gtest/gtest.h>

#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"
#include "host/core/records.h"

namespace host {
namespace {

TEST(ProviderHost, LoadsStartsScansAndStopsTheModule) {
    auto provider = ProviderHost::Open(ModuleBesideProgram());
    EXPECT_EQ(provider->State(), SrvFrwk::Interface::kStateStopped);
    ASSERT_FALSE(SrvFrwk::Result::Failed(provider->Start()));
    EXPECT_EQ(provider->State(), SrvFrwk::Interface::kStateRunning);

    RawRequest request = ParseRawRequest("GET /?q=1 HTTP/1.1\r\nHost: h.example\r\n\r\n");
    MessageRecord record = BuildHttpRecord(request.head, request.body.get());
    EXPECT_FALSE(SrvFrwk::Result::Failed(provider->Scan(*record)));
    EXPECT_FALSE(ReadVerdict(0, *record).blocked);

    EXPECT_FALSE(SrvFrwk::Result::Failed(provider->Stop()));
    EXPECT_EQ(provider->State(), SrvFrwk::Interface::kStateStopped);
    // A scan after the stop is refused by the service state.
    MessageRecord late = BuildHttpRecord(request.head, request.body.get());
    EXPECT_EQ(provider->Scan(*late), SrvFrwk::Result::kServiceState);
}

TEST(ProviderHost, RefusesWhatIsNotAProviderWithOneClearError) {
    const struct {
        const char* name;
        std::u16string path;
        const char* words;
    } kCases[] = {
        {"relative path", u"Orvexdal.dll", "must be absolute"},
        {"no such file", ModuleBesideProgram(u"NoSuchModule.dll"), "cannot load"},
        {"a library without the entry points", ModuleBesideProgram(u"VxDbg64.dll"), "not an enforce provider"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            ProviderHost::Open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            EXPECT_NE(e.code(), 0u);
        }
    }
}

}  // namespace
}  // namespace host
