// Symbol visibility. Everything is hidden unless marked: the module exports its four entry
// points, each companion library its own, and the POSIX platform layer the Win32 subset.
#pragma once

#if defined(_WIN32)
#define VX_EXPORT __declspec(dllexport)
#else
#define VX_EXPORT __attribute__((visibility("default")))
#endif
