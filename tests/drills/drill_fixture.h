// The module as a host drives it, for fault drills: the four exports linked in (so the
// failure lines reach the recording trace library), the real registry store, key setting and
// utility library (Lomatrix, loaded by the real loader), host records built as a host builds
// them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/VxCommon/tests/log_recorder.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Interfaces.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ValueData.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"

namespace drills {

struct Item {
    std::u16string name;
    std::u16string text;
};

// What a send-message call answered.
struct Verdict {
    HRESULT result = 0;
    bool hasOutput = false;
    ULONG pdpResult = 0;
    std::vector<std::u16string> names;
};

using engine_test::NullManager;

class Drill : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    HRESULT Start();
    HRESULT Stop();
    ULONG State();
    HRESULT Store(const std::vector<Item>& _items, bool _bEnable = true);
    // A send-message call of value type 4; the record is released before return.
    Verdict Send(SrvFrwk::DataTypes::SendMessageContent* _pRecord);
    // A form POST carrying _text in a field.
    Verdict PostForm(const std::u16string& _text);
    // The failure lines ("*** ...") written since the last Clear.
    std::vector<std::u16string> Failures() const;
    bool AnyFailureContains(const std::u16string& _part) const;
    // The items as the store holds them (names and deciphered texts), in slot order.
    static std::vector<Item> StoredItems(int32_t* _pResult = nullptr);

    engine_test::Environment env{"drills"};
    vxtest::LogRecorder recorder;
    NullManager manager;
    SrvFrwk::Interface::IEnforceProvider* provider = nullptr;
};

// A form body value: percent-encoded UTF-8 of _text.
std::string FormValue(const std::u16string& _text);

}  // namespace drills
