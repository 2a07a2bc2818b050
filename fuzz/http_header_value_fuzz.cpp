// Header lookup over a record whose header lines come from the input (split at line feeds; the
// first line is the name looked up), and GetHeaderValue on every line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"

using namespace SrvFrwk;

namespace {

void CheckValue(const std::string& value) {
    if (value.empty()) return;
    const char first = value.front(), last = value.back();
    if (first == ' ' || first == '\t') std::abort();
    if (last == ' ' || last == '\t' || last == '\r' || last == '\n') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(static_cast<char>(data[i]));
        }
    }
    const std::string name = lines.front();
    lines.erase(lines.begin());

    DataTypes::HttpScanData record;
    record.SetPayload(DataTypes::kPayloadRequestLine, new DataTypes::HttpStrData(name));
    record.SetPayload(DataTypes::kPayloadHeaders, new DataTypes::HttpStrArrayData(lines));
    Provider::HttpDataHandler handler(&record);

    std::string value;
    const HRESULT result = handler.FindHeaderValue(name.c_str(), &value);
    if (result != Result::kSuccess && result != Result::kHeaderNotFound) std::abort();
    if (result == Result::kSuccess) CheckValue(value);
    for (const auto& line : lines) {
        if (handler.GetHeaderValue(line, &value) == Result::kSuccess) CheckValue(value);
    }
    std::string request;
    handler.MakeDummyHttpReqeust(&request);
    // Always a whole, body-less request.
    if (request.rfind("GET ", 0) != 0 || !request.ends_with("\r\n\r\n")) std::abort();
    return 0;
}
