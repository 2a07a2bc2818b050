// Private-profile (INI) files, for the POSIX build.
//
// A file name's '\' separators become '/'. Section and entry names compare without regard to
// case; the first matching section and the first matching entry win. Values lose surrounding
// blanks and one pair of matching surrounding quotes when read. Files are read as UTF-16LE
// when they start with its byte-order mark, otherwise as UTF-8 (or the ANSI code page 1252 when
// the bytes are not UTF-8), and written back in the same form; new files are UTF-8. Every
// write replaces the file atomically (temporary file, flush, rename), keeps all other lines as
// they were, and is serialised against other writers in the same folder, including other
// processes. Nothing is cached, so the flush call (all arguments null) has nothing to write.
#pragma once

#include "common/pal/posix/win32_types.h"

extern "C" {

// Copies the entry's value, or the default (null = empty, trailing blanks removed) when the
// file, section or entry is missing; returns the characters copied without the terminator,
// nSize - 1 when the value was cut. A null lpAppName lists the section names, a null
// lpKeyName the section's entry names: zero-terminated strings ended by an extra zero,
// returning nSize - 2 when cut.
PALAPI DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                             LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
// The entry's leading integer (decimal, or hexadecimal after "0x"), or nDefault when missing.
PALAPI UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
// The section's lines as "name=value" strings, each zero-terminated, ended by an extra zero;
// returns the characters copied without the final zero, nSize - 2 when cut.
PALAPI DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                              LPCWSTR lpFileName);
// Sets an entry (creating section and file as needed); a null lpString deletes the entry, a
// null lpKeyName the whole section. All arguments but the file null: flush, returns FALSE as
// on Windows.
PALAPI BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                              LPCWSTR lpFileName);

}  // extern "C"
