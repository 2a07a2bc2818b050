#include "host/icap/icap_exchange.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "framework/Common/Frwk_StringUtility.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"
#include "host/book/block_book.h"
#include "host/book/item_shape.h"
#include "host/book/site_name.h"
#include "framework/Common/Frwk_Results.h"
#include "host/blockpage/blockpage.h"
#include "host/core/configuration.h"
#include "host/core/provider_host.h"
#include "host/core/records.h"

namespace icap {

namespace {

std::unique_ptr<host::ProviderHost> g_provider;
std::string g_blockPageUrl;
constexpr uint64_t g_bodyCap = SrvFrwk::DataTypes::HttpByteArrayData::kMaxBodyBytes;
uint64_t g_spoolQuota = 256ull << 20;
std::atomic<uint64_t> g_held{0};  // body bytes the exchanges of this process hold
CoolDownBook g_coolDown;
void (*g_eventLog)(const std::string&) = nullptr;
// The names of the current items: the block page names only these. Their shapes, for the flood rule.
std::mutex g_namesLock;
std::vector<std::string> g_itemNames;
std::vector<book::ItemShape> g_itemShapes;

// The book every worker shares; the worker's own cool-downs stand in while it cannot be used.
std::unique_ptr<book::BlockBook> g_book;
size_t g_floodCandidates = 400;
int64_t (*g_bookNow)() = book::NowSeconds;
std::atomic<int64_t> g_bookFailureSaid{INT64_MIN / 2};  // long ago, without overflow

void Event(const std::string& line) {
    if (g_eventLog) g_eventLog(line);
}

void ReadItemNames() {
    std::vector<std::string> names;
    try {
        names = host::StoredItemNames();
    } catch (const std::exception&) {
        // the block page then names nothing: a generic text instead
    }
    std::vector<book::ItemShape> shapes;
    try {
        shapes = book::ParseShapes(host::StoredItemShapes());
    } catch (const std::exception& e) {
        Event(std::string("the items' shapes cannot be read, the flood rule is off until the next publish: ") +
              e.what());
    }
    std::lock_guard<std::mutex> hold(g_namesLock);
    g_itemNames = std::move(names);
    g_itemShapes = std::move(shapes);
}

// The book failed: said at most once a minute, never per request.
void BookFailed(const std::exception& e) {
    const int64_t now = g_bookNow();
    int64_t said = g_bookFailureSaid.load();
    if (now - said < 60 || !g_bookFailureSaid.compare_exchange_strong(said, now)) return;
    Event(std::string(e.what()) + "; requests are held by this worker's own cool-downs until it can be used");
}
// Whether this process's provider holds the stored configuration. A worker forked from the
// server inherits the provider as it was at the fork, and the items may have been published
// since (through another worker, or sfhost) or never reach it: the fork clears the flag, and
// before its first scan the worker restarts the provider, which reads the stored items again.
std::atomic<bool> g_current{false};
// Scans and store-values hold the provider shared; a restart holds it alone, so no scan ever
// meets a provider between its stop and its start (requests wait for the restart instead).
std::shared_mutex g_providerUse;

// Stops and starts the provider, which reads the stored configuration anew. Requires
// g_providerUse held alone. A provider that fails to start again answers every scan with a
// failure, and every request is then refused (never let through unchecked).
HRESULT Restart() {
    g_provider->Stop();
    const HRESULT started = g_provider->Start();
    if (SrvFrwk::Result::Failed(started)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(started));
        Event(std::string("the provider did not start again (") + code + "); requests are refused; see sfhost status");
    }
    ReadItemNames();
    try {
        g_blockPageUrl = host::ReadBlockPageUrl();
    } catch (const std::exception&) {
        // The provider refuses an unreadable block page on its own; the page is not served.
        g_blockPageUrl.clear();
    }
    g_current.store(true, std::memory_order_release);
    return started;
}

// Runs _use with the provider, restarting it first when it is not current.
template <class Use>
auto WithCurrentProvider(Use _use) {
    for (;;) {
        {
            std::shared_lock<std::shared_mutex> shared(g_providerUse);
            if (g_current.load(std::memory_order_acquire)) return _use(*g_provider);
        }
        std::unique_lock<std::shared_mutex> alone(g_providerUse);
        if (!g_current.load(std::memory_order_relaxed)) Restart();
    }
}

// Query strings may carry private texts: log lines show URLs without them.
using Frwk::Utility::WithoutQuery;

// The answer to a request that was not checked (a head that cannot be read, a body past the
// cap, a spool it could not read, a block without a usable block page): refused, so nothing
// leaves unchecked. _reason is for the client and the log; it never holds a text.
Decision Refusal(const std::string& _reason) {
    Decision decision;
    decision.allowed = false;
    decision.failure = _reason;
    decision.head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
    decision.body = "This request was not sent: it could not be checked for private information (" + _reason + ").\n";
    return decision;
}

Decision Unchecked(HRESULT _result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(_result));
    Decision decision = Refusal(code);
    decision.failure = std::string("the provider could not check it (") + code + ")";
    return decision;
}

// The Location of a blocking response, when it is an absolute http(s) URL; empty otherwise.
std::string UsableLocation(const std::string& head) {
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 9 || strncasecmp(line.c_str(), "Location:", 9) != 0) continue;
        const auto value = line.find_first_not_of(" \t", 9);
        if (value == std::string::npos) return {};
        const std::string url = line.substr(value);
        const bool http = strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
        return http ? url : std::string();
    }
    return {};
}

// Splits a provider's blocking response into our answer.
Decision Answer(const std::string& response) {
    Decision decision;
    decision.allowed = false;
    size_t end = response.find("\r\n\r\n"), skip = 4;
    if (end == std::string::npos) end = response.find("\n\n"), skip = 2;
    decision.head = response.substr(0, end == std::string::npos ? response.size() : end) + "\r\n";
    if (end != std::string::npos) decision.body = response.substr(end + skip);
    return decision;
}

// A host as a name compares: lower case, without a trailing dot, an IPv6 address without its
// brackets.
std::string ComparableHost(std::string _host) {
    if (_host.size() >= 2 && _host.front() == '[' && _host.back() == ']') _host = _host.substr(1, _host.size() - 2);
    while (!_host.empty() && _host.back() == '.') _host.pop_back();
    for (char& c : _host) c = Frwk::Utility::LowerAscii(c);
    return _host;
}

// The host part of a Host field's value ("shop.example:443" -> "shop.example").
std::string HostFieldHost(const std::string& _value) {
    if (!_value.empty() && _value.front() == '[') return _value.substr(0, _value.find(']') + 1);
    return _value.substr(0, _value.find(':'));
}

bool AliveProcess(unsigned long pid) {
    return pid > 0 && pid <= static_cast<unsigned long>(INT32_MAX) &&
           (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

bool StartProvider(const std::string& _modulePath, std::string& _error) {
    try {
        auto provider = host::ProviderHost::Open(pal::FromUtf8(_modulePath));
        const HRESULT started = provider->Start();
        if (SrvFrwk::Result::Failed(started))
            throw host::HostError("the provider did not start", static_cast<uint32_t>(started));
        g_blockPageUrl = host::ReadBlockPageUrl();
        g_provider = std::move(provider);
        ReadItemNames();
        static const int forkHook = pthread_atfork(nullptr, nullptr, [] { g_current = false; });
        (void)forkHook;
        g_current = true;
        return true;
    } catch (const host::HostError& e) {
        char code[24];
        std::snprintf(code, sizeof code, " (0x%08x)", static_cast<unsigned>(e.code()));
        _error = e.what() + std::string(code);
    } catch (const std::exception& e) {
        _error = e.what();
    }
    return false;
}

void StopProvider() { g_provider.reset(); }

int32_t StoreItems(bool _bEnable, const std::vector<host::PrivacyItem>& _items) {
    if (!g_provider) return SrvFrwk::Result::kServiceState;
    const int32_t result =
        WithCurrentProvider([&](host::ProviderHost& _provider) { return _provider.StoreItems(_bEnable, _items); });
    if (!SrvFrwk::Result::Failed(result)) {
        std::vector<std::string> names;
        std::vector<book::ItemShape> shapes;
        for (const auto& item : _items) {
            names.push_back(pal::ToUtf8(item.name));
            shapes.push_back(book::ShapeOf(names.back(), item.text));
        }
        // The texts are in hand only here: their shapes go beside the items, for the workers
        // that read the store later.
        try {
            host::WriteItemShapes(book::FormatShapes(shapes));
        } catch (const std::exception& e) {
            Event(std::string("the items' shapes were not stored: ") + e.what());
        }
        std::lock_guard<std::mutex> hold(g_namesLock);
        g_itemNames = std::move(names);
        g_itemShapes = std::move(shapes);
    }
    return result;
}

void SetSpoolQuota(uint64_t _spoolQuota) { g_spoolQuota = _spoolQuota; }

void SetCoolDown(const CoolDownSettings& _settings) { g_coolDown.Configure(_settings); }

void SetEventLog(void (*_log)(const std::string&)) { g_eventLog = _log; }

void SetBook(const BookOptions& _options) {
    g_floodCandidates = _options.floodCandidates;
    g_book.reset();
    if (_options.path.empty()) return;
    book::BookSettings settings;
    // A cool-down of 0 turns every hold off; blocks and floods are still recorded.
    settings.siteHold = g_coolDown.Settings().coolDown;
    settings.clientHold = settings.siteHold.count() > 0 ? _options.clientHold : std::chrono::seconds(0);
    settings.maxClientHold = _options.maxClientHold;
    settings.retention = _options.retention;
    try {
        book::BlockBook::Prepare(_options.path);
    } catch (const book::BookError& e) {
        BookFailed(e);
    }
    g_book = std::make_unique<book::BlockBook>(_options.path, settings);
}

void SetBookClock(int64_t (*_now)()) { g_bookNow = _now; }

size_t SweepStaleSpools(const std::string& _spoolDir) {
    std::error_code error;
    const std::filesystem::path parent =
        _spoolDir.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(_spoolDir);
    if (error) return 0;
    const std::string prefix = host::BodySpool::kSpoolPrefix;
    size_t swept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // "<prefix><pid>-<random>"; a folder of a process that still runs is its own.
        char* end = nullptr;
        const unsigned long pid = std::strtoul(name.c_str() + prefix.size(), &end, 10);
        if (end && *end == '-' && AliveProcess(pid)) continue;
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
        std::error_code removed;
        if (std::filesystem::remove_all(entry.path(), removed) > 0 && !removed) ++swept;
    }
    return swept;
}

int32_t ReloadProvider(std::string* _unreadable) {
    if (!g_provider) return SrvFrwk::Result::kServiceState;
    // What a start reads from the store, read first without stopping anything (scans go on
    // meanwhile): a store or key setting that cannot be read now would leave the restarted
    // provider without the configuration it has, so it keeps that one.
    try {
        host::ReadBlockPageUrl();
        host::StoredItemNames();
        host::ExemptPatterns();
    } catch (const std::exception& e) {
        if (_unreadable) *_unreadable = e.what();
        return SrvFrwk::Result::kInternalFailure;
    }
    std::unique_lock<std::shared_mutex> alone(g_providerUse);
    return Restart();
}

std::string ProviderState() {
    if (!g_provider) return "not loaded";
    std::shared_lock<std::shared_mutex> shared(g_providerUse);
    return host::StateName(g_provider->State());
}

std::string AccountForLog(const std::string& _header) {
    if (_header.empty()) return "";
    const bool readable =
        _header.size() <= 32 && _header[0] != '-' && std::all_of(_header.begin(), _header.end(), [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                   c == '-';
        });
    return readable ? _header : "(unreadable account)";
}

Decision SetupAnswer(const std::string& _dir, const std::string& _method, const std::string& _url) {
    struct Page {
        const char* path;
        const char* file;
        const char* type;
    };
    static const Page kPages[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/setup", "index.html", "text/html; charset=utf-8"},
        {"/proxy.pac", "proxy.pac", "application/x-ns-proxy-autoconfig"},
        {"/orvexdal-proxy-ca.crt", "orvexdal-proxy-ca.crt", "application/x-pem-file"},
        {"/orvexdal-proxy-ca.der", "orvexdal-proxy-ca.der", "application/x-x509-ca-cert"},
    };
    auto plain = [](const char* status, const std::string& text) {
        Decision decision;
        decision.allowed = false;
        decision.head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                        "Cache-Control: no-store\r\n";
        decision.body = text + "\n";
        return decision;
    };
    // The path: after "scheme://authority" when absolute, up to the query or fragment.
    std::string path = _url;
    const auto scheme = path.find("://");
    if (scheme != std::string::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const Page* page = nullptr;
    for (const auto& candidate : kPages)
        if (path == candidate.path) page = &candidate;
    if (!page) return plain("404 Not Found", "There is no such page here; the set-up page is at /.");
    if (_method != "GET" && _method != "HEAD") return plain("405 Method Not Allowed", "Only GET and HEAD.");
    const std::filesystem::path file = std::filesystem::path(_dir) / page->file;
    std::string body;
    if (FILE* f = _dir.empty() ? nullptr : std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) body.append(buffer, got);
        std::fclose(f);
    } else {
        return plain("503 Service Unavailable", "The set-up pages are not ready; start the proxy for the household.");
    }
    Decision decision;
    decision.allowed = false;
    decision.head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + page->type +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (_method == "GET") decision.body = std::move(body);
    return decision;
}

std::string BlockPageForLog() {
    std::shared_lock<std::shared_mutex> shared(g_providerUse);
    return g_blockPageUrl.empty() ? "(none set)" : WithoutQuery(g_blockPageUrl);
}

struct Exchange::State {
    bool parsed = false;
    host::HttpHead head;
    std::string client;
    std::string refusal;  // the answer is a refusal for this reason, whatever follows
    uint64_t held = 0;    // this exchange's share of g_held
    host::BodySpool body;
    State(size_t threshold, const std::string& dir) : body(threshold, dir) {}
    ~State() { g_held -= held; }
};

Exchange::Exchange(size_t _threshold, const std::string& _spoolDir)
    : m_state(std::make_unique<State>(_threshold, _spoolDir)) {}
Exchange::~Exchange() = default;

bool Exchange::SetHead(const std::string& _head, const std::string& _client) {
    m_state->client = _client;
    try {
        m_state->head = host::ParseHttpHead(_head);
        m_state->parsed = true;
    } catch (const host::RecordError& e) {
        m_state->parsed = false;
        m_state->refusal = std::string("the request head cannot be read: ") + e.what();
        return false;
    }
    // A declared length past the cap is refused before a byte of the body is read.
    const auto length = m_state->head.Header("Content-Length");
    if (length && !length->empty() && length->find_first_not_of("0123456789") == std::string::npos &&
        (length->size() > 19 || std::stoull(*length) > g_bodyCap))
        m_state->refusal = "the body is larger than the " + std::to_string(g_bodyCap) + " bytes the service checks";
    return true;
}

void Exchange::SetTunnel(const std::string& _name) {
    if (!m_state->parsed || Refused()) return;
    const std::string tunnel = ComparableHost(_name);
    if (tunnel.empty() || tunnel == "-") {
        m_state->refusal = "the name of the connection it would be sent down is unknown";
        return;
    }
    std::string named = ComparableHost(m_state->head.Host());
    if (named == tunnel) {
        const auto field = m_state->head.Header("Host");
        if (field) named = ComparableHost(HostFieldHost(*field));
    }
    if (named != tunnel) m_state->refusal = "it names " + named + " but would be sent to " + tunnel;
}

bool Exchange::Refused() const { return !m_state->refusal.empty(); }

bool Exchange::ForBlockPage() const {
    if (!m_state->parsed) return false;
    std::shared_lock<std::shared_mutex> shared(g_providerUse);
    return host::IsBlockPageRequest(m_state->head.url, g_blockPageUrl);
}

Decision Exchange::BlockPage() const {
    Decision decision;
    decision.allowed = false;
    decision.head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    std::lock_guard<std::mutex> hold(g_namesLock);
    decision.body = host::RenderBlockPage(m_state->head.url, g_itemNames);
    return decision;
}

void Exchange::Append(const char* _data, size_t _size) {
    if (Refused() || _size == 0) return;
    if (m_state->body.Size() + _size > g_bodyCap) {
        m_state->refusal = "the body is larger than the " + std::to_string(g_bodyCap) + " bytes the service checks";
        return;
    }
    if (g_held.fetch_add(_size) + _size > g_spoolQuota) {
        g_held -= _size;
        m_state->refusal = "the service holds as many request bodies as it may (" + std::to_string(g_spoolQuota) +
                           " bytes); try again later";
        return;
    }
    m_state->held += _size;
    try {
        m_state->body.Append(_data, _size);
    } catch (const host::RecordError& e) {
        throw std::runtime_error(e.what());
    }
}

Decision Exchange::Decide() {
    if (Refused()) return Refusal(m_state->refusal);
    if (!g_provider) return Refusal("the provider is not loaded");
    const host::HttpHead& head = m_state->head;
    // Data-carrying: a body, or a query. Held during a cool-down, whatever it carries, and
    // answered as the block that started it was.
    const bool carriesData = m_state->body.Size() > 0 || head.url.find('?') != std::string::npos;
    const std::string site = SiteOf(head.Host());
    const auto now = CoolDownBook::Clock::now();
    if (carriesData) {
        if (const auto hold = g_coolDown.Check(m_state->client, site, now)) {
            Event(
                "held " + ForLog() + " from " + (m_state->client.empty() ? "(unknown client)" : m_state->client) +
                (hold->wholeClient ? ": the client's blocks are cooling down" : ": site " + site + " is cooling down") +
                " after a block for item \"" + hold->item + "\" (" + std::to_string(hold->left.count()) + " s left)");
            BookHeld(site, hold->item, hold->wholeClient);
            // Answered as the block that started it was: the same redirect, naming the same item.
            if (hold->answer.empty()) return Refusal("held after a block");
            return Answer(hold->answer);
        }
        // The book: blocks any worker or server saw.
        if (auto held = HeldByBook(site)) return *held;
        if (auto flood = Flood(site)) return *flood;
    }

    host::MessageRecord record = host::BuildHttpRecord(head, &m_state->body, {u"squid", u"ICAP"});
    const HRESULT result = WithCurrentProvider([&](host::ProviderHost& _provider) { return _provider.Scan(*record); });
    const host::Verdict verdict = host::ReadVerdict(result, *record);
    if (!verdict.blocked && SrvFrwk::Result::Failed(result)) return Unchecked(result);
    if (!verdict.blocked) return Decision{};

    if (verdict.response.empty()) return BlockPage();  // blocked without a prepared answer: still never sent on
    Decision decision = Answer(verdict.response);
    // A block page that cannot be had gives a redirect to nowhere: refuse instead, and say why.
    if (UsableLocation(decision.head).empty()) return Refusal("the block page is not usable; see sfhost status");

    const std::string item = verdict.items.empty() ? std::string() : verdict.items.front();
    RecordBlock(site, item, false, verdict.response);
    return decision;
}

std::optional<std::string> Exchange::FloodedItem(const std::vector<book::ItemShape>& _shapes) {
    book::FloodCheck check(_shapes, g_floodCandidates);
    const std::string& url = m_state->head.url;
    const size_t query = url.find('?');
    if (query != std::string::npos && !check.Feed(std::string_view(url).substr(query + 1))) return check.Finish();
    if (m_state->body.Size() == 0) return check.Finish();
    check.Feed("\n");
    // A coded body is counted as the scan reads it, decoded (the scan decodes it in memory too);
    // one that does not decode is refused by the scan anyway.
    std::vector<std::string> codings;
    for (const auto& line : m_state->head.headers)
        if (line.size() > 17 && strncasecmp(line.c_str(), "Content-Encoding:", 17) == 0)
            codings.push_back(line.substr(17));
    std::vector<SrvFrwk::Provider::ContentCoding> chain;
    if (!codings.empty() && SrvFrwk::Provider::ParseContentCodings(codings, &chain) == 0 && !chain.empty()) {
        const std::string raw = m_state->body.Contents();
        std::vector<uint8_t> body(raw.begin(), raw.end());
        if (SrvFrwk::Provider::DecodeContentChain(chain, g_bodyCap, &body) == 0) {
            check.Feed(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            return check.Finish();
        }
    }
    // Read in pieces: a large body is never held in memory whole.
    std::vector<char> piece(64 * 1024);
    for (size_t offset = 0, n; (n = m_state->body.Read(offset, piece.data(), piece.size())) > 0; offset += n)
        if (!check.Feed(std::string_view(piece.data(), n))) break;
    return check.Finish();
}

std::optional<Decision> Exchange::HeldByBook(const std::string& _domain) {
    if (!g_book) return std::nullopt;
    try {
        const int64_t now = g_bookNow();
        const auto hold = g_book->Check(m_state->client, _domain, now);
        if (!hold) return std::nullopt;
        BookHeld(_domain, hold->item, hold->wholeClient);
        Event("held " + ForLog() + " from " + (m_state->client.empty() ? "(unknown client)" : m_state->client) +
              (hold->wholeClient ? ": all the client's data is held" : ": site " + _domain + " is held") +
              " after a block (" + std::to_string(hold->until - now) + " s left)");
        if (hold->response.empty()) return Refusal("held after a block");
        return Answer(hold->response);
    } catch (const std::exception& e) {
        BookFailed(e);
        return std::nullopt;
    }
}

void Exchange::BookHeld(const std::string& _domain, const std::string& _item, bool _wholeClient) {
    if (!g_book) return;
    try {
        g_book->Record({g_bookNow(), m_state->client, book::CanonicalHost(m_state->head.Host()), _domain, _item,
                        m_state->head.method, _wholeClient ? book::Answer::kLockout : book::Answer::kHold});
    } catch (const std::exception& e) {
        BookFailed(e);
    }
}

std::optional<Decision> Exchange::Flood(const std::string& _domain) {
    std::vector<book::ItemShape> shapes;
    {
        std::lock_guard<std::mutex> hold(g_namesLock);
        shapes = g_itemShapes;
    }
    if (shapes.empty() || g_floodCandidates == 0) return std::nullopt;
    const auto flooded = FloodedItem(shapes);
    if (!flooded) return std::nullopt;
    // Answered as a block is, naming no item: it is held whether or not the item is among them.
    std::string blockPage;
    {
        std::shared_lock<std::shared_mutex> shared(g_providerUse);
        blockPage = g_blockPageUrl;
    }
    Event("flood: " + ForLog() + " from " + (m_state->client.empty() ? "(unknown client)" : m_state->client) +
          " holds more than " + std::to_string(g_floodCandidates) + " candidates of the shape of item \"" + *flooded +
          "\"; answered as a block");
    if (blockPage.empty()) {
        RecordBlock(_domain, *flooded, true, "");
        return Refusal("held: it holds too many candidates of a private text's shape");
    }
    const std::string response = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + blockPage +
                                 "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    RecordBlock(_domain, *flooded, true, response);
    return Answer(response);
}

void Exchange::RecordBlock(const std::string& _domain, const std::string& _item, bool _flood,
                           const std::string& _response) {
    const std::string client = m_state->client.empty() ? "(unknown client)" : m_state->client;
    const auto started = g_coolDown.RecordBlock(m_state->client, _domain, _item, _response, CoolDownBook::Clock::now());
    const auto& settings = g_coolDown.Settings();
    if (started.lockout)
        Event("client " + client + " had " + std::to_string(started.recentBlocks) + " blocks within " +
              std::to_string(settings.burstWindow.count()) + " s: its data is held for " +
              std::to_string(settings.lockout.count()) + " s (last item \"" + _item + "\", site " + _domain + ")");
    else if (started.coolDown)
        Event("cool-down of " + std::to_string(settings.coolDown.count()) + " s for client " + client + " to site " +
              _domain + " after a block for item \"" + _item + "\"");
    if (!g_book) return;
    try {
        const auto inBook =
            g_book->RecordBlock({g_bookNow(), m_state->client, book::CanonicalHost(m_state->head.Host()), _domain,
                                 _item, m_state->head.method, _flood ? book::Answer::kFlood : book::Answer::kBlock},
                                _response);
        if (inBook.clientHold.count() > 0)
            Event("client " + client + ": " + (_flood ? "flood" : "block") + " " + std::to_string(inBook.blocksToday) +
                  " within a day: all its data is held for " + std::to_string(inBook.clientHold.count()) + " s" +
                  (inBook.blocksToday > 1 ? " (probing)" : ""));
    } catch (const std::exception& e) {
        BookFailed(e);
    }
}

size_t Exchange::Read(size_t _offset, char* _buffer, size_t _size) {
    try {
        return m_state->body.Read(_offset, _buffer, _size);
    } catch (const host::RecordError& e) {
        throw std::runtime_error(e.what());
    }
}

std::string Exchange::ForLog() const {
    return m_state->parsed ? m_state->head.method + " " + WithoutQuery(m_state->head.url) : "(unreadable head)";
}

}  // namespace icap
