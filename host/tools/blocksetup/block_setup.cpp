/*
 * Turns a blocksetup command line into stored settings in two phases. Parse checks every value and
 * fills a Settings record, and only when the whole line is accepted does Run write the fields that
 * were given. The optional fields tell "not given" apart from "given but empty", so settings that
 * are not named are left alone. Writes go in a fixed order (block page, Locale, InstalledFolder,
 * MaxRedirectHeaderSize, exempt list, profiles) and stop at the first failure, which leaves the
 * earlier writes in place. ParseNumber and ParseProfile serve Parse, and WriteValue serves the
 * plain registry values.
 */
#include "host/tools/blocksetup/block_setup.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <ostream>

#include "common/VxCommon/VxComn_Registry.h"
#include "framework/Common/Frwk_StringUtility.h"
#include "framework/Common/Frwk_Utility.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "host/Lomatrix/lomatrix_settings.h"

namespace blocksetup {

namespace {

// Printed on err after every parse error, and on out for a lone --help.
constexpr char kUsage[] =
    "usage: blocksetup [--block-page <url>] [--locale <locale>] [--installed-folder <folder>]\n"
    "                  [--max-header-size <bytes>] [--exempt <pattern>]... [--no-exempt]\n"
    "                  [--profile <name>[:<id>[:<policy>]]]...\n";

// Holds one --profile value; id stays 0 and policy stays empty when the text omits them, as with
// "teen".
struct Profile {
    std::u16string name;
    uint64_t id = 0;
    std::u16string policy;
};

// Each optional stays empty unless its option appears, so Run writes only named settings; exempt
// holding an empty vector comes from --no-exempt and is still written, as an empty list.
struct Settings {
    std::optional<std::u16string> blockPage, locale, installedFolder;
    std::optional<DWORD> maxHeaderSize;
    std::optional<std::vector<std::u16string>> exempt;
    std::vector<Profile> profiles;
};

template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
    // Takes decimal, or hexadecimal after 0x or 0X: "0x200" gives 512. A bare "0x" is too short to
    // switch base, so it stays base 10 and fails on the x.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars refuses values too large for Number (4294967296 for a DWORD), a sign on unsigned
    // types and empty text; the end check refuses trailing characters such as "12x".
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Splits at the first two colons: "kid:7:strict" gives kid, 7 and strict, and the policy keeps any
// later colons. An empty name (":1") fails, and so does an id that is empty or not a number
// ("kid:", "kid:seven").
bool ParseProfile(const std::string& text, Profile& profile) {
    const size_t first = text.find(':');
    profile.name = pal::FromUtf8(text.substr(0, first));
    if (profile.name.empty()) return false;
    if (first == std::string::npos) return true;
    const size_t second = text.find(':', first + 1);
    const std::string id = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!ParseNumber(id, profile.id)) return false;
    if (second != std::string::npos) profile.policy = pal::FromUtf8(text.substr(second + 1));
    return true;
}

// Nothing is written unless the whole command line is good.
bool Parse(const std::vector<std::string>& args, Settings& settings, std::string& problem) {
    // Options apply in order: a repeated scalar option keeps its last value, profiles accumulate,
    // and --no-exempt drops the patterns given before it but not those given after.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--no-exempt") {
            settings.exempt.emplace();
            continue;
        }
        // Every option other than --no-exempt takes a value, so a trailing "--bogus" is reported
        // as a missing value, not as an unknown option.
        if (i + 1 >= args.size()) {
            problem = "missing value after " + option;
            return false;
        }
        const std::string& value = args[++i];
        const std::u16string wide = pal::FromUtf8(value);
        // This is checked before the option is recognised, so a line break is refused even in the
        // value of an unknown option.
        if (Frwk::Utility::HasLineBreak(wide)) {
            problem = "a line break in the value of " + option;
            return false;
        }
        if (option == "--block-page") {
            settings.blockPage = wide;
        } else if (option == "--locale") {
            settings.locale = wide;
        } else if (option == "--installed-folder") {
            settings.installedFolder = wide;
        } else if (option == "--max-header-size") {
            DWORD size = 0;
            // The number is parsed from the UTF-8 text, not from the wide copy.
            if (!ParseNumber(value, size)) {
                problem = "not a 32-bit number: " + value;
                return false;
            }
            settings.maxHeaderSize = size;
        } else if (option == "--exempt") {
            if (wide.empty()) {
                problem = "an empty exempt pattern";
                return false;
            }
            // The first --exempt creates the list and later ones append to it.
            if (!settings.exempt) settings.exempt.emplace();
            settings.exempt->push_back(wide);
        } else if (option == "--profile") {
            Profile profile;
            if (!ParseProfile(value, profile)) {
                problem = "not a profile (<name>[:<id>[:<policy>]]): " + value;
                return false;
            }
            settings.profiles.push_back(profile);
        } else {
            problem = "unknown option " + option;
            return false;
        }
    }
    // An empty command line is refused rather than succeeding with nothing done.
    if (args.empty()) problem = "nothing to write";
    return !args.empty();
}

// Writes one value of the product key or the enforce providers' common key.
template <class Value>
DWORD WriteValue(const char16_t* path, const char16_t* name, const Value& value) {
    // Any VxCommon exception from opening or writing the HKLM key becomes its code; 0
    // (ERROR_SUCCESS) is the only success, which Run's if-tests rely on.
    try {
        VxCommon::Storage::Registry registry;
        registry.Create(VxCommon::Storage::Key(VxCommon::Storage::kStorageRegistry, HKEY_LOCAL_MACHINE, path), nullptr);
        registry.SetValue(name, value);
        registry.Close(true);
        return ERROR_SUCCESS;
    } catch (const VxCommon::Exception::Base& e) {
        return e.GetCode();
    }
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // --help counts only as the sole argument; next to other arguments it is an unknown option.
    if (args.size() == 1 && args[0] == "--help") {
        out << kUsage;
        return 0;
    }
    Settings settings;
    std::string problem;
    if (!Parse(args, settings, problem)) {
        err << "blocksetup: " << problem << "\n" << kUsage;
        return 1;
    }
    // Prints the code in hex, switches err back to decimal and returns exit code 2.
    auto failed = [&err](const char* what, uint32_t code) {
        err << "blocksetup: cannot write " << what << " (error 0x" << std::hex << code << std::dec << ")\n";
        return 2;
    };
    if (settings.blockPage) {
        const int32_t hr =
            Frwk::Utility::UtilityUrl(6).StoreUrl(Frwk::Utility::kUrlPrivacyDataBlockPage, *settings.blockPage);
        // The cast to unsigned makes a negative result print as eight hex digits.
        if (hr != 0) return failed("the block page", static_cast<uint32_t>(hr));
    }
    if (settings.locale) {
        if (DWORD e = WriteValue(Frwk::Utility::kProductKeyPath, Frwk::Utility::kLocaleValue, *settings.locale))
            return failed("Locale", e);
    }
    if (settings.installedFolder) {
        if (DWORD e = WriteValue(Frwk::Utility::kProductKeyPath, Frwk::Utility::kInstalledFolderValue,
                                 *settings.installedFolder))
            return failed("InstalledFolder", e);
    }
    if (settings.maxHeaderSize) {
        if (DWORD e = WriteValue(Frwk::Utility::kEnforceProviderCommonKeyPath,
                                 SrvFrwk::Provider::kMaxRedirectHeaderSizeValue, *settings.maxHeaderSize))
            return failed("MaxRedirectHeaderSize", e);
    }
    if (settings.exempt) {
        if (DWORD e = lomatrix::WriteExemptUrls(*settings.exempt)) return failed("the exempt patterns", e);
    }
    // Profiles are written in command-line order, and a failure stops the loop with the earlier
    // profiles already written.
    for (const auto& profile : settings.profiles) {
        if (DWORD e = lomatrix::WriteProfile(profile.name, profile.id, profile.policy)) return failed("a profile", e);
    }
    return 0;
}

}  // namespace blocksetup
