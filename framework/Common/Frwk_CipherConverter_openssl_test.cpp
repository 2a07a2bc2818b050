// Differential tests: our cipher and converter against OpenSSL's libcrypto, for random keys,
// vectors and lengths.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/VxCommon/VxComn_Rijndael.h"
#include "framework/Common/Frwk_CipherConverter.h"

using Frwk::Cryptograph::CipherConverter;
using VxCommon::ByteArray;
using VxCommon::Cryptograph::Rijndael;
using Bytes = std::vector<BYTE>;

namespace {

// Maps a mode and key length onto the matching OpenSSL AES cipher. Any mode other than ECB or CBC
// is taken as CFB1, and any key length other than 16 or 24 as a 256-bit key.
const EVP_CIPHER* OpenSslCipher(DWORD _mode, size_t _keyLength) {
    switch (_mode) {
        case Rijndael::kModeEcb:
            return _keyLength == 16 ? EVP_aes_128_ecb() : _keyLength == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
        case Rijndael::kModeCbc:
            return _keyLength == 16 ? EVP_aes_128_cbc() : _keyLength == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
        default:
            return _keyLength == 16 ? EVP_aes_128_cfb1() : _keyLength == 24 ? EVP_aes_192_cfb1() : EVP_aes_256_cfb1();
    }
}

// OpenSSL's answer, or false when it refuses (a bad padding tail when padding is on).
bool OpenSsl(bool _encrypt, DWORD _mode, const Bytes& _key, const Bytes& _iv, bool _padding, const Bytes& _in,
             Bytes& _out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Room for the input plus two blocks, since padding adds at most one 16-byte block; the size
    // is trimmed afterwards to what was actually written.
    _out.assign(_in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    // The && chain stops at the first OpenSSL call that does not return 1, and Final writes after
    // the n1 bytes from Update. An empty vector is passed as null, which is how the ECB cases are
    // run.
    bool ok = EVP_CipherInit_ex(ctx, OpenSslCipher(_mode, _key.size()), nullptr, _key.data(),
                                _iv.empty() ? nullptr : _iv.data(), _encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, _padding ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, _out.data(), &n1, _in.data(), static_cast<int>(_in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, _out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On a refusal the output is emptied, so no caller compares against partial output.
    _out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

// What the stored format promises, in OpenSSL's terms.
Bytes ExpectedEncryption(DWORD _mode, const Bytes& _key, const Bytes& _iv, const Bytes& _plain) {
    Bytes out;
    // Mirrors the stored format: CFB1 never pads, and a length that is already whole blocks gets
    // no extra padding block. For example, 32 bytes stay 32 while 33 become 48.
    const bool pad = _mode != Rijndael::kModeCfb1 && _plain.size() % 16 != 0;  // no block of padding alone
    EXPECT_TRUE(OpenSsl(true, _mode, _key, _iv, pad, _plain, out));
    return out;
}
Bytes ExpectedDecryption(DWORD _mode, const Bytes& _key, const Bytes& _iv, const Bytes& _cipher) {
    Bytes out;
    // A valid PKCS #7 tail is stripped, anything else comes back whole.
    if (_mode != Rijndael::kModeCfb1 && OpenSsl(false, _mode, _key, _iv, true, _cipher, out)) return out;
    EXPECT_TRUE(OpenSsl(false, _mode, _key, _iv, false, _cipher, out));
    return out;
}

Bytes Random(std::mt19937& _rng, size_t _n) {
    Bytes b(_n);
    // Only the low byte of each generator output is kept.
    for (auto& x : b) x = static_cast<BYTE>(_rng());
    return b;
}

// Drives the Rijndael cipher directly, so no 16-byte key check applies, with one spare block of
// output room for padding.
Bytes Ours(bool _encrypt, DWORD _mode, const Bytes& _key, const Bytes& _iv, const Bytes& _in) {
    Rijndael cipher;
    EXPECT_TRUE(cipher.Initialize(_encrypt ? Rijndael::kEncrypt : Rijndael::kDecrypt, _key.data(), _key.size(), _mode,
                                  _iv.data(), _iv.size(), nullptr));
    Bytes out(_in.size() + 16);
    size_t written = 0;
    DWORD error = 0;
    EXPECT_TRUE(cipher.Convert(_in.data(), _in.size(), out.data(), out.size(), &written, &error)) << error;
    out.resize(written);
    return out;
}

// The converter (16-byte keys), every length from 1 to 300, both directions, and plain texts
// that end in something that looks like padding.
TEST(CipherDifferential, ConverterMatchesOpenSsl) {
    // A fixed seed makes a failing mode and length reproduce on every run.
    std::mt19937 rng(20240611);
    for (DWORD mode : {Rijndael::kModeEcb, Rijndael::kModeCbc, Rijndael::kModeCfb1}) {
        for (size_t length = 1; length <= 300; ++length) {
            const Bytes key = Random(rng, 16);
            const Bytes iv = mode == Rijndael::kModeEcb ? Bytes() : Random(rng, 16);
            Bytes plain = Random(rng, length);
            // For 48, 96, ... 288 bytes the plain text is made to end in n bytes of value n, which
            // deciphering takes for padding and strips.
            if (length % 16 == 0 && length % 3 == 0) {
                const BYTE n = static_cast<BYTE>(1 + rng() % 16);
                for (size_t i = length - n; i < length; ++i) plain[i] = n;  // a valid tail
            }
            CipherConverter converter;
            ASSERT_TRUE(
                converter.Initialize(key.data(), 16, 0, mode, iv.empty() ? nullptr : iv.data(), iv.size(), nullptr));
            ByteArray cipher, back;
            DWORD error = 0;
            // 0 and 1 are the encrypt and decrypt direction values, and the cipher type 0 passed
            // to Initialize is Rijndael.
            ASSERT_TRUE(converter.ConvertData(0, cipher, plain.data(), length, &error)) << length << " " << error;
            const Bytes expected = ExpectedEncryption(mode, key, iv, plain);
            ASSERT_EQ(Bytes(cipher.GetData(), cipher.GetData() + cipher.GetLength()), expected)
                << "mode " << mode << " length " << length;

            ASSERT_TRUE(converter.ConvertData(1, back, cipher.GetData(), cipher.GetLength(), &error))
                << "mode " << mode << " length " << length << " " << error;
            // Compared with OpenSSL's decryption of the cipher text rather than with plain,
            // because a plain text ending in a valid tail comes back shortened.
            ASSERT_EQ(Bytes(back.GetData(), back.GetData() + back.GetLength()),
                      ExpectedDecryption(mode, key, iv, expected))
                << "mode " << mode << " length " << length;

            // Random cipher text, as a damaged registry value would give.
            if (mode != Rijndael::kModeCfb1 && length % 16 == 0) {
                const Bytes junk = Random(rng, length);
                ByteArray junkPlain;
                if (converter.ConvertData(1, junkPlain, junk.data(), length, &error)) {
                    EXPECT_EQ(Bytes(junkPlain.GetData(), junkPlain.GetData() + junkPlain.GetLength()),
                              ExpectedDecryption(mode, key, iv, junk));
                } else {
                    EXPECT_EQ(error, 160u) << "only an empty result may fail";
                }
            }
        }
    }
}

// The cipher itself with the longer keys the converter does not offer.
TEST(CipherDifferential, LongerKeysMatchOpenSsl) {
    std::mt19937 rng(7);
    // Keys of 24 and 32 bytes run through Rijndael directly, because the converter's Initialize
    // refuses any key that is not 16 bytes.
    for (size_t keyLength : {24u, 32u}) {
        for (DWORD mode : {Rijndael::kModeEcb, Rijndael::kModeCbc, Rijndael::kModeCfb1}) {
            for (size_t length : {1u, 15u, 16u, 17u, 64u, 100u, 255u}) {
                const Bytes key = Random(rng, keyLength);
                const Bytes iv = Random(rng, 16);
                const Bytes plain = Random(rng, length);
                // The ECB reference gets no vector, while Ours is given one in every mode.
                const Bytes expected = ExpectedEncryption(mode, key, mode == Rijndael::kModeEcb ? Bytes() : iv, plain);
                const Bytes cipher = Ours(true, mode, key, iv, plain);
                EXPECT_EQ(cipher, expected) << keyLength << " " << mode << " " << length;
                EXPECT_EQ(Ours(false, mode, key, iv, cipher),
                          ExpectedDecryption(mode, key, mode == Rijndael::kModeEcb ? Bytes() : iv, expected))
                    << keyLength << " " << mode << " " << length;
            }
        }
    }
}

}  // namespace
