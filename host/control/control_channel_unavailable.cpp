// The control channel where there are no Unix-domain sockets to serve it on.
#include "host/control/control_channel.h"

namespace host::control {

Answer Send(const std::string&, const Request&, std::chrono::milliseconds, const std::string&) {
    throw ChannelError("the control channel is not available on this platform");
}

}  // namespace host::control
