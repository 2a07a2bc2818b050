// What the ICAP service decides about one request, apart from the ICAP server: the provider
// shared by the server's threads, and one exchange per request. This header carries no
// platform or server types, so the c-icap glue and the tests include it alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/privacy_item.h"
#include "host/icap/cooldown.h"

namespace host {
class BodySpool;
}
namespace book {
struct ItemShape;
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
// the start's result code. When the stored configuration cannot be read (the store or the key
// setting), nothing is stopped: the provider keeps scanning with the configuration it has, the
// reason goes to *_unreadable and the result is a failure code.
int32_t ReloadProvider(std::string* _unreadable = nullptr);
// The provider's service state in words ("Running"), "not loaded" without one.
std::string ProviderState();

// Bodies: one larger than the provider takes is refused as soon as it is known to be (its
// declared length, else the byte past the cap), and the bodies this process holds at once never
// pass _spoolQuota together (a request that would pass it is refused). Call before any exchange.
void SetSpoolQuota(uint64_t _spoolQuota);
// The cool-down after blocks (see cooldown.h). Call before any exchange.
void SetCoolDown(const CoolDownSettings& _settings);
// The block book shared by the workers (see host/book/block_book.h) at _path: created here
// when missing (call before forking workers), opened by each process on first use. Empty
// _path: each worker keeps only its own cool-downs. _floodCandidates: the flood rule's
// threshold (see host/book/item_shape.h), 0 off. When the book cannot be used, requests are
// still decided and held by the worker's own cool-downs, and a line says so once a minute.
// Call after SetCoolDown (a cool-down of 0 turns the book's holds off too) and before any exchange.
struct BookOptions {
    std::string path;
    std::chrono::seconds clientHold{30};
    std::chrono::seconds maxClientHold{86400};
    std::chrono::hours retention{24 * 30};
    size_t floodCandidates = 400;
};
void SetBook(const BookOptions& _options);
// The clock the book's holds and records use, in seconds since the epoch (tests drive it).
void SetBookClock(int64_t (*_now)());
// Lines for the server's log at its default level (cool-downs started, requests held); never a
// text. Called from the exchanges' threads.
void SetEventLog(void (*_log)(const std::string& _line));
// Removes the spool folders under _spoolDir (empty: the system temporary folder) left by
// processes that are gone (a worker killed mid-upload), with the request bodies in them.
// Returns how many.
size_t SweepStaleSpools(const std::string& _spoolDir);

// The protected account a request comes from, as the proxy names it (X-Orvexdal-Account), for
// log lines: the name when it is one an account can have (letters, digits, '.', '_', '-', at
// most 32, not starting with '-'), "(unreadable account)" otherwise, "" when none was sent.
std::string AccountForLog(const std::string& _header);

// The answer to a request: allow it unchanged, or answer it ourselves with _head (status line
// and header lines, CRLF each) and _body. A request the provider could not check is refused,
// never let through unchecked; failure then says why, for the server's log.
struct Decision {
    bool allowed = true;
    std::string head;
    std::string body;
    std::string failure;
};

// The answer to a request for the household set-up pages (the proxy marks those with
// X-Orvexdal-Setup): _url's path picks one of a fixed set of files in _dir ("/" and "/setup" the
// page, "/proxy.pac", "/orvexdal-proxy-ca.crt" PEM, "/orvexdal-proxy-ca.der" DER); any other
// path is 404, a method other than GET or HEAD 405, a missing file 503. No part of _url ever
// becomes part of a path.
Decision SetupAnswer(const std::string& _dir, const std::string& _method, const std::string& _url);

class Exchange {
public:
    // _threshold: body bytes kept in memory before spooling to a file under _spoolDir.
    Exchange(size_t _threshold, const std::string& _spoolDir);
    ~Exchange();

    // The request line and header lines as the client sent them (CRLF each), and the client's
    // address as the proxy reports it (empty when it does not). False when they cannot be read:
    // the request is then refused, never let through unscanned.
    bool SetHead(const std::string& _head, const std::string& _client = "");
    // The host of the connection the proxy sends this request down (a bumped tunnel's CONNECT
    // host; Squid: the X-Orvexdal-Tunnel header). A request whose URL or Host names another host
    // is refused: it would be judged by one name and delivered to another; so is an empty name.
    // Call after SetHead.
    void SetTunnel(const std::string& _name);
    // True when the answer is known before the rest of the body (the head cannot be read, the
    // body is past the cap or the spool quota): Decide() gives it without waiting.
    bool Refused() const;
    // True when this is a request for the block page: answer it with BlockPage().
    bool ForBlockPage() const;
    Decision BlockPage() const;
    // Body bytes in order; ignored once Refused(). Throws std::runtime_error when the spool
    // cannot be written.
    void Append(const char* _data, size_t _size);
    // Scans what has been collected and decides.
    Decision Decide();
    // Reads collected body bytes back (for a client that cannot take "no modification").
    size_t Read(size_t _offset, char* _buffer, size_t _size);
    // The method and URL without query, for log lines ("(unreadable head)" if none).
    std::string ForLog() const;

private:
    // The block book's part of Decide (see SetBook): a hold it knows of, the flood rule, and
    // recording a block in the book and the worker's own cool-downs.
    std::optional<Decision> HeldByBook(const std::string& _domain);
    void BookHeld(const std::string& _domain, const std::string& _item, bool _wholeClient);
    std::optional<Decision> Flood(const std::string& _domain);
    void RecordBlock(const std::string& _domain, const std::string& _item, bool _flood, const std::string& _response);
    std::optional<std::string> FloodedItem(const std::vector<book::ItemShape>& _shapes);

    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace icap
