// The module end to end: the real Orvexdal, Lomatrix and VxDbg64 loaded by the real loader,
// the real registry store and key setting, host records built as a host builds them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ProviderExports.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"
#include "framework/service/Common/Providers/tests/content_coding_fixture.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

using namespace SrvFrwk;
using DataTypes::PdpOutput;
using DataTypes::SendMessageContent;
using engine_test::HttpRequest;
using Interface::IEnforceProvider;

namespace {

// Every expected Location is this prefix followed by the escaped name of the first item found,
// e.g. "Bank card" gives ...rulename=Bank%20card.
constexpr char kBlockPage[] = "https://console.example/block?Locale=EN-US&rulename=";
constexpr char16_t kCjkName[] = u"\u8EAB\u4EFD\u8BC1";       // "ID card"
constexpr char16_t kCyrillicName[] = u"\u0418\u043C\u044F";  // "Name"
// The value of the kCyrillicName item; the im_kind_7_cyrillic case embeds it in a message.
constexpr char16_t kCyrillicText[] = u"\u041F\u0451\u0442\u0440 \u0418\u0432\u0430\u043D\u043E\u0432";

using engine_test::NullManager;

// The parent's items: several scripts, and one item (index 40) beyond the 32 that exclusions
// can name.
DataTypes::PdpStoreData* NewConfiguration() {
    // The caller owns the returned store and wraps it in a unique_ptr.
    auto* pStore = new DataTypes::PdpStoreData;
    // Indices 0 to 5 hold the items that the cases look for.
    pStore->m_vItems = {
        {u"Name", u"Emily Johnson"}, {u"Phone", u"555-1234"},         {u"Bank card", u"4111 1111 1111 1111"},
        {kCjkName, u"ID 8812-4471"}, {u"Adresse", u"Stra\u00DFe 12"}, {kCyrillicName, kCyrillicText}};
    // Pads indices 6 to 39 with Filler items whose last letter follows the index, e.g. index 6
    // gives 'A' + 6, so "filler-text-G".
    while (pStore->m_vItems.size() < 40)
        pStore->m_vItems.push_back(
            {u"Filler", u"filler-text-" + std::u16string(1, u'A' + pStore->m_vItems.size() % 26)});
    // Lands at index 40, so the cases can show that an item past the first 32 is still found and
    // still exempted by site.
    pStore->m_vItems.push_back({u"Passport", u"X1234567Z"});
    return pStore;
}

std::string Redirect(const std::string& url) {
    // Expected block response: a 301 to the given URL with an empty body. An empty url gives the
    // empty Location that the block-page tests expect.
    return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + url + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

std::string Bytes(const VxCommon::ByteArray* p) {
    return p ? std::string(reinterpret_cast<const char*>(p->GetData()), p->GetLength()) : std::string("<none>");
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.Ready());
        // Set before any start, since starting fetches the exemptions (a broken fetch makes Start
        // fail).
        ASSERT_TRUE(engine_test::Environment::SetExemptSites({u"http://safe.example/*"}));
        // Loading by path runs the module's process attach, which opens its log and creates the
        // factory.
        module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
        ASSERT_NE(module, nullptr) << GetLastError();
        // The exports are resolved by name, as a host does.
        auto create = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
        free = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
        ASSERT_TRUE(create && free);
        // Zero is success. provider stays null on failure, which TearDown checks.
        ASSERT_EQ(create(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    }
    // Frees the provider only if it was created and unloads the module only if it was loaded, so a
    // SetUp that stopped at an ASSERT still cleans up what it made.
    void TearDown() override {
        if (provider) {
            EXPECT_EQ(free(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
        }
        if (module) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }

    ULONG State() {
        // 99 matches none of the states the tests expect (0 stopped, 2 running), so a query that
        // writes nothing shows up as a failure.
        ULONG state = 99;
        provider->QueryServiceState(&state, zero, zero, nullptr);
        return state;
    }
    HRESULT Start() { return provider->StartService(zero, zero, nullptr); }
    HRESULT Stop() { return provider->StopService(zero, zero, nullptr); }
    HRESULT Store(DataTypes::PdpStoreData* record) {
        return provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, record, zero, zero, zero,
                                    nullptr, nullptr, nullptr);
    }
    HRESULT Send(SendMessageContent* record) {
        return provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, zero, zero, record, zero, zero,
                                     zero, nullptr, nullptr, nullptr);
    }
    // A failing ASSERT here only returns from this helper; the calling test continues.
    void StartAndStore() {
        ASSERT_EQ(Start(), 0);
        std::unique_ptr<DataTypes::PdpStoreData> store(NewConfiguration());
        ASSERT_EQ(Store(store.get()), 0);
    }

    const ULONG zero = 0;
    const ULONG kMessage = 4;
    engine_test::Environment env{"e2e"};
    NullManager manager;
    HMODULE module = nullptr;
    Exports::FreeProviderFn free = nullptr;
    IEnforceProvider* provider = nullptr;
};

struct Expected {
    HRESULT result;
    // Also decides whether names are checked at all: they are compared only when a PdpOutput is
    // expected and present.
    std::optional<ULONG> pdpResult;  // no PdpOutput stored when unset
    std::vector<std::u16string> names;
    std::string request = "<none>";   // the replacement request, when one is prepared
    std::string response = "<none>";  // the 301 response, when one is prepared
};

// Checks the HRESULT, whether a PdpOutput exists and its result and item names in order, the first
// replacement request (at most one) and the replacement response, all labelled with the case name.
void ExpectRecord(const SendMessageContent& record, HRESULT result, const Expected& e, const char* name) {
    EXPECT_EQ(result, e.result) << name;
    if (!e.pdpResult) {
        EXPECT_EQ(record.m_pPdpOutput, nullptr) << name;
    } else if (!record.m_pPdpOutput) {
        ADD_FAILURE() << name << ": no PDP result stored";
    } else {
        EXPECT_EQ(record.m_pPdpOutput->m_ulResult, *e.pdpResult) << name;
        EXPECT_EQ(record.m_pPdpOutput->m_vItemNames, e.names) << name;
    }
    const auto& replace = record.m_vReplaceContent;
    EXPECT_EQ(replace.m_vRequests.empty() ? std::string("<none>") : Bytes(replace.m_vRequests.front()), e.request)
        << name;
    EXPECT_LE(replace.m_vRequests.size(), 1u) << name;
    EXPECT_EQ(Bytes(replace.m_pResponse), e.response) << name;
}

// The replacement request for shop.example: an HTTP/1.0 GET of the site root carrying only the
// Host header.
const std::string kShopRequest = "GET / HTTP/1.0\r\nHost: shop.example\r\n\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

struct HttpCase {
    std::string name;
    HttpRequest request;
    Expected expected;
};

std::vector<HttpCase> HttpCases() {
    // The name's UTF-16LE bytes, so the two_keywords case carries one item in two encodings in a
    // single body and still expects that item reported once.
    const std::string utf16Name = [] {
        const auto bytes = engine_test::Utf16LeBytes(u"Emily Johnson");
        return std::string(bytes.begin(), bytes.end());
    }();
    const std::vector<std::string> shop = {"Host: shop.example"};
    const std::vector<std::string> shopForm = {"Host: shop.example", kForm};
    // Among these cases, text in the path is not scanned (get_without_query), a POST without a
    // body is clean, the exempt safe.example covers item 40 as well, the block page's own host is
    // never blocked, and an absolute-URI request gets a replacement naming only scheme and host.
    return {
        {"get_query_value",
         {"GET /search?q=Emily+Johnson HTTP/1.1", shop, "http://shop.example/search?q=Emily+Johnson"},
         {Result::kBlockedHttp, 1, {u"Name"}, kShopRequest, Redirect(std::string(kBlockPage) + "Name")}},
        {"get_encoded_value",
         {"GET /s?x=1&tel=555%2D1234 HTTP/1.1", shop, "http://shop.example/s?x=1&tel=555%2D1234"},
         {Result::kBlockedHttp, 1, {u"Phone"}, kShopRequest, Redirect(std::string(kBlockPage) + "Phone")}},
        {"get_without_query", {"GET /Emily+Johnson HTTP/1.1", shop, "http://shop.example/Emily+Johnson"}, {0, 0, {}}},
        {"get_clean_query", {"GET /s?q=weather HTTP/1.1", shop, "http://shop.example/s?q=weather"}, {0, 0, {}}},
        {"get_bare_query_item_40",
         {"GET /s?X1234567Z+more HTTP/1.1", shop, "http://shop.example/s?X1234567Z+more"},
         {Result::kBlockedHttp, 1, {u"Passport"}, kShopRequest, Redirect(std::string(kBlockPage) + "Passport")}},
        {"form_post_plus_is_space",
         {"POST /signup HTTP/1.1", shopForm, "http://shop.example/signup", "first=Emily+Johnson&city=Springfield"},
         {Result::kBlockedHttp, 1, {u"Name"}, kShopRequest, Redirect(std::string(kBlockPage) + "Name")}},
        {"charset_post_decoded_items_in_order",
         {"POST /signup HTTP/1.1",
          {"Host: shop.example", kForm + "; charset=UTF-8"},
          "http://shop.example/signup",
          "first=Emily+Johnson&tel=555%2D1234"},
         {Result::kBlockedHttp, 1, {u"Name", u"Phone"}, kShopRequest, Redirect(std::string(kBlockPage) + "Name")}},
        {"post_without_body", {"POST /signup HTTP/1.1", shopForm, "http://shop.example/signup"}, {0, 0, {}}},
        {"two_keywords_of_one_item",
         {"POST /upload HTTP/1.1",
          {"Host: shop.example", "Content-Type: application/octet-stream"},
          "http://shop.example/upload",
          "Emily Johnson|" + utf16Name},
         {Result::kBlockedHttp, 1, {u"Name"}, kShopRequest, Redirect(std::string(kBlockPage) + "Name")}},
        {"excluded_site",
         {"POST /form HTTP/1.1", {"Host: safe.example", kForm}, "http://safe.example/form", "n=Emily+Johnson"},
         {0, 0, {}}},
        {"exempt_site_covers_item_40_too",
         {"POST /form HTTP/1.1",
          {"Host: safe.example", kForm},
          "http://safe.example/form",
          "n=Emily+Johnson&p=X1234567Z"},
         {0, 0, {}}},
        {"item_40_on_exempt_site_json_put",
         {"PUT /api HTTP/1.1",
          {"Host: safe.example", "Content-Type: application/json"},
          "http://safe.example/api",
          "{\"passport\":\"X1234567Z\"}"},
         {0, 0, {}}},
        {"block_page_host_exempt",
         {"POST /feedback HTTP/1.1",
          {"Host: console.example", kForm},
          "https://console.example/feedback",
          "n=Emily+Johnson"},
         {0, 0, {}}},
        {"name_with_space_escaped",
         {"POST /pay HTTP/1.1", shopForm, "http://shop.example/pay", "card=4111+1111+1111+1111"},
         {Result::kBlockedHttp, 1, {u"Bank card"}, kShopRequest, Redirect(std::string(kBlockPage) + "Bank%20card")}},
        {"cjk_name_escaped_as_utf8",
         {"POST /kyc HTTP/1.1", shopForm, "http://shop.example/kyc", "id=ID+8812-4471"},
         {Result::kBlockedHttp,
          1,
          {kCjkName},
          kShopRequest,
          Redirect(std::string(kBlockPage) + "%E8%BA%AB%E4%BB%BD%E8%AF%81")}},
        {"absolute_uri_replacement_names_only_the_site",
         {"GET http://shop.example:8080/s?q=555-1234 HTTP/1.1", {}, "http://shop.example:8080/s?q=555-1234"},
         {Result::kBlockedHttp,
          1,
          {u"Phone"},
          "GET http://shop.example/ HTTP/1.0\r\n\r\n",
          Redirect(std::string(kBlockPage) + "Phone")}},
    };
}

// Before a start the state is 0. After start and store it is 2, and a second Start is refused with
// kServiceState.
TEST_F(ModuleTest, LifeOfTheServiceThroughTheExports) {
    EXPECT_EQ(State(), 0u);
    StartAndStore();
    EXPECT_EQ(State(), 2u);
    EXPECT_EQ(Start(), Result::kServiceState);

    // All HTTP cases run in order against one running service, so no case depends on a fresh
    // store.
    for (const HttpCase& c : HttpCases()) {
        std::unique_ptr<SendMessageContent> record(
            engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData(c.request)));
        ExpectRecord(*record, Send(record.get()), c.expected, c.name.c_str());
    }

    // Traffic kinds 4 and 7 are scanned, each with its own block result. Kind 5 answers
    // kNotHandled and stores no PdpOutput. Item 40 is still found in messages, and a record with
    // no messages is clean.
    const struct {
        const char* name;
        LONG traffic;
        std::vector<std::u16string> messages;
        Expected expected;
    } kImCases[] = {
        {"im_kind_4", 4, {u"hi", u"call Emily Johnson"}, {Result::kBlockedImKind4, 1, {u"Name"}}},
        {"im_kind_7_cyrillic",
         7,
         {std::u16string(u"\u044F ") + kCyrillicText},
         {Result::kBlockedImKind7, 1, {kCyrillicName}}},
        {"im_not_after_exclusions", 4, {u"X1234567Z"}, {Result::kBlockedImKind4, 1, {u"Passport"}}},
        {"im_clean", 7, {u"see you"}, {0, 0, {}}},
        {"im_no_messages", 4, {}, {0, 0, {}}},
        {"other_traffic", 5, {u"Emily Johnson"}, {Result::kNotHandled, std::nullopt, {}}},
    };
    for (const auto& c : kImCases) {
        std::unique_ptr<SendMessageContent> record(
            engine_test::NewSendMessage(c.traffic, engine_test::NewImScanData(c.messages)));
        ExpectRecord(*record, Send(record.get()), c.expected, c.name);
    }

    // A successful stop returns the state to 0.
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(State(), 0u);
    // Nothing left to stop: the engine refuses, and the failed stop leaves the service Running.
    EXPECT_EQ(Stop(), Result::kInternalFailure);
    EXPECT_EQ(State(), 2u);
}

// Every method with every kind of body, with and without a query: the query's items come
// first, then the body's, in one result.
std::vector<HttpCase> ShapeCases() {
    // ruleName is the escaped form of item that the Location must carry when the body alone is
    // blocked; it is null together with item for the bodiless kind.
    struct Body {
        const char* kind;
        std::vector<std::string> headers;
        std::optional<std::string> body;
        const char16_t* item;  // what the body carries
        const char* ruleName;
    };
    const Body kBodies[] = {
        {"form", {kForm}, "first=Emily+Johnson&city=Springfield", u"Name", "Name"},
        {"form_charset", {kForm + ";charset=UTF-8"}, "card=4111+1111+1111+1111", u"Bank card", "Bank%20card"},
        {"json", {"Content-Type: application/json"}, "{\"passport\":\"X1234567Z\"}", u"Passport", "Passport"},
        {"none", {}, std::nullopt, nullptr, nullptr},
    };
    // 7 methods × 4 body kinds × with and without query gives 56 cases.
    std::vector<HttpCase> cases;
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"}) {
        for (const Body& body : kBodies) {
            for (const bool query : {true, false}) {
                const std::string target = query ? "/api/v1?tel=555%2D1234" : "/api/v1";
                std::vector<std::string> headers = {"Host: shop.example"};
                headers.insert(headers.end(), body.headers.begin(), body.headers.end());
                // Starts clean. The query's Phone is added first, then the body's item, because
                // that is the order the result lists them.
                Expected expected{0, 0, {}};
                if (query) expected.names.push_back(u"Phone");
                if (body.item) expected.names.push_back(body.item);
                if (!expected.names.empty()) {
                    expected.result = Result::kBlockedHttp;
                    expected.pdpResult = 1;
                    expected.request = kShopRequest;
                    // The Location names the first item: Phone whenever there is a query, else the
                    // body's rule. E.g. POST_json_with_query expects {Phone, Passport} and
                    // ...rulename=Phone, while GET_none_without_query expects no result.
                    expected.response = Redirect(std::string(kBlockPage) + (query ? "Phone" : body.ruleName));
                }
                cases.push_back({std::string(method) + "_" + body.kind + (query ? "_with_query" : "_without_query"),
                                 {std::string(method) + " " + target + " HTTP/1.1", headers,
                                  "http://shop.example" + target, body.body},
                                 expected});
            }
        }
    }
    return cases;
}

TEST_F(ModuleTest, EveryMethodBodyKindAndQuery) {
    StartAndStore();
    for (const HttpCase& c : ShapeCases()) {
        std::unique_ptr<SendMessageContent> record(
            engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData(c.request)));
        ExpectRecord(*record, Send(record.get()), c.expected, c.name.c_str());
    }
    EXPECT_EQ(Stop(), 0);
}

std::string Text(const std::vector<uint8_t>& _bytes) { return {_bytes.begin(), _bytes.end()}; }

// Bodies the provider must read in full, undo the codings of, or refuse.
TEST_F(ModuleTest, ZeroBytesAndContentCodings) {
    using SrvFrwk::Provider::ContentCoding;
    StartAndStore();
    // Whether this build decodes brotli decides what the br cases expect.
    const bool brotli = SrvFrwk::Provider::IsContentCodingSupported(ContentCoding::kBrotli);
    const std::string form = "a=x&card=4111+1111+1111+1111";
    // Reused for the gzip and x-gzip cases and cut down for the corrupt one.
    const std::string gzip = Text(vxtest::Encode(ContentCoding::kGzip, form));
    const Expected blocked{
        Result::kBlockedHttp, 1, {u"Bank card"}, kShopRequest, Redirect(std::string(kBlockPage) + "Bank%20card")};
    // The Windows build has no brotli decoder: a br body is refused there, never let through.
    const Expected brBlocked = brotli ? blocked : Expected{Result::kCodingNotSupported, std::nullopt, {}};
    // A body that fails to decode is refused with kDataUnusable and no PdpOutput.
    const Expected refusedCorrupt{Result::kDataUnusable, std::nullopt, {}};
    // The zero-byte body passes its length, 28, so std::string keeps the bytes after the embedded
    // zero. gzip_then_br lists the codings in the order they were applied. corrupt_gzip keeps 10
    // leading bytes and overwrites the rest with 'x'. The bomb decodes, through two gzip layers,
    // to one byte past kMaxBodyBytes.
    const struct {
        const char* name;
        std::string coding;  // the Content-Encoding header value; none when empty
        std::string body;
        Expected expected;
    } kCases[] = {
        {"zero_byte_before_the_text", "", std::string("a=\0&card=4111+1111+1111+1111", 28), blocked},
        {"gzip", "gzip", gzip, blocked},
        {"x_gzip", "x-gzip", gzip, blocked},
        {"deflate", "deflate", Text(vxtest::Encode(ContentCoding::kDeflate, form)), blocked},
        {"br", "br", Text(vxtest::Encode(ContentCoding::kBrotli, form)), brBlocked},
        {"gzip_then_br", "gzip, br",
         Text(vxtest::Encode(ContentCoding::kBrotli, vxtest::Encode(ContentCoding::kGzip, form))), brBlocked},
        {"gzip_clean", "gzip", Text(vxtest::Encode(ContentCoding::kGzip, std::string("a=weather"))), {0, 0, {}}},
        {"corrupt_gzip", "gzip", gzip.substr(0, 10) + std::string(gzip.size() - 10, 'x'), refusedCorrupt},
        {"gzip_bomb_past_64_mib",
         "gzip, gzip",
         Text(vxtest::NestedGzipZeros(DataTypes::HttpByteArrayData::kMaxBodyBytes + 1)),
         {Result::kDecodedTooLarge, std::nullopt, {}}},
        {"unknown_coding", "compress", form, {Result::kCodingNotSupported, std::nullopt, {}}},
    };
    // Every case is a form POST to /pay, with a Content-Encoding header only when the case names a
    // coding.
    for (const auto& c : kCases) {
        std::vector<std::string> headers = {"Host: shop.example", kForm};
        if (!c.coding.empty()) headers.push_back("Content-Encoding: " + c.coding);
        std::unique_ptr<SendMessageContent> record(engine_test::NewSendMessage(
            DataTypes::kTrafficHttpRequest,
            engine_test::NewHttpScanData({"POST /pay HTTP/1.1", headers, "http://shop.example/pay", c.body})));
        ExpectRecord(*record, Send(record.get()), c.expected, c.name);
    }
    EXPECT_EQ(Stop(), 0);
}

// A CONNECT request is not scanned even though its target and body carry the phone number, so no
// result is stored.
TEST_F(ModuleTest, ConnectCarriesNothingToScan) {
    StartAndStore();
    std::unique_ptr<SendMessageContent> record(engine_test::NewSendMessage(
        DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData({"CONNECT shop.example:443 HTTP/1.1",
                                                                      {"Host: shop.example:443"},
                                                                      "shop.example:443?tel=555-1234",
                                                                      "555-1234"})));
    ExpectRecord(*record, Send(record.get()), {0, 0, {}}, "connect");
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ModuleTest, RuleNameFollowsTheAvailableHeaderSize) {
    StartAndStore();
    const HttpRequest request{
        "POST /pay HTTP/1.1", {"Host: shop.example", kForm}, "http://shop.example/pay", "card=4111+1111+1111+1111"};
    // With kBlockPage's 52 characters this is 136. At 147 the full Location fits. At 146 the
    // 11-byte rule name no longer fits and only the page is kept. At 135 the page itself does not
    // fit and the Location is empty.
    const DWORD fixed = static_cast<DWORD>(84 + std::strlen(kBlockPage));
    const struct {
        const char* name;
        DWORD maxHeaderSize;
        std::string location;
    } kCases[] = {
        {"eleven_bytes_available", fixed + 11, std::string(kBlockPage) + "Bank%20card"},  // "Bank%20card" is 11
        {"ten_bytes_available", fixed + 10, kBlockPage},
        {"url_alone_too_long", fixed - 1, ""},
    };
    for (const auto& c : kCases) {
        // Rewritten before each case; the ModuleLog test shows that the limit is read again at
        // every block.
        ASSERT_TRUE(engine_test::Environment::SetMaxRedirectHeaderSize(c.maxHeaderSize));
        std::unique_ptr<SendMessageContent> record(
            engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData(request)));
        ExpectRecord(*record, Send(record.get()),
                     {Result::kBlockedHttp, 1, {u"Bank card"}, kShopRequest, Redirect(c.location)}, c.name);
    }
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ModuleTest, ABlockPageEncipheredWithAnotherKeyIsUnusable) {
    // A restored backup or a replaced key setting: the stored value deciphers to noise. It is
    // refused as unreadable: the service does not start on it, and replaced while the service
    // runs, the redirect carries an empty Location (which a host refuses), never a URL of noise.
    const std::u16string page = u"https://console.example/block?Locale=&rulename=";
    // Per the comment above, this stores the page under another key. The start must then refuse
    // with kDataUnusable and stay Stopped.
    ASSERT_TRUE(engine_test::Environment::SetBlockPage(page, 2));
    EXPECT_EQ(Start(), Result::kDataUnusable);
    EXPECT_EQ(State(), 0u);

    // Stored normally so the start succeeds, then replaced while the service runs. The block still
    // happens, but the redirect's Location is empty.
    ASSERT_TRUE(engine_test::Environment::SetBlockPage(page));
    StartAndStore();
    ASSERT_TRUE(engine_test::Environment::SetBlockPage(page, 2));
    const HttpRequest request{
        "POST /pay HTTP/1.1", {"Host: shop.example", kForm}, "http://shop.example/pay", "card=4111+1111+1111+1111"};
    std::unique_ptr<SendMessageContent> record(
        engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData(request)));
    ExpectRecord(*record, Send(record.get()), {Result::kBlockedHttp, 1, {u"Bank card"}, kShopRequest, Redirect("")},
                 "block page replaced under another key");
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ModuleTest, StartWithoutItemsAndWithAFailingExclusionFetch) {
    // No item stored: the start succeeds and scans answer without a result.
    ASSERT_EQ(Start(), 0);
    // No items have been stored, so even a request with a query yields a zero result and no
    // PdpOutput.
    std::unique_ptr<SendMessageContent> record(engine_test::NewSendMessage(
        DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData({"GET /s?q=x HTTP/1.1", {}, "/s?q=x"})));
    EXPECT_EQ(Send(record.get()), 0);
    EXPECT_EQ(record->m_pPdpOutput, nullptr);
    ASSERT_EQ(Stop(), 0);

    // Once the exemption fetch is broken, Start returns a negative HRESULT and the state stays 0.
    ASSERT_TRUE(engine_test::Environment::BreakExemptSites());
    EXPECT_LT(Start(), 0);
    EXPECT_EQ(State(), 0u) << "a start whose exclusion fetch fails leaves the service Stopped";
}

// A block whose settings read wrote a failure line writes it again on every later block: the
// product has no "Locale" (the page gets EN-US after the line), and the header limit is stored
// as text (the limit is 1023 after the line). Read from the file the real trace library wrote.
TEST(ModuleLog, EveryBlockWritesTheFailureLinesOfItsSettingsRead) {
    engine_test::Environment env("e2e-fail-lines");
    ASSERT_TRUE(env.Ready());
    const std::string folder = vxtest::MakeTempFolder("faillines");
    engine_test::SetLogSettings(0x100, pal::FromUtf8(folder), u"Fail");  // failures only
    HKEY key = nullptr;
    // Removes the product's Locale value, so every block's page lookup fails and falls back to
    // EN-US.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(Frwk::Utility::kProductKeyPath), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, pal::W(Frwk::Utility::kLocaleValue)), ERROR_SUCCESS);
    RegCloseKey(key);
    // Stores the header limit as REG_SZ. sizeof(kText) counts the terminating zero, so 4 char16_t
    // or 8 bytes are written.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(Frwk::Utility::kEnforceProviderCommonKeyPath), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t kText[] = u"big";
    EXPECT_EQ(RegSetValueExW(key, pal::W(u"MaxRedirectHeaderSize"), 0, REG_SZ, reinterpret_cast<const BYTE*>(kText),
                             sizeof(kText)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Loaded only after the log settings are written, because the module opens its log during
    // process attach.
    HMODULE module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
    auto free = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
    ASSERT_TRUE(create && free);
    NullManager manager;
    IEnforceProvider* provider = nullptr;
    ASSERT_EQ(create(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    const ULONG zero = 0, kMessage = 4;
    ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
    std::unique_ptr<DataTypes::PdpStoreData> store(NewConfiguration());
    ASSERT_EQ(provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, store.get(), zero, zero, zero,
                                   nullptr, nullptr, nullptr),
              0);
    // The file name is "mod" plus the prefix given to SetLogSettings plus ".log", as modLeak.log
    // is below.
    const std::string logPath = folder + "/modFail.log";
    // Rereads the whole file each time and advances one byte past every match, so each occurrence
    // counts once.
    const auto count = [&logPath](const std::string& line) {
        const std::string log = vxtest::ReadFileBytes(pal::FromUtf8(logPath));
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    const std::string kLocaleLine =
        "*** SrvFrwk::Provider::GetRedirectUrl() - VxCommon::Storage::Reg::QueryValue() failed. [0x00000002]";
    const std::string kLimitLine =
        "*** SrvFrwk::Provider::CreateRedirectHeader() - VxCommon::Storage::Reg::QueryValue() failed. [0x0000000d]";
    constexpr int kBlocks = 3;
    for (int block = 0; block < kBlocks; ++block) {
        // Counted before each block, so every block's own additions are measured.
        const int localeLines = count(kLocaleLine), limitLines = count(kLimitLine);
        std::unique_ptr<SendMessageContent> record(engine_test::NewSendMessage(
            DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData({"POST /pay HTTP/1.1",
                                                                          {"Host: shop.example", kForm},
                                                                          "http://shop.example/pay",
                                                                          "card=4111+1111+1111+1111"})));
        EXPECT_EQ(provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, zero, zero, record.get(), zero,
                                        zero, zero, nullptr, nullptr, nullptr),
                  Result::kBlockedHttp);
        // Despite both failed reads, the Location carries EN-US and the full rule name, because
        // the fallback limit leaves room for it.
        EXPECT_EQ(Bytes(record->m_vReplaceContent.m_pResponse), Redirect(std::string(kBlockPage) + "Bank%20card"))
            << "block " << block;
        // The missing locale is logged exactly once per block; the limit line may appear more than
        // once, so only a lower bound is checked.
        EXPECT_EQ(count(kLocaleLine), localeLines + 1) << "the missing locale, once in block " << block;
        EXPECT_GE(count(kLimitLine), limitLines + 1) << "the unreadable limit, in block " << block;
    }
    EXPECT_EQ(provider->StopService(zero, zero, nullptr), 0);
    EXPECT_EQ(free(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
    EXPECT_TRUE(FreeLibrary(module));

    // Removes the log settings key that OpenDebugLog reads, so later tests load the module with
    // their own settings.
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara\\1\\DebugLog");
    std::filesystem::remove_all(folder);
}

// The module with its log enabled at every level through its registry settings, written by
// the real trace library: what a blocked request and a blocked message leave in the file.
TEST(ModuleLog, NoPrivateTextQueryOrMessageInAnyLine) {
    engine_test::Environment env("e2e-log");
    ASSERT_TRUE(env.Ready());
    const std::string folder = vxtest::MakeTempFolder("leak");
    // Every level bit is set, so anything the module can log is written.
    engine_test::SetLogSettings(0xFFFFFFFF, pal::FromUtf8(folder), u"Leak");
    HMODULE module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
    auto free = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
    ASSERT_TRUE(create && free);
    NullManager manager;
    IEnforceProvider* provider = nullptr;
    ASSERT_EQ(create(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    const ULONG zero = 0, kMessage = 4;
    ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
    std::unique_ptr<DataTypes::PdpStoreData> store(NewConfiguration());
    ASSERT_EQ(provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, store.get(), zero, zero, zero,
                                   nullptr, nullptr, nullptr),
              0);
    // Each record carries private text and marks its query and body with "secretquery" or
    // "secret", so any leak into the log can be found.
    std::unique_ptr<SendMessageContent> get(engine_test::NewSendMessage(
        DataTypes::kTrafficHttpRequest,
        engine_test::NewHttpScanData({"GET /s?q=Emily+Johnson&secretquery=1 HTTP/1.1",
                                      {"Host: shop.example"},
                                      "http://shop.example/s?q=Emily+Johnson&secretquery=1"})));
    std::unique_ptr<SendMessageContent> post(
        engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest,
                                    engine_test::NewHttpScanData({"POST /f?secretquery=2 HTTP/1.1",
                                                                  {"Host: shop.example", "Content-Type: text/plain"},
                                                                  "http://shop.example/f?secretquery=2",
                                                                  "secret body Emily Johnson"})));
    std::unique_ptr<SendMessageContent> im(
        engine_test::NewSendMessage(7, engine_test::NewImScanData({u"secret message for Emily Johnson"})));
    for (SendMessageContent* record : {get.get(), post.get(), im.get()}) {
        // Each of the three is blocked. The block results are positive HRESULTs, so > 0 checks for
        // a block without naming which one.
        EXPECT_GT(provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, zero, zero, record, zero, zero,
                                        zero, nullptr, nullptr, nullptr),
                  0);
        ASSERT_NE(record->m_pPdpOutput, nullptr);
        EXPECT_EQ(record->m_pPdpOutput->m_ulResult, 1u);
    }
    EXPECT_EQ(provider->StopService(zero, zero, nullptr), 0);
    EXPECT_EQ(free(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
    // The answers are the module's objects: the host lets them go before it unloads the module.
    get.reset();
    post.reset();
    im.reset();
    // Unloaded only after the module's answer objects are freed, then the log is read.
    EXPECT_TRUE(FreeLibrary(module));

    const std::string log = vxtest::ReadFileBytes(pal::FromUtf8(folder + "/modLeak.log"));
    // Proves the scans reached the file, so the absence checks below say something.
    EXPECT_NE(log.find("Scandata_size"), std::string::npos) << "the scans were logged";
    // Item names may be logged; only the private values, queries, bodies, messages and peers may
    // not.
    EXPECT_NE(log.find("[ItemName: Name]"), std::string::npos);
    // The private text as text, and its bytes in the configuration's character sets (US-ASCII
    // and UTF-16LE) as a memory dump shows them; the queries, bodies, messages and peers.
    const std::string kForbidden[] = {
        "Emily",       "Johnson",     "E.m.i.l.y",      "45 6d 69 6c 79",     "45 00 6d 00 69 00",
        "secretquery", "secret body", "secret message", "parent@example.com", "friend@example.com",
    };
    // Each forbidden string is checked on its own, so a failure names the text that leaked.
    for (const auto& forbidden : kForbidden) EXPECT_EQ(log.find(forbidden), std::string::npos) << forbidden;
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara\\1\\DebugLog");
    std::filesystem::remove_all(folder);
}

}  // namespace
