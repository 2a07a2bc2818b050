/*
 * Stands in for ShowActivity on platforms without the block book, always reporting failure with
 * exit 4.
 */
#include "host/sfhost/activity.h"

namespace host {

int ShowActivity(const std::string&, const std::vector<std::string>&, std::string& _error) {
    _error = "activity: the block book is kept by the Linux ICAP service; it is not available on this platform";
    return 4;
}

}  // namespace host
