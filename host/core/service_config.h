// The service configuration file: where a running service keeps its registry store, its key
// setting and its control socket, and which account owns them. One file that the ICAP service
// (orvexdal.Config) and sfhost (--config, or $ORVEXDAL_CONFIG) both read, so the commands a
// person runs as root work on the service's own store, as the service's account, without
// weakening the store's and the key setting's owner checks.
//
//   # lines "Name=Value"; blank lines and lines starting with "#" are skipped
//   Account=c-icap
//   Registry=/var/lib/orvexdal-proxy/state/registry.db
//   Keys=/var/lib/orvexdal-proxy/state/keys/CipherKeys
//   ControlSocket=/var/lib/orvexdal-proxy/icap/control.sock
//   Book=/var/lib/orvexdal-proxy/state/book.db     (default: book.db beside Registry)
//
// Every path is absolute. The file names where private texts go, so it is trusted only when it
// belongs to root or to the caller and no one else may write it (nor its folder, unless the
// folder is sticky). Linux only: on Windows the store and the key setting are the system's.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

struct ServiceConfig {
    std::string account;        // the service's account; empty: the caller's own
    std::string registry;       // the registry store (ORVEXDAL_REGISTRY)
    std::string keys;           // the cipher key setting (ORVEXDAL_KEYS)
    std::string controlSocket;  // the running service's control socket; may be empty
    std::string book;           // the block book the service's workers share (see host/book)
};

// A configuration that cannot be used; one line for a person.
class ServiceConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the file at _path. Throws ServiceConfigError: unreadable, not trusted (see
// above), an unknown name, a relative path, Registry or Keys missing.
ServiceConfig ReadServiceConfig(const std::string& _path);

// Makes the provider loaded after this call use the configuration's store and key setting (the
// process environment), and, when the caller is root and an account is named, continues as
// that account (its groups, group and user; for good). Throws ServiceConfigError when the
// account does not exist or cannot be taken on; a caller that is neither root nor the account
// is refused.
void UseServiceConfig(const ServiceConfig& _config);
// Only the store and the key setting part of it: for the service itself, which its server
// already runs as the account.
void UseServiceStore(const ServiceConfig& _config);

}  // namespace host
