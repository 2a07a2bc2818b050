// The Win32 subset the product calls. Product code includes this header and nothing else
// of the platform: on Windows it is the real API, on POSIX our own implementation in posix/.
#pragma once

#include "common/pal/win32_base.h"

#if !defined(_WIN32)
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
