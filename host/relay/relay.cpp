// orvexdal-relay: the WebSocket relay between Squid and chat origins. Squid hands it the requests
// that ask to upgrade to WebSocket (as its cache peer: plain for ws://, TLS for bumped wss://);
// the relay connects to the origin (verifying its certificate for wss), completes both handshakes
// and passes messages both ways. Every message the browser sends (text or binary, after the
// protocol library has joined its fragments and undone permessage-deflate) is scanned by the
// provider as an instant message to the site; one holding a private text never reaches the
// origin: the browser's connection is closed with 1008 (policy violation) and a reason naming
// the item, and the origin's with 1000. Messages from the origin are not scanned.
//
// Fail closed: a message past the body cap (also once decompressed), a frame the library cannot
// parse, a message the provider could not check, an idle or too old connection: closed.
//
// SIGHUP: the provider reads the stored configuration (items, variants) again.
#include <signal.h>

#include <atomic>
#include <utility>
// (asio's awaitable.hpp uses std::exchange without including <utility>)
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/relay/relay_scan.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;     // ws:// from Squid, plain
    uint16_t tlsPort = 0;  // bumped wss:// from Squid, over TLS with cert/key
    std::string cert, key;
    std::string upstreamCafile;  // an authority trusted for origins besides the system's
    std::string hostsFile;       // names for origins instead of the resolver (tests)
    std::string module;
    size_t bodyCap = size_t{64} << 20;
    int idleSeconds = 60;
    int lifetimeSeconds = 4 * 3600;
    size_t maxConnections = 512;
    int threads = 2;
};

std::mutex g_logLock;
void Log(const std::string& _line) {
    std::lock_guard lock(g_logLock);
    std::fprintf(stdout, "orvexdal-relay: %s\n", _line.c_str());
    std::fflush(stdout);
}

// The name and port a request's Host header names ("chat.example:8080", "[::1]").
bool SplitHost(const std::string& _host, bool _secure, std::string& _name, std::string& _port) {
    // The default port is set before any check, so a Host without a port gets 443 for TLS and 80
    // for plain, and `_port` holds that default even when the function returns false.
    _port = _secure ? "443" : "80";
    if (_host.empty()) return false;
    // A bracketed IPv6 literal: the name is what lies between the brackets, so "[::1]:9000" gives
    // name "::1" and port "9000", while "[::1]" keeps the default port.
    if (_host.front() == '[') {
        const auto end = _host.find(']');
        if (end == std::string::npos) return false;
        _name = _host.substr(1, end - 1);
        if (end + 1 < _host.size()) {
            // After ']' only a ':' and a port may follow; "[::1]x" is refused.
            if (_host[end + 1] != ':') return false;
            _port = _host.substr(end + 2);
        }
    } else {
        // rfind takes the last colon, so "chat.example:8080" splits into "chat.example" and
        // "8080"; with no colon, substr(0, npos) keeps the whole header as the name and the
        // default port stays.
        const auto colon = _host.rfind(':');
        _name = _host.substr(0, colon);
        if (colon != std::string::npos) _port = _host.substr(colon + 1);
    }
    // Refuses an empty name (as in ":80"), an empty port (as in "host:") or a port of more than
    // five characters; the loop below then requires every port character to be a digit.
    if (_name.empty() || _port.empty() || _port.size() > 5) return false;
    for (char c : _port)
        if (c < '0' || c > '9') return false;
    // Bytes up to and including space, and '/', '@', '?' and '#', are refused in the name, since
    // they would change how an authority is read.
    for (char c : _name)
        if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#') return false;
    return true;
}

// Holds what every connection shares: both TLS contexts, the host overrides and the count of open
// connections. Listen accepts sockets, Serve runs one browser connection, and Serve spawns Upward
// and Downward for the two directions.
class Relay {
public:
    Relay(const Options& _options, relay::Scanner& _scanner)
        : m_options(_options),
          m_scanner(_scanner),
          m_server(ssl::context::tls_server),
          m_client(ssl::context::tls_client) {
        // The client context trusts the system store plus upstreamCafile when it is given;
        // verify_peer makes the origin's TLS handshake fail without a chain to one of them.
        m_client.set_default_verify_paths();
        if (!_options.upstreamCafile.empty()) m_client.load_verify_file(_options.upstreamCafile);
        m_client.set_verify_mode(ssl::verify_peer);
        // The server certificate and key are loaded only when a TLS port is given; a file that
        // cannot be read throws out of the constructor, and main then exits with 1.
        if (_options.tlsPort) {
            m_server.use_certificate_chain_file(_options.cert);
            m_server.use_private_key_file(_options.key, ssl::context::pem);
        }
        if (!_options.hostsFile.empty()) {
            std::ifstream in(_options.hostsFile);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream words(line.substr(0, line.find('#')));
                std::string address, name;
                if (!(words >> address)) continue;
                while (words >> name) m_hosts.emplace(name, address);
            }
        }
    }

    asio::awaitable<void> Listen(tcp::acceptor _acceptor, bool _secure) {
        for (;;) {
            tcp::socket socket =
                co_await _acceptor.async_accept(asio::make_strand(_acceptor.get_executor()), use_awaitable);
            // At the limit the accepted socket goes out of scope at `continue`, which closes it
            // without any answer.
            if (m_active.load() >= m_options.maxConnections) {
                Log("refused a connection: " + std::to_string(m_options.maxConnections) + " connections are open");
                continue;
            }
            // This is the strand made at accept; Serve's timers and child coroutines all run on
            // it.
            auto executor = socket.get_executor();
            if (_secure)
                asio::co_spawn(executor, Serve<true>(std::move(socket)), asio::detached);
            else
                asio::co_spawn(executor, Serve<false>(std::move(socket)), asio::detached);
        }
    }

private:
    // The layer under the WebSocket stream: TLS over TCP for the wss listener, bare TCP for the
    // plain one.
    template <bool Secure>
    using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    template <bool Secure>
    using Socket = websocket::stream<Next<Secure>>;

    // Counts a connection for as long as Serve runs: incremented at construction and decremented
    // on every exit, exceptions included, so m_active matches the connections being served.
    struct Count {
        std::atomic<size_t>& n;
        explicit Count(std::atomic<size_t>& _n) : n(_n) { ++n; }
        ~Count() { --n; }
    };

    template <bool Secure>
    asio::awaitable<void> Serve(tcp::socket _socket) {
        Count count(m_active);
        const auto executor = _socket.get_executor();
        // Names the origin in log lines; it stays "(no request)" until the Host header has been
        // split.
        std::string site = "(no request)";
        try {
            std::unique_ptr<Socket<Secure>> client;
            if constexpr (Secure) {
                client = std::make_unique<Socket<Secure>>(std::move(_socket), m_server);
                beast::get_lowest_layer(*client).expires_after(std::chrono::seconds(30));
                co_await client->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
            } else {
                client = std::make_unique<Socket<Secure>>(std::move(_socket));
            }
            beast::get_lowest_layer(*client).expires_after(std::chrono::seconds(30));
            beast::flat_buffer buffer;
            // An upgrade request has no body; a header block over 16 KiB fails the read, and the
            // catch below ends the connection.
            http::request_parser<http::empty_body> parser;
            parser.header_limit(16 * 1024);
            // The request is read here rather than by async_accept, so its headers can pick and
            // reach the origin before the browser gets any answer.
            co_await http::async_read(client->next_layer(), buffer, parser, use_awaitable);
            http::request<http::empty_body> request = parser.release();
            std::string name, port;
            const std::string hostHeader(request[http::field::host]);
            // Anything but a WebSocket upgrade whose Host splits cleanly gets a 400 with
            // Connection: close; the stream is destroyed on co_return, which closes the socket.
            if (!websocket::is_upgrade(request) || !SplitHost(hostHeader, Secure, name, port)) {
                Log("refused a request that is not a WebSocket handshake with a host");
                http::response<http::string_body> refusal{http::status::bad_request, request.version()};
                refusal.set(http::field::connection, "close");
                refusal.body() = "not a WebSocket handshake\n";
                refusal.prepare_payload();
                co_await http::async_write(client->next_layer(), refusal, use_awaitable);
                co_return;
            }
            site = name;
            const std::string target(request.target());

            // The origin.
            Socket<Secure> upstream = co_await Connect<Secure>(executor, name, port);
            // Both roles are enabled on both streams, so deflate can be negotiated separately with
            // the browser and with the origin, and Upward always reads inflated bytes.
            websocket::permessage_deflate deflate;
            deflate.client_enable = true;
            deflate.server_enable = true;
            upstream.set_option(deflate);
            client->set_option(deflate);
            for (auto* ws : {client.get(), &upstream}) {
                ws->read_message_max(m_options.bodyCap);
                // With auto_fragment off, each forwarded message is written as a single frame.
                ws->auto_fragment(false);
            }
            // Only these headers are copied from the browser's request to the origin's handshake.
            // The lambda holds `request` by reference, which lives in Serve until the connection
            // ends.
            upstream.set_option(websocket::stream_base::decorator([&request](websocket::request_type& _out) {
                for (const auto field :
                     {http::field::origin, http::field::cookie, http::field::user_agent,
                      http::field::sec_websocket_protocol, http::field::authorization, http::field::accept_language})
                    if (request.count(field)) _out.set(field, request[field]);
            }));
            websocket::response_type answer;
            // The origin's handshake reuses the browser's Host header and target, and `answer`
            // receives the origin's reply.
            co_await upstream.async_handshake(answer, hostHeader, target, use_awaitable);
            const std::string protocol(answer[http::field::sec_websocket_protocol]);
            client->set_option(websocket::stream_base::decorator([protocol](websocket::response_type& _out) {
                if (!protocol.empty()) _out.set(http::field::sec_websocket_protocol, protocol);
            }));
            // The 30 s stream deadlines would cut long-lived connections; from here the WebSocket
            // timeout option governs.
            beast::get_lowest_layer(*client).expires_never();
            beast::get_lowest_layer(upstream).expires_never();
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = std::chrono::seconds(30);
            // With keep-alive pings off, a stream that receives nothing for idleSeconds is closed
            // by the library, and the pending read in that direction fails.
            limits.idle_timeout = std::chrono::seconds(m_options.idleSeconds);
            limits.keep_alive_pings = false;
            client->set_option(limits);
            upstream.set_option(limits);
            // Answers the browser with the request already read; the 30 s handshake_timeout
            // applies to this step.
            co_await client->async_accept(request, use_awaitable);

            // Both directions at once; the first to end closes the other. A connection past its
            // lifetime is closed too.
            asio::steady_timer lifetime(executor, std::chrono::seconds(m_options.lifetimeSeconds));
            // When the lifetime expires, both sockets are closed, so the pending reads and writes
            // in Upward and Downward fail and both coroutines end; a cancelled wait returns at
            // once.
            lifetime.async_wait([&](beast::error_code _error) {
                if (_error) return;
                Log("closed a connection to " + site + " after " + std::to_string(m_options.lifetimeSeconds) + " s");
                beast::get_lowest_layer(*client).close();
                beast::get_lowest_layer(upstream).close();
            });
            // Counts the two direction coroutines still running; it is shared between their
            // completion handlers.
            auto done = std::make_shared<int>(2);
            // The first direction to end (count 2 to 1) cancels what is pending on both sockets
            // and gives each 5 s, so the other direction stops and cannot wait forever on a close.
            auto finish = [&, done](std::exception_ptr) {
                if (--*done == 1) {
                    beast::get_lowest_layer(*client).cancel();
                    beast::get_lowest_layer(upstream).cancel();
                    beast::get_lowest_layer(*client).expires_after(std::chrono::seconds(5));
                    beast::get_lowest_layer(upstream).expires_after(std::chrono::seconds(5));
                }
            };
            // Never expires by itself: Serve waits on it until the second completion cancels it,
            // which keeps client, upstream and request alive while both children hold references
            // to them.
            asio::steady_timer both(executor, asio::steady_timer::time_point::max());
            asio::co_spawn(executor, Upward<Secure>(*client, upstream, site), [&, finish](std::exception_ptr _e) {
                finish(_e);
                // The completion handlers run on the strand, so the decrement and this test do not
                // race; the wait in Serve ends only when both have run.
                if (*done == 0) both.cancel();
            });
            asio::co_spawn(executor, Downward<Secure>(upstream, *client), [&, finish](std::exception_ptr _e) {
                finish(_e);
                if (*done == 0) both.cancel();
            });
            beast::error_code ignored;
            // The wait always ends with operation_aborted, which is ignored on purpose.
            co_await both.async_wait(asio::redirect_error(use_awaitable, ignored));
            // Cancels the lifetime timer, whose handler holds references into this frame; it then
            // runs with an error and returns without touching the sockets.
            lifetime.cancel();
        } catch (const boost::system::system_error& e) {
            // Ordinary endings (cancellation, a WebSocket close, EOF) are not logged; other errors
            // are logged with the site.
            if (e.code() != asio::error::operation_aborted && e.code() != websocket::error::closed &&
                e.code() != asio::error::eof)
                Log("closed a connection to " + site + ": " + e.code().message());
        } catch (const std::exception& e) {
            Log("closed a connection to " + site + ": " + e.what());
        }
    }

    template <bool Secure>
    asio::awaitable<Socket<Secure>> Connect(asio::any_io_executor _executor, const std::string& _name,
                                            const std::string& _port) {
        // A hosts-file entry changes only the address that is resolved; SNI and certificate
        // verification below still use the name from the Host header.
        const auto known = m_hosts.find(_name);
        tcp::resolver resolver(_executor);
        auto addresses =
            co_await resolver.async_resolve(known == m_hosts.end() ? _name : known->second, _port, use_awaitable);
        std::unique_ptr<Socket<Secure>> made;
        if constexpr (Secure) {
            Socket<Secure> upstream(_executor, m_client);
            beast::get_lowest_layer(upstream).expires_after(std::chrono::seconds(30));
            co_await beast::get_lowest_layer(upstream).async_connect(addresses, use_awaitable);
            // SNI must be set on the native handle before the handshake, or the origin cannot pick
            // a certificate for this name.
            if (!SSL_set_tlsext_host_name(upstream.next_layer().native_handle(), _name.c_str()))
                throw std::runtime_error("the origin's name cannot be sent");
            // Adds a check of the certificate's names against the Host name to the chain check
            // that verify_peer performs.
            upstream.next_layer().set_verify_callback(ssl::host_name_verification(_name));
            co_await upstream.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
            co_return upstream;
        } else {
            Socket<Secure> upstream(_executor);
            beast::get_lowest_layer(upstream).expires_after(std::chrono::seconds(30));
            co_await beast::get_lowest_layer(upstream).async_connect(addresses, use_awaitable);
            co_return upstream;
        }
    }

    // Browser to origin: every message scanned before it goes on.
    template <bool Secure>
    asio::awaitable<void> Upward(Socket<Secure>& _client, Socket<Secure>& _upstream, const std::string& _site) {
        // One buffer is reused, and it is cleared before each read so it holds just the current
        // message.
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            beast::error_code error;
            co_await _client.async_read(buffer, asio::redirect_error(use_awaitable, error));
            // When the browser closes normally, the origin gets a normal 1000 close; the outcome
            // of that close is ignored.
            if (error == websocket::error::closed) {
                co_await _upstream.async_close(websocket::close_code::normal,
                                               asio::redirect_error(use_awaitable, error));
                co_return;
            }
            // Any other read error ends this direction without closing the origin; Serve's finish
            // then cancels the other side. Only cap hits and errors in the WebSocket or zlib
            // categories are logged, so socket errors such as a cancellation pass silently.
            if (error) {
                if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow)
                    Log("closed a connection to " + _site + ": a message past the cap of " +
                        std::to_string(m_options.bodyCap) + " bytes");
                else if (error.category() == websocket::make_error_code(websocket::error::closed).category() ||
                         error.category() == beast::zlib::make_error_code(beast::zlib::error::need_buffers).category())
                    Log("closed a connection to " + _site + ": " + error.message());
                co_return;
            }
            // A view into the buffer, valid until the next clear; the scanner gets the whole
            // message at once.
            const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
            const bool binary = _client.got_binary();
            const relay::Verdict verdict = m_scanner.Check(_site, bytes, binary);
            // A held message is never forwarded. An empty failure means the provider found an
            // item; a non-empty one means the message could not be checked.
            if (verdict.held) {
                if (verdict.failure.empty())
                    Log("blocked a chat message to " + _site + " (" + std::to_string(bytes.size()) +
                        " bytes): it holds " + verdict.item);
                else
                    Log("refused a chat message to " + _site + ": " + verdict.failure);
                std::string reason = verdict.failure.empty() ? "private text: " + verdict.item : "not checked";
                // A close frame's payload is at most 125 bytes, 2 of which are the code. "private
                // text: " is 14 bytes, so an item name longer than 109 bytes is cut off.
                if (reason.size() > 123) reason.resize(123);  // a close reason is at most 123 bytes
                // The browser is closed first with 1008 and the reason, then the origin with 1000;
                // errors from either close are ignored, since the direction ends anyway.
                co_await _client.async_close(websocket::close_reason(websocket::close_code::policy_error, reason),
                                             asio::redirect_error(use_awaitable, error));
                co_await _upstream.async_close(websocket::close_code::normal,
                                               asio::redirect_error(use_awaitable, error));
                co_return;
            }
            // The outgoing message keeps the browser's frame type, text or binary.
            _upstream.binary(binary);
            // A write error throws out of Upward; its completion handler in Serve still runs
            // finish, which does not look at the exception.
            co_await _upstream.async_write(buffer.data(), use_awaitable);
        }
    }

    // Origin to browser: passed on as it comes.
    template <bool Secure>
    asio::awaitable<void> Downward(Socket<Secure>& _upstream, Socket<Secure>& _client) {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            beast::error_code error;
            co_await _upstream.async_read(buffer, asio::redirect_error(use_awaitable, error));
            // When the origin closes, its close code and reason are passed on to the browser; any
            // other error just ends this direction.
            if (error) {
                if (error == websocket::error::closed)
                    co_await _client.async_close(_upstream.reason(), asio::redirect_error(use_awaitable, error));
                co_return;
            }
            // The frame type of the origin's message is kept toward the browser.
            _client.binary(_upstream.got_binary());
            co_await _client.async_write(buffer.data(), use_awaitable);
        }
    }

    // A reference to main's Options, which must outlive the Relay.
    const Options& m_options;
    relay::Scanner& m_scanner;
    ssl::context m_server;
    ssl::context m_client;
    // Filled only in the constructor and then only read, so threads share it without a lock.
    std::map<std::string, std::string> m_hosts;
    // Read by Listen against maxConnections and changed only by Count.
    std::atomic<size_t> m_active{0};
};

const char kUsage[] =
    "usage: orvexdal-relay --module <Orvexdal.so> [--listen <port>] [--tls-listen <port> --cert <pem> --key <pem>]\n"
    "                      [--upstream-cafile <pem>] [--hosts-file <file>] [--body-cap <bytes>]\n"
    "                      [--idle <seconds>] [--lifetime <seconds>] [--max-connections <n>] [--threads <n>]\n"
    "Port 0 picks a free one; the ports in use are printed as \"listening ws <port>\" and \"listening wss <port>\".\n";

// Every option takes exactly one value, and a repeated option overwrites the earlier one. Errors
// return false with a message in _error.
bool ParseOptions(int argc, char** argv, Options& _options, std::string& _error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last has no value and is refused, so "--module" alone fails here.
        if (i + 1 >= argc) {
            _error = "missing value for " + arg;
            return false;
        }
        const std::string value = argv[++i];
        // The whole value must be digits up to _max: "12x" stops early and fails, and "-1" wraps
        // in stoull to a value above _max and fails too.
        auto number = [&](unsigned long long _max) {
            size_t used = 0;
            unsigned long long n = 0;
            try {
                n = std::stoull(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != value.size() || n > _max)
                throw std::invalid_argument(arg + ": not a number up to " + std::to_string(_max) + ": " + value);
            return n;
        };
        try {
            if (arg == "--module")
                _options.module = value;
            else if (arg == "--listen")
                _options.port = static_cast<uint16_t>(number(65535));
            else if (arg == "--tls-listen")
                _options.tlsPort = static_cast<uint16_t>(number(65535));
            else if (arg == "--cert")
                _options.cert = value;
            else if (arg == "--key")
                _options.key = value;
            else if (arg == "--upstream-cafile")
                _options.upstreamCafile = value;
            else if (arg == "--hosts-file")
                _options.hostsFile = value;
            else if (arg == "--body-cap")
                _options.bodyCap = number(size_t{1} << 40);
            else if (arg == "--idle")
                _options.idleSeconds = static_cast<int>(number(86400));
            else if (arg == "--lifetime")
                _options.lifetimeSeconds = static_cast<int>(number(7 * 86400));
            else if (arg == "--max-connections")
                _options.maxConnections = number(1 << 20);
            else if (arg == "--threads")
                _options.threads = static_cast<int>(number(256));
            else {
                _error = "unknown option " + arg;
                return false;
            }
        } catch (const std::invalid_argument& e) {
            _error = e.what();
            return false;
        }
    }
    // The provider's path must be absolute.
    if (_options.module.empty() || _options.module.front() != '/') {
        _error = "--module <absolute path of the provider> is required";
        return false;
    }
    // When no TLS port is given, giving only one of --cert and --key is refused.
    if (_options.tlsPort == 0 && (!_options.cert.empty()) != (!_options.key.empty())) {
        _error = "--cert and --key go together";
        return false;
    }
    // Limits may not be 0, whereas ports may: port 0 lets the system pick a free one.
    if (_options.bodyCap == 0 || _options.idleSeconds == 0 || _options.lifetimeSeconds == 0 ||
        _options.maxConnections == 0 || _options.threads == 0) {
        _error = "limits must be greater than 0";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    // Whether the TLS listener opens depends on "--cert" appearing among the arguments, not on
    // --tls-listen.
    bool wantTls = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--cert") wantTls = true;
    // Help is printed only when it is the sole argument; elsewhere "-h" is an unknown option.
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "orvexdal-relay: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    try {
        // The provider is loaded first; a ScannerError leads to exit 1 with the provider's
        // message.
        relay::Scanner scanner(options.module);
        // The concurrency hint matches the number of threads that run the context.
        asio::io_context io(options.threads);
        Relay relayServer(options, scanner);
        const auto address = asio::ip::make_address(options.address);
        // The plain listener always opens; with port 0 the printed port is the one the system
        // picked.
        tcp::acceptor plain(io, {address, options.port});
        std::printf("listening ws %u\n", plain.local_endpoint().port());
        asio::co_spawn(io, relayServer.Listen(std::move(plain), false), asio::detached);
        if (wantTls) {
            tcp::acceptor secure(io, {address, options.tlsPort});
            std::printf("listening wss %u\n", secure.local_endpoint().port());
            asio::co_spawn(io, relayServer.Listen(std::move(secure), true), asio::detached);
        }
        // Both "listening" lines are flushed together, so a reader of stdout sees them before any
        // connection is served.
        std::fflush(stdout);
        asio::signal_set signals(io, SIGHUP, SIGINT, SIGTERM);
        // SIGINT and SIGTERM stop the context without re-arming. SIGHUP reloads the provider, logs
        // 0 as success and any other value as the failure code, and waits again; the handler is
        // captured by reference so it can re-register itself.
        std::function<void(const beast::error_code&, int)> onSignal = [&](const beast::error_code& _error,
                                                                          int _signal) {
            if (_error) return;
            if (_signal != SIGHUP) {
                io.stop();
                return;
            }
            const long started = scanner.Reload();
            Log(started == 0 ? std::string("read the stored configuration again")
                             : "the provider did not start again: " + std::to_string(started));
            signals.async_wait(onSignal);
        };
        signals.async_wait(onSignal);
        std::vector<std::thread> threads;
        // threads minus one extra threads plus the main thread run the context, so the default of
        // 2 gives two runners.
        for (int i = 1; i < options.threads; ++i) threads.emplace_back([&io] { io.run(); });
        io.run();
        // Stops the context so the other threads' run calls return as well before they are joined.
        io.stop();
        for (auto& t : threads) t.join();
    } catch (const relay::ScannerError& e) {
        std::fprintf(stderr, "orvexdal-relay: the provider is unavailable: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvexdal-relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
