// What the service remembers of its blocks, so that a block answers no guesses. A page (or a
// local user) could otherwise send bodies of many candidate texts and learn from each block
// whether the parent's text was among them, narrowing it down one block at a time:
//   - after a block, the same client's data-carrying requests to the same site are blocked for
//     a cool-down, naming the item that caused it, whatever they carry;
//   - a client with more than a few blocks in a short window has all its data-carrying requests
//     blocked for a while, whatever the site.
// The site is the registrable domain (the public-suffix list), so rotating subdomains does not
// start afresh. The book is this process's: with several service workers each keeps its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace icap {

struct CoolDownSettings {
    std::chrono::seconds coolDown{600};  // 0: no cool-down and no burst rule
    size_t burstBlocks = 3;              // more blocks than this within burstWindow ...
    std::chrono::seconds burstWindow{60};
    std::chrono::seconds lockout{600};  // ... block all the client's data for this long
    size_t maxClients = 4096;           // the book forgets the oldest clients past it
};

// The registrable domain of _host ("example.co.uk" for "a.b.shop.example.co.uk"), lower
// case; an address, a name without one (a public suffix itself, "localhost") is its own site.
std::string SiteOf(const std::string& _host);

class CoolDownBook {
public:
    using Clock = std::chrono::steady_clock;
    explicit CoolDownBook(CoolDownSettings _settings = {}) : m_settings(_settings) {}

    struct Hold {
        bool wholeClient = false;  // the burst rule, not the site's cool-down
        std::string item;          // the item whose block started it
        std::string answer;        // that block's answer (the redirect naming the item)
        std::chrono::seconds left{0};
    };
    // Whether data from _client to _site is held now. Thread-safe.
    std::optional<Hold> Check(const std::string& _client, const std::string& _site, Clock::time_point _now) const;

    // What a block started: the site's cool-down, and the client's lockout when this block
    // passes the burst rule (then wholeClient). Thread-safe.
    struct Started {
        bool coolDown = false;
        bool lockout = false;
        size_t recentBlocks = 0;
    };
    Started RecordBlock(const std::string& _client, const std::string& _site, const std::string& _item,
                        const std::string& _answer, Clock::time_point _now);

    // Replaces the settings and forgets every block. Not while other threads use the book.
    void Configure(const CoolDownSettings& _settings) {
        m_settings = _settings;
        m_clients.clear();
    }
    const CoolDownSettings& Settings() const { return m_settings; }

private:
    struct Client {
        struct Block {
            Clock::time_point until;
            std::string item, answer;
        };
        std::map<std::string, Block> sites;    // by site: its cool-down
        std::deque<Clock::time_point> blocks;  // within the burst window
        Block lock;                            // the whole client's

        Clock::time_point lastSeen{};
    };
    void Forget(Clock::time_point _now);

    CoolDownSettings m_settings;
    mutable std::mutex m_lock;
    std::map<std::string, Client> m_clients;
};

}  // namespace icap
