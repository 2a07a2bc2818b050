// Gives the shared library its DllMain on POSIX (on Windows the loader calls it).
#include "common/pal/dll_entry.h"
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"

PAL_DLL_ENTRY_POINT(DllMain)
