// Helpers for test programs on both builds.
#pragma once

#include <string>

namespace vxtest {

// Folder of the running test program, with a trailing backslash (Windows spelling; the
// POSIX loader turns it into a path). The module and its companions are built beside it.
std::u16string BinaryFolder();

// A fresh, empty folder for one test (created under the system's temporary folder).
std::string MakeTempFolder(const std::string& tag);

}  // namespace vxtest
