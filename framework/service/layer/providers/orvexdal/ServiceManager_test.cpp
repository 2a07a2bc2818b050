/*
 * Drives CServiceManager through its StoreValue, SendMessage, StartService and StopService entry
 * points and checks both the result code and the exact log lines each call writes. The fixture
 * puts the manager in the running state and opens a fresh log before each test. The Store and Send
 * helpers fill every argument the tests do not vary with zero or null. Most expectations compare
 * the recorded messages in order: the manager's own line comes first, and on a failure the frame's
 * Handler line follows with the same bracketed result. A second manager with a counting host
 * checks start notifications, and the last test makes the engine fail on both start and stop.
 */
#include "framework/service/layer/providers/orvexdal/ServiceManager.h"

#include <gtest/gtest.h>

#include "common/VxCommon/tests/log_recorder.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

using namespace SrvFrwk;
using DataTypes::PdpOutput;
using DataTypes::PdpStoreData;
using DataTypes::SendMessageContent;
using vxtest::LogRecorder;

namespace {

// A GUID that is not the provider's; the failure lines print only its first field, so they carry
// [0x12345678].
const GUID kForeignGuid = {0x12345678, 0xA9C8, 0x4226, {0x95, 0x58, 0xDF, 0xD8, 0x0A, 0xDA, 0xD1, 0x6D}};
// Passed for every count, length and flag argument the tests leave unused, so the long argument
// lists read the same in each call.
const ULONG kZero = 0;

// A store-value reaches the engine, which writes the registry: the fixture gives the test its
// own store and key setting.
class ServiceManagerTest : public vxtest::ProductSettingsTest {
protected:
    void SetUp() override {
        ProductSettingsTest::SetUp();
        StoreBlockPage(u"https://console.example/block?Locale=");
        // Store and Send answer kServiceState unless the manager is running (see
        // StoreAndSendAreRefusedUntilRunning). The state is set directly rather than through
        // StartService, which would run the engine.
        manager.SetState(Interface::kStateRunning);
        // Closing first drops any log left open by an earlier test, so OpenLog starts a new one.
        // The lines written during SetUp are then cleared, so each test sees only its own calls.
        LogRecorder::CloseLog();
        ASSERT_TRUE(LogRecorder::OpenLog(0x110));
        recorder.Clear();
    }

    // Forwards to StoreValue with the three trailing counts zero and the three trailing pointers
    // null; Send does the same for SendMessage, with sub-type and option also zero.
    HRESULT Store(const GUID* guid, ULONG type, ULONG subType, ULONG option, PdpStoreData* record) {
        return manager.StoreValue(guid, type, subType, option, record, kZero, kZero, kZero, nullptr, nullptr, nullptr);
    }
    HRESULT Send(const GUID* guid, ULONG type, SendMessageContent* record) {
        return manager.SendMessage(guid, type, kZero, kZero, record, kZero, kZero, kZero, nullptr, nullptr, nullptr);
    }

    // Built with no host; only TheHostHearsOfAStartOnce gives a manager a host that counts starts.
    CServiceManager manager{nullptr};
    LogRecorder recorder;
};

TEST_F(ServiceManagerTest, StoreValueChecksOnlyGuidAndRecord) {
    PdpStoreData record;
    // The GUID check comes before the value-type line is written, so only the manager's refusal
    // and the Handler's line appear.
    EXPECT_EQ(Store(&kForeignGuid, 1, 2, 3, &record), Result::kInvalidArgument);
    EXPECT_EQ(recorder.Messages(), (std::vector<std::u16string>{
                                       u"*** CServiceManager::OnStoreValue() - Value Guid was invalid. [0x12345678]",
                                       u"*** Handler::StoreValue() - this->OnStoreValue() failed. [0x80040204]"}))
        << "a wrong GUID returns before the value-type line";

    recorder.Clear();
    // With the provider's GUID but no record, the manager answers kNotHandled. The type line
    // prints type and option in hex and the sub-type in decimal, and no Handler line follows, so
    // the frame does not report this result as a failure.
    EXPECT_EQ(Store(&GUID_PrivacyDataProtectionProvider, 7, 8, 0xFFFFFFFF, nullptr), Result::kNotHandled);
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{
                  u"*** _ulValueType: [0x00000007] _ulValueSubType: [8] _ulValueOption: [0xffffffff]",
                  u"*** CServiceManager::OnStoreValue() - pcPdpStoreValue is NULL"}));

    recorder.Clear();
    // Type 0x55 with a record returns 0: StoreValue checks only the GUID and the record, not the
    // type.
    EXPECT_EQ(Store(&GUID_PrivacyDataProtectionProvider, 0x55, 0, 0, &record), 0) << "any value type passes";
}

TEST_F(ServiceManagerTest, SendMessageOfAnotherTypeIsRefusedButTheResultIsReported) {
    SendMessageContent record;
    // Filled with a block result and two item names so the log shows the whole output dump even
    // though the type is refused.
    record.m_pPdpOutput = new PdpOutput;
    record.m_pPdpOutput->m_ulResult = PdpOutput::kBlock;
    record.m_pPdpOutput->m_vItemNames = {u"Phone", u"Home address"};
    // Type 3 is refused with kInvalidArgument, yet the record's output is still written between
    // the begin and end markers before the result line.
    EXPECT_EQ(Send(&GUID_PrivacyDataProtectionProvider, 3, &record), Result::kInvalidArgument);
    EXPECT_EQ(record.m_pPdpOutput->m_vItemNames.size(), 2u) << "the record is left as it was";
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{
                  u"*** _ulValueType: [0x00000003] _ulValueSubType: [0] _ulValueOption: [0x00000000]",
                  u"*** CServiceManager::OnSendMessage() - Value Type is not supported. [0x00000003]",
                  u"<<PDP Result Begin>>",
                  u"[Result: 1 (Allow 0, Block 1)]",
                  u"[Number of list: 2]",
                  u"  ----------------",
                  u"  [ItemName: Phone]",
                  u"  ----------------",
                  u"  [ItemName: Home address]",
                  u"<<PDP Result End>>",
                  u"*** hResult: [0x80040204]",
                  u"*** Handler::SendMessage() - this->OnSendMessage() failed. [0x80040204]",
              }));
}

TEST_F(ServiceManagerTest, SendMessageOfTypeFourLogsTheConnection) {
    SendMessageContent record;
    // The content type and each connection field set below get one log line each, in the order
    // listed in the expectation.
    record.m_eContentType = 2;
    auto& connect = record.m_vConnectContent;
    connect.szHostIpString = u"192.0.2.10";
    connect.vSessionNumber = 5;
    connect.usAddressFamily = 2;
    connect.usPortNumber = 443;
    connect.szAppImageName = u"browser.exe";
    connect.vFilterRule.szEntryName = u"Web";
    // Running without a start: the engine holds no configuration generation.
    const HRESULT hResult = Send(&GUID_PrivacyDataProtectionProvider, 4, &record);
    // With no start the manager holds no global data for Scan, which logs an invalid handle, and
    // the call returns kInternalFailure.
    EXPECT_EQ(hResult, Result::kInternalFailure);
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{
                  u"*** _ulValueType: [0x00000004] _ulValueSubType: [0] _ulValueOption: [0x00000000]",
                  u"*** m_eContentType: [2]",
                  u"*** m_vConnectContent.szHostIpString: [192.0.2.10]",
                  u"*** m_vConnectContent.vSessionNumber: [5]",
                  u"*** m_vConnectContent.usAddressFamily: [2]",
                  u"*** m_vConnectContent.usPortNumber: [443]",
                  u"*** m_vConnectContent.szAppImageName: [browser.exe]",
                  u"*** m_vConnectContent.vFilterRule.szEntryName: [Web]",
                  u"*** Scan() - lpPrivacyGlobalData was invalid handle",
                  u"*** hResult: [0x80040201]",
                  u"*** Handler::SendMessage() - this->OnSendMessage() failed. [0x80040201]",
              }));
}

TEST_F(ServiceManagerTest, SendMessageWithAForeignGuidOrNoRecord) {
    SendMessageContent record;
    EXPECT_EQ(Send(&kForeignGuid, 4, &record), Result::kInvalidArgument);
    EXPECT_EQ(Send(nullptr, 4, &record), Result::kInvalidArgument);
    EXPECT_EQ(Send(&GUID_PrivacyDataProtectionProvider, 4, nullptr), Result::kInvalidArgument);
    const auto messages = recorder.Messages();
    // The first refused call writes the manager's line and then the Handler's, so index 0 belongs
    // to the foreign GUID and index 2 to the null GUID, which prints as zero. The null record's
    // lines are not checked.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], u"*** CServiceManager::OnSendMessage() - Value Guid was invalid. [0x12345678]");
    EXPECT_EQ(messages[2], u"*** CServiceManager::OnSendMessage() - Value Guid was invalid. [0x00000000]");
}

TEST_F(ServiceManagerTest, StoreAndSendAreRefusedUntilRunning) {
    // Once stopped, both calls fail with kServiceState even though their arguments are valid.
    manager.SetState(Interface::kStateStopped);
    PdpStoreData store;
    SendMessageContent send;
    EXPECT_EQ(Store(&GUID_PrivacyDataProtectionProvider, 0, 0, 0, &store), Result::kServiceState);
    EXPECT_EQ(Send(&GUID_PrivacyDataProtectionProvider, 4, &send), Result::kServiceState);
}

// A GUID that differs from ours only after Data1: a check of Data1 alone would take it.
TEST_F(ServiceManagerTest, AGuidDifferingPastItsFirstFieldIsForeign) {
    // Each pass flips the low bit of one field past Data1: Data2, Data3, then the first and the
    // last byte of Data4, so the whole GUID must be compared.
    for (int part = 0; part < 4; ++part) {
        SCOPED_TRACE(part);
        GUID lookalike = GUID_PrivacyDataProtectionProvider;
        if (part == 0) lookalike.Data2 ^= 1;
        if (part == 1) lookalike.Data3 ^= 1;
        if (part == 2) lookalike.Data4[0] ^= 1;
        if (part == 3) lookalike.Data4[7] ^= 1;
        PdpStoreData store;
        SendMessageContent send;
        EXPECT_EQ(Store(&lookalike, 1, 2, 3, &store), Result::kInvalidArgument);
        EXPECT_EQ(Send(&lookalike, 4, &send), Result::kInvalidArgument);
    }
}

// The host hears of a start once, before the engine initialises (whether the engine then
// starts does not matter here), and never of a stop.
TEST_F(ServiceManagerTest, TheHostHearsOfAStartOnce) {
    // NullManager counts the starts it hears in an atomic, read here with load.
    engine_test::NullManager host;
    CServiceManager counted{&host};
    EXPECT_EQ(host.starts.load(), 0) << "not when made";
    counted.StartService(kZero, kZero, nullptr);
    EXPECT_EQ(host.starts.load(), 1);
    counted.StopService(kZero, kZero, nullptr);
    EXPECT_EQ(host.starts.load(), 1) << "not when stopped";
}

// A start whose engine fails, then a stop with nothing started: each failure is written by the
// service manager with the engine's own result, then by the frame.
TEST_F(ServiceManagerTest, EngineFailuresOnStartAndStopAreWrittenWithTheirResults) {
    SetValue(CPrivacyGlobalData::kPrivacyKeyPath, u"CharSetEntry", DWORD{3});  // no item: an empty start
    ASSERT_TRUE(engine_test::Environment::BreakExemptSites());                 // the exempt sites are unusable
    // Stopped, so StartService runs from a stopped state rather than the running one SetUp set.
    manager.SetState(Interface::kStateStopped);
    // Keeps only the manager's and the Handler's lines, dropping every other line. It also clears
    // the recorder, so the next call is checked alone.
    const auto failures = [&] {
        std::vector<std::u16string> lines;
        for (const auto& message : recorder.Messages())
            if (message.rfind(u"*** CServiceManager::", 0) == 0 || message.rfind(u"*** Handler::", 0) == 0)
                lines.push_back(message);
        recorder.Clear();
        return lines;
    };
    recorder.Clear();
    // The engine's Initialize fails and the manager returns its result, kDataUnusable, unchanged;
    // the manager's line and the Handler's line both carry the same bracketed code.
    EXPECT_EQ(manager.StartService(kZero, kZero, nullptr), Result::kDataUnusable);
    EXPECT_EQ(failures(),
              (std::vector<std::u16string>{
                  u"*** Handler::StartService() - Service State is changed to Start Pending.",
                  u"*** CServiceManager::OnStartService() - this->m_cPDPHandler.Initialize() failed. [0x80040206]",
                  u"*** Handler::StartService() - this->OnStartService() failed. [0x80040206]"}));
    // The failed start leaves the manager stopped, not pending.
    EXPECT_EQ(manager.GetState(), Interface::kStateStopped) << "a failed start is not running";

    // Nothing was published: the engine has no generation to stop.
    EXPECT_EQ(manager.StopService(kZero, kZero, nullptr), Result::kInternalFailure);
    // Terminate has nothing to stop, so after the Stop Pending line the same two-line pattern
    // appears, this time with kInternalFailure's code.
    EXPECT_EQ(failures(),
              (std::vector<std::u16string>{
                  u"*** Handler::StopService() - Service State is changed to Stop Pending.",
                  u"*** CServiceManager::OnStopService() - this->m_cPDPHandler.Terminate() failed. [0x80040201]",
                  u"*** Handler::StopService() - this->OnStopService() failed. [0x80040201]"}));
}

}  // namespace
