// One privacy item as a host hands it over: a display name and the private text. No platform
// types, so code that must not see the platform layer (the control channel) shares it too.
#pragma once

#include <string>

namespace host {

struct PrivacyItem {
    std::u16string name;
    std::u16string text;
};

}  // namespace host
