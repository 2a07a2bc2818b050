// Framework URLs by kind: each kind names a registry value holding the URL as UTF-16LE text,
// enciphered as a whole (CBC, the value name's UTF-16 bytes as the vector). Nothing is cached:
// every query reads the registry afresh.
#pragma once

#include <cstdint>
#include <string>

#include "common/pal/win32api.h"

namespace Frwk::Utility {

// URL kinds.
enum : DWORD {
    kUrlManageConsole = 0,
    kUrlForgetAccount = 5,
    kUrlForgetPassword = 6,
    kUrlPrivacyDataBlockPage = 7,
};

inline constexpr char16_t kEnforceProviderCommonKeyPath[] =
    u"Software\\Velmora\\Kindara\\1\\ServiceFramework\\EnforceProvider\\Common";
inline constexpr char16_t kConsoleKeyPath[] = u"Software\\Velmora\\Kindara\\1\\UIFramework\\Tavimesh";

class UtilityUrl {
public:
    // _dwKeyType selects the cipher key the stored URLs are deciphered with.
    explicit UtilityUrl(DWORD _dwKeyType) : m_dwKeyType(_dwKeyType) {}
    virtual ~UtilityUrl() = default;

    // The deciphered URL of a kind into *_pszUrl (empty on failure). Returns 0; kUnknownUrlKind for
    // an unknown kind; kRegistryValueMissing when the value does not exist; kInternalFailure when it cannot be
    // read; kDataUnusable when it cannot be deciphered or holds a line break; kUrlException or a
    // storage code for an exception.
    int32_t QueryUrl(DWORD _dwKind, std::u16string* _pszUrl);

    // Enciphers _szUrl and writes it as the value of _dwKind, creating the key: what installers
    // and set-up tools use; the module itself only reads. Returns 0; kUnknownUrlKind for an unknown
    // kind; kInvalidArgument for a URL holding a line break; kDataUnusable when enciphering fails;
    // 0x80070000 | code for a registry failure.
    int32_t StoreUrl(DWORD _dwKind, const std::u16string& _szUrl);

    // Registry key, value name and default URL of a kind; false (all empty) for an unknown kind.
    // Public so that set-up tools write exactly where the query reads.
    static bool _QueryUrlPath(DWORD _dwKind, std::u16string* _pszKeyPath, std::u16string* _pszValueName,
                              std::u16string* _pszDefaultUrl);

private:
    int32_t _DecryptQuery(const std::u16string& _szKeyPath, const std::u16string& _szValueName, std::u16string* _pszUrl,
                          const std::u16string& _szDefaultUrl);

    DWORD m_dwKeyType;
};

}  // namespace Frwk::Utility
