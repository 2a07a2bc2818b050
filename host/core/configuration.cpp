/*
 * Reads and writes the machine-wide settings under HKEY_LOCAL_MACHINE that the privacy provider
 * and its tools share. Setup provisions them in one pass: first the cipher key setting, then
 * locale, installed folder, character sets, match variants, scan scope and block-page URL. Each
 * setting is either kept as stored or written, with one log line apiece. The mask converters map
 * user-given names to and from the framework's bit tables, and the Stored* and exempt-site helpers
 * read back what was written. Failures surface as std::runtime_error ending in " (error N)", or as
 * std::invalid_argument for an unknown name.
 */
#include "host/core/configuration.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "common/VxCommon/VxComn_Registry.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "common/pal/protected_setting.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/Common/Interfaces/SrvFrwk_ScanScope.h"
#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"
#include "framework/Common/Frwk_Results.h"
#include "host/Lomatrix/lomatrix_settings.h"

namespace host {

using VxCommon::Storage::Key;
using VxCommon::Storage::Registry;
namespace privacy = SrvFrwk::PrivacyProvider;

namespace {

constexpr DWORD kUrlKeyType = 6;  // the key the provider deciphers stored URLs with

// Case-insensitive ASCII comparison. The lengths are compared first, so std::equal never reads
// past b. The unsigned char casts keep std::tolower defined for bytes above 127.
bool SameName(const std::string& a, const char* b) {
    const std::string_view v(b);
    return a.size() == v.size() && std::equal(a.begin(), a.end(), v.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Appends the numeric code, for example "cannot read \"ScanScope\" (error 5)". Because it is
// [[noreturn]], callers need no return after it.
[[noreturn]] void Fail(const std::string& what, DWORD error) {
    char code[32];
    std::snprintf(code, sizeof code, " (error %lu)", static_cast<unsigned long>(error));
    throw std::runtime_error(what + code);
}

// Runs a registry step; a storage failure becomes one line naming the step.
template <typename Step>
void RegistryStep(const std::string& what, Step step) {
    // Only storage exceptions are rewritten; any other exception passes through as it is.
    try {
        step();
    } catch (const VxCommon::Storage::Exception& e) {
        Fail(what, e.GetCode());
    }
}

}  // namespace

std::string Join(const std::vector<std::string>& _names) {
    std::string out;
    // The separator goes only between names: {"a", "b"} gives "a, b", and an empty list gives "".
    for (const auto& name : _names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

DWORD CharSetMask(const std::vector<std::string>& _names) {
    DWORD mask = 0;
    for (const auto& name : _names) {
        // An unknown name throws rather than being skipped. A repeated name ORs the same bit
        // again, and an empty list yields 0.
        const auto* found = std::find_if(std::begin(privacy::kCharSets), std::end(privacy::kCharSets),
                                         [&](const privacy::CharSet& set) { return SameName(name, set.name); });
        if (found == std::end(privacy::kCharSets))
            throw std::invalid_argument("unknown character set \"" + name + "\"");
        mask |= found->bit;
    }
    return mask;
}

std::vector<std::string> CharSetNames(DWORD _mask) {
    std::vector<std::string> names;
    // A name is added once even when several table entries carrying it match. Bits that no table
    // entry holds are not reported.
    for (const auto& set : privacy::kCharSets)
        if ((_mask & set.bit) && std::find(names.begin(), names.end(), set.name) == names.end())
            names.emplace_back(set.name);
    return names;
}

DWORD MatchVariantMask(const std::vector<std::string>& _names) {
    DWORD mask = 0;
    for (const auto& name : _names) {
        // "exact" adds no bit, so {"exact"} yields 0, which MatchVariantText turns back into
        // "exact".
        if (SameName(name, "exact")) continue;
        const auto* found =
            std::find_if(std::begin(SrvFrwk::MatchVariants::kBits), std::end(SrvFrwk::MatchVariants::kBits),
                         [&](const SrvFrwk::MatchVariants::Bit& variant) { return SameName(name, variant.name); });
        if (found == std::end(SrvFrwk::MatchVariants::kBits))
            throw std::invalid_argument("unknown match variant \"" + name + "\"");
        mask |= found->bit;
    }
    return mask;
}

std::string MatchVariantText(DWORD _mask) {
    if (_mask == 0) return "exact";
    std::vector<std::string> names;
    for (const auto& variant : SrvFrwk::MatchVariants::kBits)
        if (_mask & variant.bit) names.emplace_back(variant.name);
    // Bits outside kAll stay visible in hex: an unknown 0x100 shows as "0x00000100", which fits
    // the buffer with its terminator.
    if (const DWORD unknown = _mask & ~SrvFrwk::MatchVariants::kAll) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(unknown));
        names.emplace_back(hex);
    }
    return Join(names);
}

DWORD StoredMatchVariants() {
    DWORD error = 0;
    const DWORD mask = VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey,
                                                          SrvFrwk::MatchVariants::kValueName, DWORD(0),
                                                          VxCommon::Storage::kViewDefault, &error);
    // A missing value reads as 0, the exact-only mask; any other read error fails.
    if (error && error != ERROR_FILE_NOT_FOUND) Fail("cannot read \"MatchVariants\"", error);
    return error ? 0 : mask;
}

DWORD ScanScopeMask(const std::vector<std::string>& _names) {
    DWORD mask = 0;
    for (const auto& name : _names) {
        // "none" adds no bit, matching the zero case in ScanScopeText.
        if (SameName(name, "none")) continue;
        const auto* found =
            std::find_if(std::begin(SrvFrwk::ScanScope::kBits), std::end(SrvFrwk::ScanScope::kBits),
                         [&](const SrvFrwk::ScanScope::Bit& part) { return SameName(name, part.name); });
        if (found == std::end(SrvFrwk::ScanScope::kBits))
            throw std::invalid_argument("unknown scan scope \"" + name + "\"");
        mask |= found->bit;
    }
    return mask;
}

std::string ScanScopeText(DWORD _mask) {
    if (_mask == 0) return "query values and body only";
    std::vector<std::string> names;
    for (const auto& part : SrvFrwk::ScanScope::kBits)
        if (_mask & part.bit) names.emplace_back(part.name);
    if (const DWORD unknown = _mask & ~SrvFrwk::ScanScope::kAll) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(unknown));
        names.emplace_back(hex);
    }
    return Join(names);
}

DWORD StoredScanScope() {
    DWORD error = 0;
    const DWORD mask =
        VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey, SrvFrwk::ScanScope::kValueName,
                                           DWORD(0), VxCommon::Storage::kViewDefault, &error);
    if (error && error != ERROR_FILE_NOT_FOUND) Fail("cannot read \"ScanScope\"", error);
    return error ? 0 : mask;
}

SetupLog Setup(const SetupOptions& _options, const std::u16string& _defaultInstalledFolder) {
    SetupLog log;
    using Frwk::Cryptograph::CipherKeys;
    using Frwk::Cryptograph::CipherKeySetting;

    const std::u16string location = CipherKeySetting::Location();
    const std::string where = pal::ToUtf8(pal::ProtectedSettingName(location));
    CipherKeys keys;
    DWORD error = ERROR_SUCCESS;
    // Fresh keys are generated before the create attempt. If the setting already exists, Read
    // overwrites them, which also proves the stored setting is still usable. Any other create
    // error stops Setup.
    if (!keys.Generate(&error)) Fail("the system's random number generator failed", error);
    if (CipherKeySetting::Create(location, keys, &error)) {
        log.push_back("created the cipher key setting " + where);
    } else if (error != ERROR_FILE_EXISTS) {
        Fail("cannot create the cipher key setting " + where, error);
    } else if (!CipherKeySetting::Read(location, keys, &error)) {
        Fail("the cipher key setting " + where + " exists but is not usable", error);
    } else {
        log.push_back("kept the cipher key setting " + where);
    }

    // Writes one value; _given empty keeps a stored value, else _fallback fills a missing one.
    const auto write = [&](const char16_t* path, const char16_t* name, auto value) {
        // The generic value lets one lambda write both DWORD masks and strings. The key is created
        // when missing.
        RegistryStep("cannot write \"" + pal::ToUtf8(name) + "\"", [&] {
            Registry reg;
            reg.Create(Key(VxCommon::Storage::kStorageRegistry, HKEY_LOCAL_MACHINE, path), nullptr);
            reg.SetValue(name, value);
            reg.Close(true);
        });
    };
    const auto setString = [&](const char16_t* path, const char16_t* name, const std::u16string& given,
                               const std::u16string& fallback) {
        DWORD readError = 0;
        const std::u16string stored = VxCommon::Storage::Reg::QueryValue(
            HKEY_LOCAL_MACHINE, path, name, std::u16string(), VxCommon::Storage::kViewDefault, &readError);
        // A stored empty string or any read error counts as nothing stored. So with no locale
        // given and none stored, "en-US" is written.
        if (given.empty() && !readError && !stored.empty()) {
            log.push_back("kept \"" + pal::ToUtf8(name) + "\" = " + pal::ToUtf8(stored));
            return;
        }
        const std::u16string value = given.empty() ? fallback : given;
        write(path, name, value);
        log.push_back("set \"" + pal::ToUtf8(name) + "\" = " + pal::ToUtf8(value));
    };
    setString(Frwk::Utility::kProductKeyPath, Frwk::Utility::kLocaleValue, pal::FromUtf8(_options.locale), u"en-US");
    setString(Frwk::Utility::kProductKeyPath, Frwk::Utility::kInstalledFolderValue, _options.installedFolder,
              _defaultInstalledFolder);

    DWORD readError = 0;
    DWORD mask = VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey, privacy::kCharSetEntry,
                                                    DWORD(0), VxCommon::Storage::kViewDefault, &readError);
    // A charSets of 0 means none was given. Any read error, not only a missing value, leads to
    // writing a mask.
    if (!_options.charSets && !readError) {
        log.push_back("kept \"CharSetEntry\"");
    } else {
        mask = _options.charSets ? _options.charSets : kDefaultCharSets;
        write(privacy::kSettingsKey, privacy::kCharSetEntry, mask);
        log.push_back("set \"CharSetEntry\"");
    }
    // Appends the final mask's names to whichever line was just pushed.
    log.back() += " = " + Join(CharSetNames(mask));

    // A new installation matches every variant; one set up before keeps what it has.
    readError = 0;
    DWORD variants = VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey,
                                                        SrvFrwk::MatchVariants::kValueName, DWORD(0),
                                                        VxCommon::Storage::kViewDefault, &readError);
    // matchVariants is optional, so an explicit 0 is written as given, unlike the character-set
    // mask, where 0 means absent.
    if (!_options.matchVariants && !readError) {
        log.push_back("kept \"MatchVariants\"");
    } else {
        variants = _options.matchVariants.value_or(SrvFrwk::MatchVariants::kAll);
        write(privacy::kSettingsKey, SrvFrwk::MatchVariants::kValueName, variants);
        log.push_back("set \"MatchVariants\"");
    }
    log.back() += " = " + MatchVariantText(variants);

    // Likewise a new installation scans every part of a request.
    readError = 0;
    DWORD scope =
        VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey, SrvFrwk::ScanScope::kValueName,
                                           DWORD(0), VxCommon::Storage::kViewDefault, &readError);
    if (!_options.scanScope && !readError) {
        log.push_back("kept \"ScanScope\"");
    } else {
        scope = _options.scanScope.value_or(SrvFrwk::ScanScope::kAll);
        write(privacy::kSettingsKey, SrvFrwk::ScanScope::kValueName, scope);
        log.push_back("set \"ScanScope\"");
    }
    log.back() += " = " + ScanScopeText(scope);

    // A given URL replaces the stored one unread: that is how an unusable one is mended.
    const std::string storedUrl = _options.blockPageUrl.empty() ? ReadBlockPageUrl() : std::string();
    if (_options.blockPageUrl.empty() && !storedUrl.empty()) {
        log.push_back("kept the block-page URL " + storedUrl);
    } else {
        const std::string url = _options.blockPageUrl.empty() ? kDefaultBlockPage : _options.blockPageUrl;
        const int32_t stored = Frwk::Utility::UtilityUrl(kUrlKeyType)
                                   .StoreUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, pal::FromUtf8(url));
        if (stored != 0) Fail("cannot store the block-page URL", static_cast<DWORD>(stored));
        log.push_back("set the block-page URL " + url);
    }
    return log;
}

std::string ReadBlockPageUrl() {
    std::u16string url;
    const int32_t result =
        Frwk::Utility::UtilityUrl(kUrlKeyType).QueryUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, &url);
    // A missing value gives an empty string, which Setup takes as nothing stored.
    if (result == SrvFrwk::Result::kRegistryValueMissing) return {};
    if (result == SrvFrwk::Result::kDataUnusable)
        throw std::runtime_error(
            "the stored block-page URL does not decipher to an http(s) URL (stored under "
            "another key setting, or damaged); set it again with sfhost setup --block-page <url>");
    if (result != 0) Fail("cannot read the block-page URL", static_cast<DWORD>(result));
    return pal::ToUtf8(url);
}

std::vector<std::string> ExemptPatterns() {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(lomatrix::kSettingsKey), 0, KEY_READ, &key);
    // A missing key means no exempt sites, not an error.
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) Fail("cannot read the exempt sites", static_cast<DWORD>(status));
    DWORD type = 0, size = 0;
    std::vector<BYTE> bytes;
    // The first call, with a null buffer, only learns the size. The second fills the buffer, and
    // the resize keeps only the bytes actually returned.
    status = RegQueryValueExW(key, pal::W(lomatrix::kExemptValue), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        bytes.resize(size);
        status = RegQueryValueExW(key, pal::W(lomatrix::kExemptValue), nullptr, &type, bytes.data(), &size);
        bytes.resize(size);
    }
    // The key is closed before the status checks, so a later Fail does not leave it open.
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) Fail("cannot read the exempt sites", static_cast<DWORD>(status));
    if (type != REG_MULTI_SZ) Fail("the exempt sites are not a string list", ERROR_INVALID_DATA);
    std::vector<std::string> patterns;
    std::u16string current;
    // Byte pairs form little-endian UTF-16 units. A zero unit ends a string and an empty string
    // ends the list, so "a\0b\0\0" yields {"a", "b"}. An odd trailing byte is ignored by the i + 1
    // bound.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c != 0) {
            current.push_back(c);
        } else if (current.empty()) {
            break;
        } else {
            patterns.push_back(pal::ToUtf8(current));
            current.clear();
        }
    }
    return patterns;
}

void WriteExemptPatterns(const std::vector<std::string>& _patterns) {
    std::vector<std::u16string> wide;
    for (const auto& pattern : _patterns) wide.push_back(pal::FromUtf8(pattern));
    // A nonzero return is passed to Fail as the error code.
    if (const DWORD error = lomatrix::WriteExemptUrls(wide)) Fail("cannot write the exempt sites", error);
}

std::vector<std::string> StoredItemNames() {
    std::vector<std::string> names;
    DWORD error = 0;
    const DWORD count =
        VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey, privacy::kItemEntryCount,
                                           DWORD(0), VxCommon::Storage::kViewDefault, &error);
    // A missing count means nothing is stored yet.
    if (error == ERROR_FILE_NOT_FOUND) return names;
    if (error) Fail("cannot read the stored privacy items", error);
    // Never reads more than kMaxItems names, whatever count is stored.
    for (DWORD i = 0; i < count && i < privacy::kMaxItems; ++i) {
        char16_t name[16];
        // Pads to two digits, so i = 7 reads "ItemName07" and i = 42 reads "ItemName42". Each
        // ASCII character is widened into the 16-unit buffer, which holds the ten characters and
        // the terminator.
        const std::string ascii = "ItemName" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        std::copy(ascii.begin(), ascii.end(), name);
        name[ascii.size()] = 0;
        names.push_back(
            pal::ToUtf8(VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey, name,
                                                           std::u16string(), VxCommon::Storage::kViewDefault, &error)));
    }
    return names;
}

namespace {
constexpr char16_t kItemShapesValue[] = u"ItemShapes";
}

std::string StoredItemShapes() {
    DWORD error = 0;
    const std::u16string shapes =
        VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, privacy::kSettingsKey, kItemShapesValue,
                                           std::u16string(), VxCommon::Storage::kViewDefault, &error);
    // A missing value gives an empty string rather than an error.
    if (error == ERROR_FILE_NOT_FOUND) return {};
    if (error) Fail("cannot read the stored item shapes", error);
    return pal::ToUtf8(shapes);
}

void WriteItemShapes(const std::string& _shapes) {
    RegistryStep("cannot write the item shapes", [&] {
        Registry reg;
        // Creates the settings key if it is missing. A storage failure becomes "cannot write the
        // item shapes (error N)".
        reg.Create(Key(VxCommon::Storage::kStorageRegistry, HKEY_LOCAL_MACHINE, privacy::kSettingsKey), nullptr);
        reg.SetValue(kItemShapesValue, pal::FromUtf8(_shapes));
        reg.Close(true);
    });
}

}  // namespace host
