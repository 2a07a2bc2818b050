// Must compile with VX_MISMATCH=0 and must not compile with VX_MISMATCH=1..3: a literal
// format is checked against its arguments when the call is compiled.
#include "common/VxCommon/VxComn_String.h"

void Probe() {
    std::u16string out;
#if VX_MISMATCH == 0
    VxCommon::String::Format(out, u"%s %d [0x%08x]", u"text", 1, 2u);
#elif VX_MISMATCH == 1
    VxCommon::String::Format(out, u"%d", u"a string for a number");
#elif VX_MISMATCH == 2
    VxCommon::String::Format(out, u"%s", 42);
#elif VX_MISMATCH == 3
    VxCommon::String::Format(out, u"%d %d", 1);
#endif
}
