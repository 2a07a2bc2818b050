/*
 * Checks the control protocol with GoogleTest. Requests must survive an encode/decode round trip
 * whatever their texts hold, and a store frame must match a hand-built byte layout. Malformed or
 * oversized payloads must be refused with the expected code and message, and the client must
 * refuse what the service would. Answers must keep their result and a capped message. The
 * table-driven tests use SCOPED_TRACE so that a failure names its case.
 */
#include "host/control/control_protocol.h"

#include <gtest/gtest.h>

namespace host::control {
namespace {

// The payload of an encoded frame, after checking that the frame announces its length.
std::vector<uint8_t> Payload(const std::vector<uint8_t>& frame) {
    EXPECT_GE(frame.size(), 4u);
    // Checks that the prefix equals the frame size minus its own four bytes before stripping them,
    // since the decoders take the payload alone.
    EXPECT_EQ(FrameLength(frame.data()), frame.size() - 4);
    return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

Request Store(std::vector<PrivacyItem> items, bool enable = true) {
    Request request;
    request.command = Command::kStore;
    request.enable = enable;
    request.items = std::move(items);
    return request;
}

TEST(ControlProtocol, RequestsComeBackExactlyWhateverTheTextsHold) {
    std::vector<PrivacyItem> hundred;
    // Names repeat their letter after 26 items, so the 100-item case also carries duplicate names.
    // 100 is the count that the refusal test below treats as the ceiling.
    for (int i = 0; i < 100; ++i) hundred.push_back({u"Item " + std::u16string(1, u'A' + i % 26), u"t"});
    // The std::u16string(pointer, count) forms keep embedded zero units. "texts at the cap" sits
    // exactly on kMaxTextUnits and must still be accepted.
    const struct {
        const char* name;
        Request request;
    } kCases[] = {
        {"separators of line formats", Store({{u"a=b", u"x=y\nz\r\n"}, {u"tab\tname", u"semi;colon"}})},
        {"zero code units", Store({{std::u16string(u"n\0m", 3), std::u16string(u"\0\0", 2)}})},
        {"unpaired surrogates", Store({{u"hi\xD800", std::u16string(1, u'\xDC00') + u"lo"}})},
        {"empty name and text", Store({{u"", u""}})},
        {"texts at the cap", Store({{std::u16string(kMaxTextUnits, u'n'), std::u16string(kMaxTextUnits, u'\xFFFF')}})},
        {"100 items", Store(hundred)},
        {"protection off", Store({}, false)},
        {"clear", Request{Command::kClear, false, {}}},
        {"status", Request{Command::kStatus, true, {}}},
        {"reload", Request{Command::kReload, true, {}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> payload = Payload(EncodeRequest(c.request));
        const Request decoded = DecodeRequest(payload.data(), payload.size());
        EXPECT_EQ(decoded.command, c.request.command);
        EXPECT_EQ(decoded.enable, c.request.enable);
        // ASSERT ends the case before the loop could index past a shorter decoded vector.
        ASSERT_EQ(decoded.items.size(), c.request.items.size());
        for (size_t i = 0; i < decoded.items.size(); ++i) {
            EXPECT_EQ(decoded.items[i].name, c.request.items[i].name) << i;
            EXPECT_EQ(decoded.items[i].text, c.request.items[i].text) << i;
        }
    }
}

TEST(ControlProtocol, StoreFrameIsLittleEndianAndCounted) {
    const std::vector<uint8_t> frame = EncodeRequest(Store({{u"A", u"\x20AC="}}));
    // The length 25 adds up as 4 magic + 1 version + 1 command + 1 enable + 4 count + (4 + 2) for
    // "A" + (4 + 4) for the two-unit text. The euro sign U+20AC is written as 0xAC, then 0x20.
    const std::vector<uint8_t> expected = {
        25,  0,   0,   0,                        // payload length
        'O', 'V', 'X', 'C', 1,    1,             // magic, version, store
        1,                                       // protection on
        1,   0,   0,   0,                        // one item
        2,   0,   0,   0,   'A',  0,             // name "A"
        4,   0,   0,   0,   0xAC, 0x20, '=', 0,  // text "€="
    };
    EXPECT_EQ(frame, expected);
}

TEST(ControlProtocol, RefusesPayloadsThatAreNotRequestsOrBreakTheLimits) {
    const auto bytes = [](std::initializer_list<int> values) {
        std::vector<uint8_t> out;
        for (int v : values) out.push_back(static_cast<uint8_t>(v));
        return out;
    };
    // Prefixes the magic, version 1 and the store command, so each case lists only the store body:
    // the enable byte, the count, then length-counted strings.
    const auto store = [&](std::initializer_list<int> rest) {
        std::vector<uint8_t> out = bytes({'O', 'V', 'X', 'C', 1, 1});
        for (int v : rest) out.push_back(static_cast<uint8_t>(v));
        return out;
    };
    // Some traces: "fewer items than counted" holds count 2, one item with an empty name and text,
    // and nothing more, so the second name's length runs out. In "text longer than the cap", the
    // bytes 2, 0x80, 0, 0 announce 32770 bytes, which is 16385 units, one past the cap.
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t code;
        const char* says;
    } kCases[] = {
        {"empty", {}, kMalformed, "ends inside its header"},
        {"another protocol", bytes({'G', 'E', 'T', ' ', '/', ' '}), kMalformed, "not a request of this channel"},
        {"a later version", bytes({'O', 'V', 'X', 'C', 2, 1}), kMalformed, "version 2"},
        {"unknown command", bytes({'O', 'V', 'X', 'C', 1, 9}), kMalformed, "command 9"},
        {"enable flag not 0 or 1", store({2, 0, 0, 0, 0}), kMalformed, "enable flag"},
        {"101 items", store({1, 101, 0, 0, 0}), kOverLimit, "101 items"},
        {"count far past the limit", store({1, 0xFF, 0xFF, 0xFF, 0xFF}), kOverLimit, "at most 100"},
        {"fewer items than counted", store({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kMalformed, "ends inside a name"},
        {"text cut short", store({1, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'x', 0}), kMalformed, "ends inside a text"},
        {"odd byte count", store({1, 1, 0, 0, 0, 1, 0, 0, 0, 'x'}), kMalformed, "odd number of bytes"},
        {"text longer than the cap", store({1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x80, 0, 0}), kOverLimit,
         "longer than 16384 characters"},
        {"huge announced text", store({1, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}), kOverLimit, "item 1: a name longer"},
        {"bytes after the items", store({1, 0, 0, 0, 0, 0}), kMalformed, "bytes follow"},
        {"bytes after a clear", bytes({'O', 'V', 'X', 'C', 1, 2, 0}), kMalformed, "bytes follow"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            DecodeRequest(c.payload.data(), c.payload.size());
            // Reached only when nothing was thrown. An exception of any other type escapes and
            // fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // One zero byte past kMaxRequestBytes is refused by the size check before the magic is looked
    // at, so only the exception type is checked.
    const std::vector<uint8_t> oversized(kMaxRequestBytes + 1, 0);
    EXPECT_THROW(DecodeRequest(oversized.data(), oversized.size()), ProtocolError);
}

TEST(ControlProtocol, ClientRefusesWhatTheServiceWouldRefuse) {
    // kMaxItems + 1 items, plus a text and a name each one unit over the cap. Each case must fail
    // inside EncodeRequest with kOverLimit.
    std::vector<PrivacyItem> tooMany(kMaxItems + 1, PrivacyItem{u"n", u"t"});
    const Request kCases[] = {
        Store(tooMany),
        Store({{u"n", std::u16string(kMaxTextUnits + 1, u't')}}),
        Store({{std::u16string(kMaxTextUnits + 1, u'n'), u"t"}}),
    };
    for (const auto& request : kCases) {
        try {
            EncodeRequest(request);
            ADD_FAILURE() << "encoded " << request.items.size() << " item(s)";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(e.code(), kOverLimit);
        }
    }
}

TEST(ControlProtocol, AnswersCarryTheResultAndABoundedMessage) {
    // The 10000-byte message exceeds the 4096 bytes of room, so only its prefix comes back. A
    // result the channel does not define passes through unchanged.
    const Answer kCases[] = {{0, ""}, {0x80040204, "the provider refused"}, {kOverLimit, std::string(10000, 'm')}};
    for (const auto& answer : kCases) {
        const std::vector<uint8_t> payload = Payload(EncodeAnswer(answer));
        EXPECT_LE(payload.size(), kMaxAnswerBytes);
        const Answer decoded = DecodeAnswer(payload.data(), payload.size());
        EXPECT_EQ(decoded.result, answer.result);
        EXPECT_EQ(decoded.message, answer.message.substr(0, kMaxAnswerBytes - 4));
    }
    // Three bytes cannot hold the result field.
    const uint8_t shortAnswer[3] = {0, 0, 0};
    EXPECT_THROW(DecodeAnswer(shortAnswer, sizeof shortAnswer), ProtocolError);
}

}  // namespace
}  // namespace host::control
