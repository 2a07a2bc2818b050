// The service's decisions against the real module (loaded from beside this program), without
// an ICAP server: each request is driven through an exchange as the c-icap glue drives it.
#include "host/icap/icap_exchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Results.h"
#include "host/core/configuration.h"
#include "host/core/provider_host.h"

namespace icap {
namespace {

using Frwk::Cryptograph::CipherKeySetting;

// A machine set up as sfhost sets it up (the default block page), with one item stored through
// the running provider. Cool-downs are off, so each row is decided on its own.
class ExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vxtest::UseTemporaryRegistry();
        s_keys = new std::u16string(vxtest::MakeSettingLocation("icap"));
        ASSERT_EQ(pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, *s_keys), 0u);
        host::Setup({}, host::ModuleBesideProgram(u""));
        SetCoolDown({std::chrono::seconds(0)});
        std::string error;
        ASSERT_TRUE(StartProvider(pal::ToUtf8(host::ModuleBesideProgram()), error)) << error;
        ASSERT_FALSE(SrvFrwk::Result::Failed(StoreItems(true, {{u"Card", u"4111 1111 1111 1111"}})));
    }
    static void TearDownTestSuite() {
        StopProvider();
        pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, u"");
        vxtest::RemoveSettingLocation(*s_keys);
        delete s_keys;
    }
    static std::u16string* s_keys;
};
std::u16string* ExchangeTest::s_keys = nullptr;

// What the glue does with one request: the block page is answered at once; otherwise the body
// is collected unless the answer is already known, then the exchange decides.
Decision Drive(Exchange& _exchange, const std::string& _head, const std::string& _body, bool& _headRead) {
    _headRead = _exchange.SetHead(_head, "192.0.2.7");
    if (_exchange.ForBlockPage()) return _exchange.BlockPage();
    if (!_exchange.Refused()) _exchange.Append(_body.data(), _body.size());
    return _exchange.Decide();
}

TEST_F(ExchangeTest, DecisionsAgainstTheRealModule) {
    const struct Case {
        const char* name;
        std::string head;
        std::string body;
        bool headRead;
        bool allowed;
        std::string status;   // the answer's status line, empty when allowed
        std::string inHead;   // a text the answer's head holds
        std::string inBody;   // a text the answer's body holds
        std::string failure;  // how the failure reason starts; empty: no failure
    } kCases[] = {
        {"block page request",
         "GET http://blocked.orvexdal.invalid/privacy?Locale=EN-US&rulename=Card HTTP/1.1\r\n"
         "Host: blocked.orvexdal.invalid\r\n",
         "", true, false, "HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8\r\n", "Card", ""},
        {"allowed",
         "POST http://shop.example/form?page=2 HTTP/1.1\r\nHost: shop.example\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n",
         "comment=hello", true, true, "", "", "", ""},
        {"blocked",
         "POST http://shop.example/pay HTTP/1.1\r\nHost: shop.example\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 24\r\n",
         "card=4111+1111+1111+1111", true, false, "HTTP/1.1 301 ",
         "Location: http://blocked.orvexdal.invalid/privacy?Locale=EN-US&rulename=Card\r\n", "", ""},
        {"unchecked: a body whose coding does not decode",
         "POST http://shop.example/upload HTTP/1.1\r\nHost: shop.example\r\n"
         "Content-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: 15\r\n",
         "not gzip at all", true, false, "HTTP/1.1 403 Forbidden", "", "could not be checked",
         "the provider could not check it (0x80040206)"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", "", false, false, "HTTP/1.1 403 Forbidden", "",
         "could not be checked", "the request head cannot be read: "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange exchange(1 << 20, "");
        bool headRead = !c.headRead;
        const Decision decision = Drive(exchange, c.head, c.body, headRead);
        EXPECT_EQ(headRead, c.headRead);
        EXPECT_EQ(decision.allowed, c.allowed);
        if (c.allowed) {
            EXPECT_EQ(decision.head, "");
            EXPECT_EQ(decision.body, "");
        } else {
            EXPECT_EQ(decision.head.rfind(c.status, 0), 0u) << decision.head;
        }
        EXPECT_NE(decision.head.find(c.inHead), std::string::npos) << decision.head;
        EXPECT_NE(decision.body.find(c.inBody), std::string::npos) << decision.body;
        if (c.failure.empty()) {
            EXPECT_EQ(decision.failure, "");
        } else {
            EXPECT_EQ(decision.failure.rfind(c.failure, 0), 0u) << decision.failure;
        }
        EXPECT_EQ(decision.body.find("4111"), std::string::npos) << "no answer repeats the text";
    }
}

// Inside a bumped tunnel the request is delivered where the tunnel goes: it is judged only when
// its URL and Host name the tunnel's host, else refused before its body is read.
TEST_F(ExchangeTest, ARequestMustNameItsTunnel) {
    const struct Case {
        const char* name;
        std::string target;
        std::string host;
        std::string tunnel;
        bool allowed;
    } kCases[] = {
        {"the tunnel's own name", "https://shop.example/form", "shop.example", "shop.example", true},
        {"case, a trailing dot and the port do not matter", "https://Shop.Example./form", "SHOP.example:443",
         "shop.example", true},
        {"an IPv6 address", "https://[2001:db8::7]/form", "[2001:db8::7]:443", "2001:db8::7", true},
        {"a borrowed Host (the URL follows it)", "https://bank.example/form", "bank.example", "shop.example", false},
        {"an absolute URL to another host", "https://bank.example/form", "shop.example", "shop.example", false},
        {"a Host that differs from the URL", "https://shop.example/form", "bank.example", "shop.example", false},
        {"a subdomain of the tunnel", "https://www.shop.example/form", "www.shop.example", "shop.example", false},
        {"an empty tunnel name", "https://shop.example/form", "shop.example", "", false},
        {"a tunnel name Squid could not fill in", "https://shop.example/form", "shop.example", "-", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Exchange exchange(1 << 20, "");
        ASSERT_TRUE(exchange.SetHead("POST " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n"));
        exchange.SetTunnel(c.tunnel);
        EXPECT_EQ(exchange.Refused(), !c.allowed) << "known before the body";
        exchange.Append("comment=hello", 13);
        const Decision decision = exchange.Decide();
        EXPECT_EQ(decision.allowed, c.allowed) << decision.failure;
        if (!c.allowed) {
            EXPECT_EQ(decision.head.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << decision.head;
        }
    }
}

// The account name Squid passes goes into log lines as it is only when an account could have it.
TEST(AccountForLog, NamesOnlyWhatAnAccountCanBeCalled) {
    struct Case {
        const char* header;
        const char* logged;
    } const kCases[] = {
        {"", ""},
        {"alice", "alice"},
        {"kid_2.home-pc", "kid_2.home-pc"},
        {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
        {"abcdefghijklmnopqrstuvwxyz0123456", "(unreadable account)"},  // 33 characters
        {"-rf", "(unreadable account)"},
        {"bob\nblocked GET http://x/", "(unreadable account)"},
        {"bob smith", "(unreadable account)"},
        {"b\xc3\xb6"
         "b",
         "(unreadable account)"},
    };
    for (const auto& c : kCases) EXPECT_EQ(AccountForLog(c.header), c.logged) << "header: " << c.header;
}

// The set-up pages: a fixed table of paths to files, nothing of the URL reaches the file system.
TEST(SetupAnswer, ServesOnlyItsOwnFiles) {
    const std::string dir = ::testing::TempDir() + "/setup-pages";
    std::filesystem::create_directories(dir);
    for (const char* name : {"index.html", "proxy.pac", "orvexdal-proxy-ca.crt"}) {
        std::ofstream(dir + "/" + name) << "content of " << name;
    }
    std::ofstream(::testing::TempDir() + "/secret") << "not served";
    struct Case {
        const char* method;
        const char* url;
        const char* status;
        const char* type;  // Content-Type's start, for 200
        const char* body;
    } const kCases[] = {
        {"GET", "http://192.168.1.2:3129/", "200 OK", "text/html", "content of index.html"},
        {"GET", "/setup?x=1", "200 OK", "text/html", "content of index.html"},
        {"GET", "http://house:3129/proxy.pac", "200 OK", "application/x-ns-proxy-autoconfig", "content of proxy.pac"},
        {"GET", "http://house/orvexdal-proxy-ca.crt#a", "200 OK", "application/x-pem-file",
         "content of orvexdal-proxy-ca.crt"},
        {"HEAD", "http://house/proxy.pac", "200 OK", "application/x-ns-proxy-autoconfig", ""},
        {"GET", "http://house/orvexdal-proxy-ca.der", "503 Service Unavailable", nullptr, nullptr},  // not written
        {"POST", "http://house/proxy.pac", "405 Method Not Allowed", nullptr, nullptr},
        {"GET", "http://house/../secret", "404 Not Found", nullptr, nullptr},
        {"GET", "http://house/index.html", "404 Not Found", nullptr, nullptr},
        {"GET", "http://house/proxy.pac/../../secret", "404 Not Found", nullptr, nullptr},
        {"GET", "", "404 Not Found", nullptr, nullptr},
    };
    for (const auto& c : kCases) {
        const Decision d = SetupAnswer(dir, c.method, c.url);
        EXPECT_FALSE(d.allowed) << c.url;
        EXPECT_EQ(d.head.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << c.url << "\n" << d.head;
        if (c.type) {
            EXPECT_NE(d.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.url;
            EXPECT_EQ(d.body, c.body) << c.url;
        }
        EXPECT_EQ(d.body.find("not served"), std::string::npos) << c.url;
    }
    EXPECT_EQ(SetupAnswer("", "GET", "/proxy.pac").head.rfind("HTTP/1.1 503", 0), 0u);  // no folder set
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace icap
