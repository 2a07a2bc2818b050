#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

// In memory: 12 C8 AA 47 C8 A9 26 42 95 58 DF D8 0A DA D1 6D.
const GUID GUID_PrivacyDataProtectionProvider = {
    0x47AAC812, 0xA9C8, 0x4226, {0x95, 0x58, 0xDF, 0xD8, 0x0A, 0xDA, 0xD1, 0x6D}};
