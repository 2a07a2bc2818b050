/*
 * Turns control-channel requests and answers into length-prefixed byte frames and back.
 * EncodeRequest and EncodeAnswer build a payload with the little-endian helpers and pass it to
 * Frame, which puts the payload length in front. The decoders take the payload alone, after the
 * caller has read the four length bytes with FrameLength. DecodeRequest walks the payload with a
 * Reader, which throws ProtocolError as soon as a field would run past the end. Each limit is
 * checked before the data it guards is read or allocated.
 */
#include "host/control/control_protocol.h"

#include <algorithm>
#include <iterator>

namespace host::control {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'V', 'X', 'C'};

// Writes the low byte first: 25 becomes 25, 0, 0, 0, and 0x8002 becomes 2, 0x80, 0, 0.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The inverse of PutU32: p must point at four readable bytes, lowest first.
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutString(std::vector<uint8_t>& out, const std::u16string& text) {
    // The prefix counts bytes, not code units, and each unit is written low byte first, so "A"
    // becomes 2, 0, 0, 0, 'A', 0.
    PutU32(out, static_cast<uint32_t>(text.size() * 2));
    for (char16_t unit : text)
        out.insert(out.end(), {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)});
}

// Wraps a payload in its frame.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 4);
    // The prefix counts only the payload, so a 25-byte payload yields a 29-byte frame that starts
    // 25, 0, 0, 0.
    PutU32(frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Reads a payload front to back; running past its end is a malformed request.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    const uint8_t* Take(size_t n, const char* what) {
        // Compares the remaining room with n instead of testing m_at + n > m_size, so an announced
        // length near 2^32 cannot wrap the sum. Because m_at never passes m_size, the subtraction
        // cannot underflow. The message names the field, as in "the request ends inside a name".
        if (m_size - m_at < n) throw ProtocolError(kMalformed, std::string("the request ends inside ") + what);
        const uint8_t* p = m_data + m_at;
        m_at += n;
        return p;
    }
    uint8_t U8(const char* what) { return *Take(1, what); }
    uint32_t U32(const char* what) { return GetU32(Take(4, what)); }
    std::u16string String(const char* what, size_t item) {
        const uint32_t bytes = U32(what);
        // Both checks run before Take. An announced 0xFFFFFFFE bytes is therefore refused as
        // kOverLimit with nothing allocated, rather than as a request that ends early. The item
        // argument is 1-based.
        if (bytes % 2) throw ProtocolError(kMalformed, "item " + std::to_string(item) + ": an odd number of bytes");
        if (bytes / 2 > kMaxTextUnits)
            throw ProtocolError(kOverLimit, "item " + std::to_string(item) + ": " + what + " longer than " +
                                                std::to_string(kMaxTextUnits) + " characters");
        const uint8_t* p = Take(bytes, what);
        std::u16string text(bytes / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
        return text;
    }
    bool AtEnd() const { return m_at == m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace

// Only the command and the item count reach the log. The final return covers a command byte
// outside the four enumerators, which an enum class with a uint8_t base can still hold.
std::string Describe(const Request& _request) {
    switch (_request.command) {
        case Command::kStore:
            return "store of " + std::to_string(_request.items.size()) + " item(s), protection " +
                   (_request.enable ? "on" : "off");
        case Command::kClear: return "clear";
        case Command::kStatus: return "status";
        case Command::kReload: return "reload";
    }
    return "unknown request";
}

uint32_t FrameLength(const uint8_t _header[4]) { return GetU32(_header); }

std::vector<uint8_t> EncodeRequest(const Request& _request) {
    std::vector<uint8_t> payload(std::begin(kMagic), std::end(kMagic));
    payload.push_back(kVersion);
    payload.push_back(static_cast<uint8_t>(_request.command));
    if (_request.command == Command::kStore) {
        // These are the same limits DecodeRequest enforces, so an oversized store fails before it
        // is sent. n is 1-based, matching the numbering the service uses.
        if (_request.items.size() > kMaxItems)
            throw ProtocolError(kOverLimit, "at most " + std::to_string(kMaxItems) + " items are kept");
        payload.push_back(_request.enable ? 1 : 0);
        PutU32(payload, static_cast<uint32_t>(_request.items.size()));
        size_t n = 0;
        for (const auto& item : _request.items) {
            ++n;
            if (item.name.size() > kMaxTextUnits || item.text.size() > kMaxTextUnits)
                throw ProtocolError(kOverLimit, "item " + std::to_string(n) + ": longer than " +
                                                    std::to_string(kMaxTextUnits) + " characters");
            PutString(payload, item.name);
            PutString(payload, item.text);
        }
    }
    return Frame(payload);
}

Request DecodeRequest(const uint8_t* _data, size_t _size) {
    // Checked first, so a payload larger than any valid request is refused before any field is
    // read.
    if (_size > kMaxRequestBytes)
        throw ProtocolError(kOverLimit, "the request is larger than " + std::to_string(kMaxRequestBytes) + " bytes");
    Reader in(_data, _size);
    const uint8_t* magic = in.Take(sizeof kMagic, "its header");
    if (!std::equal(std::begin(kMagic), std::end(kMagic), magic))
        throw ProtocolError(kMalformed, "not a request of this channel");
    if (const uint8_t version = in.U8("its header"); version != kVersion)
        throw ProtocolError(kMalformed, "version " + std::to_string(version) + " is not understood");
    Request request;
    const uint8_t command = in.U8("its header");
    switch (command) {
        case static_cast<uint8_t>(Command::kStore): {
            request.command = Command::kStore;
            const uint8_t enable = in.U8("the store header");
            if (enable > 1) throw ProtocolError(kMalformed, "the enable flag is neither 0 nor 1");
            request.enable = enable == 1;
            const uint32_t count = in.U32("the store header");
            // Checked before the loop, so a count of 0xFFFFFFFF fails at once instead of reading
            // items until the data runs out.
            if (count > kMaxItems)
                throw ProtocolError(
                    kOverLimit, std::to_string(count) + " items: at most " + std::to_string(kMaxItems) + " are kept");
            for (uint32_t i = 1; i <= count; ++i) {
                PrivacyItem item;
                item.name = in.String("a name", i);
                item.text = in.String("a text", i);
                request.items.push_back(std::move(item));
            }
            break;
        }
        case static_cast<uint8_t>(Command::kClear):
            request.command = Command::kClear;
            // Clear forces enable to false, while status and reload keep the Request default of
            // true.
            request.enable = false;
            break;
        case static_cast<uint8_t>(Command::kStatus): request.command = Command::kStatus; break;
        case static_cast<uint8_t>(Command::kReload): request.command = Command::kReload; break;
        default: throw ProtocolError(kMalformed, "command " + std::to_string(command) + " is not understood");
    }
    // A request must use every byte: a clear followed by one stray byte is malformed.
    if (!in.AtEnd()) throw ProtocolError(kMalformed, "bytes follow the request");
    return request;
}

std::vector<uint8_t> EncodeAnswer(const Answer& _answer) {
    std::vector<uint8_t> payload;
    PutU32(payload, _answer.result);
    // The 4 is the result field. A 10000-byte message keeps its first 4096 bytes, so the payload
    // never exceeds kMaxAnswerBytes.
    const size_t room = kMaxAnswerBytes - 4;
    payload.insert(payload.end(), _answer.message.begin(),
                   _answer.message.begin() + static_cast<std::ptrdiff_t>(std::min(_answer.message.size(), room)));
    return Frame(payload);
}

Answer DecodeAnswer(const uint8_t* _data, size_t _size) {
    if (_size < 4) throw ProtocolError(kMalformed, "the answer is shorter than a result");
    // Everything after the result is the message, which carries no length of its own.
    return Answer{GetU32(_data), std::string(reinterpret_cast<const char*>(_data) + 4, _size - 4)};
}

}  // namespace host::control
