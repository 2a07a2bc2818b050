// What of a request is scanned ("ScanScope") end to end: the real module loaded by the real
// loader, the settings in the real registry, requests as a host hands them over.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/VxCommon/VxComn_Registry.h"
#include "common/pal/tests/test_support.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ProviderExports.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ScanScope.h"
#include "framework/service/Common/Providers/tests/zip_fixture.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

using namespace SrvFrwk;
using DataTypes::SendMessageContent;
using engine_test::HttpRequest;
using vxtest::OfficeKind;
namespace mv = SrvFrwk::MatchVariants;
namespace ss = SrvFrwk::ScanScope;

namespace {

// Runs a real host-style check of which parts of an HTTP request get scanned, driven by the
// ScanScope and MatchVariants settings. Each test loads the built module through the real loader,
// creates and starts a provider, and stores three keyword items. It then rewrites both registry
// settings, restarts the service so they are read, and sends requests built by the helpers below.
// Each request's result code and blocked item names are compared with what the settings predict.
// The provider and module are per test, so settings never leak between tests; the registry values
// do persist until the next Restart overwrites them.
constexpr char16_t kKana[] = u"\u30E4\u30DE\u30C0 \u30BF\u30ED\u30A6";  // ヤマダ タロウ
// The same in Shift_JIS, which the keyword table of these tests does not hold.
const std::string kKanaShiftJis = "\x83\x84\x83\x7D\x83\x5F\x20\x83\x5E\x83\x8D\x83\x45";

// Writes a DWORD under the privacy key, or removes the value when _value is empty so the service
// sees the setting as absent. A failed delete, for instance of a value that is not there, is
// swallowed so that "absent" can be asked for repeatedly.
void PutSetting(const char16_t* _name, std::optional<DWORD> _value) {
    VxCommon::Storage::Registry reg;
    if (_value) {
        reg.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        reg.SetValue(_name, *_value);
    } else {
        reg.OpenForDelete(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        try {
            reg.DeleteValue(_name);
        } catch (const VxCommon::Storage::Exception&) {
        }
    }
    reg.Close(true);
}

// Standard Base64 with padding and MIME-style line breaks. For "ab", v is 0x616200 and the four
// indices are 24, 22, 8 and 0, giving "YWI" plus '=' because there is no third byte.
std::string Base64(const std::string& _in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < _in.size(); i += 3) {
        // The first byte always exists because i < size; the second and third are added only if
        // present, so a short final group leaves zero bits in v.
        uint32_t v = static_cast<uint8_t>(_in[i]) << 16;
        if (i + 1 < _in.size()) v |= static_cast<uint8_t>(_in[i + 1]) << 8;
        if (i + 2 < _in.size()) v |= static_cast<uint8_t>(_in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < _in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < _in.size() ? kAlphabet[v & 63] : '=';
        // The break follows the group that starts at 54, 111 and so on: 57 input bytes are 19
        // groups of four, which makes 76 output characters per line.
        if (i % 57 == 54) out += "\r\n";  // lines of 76 characters
    }
    return out;
}

// A multipart/form-data request with one file part of _partHeaders and _content.
HttpRequest Upload(const std::string& _partHeaders, const std::string& _content) {
    // The body has a plain "title" field before the file part, so a scanner must get past the
    // first part to reach _content. _partHeaders must end in CRLF if it is non-empty, since only
    // one blank-line CRLF is added after it.
    return {"POST /upload HTTP/1.1",
            {"Host: files.example", "Content-Type: multipart/form-data; boundary=----b0undary"},
            "https://files.example/upload",
            "------b0undary\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nmy file\r\n"
            "------b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n" +
                _partHeaders + "\r\n" + _content + "\r\n------b0undary--\r\n"};
}

// The Host header is always put first. The absolute URL is built from the same target, so the path
// and query appear both in the request line and in the URL.
HttpRequest Get(const std::string& _target, std::vector<std::string> _headers = {}) {
    _headers.insert(_headers.begin(), "Host: shop.example");
    return {"GET " + _target + " HTTP/1.1", _headers, "https://shop.example" + _target, std::nullopt};
}

// Builds a POST whose whole body is _body, typed only by the single Content-Type line given.
HttpRequest PostBody(const std::string& _contentType, const std::string& _body) {
    return {
        "POST /f HTTP/1.1", {"Host: shop.example", "Content-Type: " + _contentType}, "https://shop.example/f", _body};
}

// Wraps _text in a generated .docx archive, used both as a part's content and inside Base64.
std::string Docx(const std::string& _text) { return vxtest::OfficeDocument(OfficeKind::kDocx, _text); }

// Fixture that owns one loaded module and one started provider per test. The keyword items are
// stored once in SetUp and survive Restart, which only stops and starts the service.
class ScopeTest : public ::testing::Test {
protected:
    // The order matters: the module must be loaded before its exports are resolved, and the
    // service must be started before StoreValue is called. Any ASSERT failure leaves members null,
    // and TearDown checks for that.
    void SetUp() override {
        ASSERT_TRUE(env.Ready());
        module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
        ASSERT_NE(module, nullptr) << GetLastError();
        auto create = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
        free = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
        ASSERT_TRUE(create && free);
        // The provider is created for the privacy GUID, with the fixture's NullManager as its
        // manager. A non-zero return stops the test before provider is used.
        ASSERT_EQ(create(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
        ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
        DataTypes::PdpStoreData store;
        // Every shape below expects one of these three item names. "555-0134" is the number the
        // shapes hide, and kKana is only matched once a part is decoded from its charset.
        store.m_vItems = {{u"Phone", u"555-0134"}, {u"Name", u"Emily Johnson"}, {u"Kana", kKana}};
        ASSERT_EQ(provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, &store, zero, zero, zero,
                                       nullptr, nullptr, nullptr),
                  0);
    }
    // The provider is stopped and freed through the module's own free export before FreeLibrary,
    // because its code lives in that module.
    void TearDown() override {
        if (provider) {
            provider->StopService(zero, zero, nullptr);
            EXPECT_EQ(free(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
        }
        if (module) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }

    // The service starts again and reads the settings, as after a publish.
    void Restart(std::optional<DWORD> _scope, std::optional<DWORD> _variants) {
        // Both values are written before the stop and start, so the new StartService reads them.
        // Passing nullopt deletes the value to test the absent-setting case.
        PutSetting(ss::kValueName, _scope);
        PutSetting(mv::kValueName, _variants);
        ASSERT_EQ(provider->StopService(zero, zero, nullptr), 0);
        ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
    }

    // The send-message result and the item names it blocks with.
    HRESULT Send(const HttpRequest& _request, std::vector<std::u16string>* _pNames) {
        // The unique_ptr owns the message record, so it is released even when an EXPECT fails
        // later.
        std::unique_ptr<SendMessageContent> record(
            engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData(_request)));
        const HRESULT result = provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, zero, zero,
                                                     record.get(), zero, zero, zero, nullptr, nullptr, nullptr);
        // Names are cleared first, so a pass leaves an empty vector. They are copied only when the
        // output reports result 1, so a block with any other output result also shows as no names.
        _pNames->clear();
        if (record->m_pPdpOutput && record->m_pPdpOutput->m_ulResult == 1)
            *_pNames = record->m_pPdpOutput->m_vItemNames;
        return result;
    }

    const ULONG zero = 0;
    const ULONG kMessage = 4;
    engine_test::Environment env{"scope"};
    engine_test::NullManager manager;
    HMODULE module = nullptr;
    Exports::FreeProviderFn free = nullptr;
    Interface::IEnforceProvider* provider = nullptr;
};

// Where a page can put the phone number: each blocks with its item when the scope bits (and
// variants) it needs are on, and passes when any is off or the setting is absent.
struct Shape {
    // Row label used in failure messages.
    const char* name;
    HttpRequest request;
    // Every ScanScope bit this shape needs, or 0 for the body, which is scanned regardless of
    // scope.
    uint32_t scope;
    // Every MatchVariants bit the shape needs, 0 when the number appears as stored.
    uint32_t variants;
    // The stored item the shape should block with; only the Shift_JIS part overrides it, to Kana.
    const char16_t* item = u"Phone";
};
// Each entry hides one stored value in a different place or spelling, so one table covers every
// scope bit and the separator variant.
const Shape kShapes[] = {
    {"path", Get("/555-0134/c07"), ss::kTarget, 0},
    {"path_percent_encoded", Get("/555%2D0134/c07"), ss::kTarget, 0},
    {"query_parameter_name", Get("/s?555-0134=1"), ss::kTarget, 0},
    {"bare_query", Get("/s?555+0134"), ss::kTarget, mv::kSeparators},
    {"cookie", Get("/", {"Cookie: theme=dark; tel=555-0134"}), ss::kHeaders, 0},
    {"cookie_percent_encoded", Get("/", {"Cookie: tel=555%2D0134"}), ss::kHeaders, 0},
    {"custom_header", Get("/", {"X-Tel: 555-0134"}), ss::kHeaders, 0},
    {"custom_header_name", Get("/", {"X-555-0134: 1"}), ss::kHeaders, 0},
    {"referer", Get("/", {"Referer: https://shop.example/p/555%2D0134"}), ss::kHeaders, 0},
    {"basic_authorization", Get("/", {"Authorization: Basic " + Base64("emily:555-0134")}), ss::kHeaders, 0},
    {"host_name",
     {"GET / HTTP/1.1", {"Host: tel-555-0134.evil.test"}, "http://tel-555-0134.evil.test/", {}},
     ss::kHost,
     0},
    {"host_labels_for_a_dash", {"GET / HTTP/1.1", {"Host: 555.0134.evil.test:8080"}, "/", {}}, ss::kHost, 0},
    {"host_from_the_absolute_target_only", {"GET / HTTP/1.1", {}, "http://tel.555-0134.evil.test/", {}}, ss::kHost, 0},
    {"base64_part", Upload("Content-Transfer-Encoding: base64\r\n", Base64("Call my mum on 555-0134")), ss::kParts, 0},
    {"quoted_printable_part", Upload("Content-Transfer-Encoding: quoted-printable\r\n", "Call 555=2D=\r\n0134"),
     ss::kParts, 0},
    {"part_in_its_charset", Upload("Content-Type: text/plain; charset=Shift_JIS\r\n", kKanaShiftJis), ss::kParts, 0,
     u"Kana"},
    {"docx_upload",
     Upload("Content-Type: " + std::string(vxtest::OfficeMediaType(OfficeKind::kDocx)) + "\r\n",
            Docx("Call my mum on 555-0134")),
     ss::kDocuments, 0},
    {"base64_docx_upload", Upload("Content-Transfer-Encoding: base64\r\n", Base64(Docx("555-0134"))), ss::kDocuments,
     0},
    {"odt_body",
     PostBody(vxtest::OfficeMediaType(OfficeKind::kOdt),
              vxtest::OfficeDocument(OfficeKind::kOdt, "Call my mum on 555-0134")),
     ss::kDocuments, 0},
    {"xlsx_as_octet_stream",
     PostBody("application/octet-stream", vxtest::OfficeDocument(OfficeKind::kXlsx, "555-0134")), ss::kDocuments, 0},
    {"pptx_in_nested_multipart",
     PostBody("multipart/mixed; boundary=outer",
              "--outer\r\nContent-Type: multipart/mixed; boundary=inner\r\n\r\n--inner\r\n\r\n" +
                  vxtest::OfficeDocument(OfficeKind::kPptx, "555-0134") + "\r\n--inner--\r\n--outer--\r\n"),
     ss::kDocuments, 0},
    // Spellings of the separator and digit rules, in a plain body.
    {"tab", PostBody("text/plain", "555\t0134"), 0, mv::kSeparators},
    {"underscore", PostBody("text/plain", "555_0134"), 0, mv::kSeparators},
    {"thin_space",
     PostBody("text/plain",
              "555\xE2\x80\x89"
              "0134"),
     0, mv::kSeparators},
    {"narrow_no_break_space",
     PostBody("text/plain",
              "555\xE2\x80\xAF"
              "0134"),
     0, mv::kSeparators},
    {"zero_width_space",
     PostBody("text/plain",
              "555\xE2\x80\x8B"
              "0134"),
     0, mv::kSeparators},
    {"zero_width_joiner_between_digits",
     PostBody("text/plain",
              "5\xE2\x80\x8D"
              "550134"),
     0, mv::kSeparators},
    // (without a separator: with one, width alone reads them as 555-0134)
    {"arabic_indic_digits", PostBody("text/plain", "\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA0\xD9\xA1\xD9\xA3\xD9\xA4"), 0,
     mv::kSeparators},
    {"devanagari_digits_in_a_form",
     PostBody("application/x-www-form-urlencoded", "t=%E0%A5%AB%E0%A5%AB%E0%A5%AB%E0%A5%A6%E0%A5%A7%E0%A5%A9%E0%A5%AA"),
     0, mv::kSeparators},
};

// Crosses every shape with every setting pair and derives the expected result from the bits. For
// example, bare_query needs kTarget and kSeparators, so it passes under the last pair, which
// clears kSeparators. The tab shape needs scope 0, so it blocks even when ScanScope is absent,
// because kAll variants include kSeparators.
TEST_F(ScopeTest, EachShapeBlocksOnlyWhenItsPartIsScanned) {
    const std::pair<std::optional<DWORD>, std::optional<DWORD>> kSettings[] = {
        {std::nullopt, mv::kAll},
        {DWORD(0), mv::kAll},
        {ss::kAll, mv::kAll},
        {ss::kAll & ~ss::kTarget, mv::kAll},
        {ss::kAll & ~ss::kHeaders, mv::kAll},
        {ss::kAll & ~ss::kHost, mv::kAll},
        {ss::kAll & ~ss::kParts, mv::kAll},
        {ss::kAll & ~ss::kDocuments, mv::kAll},
        {ss::kAll, mv::kAll & ~mv::kSeparators},
    };
    // Each pair restarts the service once, and then all shapes are sent under it.
    for (const auto& [scope, variants] : kSettings) {
        Restart(scope, variants);
        for (const Shape& s : kShapes) {
            const std::string row = std::string(s.name) + " with ScanScope " + std::to_string(scope.value_or(0)) +
                                    " MatchVariants " + std::to_string(variants.value_or(0));
            // An absent setting counts as 0 here. A shape blocks only when all of its scope bits
            // and all of its variant bits are present.
            const bool blocks =
                (scope.value_or(0) & s.scope) == s.scope && (variants.value_or(0) & s.variants) == s.variants;
            std::vector<std::u16string> names;
            EXPECT_EQ(Send(s.request, &names), blocks ? Result::kBlockedHttp : 0) << row;
            EXPECT_EQ(names, blocks ? std::vector<std::u16string>{s.item} : std::vector<std::u16string>{}) << row;
        }
    }
}

// Everything is turned on, so any block here comes from over-matching rather than a missing bit.
// Each case carries similar digits (555-0135, 5550135, a length of 5550134) or the right digits
// split by words.
TEST_F(ScopeTest, NearMissesPassWithEverythingOn) {
    Restart(ss::kAll, mv::kAll);
    const struct {
        const char* name;
        HttpRequest request;
    } kNearMisses[] = {
        {"ordinary_cookie", Get("/", {"Cookie: sid=Qm9vazE; theme=dark; consent=yes"})},
        {"session_token_with_another_number", Get("/", {"Cookie: sid=a5550135b9x; n=555-0135"})},
        {"order_number_in_the_path", Get("/orders/5550135/items?page=2")},
        {"ordinary_headers",
         Get("/", {"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.6099.0", "Accept: */*",
                   "Authorization: Basic " + Base64("emily:hunter2"), "If-None-Match: \"5550135\""})},
        {"content_length_of_the_phones_digits",
         {"POST /f HTTP/1.1", {"Host: a.example", "Content-Length: 5550134"}, "http://a.example/f", std::string("x")}},
        {"host_with_other_digits", {"GET / HTTP/1.1", {"Host: cdn-555-0135.example"}, "/", {}}},
        {"docx_with_another_number", Upload("", Docx("Call my mum on 555-0135"))},
        {"base64_of_another_number", Upload("Content-Transfer-Encoding: base64\r\n", Base64("555-0135"))},
        {"digits_of_other_scripts_another_number", PostBody("text/plain", "\xD9\xA5\xD9\xA5\xD9\xA5 0135")},
        {"underscore_between_words", PostBody("text/plain", "555_call_0134")},
    };
    // Each case must pass with no names reported.
    for (const auto& c : kNearMisses) {
        std::vector<std::u16string> names;
        EXPECT_EQ(Send(c.request, &names), 0) << c.name;
        EXPECT_EQ(names, std::vector<std::u16string>{}) << c.name;
    }
}

// Variants are set to 0, so only the exact stored spelling can match and each result turns on how
// the archive was read.
TEST_F(ScopeTest, DocumentsThatCannotBeReadAndBombs) {
    Restart(ss::kAll, DWORD(0));
    std::vector<std::u16string> names;
    // A corrupt docx is scanned as bytes: a stored member still shows the number, a deflated one
    // does not and passes.
    std::string stored =
        vxtest::MakeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:t>555-0134</w:t>", false}});
    // Removing the last 10 bytes damages the archive's end. The stored (uncompressed) member still
    // holds the literal text, so a byte scan finds it and blocks.
    stored.resize(stored.size() - 10);  // the directory cut short
    EXPECT_EQ(Send(PostBody("application/octet-stream", stored), &names), Result::kBlockedHttp);
    std::string deflated = Docx("555-0134");
    // The same cut on a deflated docx leaves only compressed bytes, which hold no readable number,
    // so it passes.
    deflated.resize(deflated.size() - 10);
    EXPECT_EQ(Send(PostBody("application/octet-stream", deflated), &names), 0);
    // A document that inflates past the body cap is refused, as a content coding past it is.
    const std::string bomb = vxtest::OfficeDocument(
        OfficeKind::kDocx, "x",
        {{"word/a.xml", std::string(40 << 20, 'a')}, {"word/b.xml", std::string(40 << 20, 'b')}});
    EXPECT_LT(bomb.size(), 1u << 20);
    // The expanded size is refused with its own result code rather than passing or blocking.
    EXPECT_EQ(Send(Upload("", bomb), &names), Result::kDecodedTooLarge);
    // Without the documents bit the bomb is only bytes.
    Restart(ss::kAll & ~ss::kDocuments, DWORD(0));
    // With kDocuments cleared the archive is not expanded, and its compressed bytes hold no
    // keyword, so the result is 0.
    EXPECT_EQ(Send(Upload("", bomb), &names), 0);
}

// Checks the repeated and comma-listed Content-Type cases: if any type named is form-urlencoded,
// the body is form-decoded.
TEST_F(ScopeTest, ContentTypeLinesThatDisagreeAreAllRead) {
    // Whatever the scope: a body some origin reads as a form is scanned form-decoded.
    Restart(std::nullopt, DWORD(0));
    // Only the percent-decoded form "555-0134" matches the stored value, so a block proves form
    // decoding ran.
    const std::string kEncoded = "tel=555%2D0134";
    const struct {
        const char* name;
        std::vector<std::string> headers;
        int32_t expected;
    } kCases[] = {
        {"one_plain_line", {"Content-Type: text/plain"}, 0},
        {"two_lines_form_last",
         {"Content-Type: text/plain", "Content-Type: application/x-www-form-urlencoded"},
         Result::kBlockedHttp},
        {"two_lines_form_first",
         {"Content-Type: application/x-www-form-urlencoded", "Content-Type: text/plain"},
         Result::kBlockedHttp},
        {"comma_listed", {"Content-Type: text/plain, application/x-www-form-urlencoded"}, Result::kBlockedHttp},
        {"form_with_charset", {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"}, Result::kBlockedHttp},
    };
    for (const auto& c : kCases) {
        // The Host header is inserted in front of the case's Content-Type lines, giving the same
        // header order as the other helpers.
        HttpRequest request{"POST /f HTTP/1.1", c.headers, "http://a.example/f", kEncoded};
        request.vHeaders.insert(request.vHeaders.begin(), "Host: a.example");
        std::vector<std::u16string> names;
        EXPECT_EQ(Send(request, &names), c.expected) << c.name;
    }
}

}  // namespace
