// A fixture for suites that read the product's settings: a fresh registry store (POSIX) with
// the product key emptied, a fresh cipher key setting, and the debug log open on the recorder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/VxCommon/VxComn_Registry.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "common/pal/tests/registry_test_support.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"

namespace vxtest {

// Each test gets its own temporary registry with the product key deleted, a newly generated cipher
// key stored at a fresh setting location named by an environment variable, and an open log
// recorder. TearDown undoes these in reverse order.
class ProductSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTemporaryRegistry();
        // The product key is deleted both here and in TearDown, so values from another test cannot
        // leak in.
        DeleteKeyTree(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara");
        m_keyLocation = MakeSettingLocation("redirect");
        Frwk::Cryptograph::CipherKeys keys;
        ASSERT_TRUE(keys.Generate(nullptr));
        ASSERT_TRUE(Frwk::Cryptograph::CipherKeySetting::Create(m_keyLocation, keys, nullptr));
        ASSERT_EQ(pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, m_keyLocation), 0u);
        ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF));
    }
    void TearDown() override {
        LogRecorder::CloseLog();
        DeleteKeyTree(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara");
        pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, u"");
        RemoveSettingLocation(m_keyLocation);
    }

    // Writes the block page (kind 7) the way an installation does.
    static void StoreBlockPage(const std::u16string& url) {
        // Stored through the framework's own URL store, so the code under test reads it as an
        // installation would have written it.
        ASSERT_EQ(Frwk::Utility::UtilityUrl(6).StoreUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, url), 0);
    }
    static void SetValue(const std::u16string& path, const std::u16string& name, const std::u16string& value) {
        VxCommon::Storage::Registry registry;
        registry.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, path.c_str()), nullptr);
        registry.SetValue(name, value);
        registry.Close(false);
    }
    static void SetValue(const std::u16string& path, const std::u16string& name, DWORD value) {
        VxCommon::Storage::Registry registry;
        registry.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, path.c_str()), nullptr);
        registry.SetValue(name, value);
        registry.Close(false);
    }
    static void DeleteValue(const std::u16string& path, const std::u16string& name) {
        HKEY key = nullptr;
        // Opens the key with set-value access only; a missing key fails the assertion and ends the
        // helper.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(path), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(key, pal::W(name)), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetLocale(const std::u16string& locale) {
        SetValue(Frwk::Utility::kProductKeyPath, Frwk::Utility::kLocaleValue, locale);
    }

    // The failure lines ("***") written since the last call, each with its level tag.
    std::vector<std::pair<std::u16string, std::u16string>> Failures() {
        std::vector<std::pair<std::u16string, std::u16string>> failures;
        for (const auto& line : m_recorder.Lines()) {
            const std::u16string message = MessageOf(line);
            // rfind with position 0 is a prefix test: only messages starting with '***' count.
            if (message.rfind(u"***", 0) != 0) continue;
            // The level comes from a marker in the whole line: ' !!! ' gives '!!!', ' .w. ' gives
            // '.w.', and anything else gives '?'. Error() builds the '!!!' form that tests compare
            // against.
            std::u16string tag = line.find(u" !!! ") != std::u16string::npos   ? u"!!!"
                                 : line.find(u" .w. ") != std::u16string::npos ? u".w."
                                                                               : u"?";
            failures.emplace_back(tag, message);
        }
        // Clearing means each call returns only the lines written since the previous call.
        m_recorder.Clear();
        return failures;
    }
    // Every message written since the last call.
    std::vector<std::u16string> Messages() {
        auto messages = m_recorder.Messages();
        m_recorder.Clear();
        return messages;
    }

    LogRecorder m_recorder;
    std::u16string m_keyLocation;
};

using Failure = std::pair<std::u16string, std::u16string>;
using FailureList = std::vector<Failure>;
inline Failure Error(std::u16string message) { return {u"!!!", std::move(message)}; }

}  // namespace vxtest
