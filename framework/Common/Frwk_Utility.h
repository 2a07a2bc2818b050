// Framework utilities: byte arrays as wide text, and where the product is installed.
#pragma once

#include <string>

#include "common/VxCommon/VxComn_ByteArray.h"

namespace Frwk::Utility {

// The product's own key under HKEY_LOCAL_MACHINE: "Locale" and "InstalledFolder".
inline constexpr char16_t kProductKeyPath[] = u"Software\\Velmora\\Kindara";
inline constexpr char16_t kInstalledFolderValue[] = u"InstalledFolder";
inline constexpr char16_t kLocaleValue[] = u"Locale";

// The array's allocated bytes as UTF-16LE code units: exactly size / 2 characters (an odd last
// byte is dropped, zero characters are kept). Empty when memory runs out.
std::u16string ByteArrayToWString(const VxCommon::ByteArray& _cByteArray);

// The "InstalledFolder" value of the product key; empty (after a failure line) when it
// cannot be read.
std::u16string GetInstalledFolder();

// The folder companion libraries are loaded from, always absolute and ending in "\": the
// installed folder when it is absolute; the folder of the module holding this code when it is
// empty; a relative folder (".\" included) taken below the module's folder. Empty only when
// the module's own folder cannot be had.
std::u16string GetLibraryFolder(const std::u16string& _szInstalledFolder);

}  // namespace Frwk::Utility
