#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Common/Frwk_CipherConverter.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"

using namespace SrvFrwk::Provider;
using namespace std::string_literals;
using vxtest::Error;
using vxtest::FailureList;

namespace {

constexpr char16_t kBlockPageName[] = u"{7265A1A0-1A07-4f5b-BC68-73D569CF37A8}";

class RedirectUrl : public vxtest::ProductSettingsTest {
protected:
    // Enciphers and stores the block page without the product's writer.
    static void StoreIndependently(const std::u16string& url, DWORD keyType = 6) {
        const std::u16string name = kBlockPageName;
        std::vector<BYTE> plain, vector;
        for (char16_t c : url) plain.insert(plain.end(), {BYTE(c & 0xFF), BYTE(c >> 8)});
        for (char16_t c : name) vector.insert(vector.end(), {BYTE(c & 0xFF), BYTE(c >> 8)});
        VxCommon::ByteArray cipher;
        ASSERT_TRUE(Frwk::Cryptograph::EncryptData(cipher, plain.data(), plain.size(), keyType, 0, 1, vector.data(),
                                                   vector.size(), nullptr));
        VxCommon::Storage::Registry registry;
        registry.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, Frwk::Utility::kEnforceProviderCommonKeyPath),
                        nullptr);
        registry.SetValue(name, cipher);
        registry.Close(false);
    }
};

TEST_F(RedirectUrl, FillsTheLocaleThenTheCallersParameters) {
    StoreBlockPage(u"https://console.example/block?Locale=&rulename=");
    SetLocale(u"ja-jp");
    std::string url = "stale";
    ASSERT_EQ(GetRedirectUrl(7, &url), 0);
    EXPECT_EQ(url, "https://console.example/block?Locale=JA-JP&rulename=");
    SetUrlParameterContainer({{"rulename=", "R1"}}, &url);
    EXPECT_EQ(url, "https://console.example/block?Locale=JA-JP&rulename=R1");
    EXPECT_EQ(Failures(), FailureList{});
}

TEST_F(RedirectUrl, StoredTextAndLocaleCases) {
    struct Case {
        const char* name;
        std::u16string stored;
        const char16_t* locale;  // null: no "Locale" value
        std::string expected;
        FailureList failures;
    };
    const std::u16string localeFailed =
        u"*** SrvFrwk::Provider::GetRedirectUrl() - VxCommon::Storage::Reg::QueryValue() failed. ";
    const Case kCases[] = {
        {"a filled Locale stays",
         u"https://console.example/block?Locale=en",
         u"fr-fr",
         "https://console.example/block?Locale=en",
         {}},
        {"no Locale parameter, none added",
         u"https://console.example/block?x=1",
         u"fr-fr",
         "https://console.example/block?x=1",
         {}},
        {"every empty occurrence is filled",
         u"http://b/?Locale=&xLocale=&Locale=1",
         u"de",
         "http://b/?Locale=DE&xLocale=DE&Locale=1",
         {}},
        {"no Locale value: EN-US after a failure line",
         u"http://b/?Locale=",
         nullptr,
         "http://b/?Locale=EN-US",
         {Error(localeFailed + u"[0x00000002]")}},
        {"a Locale with a line break is not used",
         u"http://b/?Locale=",
         u"en\r\nSet-Cookie: a=b",
         "http://b/?Locale=EN-US",
         {Error(localeFailed + u"[0x0000000d]")}},
        {"zero padding after the text is dropped", u"http://b/p?Locale=\0\0\0"s, u"it", "http://b/p?Locale=IT", {}},
        {"an empty value gives an empty URL", u"", u"it", "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StoreBlockPage(c.stored);
        if (c.locale) {
            SetLocale(c.locale);
        } else {
            vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath);
            StoreBlockPage(c.stored);
        }
        Failures();
        std::string url = "stale";
        EXPECT_EQ(GetRedirectUrl(7, &url), 0);
        EXPECT_EQ(url, c.expected);
        EXPECT_EQ(Failures(), c.failures);
    }
}

TEST_F(RedirectUrl, FailuresLeaveTheUrlEmpty) {
    const std::u16string name = kBlockPageName;
    const std::u16string queryFailed =
        u"*** SrvFrwk::Provider::GetRedirectUrl() - cUrlUtility.QueryUrl(0x00000007) failed. ";
    {
        SCOPED_TRACE("unknown kind");
        std::string url = "stale";
        EXPECT_EQ(GetRedirectUrl(14, &url), SrvFrwk::Result::kUnknownUrlKind);
        EXPECT_EQ(url, "");
        EXPECT_EQ(Failures(), (FailureList{Error(u"*** UtilityUrl::QueryUrl() - this->_QueryUrlPath() failed. [14]."),
                                           Error(u"*** SrvFrwk::Provider::GetRedirectUrl() - "
                                                 u"cUrlUtility.QueryUrl(0x0000000e) failed. [0x80040203]")}));
    }
    {
        SCOPED_TRACE("value missing: the not-found line is a trace line");
        std::string url = "stale";
        EXPECT_EQ(GetRedirectUrl(7, &url), SrvFrwk::Result::kRegistryValueMissing);
        EXPECT_EQ(url, "");
        EXPECT_EQ(Failures(),
                  (FailureList{{u".w.", u"*** UtilityUrl::_DecryptQuery() - Registry entry(" + name + u") not found."},
                               Error(u"*** UtilityUrl::QueryUrl() - this->_DecryptQuery() failed. [0x80040223]."),
                               Error(queryFailed + u"[0x80040223]")}));
    }
    {
        SCOPED_TRACE("a string where the cipher text belongs: unreadable, not missing");
        SetValue(Frwk::Utility::kEnforceProviderCommonKeyPath, name, u"https://console.example/block?Locale=");
        Failures();
        std::string url = "stale";
        EXPECT_EQ(GetRedirectUrl(7, &url), SrvFrwk::Result::kInternalFailure);
        EXPECT_EQ(url, "");
        EXPECT_EQ(Failures(), (FailureList{Error(u"*** UtilityUrl::_DecryptQuery() - "
                                                 u"VxCommon::Storage::Reg::QueryValue(" +
                                                 name + u") failed. [0x0000000d]."),
                                           Error(u"*** UtilityUrl::QueryUrl() - this->_DecryptQuery() failed. "
                                                 u"[0x80040201]."),
                                           Error(queryFailed + u"[0x80040201]")}));
    }
    {
        SCOPED_TRACE("cipher text that is not whole blocks");
        VxCommon::Storage::Registry registry;
        registry.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, Frwk::Utility::kEnforceProviderCommonKeyPath),
                        nullptr);
        const BYTE broken[5] = {1, 2, 3, 4, 5};
        registry.SetValue(name, VxCommon::ByteArray(broken, sizeof broken));
        registry.Close(false);
        Failures();
        std::string url = "stale";
        EXPECT_EQ(GetRedirectUrl(7, &url), SrvFrwk::Result::kDataUnusable);
        EXPECT_EQ(url, "");
        const auto failures = Failures();
        ASSERT_GE(failures.size(), 3u);
        EXPECT_EQ(failures[failures.size() - 3].second.rfind(
                      u"*** UtilityUrl::_DecryptQuery() - Frwk::Cryptograph::DecryptData() failed. [0x", 0),
                  0u);
        EXPECT_EQ(failures.back(), Error(queryFailed + u"[0x80040206]"));
    }
    EXPECT_EQ(Frwk::Utility::UtilityUrl(6).StoreUrl(7, u"http://b/\r\nX: y"), SrvFrwk::Result::kInvalidArgument);
    // Texts that decipher but are no absolute http(s) URL of printable characters: refused as
    // unreadable, so a redirect never points at them.
    const struct {
        const char* name;
        std::u16string stored;
        DWORD keyType;
    } kUnusable[] = {
        {"enciphered with another key", u"https://console.example/block?Locale=&rulename=", 2},
        {"a line break", u"http://b/\r\nX: y", 6},
        {"a relative URL", u"/block?rulename=", 6},
        {"another scheme", u"ftp://b.example/block", 6},
        {"no host", u"http:///block", 6},
        {"a blank", u"http://b.example/a b", 6},
        {"a control character", u"http://b.example/\x01", 6},
        {"a C1 control character", u"http://b.example/\x85", 6},
        {"a lone surrogate", u"http://b.example/\xD800x", 6},
        {"replacement characters", u"http://b.example/\xFFFD", 6},
    };
    for (const auto& c : kUnusable) {
        SCOPED_TRACE(c.name);
        StoreIndependently(c.stored, c.keyType);
        Failures();
        std::string url = "stale";
        EXPECT_EQ(GetRedirectUrl(7, &url), SrvFrwk::Result::kDataUnusable);
        EXPECT_EQ(url, "");
        const auto failures = Failures();
        ASSERT_EQ(failures.size(), 3u);
        EXPECT_EQ(failures[0].second.rfind(
                      u"*** UtilityUrl::_DecryptQuery() - Frwk::Cryptograph::DecryptData() failed. [0x", 0),
                  0u);
        EXPECT_EQ(failures.back(), Error(queryFailed + u"[0x80040206]"));
    }
    {
        SCOPED_TRACE("upper-case scheme, non-ASCII host and a surrogate pair are a URL");
        StoreIndependently(u"HTTPS://\u00e9t\u00e9.example/\U0001F600?Locale=");
        std::string url;
        EXPECT_EQ(GetRedirectUrl(7, &url), 0);
        EXPECT_EQ(url.rfind("HTTPS://\xe9t\xe9.example/", 0), 0u) << url;
    }
}

TEST_F(RedirectUrl, ReadsWhatAnotherWriterStores) {
    // Key type 6, CBC, the value name's UTF-16LE bytes as the vector, the URL as UTF-16LE.
    StoreIndependently(u"https://\u00e9t\u00e9.example/b?Locale=");
    SetLocale(u"en-gb");
    std::string url;
    ASSERT_EQ(GetRedirectUrl(7, &url), 0);
    EXPECT_EQ(url, "https://\xe9t\xe9.example/b?Locale=EN-GB");  // the ANSI code page is 1252
}

TEST(UrlParameter, FillsOnlyEmptyPlaceholders) {
    struct Case {
        std::string url, key, value, expected;
    };
    const Case kCases[] = {
        {"http://a/?k=", "k=", "v", "http://a/?k=v"},
        {"http://a/?k=&j=", "k=", "v", "http://a/?k=v&j="},
        {"http://a/?k=1&j=", "k=", "v", "http://a/?k=1&j="},
        {"http://a/?j=", "k=", "v", "http://a/?j="},
        {"http://a/?xk=&k=", "k=", "v", "http://a/?xk=v&k=v"},
        {"http://a/?K=", "k=", "v", "http://a/?K="},
        {"", "k=", "v", ""},
        {"http://a/?k=", "", "v", "http://a/?k="},
        {"http://a/?k=", "k=", "", "http://a/?k="},
        // A value holding its own key is inserted once (searching on inside it would never end).
        {"http://a/?k=", "k=", "k=", "http://a/?k=k="},
        {"http://a/?k=&k=", "k=", "k=&", "http://a/?k=k=&&k=k=&"},
        // A line break never reaches the URL.
        {"http://a/?k=", "k=", "v\r\nX: y", "http://a/?k="},
    };
    for (const auto& c : kCases) {
        std::string url = c.url;
        SetUrlParameter(&url, c.key, c.value);
        EXPECT_EQ(url, c.expected) << c.url << " " << c.key << "=" << c.value;
    }
    SetUrlParameter(nullptr, "k=", "v");  // no URL, nothing to do
}

TEST(UrlParameter, ContainerAppliesKeysInByteOrder) {
    // "a=" first fills its placeholder with text holding "b=", which "b=" then fills too.
    std::string url = "?a=&b=";
    SetUrlParameterContainer({{"b=", "x"}, {"a=", "b="}}, &url);
    EXPECT_EQ(url, "?a=b=x&b=x");
    std::string empty;
    SetUrlParameterContainer({{"a=", "1"}}, &empty);
    EXPECT_EQ(empty, "");
}

class RedirectHeader : public vxtest::ProductSettingsTest {
protected:
    static std::string Contents(const VxCommon::ByteArray& a) {
        EXPECT_EQ(a.GetSizeOfArray(), a.GetLength());
        return a.GetData() ? std::string(reinterpret_cast<const char*>(a.GetData()), a.GetLength()) : std::string();
    }
    static void SetMax(DWORD max) {
        SetValue(Frwk::Utility::kEnforceProviderCommonKeyPath, kMaxRedirectHeaderSizeValue, max);
    }
};

TEST_F(RedirectHeader, ExactBytes) {
    VxCommon::ByteArray header;
    ASSERT_EQ(CreateRedirectHeader("", header), 0);
    EXPECT_EQ(Contents(header),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: \r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(header.GetLength(), kStaticRedirectHeaderSize);

    // A header array that held data holds only the new header afterwards.
    ASSERT_EQ(CreateRedirectHeader("http://b/p?Locale=EN-US", header), 0);
    EXPECT_EQ(Contents(header),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: http://b/p?Locale=EN-US\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST_F(RedirectHeader, DefaultMaximumBoundary) {
    const std::string fits(939, 'u'), tooLong(940, 'u');
    VxCommon::ByteArray header;
    EXPECT_EQ(CreateRedirectHeader(fits, header), 0);
    EXPECT_EQ(header.GetLength(), 1023u);
    Failures();

    ASSERT_EQ(CreateRedirectHeader(tooLong, header), SrvFrwk::Result::kInvalidArgument);
    EXPECT_EQ(header.GetData(), nullptr);
    EXPECT_EQ(header.GetSizeOfArray(), 0u);
    const auto failures = Failures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0],
              Error(u"*** SrvFrwk::Provider::CreateRedirectHeader() - Header size exceeded 0x000003ff bytes."));

    // The dump of a refused header leaves the URL's query out of the log.
    ASSERT_EQ(CreateRedirectHeader("http://b/p?rulename=" + std::string(950, 'Q'), header),
              SrvFrwk::Result::kInvalidArgument);
    std::u16string logged;
    for (const auto& line : m_recorder.Lines()) logged += line;
    EXPECT_NE(logged.find(u"Location: http:/"), std::u16string::npos);
    EXPECT_EQ(logged.find(u"QQQQ"), std::u16string::npos);
    EXPECT_EQ(logged.find(u"rulename"), std::u16string::npos);
    Failures();

    struct Case {
        const std::string* url;
        int32_t result;
        size_t available;
    };
    const Case kCases[] = {{&fits, 0, 0}, {nullptr, 0, 939}, {&tooLong, SrvFrwk::Result::kDataUnusable, 12345}};
    for (const auto& c : kCases) {
        size_t available = 12345;
        EXPECT_EQ(GetAvailableRidirectHeaderSize(c.url, &available), c.result);
        EXPECT_EQ(available, c.available);
    }
    EXPECT_EQ(Failures().back(),
              Error(u"*** SrvFrwk::Provider::GetAvailableRidirectHeaderSize() - Header size wa invalid. "
                    u"StaticHeaderSize: [0x00000400], MaxHeaderSize: [0x000003ff]"));
}

TEST_F(RedirectHeader, StoredMaximum) {
    // Missing: no failure line, but the size line with the default.
    EXPECT_EQ(GetMaxRedirectHeaderSize(), 1023u);
    EXPECT_EQ(Failures(), FailureList{});
    SetMax(1023);
    const auto messages = Messages();
    EXPECT_EQ(GetMaxRedirectHeaderSize(), 1023u);
    EXPECT_EQ(Messages(),
              std::vector<std::u16string>{
                  u"SrvFrwk::Provider::GetMaxRedirectHeaderSize() - Max header size (bytes). [0x000003ff]"});

    SetMax(0);  // every header fails, even the static one
    VxCommon::ByteArray header;
    EXPECT_EQ(CreateRedirectHeader("", header), SrvFrwk::Result::kInvalidArgument);
    EXPECT_EQ(header.GetData(), nullptr);

    SetMax(100);  // a stored value is taken as it is
    EXPECT_EQ(CreateRedirectHeader(std::string(16, 'u'), header), 0);
    EXPECT_EQ(CreateRedirectHeader(std::string(17, 'u'), header), SrvFrwk::Result::kInvalidArgument);

    // A value of the wrong type is unreadable: failure line, default maximum.
    SetValue(Frwk::Utility::kEnforceProviderCommonKeyPath, kMaxRedirectHeaderSizeValue, u"2048");
    Failures();
    EXPECT_EQ(GetMaxRedirectHeaderSize(), 1023u);
    EXPECT_EQ(Failures(), FailureList{Error(u"*** SrvFrwk::Provider::CreateRedirectHeader() - "
                                            u"VxCommon::Storage::Reg::QueryValue() failed. [0x0000000d]")});
}

TEST_F(RedirectHeader, UrlWithLineBreakIsRefused) {
    VxCommon::ByteArray header;
    ASSERT_EQ(CreateRedirectHeader("http://b/", header), 0);
    EXPECT_EQ(CreateRedirectHeader("http://b/\r\nSet-Cookie: a=b", header), SrvFrwk::Result::kInvalidArgument);
    EXPECT_EQ(header.GetData(), nullptr);
    EXPECT_EQ(CreateRedirectHeader("http://b/\nx", header), SrvFrwk::Result::kInvalidArgument);
}

}  // namespace
