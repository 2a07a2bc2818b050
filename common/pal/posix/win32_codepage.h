// Code-page conversion (WideCharToMultiByte, MultiByteToWideChar) for the POSIX build, over
// ICU converters. Semantics follow the documented Win32 behaviour for the subset below.
//
// Code pages: CP_ACP (0), 1252, 20127, 65001 (CP_UTF8), 28591-28599, 28605, 932, 20932,
// 51949, 10002, 20936, 50220, 50225, 50227, 50229 and 52936. Any other code page fails with
// ERROR_INVALID_PARAMETER.
//
// CP_ACP stands for code page 1252 unless the environment variable VXPAL_ANSI_CODEPAGE names
// another supported code page (read once, at the first call); an unsupported value is ignored.
// CP_THREAD_ACP, the code page of the calling thread's locale, is the same code page: this
// layer has no per-thread locale.
//
// Characters a code page cannot represent become a best fit when Windows has one (a
// look-alike: A-macron as 'A', the yen sign as 0x5C in 932; not counted as a default
// character; WC_NO_BEST_FIT_CHARS turns this off), else the default character, as Windows
// writes it: '?' once per UTF-16 unit (so a surrogate pair becomes "??"), in ASCII mode for the
// stateful encodings. Best fits come from Windows' own tables for the code pages Wine has;
// the others (20936, 51949 and the stateful code pages built on them) have none, except that
// 50220 takes those of 932 and writes half-width katakana as full-width JIS X 0208.
// Unpaired surrogates become U+FFFD in UTF-8.
//
// Threads: any thread may convert at any time; each thread keeps its own converters.
#pragma once

#include "common/pal/posix/win32_types.h"

#define CP_ACP 0
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

extern "C" {

// The code page CP_ACP stands for.
PALAPI UINT WINAPI GetACP(void);

// TRUE for every code page listed above except CP_ACP and CP_THREAD_ACP themselves (as on
// Windows).
PALAPI BOOL WINAPI IsValidCodePage(UINT CodePage);

// Converts cchWideChar units (-1, or any negative count: up to and including the terminating
// zero) into cbMultiByte bytes at lpMultiByteStr and returns the number of bytes written;
// with cbMultiByte 0 it returns the size needed and writes nothing. Fails (returns 0) with
// ERROR_INVALID_PARAMETER for an unknown code page, a null or empty source, a negative
// cbMultiByte or a null buffer with a size; ERROR_INSUFFICIENT_BUFFER when the result does not
// fit (the buffer's contents are then unspecified); ERROR_INVALID_FLAGS for flags other than
// WC_NO_BEST_FIT_CHARS (and WC_ERR_INVALID_CHARS for UTF-8; the stateful code pages take 0
// only); ERROR_NO_UNICODE_TRANSLATION for an unpaired surrogate under WC_ERR_INVALID_CHARS.
// lpDefaultChar (its first character) replaces the '?' of the table code pages, and
// *lpUsedDefaultChar tells whether a replacement was made; both must be null for UTF-8 and
// the stateful code pages (ERROR_INVALID_PARAMETER otherwise).
PALAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                      LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                      LPBOOL lpUsedDefaultChar);

// Converts cbMultiByte bytes (-1: up to and including the terminating zero) into UTF-16 and
// returns the number of units written, or the size needed when cchWideChar is 0. Invalid
// sequences become the code page's default character (U+FFFD for UTF-8, U+30FB for the
// Japanese code pages, '?' otherwise), or fail with ERROR_NO_UNICODE_TRANSLATION under
// MB_ERR_INVALID_CHARS. Other failures as for WideCharToMultiByte; flags other than
// MB_PRECOMPOSED and MB_ERR_INVALID_CHARS fail with ERROR_INVALID_FLAGS.
PALAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                      LPWSTR lpWideCharStr, int cchWideChar);

}  // extern "C"
