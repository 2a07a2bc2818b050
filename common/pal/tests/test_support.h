// Helpers for test programs on both builds.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vxtest {

// Folder of the running test program, with a trailing backslash (Windows spelling; the
// POSIX loader turns it into a path). The module and its companions are built beside it.
std::u16string BinaryFolder();

// A fresh, empty folder for one test (created under the system's temporary folder).
std::string MakeTempFolder(const std::string& tag);

#if !defined(_WIN32)
// The path of a program built beside the running test.
std::string ProgramBeside(const char* name);
// Runs that program with args and waits for it: its exit code; -1 when it could not start or
// did not exit by itself.
int RunBeside(const char* name, std::vector<std::string> args);
#endif

// True when the Windows build runs under Wine (whose API differs from Windows in a few
// documented places); false on Windows itself and on POSIX.
bool RunningUnderWine();

// True for the code pages Wine 8 cannot convert (WideCharToMultiByte fails with 87: 50220,
// 50225, 50227, 50229, 51949, 20936, 52936) when running under Wine; false elsewhere, so
// their rows still prove the POSIX layer and, on Windows, the real API.
bool CodePageMissingUnderWine(unsigned codePage);

// Bytes written as numbers: Bytes({0x1B, 0x24, 0x42}).
std::string Bytes(std::initializer_list<int> bytes);
// "2b7e15..." (either case, no separators) as bytes.
std::vector<unsigned char> FromHex(std::string_view hex);
// Bytes as "AB 31 ..." (upper case, spaced) or "ab31..." (lower case, packed).
enum class HexStyle { kSpacedUpper, kPackedLower };
std::string ToHex(std::string_view bytes, HexStyle style = HexStyle::kSpacedUpper);

}  // namespace vxtest
