// The Win32 base types only (DWORD, ULONG, UINT, GUID ...), for headers that share plain
// constants and records and must not bring the API's macros into files that also use the host
// system's own headers (on POSIX the socket constants have their Windows values).
#pragma once

#if defined(_WIN32)
#include "common/pal/win32api.h"
#else
#include "common/pal/posix/win32_types.h"
#endif
