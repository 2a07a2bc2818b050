/*
 * Maps hosts to sites and keeps, per client, the timed holds that follow blocks. SiteOf reduces a
 * host to its registrable domain; IP literals and names the suffix list cannot reduce stay as they
 * are. RecordBlock and Check share one mutex-guarded map of clients: RecordBlock stores the site
 * cool-down and the burst lockout, and Check reads them back. Forget runs inside RecordBlock, so
 * the map is pruned and bounded only when a block is recorded.
 */
#include "host/icap/cooldown.h"

#include <libpsl.h>

#include "host/book/site_name.h"

#include <algorithm>
#include <cctype>

namespace icap {

namespace {

// The system's public-suffix list (Debian's publicsuffix package), else the one built into libpsl.
const psl_ctx_t* Suffixes() {
    // A function-local static is initialised once, even with concurrent first callers. If
    // psl_builtin also yields null, SiteOf falls back to the canonical host.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

std::chrono::seconds Left(CoolDownBook::Clock::time_point until, CoolDownBook::Clock::time_point now) {
    // Rounds up, so 0.2 s still left reports as 1 s rather than 0.
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

}  // namespace

std::string SiteOf(const std::string& _host) {
    // Every spelling of an address or a name is one site.
    const std::string host = book::CanonicalHost(_host);
    // Bracketed and empty hosts skip the suffix lookup. The empty host comes back as "".
    if (host.empty() || host.front() == '[') return host;  // an IPv6 address
    if (std::all_of(host.begin(), host.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
        return host;  // an IPv4 address
    const psl_ctx_t* list = Suffixes();
    // For a name that is itself a public suffix ("co.uk", "user.github.io") the lookup gives null,
    // and the host stands as its own site.
    const char* domain = list ? psl_registrable_domain(list, host.c_str()) : nullptr;
    return domain ? std::string(domain) : host;
}

std::optional<CoolDownBook::Hold> CoolDownBook::Check(const std::string& _client, const std::string& _site,
                                                      Clock::time_point _now) const {
    // A zero or negative cool-down disables both rules, because RecordBlock never stores anything
    // under that setting.
    if (m_settings.coolDown.count() <= 0) return std::nullopt;
    std::lock_guard<std::mutex> hold(m_lock);
    const auto client = m_clients.find(_client);
    if (client == m_clients.end()) return std::nullopt;
    const Client::Block& lock = client->second.lock;
    // The whole-client lockout is checked before the site, so during a lockout the hold names the
    // lockout's item even when the site has its own cool-down.
    if (lock.until > _now) return Hold{true, lock.item, lock.answer, Left(lock.until, _now)};
    const auto site = client->second.sites.find(_site);
    if (site != client->second.sites.end() && site->second.until > _now)
        return Hold{false, site->second.item, site->second.answer, Left(site->second.until, _now)};
    return std::nullopt;
}

CoolDownBook::Started CoolDownBook::RecordBlock(const std::string& _client, const std::string& _site,
                                                const std::string& _item, const std::string& _answer,
                                                Clock::time_point _now) {
    Started started;
    if (m_settings.coolDown.count() <= 0) return started;
    std::lock_guard<std::mutex> hold(m_lock);
    Forget(_now);
    Client& client = m_clients[_client];
    client.lastSeen = _now;
    auto& site = client.sites[_site];
    // An entry with no running cool-down reports a fresh start. A block during a running cool-down
    // only extends it: a block at 300 s moves the end from 600 s to 900 s.
    if (site.until <= _now) started.coolDown = true;
    site = {_now + m_settings.coolDown, _item, _answer};

    client.blocks.push_back(_now);
    while (!client.blocks.empty() && client.blocks.front() + m_settings.burstWindow <= _now) client.blocks.pop_front();
    started.recentBlocks = client.blocks.size();
    // Strictly more than burstBlocks is needed: with 3, the fourth block within 60 s starts the
    // lockout. A lockout already running is neither extended nor renamed.
    if (client.blocks.size() > m_settings.burstBlocks && client.lock.until <= _now) {
        client.lock = {_now + m_settings.lockout, _item, _answer};
        started.lockout = true;
    }
    return started;
}

// Drops what has expired, and past maxClients the clients seen longest ago.
void CoolDownBook::Forget(Clock::time_point _now) {
    // Called only from RecordBlock with m_lock held. A client is dropped once it has no site hold,
    // no windowed block and no running lockout.
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        Client& client = it->second;
        for (auto site = client.sites.begin(); site != client.sites.end();)
            site = site->second.until <= _now ? client.sites.erase(site) : std::next(site);
        while (!client.blocks.empty() && client.blocks.front() + m_settings.burstWindow <= _now)
            client.blocks.pop_front();
        const bool idle = client.sites.empty() && client.blocks.empty() && client.lock.until <= _now;
        it = idle ? m_clients.erase(it) : std::next(it);
    }
    // Evicts down to maxClients - 1, leaving room for the client RecordBlock adds next. With
    // maxClients 2 and two clients stored, the earlier one goes before a third is added.
    while (m_clients.size() >= std::max<size_t>(m_settings.maxClients, 1)) {
        // This is a linear scan of the map for each client evicted.
        auto oldest = std::min_element(m_clients.begin(), m_clients.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        m_clients.erase(oldest);
    }
}

}  // namespace icap
