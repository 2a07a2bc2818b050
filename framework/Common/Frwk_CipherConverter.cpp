/*
 * Turns whole buffers into cipher text and back through a Rijndael cipher object that
 * CipherConverter owns. Initialize copies a 16-byte key and an optional vector into ByteArrays and
 * creates an idle cipher. Each ConvertData then initialises that cipher for the requested
 * direction, converts the entire source into a zeroed scratch buffer and returns the cipher to
 * idle, so chaining restarts from the vector on every call. UnInitialize, also run by the
 * destructor, frees the cipher and wipes key and vector. EncryptData and DecryptData fetch a key
 * by key type through CreateKey, run one throwaway converter, and wipe the key as soon as the
 * converter has copied it.
 */
#include "framework/Common/Frwk_CipherConverter.h"

#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_ErrorOut.h"
#include "framework/Common/Frwk_CipherKeys.h"

namespace Frwk::Cryptograph {
namespace {

using VxCommon::Fail;
using VxCommon::SecureZero;
using VxCommon::Succeed;

using VxCommon::ByteArray;
using VxCommon::Cryptograph::Rijndael;
using VxCommon::Cryptograph::SymmetricCipherBase;



// Keys, vectors and plain text do not linger in freed memory.
void Wipe(ByteArray& _cArray) {
    // An array that was never created has no data, so there is nothing to zero.
    if (_cArray.GetData()) SecureZero(_cArray.GetData(), _cArray.GetSizeOfArray());
}
// Leaves the array with no data, so a key that was only partly set up is not left behind on a
// failure path and a later Create on the same array is not refused.
void WipeAndDestroy(ByteArray& _cArray) {
    Wipe(_cArray);
    if (_cArray.GetData()) _cArray.Destroy();
}

// A zeroed scratch buffer that is wiped before it is freed.
class ScratchBuffer {
public:
    // The trailing () value-initialises every byte to zero. With nothrow, an allocation failure
    // gives a null pointer, which callers detect through get(), instead of an exception.
    explicit ScratchBuffer(size_t _size) : m_pbData(new (std::nothrow) BYTE[_size]()), m_size(_size) {}
    // Wipes the full requested size before unique_ptr frees the bytes; a failed allocation has
    // nothing to wipe.
    ~ScratchBuffer() {
        if (m_pbData) SecureZero(m_pbData.get(), m_size);
    }
    BYTE* get() const { return m_pbData.get(); }

private:
    std::unique_ptr<BYTE[]> m_pbData;
    size_t m_size;
};

}  // namespace

// Runs the same release as UnInitialize, so key and vector are wiped whether or not Initialize
// ever succeeded.
CipherConverter::~CipherConverter() { UnInitialize(); }

// Checks run in the order null pointer, occupied pointer, cipher type. On any failure *_ppCipher
// is left as it was; on success it receives a new, idle cipher.
bool CipherConverter::CreateCipher(std::unique_ptr<Cipher>* _ppCipher, const DWORD& _dwCipherType, DWORD* _pdwError) {
    VXLOG_SCOPE(u"CipherConverter::CreateCipher()");
    if (!_ppCipher) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateCipher() - _ppCipher was invalid.");
        return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    }
    if (*_ppCipher) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateCipher() - *_ppCipher has already existed.");
        return Fail(_pdwError, ERROR_ALREADY_EXISTS);
    }
    if (_dwCipherType != kCipherTypeRijndael) {
        VXLOG(VxCommon::kLogError,
              u"*** CipherConverter::CreateCipher() - Specified cipher type was not supported. [%d]", _dwCipherType);
        return Fail(_pdwError, ERROR_NOT_SUPPORTED);
    }
    // nothrow keeps an allocation failure inside the bool-and-error-code contract instead of
    // throwing.
    std::unique_ptr<Cipher> cipher(new (std::nothrow) Rijndael());
    if (!cipher) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateCipher() - Failed to create cipher instance.");
        // Report the shortage rather than leave the caller's error variable as it was.
        return Fail(_pdwError, ERROR_NOT_ENOUGH_MEMORY);
    }
    *_ppCipher = std::move(cipher);
    return Succeed(_pdwError);
}

// Resetting destroys the cipher if there is one; an empty pointer is accepted, which lets
// UnInitialize call this in any state.
void CipherConverter::DeleteCipher(std::unique_ptr<Cipher>& _pCipher) { _pCipher.reset(); }

// The key setting is read afresh on every call and nothing is cached, so each request sees the
// setting's current contents.
bool CipherConverter::CreateKey(ByteArray& _cKey, const DWORD& _dwKeyType, DWORD* _pdwError) {
    VXLOG_SCOPE(u"CipherConverter::CreateKey()");
    // Emptying first means _cKey holds no old key on any return, including the unknown-type
    // refusal just below.
    WipeAndDestroy(_cKey);
    if (!CipherKeys::IsValidType(_dwKeyType)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateKey() - Specified key type was not supproted. [%d]",
              _dwKeyType);
        return Fail(_pdwError, ERROR_NOT_SUPPORTED);
    }
    CipherKeys keys;
    DWORD dwError = ERROR_SUCCESS;
    if (!CipherKeySetting::Read(CipherKeySetting::Location(), keys, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateKey() - The key setting could not be read. [%d]",
              dwError);
        return Fail(_pdwError, dwError);
    }
    // The array is sized to the fixed key size, and SetData then copies exactly that many bytes
    // from the entry for the key type.
    if (!_cKey.Create(CipherKeys::kKeySize, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateKey() - _cKey.Create() failed. [%d]", dwError);
        return Fail(_pdwError, dwError);
    }
    if (!_cKey.SetData(keys.Key(_dwKeyType), CipherKeys::kKeySize, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::CreateKey() - _cKey.SetData() failed. [%d]",
              ERROR_INVALID_HANDLE);
        // Wiping and emptying here leaves _cKey in the same empty state as the other failure
        // paths.
        WipeAndDestroy(_cKey);
        return Fail(_pdwError, ERROR_INVALID_HANDLE);
    }
    return Succeed(_pdwError);
}

// Checks run in the order null or empty key, cipher type, key length. For example, an empty key
// with cipher type 5 reports 160, and a 24-byte key with type 5 reports 50.
bool CipherConverter::Initialize(const BYTE* _lpcbyKey, const size_t& _nNumberOfBytesKey, const DWORD& _dwCipherType,
                                 const DWORD& _dwMode, const BYTE* _lpcbyInitVector,
                                 const size_t& _nNumberOfBytesInitVector, DWORD* _pdwError) {
    VXLOG_SCOPE(u"CipherConverter::Initialize()");
    if (!_lpcbyKey || _nNumberOfBytesKey == 0) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::Initialize() - _lpcbyKey or _nNumberOfBytesKey was invalid.");
        return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    }
    if (_dwCipherType != kCipherTypeRijndael) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::Initialize() - Specified cipher type was not supported.");
        return Fail(_pdwError, ERROR_NOT_SUPPORTED);
    }
    // The stored formats were all made with 128-bit keys; the cipher's longer keys are not offered.
    if (_nNumberOfBytesKey != CipherKeys::kKeySize) {
        VXLOG(VxCommon::kLogError,
              u"*** CipherConverter::Initialize() - _nNumberOfBytesKey was not the same as key "
              u"size. [%d][%d]",
              _nNumberOfBytesKey, CipherKeys::kKeySize);
        return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    }
    DWORD dwError = ERROR_SUCCESS;
    // Create fails when m_cKey already holds a key, which is how a second Initialize is refused.
    // The undo lambda is defined only after this step, so that refusal leaves the first key,
    // vector and cipher untouched.
    if (!m_cKey.Create(_nNumberOfBytesKey, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::Initialize() - this->m_cKey.Create() failed. [0x%08x]",
              dwError);
        return Fail(_pdwError, dwError);
    }
    // Shared failure exit for every later step: it wipes and empties both arrays so a partly
    // initialised object holds no key material, then reports the code.
    auto undo = [&](DWORD _dwCode) {
        WipeAndDestroy(m_cKey);
        WipeAndDestroy(m_cInitVector);
        return Fail(_pdwError, _dwCode);
    };
    if (!m_cKey.SetData(_lpcbyKey, _nNumberOfBytesKey, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::Initialize() - this->m_cKey.SetData() failed. [0x%08x]",
              dwError);
        return undo(dwError);
    }
    // The vector is optional. When it is absent, m_cInitVector stays empty, and ConvertData passes
    // its null data and zero size on to the cipher.
    if (_lpcbyInitVector && _nNumberOfBytesInitVector > 0) {
        if (!m_cInitVector.Create(_nNumberOfBytesInitVector, &dwError)) {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::Initialize() - this->m_cInitVector.Create() failed. "
                  u"[0x%08x]",
                  dwError);
            return undo(dwError);
        }
        if (!m_cInitVector.SetData(_lpcbyInitVector, _nNumberOfBytesInitVector, &dwError)) {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::Initialize() - this->m_cInitVector.SetData() failed. "
                  u"[0x%08x]",
                  dwError);
            return undo(dwError);
        }
    }
    // The cipher is created last, so when this step fails only the two arrays need undoing, and
    // m_pCipher is still empty.
    if (!CreateCipher(&m_pCipher, _dwCipherType, &dwError)) {
        VXLOG(VxCommon::kLogError,
              u"*** CipherConverter::Initialize() - CipherConverter::CreateCipher() failed. [0x%08x]", dwError);
        return undo(dwError);
    }
    // The mode is stored without any check; the cipher judges it when ConvertData initialises it,
    // and refuses an unknown mode there.
    m_dwMode = _dwMode;
    m_bInitialized = true;
    return Succeed(_pdwError);
}

// Validates the source, the object's state and the block size, and sizes the output. It then
// initialises the cipher, converts, and returns the cipher to idle before copying into
// _cDestination. _cDestination is not written until the conversion has fully succeeded.
bool CipherConverter::ConvertData(const DWORD& _eDirection, ByteArray& _cDestination, const BYTE* _lpbyBufferSource,
                                  const size_t& _nNumberOfBytesSource, DWORD* _pdwError) {
    VXLOG_SCOPE(u"CipherConverter::ConvertData()");
    if (!_lpbyBufferSource || _nNumberOfBytesSource == 0) {
        VXLOG(VxCommon::kLogError,
              u"*** CipherConverter::ConvertData() - _lpbyBufferSource or _nNumberOfBytesSource "
              u"was invalid.");
        return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    }
    if (!m_bInitialized || !m_pCipher) {
        VXLOG(VxCommon::kLogError,
              u"*** CipherConverter::ConvertData() - this->m_pCipher was invalid or this instance "
              u"was not "
              u"initialized.");
        return Fail(_pdwError, ERROR_INVALID_FUNCTION);
    }
    // A zero block size would divide by zero in the rounding below.
    const size_t nBlockSize = m_pCipher->GetBlockSize();
    if (nBlockSize == 0) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - nBlockSize is invalid.");
        return Fail(_pdwError, ERROR_INVALID_PARAMETER);
    }

    // A stream mode maps n bytes to n bytes in both directions; the block modes pad when
    // enciphering and need whole blocks when deciphering.
    const bool bStream = m_dwMode == SymmetricCipherBase::kModeCfb1;
    size_t nNumberOfBytesToConvert = 0;
    // Enciphering in a block mode rounds up to whole blocks. With 16-byte blocks, 20 bytes give
    // ((20-1)/16+1)*16 = 32, 32 bytes stay 32, and 33 bytes give 48. The earlier zero-length check
    // keeps n-1 from wrapping around.
    if (_eDirection == kDirectionEncrypt) {
        nNumberOfBytesToConvert =
            bStream ? _nNumberOfBytesSource : ((_nNumberOfBytesSource - 1) / nBlockSize + 1) * nBlockSize;
    } else if (_eDirection == kDirectionDecrypt) {
        // In a block mode the cipher text must be whole blocks: 20 bytes gives 20 % 16 = 4 and is
        // refused with 160.
        if (!bStream && _nNumberOfBytesSource % nBlockSize != 0) {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::ConvertData() - _cCipherString.GetSizeOfArray() is "
                  u"invalid. [%d]",
                  _nNumberOfBytesSource);
            return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
        }
        nNumberOfBytesToConvert = _nNumberOfBytesSource;
    } else {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - _eDirection is invalid. [%d]", _eDirection);
        return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    }

    // The scratch buffer receives the cipher output and is zeroed when freed on every return path,
    // so converted bytes from a failed call do not stay in memory.
    ScratchBuffer buffer(nNumberOfBytesToConvert);
    if (!buffer.get()) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - lpbyDestination was invalid.");
        return Fail(_pdwError, VxCommon::kErrorAllocationFailed);
    }

    DWORD dwError = ERROR_SUCCESS;
    // The cipher is initialised on each call with the stored key, vector and mode. That is why
    // every call chains from the vector again, and why an unknown mode is only refused here.
    if (!m_pCipher->Initialize(_eDirection, m_cKey.GetData(), m_cKey.GetSizeOfArray(), m_dwMode,
                               m_cInitVector.GetData(), m_cInitVector.GetSizeOfArray(), &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - pCipher->Initialize() failed. [0x%08x]",
              dwError);
        return Fail(_pdwError, dwError);
    }
    size_t nNumberOfBytesConverted = 0;
    if (!m_pCipher->Convert(_lpbyBufferSource, _nNumberOfBytesSource, buffer.get(), nNumberOfBytesToConvert,
                            &nNumberOfBytesConverted, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - m_pCipher->Convert() failed. [0x%08x]",
              dwError);
        // Returns the cipher to idle so the next call can initialise it again; its own error is
        // dropped so that Convert's error is the one reported.
        m_pCipher->UnInitialize(nullptr);
        return Fail(_pdwError, dwError);
    }
    if (!m_pCipher->UnInitialize(&dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - m_pCipher->UnInitialize() failed. [0x%08x]",
              dwError);
        return Fail(_pdwError, dwError);
    }
    // Enciphering must fill the rounded size exactly. Deciphering may come back shorter because a
    // padding tail was removed; for example, the 32 cipher bytes of a 20-byte plain text come back
    // as 20.
    const bool bCountValid = _eDirection == kDirectionEncrypt ? nNumberOfBytesConverted == nNumberOfBytesToConvert
                                                              : nNumberOfBytesConverted <= nNumberOfBytesToConvert;
    if (!bCountValid) {
        VXLOG(VxCommon::kLogError,
              u"*** CipherConverter::ConvertData() - _nNumberOfBytesToConvert [%d] or "
              u"nNumberOfBytesConverted [%d] "
              u"is invalid.",
              nNumberOfBytesToConvert, nNumberOfBytesConverted);
        return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    }
    // Create is refused when _cDestination already holds data (5010). It is also refused when
    // nothing is left after unpadding, as for a cipher text whose only block was all padding
    // (160).
    if (!_cDestination.Create(nNumberOfBytesConverted, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - _cDestination.Create() failed. [0x%08x]",
              dwError);
        return Fail(_pdwError, dwError);
    }
    if (!_cDestination.SetData(buffer.get(), nNumberOfBytesConverted, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::ConvertData() - _cDestination.SetData() failed. [0x%08x]",
              dwError);
        _cDestination.Destroy();  // it was empty when it came in
        return Fail(_pdwError, dwError);
    }
    return Succeed(_pdwError);
}

// Can run in any state and more than once: each step first checks whether there is anything to
// release, and Destroy failures are logged but never turn the result false.
bool CipherConverter::UnInitialize() {
    VXLOG_SCOPE(u"CipherConverter::UnInitialize()");
    DeleteCipher(m_pCipher);
    DWORD dwError = ERROR_SUCCESS;
    // Wiped before Destroy so the key bytes are zeroed while the array still owns them.
    if (m_cKey.GetSizeOfArray() != 0) {
        Wipe(m_cKey);
        if (!m_cKey.Destroy(&dwError)) {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::UnInitialize() - this->m_byKey.Destroy() failed. [0x%08x]", dwError);
        }
    }
    if (m_cInitVector.GetSizeOfArray() != 0) {
        Wipe(m_cInitVector);
        if (!m_cInitVector.Destroy(&dwError)) {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::UnInitialize() - this->m_byInitVector.Destroy() failed. "
                  u"[0x%08x]",
                  dwError);
        }
    }
    // Restores the same mode and flag values a new object starts with, so ConvertData refuses with
    // 1 until Initialize runs again.
    m_dwMode = SymmetricCipherBase::kModeCbc;
    m_bInitialized = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// One-call helpers

namespace {

// Shared body of EncryptData and DecryptData. It reads the key for the type, builds a local
// converter, converts once and releases everything. _cDestination is only written by a successful
// ConvertData.
bool ConvertWithKeyType(const DWORD& _eDirection, ByteArray& _cDestination, const BYTE* _lpcbySource,
                        const size_t& _nNumberOfBytesSource, const DWORD& _dwKeyType, const DWORD& _dwCipherType,
                        const DWORD& _dwMode, const BYTE* _lpcbyInitVector, const size_t& _nNumberOfBytesInitVector,
                        DWORD* _pdwError) {
    ByteArray cKey;
    DWORD dwError = ERROR_SUCCESS;
    if (!CipherConverter::CreateKey(cKey, _dwKeyType, &dwError)) {
        VXLOG(VxCommon::kLogError, u"*** CipherConverter::Initialize() - CipherConverter::CreateKey() failed. [0x%08x]",
              dwError);
        return Fail(_pdwError, dwError);
    }
    CipherConverter cConverter;
    bool bResult = cConverter.Initialize(cKey.GetData(), cKey.GetSizeOfArray(), _dwCipherType, _dwMode,
                                         _lpcbyInitVector, _nNumberOfBytesInitVector, &dwError);
    // The converter holds its own copy of the key by now, so the local key is wiped whether
    // Initialize succeeded or not.
    WipeAndDestroy(cKey);
    // The source is checked only after the key and converter are ready, so a bad key type or an
    // unreadable setting is reported ahead of a missing source. This check logs under the public
    // helper's name rather than ConvertData's.
    if (bResult && (!_lpcbySource || _nNumberOfBytesSource == 0)) {
        if (_eDirection == kDirectionEncrypt) {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::EncryptData() - _lpcbyBufferPlain or _nNumberOfBytesPlain "
                  u"was invalid.");
        } else {
            VXLOG(VxCommon::kLogError,
                  u"*** CipherConverter::DecryptData() - _lpcbyBufferCipher or "
                  u"_nNumberOfBytesCipher was invalid.");
        }
        dwError = ERROR_BAD_ARGUMENTS;
        bResult = false;
    }
    if (bResult) {
        bResult = cConverter.ConvertData(_eDirection, _cDestination, _lpcbySource, _nNumberOfBytesSource, &dwError);
    }
    // Runs on every path, failures included, so the converter's copy of the key and vector is
    // wiped before the object goes out of scope.
    cConverter.UnInitialize();
    return bResult ? Succeed(_pdwError) : Fail(_pdwError, dwError);
}

}  // namespace

// The direction is fixed to enciphering; every other argument is passed through unchanged.
bool EncryptData(ByteArray& _cCipher, const BYTE* _lpcbyBufferPlain, const size_t& _nNumberOfBytesPlain,
                 const DWORD& _dwKeyType, const DWORD& _dwCipherType, const DWORD& _dwMode,
                 const BYTE* _lpcbyInitVector, const size_t& _nNumberOfBytesInitVector, DWORD* _pdwError) {
    VXLOG_SCOPE(u"CipherConverter::EncryptData()");
    return ConvertWithKeyType(kDirectionEncrypt, _cCipher, _lpcbyBufferPlain, _nNumberOfBytesPlain, _dwKeyType,
                              _dwCipherType, _dwMode, _lpcbyInitVector, _nNumberOfBytesInitVector, _pdwError);
}

// The same path as EncryptData, with the direction fixed to deciphering.
bool DecryptData(ByteArray& _cPlain, const BYTE* _lpcbyBufferCipher, const size_t& _nNumberOfBytesCipher,
                 const DWORD& _dwKeyType, const DWORD& _dwCipherType, const DWORD& _dwMode,
                 const BYTE* _lpcbyInitVector, const size_t& _nNumberOfBytesInitVector, DWORD* _pdwError) {
    VXLOG_SCOPE(u"CipherConverter::DecryptData()");
    return ConvertWithKeyType(kDirectionDecrypt, _cPlain, _lpcbyBufferCipher, _nNumberOfBytesCipher, _dwKeyType,
                              _dwCipherType, _dwMode, _lpcbyInitVector, _nNumberOfBytesInitVector, _pdwError);
}

}  // namespace Frwk::Cryptograph
