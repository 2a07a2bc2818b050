// The provider GUID {47AAC812-A9C8-4226-9558-DFD80ADAD16D}: the GUID the host creates this
// provider with, and the value GUID every store-value and send-message call must carry.
#pragma once

#include "common/pal/win32api.h"

extern const GUID GUID_PrivacyDataProtectionProvider;
