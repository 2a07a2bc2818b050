// Storage over a private-profile (INI) file: a section stands for a key, an entry for a
// value. Unlike the registry, a missing entry is not a failure: reads return the default.
#pragma once

#include "common/VxCommon/VxComn_Storage.h"

namespace VxCommon::Storage {

// For an INI Key the root is the folder (a wide string) and the path the file name.
// Failures throw Storage::Exception: 160 for an empty file, section or entry name, the
// platform's last error for a failed write, 13 for a malformed section listing.
class IniFile : public Base {
public:
    IniFile() = default;
    ~IniFile() override = default;

    // file = folder + "\" (unless present) + file name; section = the subkey. Nothing touches
    // the disk. Create and OpenForDelete do the same.
    bool Open(const Key& _key, const char16_t* _pszSection) override;
    bool Create(const Key& _key, const char16_t* _pszSection) override;
    bool OpenForDelete(const Key& _key, const char16_t* _pszSection) override;
    // Flushes first when asked; forgets file and section. Returns the flush result, or true.
    bool Close(const bool& _bFlush) override;
    // Asks the platform to write its cached copy of the file (160 when closed).
    bool Flush() override;

    using Base::QueryValue;
    using Base::SetValue;
    // The entry's text, read whole however long; the default when it is missing.
    std::u16string QueryValue(const std::u16string& _szName, const std::u16string& _szDefault) override;
    // The entry's decimal number; the default when it is missing.
    DWORD QueryValue(const std::u16string& _szName, const DWORD& _dwDefault) override;

    bool SetValue(const std::u16string& _szName, const std::u16string& _szValue) override;
    // Written as decimal text.
    bool SetValue(const std::u16string& _szName, const DWORD& _dwValue) override;

    // Removes the whole section.
    bool DeleteKey() override;
    bool DeleteValue(const char16_t* _pszName) override;
    bool DeleteValue(const std::u16string& _szName) override;
    // Appends the names of the section's entries; a missing or empty section throws the
    // platform's last error.
    bool EnumerateValues(std::vector<std::u16string>& _names) override;

    const std::u16string& GetFile() const { return m_szFile; }
    const std::u16string& GetSection() const { return m_szSection; }

private:
    void RequireLocation() const;
    void RequireName(const std::u16string& _szName) const;

    std::u16string m_szFile;
    std::u16string m_szSection;
};

}  // namespace VxCommon::Storage
