// The Win32 subset the product calls. Product code includes this header and nothing else
// of the platform: on Windows it is the real API, on POSIX our own implementation in posix/.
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
#include "common/pal/posix/win32_core.h"
#include "common/pal/posix/win32_codepage.h"
#include "common/pal/posix/win32_security.h"
#include "common/pal/posix/win32_registry.h"
#include "common/pal/posix/win32_profile.h"
#include "common/pal/posix/win32_socket.h"
#include "common/pal/posix/win32_system.h"
#endif

#include "common/pal/wide.h"
#include "common/pal/proc.h"
