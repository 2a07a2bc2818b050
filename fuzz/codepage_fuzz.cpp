// Code-page conversions on arbitrary input, both ways, and the character-set expansion on
// arbitrary text. The first byte picks the code page, the second the direction and flags;
// the rest is the text (bytes, or UTF-16 units in pairs of bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pal/win32api.h"
#include "framework/service/layer/providers/orvexdal/CharSetConverter.h"

namespace {

// The first input byte modulo the 24 entries picks the code page, so byte 25 gives index 1, which
// is 1252; index 0 is CP_ACP.
constexpr UINT kCodePages[] = {CP_ACP, 1252,  20127, 65001, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598,
                               28599,  28605, 932,   20932, 51949, 10002, 20936, 50220, 50225, 50227, 50229, 52936};
// In case 3, each of these 14 values is passed in turn to ConvertToMB, on the same converter and
// the same output string.
constexpr DWORD kBits[] = {0x00000002, 0x00000008, 0x00000010, 0x00000100, 0x00020000, 0x00040000, 0x00080000,
                           0x00100000, 0x00200000, 0x00400000, 0x00800000, 0x01000000, 0x04000000, 0x08000000};

// Aborting turns a broken expectation into a crash that the fuzzer records.
void Check(bool condition) {
    if (!condition) std::abort();
}

// The first call, with no buffer, asks for the needed size. The second call must fill exactly that
// many bytes. A third call with one byte less must fail with ERROR_INSUFFICIENT_BUFFER.
void WideToMulti(UINT cp, DWORD flags, const std::u16string& text) {
    const int size =
        WideCharToMultiByte(cp, flags, pal::W(text), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // A size of zero or less means the conversion was refused, so there is nothing to compare.
    if (size <= 0) return;
    std::vector<char> out(static_cast<size_t>(size));
    Check(WideCharToMultiByte(cp, flags, pal::W(text), static_cast<int>(text.size()), out.data(), size, nullptr,
                              nullptr) == size);
    // The size 1 case is skipped because a buffer size of 0 would turn the call back into a size
    // query instead of a short buffer.
    if (size > 1) {
        Check(WideCharToMultiByte(cp, flags, pal::W(text), static_cast<int>(text.size()), out.data(), size - 1, nullptr,
                                  nullptr) == 0);
        Check(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
}

// This asks for the size, then requires the real conversion to write exactly that many UTF-16
// units.
void MultiToWide(UINT cp, DWORD flags, const std::string& bytes) {
    const int size = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) return;
    std::vector<WCHAR> out(static_cast<size_t>(size));
    Check(MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), size) == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const UINT cp = kCodePages[data[0] % std::size(kCodePages)];
    const uint8_t mode = data[1];
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    // Bytes pair up low byte first, so 0x41 0x00 becomes u'A'; an odd last byte is dropped.
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(
            static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    // In case 2, bit 0x80 adds WC_ERR_INVALID_CHARS and bit 0x40 adds WC_NO_BEST_FIT_CHARS, so
    // mode 0xC2 sets both.
    switch (mode % 4) {
        case 0: MultiToWide(cp, 0, bytes); break;
        case 1: MultiToWide(cp, MB_ERR_INVALID_CHARS, bytes); break;
        case 2:
            WideToMulti(cp, ((mode & 0x80) ? WC_ERR_INVALID_CHARS : 0) | ((mode & 0x40) ? WC_NO_BEST_FIT_CHARS : 0),
                        text);
            break;
        // This case ignores the chosen code page.
        case 3: {
            CCharSetConverter converter(text);
            std::string out;
            for (DWORD bit : kBits) converter.ConvertToMB(bit, out);
            break;
        }
    }
    return 0;
}
