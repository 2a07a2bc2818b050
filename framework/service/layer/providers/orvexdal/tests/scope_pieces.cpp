// What the target and headers scope bits add for a raw request, one piece a line: the request
// read as the host reads it (host/core), then the module's extraction. For the differential
// test against Python's reading of the same bytes (scope_differential_test.py).
//   scope_pieces <request file>   exit 0; 3 when the host refuses the request
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/service/layer/providers/orvexdal/PrivacyScanScope.h"
#include "host/core/records.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        const host::RawRequest request = host::ParseRawRequest(raw);
        std::string pieces;
        PrivacyScope::AppendTarget(request.head.url, pieces);
        PrivacyScope::AppendHeaders(request.head.headers, pieces);
        std::fwrite(pieces.data(), 1, pieces.size(), stdout);
        return 0;
    } catch (const host::RecordError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
}
