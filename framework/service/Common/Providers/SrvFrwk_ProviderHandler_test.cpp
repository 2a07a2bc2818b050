/*
 * Tests the Handler's state rules through a subclass whose hooks return a result set by the test
 * and count their calls, with a LogRecorder capturing the lines each call writes. A table of cases
 * sets a starting state, runs one operation and checks the returned result, the final state,
 * whether the hook ran and the exact lines logged. Separate tests cover a fresh handler with the
 * default hooks, the refused null state output and the scope lines written at level one.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/VxCommon/tests/log_recorder.h"
#include "framework/Common/Frwk_Results.h"

using namespace SrvFrwk;
using SrvFrwk::Provider::Handler;
using vxtest::LogRecorder;

namespace {

const ULONG kZero = 0;

// A provider whose hooks answer what the test sets and count their calls.
class TestHandler : public Handler {
public:
    TestHandler() : Handler(nullptr) {}
    HRESULT hookResult = Result::kSuccess;
    int hookCalls = 0;

protected:
    HRESULT OnStartService(const ULONG&, const ULONG&, PVOID) override { return Hook(); }
    HRESULT OnStopService(const ULONG&, const ULONG&, PVOID) override { return Hook(); }
    HRESULT OnStoreValue(const GUID*, const ULONG&, const ULONG&, const ULONG&, DataTypes::PdpStoreData*, const ULONG&,
                         const ULONG&, const ULONG&, PVOID, PVOID, PVOID) override {
        return Hook();
    }
    HRESULT OnSendMessage(const GUID*, const ULONG&, const ULONG&, const ULONG&, DataTypes::SendMessageContent*,
                          const ULONG&, const ULONG&, const ULONG&, PVOID, PVOID, PVOID) override {
        return Hook();
    }
    HRESULT OnSystemNotify(const GUID*, const ULONG&, const ULONG&, const ULONG&, PVOID, const ULONG&, const ULONG&,
                           const ULONG&, PVOID, PVOID, PVOID) override {
        return Hook();
    }

private:
    // Shared by all five overrides, so every hook answers the same hookResult and hookCalls counts
    // calls of any of them.
    HRESULT Hook() {
        ++hookCalls;
        return hookResult;
    }
};

enum class Op { Start, Stop, Store, Send, Notify };

// Maps an Op to the matching public call with zero and null arguments, which the hooks overridden
// here ignore.
HRESULT Call(TestHandler& h, Op op) {
    switch (op) {
        case Op::Start: return h.StartService(kZero, kZero, nullptr);
        case Op::Stop: return h.StopService(kZero, kZero, nullptr);
        case Op::Store:
            return h.StoreValue(nullptr, kZero, kZero, kZero, nullptr, kZero, kZero, kZero, nullptr, nullptr, nullptr);
        case Op::Send:
            return h.SendMessage(nullptr, kZero, kZero, kZero, nullptr, kZero, kZero, kZero, nullptr, nullptr, nullptr);
        case Op::Notify:
            return h.SystemNotify(nullptr, kZero, kZero, kZero, nullptr, kZero, kZero, kZero, nullptr, nullptr,
                                  nullptr);
    }
    // Only reached for a value outside Op.
    return 0;
}

// hook is what the hook answers, result what the call must return, to the state afterwards, and
// hookCalled whether the hook ran exactly once.
struct Case {
    const char* name;
    ULONG from;
    Op op;
    HRESULT hook;
    HRESULT result;
    ULONG to;
    bool hookCalled;
    std::vector<std::u16string> lines;  // level 16 and 256 lines, in order
};

// The expected lines show this result formatted as [0x80040201], so a change to kInternalFailure
// changes the expected text too.
const HRESULT kHookFailure = Result::kInternalFailure;
// The refusal lines print these states as numbers: Stopped [0], Start Pending [1], Running [2],
// Stop Pending [3].
constexpr ULONG kStopped = Interface::kStateStopped;
constexpr ULONG kStartPending = Interface::kStateStartPending;
constexpr ULONG kRunning = Interface::kStateRunning;
constexpr ULONG kStopPending = Interface::kStateStopPending;
constexpr bool kCalled = true;
constexpr bool kNotCalled = false;

// clang-format off
const Case kCases[] = {
    // name                                  from           op          hook answers         call answers          to        hook
    {"start from stopped",                   kStopped,      Op::Start,  Result::kNotHandled, Result::kNotHandled,  kRunning, kCalled,
     {u"*** Handler::StartService() - Service State is changed to Start Pending.",
      u"*** Handler::StartService() - Service State is changed to Running."}},
    {"failing start goes back to stopped",   kStopped,      Op::Start,  kHookFailure,        kHookFailure,         kStopped, kCalled,
     {u"*** Handler::StartService() - Service State is changed to Start Pending.",
      u"*** Handler::StartService() - this->OnStartService() failed. [0x80040201]"}},
    {"start while running",                  kRunning,      Op::Start,  Result::kSuccess,    Result::kServiceState, kRunning, kNotCalled,
     {u"*** Handler::StartService() - Current Service State is not Stopped. [2]"}},
    {"start while stop pending",             kStopPending,  Op::Start,  Result::kSuccess,    Result::kServiceState, kStopPending, kNotCalled,
     {u"*** Handler::StartService() - Current Service State is not Stopped. [3]"}},
    {"stop from running",                    kRunning,      Op::Stop,   Result::kSuccess,    Result::kSuccess,     kStopped, kCalled,
     {u"*** Handler::StopService() - Service State is changed to Stop Pending.",
      u"*** Handler::StopService() - Service State is changed to Stopped."}},
    {"stop of a stopped service still calls the hook; failure means running",
                                             kStopped,      Op::Stop,   kHookFailure,        kHookFailure,         kRunning, kCalled,
     {u"*** Handler::StopService() - Service State is changed to Stop Pending.",
      u"*** Handler::StopService() - this->OnStopService() failed. [0x80040201]"}},
    {"store before start",                   kStopped,      Op::Store,  Result::kSuccess,    Result::kServiceState, kStopped, kNotCalled,
     {u"*** Handler::StoreValue() - This Service is not running. [0]"}},
    {"send while start pending",             kStartPending, Op::Send,   Result::kSuccess,    Result::kServiceState, kStartPending, kNotCalled,
     {u"*** Handler::SendMessage() - This Service is not running. [1]"}},
    {"notify while stopped",                 kStopped,      Op::Notify, Result::kSuccess,    Result::kServiceState, kStopped, kNotCalled,
     {u"*** Handler::SystemNotify() - This Service is not running. [0]"}},
    {"store while running",                  kRunning,      Op::Store,  Result::kBlockedHttp, Result::kBlockedHttp, kRunning, kCalled, {}},
    {"send while running, failing hook",     kRunning,      Op::Send,   kHookFailure,        kHookFailure,         kRunning, kCalled,
     {u"*** Handler::SendMessage() - this->OnSendMessage() failed. [0x80040201]"}},
};
// clang-format on

class HandlerTest : public ::testing::Test {
protected:
    // Opened before each test at mask 0x110; the expected lines hold refusal, failure and
    // state-change lines but no Enter or Leave lines.
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0x110)); }
    void TearDown() override { LogRecorder::CloseLog(); }
    LogRecorder recorder;
};

TEST_F(HandlerTest, StateRulesAndTransitions) {
    for (const auto& c : kCases) {
        // A fresh handler per row, so state and call counts never carry over; only the recorder is
        // shared, hence Clear.
        TestHandler h;
        h.SetState(c.from);
        h.hookResult = c.hook;
        recorder.Clear();
        // The case name is streamed into each failure message to show which row broke.
        EXPECT_EQ(Call(h, c.op), c.result) << c.name;
        EXPECT_EQ(h.GetState(), c.to) << c.name;
        // For refused rows the hook column only proves the hook was never consulted, since
        // hookCalls must stay 0.
        EXPECT_EQ(h.hookCalls, c.hookCalled ? 1 : 0) << c.name;
        EXPECT_EQ(recorder.Messages(), c.lines) << c.name;
    }
}

TEST_F(HandlerTest, FreshObjectReportsStoppedAndDefaultHooksAreNotHandled) {
    Handler h(nullptr);
    // 99 is not a state, so the later check proves QueryServiceState wrote the state even though
    // the default hook answers kNotHandled.
    ULONG state = 99;
    EXPECT_EQ(h.QueryServiceState(&state, kZero, kZero, nullptr), Result::kNotHandled);
    EXPECT_EQ(state, kStopped);
    EXPECT_EQ(h.Initialize(kZero, kZero, nullptr), Result::kNotHandled);
    EXPECT_EQ(h.Install(nullptr, kZero, kZero, nullptr, nullptr), Result::kNotHandled);
    EXPECT_FALSE(h.IsRunning());
    // Running is set directly so QueryValue passes the gate and reaches the default hook, which
    // never reads the null output pointer.
    h.SetState(kRunning);
    EXPECT_EQ(h.QueryValue(nullptr, kZero, kZero, kZero, nullptr, kZero, kZero, nullptr, nullptr), Result::kNotHandled);
    EXPECT_TRUE(recorder.Messages().empty()) << "positive results write no failure line";
}

TEST_F(HandlerTest, NullStateOutputIsRefused) {
    Handler h(nullptr);
    // The null check comes before the hook, so kInvalidArgument is returned instead of the
    // default's kNotHandled.
    EXPECT_EQ(h.QueryServiceState(nullptr, kZero, kZero, nullptr), Result::kInvalidArgument);
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{u"*** Handler::QueryServiceState() - _pulState was invalid."}));
}

TEST_F(HandlerTest, EnterAndLeaveLinesAtLevelOne) {
    // Reopens the log at mask 0x1 over the one from SetUp; Update's default kNotHandled writes no
    // failure line, so only the scope lines remain.
    ASSERT_TRUE(LogRecorder::OpenLog(0x1));
    Handler h(nullptr);
    h.Update(nullptr, kZero, kZero, nullptr, nullptr);
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{u"[Enter] Handler::Update()", u"[Leave] Handler::Update()"}));
}

}  // namespace
