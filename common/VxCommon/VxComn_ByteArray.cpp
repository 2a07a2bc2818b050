/*
 * Implements the owned byte buffer declared in the header, where m_sizeOfArray is the allocated
 * size and m_length the filled length. Create allocates a zeroed buffer with length 0, SetData
 * fills the whole of it, and Destroy frees it so that Create can run again. Each failing call
 * leaves the object unchanged and reports its code through Fail into the optional error pointer; a
 * success goes through Succeed, which the tests show writes 0. Moves hand over the buffer and
 * leave the source empty with both sizes 0.
 */
#include "common/VxCommon/VxComn_ByteArray.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/VxCommon/VxComn_ErrorOut.h"

namespace VxCommon {

ByteArray::ByteArray(const BYTE* _pbData, const size_t& _size) {
    if (!_pbData || _size == 0) return;
    // Nothrow new means a failed allocation leaves the array empty (null data, both sizes 0) and
    // does not throw.
    m_pbData.reset(new (std::nothrow) BYTE[_size]);
    if (!m_pbData) return;
    std::memcpy(m_pbData.get(), _pbData, _size);
    m_sizeOfArray = _size;
    m_length = _size;
}

// std::exchange zeroes the source's sizes, so a moved-from array reads as empty and can take a new
// Create.
ByteArray::ByteArray(ByteArray&& _other) noexcept
    : m_pbData(std::move(_other.m_pbData)),
      m_sizeOfArray(std::exchange(_other.m_sizeOfArray, 0)),
      m_length(std::exchange(_other.m_length, 0)) {}

ByteArray& ByteArray::operator=(ByteArray&& _other) noexcept {
    if (this != &_other) {
        m_pbData = std::move(_other.m_pbData);
        m_sizeOfArray = std::exchange(_other.m_sizeOfArray, 0);
        m_length = std::exchange(_other.m_length, 0);
    }
    return *this;
}

bool ByteArray::Create(const size_t& _size, DWORD* _pdwError) {
    // Refusing while a buffer is held keeps its contents: Create(8) on a filled 16-byte array
    // fails and the 16 bytes stay.
    if (m_pbData || m_sizeOfArray != 0) return Fail(_pdwError, ERROR_OBJECT_ALREADY_EXISTS);
    if (_size == 0) return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    // The trailing () value-initialises, so every byte starts at 0.
    m_pbData.reset(new (std::nothrow) BYTE[_size]());
    if (!m_pbData) return Fail(_pdwError, kErrorAllocationFailed);
    m_sizeOfArray = _size;
    m_length = 0;
    return Succeed(_pdwError);
}

bool ByteArray::SetData(const BYTE* _pbData, const size_t& _size, DWORD* _pdwError) {
    if (!_pbData || _size == 0) return Fail(_pdwError, ERROR_INVALID_HANDLE);
    // Only an exact size is accepted, so memcpy never writes past the buffer; with no buffer the
    // allocated size is 0, and any non-zero _size fails here before the copy.
    if (_size != m_sizeOfArray) return Fail(_pdwError, ERROR_BAD_ARGUMENTS);
    std::memcpy(m_pbData.get(), _pbData, m_sizeOfArray);
    m_length = _size;
    return Succeed(_pdwError);
}

bool ByteArray::Destroy(DWORD* _pdwError) {
    if (!m_pbData) return Fail(_pdwError, ERROR_INVALID_HANDLE);
    m_pbData.reset();
    m_sizeOfArray = 0;
    m_length = 0;
    return Succeed(_pdwError);
}

}  // namespace VxCommon
