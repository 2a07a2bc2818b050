// What a host and the privacy-data provider agree on: the provider's GUID, the value types of
// its store-value and send-message calls, where its settings live in the registry, the
// character sets its "CharSetEntry" setting can name, and how many private texts it keeps.
// The module reads these settings; the hosts write them and call the provider with them.
#pragma once

#include <cstddef>

#include "common/pal/win32types.h"

namespace SrvFrwk::PrivacyProvider {

// {47AAC812-A9C8-4226-9558-DFD80ADAD16D}; in memory: 12 C8 AA 47 C8 A9 26 42 95 58 DF D8 0A DA D1 6D.
// The GUID the host creates the provider with, and the value GUID every store-value and
// send-message call carries.
constexpr GUID kGuid = {0x47AAC812, 0xA9C8, 0x4226, {0x95, 0x58, 0xDF, 0xD8, 0x0A, 0xDA, 0xD1, 0x6D}};

constexpr ULONG kValueTypeStore = 1;    // store-value: the private texts
constexpr ULONG kValueTypeMessage = 4;  // send-message: an intercepted message to scan

// HKEY_LOCAL_MACHINE\ this key holds the items, "ItemEntryCount", "CharSetEntry" and
// "MatchVariants".
constexpr char16_t kSettingsKey[] =
    u"Software\\Velmora\\Kindara\\1\\ServiceFramework\\EnforceProvider\\PrivacyProtection";
constexpr char16_t kItemEntryCount[] = u"ItemEntryCount";
constexpr char16_t kCharSetEntry[] = u"CharSetEntry";

// A store-value keeps the first this many items; the rest are dropped.
constexpr size_t kMaxItems = 100;

// One bit of "CharSetEntry": the Windows code page the texts are searched in, and the name a
// host shows and accepts for it. UTF-16LE (1200) is the text as it is and is never converted.
// Mac Traditional Chinese (10002) stands for Big5 under two bits.
struct CharSet {
    DWORD bit;
    UINT codePage;
    const char* name;
};
constexpr CharSet kCharSets[] = {
    {0x00000001, 1200, "UTF-16LE"},     {0x00000002, 20127, "US-ASCII"},    {0x00000008, 65001, "UTF-8"},
    {0x00000010, 28591, "ISO-8859-1"},  {0x00000020, 28592, "ISO-8859-2"},  {0x00000040, 28593, "ISO-8859-3"},
    {0x00000080, 28594, "ISO-8859-4"},  {0x00000100, 28595, "ISO-8859-5"},  {0x00000200, 28596, "ISO-8859-6"},
    {0x00000400, 28597, "ISO-8859-7"},  {0x00000800, 28598, "ISO-8859-8"},  {0x00001000, 28599, "ISO-8859-9"},
    {0x00010000, 28605, "ISO-8859-15"}, {0x00020000, 50220, "ISO-2022-JP"}, {0x00040000, 50225, "ISO-2022-KR"},
    {0x00080000, 50227, "ISO-2022-CN"}, {0x00100000, 50229, "ISO-2022-TW"}, {0x00200000, 20932, "EUC-JP"},
    {0x00400000, 51949, "EUC-KR"},      {0x00800000, 10002, "Big5"},        {0x01000000, 932, "Shift_JIS"},
    {0x02000000, 10002, "Big5"},        {0x04000000, 20936, "GB2312"},      {0x08000000, 52936, "HZ-GB-2312"},
};

// The entry of one bit, or null when the bit names no character set.
constexpr const CharSet* FindCharSet(DWORD _dwBit) {
    for (const CharSet& set : kCharSets)
        if (set.bit == _dwBit) return &set;
    return nullptr;
}

}  // namespace SrvFrwk::PrivacyProvider
