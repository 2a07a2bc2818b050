/*
 * Decides whether one relayed WebSocket message is held, using a provider that each Scanner loads
 * and starts once. Check turns the bytes into UTF-16 with MessageText, which calls ValidUtf8 to
 * choose how a binary frame is read. It wraps the text as an instant-message record addressed to
 * the site, scans it under a shared lock and turns the provider's verdict into a Verdict. Reload
 * stops and restarts the provider under the exclusive lock. Any exception during a check holds the
 * message.
 */
#include "host/relay/relay_scan.h"

#include <cstdio>
#include <mutex>

#include "host/core/provider_host.h"
#include "common/pal/wide.h"
#include "host/core/records.h"

namespace relay {

// Walks the bytes one sequence at a time: the lead byte gives the number of continuation bytes and
// their low bits. For example, "\xc3\xa9" gives extra 1 and cp (0x03 << 6) | 0x29 = 0xE9, which is
// at least 0x80, so it is accepted. An empty input is valid.
bool ValidUtf8(std::string_view _bytes) {
    size_t i = 0;
    const size_t n = _bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(_bytes[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence with extra continuation bytes needs indexes i+1 through i+extra, so i + extra
        // must stay below n. "ab\xe2\x82" fails here with i 2, extra 2, n 4.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(_bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::u16string MessageText(std::string_view _bytes, bool _binary) {
    if (!_binary || ValidUtf8(_bytes)) return pal::FromUtf8(_bytes);
    // Each byte becomes one UTF-16 unit of the same value (0xFF becomes U+00FF), so the text is
    // exactly as long as the input and no digits are merged or dropped.
    std::u16string text(_bytes.size(), u'\0');
    for (size_t i = 0; i < _bytes.size(); ++i) text[i] = static_cast<unsigned char>(_bytes[i]);
    return text;
}

namespace {
std::string Hex(uint32_t _code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(_code));
    return text;
}
}  // namespace

// HostError from Open is rethrown as ScannerError with its code in hex, and a failed Start also
// throws, so a Scanner that exists has a started provider.
Scanner::Scanner(const std::string& _modulePath) {
    try {
        m_provider = host::ProviderHost::Open(pal::FromUtf8(_modulePath));
    } catch (const host::HostError& e) {
        throw ScannerError(std::string(e.what()) + " (" + Hex(e.code()) + ")");
    }
    const HRESULT started = m_provider->Start();
    if (FAILED(started)) throw ScannerError("the provider did not start (" + Hex(static_cast<uint32_t>(started)) + ")");
}

Scanner::~Scanner() = default;

Verdict Scanner::Check(std::string_view _site, std::string_view _bytes, bool _binary) {
    Verdict verdict;
    try {
        host::MessageRecord record =
            host::BuildImRecord({{u"browser", pal::FromUtf8(_site), MessageText(_bytes, _binary)}},
                                SrvFrwk::DataTypes::kTrafficImKind4, {u"relay", u"WebSocket"});
        HRESULT result;
        {
            // A shared lock lets many Checks scan at once, while Reload's unique lock waits for
            // them and keeps new scans out.
            std::shared_lock lock(m_lock);
            result = m_provider->Scan(*record);
        }
        const host::Verdict answer = host::ReadVerdict(result, *record);
        // A block with no item names still gets a placeholder item. A failed result with no answer
        // is held as a failure, but a failed result the verdict did answer and did not block lets
        // the message through.
        if (answer.blocked) {
            verdict.held = true;
            verdict.item = answer.items.empty() ? "a private text" : answer.items.front();
        } else if (!answer.answered && FAILED(result)) {
            verdict.held = true;
            verdict.failure = "the provider could not scan it (" + Hex(static_cast<uint32_t>(result)) + ")";
        }
    } catch (const std::exception& e) {
        verdict.held = true;
        verdict.failure = e.what();
    }
    return verdict;
}

long Scanner::Reload() {
    // Stop and Start run under the exclusive lock, so no scan can reach the provider between them.
    std::unique_lock lock(m_lock);
    m_provider->Stop();
    return m_provider->Start();
}

}  // namespace relay
