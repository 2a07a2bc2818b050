// Windows: the store and the key setting are the system's registry, whatever a file says.
#include "host/core/service_config.h"

namespace host {

ServiceConfig ReadServiceConfig(const std::string&) {
    throw ServiceConfigError("a service configuration file is not available on this platform");
}

void UseServiceConfig(const ServiceConfig&) {
    throw ServiceConfigError("a service configuration file is not available on this platform");
}

void UseServiceStore(const ServiceConfig&) {
    throw ServiceConfigError("a service configuration file is not available on this platform");
}

}  // namespace host
