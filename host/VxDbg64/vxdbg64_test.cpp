// The trace library through the real loader, fed by the debug log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/tests/test_support.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VxDbg64, DebugLogLinesLandInTheNamedFile) {
    const auto folder = vxtest::MakeTempFolder("vxdbg");
    VxCommon::DebugLogConfig config;
    config.szLogFolder = std::filesystem::path(folder).u16string() + u"/logs";
    config.szLogPrefix = u"qlb";
    config.szLogFile = u"Orvexdal";
    config.szLogExtension = u"log";
    auto& log = VxCommon::DebugLog::Instance();
    ASSERT_TRUE(log.Open(u"Orvexdal", vxtest::BinaryFolder(), true, 0x110, config));
    VXLOG(VxCommon::kLogError, u"*** first line [%d]", 1);
    VXLOG(VxCommon::kLogTrace, u"masked");
    VXLOG(VxCommon::kLogDetail, u"*** second line");
    ASSERT_TRUE(log.Uninitialize());

    const std::string text = ReadAll(std::filesystem::path(folder) / "logs" / "qlbOrvexdal.log");
    EXPECT_NE(text.find("!!! <Orvexdal> *** first line [1] - vxdbg64_test.cpp("), std::string::npos) << text;
    EXPECT_NE(text.find("@@@ <Orvexdal> *** second line - vxdbg64_test.cpp("), std::string::npos) << text;
    EXPECT_EQ(text.find("masked"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    std::filesystem::remove_all(folder);
}

TEST(VxDbg64, UnwritableFolderRefusesToInitialize) {
    const auto folder = vxtest::MakeTempFolder("vxdbg");
    const auto blocker = std::filesystem::path(folder) / "file";
    std::ofstream(blocker) << "x";
    VxCommon::DebugLogConfig config;
    config.szLogFolder = (blocker / "sub").u16string();  // a folder below a plain file
    auto& log = VxCommon::DebugLog::Instance();
    EXPECT_FALSE(log.Open(u"Orvexdal", vxtest::BinaryFolder(), true, 0x100, config));
    EXPECT_FALSE(log.IsInitialized());
    std::filesystem::remove_all(folder);
}

}  // namespace
