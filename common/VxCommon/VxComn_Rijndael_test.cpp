/*
 * Exercises the cipher only through its public calls. It checks known answers from FIPS-197 and SP
 * 800-38A in both directions, piecewise Update and Final against one Convert, PKCS #7 padding and
 * its stripping, cutting and completing the vector, and the error numbers for refused keys, modes,
 * states and buffers. ConvertOnce is the shared path: a fresh object, Initialize, one Convert,
 * then UnInitialize, so most tests compare the outputs of independent objects. Only the
 * state-machine test walks one object through idle, initialised, converting, finished and back to
 * idle.
 */
#include "common/VxCommon/VxComn_Rijndael.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/pal/tests/test_support.h"

using VxCommon::Cryptograph::Rijndael;
using Bytes = std::vector<BYTE>;

namespace {

// Short aliases for the public enum values, so each row of the case tables fits on one line.
constexpr DWORD kEnc = Rijndael::kEncrypt;
constexpr DWORD kDec = Rijndael::kDecrypt;
constexpr DWORD kEcb = Rijndael::kModeEcb;
constexpr DWORD kCbc = Rijndael::kModeCbc;
constexpr DWORD kCfb1 = Rijndael::kModeCfb1;

// The expected bytes are written as text; comparisons go through ToHex so a mismatch is reported
// as two strings.
Bytes Hex(std::string_view _text) { return vxtest::FromHex(_text); }

std::string ToHex(const Bytes& _bytes) {
    return vxtest::ToHex(std::string_view(reinterpret_cast<const char*>(_bytes.data()), _bytes.size()),
                         vxtest::HexStyle::kPackedLower);
}

// ok and error come from Convert when Initialize succeeded and from Initialize when it did not.
// out is trimmed to the bytes written, and is empty when Initialize failed.
struct Result {
    bool ok;
    DWORD error;
    Bytes out;
};

// One Initialize / Convert / UnInitialize on a fresh object, with room for a padding block.
Result ConvertOnce(DWORD _direction, const Bytes& _key, DWORD _mode, const Bytes& _iv, const Bytes& _in) {
    Rijndael cipher;
    // Starts outside the documented error numbers, so a variable that no call touched stands out
    // in failure messages.
    DWORD error = 99;
    // An empty vector is passed as null with length zero, the missing-vector case that Initialize
    // completes with zero bytes.
    if (!cipher.Initialize(_direction, _key.data(), _key.size(), _mode, _iv.empty() ? nullptr : _iv.data(), _iv.size(),
                           &error))
        return {false, error, {}};
    // One block beyond the input leaves room for a partial last block padded out to a whole one;
    // for example, 17 bytes in gives 32 out. The 0xEE fill past the written length is cut off by
    // the resize.
    Bytes out(_in.size() + 16, 0xEE);
    size_t written = 0;
    const bool ok = cipher.Convert(_in.data(), _in.size(), out.data(), out.size(), &written, &error);
    // Trimmed to the count Convert reported even when it fails, so a failed result holds only
    // bytes the cipher says it wrote.
    out.resize(written);
    // Checked here so every test built on ConvertOnce also shows that a used or failed object can
    // be reset.
    EXPECT_TRUE(cipher.UnInitialize(nullptr));
    return {ok, error, out};
}

// Keys and chaining vector of the SP 800-38A examples, reused by the other tests wherever a valid
// key of a given length is needed.
const Bytes kKey128 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kKey192 = Hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const Bytes kKey256 = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = Hex("000102030405060708090a0b0c0d0e0f");

// One known answer: enciphering plain with this key, mode and vector must give cipher, and
// deciphering cipher must give plain.
struct Vector {
    const char* name;
    Bytes key;
    DWORD mode;
    Bytes iv;
    Bytes plain;
    Bytes cipher;
};

// FIPS-197 appendix C (one block, ECB), NIST SP 800-38A F.2 (CBC, four blocks) and F.3
// (CFB-1, sixteen one-bit segments).
const std::vector<Vector>& KnownAnswers() {
    // The same four-block plain text serves all three CBC key lengths; the CFB-1 cases use its
    // first two bytes.
    static const Bytes kSpPlain =
        Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // Built once on first use. The ECB entries pass an empty vector because ECB chains nothing.
    static const std::vector<Vector> kVectors = {
        {"fips197-c1-aes128",
         Hex("000102030405060708090a0b0c0d0e0f"),
         kEcb,
         {},
         Hex("00112233445566778899aabbccddeeff"),
         Hex("69c4e0d86a7b0430d8cdb78070b4c55a")},
        {"fips197-c2-aes192",
         Hex("000102030405060708090a0b0c0d0e0f1011121314151617"),
         kEcb,
         {},
         Hex("00112233445566778899aabbccddeeff"),
         Hex("dda97ca4864cdfe06eaf70a0ec0d7191")},
        {"fips197-c3-aes256",
         Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
         kEcb,
         {},
         Hex("00112233445566778899aabbccddeeff"),
         Hex("8ea2b7ca516745bfeafc49904b496089")},
        {"sp800-38a-cbc-aes128", kKey128, kCbc, kIv, kSpPlain,
         Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
        {"sp800-38a-cbc-aes192", kKey192, kCbc, kIv, kSpPlain,
         Hex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
             "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd")},
        {"sp800-38a-cbc-aes256", kKey256, kCbc, kIv, kSpPlain,
         Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")},
        // Plain text bits 0110101111000001; the publication writes one bit per segment.
        {"sp800-38a-cfb1-aes128", kKey128, kCfb1, kIv, Hex("6bc1"), Hex("68b3")},
        {"sp800-38a-cfb1-aes192", kKey192, kCfb1, kIv, Hex("6bc1"), Hex("9359")},
        {"sp800-38a-cfb1-aes256", kKey256, kCfb1, kIv, Hex("6bc1"), Hex("9029")},
    };
    return kVectors;
}

// Every vector is whole blocks, or a stream in CFB-1, so the expected output is exactly as long as
// the input; an added padding block would fail the comparison.
TEST(Rijndael, KnownAnswersBothDirections) {
    for (const auto& v : KnownAnswers()) {
        const Result enc = ConvertOnce(kEnc, v.key, v.mode, v.iv, v.plain);
        ASSERT_TRUE(enc.ok) << v.name << " error " << enc.error;
        EXPECT_EQ(enc.error, 0u) << v.name;
        EXPECT_EQ(ToHex(enc.out), ToHex(v.cipher)) << v.name << ": no padding block for whole blocks";

        // Deciphers the published cipher text, not enc.out, so each direction is checked against
        // the standard on its own.
        const Result dec = ConvertOnce(kDec, v.key, v.mode, v.iv, v.cipher);
        ASSERT_TRUE(dec.ok) << v.name << " error " << dec.error;
        EXPECT_EQ(ToHex(dec.out), ToHex(v.plain)) << v.name;
    }
}

// Feeding the input in uneven pieces through Update and Final gives what one Convert gives:
// the pending block, the held-back last block and the chaining carry across calls.
TEST(Rijndael, PiecewiseUpdateMatchesOneConvert) {
    // 77 bytes is four whole blocks plus 13, so the block modes must carry a partial block and pad
    // it.
    Bytes plain(77);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 7 + 3);
    // Pieces cross block edges in every way: single bytes, a block less one, exactly one block,
    // one more than a block, and an empty Update. 1+15+16+17+5+0+23 is 77, so the plain text takes
    // exactly one pass through the list.
    const size_t kPieces[] = {1, 15, 16, 17, 5, 0, 23};
    for (DWORD mode : {kEcb, kCbc, kCfb1}) {
        // Reference output from one Convert on a separate object; deciphering it piece by piece
        // must give the plain text back.
        const Bytes expected = ConvertOnce(kEnc, kKey192, mode, kIv, plain).out;
        for (DWORD direction : {kEnc, kDec}) {
            const Bytes& in = direction == kEnc ? plain : expected;
            Rijndael cipher;
            ASSERT_TRUE(cipher.Initialize(direction, kKey192.data(), 24, mode, kIv.data(), 16, nullptr));
            // One spare block, because Final may write a padded block or the held-back last block.
            Bytes out(in.size() + 16);
            size_t offset = 0, total = 0;
            for (size_t i = 0; offset < in.size(); ++i) {
                // Clamped so the last piece never reads past the input. The 80-byte block-mode
                // cipher text wraps the list and ends with pieces of 1 and 2.
                const size_t n = std::min(kPieces[i % std::size(kPieces)], in.size() - offset);
                size_t written = 0;
                DWORD error = 99;
                ASSERT_TRUE(
                    cipher.Update(in.data() + offset, n, out.data() + total, out.size() - total, &written, &error))
                    << "mode " << mode << " piece " << i << " error " << error;
                offset += n;
                total += written;
            }
            size_t written = 0;
            // Final is always called once, with whatever room is left, and whatever it writes
            // counts toward the result.
            ASSERT_TRUE(cipher.Final(out.data() + total, out.size() - total, &written, nullptr));
            out.resize(total + written);
            EXPECT_EQ(ToHex(out), ToHex(direction == kEnc ? expected : plain))
                << "mode " << mode << " direction " << direction;
        }
    }
}

TEST(Rijndael, PartialBlockIsPaddedWithPkcs7AndStrippedAgain) {
    // One full block and one byte, so the padding is fifteen bytes of 0x0F.
    Bytes plain(17);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(0xA0 + i);
    const Result enc = ConvertOnce(kEnc, kKey128, kCbc, kIv, plain);
    ASSERT_TRUE(enc.ok);
    ASSERT_EQ(enc.out.size(), 32u);

    // The second block must be E(K, C1 xor (p17, 0x0F x 15)).
    Bytes last(16, 0x0F);
    last[0] = plain[16];
    for (size_t i = 0; i < 16; ++i) last[i] ^= enc.out[i];
    const Result block = ConvertOnce(kEnc, kKey128, kEcb, {}, last);
    EXPECT_EQ(ToHex(block.out), ToHex(Bytes(enc.out.begin() + 16, enc.out.end())));

    // Round trip: deciphering must strip exactly the fifteen pad bytes.
    const Result dec = ConvertOnce(kDec, kKey128, kCbc, kIv, enc.out);
    ASSERT_TRUE(dec.ok);
    EXPECT_EQ(ToHex(dec.out), ToHex(plain));
}

TEST(Rijndael, DecryptionStripsAnyValidTailAndKeepsOthersWhole) {
    struct Case {
        const char* name;
        Bytes tail;  // the last bytes of a 32-byte plain text
        size_t expected;
    };
    // Each plain text is whole blocks, so enciphering adds nothing and the decipherer judges these
    // tails as padding. A tail of n bytes of value n, for n from 1 to 16, is removed; any other
    // tail is returned whole. A block of 0x10 strips all sixteen bytes, leaving 16 of 32.
    const Case kCases[] = {
        {"ends in 01: shortened by one", {0x01}, 31},  {"ends in 03 03 03", {0x03, 0x03, 0x03}, 29},
        {"a whole block of 10", Bytes(16, 0x10), 16},  {"ends in 02 but the byte before is not 02", {0x07, 0x02}, 32},
        {"ends in 11: more than a block", {0x11}, 32}, {"ends in 00", {0x00}, 32},
    };
    for (const auto& c : kCases) {
        Bytes plain(32, 0x5A);
        std::copy(c.tail.begin(), c.tail.end(), plain.end() - c.tail.size());
        const Result enc = ConvertOnce(kEnc, kKey256, kCbc, kIv, plain);
        ASSERT_EQ(enc.out.size(), 32u) << c.name;
        Rijndael cipher;
        ASSERT_TRUE(cipher.Initialize(kDec, kKey256.data(), 32, kCbc, kIv.data(), 16, nullptr));
        // Room equals the cipher text, and the 0xEE fill lets the loop below tell cleared bytes
        // from untouched ones.
        Bytes out(32, 0xEE);
        size_t written = 0;
        ASSERT_TRUE(cipher.Convert(enc.out.data(), 32, out.data(), 32, &written, nullptr)) << c.name;
        EXPECT_EQ(written, c.expected) << c.name;
        EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + written)),
                  ToHex(Bytes(plain.begin(), plain.begin() + written)))
            << c.name;
        // Bytes past the reported length must read 0, not 0xEE, so the stripped padding is cleared
        // in the caller's buffer. When nothing is stripped, the loop does not run.
        for (size_t i = written; i < 32; ++i) EXPECT_EQ(out[i], 0) << c.name << ": stripped padding is zeroed";
    }
}

TEST(Rijndael, InitialisationVectorIsCutOrCompletedToSixteenBytes) {
    const Bytes plain(32, 0x42);
    // Its first sixteen bytes equal iv16, so the trailing bytes must have no effect on the output.
    const Bytes iv40 = Hex("0102030405060708090a0b0c0d0e0f10ffffffffffffffffffffffffffffffffffffffffffffffff");
    const Bytes iv16 = Hex("0102030405060708090a0b0c0d0e0f10");
    const Bytes iv8 = Hex("0102030405060708");
    const Bytes iv8Completed = Hex("01020304050607080000000000000000");

    EXPECT_EQ(ConvertOnce(kEnc, kKey128, kCbc, iv40, plain).out, ConvertOnce(kEnc, kKey128, kCbc, iv16, plain).out);
    EXPECT_EQ(ConvertOnce(kEnc, kKey128, kCbc, iv8, plain).out,
              ConvertOnce(kEnc, kKey128, kCbc, iv8Completed, plain).out);
    EXPECT_EQ(ConvertOnce(kEnc, kKey128, kCbc, {}, plain).out,
              ConvertOnce(kEnc, kKey128, kCbc, Bytes(16, 0), plain).out);
    // Guards the equalities above against a vector that is ignored altogether: a nonzero 8-byte
    // vector must differ from none.
    EXPECT_NE(ConvertOnce(kEnc, kKey128, kCbc, iv8, plain).out, ConvertOnce(kEnc, kKey128, kCbc, {}, plain).out);
}

TEST(Rijndael, InitializeRefusals) {
    struct Case {
        const char* name;
        const BYTE* key;
        size_t keyLength;
        DWORD mode;
        DWORD error;
    };
    // 40 bytes so every tested length, valid or not, reads inside the buffer.
    const Bytes key(40, 0x11);
    // The last case fixes the order of the checks: the key length is judged before the mode, so 13
    // is reported rather than 87.
    const Case kCases[] = {
        {"null key", nullptr, 16, kCbc, 13},
        {"15-byte key", key.data(), 15, kCbc, 13},
        {"17-byte key", key.data(), 17, kCbc, 13},
        {"33-byte key", key.data(), 33, kCbc, 13},
        {"empty key", key.data(), 0, kCbc, 13},
        {"mode 3", key.data(), 16, 3, 87},
        {"bad key before bad mode", key.data(), 15, 3, 13},
    };
    for (const auto& c : kCases) {
        Rijndael cipher;
        DWORD error = 0;
        EXPECT_FALSE(cipher.Initialize(kEnc, c.key, c.keyLength, c.mode, nullptr, 0, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    Rijndael cipher;
    EXPECT_EQ(cipher.GetKeyLength(), 16u);
    EXPECT_EQ(cipher.GetBlockSize(), 16u);
    // Initialize may be repeated while the object is only initialised; each call replaces the key
    // length, and UnInitialize then reports 0.
    for (size_t length : {16u, 24u, 32u}) {
        DWORD error = 99;
        EXPECT_TRUE(cipher.Initialize(kEnc, key.data(), length, kEcb, nullptr, 0, &error)) << length;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(cipher.GetKeyLength(), length) << "initialising again before converting is allowed";
    }
    EXPECT_TRUE(cipher.UnInitialize(nullptr));
    EXPECT_EQ(cipher.GetKeyLength(), 0u);
}

TEST(Rijndael, StateMachineRefusesOutOfOrderCalls) {
    const Bytes in(16, 1);
    Bytes out(64);
    // Starts nonzero to show that a refused Update still sets the count to 0.
    size_t written = 7;
    DWORD error = 0;
    Rijndael cipher;

    // Idle.
    EXPECT_FALSE(cipher.Update(in.data(), 16, out.data(), 64, &written, &error));
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(cipher.Final(out.data(), 64, &written, &error));
    EXPECT_EQ(error, 1u);
    EXPECT_FALSE(cipher.UnInitialize(&error));
    EXPECT_EQ(error, 1u);

    // Initialised: Final needs an Update first.
    ASSERT_TRUE(cipher.Initialize(kEnc, kKey128.data(), 16, kCbc, nullptr, 0, nullptr));
    EXPECT_FALSE(cipher.Final(out.data(), 64, &written, &error));
    EXPECT_EQ(error, 1u);

    // Converting: no new Initialize.
    ASSERT_TRUE(cipher.Update(in.data(), 0, out.data(), 64, &written, &error));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(cipher.Initialize(kEnc, kKey128.data(), 16, kCbc, nullptr, 0, &error));
    EXPECT_EQ(error, 1u);

    // Finished: neither Update, Final nor Initialize; an empty stream still gets a padding block.
    ASSERT_TRUE(cipher.Final(out.data(), 64, &written, &error));
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 16)),
              ToHex(ConvertOnce(kEnc, kKey128, kEcb, {}, Bytes(16, 0x10)).out));
    EXPECT_FALSE(cipher.Update(in.data(), 16, out.data(), 64, &written, &error));
    EXPECT_EQ(error, 1u);
    EXPECT_FALSE(cipher.Final(out.data(), 64, &written, &error));
    EXPECT_EQ(error, 1u);
    EXPECT_FALSE(cipher.Initialize(kEnc, kKey128.data(), 16, kCbc, nullptr, 0, &error));
    EXPECT_EQ(error, 1u);

    // Back to idle, and usable again: the chaining vector does not carry over.
    ASSERT_TRUE(cipher.UnInitialize(&error));
    ASSERT_TRUE(cipher.Initialize(kEnc, kKey128.data(), 16, kCbc, kIv.data(), 16, nullptr));
    const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_TRUE(cipher.Convert(plain.data(), 16, out.data(), 64, &written, nullptr));
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 16)), "7649abac8119b246cee98e9b12e9197d");
}

TEST(Rijndael, BufferAndDirectionErrors) {
    // 48 bytes so every case reads within the buffer.
    const Bytes in(48, 3);
    Bytes out(64);
    struct Case {
        const char* name;
        DWORD direction;
        DWORD mode;
        const BYTE* input;
        size_t inputLength;
        BYTE* output;
        size_t room;
        DWORD error;
    };
    // Each case fails at a different check. The two 20-byte enciphering cases differ only in room,
    // 16 against 31, and expect different numbers. In CFB-1 the room is measured against the data
    // rather than a block.
    const Case kCases[] = {
        {"null input", kEnc, kCbc, nullptr, 16, out.data(), 64, 13},
        {"null output", kEnc, kCbc, in.data(), 16, nullptr, 64, 13},
        {"zero room", kEnc, kCbc, in.data(), 16, out.data(), 0, 13},
        {"room below a block", kEnc, kCbc, in.data(), 16, out.data(), 15, 8},
        {"room for one of two blocks", kEnc, kEcb, in.data(), 32, out.data(), 16, 8},
        {"room for the blocks but not the padding", kEnc, kCbc, in.data(), 20, out.data(), 16, 13},
        {"padding block short of room", kEnc, kCbc, in.data(), 20, out.data(), 31, 8},
        {"cipher text not whole blocks", kDec, kCbc, in.data(), 20, out.data(), 64, 13},
        {"cipher text shorter than a block", kDec, kEcb, in.data(), 5, out.data(), 64, 13},
        {"stream mode, room below the data", kEnc, kCfb1, in.data(), 20, out.data(), 19, 8},
        {"unknown direction", 2, kCbc, in.data(), 16, out.data(), 64, 50},
    };
    for (const auto& c : kCases) {
        Rijndael cipher;
        // Direction 2 passes Initialize; it is refused only once conversion starts, with 50.
        ASSERT_TRUE(cipher.Initialize(c.direction, kKey128.data(), 16, c.mode, nullptr, 0, nullptr)) << c.name;
        DWORD error = 0;
        size_t written = 99;
        EXPECT_FALSE(cipher.Convert(c.input, c.inputLength, c.output, c.room, &written, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // Even on failure, the count written must not exceed the room given.
        EXPECT_LE(written, c.room) << c.name;
        // A failed object must still accept UnInitialize.
        EXPECT_TRUE(cipher.UnInitialize(&error)) << c.name << ": a failed object can still be reset";
    }
}

TEST(Rijndael, StreamModeNeedsNoPaddingAndDecryptsInPlace) {
    // Lengths around a block edge. In CFB-1 the output length must equal the input length, since
    // no padding is added.
    for (size_t length : {1u, 15u, 16u, 17u, 40u}) {
        Bytes plain(length);
        for (size_t i = 0; i < length; ++i) plain[i] = static_cast<BYTE>(i + 0x30);
        Result enc = ConvertOnce(kEnc, kKey128, kCfb1, kIv, plain);
        ASSERT_TRUE(enc.ok) << length;
        EXPECT_EQ(enc.out.size(), length);

        Rijndael cipher;
        ASSERT_TRUE(cipher.Initialize(kDec, kKey128.data(), 16, kCfb1, kIv.data(), 16, nullptr));
        size_t written = 0;
        // Input and output are the same buffer, the in-place use Convert allows; a single Convert
        // keeps the no-overlap rule for several Updates out of play.
        ASSERT_TRUE(cipher.Convert(enc.out.data(), length, enc.out.data(), length, &written, nullptr)) << length;
        EXPECT_EQ(written, length);
        EXPECT_EQ(enc.out, plain) << length;
    }
}

}  // namespace
