// The registry traffic of one privacy configuration of 100 items, shared by the benchmark
// (POSIX, Google Benchmark) and the timing program that runs the same patterns against the
// real registry under Wine.
//   write: create/open the key, 400 RegSetValueExW (name, cipher text, length and index of
//          each item), 100 RegDeleteValueW (the index values), close.
//   read:  open for reading, 401 RegQueryValueExW (the item count and the four values of each
//          item), close.
#pragma once

#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace vxbench {

constexpr int kItems = 100;

struct ItemNames {
    std::u16string name, text, length, index;
};

inline const std::vector<ItemNames>& Names() {
    static const std::vector<ItemNames> names = [] {
        std::vector<ItemNames> all;
        for (int i = 0; i < kItems; ++i) {
            const std::u16string n = pal::FromUtf8(std::to_string(i));
            all.push_back({u"ItemName" + n, u"ItemText" + n, u"ItemLength" + n, u"ItemIndex" + n});
        }
        return all;
    }();
    return names;
}

// Returns false when any call fails.
inline bool WritePattern(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, pal::W(path), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    const char16_t itemName[] = u"Privacy item display name";
    BYTE cipher[48];
    for (int i = 0; i < 48; ++i) cipher[i] = static_cast<BYTE>(i * 37);
    int index = 0;
    for (const auto& n : Names()) {
        const DWORD length = 48, position = static_cast<DWORD>(index++);
        ok &= RegSetValueExW(key, pal::W(n.name), 0, REG_SZ, reinterpret_cast<const BYTE*>(itemName),
                             sizeof(itemName)) == ERROR_SUCCESS;
        ok &= RegSetValueExW(key, pal::W(n.text), 0, REG_BINARY, cipher, sizeof(cipher)) == ERROR_SUCCESS;
        ok &= RegSetValueExW(key, pal::W(n.length), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&length), 4) ==
              ERROR_SUCCESS;
        ok &= RegSetValueExW(key, pal::W(n.index), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&position), 4) ==
              ERROR_SUCCESS;
    }
    for (const auto& n : Names()) ok &= RegDeleteValueW(key, pal::W(n.index)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// Puts the values the read pattern reads in place.
inline bool PrepareRead(HKEY root, const std::u16string& path) {
    if (!WritePattern(root, path)) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, pal::W(path), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
    bool ok = true;
    const DWORD count = kItems;
    ok &= RegSetValueExW(key, pal::W(u"ItemCount"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4) ==
          ERROR_SUCCESS;
    DWORD index = 0;
    for (const auto& n : Names()) {
        ok &= RegSetValueExW(key, pal::W(n.index), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), 4) ==
              ERROR_SUCCESS;
        ++index;
    }
    RegCloseKey(key);
    return ok;
}

inline bool ReadPattern(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, pal::W(path), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    bool ok = true;
    BYTE buffer[256];
    auto read = [&](const std::u16string& name) {
        DWORD size = sizeof(buffer), type = 0;
        ok &= RegQueryValueExW(key, pal::W(name), nullptr, &type, buffer, &size) == ERROR_SUCCESS;
    };
    read(u"ItemCount");
    for (const auto& n : Names()) {
        read(n.name);
        read(n.text);
        read(n.length);
        read(n.index);
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace vxbench
