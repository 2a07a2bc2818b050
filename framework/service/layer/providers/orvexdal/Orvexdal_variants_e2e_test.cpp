// Spelling variants end to end: the real module loaded by the real loader, the setting in the
// real registry, requests and messages as a host hands them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/VxCommon/VxComn_Registry.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ProviderExports.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

using namespace SrvFrwk;
using DataTypes::SendMessageContent;
using engine_test::HttpRequest;
namespace mv = SrvFrwk::MatchVariants;

namespace {

constexpr char16_t kKana[] = u"\u30E4\u30DE\u30C0 \u30BF\u30ED\u30A6";  // ヤマダ タロウ
const std::string kHalfKana = "\xEF\xBE\x94\xEF\xBE\x8F\xEF\xBE\x80\xEF\xBE\x9E \xEF\xBE\x80\xEF\xBE\x9B\xEF\xBD\xB3";
const std::string kWidePhone =  // ０９０−１２３４−５６７８
    "\xEF\xBC\x90\xEF\xBC\x99\xEF\xBC\x90\xE2\x88\x92\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xE2\x88\x92"
    "\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98";

std::u16string FromUtf8(const std::string& s) { return pal::FromUtf8(s); }

// Builds the little-endian UTF-16 bytes of a text, low byte then high byte for each code unit, so
// u"E" gives the two bytes 0x45 0x00. The bodies built with it go out as application/octet-stream,
// where no charset names the encoding.
std::string Utf16Le(const std::u16string& s) {
    std::string b;
    for (char16_t u : s) b += {char(u & 0xFF), char(u >> 8)};
    return b;
}

// Writes the MatchVariants value under the privacy key in HKEY_LOCAL_MACHINE when a value is
// given. With std::nullopt it removes the value, so the service sees the setting as absent rather
// than as zero.
void PutVariants(std::optional<DWORD> _value) {
    VxCommon::Storage::Registry reg;
    if (_value) {
        reg.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        reg.SetValue(mv::kValueName, *_value);
    } else {
        reg.OpenForDelete(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        // Any Storage::Exception from the delete is ignored, so asking for an absent setting still
        // succeeds when no value was ever written.
        try {
            reg.DeleteValue(mv::kValueName);
        } catch (const VxCommon::Storage::Exception&) {
        }
    }
    reg.Close(true);
}

// Each test gets a freshly loaded module and a started provider that already holds the eight items
// below. TearDown undoes this in reverse order.
class VariantsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.Ready());
        // The module is loaded from the test binaries' folder by the real loader, and its two
        // exports are looked up by name, as a host would do.
        module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
        ASSERT_NE(module, nullptr) << GetLastError();
        auto create = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
        free = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
        ASSERT_TRUE(create && free);
        ASSERT_EQ(create(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
        ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
        DataTypes::PdpStoreData store;
        // Every spelling and near miss below is judged against these exact texts. Name and Sister
        // share a surname, so a match must pick the right one. PIN is a short digit text that
        // keeps its separator.
        store.m_vItems = {{u"Phone", u"555-0134"},       {u"Bank card", u"4111 1111 1111 1111"},
                          {u"Name", u"Emily Johnson"},   {u"Sister", u"Emma Johnson"},
                          {u"Mobile", u"090-1234-5678"}, {u"Kana", kKana},
                          {u"Zoe", u"Zo\u00E9 Martin"},  {u"PIN", u"12-34"}};
        ASSERT_EQ(provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, &store, zero, zero, zero,
                                       nullptr, nullptr, nullptr),
                  0);
    }
    // Each step is guarded because SetUp may stop at an assertion with the provider or module
    // never set. StopService runs before the provider is freed, and FreeLibrary runs last because
    // free points into the module.
    void TearDown() override {
        if (provider) {
            provider->StopService(zero, zero, nullptr);
            EXPECT_EQ(free(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
        }
        if (module) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }

    // The service starts again and reads the setting, as after a publish.
    void Restart(std::optional<DWORD> _variants) {
        // The setting is written before the stop and start, so the start reads the new value.
        PutVariants(_variants);
        ASSERT_EQ(provider->StopService(zero, zero, nullptr), 0);
        ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
    }

    // The item names a request or message blocks with ("" when allowed).
    std::vector<std::u16string> Names(SendMessageContent* _pRecord, HRESULT _expectedBlock, const std::string& _name) {
        // Takes ownership of the record, so callers pass a freshly allocated one.
        std::unique_ptr<SendMessageContent> record(_pRecord);
        const HRESULT result = provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, zero, zero,
                                                     record.get(), zero, zero, zero, nullptr, nullptr, nullptr);
        // A request counts as blocked only when the provider filled m_pPdpOutput with m_ulResult
        // 1. SendMessage must then return the kind-specific block code, and otherwise 0, so a
        // block reported through only one of the two channels fails.
        const bool blocked = record->m_pPdpOutput && record->m_pPdpOutput->m_ulResult == 1;
        EXPECT_EQ(result, blocked ? _expectedBlock : 0) << _name;
        return blocked ? record->m_pPdpOutput->m_vItemNames : std::vector<std::u16string>{};
    }
    std::vector<std::u16string> Post(const std::string& _contentType, const std::string& _body,
                                     const std::string& _name) {
        // A POST as the engine receives it, with the request line, the headers (only the
        // Content-Type varies), the URL and the raw body.
        HttpRequest request{"POST /f HTTP/1.1",
                            {"Host: shop.example", "Content-Type: " + _contentType},
                            "http://shop.example/f",
                            _body};
        return Names(engine_test::NewSendMessage(DataTypes::kTrafficHttpRequest, engine_test::NewHttpScanData(request)),
                     Result::kBlockedHttp, _name);
    }
    std::vector<std::u16string> Im(const std::u16string& _text, const std::string& _name) {
        // An instant message goes in as its UTF-16 text, with no content type or charset to
        // decode.
        return Names(engine_test::NewSendMessage(DataTypes::kTrafficImKind4, engine_test::NewImScanData({_text})),
                     Result::kBlockedImKind4, _name);
    }

    const ULONG zero = 0;
    const ULONG kMessage = 4;
    engine_test::Environment env{"variants"};
    engine_test::NullManager manager;
    HMODULE module = nullptr;
    Exports::FreeProviderFn free = nullptr;
    Interface::IEnforceProvider* provider = nullptr;
};

const std::string kText = "text/plain; charset=utf-8";
const std::string kForm = "application/x-www-form-urlencoded";
const std::string kJson = "application/json";

// How people type the stored texts: each blocks with its item when every variant it needs is
// on, and passes when any of them is off or the setting is absent.
struct Spelling {
    const char* name;
    std::string contentType;
    std::string body;
    const char16_t* item;
    uint32_t needs;
};
// Several rows need two flags. The escaped phone's JSON escapes give "555 0134", which still
// differs from the stored "555-0134" by its separator, so it needs kEscapes and kSeparators. The
// Latin-1 and Shift_JIS rows wrap an ASCII spelling in bytes of their declared charset. The
// odd-offset row puts one byte in front of the UTF-16 text, so the text starts at an odd byte
// offset.
const Spelling kSpellings[] = {
    {"phone_with_space", kText, "call 555 0134", u"Phone", mv::kSeparators},
    {"phone_without_separator", kForm, "tel=5550134", u"Phone", mv::kSeparators},
    {"phone_with_parentheses", kText, "(555) 0134", u"Phone", mv::kSeparators},
    {"card_without_spaces", kJson, "{\"card\":\"4111111111111111\"}", u"Bank card", mv::kSeparators},
    {"card_with_dashes", kForm, "card=4111-1111-1111-1111", u"Bank card", mv::kSeparators},
    {"name_in_lower_case", kForm, "n=emily+johnson", u"Name", mv::kCase},
    {"name_in_upper_case", kText, "EMILY JOHNSON", u"Name", mv::kCase},
    {"full_width_japanese_phone", kJson, "{\"tel\":\"" + kWidePhone + "\"}", u"Mobile", mv::kWidth | mv::kSeparators},
    {"half_width_katakana", kText, "name: " + kHalfKana, u"Kana", mv::kWidth},
    {"json_escape", kJson, "{\"n\":\"Zo\\u00e9 Martin\"}", u"Zoe", mv::kEscapes},
    {"json_escapes_for_ascii", kJson, "{\"n\":\"\\u0045mily \\u004aohnson\"}", u"Name", mv::kEscapes},
    {"html_decimal_reference_in_a_form", kForm, "n=Zo%26%23233%3B%20Martin", u"Zoe", mv::kEscapes},
    {"html_hex_reference_in_a_page", "text/html", "<p>Zo&#xE9; Martin</p>", u"Zoe", mv::kEscapes},
    {"escaped_digits_and_dashes", kJson, "{\"t\":\"\\u0035\\u00355 0134\"}", u"Phone", mv::kEscapes | mv::kSeparators},
    {"latin1_body_around_the_phone", "text/plain; charset=iso-8859-1", "t\xE9l\xE9phone: 555.0134 \xE0 midi", u"Phone",
     mv::kSeparators},
    {"shift_jis_body_around_the_name", "text/plain; charset=shift_jis", "\x96\xBC\x91\x4F: EMILY JOHNSON\x81\x42",
     u"Name", mv::kCase},
    {"utf16_body", "application/octet-stream", Utf16Le(u"EMILY JOHNSON"), u"Name", mv::kCase},
    {"utf16_body_at_an_odd_offset", "application/octet-stream", "x" + Utf16Le(u"555 0134"), u"Phone", mv::kSeparators},
};

TEST_F(VariantsTest, EachSpellingBlocksWithItsItemOnlyWhenItsVariantsAreOn) {
    // Covers an absent setting, zero, all flags on, and all flags on but one, for each of the four
    // flags.
    const std::optional<DWORD> kSettings[] = {std::nullopt,
                                              DWORD(0),
                                              mv::kAll,
                                              mv::kAll & ~mv::kSeparators,
                                              mv::kAll & ~mv::kCase,
                                              mv::kAll & ~mv::kWidth,
                                              mv::kAll & ~mv::kEscapes};
    for (const auto& setting : kSettings) {
        Restart(setting);
        // An absent setting counts as 0, the same as an explicit zero.
        const DWORD on = setting.value_or(0);
        for (const Spelling& s : kSpellings) {
            const std::string row = std::string(s.name) + " with MatchVariants " + std::to_string(on);
            // For example, full_width_japanese_phone under kAll & ~kSeparators: on lacks
            // kSeparators, so (on & needs) differs from needs and no item is expected. Under kAll
            // both bits are present and Mobile is expected.
            const bool blocks = (on & s.needs) == s.needs;
            EXPECT_EQ(Post(s.contentType, s.body, row),
                      blocks ? std::vector<std::u16string>{s.item} : std::vector<std::u16string>{})
                << row;
        }
        // The exact spellings block whatever the setting.
        auto exact = Post(kText, "555-0134 / Emily Johnson", "exact");
        // Sorted because the order in which the provider lists the two item names is not checked.
        std::sort(exact.begin(), exact.end());
        EXPECT_EQ(exact, (std::vector<std::u16string>{u"Name", u"Phone"}));
    }
}

// Every text here is close to a stored item but must not match even with all variants on. This
// shows that the variants loosen only spelling, not the digits or letters themselves.
TEST_F(VariantsTest, NearMissesPassWithEveryVariantOn) {
    Restart(mv::kAll);
    const struct {
        const char* name;
        std::string body;
    } kNearMisses[] = {
        {"one_digit_different", "call 555 0135"},
        {"digits_swapped", "5550143"},
        {"card_one_digit_short", "411111111111111"},
        {"card_split_by_a_word", "4111 1111 or 1111 1111"},
        {"phone_split_by_a_word", "555 call 0134"},
        {"four_separators_are_no_gap", "555 -- 0134"},
        {"one_letter_different", "EMILY JOHNSEN"},
        {"name_split_by_other_words", "emily and johnson"},
        {"another_name", "Emilia Johnson"},
        {"short_digit_text_without_its_separator", "code 1234 or 12 34"},
        {"katakana_cut_short", kHalfKana.substr(0, kHalfKana.size() - 3)},
        {"other_accent", "Zo&#232; Martin, Zo\\u00e8 Martin"},
        {"escaped_backslash_is_no_escape", "Zo\\\\u00e9 Martin"},
        {"width_phone_one_digit_different", kWidePhone.substr(0, kWidePhone.size() - 1) + "\x99"},
    };
    for (const auto& c : kNearMisses) EXPECT_EQ(Post(kText, c.body, c.name), std::vector<std::u16string>{}) << c.name;
    // Another family member's name blocks with her item, not with the child's.
    EXPECT_EQ(Post(kText, "EMMA JOHNSON", "sister"), std::vector<std::u16string>{u"Sister"});
}

TEST_F(VariantsTest, AStoreValueTakesTheSettingAsItIsThen) {
    // What a publish does: the items handed over again, the setting read with them.
    const auto store = [&] {
        DataTypes::PdpStoreData items;
        items.m_vItems = {{u"Phone", u"555-0134"}};
        return provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, &items, zero, zero, zero,
                                    nullptr, nullptr, nullptr);
    };
    PutVariants(mv::kSeparators);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(Post(kText, "call 555 0134", "on"), std::vector<std::u16string>{u"Phone"});
    // After zero is stored, the spaced phone passes while the exact spelling still blocks. This
    // proves the setting turned off only the variant, not the item.
    PutVariants(0);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(Post(kText, "call 555 0134", "off"), std::vector<std::u16string>{});
    EXPECT_EQ(Post(kText, "call 555-0134", "exact"), std::vector<std::u16string>{u"Phone"});
}

TEST_F(VariantsTest, InstantMessagesInTheirUtf16) {
    const struct {
        const char* name;
        std::u16string text;
        const char16_t* item;
    } kMessages[] = {
        {"lower_case_name", u"hi emily johnson", u"Name"},
        {"full_width_phone", FromUtf8("my number " + kWidePhone), u"Mobile"},
        {"half_width_katakana", FromUtf8(kHalfKana), u"Kana"},
        {"phone_in_parentheses", u"(555) 0134", u"Phone"},
        {"escapes_are_read_in_messages_too", u"Zo&#233; Martin", u"Zoe"},
    };
    // With the setting absent none of these messages block, since each needs some variant,
    // including the HTML reference inside plain text.
    Restart(std::nullopt);
    for (const auto& m : kMessages) EXPECT_EQ(Im(m.text, m.name), std::vector<std::u16string>{}) << m.name;
    Restart(mv::kAll);
    for (const auto& m : kMessages) EXPECT_EQ(Im(m.text, m.name), std::vector<std::u16string>{m.item}) << m.name;
    // A one-digit change still passes in messages with every variant on.
    EXPECT_EQ(Im(u"call 555 0135", "near miss"), std::vector<std::u16string>{});
}

TEST(VariantsLog, NeitherTheTextNorItsVariantInAnyLine) {
    engine_test::Environment env("variants-log");
    ASSERT_TRUE(env.Ready());
    // The setting and full logging are written before the module is loaded.
    PutVariants(mv::kAll);
    const std::string folder = vxtest::MakeTempFolder("variants-leak");
    engine_test::SetLogSettings(0xFFFFFFFF, pal::FromUtf8(folder), u"Leak");
    HMODULE module = LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"Orvexdal.dll"));
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = pal::ProcAs<Exports::CreateProviderFn>(GetProcAddress(module, Exports::kCreateProvider));
    auto free = pal::ProcAs<Exports::FreeProviderFn>(GetProcAddress(module, Exports::kFreeProvider));
    ASSERT_TRUE(create && free);
    engine_test::NullManager manager;
    Interface::IEnforceProvider* provider = nullptr;
    ASSERT_EQ(create(&provider, &GUID_PrivacyDataProtectionProvider, &manager, 0, 0, nullptr), 0);
    const ULONG zero = 0, kMessage = 4;
    ASSERT_EQ(provider->StartService(zero, zero, nullptr), 0);
    DataTypes::PdpStoreData store;
    store.m_vItems = {{u"Name", u"Emily Johnson"}, {u"Phone", u"555-0134"}};
    ASSERT_EQ(provider->StoreValue(&GUID_PrivacyDataProtectionProvider, zero, zero, zero, &store, zero, zero, zero,
                                   nullptr, nullptr, nullptr),
              0);
    // One JSON body holding both items in variant spellings: an escaped uppercase name and a phone
    // in parentheses.
    std::unique_ptr<SendMessageContent> post(engine_test::NewSendMessage(
        DataTypes::kTrafficHttpRequest,
        engine_test::NewHttpScanData({"POST /f HTTP/1.1",
                                      {"Host: shop.example", "Content-Type: application/json"},
                                      "http://shop.example/f",
                                      "{\"n\":\"EMILY \\u004aOHNSON\",\"t\":\"(555) 0134\"}"})));
    std::unique_ptr<SendMessageContent> im(
        engine_test::NewSendMessage(7, engine_test::NewImScanData({u"emily johnson 555 0134"})));
    for (SendMessageContent* record : {post.get(), im.get()}) {
        // Each record must be blocked, with a positive result and both item names listed.
        EXPECT_GT(provider->SendMessage(&GUID_PrivacyDataProtectionProvider, kMessage, zero, zero, record, zero, zero,
                                        zero, nullptr, nullptr, nullptr),
                  0);
        ASSERT_NE(record->m_pPdpOutput, nullptr);
        EXPECT_EQ(record->m_pPdpOutput->m_vItemNames.size(), 2u);
    }
    EXPECT_EQ(provider->StopService(zero, zero, nullptr), 0);
    EXPECT_EQ(free(provider, &GUID_PrivacyDataProtectionProvider, 0, 0, nullptr), 0);
    post.reset();
    im.reset();
    EXPECT_TRUE(FreeLibrary(module));

    // The log file name comes from the "Leak" prefix given to SetLogSettings above.
    const std::string log = vxtest::ReadFileBytes(pal::FromUtf8(folder + "/modLeak.log"));
    // Both positive checks must pass first. Otherwise an empty or unwritten log would pass the
    // absence checks below trivially.
    EXPECT_NE(log.find("dwMatchVariants [0x0000000f]"), std::string::npos) << "the configuration was logged";
    EXPECT_NE(log.find("Blocked."), std::string::npos) << "the blocks were logged";
    // The texts, their canonical keys, the traffic's spellings, as text and as dumped bytes.
    const std::string kForbidden[] = {"Emily",    "emily",    "EMILY", "ohnson",         "OHNSON",      "5550134",
                                      "555-0134", "555 0134", "(555)", "65 6d 69 6c 79", "35 35 35 30", "u004a"};
    // None of the stored texts, spellings or byte-dump fragments may appear anywhere in the log,
    // in any case.
    for (const auto& forbidden : kForbidden) EXPECT_EQ(log.find(forbidden), std::string::npos) << forbidden;
    // Removes the debug-log settings and the temporary folder, so later tests do not inherit full
    // logging.
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara\\1\\DebugLog");
    std::filesystem::remove_all(folder);
}

}  // namespace
