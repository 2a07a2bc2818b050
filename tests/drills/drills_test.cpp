// Drills on both builds: store-values of every size and shape, send-message records a buggy
// host could build, and a utility library that is missing, incomplete or failing.
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include "common/pal/win32api.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_Results.h"
#include "tests/drills/drill_fixture.h"

namespace drills {
namespace {

using namespace SrvFrwk;
using DataTypes::HttpByteArrayData;
using DataTypes::HttpScanData;
using DataTypes::HttpStrData;
using DataTypes::SendMessageContent;
namespace fs = std::filesystem;

const std::vector<Item> kParent = {{u"Name", u"Emily Johnson"}, {u"Phone", u"555-0134"}};

std::vector<Item> Numbered(size_t _count) {
    std::vector<Item> items;
    for (size_t n = 0; n < _count; ++n) {
        const std::u16string tag = pal::FromUtf8(std::to_string(n));
        items.push_back({u"Item " + tag, u"secret-" + tag + u"-zq"});
    }
    return items;
}

// Blocked naming _name, with the replacement prepared.
void ExpectBlocks(Verdict _verdict, const std::u16string& _name, const char* _what) {
    EXPECT_EQ(_verdict.result, Result::kBlockedHttp) << _what;
    EXPECT_TRUE(_verdict.hasOutput && _verdict.pdpResult == DataTypes::PdpOutput::kBlock) << _what;
    EXPECT_EQ(_verdict.names, std::vector<std::u16string>{_name}) << _what;
}

TEST_F(Drill, StoreValueOfEverySizeAndShapeReadsBack) {
    ASSERT_EQ(Start(), 0);
    const std::u16string kTenKb(10 * 1024, u'k');
    const std::u16string kUnpaired = u"id \xD800 x \xDC00 y";  // lone high and low surrogates
    const std::u16string kZeros(u"a\0b\0c", 5);
    struct Case {
        const char* what;
        std::vector<Item> items;
        HRESULT result;
        size_t kept;          // items the store holds afterwards
        std::u16string line;  // part of a failure line written, if one is expected
    } kCases[] = {
        {"no items", {}, 0, 0, u""},
        {"one item", Numbered(1), 0, 1, u""},
        {"100 items", Numbered(100), 0, 100, u""},
        {"101 items: the first 100 kept", Numbered(101), 0, 100, u"Trying to write more items than max. Count=101"},
        {"empty name", {{u"", u"nameless-secret"}}, 0, 1, u""},
        {"empty text", {{u"Blank", u""}, {u"Phone", u"555-0134"}}, 0, 2, u""},
        {"10 KB text", {{u"Long", kTenKb}}, 0, 1, u""},
        {"unpaired surrogates", {{u"Odd \xDBFF", kUnpaired}}, 0, 1, u""},
        {"zero characters inside", {{u"Z\0ero", kZeros}}, 0, 1, u""},
    };
    for (const auto& c : kCases) {
        recorder.Clear();
        EXPECT_EQ(Store(c.items), c.result) << c.what;
        int32_t read = 0;
        const auto stored = StoredItems(&read);
        EXPECT_EQ(stored.size(), c.kept) << c.what;
        for (size_t n = 0; n < stored.size(); ++n) {
            EXPECT_EQ(stored[n].name, c.items[n].name) << c.what << " item " << n;
            // A text ends at its first zero character.
            const std::u16string& text = c.items[n].text;
            EXPECT_EQ(stored[n].text, text.substr(0, text.find(u'\0'))) << c.what << " item " << n;
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(AnyFailureContains(c.line)) << c.what;
        }
        EXPECT_EQ(State(), Interface::kStateRunning) << c.what;
    }
    // The last generation blocks its own texts.
    ASSERT_EQ(Store(Numbered(100)), 0);
    ExpectBlocks(PostForm(u"secret-99-zq"), u"Item 99", "item 99 of 100");
    ExpectBlocks(PostForm(u"secret-0-zq"), u"Item 0", "item 0 of 100");
    ASSERT_EQ(Store({{u"Long", kTenKb}}), 0);
    ExpectBlocks(PostForm(kTenKb), u"Long", "10 KB text");
    // The running configuration and the one a restart reads agree on a text with a zero in it.
    ASSERT_EQ(Store({{u"Zero", std::u16string(u"zq-77\0tail", 10)}}), 0);
    ExpectBlocks(PostForm(u"zq-77"), u"Zero", "text before its zero, running");
    ASSERT_EQ(Stop(), 0);
    ASSERT_EQ(Start(), 0);
    ExpectBlocks(PostForm(u"zq-77"), u"Zero", "text before its zero, after a restart");
}

// How far the process's resident memory peaked above where it stood when the object was made,
// where the system tells (Linux: VmHWM, reset to the current size by writing 5 to clear_refs);
// nothing elsewhere, or when the peak cannot be reset.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = Read("VmRSS:");
        const auto peak = Read("VmHWM:");
        if (!m_start || !peak || *peak > *m_start + (1u << 20)) m_start.reset();
    }
    std::optional<uint64_t> Growth() const {
        const auto peak = Read("VmHWM:");
        if (!m_start || !peak) return std::nullopt;
        return *peak > *m_start ? *peak - *m_start : 0;
    }

private:
    static std::optional<uint64_t> Read(const std::string& _field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(_field, 0) == 0) return std::stoull(line.substr(_field.size())) * 1024;
        return std::nullopt;
    }
    std::optional<uint64_t> m_start;
};

// Records a host with a fault could hand over. Each gets a clear result, no crash, and the
// service keeps blocking afterwards.
TEST_F(Drill, SendMessageWithRecordsABuggyHostCouldBuild) {
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Store(kParent), 0);
    const std::string kFormType = "Content-Type: application/x-www-form-urlencoded";
    const std::string kMegaUrl = "http://blog.example/" + std::string(1 << 20, 'u');
    const fs::path spools = vxtest::MakeTempFolder("drill-spool");
    const std::string kGone = (spools / "body.spool").string();
    // A 3 GB body spooled by the host (sparse: no disk used) that begins with a private text.
    const fs::path kHuge = spools / "huge.spool";
    std::ofstream(kHuge, std::ios::binary) << "comment=" << FormValue(u"Emily Johnson");
    fs::resize_file(kHuge, 3ull << 30);

    struct Case {
        const char* what;
        std::function<SendMessageContent*()> make;
        HRESULT result;
        bool blocked;
        std::u16string line = {};  // part of a failure line, if one is expected
    };
    auto http = [&](std::function<void(HttpScanData&)> _edit) {
        return [=]() {
            auto* scan = engine_test::NewHttpScanData({"POST /comment HTTP/1.1",
                                                       {"Host: blog.example", kFormType},
                                                       "http://blog.example/comment",
                                                       "comment=" + FormValue(u"Emily Johnson")});
            _edit(*scan);
            return engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, scan);
        };
    };
    const Case kCases[] = {
        {"no record", [] { return nullptr; }, Result::kInvalidArgument, false},
        {"no scan data", [] { return engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, nullptr); },
         Result::kInvalidArgument, false},
        {"HTTP traffic carrying messages",
         [] {
             return engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewImScanData({u"hi"}));
         },
         Result::kInvalidArgument, false},
        {"messages carrying an HTTP request",
         [] {
             return engine_test::NewSendMessage(DataTypes::kTrafficImKind4,
                                                engine_test::NewHttpScanData({"GET / HTTP/1.1", {}, "/"}));
         },
         Result::kInvalidArgument, false},
        {"unknown traffic type",
         [] { return engine_test::NewSendMessage(99, engine_test::NewImScanData({u"Emily Johnson"})); },
         Result::kNotHandled, false},
        // Without a request line the method is unknown: the query and the body are scanned all the same.
        {"null request line", http([](HttpScanData& s) { s.SetPayload(DataTypes::kPayloadRequestLine, nullptr); }),
         Result::kBlockedHttp, true},
        // Without the Content-Type the body is scanned as it stands (percent-encoded here).
        {"null headers", http([](HttpScanData& s) { s.SetPayload(DataTypes::kPayloadHeaders, nullptr); }), 0, false},
        {"null body", http([](HttpScanData& s) { s.SetPayload(DataTypes::kPayloadBody, nullptr); }), 0, false},
        {"request line as bytes", http([](HttpScanData& s) {
             s.SetPayload(DataTypes::kPayloadRequestLine, new HttpByteArrayData({'P', 'O', 'S', 'T'}));
         }),
         Result::kBlockedHttp, true},
        {"body as a string",
         http([](HttpScanData& s) { s.SetPayload(DataTypes::kPayloadBody, new HttpStrData("comment=Emily+Johnson")); }),
         0, false},
        {"spool file that vanished", http([&](HttpScanData& s) {
             auto* body = new HttpByteArrayData;
             body->m_szSpoolFile = pal::FromUtf8(kGone);
             s.SetPayload(DataTypes::kPayloadBody, body);
         }),
         Result::kInternalFailure, false, u"ConvertToMemory() failed. [0x00000002]"},
        // Refused by its size before a byte is read: the scan fails, it is not let through.
        {"3 GB spooled body", http([&](HttpScanData& s) {
             auto* body = new HttpByteArrayData;
             body->m_szSpoolFile = kHuge.u16string();
             s.SetPayload(DataTypes::kPayloadBody, body);
         }),
         Result::kInternalFailure, false, u"ConvertToMemory() failed. [0x000000df]"},
        // Only a header says so; the body handed over is the small one.
        {"2 GB declared body", http([](HttpScanData& s) {
             s.SetPayload(DataTypes::kPayloadHeaders,
                          new DataTypes::HttpStrArrayData({"Host: blog.example",
                                                           "Content-Type: application/x-www-form-urlencoded",
                                                           "Content-Length: 2147483648"}));
         }),
         Result::kBlockedHttp, true},
        {"1 MB URL", http([&](HttpScanData& s) { s.m_aszUrl = kMegaUrl; }), Result::kBlockedHttp, true},
        {"1 MB request line", http([&](HttpScanData& s) {
             s.SetPayload(DataTypes::kPayloadRequestLine, new HttpStrData("POST " + kMegaUrl + " HTTP/1.1"));
         }),
         Result::kBlockedHttp, true},
        {"empty request line",
         http([](HttpScanData& s) { s.SetPayload(DataTypes::kPayloadRequestLine, new HttpStrData("")); }),
         Result::kBlockedHttp, true},
        {"no message",
         [] { return engine_test::NewSendMessage(DataTypes::kTrafficImKind4, engine_test::NewImScanData({})); }, 0,
         false},
    };
    for (const auto& c : kCases) {
        recorder.Clear();
        const PeakMemory memory;
        const Verdict verdict = Send(c.make());
        // No record costs memory in proportion to what it claims: the 3 GB spool is refused
        // before it is read, and nothing else here comes near the largest body taken.
        if (const auto growth = memory.Growth()) {
            EXPECT_LT(*growth, DataTypes::HttpByteArrayData::kMaxBodyBytes) << c.what;
        }
        EXPECT_EQ(verdict.result, c.result) << c.what << std::hex << " got 0x" << verdict.result;
        EXPECT_EQ(verdict.hasOutput && verdict.pdpResult == DataTypes::PdpOutput::kBlock, c.blocked) << c.what;
        if (!c.line.empty()) {
            EXPECT_TRUE(AnyFailureContains(c.line)) << c.what;
        }
        ExpectBlocks(PostForm(u"Emily Johnson"), u"Name", c.what);
    }
    EXPECT_EQ(State(), Interface::kStateRunning);
    fs::remove_all(spools);
}

// The utility library lives in "InstalledFolder". The folder names a library that is not
// there, one that lacks the entry points, and the real one refusing the query.
class UtilityLibraryDrill : public Drill {
protected:
    static bool SetInstalledFolder(const std::u16string& _folder) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(Frwk::Utility::kProductKeyPath), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const LSTATUS status = RegSetValueExW(key, pal::W(Frwk::Utility::kInstalledFolderValue), 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(_folder.c_str()),
                                              static_cast<DWORD>((_folder.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
    // A folder holding nothing, or a library under the utility library's name that is not one.
    static std::u16string Folder(const char* _tag, bool _withImpostor) {
        const fs::path folder = vxtest::MakeTempFolder(_tag);
        if (_withImpostor) {
            std::string binFolder = pal::ToUtf8(vxtest::BinaryFolder());
            binFolder.pop_back();  // the trailing backslash
            const fs::path bin(binFolder);
            const std::string ext = fs::exists(bin / "VxDbg64.dll") ? ".dll" : ".so";
            fs::copy_file(bin / ("VxDbg64" + ext), folder / ("Lomatrix" + ext));
        }
        return pal::FromUtf8(folder.string());
    }
};

TEST_F(UtilityLibraryDrill, MissingIncompleteOrFailingLibraryFailsTheStartAndKeepsTheRunningGeneration) {
    struct Case {
        const char* what;
        std::function<bool()> breakIt;
        HRESULT result;
        std::u16string line;  // part of a failure line
    } kCases[] = {
        {"library missing", [] { return SetInstalledFolder(Folder("drill-nolib", false)); }, Result::kUtilityLibrary,
         u"Lomatrix"},
        {"entry points missing", [] { return SetInstalledFolder(Folder("drill-badlib", true)); },
         Result::kUtilityLibrary, u"Lomatrix"},
        {"query refused", [] { return engine_test::Environment::BreakExemptSites(); }, Result::kDataUnusable,
         u"QueryPrivacyDataControlList"},
    };
    for (const auto& c : kCases) {
        ASSERT_TRUE(SetInstalledFolder(vxtest::BinaryFolder())) << c.what;
        ASSERT_TRUE(engine_test::Environment::SetExemptSites({})) << c.what;
        ASSERT_EQ(Start(), 0) << c.what;
        ASSERT_EQ(Store(kParent), 0) << c.what;
        ASSERT_TRUE(c.breakIt()) << c.what;
        recorder.Clear();
        // A store-value needs the exclusion list: it fails, and the running generation stays.
        EXPECT_EQ(Store({{u"Card", u"4111 1111"}}), c.result) << c.what;
        ExpectBlocks(PostForm(u"555-0134"), u"Phone", c.what);
        EXPECT_TRUE(AnyFailureContains(c.line)) << c.what;
        ASSERT_EQ(Stop(), 0) << c.what;
        // A start fails the same way and leaves the service stopped.
        recorder.Clear();
        EXPECT_EQ(Start(), c.result) << c.what;
        EXPECT_EQ(State(), Interface::kStateStopped) << c.what;
        EXPECT_TRUE(AnyFailureContains(c.line)) << c.what;
    }
}

}  // namespace
}  // namespace drills
