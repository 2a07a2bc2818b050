// The service configuration file: what is read, and what is refused before a path from it is
// trusted with private texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/pal/tests/test_support.h"
#include "host/core/service_config.h"

namespace {

// chmod after writing makes the mode exact, whatever the umask is.
std::string Write(const std::string& folder, const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
}

TEST(ServiceConfig, ReadsNamesAndSkipsCommentsAndBlanks) {
    const std::string folder = vxtest::MakeTempFolder("svcconf");
    // The Account line checks trimming around the name, the value and a trailing CR.
    const std::string path = Write(folder, "orvexdal.conf",
                                   "# the proxy's service\n\n  Account = c-icap \r\nRegistry=/srv/o/registry.db\n"
                                   "Keys=/srv/o/keys/CipherKeys\nControlSocket=/srv/o/control.sock\n",
                                   0644);
    const host::ServiceConfig config = host::ReadServiceConfig(path);
    EXPECT_EQ(config.account, "c-icap");
    EXPECT_EQ(config.registry, "/srv/o/registry.db");
    EXPECT_EQ(config.keys, "/srv/o/keys/CipherKeys");
    EXPECT_EQ(config.controlSocket, "/srv/o/control.sock");
    EXPECT_EQ(config.book, "/srv/o/book.db") << "the block book defaults to beside the store";
    const std::string named =
        Write(folder, "named.conf", "Registry=/srv/o/registry.db\nKeys=/k\nBook=/var/b.db\n", 0644);
    EXPECT_EQ(host::ReadServiceConfig(named).book, "/var/b.db");
    std::filesystem::remove_all(folder);
}

// Each row must fail with a message containing says. A row that parses is counted as a failure,
// and case.conf is removed before the next row.
TEST(ServiceConfig, RefusesWhatCannotBeTrusted) {
    const std::string folder = vxtest::MakeTempFolder("svcconf");
    const std::string good = "Registry=/srv/o/registry.db\nKeys=/srv/o/CipherKeys\n";
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        const char* says;
    } kCases[] = {
        {"writable by its group", good, 0664, "writable by no one else"},
        {"writable by everyone", good, 0646, "writable by no one else"},
        {"an unknown name", good + "Registy=/x\n", 0600, "unknown name Registy"},
        {"a line without =", good + "Account\n", 0600, "is not Name=Value"},
        {"a relative store", "Registry=registry.db\nKeys=/srv/o/CipherKeys\n", 0600, "Registry must be an absolute path"},
        {"no key setting", "Registry=/srv/o/registry.db\n", 0600, "Keys is not named"},
        {"no store", "Keys=/srv/o/CipherKeys\n", 0600, "Registry is not named"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(folder, "case.conf", c.text, c.mode);
        try {
            host::ReadServiceConfig(path);
            ADD_FAILURE() << "accepted";
        } catch (const host::ServiceConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        std::filesystem::remove(path);
    }
    // A folder others may write (and not sticky) lets them swap the file.
    const std::string open = folder + "/open";
    std::filesystem::create_directory(open);
    // A 0777 folder fails the folder rule. With the sticky bit (01777), the same file is read
    // without error.
    chmod(open.c_str(), 0777);
    const std::string inOpen = Write(open, "orvexdal.conf", good, 0600);
    EXPECT_THROW(host::ReadServiceConfig(inOpen), host::ServiceConfigError);
    chmod(open.c_str(), 01777);
    EXPECT_NO_THROW(host::ReadServiceConfig(inOpen));
    // A missing file fails at open, and a relative path is refused before any open.
    EXPECT_THROW(host::ReadServiceConfig(folder + "/missing.conf"), host::ServiceConfigError);
    EXPECT_THROW(host::ReadServiceConfig("relative.conf"), host::ServiceConfigError);
    std::filesystem::remove_all(folder);
}

TEST(ServiceConfig, AnAccountThatIsNotTheCallersIsRefusedToOthers) {
    // As root, UseServiceConfig would switch user for the rest of the process. Run as any other
    // user, naming root or an unknown account must throw.
    if (geteuid() == 0) GTEST_SKIP() << "as root the account is taken on; sfhost_test covers that";
    host::ServiceConfig config{"root", "/srv/o/registry.db", "/srv/o/CipherKeys", "", ""};
    EXPECT_THROW(host::UseServiceConfig(config), host::ServiceConfigError);
    config.account = "no-such-account-here";
    EXPECT_THROW(host::UseServiceConfig(config), host::ServiceConfigError);
}

}  // namespace
