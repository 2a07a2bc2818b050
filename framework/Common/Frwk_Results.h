// Result codes of the framework and its services (32-bit, COM style: negative values are
// failures). Every layer from the framework utilities up names them from here; no call site
// spells the number.
#pragma once

#include <cstdint>

#include "common/VxCommon/VxComn_ErrorOut.h"

namespace SrvFrwk::Result {

constexpr int32_t kSuccess = 0x00000000;
constexpr int32_t kNotHandled = 0x00040203;      // default hooks, unsupported traffic or method
constexpr int32_t kNothingThere = 0x0004020B;    // no privacy item stored, no HTTP body
constexpr int32_t kBlockedHttp = 0x00040451;     // HTTP request blocked, replacement prepared
constexpr int32_t kBlockedImKind4 = 0x00040453;  // instant message of kind 4 blocked
constexpr int32_t kBlockedImKind7 = 0x00040454;  // instant message of kind 7 blocked
constexpr int32_t kInternalFailure = static_cast<int32_t>(0x80040201);
constexpr int32_t kUnknownUrlKind = static_cast<int32_t>(0x80040203);
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80040204);
constexpr int32_t kObjectState = static_cast<int32_t>(0x80040205);  // missing or already present
constexpr int32_t kDataUnusable = static_cast<int32_t>(0x80040206);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x80040207);
constexpr int32_t kUrlException = static_cast<int32_t>(0x8004020A);
constexpr int32_t kHeaderNotFound = static_cast<int32_t>(0x8004020B);
constexpr int32_t kRegistryValueMissing = static_cast<int32_t>(0x80040223);
constexpr int32_t kUtilityLibrary = static_cast<int32_t>(0x80040240);
constexpr int32_t kServiceState = static_cast<int32_t>(0x80040301);

// A Windows error carried up from the common library: 0x80070000 | (code & 0xFFFF) for a
// positive code, the value itself otherwise.
constexpr int32_t FromWin32(uint32_t _dwCode) { return VxCommon::HResultFromWin32(_dwCode); }

// Request bodies the provider refuses to scan as they came (the host must not send them on):
// a content coding it cannot undo, and a body that decodes to more than the body cap.
constexpr int32_t kCodingNotSupported = FromWin32(50);  // ERROR_NOT_SUPPORTED
constexpr int32_t kDecodedTooLarge = FromWin32(223);    // ERROR_FILE_TOO_LARGE

constexpr bool Failed(int32_t _hResult) { return _hResult < 0; }

}  // namespace SrvFrwk::Result
