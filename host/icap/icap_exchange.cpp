#include "host/icap/icap_exchange.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"
#include "host/blockpage/blockpage.h"
#include "host/core/configuration.h"
#include "host/core/provider_host.h"
#include "host/core/records.h"

namespace icap {

namespace {

std::unique_ptr<host::ProviderHost> g_provider;
std::string g_blockPageUrl;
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
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// The answer to a request the provider could not check (a body larger than it takes, a spool
// it could not read): refused, so nothing leaves unchecked.
Decision Unchecked(HRESULT _result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(_result));
    Decision decision;
    decision.allowed = false;
    decision.failure = std::string("the provider could not check it (") + code + ")";
    decision.head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
    decision.body =
        std::string("This request was not sent: it could not be checked for private information (") + code + ").\n";
    return decision;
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
    return WithCurrentProvider([&](host::ProviderHost& _provider) { return _provider.StoreItems(_bEnable, _items); });
}

int32_t ReloadProvider() {
    if (!g_provider) return SrvFrwk::Result::kServiceState;
    std::unique_lock<std::shared_mutex> alone(g_providerUse);
    return Restart();
}

std::string ProviderState() {
    if (!g_provider) return "not loaded";
    std::shared_lock<std::shared_mutex> shared(g_providerUse);
    return host::StateName(g_provider->State());
}

std::string BlockPageForLog() {
    std::shared_lock<std::shared_mutex> shared(g_providerUse);
    return g_blockPageUrl.empty() ? "(none set)" : WithoutQuery(g_blockPageUrl);
}

struct Exchange::State {
    bool parsed = false;
    host::HttpHead head;
    host::BodySpool body;
    State(size_t threshold, const std::string& dir) : body(threshold, dir) {}
};

Exchange::Exchange(size_t _threshold, const std::string& _spoolDir)
    : m_state(std::make_unique<State>(_threshold, _spoolDir)) {}
Exchange::~Exchange() = default;

bool Exchange::SetHead(const std::string& _head) {
    try {
        m_state->head = host::ParseHttpHead(_head);
        m_state->parsed = true;
    } catch (const host::RecordError&) {
        m_state->parsed = false;
    }
    return m_state->parsed;
}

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
    decision.body = host::RenderBlockPage(m_state->head.url);
    return decision;
}

void Exchange::Append(const char* _data, size_t _size) {
    try {
        m_state->body.Append(_data, _size);
    } catch (const host::RecordError& e) {
        throw std::runtime_error(e.what());
    }
}

Decision Exchange::Decide() {
    Decision decision;
    if (!m_state->parsed || !g_provider) return decision;
    host::MessageRecord record = host::BuildHttpRecord(m_state->head, &m_state->body, {u"squid", u"ICAP"});
    const HRESULT result = WithCurrentProvider([&](host::ProviderHost& _provider) { return _provider.Scan(*record); });
    const host::Verdict verdict = host::ReadVerdict(result, *record);
    if (!verdict.blocked && SrvFrwk::Result::Failed(result)) return Unchecked(result);
    if (!verdict.blocked) return decision;

    decision.allowed = false;
    const std::string& response = verdict.response;
    if (response.empty()) return BlockPage();  // blocked without a prepared answer: still never sent on
    size_t end = response.find("\r\n\r\n"), skip = 4;
    if (end == std::string::npos) end = response.find("\n\n"), skip = 2;
    decision.head = response.substr(0, end == std::string::npos ? response.size() : end) + "\r\n";
    if (end != std::string::npos) decision.body = response.substr(end + skip);
    return decision;
}

size_t Exchange::Read(size_t _offset, char* _buffer, size_t _size) {
    try {
        return m_state->body.Read(_offset, _buffer, _size);
    } catch (const host::RecordError& e) {
        throw std::runtime_error(e.what());
    }
}

std::string Exchange::ForLog() const {
    return m_state->parsed ? m_state->head.method + " " + WithoutQuery(m_state->head.url) : "(not HTTP)";
}

}  // namespace icap
