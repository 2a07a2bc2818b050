// Whole-buffer encryption and decryption into a ByteArray, and the two one-call helpers the
// rest of the system uses (EncryptData / DecryptData), which pick a key by key type from the
// key setting (Frwk_CipherKeys.h).
//
// Data formats (what the registry holds):
//   - n plain bytes encipher to n bytes when n is a multiple of 16, otherwise to the next
//     multiple of 16 with the last block padded as PKCS #7;
//   - deciphering strips a valid PKCS #7 tail from the last block (so plain text that is a
//     multiple of 16 long and happens to end in one comes back shortened);
//   - chaining restarts from the given vector (16 zero bytes when none) on every call.
//
// Every operation returns bool and, through an optional error pointer, 0 or a Win32 error
// number; every failure also writes its "***" line to the debug log. No call throws.
// Threads: an object belongs to one thread; the helpers keep no state and may run anywhere.
#pragma once

#include <memory>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/VxCommon/VxComn_Rijndael.h"

namespace Frwk::Cryptograph {

enum : DWORD { kCipherTypeRijndael = 0 };
enum : DWORD { kDirectionEncrypt = 0, kDirectionDecrypt = 1 };

class CipherConverter {
public:
    using Cipher = VxCommon::Cryptograph::SymmetricCipherBase;

    CipherConverter() = default;
    virtual ~CipherConverter();  // releases the cipher and wipes key and vector in any state
    CipherConverter(const CipherConverter&) = delete;
    CipherConverter& operator=(const CipherConverter&) = delete;

    // Creates an idle cipher of the given type (only 0, Rijndael) into *_ppCipher.
    // Errors: 160 null pointer, 183 it already holds one, 50 unknown type.
    static bool CreateCipher(std::unique_ptr<Cipher>* _ppCipher, const DWORD& _dwCipherType, DWORD* _pdwError);
    static void DeleteCipher(std::unique_ptr<Cipher>& _pCipher);

    // Empties _cKey, then fills it with the 16-byte key of the key type (1 to 7) read from the
    // key setting. Errors: 50 unknown type; the setting's error (2 when it is missing) when it
    // cannot be read; ByteArray errors.
    static bool CreateKey(VxCommon::ByteArray& _cKey, const DWORD& _dwKeyType, DWORD* _pdwError);

    // Copies a 16-byte key and the optional vector and creates the cipher.
    // Errors: 160 no key or key not 16 bytes, 50 unknown cipher type, ByteArray errors (5010
    // when already initialised).
    bool Initialize(const BYTE* _lpcbyKey, const size_t& _nNumberOfBytesKey, const DWORD& _dwCipherType,
                    const DWORD& _dwMode, const BYTE* _lpcbyInitVector, const size_t& _nNumberOfBytesInitVector,
                    DWORD* _pdwError);
    // Runs the whole source through the cipher in one go and puts the result into
    // _cDestination, which must be empty (5010). Errors: 160 no source / cipher text not whole
    // blocks / unknown direction, 1 not initialised, the cipher's and ByteArray's errors.
    // _cDestination is untouched on failure.
    bool ConvertData(const DWORD& _eDirection, VxCommon::ByteArray& _cDestination, const BYTE* _lpbyBufferSource,
                     const size_t& _nNumberOfBytesSource, DWORD* _pdwError);
    // Releases cipher, key and vector; always true.
    bool UnInitialize();

private:
    std::unique_ptr<Cipher> m_pCipher;
    DWORD m_dwMode = VxCommon::Cryptograph::SymmetricCipherBase::kModeCbc;
    VxCommon::ByteArray m_cKey;
    VxCommon::ByteArray m_cInitVector;
    bool m_bInitialized = false;
};

// Enciphers with the key of _dwKeyType into the empty _cCipher. The vector, when given
// (non-null, non-zero length), starts the chaining; otherwise 16 zero bytes do.
bool EncryptData(VxCommon::ByteArray& _cCipher, const BYTE* _lpcbyBufferPlain, const size_t& _nNumberOfBytesPlain,
                 const DWORD& _dwKeyType, const DWORD& _dwCipherType, const DWORD& _dwMode,
                 const BYTE* _lpcbyInitVector, const size_t& _nNumberOfBytesInitVector, DWORD* _pdwError);
// Deciphers with the key of _dwKeyType into the empty _cPlain; the vector as for EncryptData.
bool DecryptData(VxCommon::ByteArray& _cPlain, const BYTE* _lpcbyBufferCipher, const size_t& _nNumberOfBytesCipher,
                 const DWORD& _dwKeyType, const DWORD& _dwCipherType, const DWORD& _dwMode,
                 const BYTE* _lpcbyInitVector, const size_t& _nNumberOfBytesInitVector, DWORD* _pdwError);

}  // namespace Frwk::Cryptograph
