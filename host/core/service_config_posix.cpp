/*
 * Reads the service configuration file and puts it to use on Linux. ReadServiceConfig opens the
 * path once and checks the open file's type, size, owner and mode through fstat, then the
 * folder's. Only then does it parse the Name=Value lines, placing Book beside Registry when Book
 * is absent. UseServiceConfig looks up the named account and, as root, switches to it for good. It
 * then calls UseServiceStore, which exports the store and key paths for a provider loaded
 * afterwards.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/service_config.h"

namespace host {

namespace {

[[noreturn]] void Refuse(const std::string& _path, const std::string& _why) {
    throw ServiceConfigError("service configuration " + _path + ": " + _why);
}

// Trims CR as well, so files with CRLF line ends parse, and an all-blank line becomes empty.
std::string Trim(const std::string& _text) {
    const auto first = _text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = _text.find_last_not_of(" \t\r");
    return _text.substr(first, last - first + 1);
}

// Owned by root or the caller, and writable by no one else.
bool Trusted(const struct stat& _st) {
    // Only the group and other write bits disqualify: 0644 passes, while 0664 and 0646 fail.
    return (_st.st_uid == 0 || _st.st_uid == geteuid()) && (_st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

ServiceConfig ReadServiceConfig(const std::string& _path) {
    if (_path.empty() || _path[0] != '/') Refuse(_path, "the path must be absolute");
    // All checks use fstat on this one descriptor, so the checks and the read concern the same
    // file.
    const int fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Refuse(_path, std::strerror(errno));
    struct stat st {};
    std::string text;
    const bool stated = fstat(fd, &st) == 0;
    // Only a regular file of at most 64 KiB is read. The refusals come after close, so the
    // descriptor is closed before any throw.
    if (stated && S_ISREG(st.st_mode) && st.st_size <= 65536) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!stated || !S_ISREG(st.st_mode)) Refuse(_path, "not a regular file");
    if (st.st_size > 65536) Refuse(_path, "larger than 64 KiB");
    if (!Trusted(st)) Refuse(_path, "it must belong to root (or to you) and be writable by no one else");
    // "/etc/o.conf" gives "/etc", and "/o.conf" gives "/" because the length is at least 1.
    const std::string folder = _path.substr(0, std::max<size_t>(_path.find_last_of('/'), 1));
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) Refuse(_path, "its folder cannot be read");
    // A sticky folder (such as 1777) passes even outside the owner rule, since others cannot
    // rename or remove the file in it.
    if (!Trusted(dir) && !(dir.st_mode & S_ISVTX)) Refuse(_path, "its folder may be written by others");

    ServiceConfig config;
    size_t number = 0;
    // The condition start <= size reads a last line that has no newline. number counts blank and
    // comment lines too, so messages cite the file's own line numbers.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) Refuse(_path, "line " + std::to_string(number) + " is not Name=Value");
        const std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        std::string* field = name == "Account"         ? &config.account
                             : name == "Registry"      ? &config.registry
                             : name == "Keys"          ? &config.keys
                             : name == "ControlSocket" ? &config.controlSocket
                             : name == "Book"          ? &config.book
                                                       : nullptr;
        if (!field) Refuse(_path, "line " + std::to_string(number) + ": unknown name " + name);
        // Every value but Account must be empty or absolute. An empty Registry or Keys is caught
        // below as not named, and a name given twice keeps its last value.
        if (field != &config.account && !value.empty() && value[0] != '/')
            Refuse(_path, name + " must be an absolute path");
        *field = value;
    }
    if (config.registry.empty()) Refuse(_path, "Registry is not named");
    if (config.keys.empty()) Refuse(_path, "Keys is not named");
    // /srv/o/registry.db gives /srv/o/book.db.
    if (config.book.empty()) config.book = config.registry.substr(0, config.registry.rfind('/') + 1) + "book.db";
    return config;
}

void UseServiceConfig(const ServiceConfig& _config) {
    if (!_config.account.empty()) {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (getpwnam_r(_config.account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            throw ServiceConfigError("the service account " + _config.account + " does not exist");
        // Root switches only to a non-root account. A caller that already is the account passes
        // unchanged, and any other caller is refused.
        if (geteuid() == 0 && found->pw_uid != 0) {
            // Groups first: once the user is changed they can no longer be changed.
            if (initgroups(found->pw_name, found->pw_gid) != 0 || setgid(found->pw_gid) != 0 ||
                setuid(found->pw_uid) != 0)
                throw ServiceConfigError("cannot continue as " + _config.account + ": " + std::strerror(errno));
            // The switch must have held: the real and effective ids must both be the account's,
            // and setuid(0) must fail.
            if (getuid() != found->pw_uid || geteuid() != found->pw_uid || setuid(0) == 0)
                throw ServiceConfigError("cannot continue as " + _config.account + " for good");
        } else if (geteuid() != found->pw_uid) {
            throw ServiceConfigError("the service's store belongs to " + _config.account +
                                     ": run this as root or as " + _config.account);
        }
    }
    UseServiceStore(_config);
}

void UseServiceStore(const ServiceConfig& _config) {
    setenv("ORVEXDAL_REGISTRY", _config.registry.c_str(), 1);
    setenv("ORVEXDAL_KEYS", _config.keys.c_str(), 1);
}

}  // namespace host
