/*
 * Defines the provider GUID from the privacy provider interface's constant.
 */
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"

#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"

const GUID GUID_PrivacyDataProtectionProvider = SrvFrwk::PrivacyProvider::kGuid;
