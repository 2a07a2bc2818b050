// The block cipher behind the cipher converter: AES (FIPS-197) with 128-, 192- and 256-bit
// keys, driven through a streaming interface that buffers partial blocks, chains them and pads
// the last one.
//
// Every operation returns bool and, when given an error out-variable, writes 0 there on success
// and a Win32 error number on failure: 1 wrong state, 8 output room smaller than a block,
// 13 bad key length / null input or output / zero room / ciphertext not a whole number of
// blocks, 50 a direction or mode the conversion cannot handle, 87 bad mode. After a failure the
// object is only good for UnInitialize.
//
// Threads: an instance belongs to one thread at a time. The tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pal/win32api.h"

namespace VxCommon::Cryptograph {

class SymmetricCipherBase {
public:
    enum : DWORD { kEncrypt = 0, kDecrypt = 1 };
    enum : DWORD {
        kModeEcb = 0,
        kModeCbc = 1,
        kModeCfb1 = 2,  // one-bit cipher feedback: a stream mode, no padding
    };

    virtual ~SymmetricCipherBase() = default;

    // Sets direction, key, mode and initialisation vector and readies a conversion. Refused
    // (1) while converting or finished. The key must be 16, 24 or 32 bytes (13); the mode 0, 1
    // or 2 (87). Only the first 16 bytes of the vector are used; a shorter or missing one is
    // completed with zero bytes.
    virtual bool Initialize(const DWORD& _dwDirection, const BYTE* _pbKey, const size_t& _nKeyLength,
                            const DWORD& _dwMode, const BYTE* _pbInitVector, const size_t& _nInitVectorLength,
                            DWORD* _pdwError) = 0;
    // Update over the whole input, then Final into the rest of the output if Update did not
    // write as many bytes as it was given. *_pnWritten (may be null) gets the sum of both.
    // The output may be the input itself (in place); across several Update calls it must not
    // overlap the input.
    virtual bool Convert(const BYTE* _pbInput, const size_t& _nInput, BYTE* _pbOutput, const size_t& _nOutputRoom,
                         size_t* _pnWritten, DWORD* _pdwError) = 0;
    // Wipes key material and buffers and returns to idle. Refused (1) when idle.
    virtual bool UnInitialize(DWORD* _pdwError) = 0;
    // Feeds input; writes every completed block except, when deciphering in a block mode, the
    // last one, which Final needs for the padding. Refused (1) when idle or finished.
    virtual bool Update(const BYTE* _pbInput, const size_t& _nInput, BYTE* _pbOutput, const size_t& _nOutputRoom,
                        size_t* _pnWritten, DWORD* _pdwError) = 0;
    // Finishes the conversion (enciphering pads with PKCS #7, deciphering strips a valid tail).
    // Allowed only after Update.
    virtual bool Final(BYTE* _pbOutput, const size_t& _nOutputRoom, size_t* _pnWritten, DWORD* _pdwError) = 0;
    virtual size_t GetBlockSize() const = 0;
    virtual size_t GetKeyLength() const = 0;
};

class Rijndael final : public SymmetricCipherBase {
public:
    static constexpr size_t kBlockSize = 16;
    static constexpr size_t kMaxRounds = 14;

    // Idle, CBC, key length 16.
    Rijndael() = default;
    ~Rijndael() override;
    Rijndael(const Rijndael&) = delete;
    Rijndael& operator=(const Rijndael&) = delete;

    bool Initialize(const DWORD& _dwDirection, const BYTE* _pbKey, const size_t& _nKeyLength, const DWORD& _dwMode,
                    const BYTE* _pbInitVector, const size_t& _nInitVectorLength, DWORD* _pdwError) override;
    bool Convert(const BYTE* _pbInput, const size_t& _nInput, BYTE* _pbOutput, const size_t& _nOutputRoom,
                 size_t* _pnWritten, DWORD* _pdwError) override;
    bool UnInitialize(DWORD* _pdwError) override;
    bool Update(const BYTE* _pbInput, const size_t& _nInput, BYTE* _pbOutput, const size_t& _nOutputRoom,
                size_t* _pnWritten, DWORD* _pdwError) override;
    bool Final(BYTE* _pbOutput, const size_t& _nOutputRoom, size_t* _pnWritten, DWORD* _pdwError) override;
    size_t GetBlockSize() const override { return kBlockSize; }
    // 16, 24 or 32 once initialised; 16 for a new object; 0 after UnInitialize.
    size_t GetKeyLength() const override { return m_nKeyLength; }

private:
    enum State : DWORD { kIdle = 0, kInitialized = 1, kConverting = 2, kFinished = 3 };

    void ExpandKey(const BYTE* _pbKey, bool _bInverse);
    void EncryptBlock(const BYTE* _pbIn, BYTE* _pbOut) const;
    void DecryptBlock(const BYTE* _pbIn, BYTE* _pbOut) const;
    // One whole block through the current mode and direction.
    void TransformBlock(const BYTE* _pbIn, BYTE* _pbOut);
    // _nBytes (at most a block) through one-bit cipher feedback.
    void TransformCfb1(const BYTE* _pbIn, BYTE* _pbOut, size_t _nBytes);
    bool IsBlockMode() const { return m_dwMode != kModeCfb1; }
    void Wipe();

    BYTE m_abyPending[kBlockSize] = {};
    size_t m_nPending = 0;
    size_t m_nPadLength = 0;
    BYTE m_abyChain[kBlockSize] = {};
    DWORD m_dwDirection = kEncrypt;
    DWORD m_dwMode = kModeCbc;
    DWORD m_dwRounds = 0;
    size_t m_nKeyLength = 16;
    uint32_t m_adwRoundKey[4 * (kMaxRounds + 1)] = {};
    DWORD m_dwState = kIdle;
};

}  // namespace VxCommon::Cryptograph
