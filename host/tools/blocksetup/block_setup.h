// blocksetup: writes the settings behind the block page redirect and the exempt sites, the way
// other components of an installation would.
//
//   blocksetup [--block-page <url>] [--locale <locale>] [--installed-folder <folder>]
//              [--max-header-size <bytes>] [--exempt <pattern>]... [--no-exempt]
//              [--profile <name>[:<id>[:<policy>]]]...
//
//   --block-page        the privacy-data block page (URL kind 7), enciphered with key type 6
//                       under the value name; needs the cipher key setting (keysetup)
//   --locale            "Locale" of the product key (fills "Locale=" in the block page URL)
//   --installed-folder  "InstalledFolder" of the product key (where Lomatrix.dll lies)
//   --max-header-size   "MaxRedirectHeaderSize" (decimal or 0x hexadecimal, 32-bit)
//   --exempt            URL patterns exempt from privacy data control, served by Lomatrix;
//                       given patterns replace the stored list, --no-exempt empties it
//   --profile           a profile of the web access control list (Lomatrix table 2)
//
// Only the settings named are written; nothing is read back or printed. Values holding a line
// break are refused.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace blocksetup {

// Runs one command line (arguments after the program name, UTF-8). Returns the exit code:
// 0 every setting was written; 1 bad usage (nothing written); 2 a write failed (with a line on
// err; settings before it stay written).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace blocksetup
