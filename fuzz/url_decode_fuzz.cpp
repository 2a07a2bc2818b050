// UrlDecode, UrlDecodeBuffer and FormDecode on any bytes, against a plain reference decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Reference(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && Hex(in[i + 1]) >= 0 && Hex(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string decoded = input;
    SrvFrwk::Provider::UrlDecode(decoded);
    if (decoded != Reference(input)) std::abort();

    // The buffer form reads up to the first zero byte and writes exactly its length plus one.
    const std::string text(input.c_str());
    std::vector<char> buffer(text.size() + 1);
    const int32_t length = SrvFrwk::Provider::UrlDecodeBuffer(text.c_str(), buffer.data());
    const std::string expected = Reference(text);
    if (length != static_cast<int32_t>(expected.size())) std::abort();
    if (std::memcmp(buffer.data(), expected.data(), expected.size()) != 0 || buffer[length] != '\0') std::abort();

    // A form: every "+" a space, then the same decoding; in place, all of the bytes.
    std::string plusAsSpace = input;
    for (char& c : plusAsSpace)
        if (c == '+') c = ' ';
    std::vector<uint8_t> form(data, data + size);
    form.resize(SrvFrwk::Provider::FormDecode(form.data(), form.size()));
    const std::string formExpected = Reference(plusAsSpace);
    if (form.size() != formExpected.size() ||
        (!form.empty() && std::memcmp(form.data(), formExpected.data(), form.size()) != 0))
        std::abort();
    // The same into another buffer.
    std::vector<uint8_t> into(size);
    into.resize(SrvFrwk::Provider::FormDecode(data, size, into.data()));
    if (into != form) std::abort();
    return 0;
}
