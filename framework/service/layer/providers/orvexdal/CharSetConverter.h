// Turns one private text (UTF-16) into the bytes a legacy character set would carry it as, so
// that the text can be searched for in traffic sent in that character set.
//
// Character sets are the single bits of the "CharSetEntry" setting; each bit stands for one
// Windows code page. The shift sequences that the stateful encodings put around a text are
// trimmed, because inside a longer message they are absent or elsewhere.
//
// Threads: one converter serves one caller; different converters may run on any threads.
#pragma once

#include <string>

#include "common/pal/win32api.h"

class CCharSetConverter {
public:
    explicit CCharSetConverter(const std::u16string& _szSource) : m_szSource(_szSource) {}
    virtual ~CCharSetConverter() = default;

    // The code page of a character-set bit; 0 (the ANSI code page) for bits without one.
    static UINT CodePageOf(DWORD _dwCharSetBit);

    // Converts the text for one character-set bit into _aszOut, with the shift sequences of the
    // ISO-2022 and HZ encodings trimmed. False, and _aszOut empty, when the text is empty or
    // the conversion fails.
    bool ConvertToMB(DWORD _dwCharSetBit, std::string& _aszOut) const;

    // Converts _szSource into code page _uiCodePage, up to the first zero byte, with the
    // platform's best fits. False, and _aszOut empty, on failure, when the code page lacks a
    // character of the text (the platform would write its default character there; under
    // US-ASCII (20127) any character above 127 is refused before converting), and when the
    // bytes do not read back to the text: each character must come back as itself, or as the
    // look-alike the code page wrote for a character it lacks.
    bool WCharToCodepage(UINT _uiCodePage, const std::u16string& _szSource, std::string& _aszOut) const;

    // Removes a leading 3-byte escape sequence, then a trailing one (ESC in the third byte from
    // the end). Strings shorter than 3 bytes are left alone.
    static void Trim_ISO_2022(std::string& _aszString);

    // Removes a leading "~{" and a trailing "~}". Strings shorter than 2 bytes are left alone.
    static void Trim_HZ_GB(std::string& _aszString);

private:
    std::u16string m_szSource;
};
