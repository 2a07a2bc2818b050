/*
 * AES block encryption and decryption with 16-, 24- or 32-byte keys, run in ECB, CBC or one-bit
 * cipher feedback, behind a streaming interface. Initialize expands the key into m_adwRoundKey and
 * loads the chaining register; Update feeds input through a 16-byte pending buffer and transforms
 * whole blocks, Final pads or strips padding on the last block, and Convert runs both. State moves
 * from idle to initialized, converting and finished; Initialize is refused once converting has
 * begun, so a finished stream needs UnInitialize, which wipes the key material. The S-boxes and
 * round tables are computed from the field arithmetic at compile time.
 */
#include "common/VxCommon/VxComn_Rijndael.h"

#include <array>
#include <cstring>

#include "common/VxCommon/VxComn_ErrorOut.h"

namespace VxCommon::Cryptograph {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables, derived at compile time from the field GF(2^8) mod x^8+x^4+x^3+x+1, so no table can
// carry a typo. Words are big-endian: byte 0 of a column is the top byte.

constexpr uint8_t XTime(uint8_t _a) { return static_cast<uint8_t>((_a << 1) ^ ((_a & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication: for each set bit of _b, add (XOR) the current multiple of _a, then
// double _a with XTime. For example Mul(s, 3) is XTime(s) ^ s.
constexpr uint8_t Mul(uint8_t _a, uint8_t _b) {
    uint8_t product = 0;
    while (_b) {
        if (_b & 1) product ^= _a;
        _a = XTime(_a);
        _b >>= 1;
    }
    return product;
}

// Zero has no inverse; mapping it to 0 is what makes S-box entry 0 equal the affine constant
// alone.
constexpr uint8_t Inverse(uint8_t _a) {
    if (_a == 0) return 0;
    // a^254 = a^-1 in GF(2^8).
    uint8_t result = 1;
    uint8_t power = _a;
    // Square-and-multiply over the bits of 254, lowest bit first.
    for (int e = 254; e; e >>= 1) {
        if (e & 1) result = Mul(result, power);
        power = Mul(power, power);
    }
    return result;
}

// Only called with _n from 1 to 4, so neither shift reaches 8.
constexpr uint8_t RotL8(uint8_t _a, int _n) { return static_cast<uint8_t>((_a << _n) | (_a >> (8 - _n))); }

// te and td each hold four tables, one per byte row, so a round is four lookups and XORs per
// column.
struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inverseSbox{};
    std::array<std::array<uint32_t, 256>, 4> te{};
    std::array<std::array<uint32_t, 256>, 4> td{};
};

// The _n == 0 case avoids a shift by 32, which is undefined for a 32-bit value.
constexpr uint32_t RotR32(uint32_t _w, int _n) { return _n == 0 ? _w : (_w >> _n) | (_w << (32 - _n)); }

constexpr Tables MakeTables() {
    Tables t;
    for (int x = 0; x < 256; ++x) {
        const uint8_t b = Inverse(static_cast<uint8_t>(x));
        const uint8_t s = static_cast<uint8_t>(b ^ RotL8(b, 1) ^ RotL8(b, 2) ^ RotL8(b, 3) ^ RotL8(b, 4) ^ 0x63);
        t.sbox[x] = s;
        // The S-box is a bijection, so each inverse entry is written exactly once.
        t.inverseSbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        // MixColumns column (2,1,1,3) applied to SubBytes' output.
        const uint32_t e = (uint32_t{Mul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | Mul(s, 3);
        const uint8_t i = t.inverseSbox[x];
        // InvMixColumns column (14,9,13,11) applied to InvSubBytes' output.
        const uint32_t d =
            (uint32_t{Mul(i, 14)} << 24) | (uint32_t{Mul(i, 9)} << 16) | (uint32_t{Mul(i, 13)} << 8) | Mul(i, 11);
        for (int r = 0; r < 4; ++r) {
            // Table r is the base word rotated right by r bytes, placing the row-r contribution in
            // its column position.
            t.te[r][x] = RotR32(e, 8 * r);
            t.td[r][x] = RotR32(d, 8 * r);
        }
    }
    return t;
}

// Being constexpr, the tables are computed by the compiler, and the static_asserts below stop the
// build if the derivation is wrong.
constexpr Tables kTables = MakeTables();
constexpr const auto& kSbox = kTables.sbox;
constexpr const auto& kInverseSbox = kTables.inverseSbox;
constexpr const auto& kTe = kTables.te;
constexpr const auto& kTd = kTables.td;

// Spot checks against FIPS-197 figure 7 and figure 14.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInverseSbox[0x63] == 0x00 && kInverseSbox[0xED] == 0x53);

inline uint32_t LoadBE(const BYTE* _p) {
    return (uint32_t{_p[0]} << 24) | (uint32_t{_p[1]} << 16) | (uint32_t{_p[2]} << 8) | _p[3];
}
inline void StoreBE(BYTE* _p, uint32_t _w) {
    _p[0] = static_cast<BYTE>(_w >> 24);
    _p[1] = static_cast<BYTE>(_w >> 16);
    _p[2] = static_cast<BYTE>(_w >> 8);
    _p[3] = static_cast<BYTE>(_w);
}
// Byte n of a big-endian word, n = 0 being the top byte.
inline uint8_t B(uint32_t _w, int _n) { return static_cast<uint8_t>(_w >> (24 - 8 * _n)); }

uint32_t SubWord(uint32_t _w) {
    return (uint32_t{kSbox[B(_w, 0)]} << 24) | (uint32_t{kSbox[B(_w, 1)]} << 16) | (uint32_t{kSbox[B(_w, 2)]} << 8) |
           kSbox[B(_w, 3)];
}

// InvMixColumns of one round-key column: Td of S(x) undoes the S-box inside Td.
uint32_t InvMixColumn(uint32_t _w) {
    return kTd[0][kSbox[B(_w, 0)]] ^ kTd[1][kSbox[B(_w, 1)]] ^ kTd[2][kSbox[B(_w, 2)]] ^ kTd[3][kSbox[B(_w, 3)]];
}



}  // namespace

// The destructor clears key material and buffers even if UnInitialize was never called.
Rijndael::~Rijndael() { Wipe(); }

// SecureZero is used so clearing the key, register and pending data is not dropped as a dead
// store.
void Rijndael::Wipe() {
    SecureZero(m_adwRoundKey, sizeof(m_adwRoundKey));
    SecureZero(m_abyChain, sizeof(m_abyChain));
    SecureZero(m_abyPending, sizeof(m_abyPending));
}

// ---------------------------------------------------------------------------------------------
// Key schedule and block transforms

void Rijndael::ExpandKey(const BYTE* _pbKey, bool _bInverse) {
    // Worked example: a 16-byte key gives nk = 4 and 10 rounds, so total = 44 words; a 32-byte key
    // gives nk = 8, 14 rounds and 60 words.
    const size_t nk = m_nKeyLength / 4;
    const size_t total = 4 * (m_dwRounds + 1);
    uint32_t* w = m_adwRoundKey;
    for (size_t i = 0; i < nk; ++i) w[i] = LoadBE(_pbKey + 4 * i);
    // The round constant is doubled in the field after each use.
    uint8_t rcon = 1;
    for (size_t i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // Every nk-th word: rotate left by one byte, substitute, then add the round constant
            // into the top byte.
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    if (!_bInverse) return;

    // Equivalent inverse cipher: round keys in reverse order, with InvMixColumns applied to
    // every round key but the first and the last.
    for (size_t i = 0, j = total - 4; i < j; i += 4, j -= 4) {
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    }
    // Words 4 through total - 5: the first and last groups are added without a MixColumns step, so
    // they stay unchanged.
    for (size_t i = 4; i < total - 4; ++i) w[i] = InvMixColumn(w[i]);
}

void Rijndael::EncryptBlock(const BYTE* _pbIn, BYTE* _pbOut) const {
    const uint32_t* rk = m_adwRoundKey;
    // Initial AddRoundKey; the loop then runs rounds - 1 full rounds.
    uint32_t s0 = LoadBE(_pbIn) ^ rk[0];
    uint32_t s1 = LoadBE(_pbIn + 4) ^ rk[1];
    uint32_t s2 = LoadBE(_pbIn + 8) ^ rk[2];
    uint32_t s3 = LoadBE(_pbIn + 12) ^ rk[3];
    for (DWORD r = 1; r < m_dwRounds; ++r) {
        rk += 4;
        // ShiftRows is folded into the indexing: row r of output column c comes from input column
        // c + r.
        const uint32_t t0 = kTe[0][B(s0, 0)] ^ kTe[1][B(s1, 1)] ^ kTe[2][B(s2, 2)] ^ kTe[3][B(s3, 3)] ^ rk[0];
        const uint32_t t1 = kTe[0][B(s1, 0)] ^ kTe[1][B(s2, 1)] ^ kTe[2][B(s3, 2)] ^ kTe[3][B(s0, 3)] ^ rk[1];
        const uint32_t t2 = kTe[0][B(s2, 0)] ^ kTe[1][B(s3, 1)] ^ kTe[2][B(s0, 2)] ^ kTe[3][B(s1, 3)] ^ rk[2];
        const uint32_t t3 = kTe[0][B(s3, 0)] ^ kTe[1][B(s0, 1)] ^ kTe[2][B(s1, 2)] ^ kTe[3][B(s2, 3)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no MixColumns, so it uses the bare S-box instead of Te.
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{kSbox[B(a, 0)]} << 24) | (uint32_t{kSbox[B(b, 1)]} << 16) | (uint32_t{kSbox[B(c, 2)]} << 8) |
               kSbox[B(d, 3)];
    };
    StoreBE(_pbOut, last(s0, s1, s2, s3) ^ rk[0]);
    StoreBE(_pbOut + 4, last(s1, s2, s3, s0) ^ rk[1]);
    StoreBE(_pbOut + 8, last(s2, s3, s0, s1) ^ rk[2]);
    StoreBE(_pbOut + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void Rijndael::DecryptBlock(const BYTE* _pbIn, BYTE* _pbOut) const {
    const uint32_t* rk = m_adwRoundKey;
    uint32_t s0 = LoadBE(_pbIn) ^ rk[0];
    uint32_t s1 = LoadBE(_pbIn + 4) ^ rk[1];
    uint32_t s2 = LoadBE(_pbIn + 8) ^ rk[2];
    uint32_t s3 = LoadBE(_pbIn + 12) ^ rk[3];
    for (DWORD r = 1; r < m_dwRounds; ++r) {
        rk += 4;
        // Inverse ShiftRows reads row r from column c - r, and the rows take round keys the
        // inverse key schedule already passed through InvMixColumns.
        const uint32_t t0 = kTd[0][B(s0, 0)] ^ kTd[1][B(s3, 1)] ^ kTd[2][B(s2, 2)] ^ kTd[3][B(s1, 3)] ^ rk[0];
        const uint32_t t1 = kTd[0][B(s1, 0)] ^ kTd[1][B(s0, 1)] ^ kTd[2][B(s3, 2)] ^ kTd[3][B(s2, 3)] ^ rk[1];
        const uint32_t t2 = kTd[0][B(s2, 0)] ^ kTd[1][B(s1, 1)] ^ kTd[2][B(s0, 2)] ^ kTd[3][B(s3, 3)] ^ rk[2];
        const uint32_t t3 = kTd[0][B(s3, 0)] ^ kTd[1][B(s2, 1)] ^ kTd[2][B(s1, 2)] ^ kTd[3][B(s0, 3)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{kInverseSbox[B(a, 0)]} << 24) | (uint32_t{kInverseSbox[B(b, 1)]} << 16) |
               (uint32_t{kInverseSbox[B(c, 2)]} << 8) | kInverseSbox[B(d, 3)];
    };
    StoreBE(_pbOut, last(s0, s3, s2, s1) ^ rk[0]);
    StoreBE(_pbOut + 4, last(s1, s0, s3, s2) ^ rk[1]);
    StoreBE(_pbOut + 8, last(s2, s1, s0, s3) ^ rk[2]);
    StoreBE(_pbOut + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

void Rijndael::TransformBlock(const BYTE* _pbIn, BYTE* _pbOut) {
    // One-bit feedback handles a whole 16-byte segment bit by bit, not as a block.
    if (m_dwMode == kModeCfb1) {
        TransformCfb1(_pbIn, _pbOut, kBlockSize);
        return;
    }
    BYTE block[kBlockSize];
    if (m_dwDirection == kEncrypt) {
        std::memcpy(block, _pbIn, kBlockSize);
        if (m_dwMode == kModeCbc) {
            // The register holds the IV for the first block and the previous cipher block
            // afterwards.
            for (size_t i = 0; i < kBlockSize; ++i) block[i] ^= m_abyChain[i];
        }
        EncryptBlock(block, _pbOut);
        // CBC chains on the cipher text just produced.
        if (m_dwMode == kModeCbc) std::memcpy(m_abyChain, _pbOut, kBlockSize);
    } else {
        BYTE cipher[kBlockSize];
        std::memcpy(cipher, _pbIn, kBlockSize);  // the input may be the output
        DecryptBlock(cipher, block);
        if (m_dwMode == kModeCbc) {
            for (size_t i = 0; i < kBlockSize; ++i) block[i] ^= m_abyChain[i];
            // The next block chains on this cipher block, which had to be copied before the output
            // buffer could overwrite it.
            std::memcpy(m_abyChain, cipher, kBlockSize);
        }
        std::memcpy(_pbOut, block, kBlockSize);
    }
    SecureZero(block, sizeof(block));  // plain text, or the plain text's chained form
}

void Rijndael::TransformCfb1(const BYTE* _pbIn, BYTE* _pbOut, size_t _nBytes) {
    // Each bit: encipher the 128-bit register, take the top bit as key stream, combine it with
    // the data bit, and shift the cipher-text bit into the register from the right.
    BYTE keystream[kBlockSize];
    for (size_t i = 0; i < _nBytes; ++i) {
        const BYTE in = _pbIn[i];
        BYTE out = 0;
        for (int bit = 7; bit >= 0; --bit) {
            // Eight forward encryptions per byte, bits handled from the most significant down.
            EncryptBlock(m_abyChain, keystream);
            const BYTE inBit = (in >> bit) & 1;
            const BYTE outBit = inBit ^ (keystream[0] >> 7);
            // The register always takes the cipher-text bit: the output when encrypting, the input
            // when decrypting, so both sides shift in the same bits.
            const BYTE feedback = (m_dwDirection == kEncrypt) ? outBit : inBit;
            // Shifts the 128-bit register left by one bit, carrying each byte's top bit in from
            // the byte to its right.
            for (size_t k = 0; k + 1 < kBlockSize; ++k)
                m_abyChain[k] = static_cast<BYTE>((m_abyChain[k] << 1) | (m_abyChain[k + 1] >> 7));
            m_abyChain[kBlockSize - 1] = static_cast<BYTE>((m_abyChain[kBlockSize - 1] << 1) | feedback);
            out = static_cast<BYTE>(out | (outBit << bit));
        }
        _pbOut[i] = out;
    }
    SecureZero(keystream, sizeof(keystream));
}

// ---------------------------------------------------------------------------------------------
// Streaming interface

bool Rijndael::Initialize(const DWORD& _dwDirection, const BYTE* _pbKey, const size_t& _nKeyLength,
                          const DWORD& _dwMode, const BYTE* _pbInitVector, const size_t& _nInitVectorLength,
                          DWORD* _pdwError) {
    // Initialize is allowed only while idle or initialized; a stream that has started or finished
    // must be UnInitialized first.
    if (m_dwState == kConverting || m_dwState == kFinished) return Fail(_pdwError, ERROR_INVALID_FUNCTION);
    DWORD rounds = 0;
    // A null key counts as length 0 and is refused with ERROR_INVALID_DATA, as is any length other
    // than 16, 24 or 32.
    switch (_pbKey ? _nKeyLength : 0) {
        case 16: rounds = 10; break;
        case 24: rounds = 12; break;
        case 32: rounds = 14; break;
        default: return Fail(_pdwError, ERROR_INVALID_DATA);
    }
    if (_dwMode != kModeEcb && _dwMode != kModeCbc && _dwMode != kModeCfb1) {
        return Fail(_pdwError, ERROR_INVALID_PARAMETER);
    }

    m_dwDirection = _dwDirection;
    m_dwMode = _dwMode;
    m_dwRounds = rounds;
    m_nKeyLength = _nKeyLength;
    // Cipher feedback runs the forward cipher in both directions.
    ExpandKey(_pbKey, _dwDirection == kDecrypt && _dwMode != kModeCfb1);

    SecureZero(m_abyPending, sizeof(m_abyPending));
    m_nPending = 0;
    m_nPadLength = 0;
    SecureZero(m_abyChain, sizeof(m_abyChain));
    // A shorter IV leaves the rest of the register zero, a longer one is cut to 16 bytes, and none
    // leaves it all zero.
    if (_pbInitVector && _nInitVectorLength > 0) {
        std::memcpy(m_abyChain, _pbInitVector, _nInitVectorLength < kBlockSize ? _nInitVectorLength : kBlockSize);
    }
    m_dwState = kInitialized;
    return Succeed(_pdwError);
}

bool Rijndael::Update(const BYTE* _pbInput, const size_t& _nInput, BYTE* _pbOutput, const size_t& _nOutputRoom,
                      size_t* _pnWritten, DWORD* _pdwError) {
    // The count is updated after each block, so on failure it tells how much output was already
    // written.
    if (_pnWritten) *_pnWritten = 0;
    if (m_dwState == kIdle || m_dwState == kFinished) return Fail(_pdwError, ERROR_INVALID_FUNCTION);
    if (!_pbInput || !_pbOutput || _nOutputRoom == 0) return Fail(_pdwError, ERROR_INVALID_DATA);
    if (m_dwDirection != kEncrypt && m_dwDirection != kDecrypt) return Fail(_pdwError, ERROR_NOT_SUPPORTED);
    m_dwState = kConverting;

    // A deciphered block-mode stream keeps its last block back for Final, which alone can
    // tell whether that block ends in padding.
    const bool holdLast = m_dwDirection == kDecrypt && IsBlockMode();
    size_t consumed = 0;
    size_t written = 0;
    // Transforms the full pending buffer, or reports there is no room for another block.
    auto emitPending = [&]() {
        if (_nOutputRoom - written < kBlockSize) return false;
        TransformBlock(m_abyPending, _pbOutput + written);
        written += kBlockSize;
        m_nPending = 0;
        if (_pnWritten) *_pnWritten = written;
        return true;
    };
    while (consumed < _nInput) {
        // A block held back by an earlier call goes out once more input shows it is not the last;
        // too little output room is reported as ERROR_NOT_ENOUGH_MEMORY.
        if (m_nPending == kBlockSize && !emitPending()) return Fail(_pdwError, ERROR_NOT_ENOUGH_MEMORY);
        // Whole blocks go straight from input to output, except a held-back last one.
        const size_t remaining = _nInput - consumed;
        // Example, CBC decrypt of 32 bytes: the first block goes straight through, the second is
        // copied to pending and held, so Update writes 16 bytes.
        if (m_nPending == 0 && remaining >= kBlockSize && !(holdLast && remaining == kBlockSize)) {
            if (_nOutputRoom - written < kBlockSize) return Fail(_pdwError, ERROR_NOT_ENOUGH_MEMORY);
            TransformBlock(_pbInput + consumed, _pbOutput + written);
            consumed += kBlockSize;
            written += kBlockSize;
            if (_pnWritten) *_pnWritten = written;
            continue;
        }
        size_t take = kBlockSize - m_nPending;
        if (take > _nInput - consumed) take = _nInput - consumed;
        std::memcpy(m_abyPending + m_nPending, _pbInput + consumed, take);
        m_nPending += take;
        consumed += take;
        if (m_nPending < kBlockSize) break;
        // Held back for Final even though the buffer is full.
        if (holdLast && consumed == _nInput) break;
        if (!emitPending()) return Fail(_pdwError, ERROR_NOT_ENOUGH_MEMORY);
    }
    return Succeed(_pdwError);
}

bool Rijndael::Final(BYTE* _pbOutput, const size_t& _nOutputRoom, size_t* _pnWritten, DWORD* _pdwError) {
    if (_pnWritten) *_pnWritten = 0;
    if (m_dwState != kConverting) return Fail(_pdwError, ERROR_INVALID_FUNCTION);
    if (!_pbOutput || _nOutputRoom == 0) return Fail(_pdwError, ERROR_INVALID_DATA);
    if (m_dwDirection != kEncrypt && m_dwDirection != kDecrypt) return Fail(_pdwError, ERROR_NOT_SUPPORTED);

    size_t written = 0;
    if (!IsBlockMode()) {
        // A stream mode: the last, partial segment goes out as it is.
        if (_nOutputRoom < m_nPending) return Fail(_pdwError, ERROR_NOT_ENOUGH_MEMORY);
        TransformCfb1(m_abyPending, _pbOutput, m_nPending);
        written = m_nPending;
    } else {
        if (_nOutputRoom < kBlockSize) return Fail(_pdwError, ERROR_NOT_ENOUGH_MEMORY);
        if (m_dwDirection == kEncrypt) {
            // Pads with the pad length itself: 5 pending bytes get 11 bytes of value 11, and with
            // none pending a whole block of sixteen 16s is added, so decryption always finds
            // padding.
            const BYTE pad = static_cast<BYTE>(kBlockSize - m_nPending);
            std::memset(m_abyPending + m_nPending, pad, pad);
            TransformBlock(m_abyPending, _pbOutput);
            written = kBlockSize;
        } else {
            // Cipher text that is not a whole number of blocks cannot be deciphered; going on
            // would decipher stale bytes from the previous block.
            if (m_nPending != kBlockSize) return Fail(_pdwError, ERROR_INVALID_DATA);
            TransformBlock(m_abyPending, _pbOutput);
            const BYTE n = _pbOutput[kBlockSize - 1];
            m_nPadLength = 0;
            // Padding counts only if the last byte is 1 to 16 and the last n bytes all equal n;
            // otherwise m_nPadLength stays 0 and the whole block is written.
            if (n >= 1 && n <= kBlockSize) {
                bool valid = true;
                for (size_t i = kBlockSize - n; i < kBlockSize; ++i) valid = valid && _pbOutput[i] == n;
                if (valid) m_nPadLength = n;
            }
            // Clears the stripped padding bytes in the output, which fall outside the written
            // count.
            std::memset(_pbOutput + kBlockSize - m_nPadLength, 0, m_nPadLength);
            written = kBlockSize - m_nPadLength;
        }
    }
    m_nPending = 0;
    SecureZero(m_abyPending, sizeof(m_abyPending));
    // From here Update and Final are refused, and Initialize is too, until UnInitialize.
    m_dwState = kFinished;
    if (_pnWritten) *_pnWritten = written;
    return Succeed(_pdwError);
}

bool Rijndael::Convert(const BYTE* _pbInput, const size_t& _nInput, BYTE* _pbOutput, const size_t& _nOutputRoom,
                       size_t* _pnWritten, DWORD* _pdwError) {
    if (_pnWritten) *_pnWritten = 0;
    size_t updated = 0;
    if (!Update(_pbInput, _nInput, _pbOutput, _nOutputRoom, &updated, _pdwError)) {
        if (_pnWritten) *_pnWritten = updated;
        return false;
    }
    size_t finished = 0;
    // Example: CBC encrypt of 20 bytes writes 16 in Update, so Final pads the 4 pending bytes; CBC
    // decrypt of 32 bytes writes 16, so Final deciphers the held block.
    if (_nInput > updated) {
        const bool ok = Final(_pbOutput + updated, _nOutputRoom - updated, &finished, _pdwError);
        if (_pnWritten) *_pnWritten = updated + finished;
        return ok;
    }
    if (_pnWritten) *_pnWritten = updated;
    return Succeed(_pdwError);
}

bool Rijndael::UnInitialize(DWORD* _pdwError) {
    // Already idle is an error, so UnInitialize cannot be called twice in a row.
    if (m_dwState == kIdle) return Fail(_pdwError, ERROR_INVALID_FUNCTION);
    Wipe();
    m_dwDirection = kEncrypt;
    m_dwRounds = 0;
    m_nKeyLength = 0;
    m_nPending = 0;
    m_nPadLength = 0;
    // Restores the defaults the next Initialize replaces: encrypt direction and CBC mode, with no
    // rounds or key length.
    m_dwMode = kModeCbc;
    m_dwState = kIdle;
    return Succeed(_pdwError);
}

}  // namespace VxCommon::Cryptograph
