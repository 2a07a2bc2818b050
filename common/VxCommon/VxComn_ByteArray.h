// An owned byte buffer with its allocated size and its filled length. It carries keys,
// cipher text, binary registry values and the replacement request and response.
#pragma once

#include <cstddef>
#include <memory>

#include "common/pal/win32api.h"

namespace VxCommon {

class ByteArray {
public:
    ByteArray() = default;
    // Allocates and fills the array when _pbData is non-null and _size non-zero; otherwise
    // (or when memory runs out) the array is empty.
    ByteArray(const BYTE* _pbData, const size_t& _size);
    virtual ~ByteArray() = default;

    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    ByteArray(ByteArray&& _other) noexcept;
    ByteArray& operator=(ByteArray&& _other) noexcept;

    // Allocates a zeroed buffer of _size bytes; length stays 0.
    // Errors: 5010 when the array is not empty, 160 for size 0, 6 when allocation fails.
    bool Create(const size_t& _size, DWORD* _pdwError = nullptr);
    // Copies exactly GetSizeOfArray() bytes; length becomes _size.
    // Errors: 6 for a null source or size 0, 160 when _size differs from the allocated size.
    bool SetData(const BYTE* _pbData, const size_t& _size, DWORD* _pdwError = nullptr);
    // Frees the buffer. Error 6 when there is none.
    bool Destroy(DWORD* _pdwError = nullptr);

    size_t GetSizeOfArray() const { return m_sizeOfArray; }
    size_t GetLength() const { return m_length; }
    const BYTE* GetData() const { return m_pbData.get(); }
    BYTE* GetData() { return m_pbData.get(); }

private:
    std::unique_ptr<BYTE[]> m_pbData;
    size_t m_sizeOfArray = 0;
    size_t m_length = 0;
};

}  // namespace VxCommon
