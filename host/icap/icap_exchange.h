// What the ICAP service decides about one request, apart from the ICAP server: the provider
// shared by the server's threads, and one exchange per request. This header carries no
// platform or server types, so the c-icap glue and the tests include it alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/core/privacy_item.h"

namespace host {
class BodySpool;
}

namespace icap {

// Loads and starts the provider at _modulePath (absolute) and reads the block-page URL. False
// with a one-line reason in _error when the service cannot work. Not thread-safe: call once
// before any exchange.
bool StartProvider(const std::string& _modulePath, std::string& _error);
void StopProvider();
// The block-page URL in use, without its query (for a log line).
std::string BlockPageForLog();
// Hands the running provider new privacy items (a store-value call: it stores them and
// publishes a new configuration while exchanges go on scanning; _bEnable false with no items
// switches the protection off). Returns the provider's result code. Safe while exchanges scan;
// not while StartProvider or StopProvider run.
int32_t StoreItems(bool _bEnable, const std::vector<host::PrivacyItem>& _items);
// Starts the provider again, so it reads the stored configuration anew (items, exempt sites,
// character sets, block page); scans wait for it rather than meet a stopped provider. Returns
// the start's result code.
int32_t ReloadProvider();
// The provider's service state in words ("Running"), "not loaded" without one.
std::string ProviderState();

// The answer to a request: allow it unchanged, or answer it ourselves with _head (status line
// and header lines, CRLF each) and _body. A request the provider could not check is refused,
// never let through unchecked; failure then says why, for the server's log.
struct Decision {
    bool allowed = true;
    std::string head;
    std::string body;
    std::string failure;
};

class Exchange {
public:
    // _threshold: body bytes kept in memory before spooling to a file under _spoolDir.
    Exchange(size_t _threshold, const std::string& _spoolDir);
    ~Exchange();

    // The request line and header lines as the client sent them (CRLF each). False (and the
    // request is let through unscanned) when they are not an HTTP request.
    bool SetHead(const std::string& _head);
    // True when this is a request for the block page: answer it with BlockPage().
    bool ForBlockPage() const;
    Decision BlockPage() const;
    // Body bytes in order. Throws std::runtime_error when the spool cannot be written.
    void Append(const char* _data, size_t _size);
    // Scans what has been collected and decides.
    Decision Decide();
    // Reads collected body bytes back (for a client that cannot take "no modification").
    size_t Read(size_t _offset, char* _buffer, size_t _size);
    // The method and URL without query, for log lines.
    std::string ForLog() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace icap
