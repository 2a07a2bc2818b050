// vxreg: a command-line editor for the registry the module reads, in the manner of reg.exe.
//
//   vxreg query  <key> [/v <name> | /ve] [/s]
//   vxreg add    <key> [/v <name> | /ve] [/t <type>] [/s <separator>] [/d <data>] [/f]
//   vxreg delete <key> [/v <name> | /ve | /va] [/f]
//   vxreg export <key> <file> [/y]
//   vxreg import <file>
//
// <key> is ROOT\path with ROOT one of HKLM, HKCU, HKCR, HKU, HKCC or their long names. Types:
// REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (items split at /s, default "\0"), REG_DWORD and
// REG_QWORD (decimal or 0x hexadecimal), REG_BINARY (hexadecimal digits), REG_NONE. Export
// writes .reg text ("Windows Registry Editor Version 5.00", UTF-16LE with byte-order mark,
// CRLF); import reads that, UTF-8 and REGEDIT4 files, and checks the whole file before it
// changes anything. Without /f (/y), overwriting or deleting asks for a "yes" on the input.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vxreg {

// Runs one command line (arguments after the program name, UTF-8). Returns the exit code:
// 0 on success, 1 on failure (with a line on err).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in);

}  // namespace vxreg
