// The machine configuration a host sets up for the provider: the cipher key setting and the
// registry values the provider reads (block-page URL, "Locale", "InstalledFolder",
// "CharSetEntry", "MatchVariants", "ScanScope"), and the read-only view of the stored privacy items (names only).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace host {

// Bits of "CharSetEntry" by character set name (case-insensitive: "UTF-8", "iso-8859-1" ...).
// Throws std::invalid_argument naming an unknown set.
DWORD CharSetMask(const std::vector<std::string>& _names);
// The names the mask enables, in bit order.
std::vector<std::string> CharSetNames(DWORD _mask);
// Bits of "MatchVariants" by variant name ("separators", "case", "width", "escapes"; "exact"
// alone is 0). Throws std::invalid_argument naming an unknown variant.
DWORD MatchVariantMask(const std::vector<std::string>& _names);
// The variants the mask enables, or "exact" for 0; unknown bits as a hex number.
std::string MatchVariantText(DWORD _mask);
// The stored "MatchVariants" (0 when absent). Throws std::runtime_error when it cannot be read.
DWORD StoredMatchVariants();
// Bits of "ScanScope" by part name ("target", "headers", "host", "parts", "documents"; "none"
// alone is 0). Throws std::invalid_argument naming an unknown part.
DWORD ScanScopeMask(const std::vector<std::string>& _names);
// The parts the mask enables, or "query values and body only" for 0; unknown bits as hex.
std::string ScanScopeText(DWORD _mask);
// The stored "ScanScope" (0 when absent). Throws std::runtime_error when it cannot be read.
DWORD StoredScanScope();
// "a, b, c".
std::string Join(const std::vector<std::string>& _names);
// UTF-16LE, US-ASCII and UTF-8.
constexpr DWORD kDefaultCharSets = 0x1 | 0x2 | 0x8;

struct SetupOptions {
    std::string blockPageUrl;            // empty: keep the stored one, else kDefaultBlockPage
    std::string locale;                  // empty: keep, else "en-US"
    std::u16string installedFolder;      // empty: keep, else the given default
    DWORD charSets = 0;                  // 0: keep, else kDefaultCharSets
    std::optional<DWORD> matchVariants;  // none: keep, else every variant (new installations)
    std::optional<DWORD> scanScope;      // none: keep, else every part (new installations)
};
constexpr const char* kDefaultBlockPage = "http://blocked.orvexdal.invalid/privacy?Locale=&rulename=";

// What a set-up step did, one line each ("created ...", "kept ...").
using SetupLog = std::vector<std::string>;

// Creates the cipher key setting with random keys if there is none (an existing one is only
// checked); writes each registry value that is missing or given in _options. Running it twice
// changes nothing. Throws std::runtime_error with one line naming the step that failed.
SetupLog Setup(const SetupOptions& _options, const std::u16string& _defaultInstalledFolder);

// The stored block-page URL, deciphered (empty when none is stored). Throws std::runtime_error
// on a value that cannot be read or does not decipher to an http(s) URL, saying why.
std::string ReadBlockPageUrl();
// The URL patterns exempt from privacy data control (served to the provider by Lomatrix).
std::vector<std::string> ExemptPatterns();
// Replaces them (an empty list removes them all). Throws std::runtime_error.
void WriteExemptPatterns(const std::vector<std::string>& _patterns);
// The display names of the stored privacy items, in order; never their texts.
std::vector<std::string> StoredItemNames();
// The stored items' shapes for the flood rule (digit and word counts, never a text; see
// host/book/item_shape.h), kept beside the items by whoever stores them with the texts in hand.
// Empty when none are stored. Throws std::runtime_error when they cannot be read or written.
std::string StoredItemShapes();
void WriteItemShapes(const std::string& _shapes);

}  // namespace host
