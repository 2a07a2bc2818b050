// The control channel's messages: how a local tool hands a running service new privacy items.
// One request and one answer per connection, each a frame: a 32-bit little-endian payload
// length, then the payload.
//
//   request payload   "OVXC" | version u8 (1) | command u8 | body
//     store (1)       enable u8 (0 or 1) | count u32 | count x (name, text)
//     clear (2)       (no body)
//     status (3)      (no body)
//     reload (4)      (no body): the service starts its provider again, which reads the stored
//                     configuration (items, exempt sites, character sets, block page) anew
//   a string          byte length u32 | UTF-16LE code units
//   answer payload    result u32 | message, UTF-8, the rest of the payload
//
// Texts are counted, never delimited, so any code unit (zero, '=', line breaks, unpaired
// surrogates) passes unchanged. All integers are little-endian. An answer's message never
// holds a private text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/service/Common/Interfaces/SrvFrwk_PrivacyProvider.h"
#include "host/core/privacy_item.h"

namespace host::control {

enum class Command : uint8_t { kStore = 1, kClear = 2, kStatus = 3, kReload = 4 };

constexpr size_t kMaxItems = SrvFrwk::PrivacyProvider::kMaxItems;
constexpr size_t kMaxTextUnits = 16384;  // UTF-16 code units in one name or text
constexpr uint8_t kVersion = 1;
// The largest request payload the limits allow: magic, version, command, enable, count and
// 100 items of two strings at the cap.
constexpr size_t kMaxRequestBytes = 4 + 1 + 1 + 1 + 4 + kMaxItems * 2 * (4 + 2 * kMaxTextUnits);
constexpr size_t kMaxAnswerBytes = 4 + 4096;

// Answers of the channel itself (the provider's own result codes pass through unchanged):
// Win32 errors as result codes, 0x80070000 | number.
constexpr uint32_t kMalformed = 0x8007000D;      // ERROR_INVALID_DATA: not a request of this channel
constexpr uint32_t kOverLimit = 0x80070057;      // ERROR_INVALID_PARAMETER: too many items, a text too long
constexpr uint32_t kTimedOut = 0x800705B4;       // ERROR_TIMEOUT: the request did not arrive in time
constexpr uint32_t kAccessDenied = 0x80070005;   // ERROR_ACCESS_DENIED: the peer is not allowed
constexpr uint32_t kServiceFailed = 0x80040201;  // the service could not take the request

struct Request {
    Command command = Command::kStore;
    bool enable = true;  // store: false switches the protection off
    std::vector<PrivacyItem> items;
};

struct Answer {
    uint32_t result = 0;
    std::string message;
};

// A request or answer that breaks the format or its limits: code() is the answer to give.
class ProtocolError : public std::runtime_error {
public:
    ProtocolError(uint32_t _code, const std::string& _what) : std::runtime_error(_what), m_code(_code) {}
    uint32_t code() const { return m_code; }

private:
    uint32_t m_code;
};

// The whole frame (length included). Throws ProtocolError (kOverLimit) past the limits, so a
// client learns it before it connects.
std::vector<uint8_t> EncodeRequest(const Request& _request);
// Reads a request payload (the frame without its length). Throws ProtocolError: kMalformed for
// a payload that is not a request, kOverLimit for one past the limits.
Request DecodeRequest(const uint8_t* _data, size_t _size);

std::vector<uint8_t> EncodeAnswer(const Answer& _answer);
// Throws ProtocolError (kMalformed) for a payload shorter than a result.
Answer DecodeAnswer(const uint8_t* _data, size_t _size);

// One line naming a request for a log: the command and how many items, never their texts.
std::string Describe(const Request& _request);

// The payload length a frame's first four bytes announce.
uint32_t FrameLength(const uint8_t _header[4]);

}  // namespace host::control
