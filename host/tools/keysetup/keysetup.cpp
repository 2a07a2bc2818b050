// keysetup: creates the cipher key setting once (see framework/Common/Frwk_CipherKeys.h).
//
//   keysetup [--location <setting>] [--import <file>]
//
// Without --import the seven keys come from the system's random number generator; with it they
// are read from an administrator's file in the setting's text form, so that an installation
// whose stored cipher text was made with known keys keeps them. An existing setting is never
// changed. Keys are never printed.
//
// Exit codes: 0 the setting was created, or it already exists and is readable (with --import:
// and holds the same keys); 1 bad usage; 2 anything else, with the reason on stderr.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/pal/protected_setting.h"
#include "framework/Common/Frwk_CipherKeys.h"

using Frwk::Cryptograph::CipherKeys;
using Frwk::Cryptograph::CipherKeySetting;

namespace {

constexpr char kUsage[] =
    "usage: keysetup [--location <setting>] [--import <file>]\n"
    "  Creates the Orvexdal cipher key setting once; an existing setting is never changed.\n"
    "  --location  where the setting lives (default: $ORVEXDAL_KEYS, else the platform default)\n"
    "  --import    install the keys of <file> (lines \"<type>=<32 hex digits>\" for types 1-7)\n"
    "              instead of random ones\n";

int Failure(const std::string& what, DWORD error) {
    std::fprintf(stderr, "keysetup: %s (error %lu)\n", what.c_str(), static_cast<unsigned long>(error));
    return 2;
}

// The administrator's import file; its content is wiped from memory after parsing.
bool ReadImport(const std::string& path, CipherKeys& keys, DWORD& error) {
    // A FIFO or a device would block the read or never end: only a regular file holds keys.
    std::error_code status;
    const auto type = std::filesystem::status(std::filesystem::u8path(path), status).type();
    if (type == std::filesystem::file_type::not_found) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (type != std::filesystem::file_type::regular) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    std::string text;
    text.reserve(CipherKeySetting::kMaxBytes + 1);
    char c;
    while (text.size() <= CipherKeySetting::kMaxBytes && in.get(c)) text.push_back(c);
    const bool ok = text.size() <= CipherKeySetting::kMaxBytes && keys.FromText(text, &error);
    if (text.size() > CipherKeySetting::kMaxBytes) error = ERROR_INVALID_DATA;
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::u16string location;
    std::string importPath;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--location") == 0 && hasValue) {
            location = pal::FromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--import") == 0 && hasValue) {
            importPath = argv[++i];
        } else {
            std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 1;
        }
    }
    if (location.empty()) location = CipherKeySetting::Location();
    const std::string where = pal::ToUtf8(pal::ProtectedSettingName(location));

    CipherKeys keys;
    DWORD error = ERROR_SUCCESS;
    if (!importPath.empty()) {
        if (!ReadImport(importPath, keys, error)) return Failure("cannot use the keys in " + importPath, error);
    } else if (!keys.Generate(&error)) {
        return Failure("the system's random number generator failed", error);
    }

    if (CipherKeySetting::Create(location, keys, &error)) {
        std::printf("keysetup: created the cipher key setting %s\n", where.c_str());
        if (!importPath.empty())
            std::printf("keysetup: the keys are installed; remove %s or keep it somewhere safe\n", importPath.c_str());
        return 0;
    }
    if (error != ERROR_FILE_EXISTS) return Failure("cannot create the cipher key setting " + where, error);

    // There already is a setting: it stays as it is, but say whether it is usable.
    CipherKeys existing;
    if (!CipherKeySetting::Read(location, existing, &error))
        return Failure("the existing cipher key setting " + where + " is not usable; it was left unchanged", error);
    if (!importPath.empty() && !(existing == keys)) {
        return Failure("the existing cipher key setting " + where + " holds other keys; it was left unchanged",
                       ERROR_FILE_EXISTS);
    }
    std::printf("keysetup: the cipher key setting %s already exists; left unchanged\n", where.c_str());
    return 0;
}
