// The platform's own types and calling conventions on either build: on Windows the SDK's
// headers, on POSIX our declarations of the Win32 types (posix/win32_types.h). The helper
// headers beside win32api.h (wide.h, proc.h) need no more than this.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>
#include <sddl.h>
#include <ktmw32.h>
#define PALAPI
// Transaction results the SDK headers of the cross toolchain leave out.
#ifndef ERROR_TRANSACTION_NOT_ACTIVE
#define ERROR_TRANSACTION_NOT_ACTIVE 6701L
#endif
#ifndef ERROR_TRANSACTION_ALREADY_ABORTED
#define ERROR_TRANSACTION_ALREADY_ABORTED 6704L
#endif
#ifndef ERROR_TRANSACTION_ALREADY_COMMITTED
#define ERROR_TRANSACTION_ALREADY_COMMITTED 6705L
#endif
// Win32 maps these names to their A/W forms; the framework uses them as operation names.
#undef SendMessage
#undef StartService
#undef ReportEvent
#undef GetObject
#else
#include "common/pal/posix/win32_types.h"
#endif
