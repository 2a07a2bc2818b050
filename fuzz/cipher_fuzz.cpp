// Fuzzes the key setting's text parser and the cipher's streaming with arbitrary input.
//   byte 0 even: the rest is a key setting text; an accepted text must survive a round trip.
//   byte 0 odd:  bits pick mode and key length, bytes 1-2 the piece size; the rest is run
//                through Update/Final in pieces as cipher text, and as plain text that must
//                decipher back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/VxCommon/VxComn_Rijndael.h"
#include "framework/Common/Frwk_CipherKeys.h"

using Frwk::Cryptograph::CipherKeys;
using VxCommon::Cryptograph::Rijndael;

namespace {

void Check(bool _condition) {
    if (!_condition) __builtin_trap();
}

// Runs the input through the cipher in pieces of _piece bytes; false when the cipher refuses.
bool Run(Rijndael& _cipher, const uint8_t* _in, size_t _n, size_t _piece, std::vector<uint8_t>& _out) {
    _out.assign(_n + 16, 0);
    size_t offset = 0, total = 0;
    while (offset < _n) {
        const size_t take = _n - offset < _piece ? _n - offset : _piece;
        size_t written = 0;
        if (!_cipher.Update(_in + offset, take, _out.data() + total, _out.size() - total, &written, nullptr))
            return false;
        Check(written <= _out.size() - total);
        offset += take;
        total += written;
    }
    size_t written = 0;
    const bool ok = total < _out.size() && _cipher.Final(_out.data() + total, _out.size() - total, &written, nullptr);
    _out.resize(total + (ok ? written : 0));
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        CipherKeys keys, again;
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        if (keys.FromText(text, nullptr)) {
            Check(again.FromText(keys.ToText(), nullptr));
            Check(again == keys);
        }
        return 0;
    }
    if (size < 3) return 0;
    const DWORD mode = (data[0] >> 1) % 3;
    const size_t keyLength = 16 + 8 * ((data[0] >> 3) % 3);
    const size_t piece = 1 + (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % 300;
    const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const uint8_t* body = data + 3;
    const size_t n = size - 3;
    if (n == 0) return 0;

    Rijndael cipher;
    std::vector<uint8_t> plain, cipherText, back;
    Check(cipher.Initialize(Rijndael::kDecrypt, key, keyLength, mode, data, 16 < size ? 16 : size, nullptr));
    const bool decrypted = Run(cipher, body, n, piece, plain);
    // Only cipher text that is not a whole number of blocks may be refused.
    Check(decrypted || (mode != Rijndael::kModeCfb1 && n % 16 != 0));
    cipher.UnInitialize(nullptr);

    Check(cipher.Initialize(Rijndael::kEncrypt, key, keyLength, mode, data, 16 < size ? 16 : size, nullptr));
    Check(Run(cipher, body, n, piece, cipherText));
    cipher.UnInitialize(nullptr);
    Check(mode == Rijndael::kModeCfb1 ? cipherText.size() == n : cipherText.size() == (n / 16 + 1) * 16);
    Check(cipher.Initialize(Rijndael::kDecrypt, key, keyLength, mode, data, 16 < size ? 16 : size, nullptr));
    Check(Run(cipher, cipherText.data(), cipherText.size(), piece, back));
    Check(back == std::vector<uint8_t>(body, body + n));
    return 0;
}
